#pragma once

#include "editor/ObjFile.h"

#include <juce_opengl/juce_opengl.h>

#include <memory>
#include <vector>

// One interleaved vertex as the head view's shader reads it (48 bytes).
struct HeadVertex
{
    float position[3];
    float normal[3];
    float colour[4];
    float textureCoord[2];
};

static_assert(sizeof(HeadVertex) == 48, "the attribute layout assumes 48-byte vertex records");

// The vertex records of a mesh: one per vertex, with normal (0.5, 0.5, 0.5),
// opaque white and texture coordinate (0.5, 0.5) where the mesh has none.
std::vector<HeadVertex> makeHeadVertexRecords(const ObjMesh& mesh);

// Attribute locations of the head shader; each is absent when the linked program
// does not declare it. Create, enable and disable on the GL thread with the
// program's context current.
class HeadAttributes
{
public:
    explicit HeadAttributes(juce::OpenGLShaderProgram& program);

    void enable();
    void disable();

    std::unique_ptr<juce::OpenGLShaderProgram::Attribute> position, normal, sourceColour, textureCoordIn;
};

// Uniform locations of the head shader; each is absent when the program lacks it.
// GL thread only.
class HeadUniforms
{
public:
    explicit HeadUniforms(juce::OpenGLShaderProgram& program);

    std::unique_ptr<juce::OpenGLShaderProgram::Uniform> projectionMatrix, viewMatrix, demoTexture, lightPosition, bouncingNumber;
};

// A vertex buffer and an index buffer on the GPU holding one shape. Made and
// deleted on the GL thread with the context current.
class HeadVertexBuffer
{
public:
    HeadVertexBuffer(juce::OpenGLContext& context, const ObjShape& shape);
    ~HeadVertexBuffer();

    juce::uint32 vertexBuffer = 0, indexBuffer = 0;
    int numIndices = 0;

private:
    JUCE_DECLARE_NON_COPYABLE(HeadVertexBuffer)
};

// The head mesh on the GPU: the parsed OBJ file and one buffer pair per shape.
// GL thread only, with the context current.
class HeadShape
{
public:
    // Loads mesh 0 ("Head_obj").
    explicit HeadShape(juce::OpenGLContext& context);

    // Mesh 0 is "Head_obj", mesh 2 "HeadOrvanta_obj"; any other index leaves the
    // current buffers. Returns true when the buffers were replaced.
    bool reload(int meshIndex, juce::OpenGLContext& context);

    void draw(juce::OpenGLContext& context, HeadAttributes& attributes);

    // The embedded OBJ resource of a mesh index, or nullptr for an unknown index.
    static const char* getResourceName(int meshIndex);

    int getNumIndices() const;

    ObjFile shapeFile;
    juce::OwnedArray<HeadVertexBuffer> vertexBuffers;

private:
    void makeBuffers(juce::OpenGLContext& context);

    JUCE_DECLARE_NON_COPYABLE(HeadShape)
};
