#include "editor/HeadView.h"

#include "editor/EmbeddedImages.h"
#include "editor/OpenGLProbe.h"
#include "processor/SferavoxProcessor.h"

using namespace juce::gl;

namespace HeadViewDrawing
{
namespace
{
const char* const vertexShaderSource = "uniform mat4 projectionMatrix;\n"
                                       "uniform mat4 viewMatrix;\n"
                                       "attribute vec4 position;\n"
                                       "void main() {vec4 pos = projectionMatrix * viewMatrix * position;gl_Position = pos;}";

const char* const fragmentShaderSource = "void main() {gl_FragColor = vec4( 0., 0., 0., 1.0);}";

} // namespace

HeadView::HeadView(SferavoxProcessor* p) : processor(p)
{
    backgroundPicture = loadBackgroundPicture();
    newVertexShader = vertexShaderSource;
    newFragmentShader = fragmentShaderSource;

    // Without a context that can run the shaders the view stays empty and the
    // window shows the goniometer instead; an attached context would not survive.
    if (! getOpenGLSupport().shadersAvailable)
    {
        noShaderSupport = true;
        return;
    }

    openGLContext.setRenderer(this);
    // The view paints no components of its own, so the render thread never needs
    // the message thread's lock.
    openGLContext.setComponentPaintingEnabled(false);
    openGLContext.setContinuousRepainting(false);
    openGLContext.attachTo(*this);
    openGLContext.triggerRepaint();
}

const OpenGLProbe::Result& HeadView::getOpenGLSupport()
{
    // Nothing is logged: the goniometer in place of the head is what the user sees.
    static const OpenGLProbe::Result support = OpenGLProbe::run(vertexShaderSource, fragmentShaderSource);
    return support;
}

HeadView::~HeadView()
{
    openGLContext.detach();
}

juce::Image HeadView::loadBackgroundPicture()
{
    return loadEmbeddedImage("InterfaceSferavoxtete3D_nue_HD_jpg");
}

//==============================================================================
void HeadView::mouseDown(const juce::MouseEvent&)
{
    if (processor == nullptr)
        return;

    processor->beginParameterChangeGesture(SferavoxProcessor::yawIndex);
    yawAtMouseDown = processor->getParameter(SferavoxProcessor::yawIndex);
}

void HeadView::mouseDrag(const juce::MouseEvent& event)
{
    if (processor == nullptr || getWidth() <= 0)
        return;

    auto dx = event.getDistanceFromDragStartX();
    auto yaw = (float) dx / (float) getWidth() * 0.5f + yawAtMouseDown;

    if (! std::isfinite(yaw))
        return;

    while (yaw > 1.0f)
        yaw -= 1.0f;

    while (yaw < 0.0f)
        yaw += 1.0f;

    processor->setParameterNotifyingHost(SferavoxProcessor::yawIndex, yaw);
    processor->reportOrientationToCompanion();
}

void HeadView::mouseUp(const juce::MouseEvent&)
{
    if (processor != nullptr)
        processor->endParameterChangeGesture(SferavoxProcessor::yawIndex);
}

void HeadView::mouseDoubleClick(const juce::MouseEvent&)
{
    if (processor == nullptr)
        return;

    processor->setParameterNotifyingHost(SferavoxProcessor::yawIndex, 0.5f);
    processor->setParameterNotifyingHost(SferavoxProcessor::pitchIndex, 0.5f);
    processor->setParameterNotifyingHost(SferavoxProcessor::rollIndex, 0.5f);
    processor->reportOrientationToCompanion();
}

void HeadView::resized()
{
    // Kept for the render thread, which must not read the component's bounds.
    componentWidth = getWidth();
    componentHeight = getHeight();
}

void HeadView::setHeadMesh(int newMeshIndex)
{
    if (meshIndex.load() != newMeshIndex)
    {
        meshIndex = newMeshIndex;
        reloadMesh = true;
    }
}

//==============================================================================
juce::Matrix3D<float> HeadView::getProjectionMatrix(float zoomFactor, int width, int height)
{
    auto w = 1.0f / (zoomFactor + 0.1f);
    auto h = width > 0 ? w * ((float) height / (float) width) : w;
    return juce::Matrix3D<float>::fromFrustum(-w, w, -h, h, 4.0f, 10.0f);
}

juce::Matrix3D<float> HeadView::getViewMatrix(float yaw, float pitch, float roll)
{
    // The head shows the motion that matches what is heard. The sound field turns
    // by S = Rx(roll) Ry(pitch) Rz(yaw) (x front, y left, z up) with the engine's
    // turns; the head then moves by S^-1 = Rz(-yaw) Ry(-pitch) Rx(-roll). The mesh
    // faces the camera: front is GL +z, left +x, up +y, so that becomes
    // Ry(-yaw) Rx(-pitch) Rz(-roll) in GL axes. The editor passes v - 0.5 for all
    // three, which is minus the engine's yaw and plus its pitch and roll.
    constexpr float twoPi = 6.2831855f;
    auto m = juce::Matrix3D<float>::rotation({ -twoPi * pitch, twoPi * yaw, -twoPi * roll });
    m.mat[14] = -10.0f;
    return m;
}

juce::Rectangle<int> HeadView::getBackgroundArea(int textureWidth, int textureHeight, float renderingScale)
{
    // At exactly 2.0 the scaled rectangle is grown by one pixel so that no seam
    // shows at the view's edges.
    if (renderingScale == 2.0f)
        renderingScale = 2.001f;

    return (juce::Rectangle<float>(0.0f, 0.0f, (float) textureWidth, (float) textureHeight) * renderingScale).getSmallestIntegerContainer();
}

juce::Matrix3D<float> HeadView::getProjectionMatrix() const
{
    return getProjectionMatrix(zoom, componentWidth.load(), componentHeight.load());
}

juce::Matrix3D<float> HeadView::getViewMatrix() const
{
    return getViewMatrix(yawTurns.load(std::memory_order_relaxed), pitchTurns.load(std::memory_order_relaxed),
                         rollTurns.load(std::memory_order_relaxed));
}

//==============================================================================
void HeadView::freeShaderObjects()
{
    shape.reset();
    meshIndexCount = 0;
    shader.reset();
    attributes.reset();
    uniforms.reset();
}

void HeadView::newOpenGLContextCreated()
{
    freeShaderObjects();

    // A context made again (e.g. after the view was hidden) starts like the first
    // one: compile the program, copy the background, load the chosen mesh.
    newVertexShader = vertexShaderSource;
    newFragmentShader = fragmentShaderSource;
    backgroundNeedsUpdate = true;

    if (meshIndex.load() != 0)
        reloadMesh = true;
}

void HeadView::openGLContextClosing()
{
    backgroundTexture.release();
    freeShaderObjects();
}

void HeadView::updateShader()
{
    if (simulateNoShaderSupport.load() || ! openGLContext.areShadersAvailable())
    {
        noShaderSupport = true;
        return;
    }

    if (newVertexShader.isEmpty() && newFragmentShader.isEmpty())
        return;

    auto newShader = std::make_unique<juce::OpenGLShaderProgram>(openGLContext);

    if (newShader->addVertexShader(juce::OpenGLHelpers::translateVertexShaderToV3(newVertexShader)) &&
        newShader->addFragmentShader(juce::OpenGLHelpers::translateFragmentShaderToV3(newFragmentShader)) && newShader->link())
    {
        shape.reset();
        attributes.reset();
        uniforms.reset();

        shader = std::move(newShader);
        shader->use();

        shape = std::make_unique<HeadShape>(openGLContext);
        meshIndexCount = shape->getNumIndices();
        attributes = std::make_unique<HeadAttributes>(*shader);
        uniforms = std::make_unique<HeadUniforms>(*shader);
    }

    newVertexShader = {};
    newFragmentShader = {};
}

void HeadView::renderOpenGL()
{
    jassert(juce::OpenGLHelpers::isContextActive());

    auto scale = (float) openGLContext.getRenderingScale();

    glClearColor(73.0f / 255.0f, 76.0f / 255.0f, 81.0f / 255.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    glDisable(GL_DEPTH_TEST);
    glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);

    if (backgroundNeedsUpdate)
    {
        GLint viewport[4] = {};
        glGetIntegerv(GL_VIEWPORT, viewport);
        viewportWidth = viewport[2];
        viewportHeight = viewport[3];
        backgroundTexture.loadImage(backgroundPicture.getClippedImage({ backgroundX, backgroundY, backgroundSize, backgroundSize }));
        backgroundNeedsUpdate = false;
    }

    backgroundTexture.bind();
    auto area = getBackgroundArea(backgroundTexture.getWidth(), backgroundTexture.getHeight(), scale);
    openGLContext.copyTexture(area, area, viewportWidth, viewportHeight, false);

    updateShader();

    if (shader == nullptr)
    {
        ++framesRendered;
        return;
    }

    glEnable(GL_DEPTH_TEST);
    glDepthFunc(GL_LESS);
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    shader->use();

    if (uniforms->projectionMatrix != nullptr)
        uniforms->projectionMatrix->setMatrix4(getProjectionMatrix().mat, 1, false);

    if (uniforms->viewMatrix != nullptr)
        uniforms->viewMatrix->setMatrix4(getViewMatrix().mat, 1, false);

    if (uniforms->demoTexture != nullptr)
        uniforms->demoTexture->set((GLint) 0);

    if (uniforms->lightPosition != nullptr)
        uniforms->lightPosition->set(-0.3f, 0.2f, 0.3f, 0.0f);

    glPolygonMode(GL_FRONT_AND_BACK, GL_POINT);

    if (reloadMesh.exchange(false))
    {
        if (shape->reload(meshIndex.load(), openGLContext))
            meshIndexCount = shape->getNumIndices();
    }

    shape->draw(openGLContext, *attributes);

    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
    ++framesRendered;
}
} // namespace HeadViewDrawing
