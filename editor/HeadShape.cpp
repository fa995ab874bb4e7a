/*
 * Uploads parsed OBJ meshes to the GPU and draws them through whichever attributes the linked
 * shader turned out to have. Reloading runs from a mesh index to an embedded resource name, then
 * to OBJ text parsed into shapeFile, then to one vertex and index buffer pair per shape. Drawing
 * visits the pairs and binds each before the attribute pointers are set, because those pointers
 * are tied to the buffer bound at that moment. The upload and the pointers both rely on the
 * interleaved HeadVertex layout.
 */
#include "editor/HeadShape.h"

#include "BinaryData.h"

using namespace juce::gl;

std::vector<HeadVertex> makeHeadVertexRecords(const ObjMesh& mesh)
{
    // Record i stays vertex i, so the mesh's indices apply to the buffer unchanged. The two
    // optional lists are tested separately, as each may stop before the vertex list does.
    std::vector<HeadVertex> records(mesh.vertices.size());

    for (size_t i = 0; i < records.size(); ++i)
    {
        auto& r = records[i];
        auto& p = mesh.vertices[i];
        auto n = i < mesh.normals.size() ? mesh.normals[i] : ObjMesh::Vec3{ 0.5f, 0.5f, 0.5f };
        auto t = i < mesh.textureCoords.size() ? mesh.textureCoords[i] : ObjMesh::Vec2{ 0.5f, 0.5f };

        r = { { p.x, p.y, p.z }, { n.x, n.y, n.z }, { 1.0f, 1.0f, 1.0f, 1.0f }, { t.u, t.v } };
    }

    return records;
}

//==============================================================================
namespace
{
template <typename Location> std::unique_ptr<Location> findLocation(juce::OpenGLShaderProgram& program, const char* name, bool isAttribute)
{
    // GL answers -1 for a name that is not active in the linked program, even if the source
    // declares it but the linker dropped it. That becomes a null pointer, which users of the
    // result must test.
    auto id = isAttribute ? glGetAttribLocation(program.getProgramID(), name) : glGetUniformLocation(program.getProgramID(), name);

    if (id < 0)
        return nullptr;

    return std::make_unique<Location>(program, name);
}

void enableAttribute(juce::OpenGLShaderProgram::Attribute* attribute, int numFloats, size_t byteOffset)
{
    if (attribute == nullptr)
        return;

    // The stride is one whole record. With an array buffer bound, the last argument is an offset
    // into it rather than an address; enable passes 0, 12, 24 and 40 bytes.
    glVertexAttribPointer(attribute->attributeID, numFloats, GL_FLOAT, GL_FALSE, sizeof(HeadVertex), (GLvoid*) byteOffset);
    glEnableVertexAttribArray(attribute->attributeID);
}

void disableAttribute(juce::OpenGLShaderProgram::Attribute* attribute)
{
    if (attribute != nullptr)
        glDisableVertexAttribArray(attribute->attributeID);
}
} // namespace

HeadAttributes::HeadAttributes(juce::OpenGLShaderProgram& program)
    : position(findLocation<juce::OpenGLShaderProgram::Attribute>(program, "position", true)),
      normal(findLocation<juce::OpenGLShaderProgram::Attribute>(program, "normal", true)),
      sourceColour(findLocation<juce::OpenGLShaderProgram::Attribute>(program, "sourceColour", true)),
      textureCoordIn(findLocation<juce::OpenGLShaderProgram::Attribute>(program, "texureCoordIn", true))
{
}

void HeadAttributes::enable()
{
    enableAttribute(position.get(), 3, offsetof(HeadVertex, position));
    enableAttribute(normal.get(), 3, offsetof(HeadVertex, normal));
    enableAttribute(sourceColour.get(), 4, offsetof(HeadVertex, colour));
    enableAttribute(textureCoordIn.get(), 2, offsetof(HeadVertex, textureCoord));
}

void HeadAttributes::disable()
{
    disableAttribute(position.get());
    disableAttribute(normal.get());
    disableAttribute(sourceColour.get());
    disableAttribute(textureCoordIn.get());
}

HeadUniforms::HeadUniforms(juce::OpenGLShaderProgram& program)
    : projectionMatrix(findLocation<juce::OpenGLShaderProgram::Uniform>(program, "projectionMatrix", false)),
      viewMatrix(findLocation<juce::OpenGLShaderProgram::Uniform>(program, "viewMatrix", false)),
      demoTexture(findLocation<juce::OpenGLShaderProgram::Uniform>(program, "demoTexture", false)),
      lightPosition(findLocation<juce::OpenGLShaderProgram::Uniform>(program, "lightPosition", false)),
      bouncingNumber(findLocation<juce::OpenGLShaderProgram::Uniform>(program, "bouncingNumber", false))
{
}

//==============================================================================
HeadVertexBuffer::HeadVertexBuffer(juce::OpenGLContext&, const ObjShape& shape)
{
    // glBufferData copies, so the records may die with this constructor and the shape need not
    // outlive it. A shape without triangles gives numIndices 0 and draws nothing.
    auto records = makeHeadVertexRecords(shape.mesh);
    numIndices = (int) shape.mesh.indices.size();

    glGenBuffers(1, &vertexBuffer);
    glBindBuffer(GL_ARRAY_BUFFER, vertexBuffer);
    glBufferData(GL_ARRAY_BUFFER, (GLsizeiptr) (records.size() * sizeof(HeadVertex)), records.data(), GL_STATIC_DRAW);

    glGenBuffers(1, &indexBuffer);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, indexBuffer);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, (GLsizeiptr) (shape.mesh.indices.size() * sizeof(std::uint32_t)), shape.mesh.indices.data(),
                 GL_STATIC_DRAW);
}

HeadVertexBuffer::~HeadVertexBuffer()
{
    glDeleteBuffers(1, &vertexBuffer);
    glDeleteBuffers(1, &indexBuffer);
}

//==============================================================================
HeadShape::HeadShape(juce::OpenGLContext& context)
{
    reload(0, context);
}

const char* HeadShape::getResourceName(int meshIndex)
{
    switch (meshIndex)
    {
        case 0:
            return "Head_obj";
        case 2:
            return "HeadOrvanta_obj";
        // Index 1 lands here too, so reload(1) keeps the mesh already loaded.
        default:
            return nullptr;
    }
}

bool HeadShape::reload(int meshIndex, juce::OpenGLContext& context)
{
    auto* name = getResourceName(meshIndex);

    if (name == nullptr)
        return false;

    int size = 0;
    auto* data = BinaryData::getNamedResource(name, size);
    // A name without embedded data is parsed as empty text, which leaves no shapes and no buffers.
    shapeFile.load(data != nullptr ? data : "", data != nullptr ? (size_t) size : 0);

    // The old buffers hold their own copies, so they may outlive the shapes that load has just
    // deleted. Without the clear, draw would render the old and the new mesh together.
    vertexBuffers.clear();
    makeBuffers(context);
    return true;
}

void HeadShape::makeBuffers(juce::OpenGLContext& context)
{
    for (auto* shape : shapeFile.shapes)
        vertexBuffers.add(new HeadVertexBuffer(context, *shape));
}

int HeadShape::getNumIndices() const
{
    // Counts indices, three per triangle, not vertices: shapes of 12 and 20 triangles give 36 + 60
    // = 96.
    int n = 0;

    for (auto* buffer : vertexBuffers)
        n += buffer->numIndices;

    return n;
}

void HeadShape::draw(juce::OpenGLContext&, HeadAttributes& attributes)
{
    for (auto* buffer : vertexBuffers)
    {
        // Both binds must come before enable and the draw call: the attribute pointers capture the
        // bound array buffer, and the null passed to glDrawElements means offset 0 in the bound
        // index buffer.
        glBindBuffer(GL_ARRAY_BUFFER, buffer->vertexBuffer);
        glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, buffer->indexBuffer);
        attributes.enable();
        glDrawElements(GL_TRIANGLES, buffer->numIndices, GL_UNSIGNED_INT, nullptr);
        attributes.disable();
    }
}
