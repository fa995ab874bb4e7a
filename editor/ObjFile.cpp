/*
 * Parses OBJ text line by line into indexed triangle meshes, one for each group that has faces.
 * Vertex data gathers in file-wide lists while faces wait as raw references; when a group ends,
 * buildMesh resolves them into a mesh with its own compact vertex numbering. LineReader does the
 * scanning inside a single line and never reads past its end, so the input needs no terminator.
 */
#include "editor/ObjFile.h"

#include <cstring>
#include <limits>
#include <map>
#include <tuple>

namespace
{
using Reference = ObjFile::Reference;
using Face = std::vector<Reference>;

// A cursor over the characters from p up to, but not including, end. The text is not terminated
// there, so p must be compared with end before it is read.
struct LineReader
{
    const char* p;
    const char* end;

    static bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

    bool atEnd() const { return p >= end; }

    void skipSpace()
    {
        while (p < end && isSpace(*p))
            ++p;
    }

    // Matches a keyword followed by the end of the line or white space, and skips
    // that white space.
    bool keyword(const char* word)
    {
        // Works on a copy of p, so a failed match leaves the cursor in place and load can try one
        // keyword after another. "v" does not match a "vn" line, because the character after it is
        // not white space.
        auto* q = p;

        for (; *word != 0; ++word, ++q)
            if (q >= end || *q != *word)
                return false;

        if (q < end && ! isSpace(*q))
            return false;

        p = q;
        skipSpace();
        return true;
    }

    float readFloat()
    {
        skipSpace();

        // The framework's reader expects a terminated string; copy the token.
        char token[64];
        size_t n = 0;

        // At most 63 characters are kept, but the whole token is consumed, so the next read starts
        // at the next number.
        for (; p < end && ! isSpace(*p); ++p)
            if (n < sizeof(token) - 1)
                token[n++] = *p;

        token[n] = 0;
        auto text = juce::CharPointer_UTF8(token);
        return (float) juce::CharacterFunctions::readDoubleValue(text);
    }

    // A decimal integer at the current position (no white space skipped), saturated
    // so that absurd indices stay absurd instead of overflowing.
    int readIndex()
    {
        bool negative = false;

        if (p < end && (*p == '-' || *p == '+'))
            negative = (*p++ == '-');

        long long value = 0;

        while (p < end && *p >= '0' && *p <= '9')
        {
            // Clamping at each digit keeps value within int range, so the next multiplication by
            // 10 cannot overflow the 64-bit type.
            value = juce::jmin(value * 10 + (*p - '0'), (long long) std::numeric_limits<int>::max());
            ++p;
        }

        return (int) (negative ? -value : value);
    }

    void skipToken()
    {
        while (p < end && *p != '/' && *p != ' ' && *p != '\t')
            ++p;
    }

    // Turns a 1-based file index into a 0-based one: "7" gives 6. An empty part and "0" both give
    // -1, and "-1" gives -2, so negative references fail the later range checks. Anything after
    // the digits is dropped up to the next slash or blank.
    int readReferencePart()
    {
        auto* start = p;
        auto value = readIndex();
        auto hadDigits = p != start;
        skipToken();
        return hadDigits ? value - 1 : -1; // value >= -INT_MAX, so this cannot overflow
    }

    // The four forms come out as follows: "7" is (6, -1, -1), "7/2" is (6, 1, -1), "7//3" is (6,
    // -1, 2) and "7/2/3" is (6, 1, 2), in the order vertex, texture, normal.
    Reference readReference()
    {
        Reference r;
        r.vertex = readReferencePart();

        if (atEnd() || *p != '/')
            return r;

        ++p;

        if (p < end && *p == '/')
        {
            ++p;
        }
        else
        {
            r.texture = readReferencePart();

            if (atEnd() || *p != '/')
                return r;

            ++p;
        }

        r.normal = readReferencePart();
        return r;
    }

    Face readFace()
    {
        Face face;

        for (;;)
        {
            skipSpace();

            if (atEnd())
                break;

            auto* before = p;
            face.push_back(readReference());

            if (p == before) // a stray character such as "/" on its own
                ++p;
        }

        return face;
    }

    // Stops at the first blank, so "g left ear" is named "left"; a bare "g" gives an empty name.
    juce::String readWord()
    {
        auto* start = p;

        while (p < end && *p != ' ' && *p != '\t' && *p != '\r')
            ++p;

        return juce::String::fromUTF8(start, (int) (p - start));
    }
};

// Also turns down the -1 that marks an absent reference.
template <typename T> bool isWithin(int index, const std::vector<T>& list)
{
    return index >= 0 && (size_t) index < list.size();
}

// OBJ indices count through the whole file, not through a group, so these lists keep growing
// across groups and are not emptied when one closes.
struct Source
{
    std::vector<ObjMesh::Vec3> vertices, normals;
    std::vector<ObjMesh::Vec2> textureCoords;
};

ObjMesh buildMesh(const std::vector<Face>& faces, const Source& source)
{
    ObjMesh mesh;
    std::map<std::tuple<int, int, int>, std::uint32_t> indexOf;

    // The caller must have checked r.vertex, which is used here without a test. Normal and texture
    // indices may be out of range; such a vertex simply gets no entry of its own.
    auto indexFor = [&](const Reference& r) -> std::uint32_t
    {
        // A position used with two different normals becomes two vertices, since one index has to
        // select position, normal and texture coordinate together.
        auto key = std::make_tuple(r.vertex, r.texture, r.normal);
        auto found = indexOf.find(key);

        if (found != indexOf.end())
            return found->second;

        auto index = (std::uint32_t) mesh.vertices.size();
        indexOf.emplace(key, index);
        mesh.vertices.push_back(source.vertices[(size_t) r.vertex]);

        // Keep normals and texture coordinates aligned with their vertex: a vertex
        // without one leaves a gap that a later vertex with one fills with the default.
        if (isWithin(r.normal, source.normals))
        {
            mesh.normals.resize(index, { 0.5f, 0.5f, 0.5f });
            mesh.normals.push_back(source.normals[(size_t) r.normal]);
        }

        if (isWithin(r.texture, source.textureCoords))
        {
            mesh.textureCoords.resize(index, { 0.5f, 0.5f });
            mesh.textureCoords.push_back(source.textureCoords[(size_t) r.texture]);
        }

        return index;
    };

    for (auto& face : faces)
    {
        // Makes a fan around corner 0: a face 0 1 2 3 gives the triangles (0, 1, 2) and (0, 2, 3),
        // six indices on four vertices. Faces with fewer than three corners give none.
        for (size_t k = 2; k < face.size(); ++k)
        {
            const Reference corners[] = { face[0], face[k - 1], face[k] };

            // A triangle naming a vertex that does not exist would index past the
            // vertex buffer; leave it out.
            if (! (isWithin(corners[0].vertex, source.vertices) && isWithin(corners[1].vertex, source.vertices) &&
                   isWithin(corners[2].vertex, source.vertices)))
                continue;

            // Reached only when all three corners are valid, so the index list stays a multiple of
            // three.
            for (auto& c : corners)
                mesh.indices.push_back(indexFor(c));
        }
    }

    return mesh;
}
} // namespace

void ObjFile::load(const juce::String& text)
{
    auto* utf8 = text.toRawUTF8();
    load(utf8, std::strlen(utf8));
}

void ObjFile::load(const char* text, size_t numBytes)
{
    shapes.clear();

    Source source;
    std::vector<Face> faces;
    juce::String groupName;

    // Faces are resolved here rather than when read, so they may name vertices that come later in
    // the same group. A group without faces leaves no shape.
    auto closeGroup = [&]
    {
        if (faces.empty())
            return;

        auto* shape = shapes.add(new ObjShape());
        shape->name = groupName;
        shape->mesh = buildMesh(faces, source);
        faces.clear();
    };

    auto* end = text + numBytes;

    for (auto* lineStart = text; lineStart < end;)
    {
        auto* lineEnd = lineStart;

        while (lineEnd < end && *lineEnd != '\n')
            ++lineEnd;

        LineReader line{ lineStart, lineEnd };
        line.skipSpace();

        if (line.keyword("v"))
        {
            auto x = line.readFloat();
            auto y = line.readFloat();
            auto z = line.readFloat();
            source.vertices.push_back({ x, y, z });
        }
        else if (line.keyword("vn"))
        {
            auto x = line.readFloat();
            auto y = line.readFloat();
            auto z = line.readFloat();
            source.normals.push_back({ x, y, z });
        }
        else if (line.keyword("vt"))
        {
            auto u = line.readFloat();
            auto v = line.readFloat();
            source.textureCoords.push_back({ u, v });
        }
        else if (line.keyword("f"))
        {
            faces.push_back(line.readFace());
        }
        else if (line.keyword("usemtl") || line.keyword("mtllib"))
        {
            // No materials are used.
        }
        else if (line.keyword("g") || line.keyword("o"))
        {
            // The faces collected so far belong to the previous name, so they must be closed
            // before groupName changes.
            closeGroup();
            groupName = line.readWord();
        }

        lineStart = lineEnd + 1;
    }

    // No group line follows the last faces, so they are turned into a shape here.
    closeGroup();
}
