/*
 * Feeds small OBJ texts and the embedded head meshes through the loader, then checks the resulting
 * shapes and the interleaved vertex records made from them. Most texts start with the same
 * four-corner square, whose points, normals and texture coordinates are repeated as tables, so a
 * loaded vertex can be traced to its file line by position. Loading gives one indexed mesh per
 * group that has faces, and makeHeadVertexRecords turns such a mesh into one record per vertex.
 * Faces that name missing vertices must leave no trace in either.
 */
#include "BinaryData.h"
#include "editor/HeadShape.h"
#include "editor/ObjFile.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>

namespace
{
// Four corners of a unit square in file order, with distinct normals and texture
// coordinates so that every appended item can be traced back to its line.
const char* const squareHeader = "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\n"
                                 "vn 0 0 1\nvn 0 0.6 0.8\nvn 0.6 0 0.8\nvn 0.8 0.6 0\n"
                                 "vt 0 0\nvt 1 0\nvt 1 1\nvt 0 1\n";

// The three tables repeat squareHeader in the same order and have to change with it. File number n
// is entry n - 1.
const std::array<ObjMesh::Vec3, 4> squareVertices{ { { 0, 0, 0 }, { 1, 0, 0 }, { 1, 1, 0 }, { 0, 1, 0 } } };
const std::array<ObjMesh::Vec3, 4> squareNormals{ { { 0, 0, 1 }, { 0, 0.6f, 0.8f }, { 0.6f, 0, 0.8f }, { 0.8f, 0.6f, 0 } } };
const std::array<ObjMesh::Vec2, 4> squareTextureCoords{ { { 0, 0 }, { 1, 0 }, { 1, 1 }, { 0, 1 } } };

// Compares exactly. The loader does no arithmetic on coordinates, so text such as 0.6 has to
// arrive as the same float as the literal 0.6f.
bool samePoint(ObjMesh::Vec3 a, ObjMesh::Vec3 b)
{
    return a.x == b.x && a.y == b.y && a.z == b.z;
}

// The triangles of a shape as 0-based file vertex numbers, found by position.
std::vector<std::array<int, 3>> fileTriangles(const ObjMesh& mesh)
{
    std::vector<std::array<int, 3>> triangles;

    // Adding 2 to i, and not subtracting 2 from the unsigned size, keeps the test correct for an
    // empty index list.
    for (size_t i = 0; i + 2 < mesh.indices.size(); i += 3)
    {
        // A corner that matches no square vertex stays at -1, so the comparison with the expected
        // triangles fails visibly.
        std::array<int, 3> t{ -1, -1, -1 };

        for (int c = 0; c < 3; ++c)
            for (int v = 0; v < 4; ++v)
                if (samePoint(mesh.vertices[mesh.indices[i + (size_t) c]], squareVertices[(size_t) v]))
                    t[(size_t) c] = v;

        triangles.push_back(t);
    }

    return triangles;
}

ObjFile loaded(const std::string& text)
{
    ObjFile file;
    file.load(juce::String(text));
    return file;
}
} // namespace

TEST(ObjFile, FacesAreFannedInEveryReferenceForm)
{
    struct Case
    {
        const char* faces;
        std::vector<std::array<int, 3>> triangles; // file vertex numbers, 0-based
        bool withNormals, withTextureCoords;
    };

    // A face of n corners becomes n - 2 triangles that all start at its first corner. Five corners
    // "1 2 3 4 1" give 0 1 2, 0 2 3 and 0 3 0: a repeated corner is kept and not merged away.
    const Case cases[] = {
        { "f 1//1 2//2 3//3 4//4\n", { { 0, 1, 2 }, { 0, 2, 3 } }, true, false },
        { "f 1/1/1 2/2/2 3/3/3 4/4/4\n", { { 0, 1, 2 }, { 0, 2, 3 } }, true, true },
        { "f 1/1 2/2 3/3 4/4\n", { { 0, 1, 2 }, { 0, 2, 3 } }, false, true },
        { "f 1 2 3 4\n", { { 0, 1, 2 }, { 0, 2, 3 } }, false, false },
        { "f 2//2 3//3 4//4 \n", { { 1, 2, 3 } }, true, false },     // trailing space: one triangle
        { "f\t4//4\t1//1\t2//2\r\n", { { 3, 0, 1 } }, true, false }, // tabs and CRLF
        { "  f 1//1 2//2 3//3 4//4 1//1\n", { { 0, 1, 2 }, { 0, 2, 3 }, { 0, 3, 0 } }, true, false },
        { "f 1//1 2//2\n", {}, false, false }, // too few corners: an empty shape
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE(c.faces);
        auto file = loaded(std::string(squareHeader) + c.faces);

        // The two-corner face still yields a shape, just one without triangles. Only a group with
        // no face line at all yields none.
        ASSERT_EQ(file.shapes.size(), 1);
        auto& mesh = file.shapes[0]->mesh;
        EXPECT_EQ(fileTriangles(mesh), c.triangles);

        // Every vertex carries the normal and texture coordinate its reference named.
        EXPECT_EQ(mesh.normals.size(), c.withNormals ? mesh.vertices.size() : 0u);
        // An attribute list is either empty or exactly as long as the vertex list, so one index
        // serves all of them.
        EXPECT_EQ(mesh.textureCoords.size(), c.withTextureCoords ? mesh.vertices.size() : 0u);

        // The square's corners have distinct positions, and in these cases a reference uses the
        // same number for each of its parts. The v found by position therefore also selects the
        // expected normal and texture coordinate.
        for (size_t i = 0; i < mesh.vertices.size(); ++i)
            for (size_t v = 0; v < 4; ++v)
                if (samePoint(mesh.vertices[i], squareVertices[v]))
                {
                    if (c.withNormals)
                    {
                        EXPECT_TRUE(samePoint(mesh.normals[i], squareNormals[v]));
                    }

                    if (c.withTextureCoords)
                    {
                        EXPECT_TRUE(mesh.textureCoords[i].u == squareTextureCoords[v].u &&
                                    mesh.textureCoords[i].v == squareTextureCoords[v].v);
                    }
                }
    }
}

TEST(ObjFile, VerticesAreNumberedByFirstUseAndSharedReferencesShareOneVertex)
{
    auto file = loaded(std::string(squareHeader) + "f 3 1 2\nf 3 2 4\nf 3//3 1 2\n");
    ASSERT_EQ(file.shapes.size(), 1);
    auto& mesh = file.shapes[0]->mesh;

    // "3" and "3//3" are different references, so they are different vertices.
    ASSERT_EQ(mesh.vertices.size(), 5u);
    // "3 1 2" creates vertices 0, 1, 2. "3 2 4" reuses 0 and 2 and adds 3. In the last face "3//3"
    // is new and becomes 4, while 1 and 2 are found again.
    EXPECT_EQ(mesh.indices, (std::vector<std::uint32_t>{ 0, 1, 2, 0, 2, 3, 4, 1, 2 }));
    EXPECT_TRUE(samePoint(mesh.vertices[0], squareVertices[2]));
    EXPECT_TRUE(samePoint(mesh.vertices[1], squareVertices[0]));
    EXPECT_TRUE(samePoint(mesh.vertices[3], squareVertices[3]));
    EXPECT_TRUE(samePoint(mesh.vertices[4], squareVertices[2]));

    // Only the fifth vertex named a normal; the ones before it get the default so
    // that the normal stays with its vertex.
    ASSERT_EQ(mesh.normals.size(), 5u);
    EXPECT_TRUE(samePoint(mesh.normals[0], { 0.5f, 0.5f, 0.5f }));
    EXPECT_TRUE(samePoint(mesh.normals[4], squareNormals[2]));
    // No reference named a texture coordinate, so the list stays empty and is not filled with
    // defaults.
    EXPECT_TRUE(mesh.textureCoords.empty());
}

TEST(ObjFile, KeywordsMustStandAlone)
{
    // Only three lines here define points: the plain "v", the one followed by a tab and the
    // indented one. If "vertex" or "vx" were read as "v", the face would name other points, and a
    // face read from "# f" or "fx" would add indices.
    auto file = loaded("vertex 9 9 9\nv 0 0 0\nvn 0 0 1\nvt 0.25 0.75\nvx 5 5 5\nfoo 1 2 3\nv\t1 0 0 0.5 0.5 0.5\n   v 0 1 0\n"
                       "# f 1 2 3\nusemtl skin\nmtllib head.mtl\nfx 1 2 3\nf 1 2 3\n");
    ASSERT_EQ(file.shapes.size(), 1);
    auto& mesh = file.shapes[0]->mesh;
    ASSERT_EQ(mesh.indices.size(), 3u);
    EXPECT_TRUE(samePoint(mesh.vertices[0], { 0, 0, 0 }));
    EXPECT_TRUE(samePoint(mesh.vertices[1], { 1, 0, 0 })); // extra numbers after z ignored
    EXPECT_TRUE(samePoint(mesh.vertices[2], { 0, 1, 0 }));
}

TEST(ObjFile, GroupsBecomeShapesWithTheirNamesAndOwnVertices)
{
    // The first face comes before any group line, so its shape has an empty name. The groups
    // mmGroup0 and empty have no faces and vanish, and "o" starts a shape just as "g" does.
    auto file = loaded(std::string(squareHeader) + "f 1 2 3\n"
                                                   "g mmGroup0 extra words\n"
                                                   "g\tempty\n" // no faces: no shape
                                                   "o second\r\n"
                                                   "f 1 3 4\nf 4 3 2\n");

    ASSERT_EQ(file.shapes.size(), 2);
    EXPECT_EQ(file.shapes[0]->name, "");
    EXPECT_EQ(file.shapes[1]->name, "second");
    EXPECT_EQ(file.shapes[0]->mesh.vertices.size(), 3u);
    EXPECT_EQ(file.shapes[1]->mesh.vertices.size(), 4u);
    // Numbering starts again in each shape, although face references still count through the whole
    // file: "1 3 4" gives 0 1 2, then "4 3 2" gives 2 1 3.
    EXPECT_EQ(file.shapes[1]->mesh.indices, (std::vector<std::uint32_t>{ 0, 1, 2, 2, 1, 3 }));

    file.load(juce::String("g mmGroup0 \nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3 \n"));
    ASSERT_EQ(file.shapes.size(), 1); // a load starts from an empty list
    // The name ends at the first blank, so the trailing space is not part of it.
    EXPECT_EQ(file.shapes[0]->name, "mmGroup0");
}

TEST(ObjFile, ReferencesOutsideTheListsCannotReachTheVertexBuffer)
{
    // Triangles naming missing vertices (too large, zero, relative) are left out; a
    // missing normal or texture coordinate falls back to the default.
    auto file =
        loaded(std::string(squareHeader) + "f 1 2 3\nf 1 2 9\nf 0 1 2\nf -1 -2 -3\nf 1 99999999999999999999 2\nf 2/7/9 3/3/3 4//4\n");
    ASSERT_EQ(file.shapes.size(), 1);
    auto& mesh = file.shapes[0]->mesh;

    // Two triangles are left, the first and the last. The four faces between them each name a
    // missing vertex and are dropped whole.
    EXPECT_EQ(mesh.indices.size(), 6u);

    for (auto index : mesh.indices)
        EXPECT_LT(index, mesh.vertices.size());

    // Records 0 to 2 come from the first face and 3 to 5 from the last, because the dropped faces
    // added no vertices.
    auto records = makeHeadVertexRecords(mesh);
    ASSERT_EQ(records.size(), mesh.vertices.size());
    EXPECT_EQ(records[3].normal[0], 0.5f); // "2/7/9": neither 7 nor 9 exists
    EXPECT_EQ(records[3].textureCoord[0], 0.5f);
    // The third normal has y = 0, which differs from the 0.5 default, so this shows that the valid
    // reference was used.
    EXPECT_EQ(records[4].normal[1], squareNormals[2].y);
    EXPECT_EQ(records[4].textureCoord[0], 1.0f);
}

TEST(HeadVertexRecords, InterleaveIn48BytesWithDefaults)
{
    // Twelve floats without padding: 3 for position, 3 for normal, 4 for colour and 2 for texture
    // coordinate, 12 x 4 = 48 bytes. The memcmp below depends on it.
    EXPECT_EQ(sizeof(HeadVertex), 48u);
    EXPECT_EQ(offsetof(HeadVertex, position), 0u);
    EXPECT_EQ(offsetof(HeadVertex, normal), 12u);
    EXPECT_EQ(offsetof(HeadVertex, colour), 24u);
    EXPECT_EQ(offsetof(HeadVertex, textureCoord), 40u);

    auto withData = loaded(std::string(squareHeader) + "f 2/2/2 3/3/3 4/4/4\n");
    auto plain = loaded(std::string(squareHeader) + "f 3 1 2\n");

    auto records = makeHeadVertexRecords(withData.shapes[0]->mesh);
    ASSERT_EQ(records.size(), 3u);
    const float expected[12] = { 1, 1, 0, 0.6f, 0, 0.8f, 1, 1, 1, 1, 1, 1 }; // corner "3/3/3"
    EXPECT_EQ(std::memcmp(&records[1], expected, sizeof(expected)), 0);

    // The plain face names only positions, so the other fields take their defaults: 0.5 for normal
    // and texture coordinate, and 1 for each colour component.
    for (auto& r : makeHeadVertexRecords(plain.shapes[0]->mesh))
    {
        EXPECT_EQ(std::vector<float>(r.normal, r.normal + 3), (std::vector<float>{ 0.5f, 0.5f, 0.5f }));
        EXPECT_EQ(std::vector<float>(r.colour, r.colour + 4), (std::vector<float>{ 1, 1, 1, 1 }));
        EXPECT_EQ(std::vector<float>(r.textureCoord, r.textureCoord + 2), (std::vector<float>{ 0.5f, 0.5f }));
    }
}

TEST(EmbeddedHeadMeshes, HaveTheirCountsFormAndSize)
{
    struct Case
    {
        int meshIndex;
        const char* name;
        const char* shapeName;
        size_t vertices, indices;
    };

    const Case cases[] = { { 0, "Head_obj", "", 2486, 14358 }, { 2, "HeadOrvanta_obj", "mmGroup0", 19823, 119472 } };

    for (auto& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(HeadShape::getResourceName(c.meshIndex), c.name);

        int size = 0;
        auto* data = BinaryData::getNamedResource(c.name, size);
        // Stops the test here if the resource is absent, before its pointer and size reach the
        // loader.
        ASSERT_NE(data, nullptr);

        ObjFile file;
        file.load(data, (size_t) size);
        ASSERT_EQ(file.shapes.size(), 1);
        auto& mesh = file.shapes[0]->mesh;
        EXPECT_EQ(file.shapes[0]->name, c.shapeName);
        EXPECT_EQ(mesh.vertices.size(), c.vertices);
        EXPECT_EQ(mesh.normals.size(), c.vertices);
        EXPECT_EQ(mesh.indices.size(), c.indices);

        // Every face corner is vertex//normal with equal numbers.
        auto lines = juce::StringArray::fromLines(juce::String::fromUTF8(data, size));
        int faceLines = 0;

        for (auto& line : lines)
            if (line.startsWith("f "))
            {
                ++faceLines;
                auto corners = juce::StringArray::fromTokens(line.substring(2), " ", "");
                corners.removeEmptyStrings();
                ASSERT_EQ(corners.size(), 3) << line;

                // Equal numbers mean that a position is always used with the same normal, so no
                // vertex is split in two. A corner without "//" fails as well: the left side is
                // then the whole text and the right side is empty.
                for (auto& corner : corners)
                    ASSERT_EQ(corner.upToFirstOccurrenceOf("//", false, false), corner.fromFirstOccurrenceOf("//", false, false)) << line;
            }

        // Each face line is one triangle, so a smaller index count would mean the loader had
        // dropped a face. The first mesh has 4786 lines, and 4786 x 3 = 14358.
        EXPECT_EQ((size_t) faceLines * 3, c.indices);

        // Unscaled coordinates around the origin: about 0.55 wide, 0.75 high, 0.6 deep.
        ObjMesh::Vec3 low{ 1e9f, 1e9f, 1e9f }, high{ -1e9f, -1e9f, -1e9f };

        for (auto& v : mesh.vertices)
        {
            low = { std::min(low.x, v.x), std::min(low.y, v.y), std::min(low.z, v.z) };
            high = { std::max(high.x, v.x), std::max(high.y, v.y), std::max(high.z, v.z) };
        }

        EXPECT_NEAR(high.x - low.x, 0.55f, 0.03f);
        EXPECT_NEAR(high.y - low.y, 0.75f, 0.03f);
        EXPECT_NEAR(high.z - low.z, 0.6f, 0.03f);
        // The sum of both ends is twice the centre, so a tolerance of 0.05 lets the centre lie
        // 0.025 from the origin.
        EXPECT_NEAR(high.x + low.x, 0.0f, 0.05f);
        EXPECT_NEAR(high.y + low.y, 0.0f, 0.05f);
        EXPECT_NEAR(high.z + low.z, 0.0f, 0.05f);
    }
}
