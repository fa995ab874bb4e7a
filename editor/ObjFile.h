#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

// Indexed triangle mesh read from Wavefront OBJ text. normals[i] and
// textureCoords[i] belong to vertices[i]; either list may be shorter than the
// vertex list (or empty) when the file gave no such data for the later vertices.
struct ObjMesh
{
    struct Vec3
    {
        float x, y, z;
    };

    struct Vec2
    {
        float u, v;
    };

    std::vector<Vec3> vertices;
    std::vector<Vec3> normals;
    std::vector<Vec2> textureCoords;
    std::vector<std::uint32_t> indices; // three per triangle
};

// One face group of a file: the name of its "g" or "o" line (empty before the
// first such line) and its mesh.
struct ObjShape
{
    juce::String name;
    ObjMesh mesh;
};

// The subset of OBJ used by the embedded head meshes: "v", "vn", "vt", "f" with
// any of the four reference forms, "g" / "o" groups; everything else is ignored.
// Faces are fan-triangulated and every distinct (vertex, texture, normal)
// reference becomes one vertex of its shape, numbered in order of first use.
//
// Threads: a plain object; load and the shape list may be used from any one
// thread at a time (the head view uses it on its GL thread only).
class ObjFile
{
public:
    // Empties the shape list and parses the text. Never fails: lines and face
    // references that cannot be used are skipped.
    void load(const juce::String& text);
    void load(const char* text, size_t numBytes);

    juce::OwnedArray<ObjShape> shapes;

    // A face corner as 0-based (vertex, texture, normal) indices, -1 where absent.
    struct Reference
    {
        int vertex = -1, texture = -1, normal = -1;
    };
};
