#pragma once

#include "editor/HeadShape.h"
#include "editor/OpenGLProbe.h"

#include <juce_gui_basics/juce_gui_basics.h>
#include <juce_opengl/juce_opengl.h>

#include <atomic>
#include <memory>

class SferavoxProcessor;

namespace HeadViewDrawing
{
// The 3D head view: the listener's head as a cloud of black points over a copy of
// the window's background, turned by yaw, pitch and roll. Dragging turns the yaw;
// a double click centres the orientation. Frames are drawn only on request
// (openGLContext.triggerRepaint()). The context is attached only where the display
// can run the view's shaders (see getOpenGLSupport); elsewhere noShaderSupport is
// set from the start and no render thread runs.
//
// Threads:
//  - construction, destruction, the mouse handlers, setHeadMesh and writes of
//    yawTurns / pitchTurns / rollTurns / meshIndex / reloadMesh: message thread;
//  - renderOpenGL, newOpenGLContextCreated, openGLContextClosing: the context's
//    render thread. The shader, shape, attributes, uniforms and texture are only
//    touched there;
//  - the atomics below are the only state shared between the two.
class HeadView : public juce::Component, public juce::OpenGLRenderer
{
public:
    // The processor may be null (no parameters are then read or set).
    explicit HeadView(SferavoxProcessor* processor);
    ~HeadView() override;

    void mouseDown(const juce::MouseEvent& event) override;
    void mouseDrag(const juce::MouseEvent& event) override;
    void mouseUp(const juce::MouseEvent& event) override;
    void mouseDoubleClick(const juce::MouseEvent& event) override;
    void resized() override;

    void newOpenGLContextCreated() override;
    void renderOpenGL() override;
    void openGLContextClosing() override;

    // Whether the display can run the view: probed once per process, when the first
    // view is made (message thread), and kept.
    static const OpenGLProbe::Result& getOpenGLSupport();

    // Stores a new mesh index (0 or 2) and asks for a reload when it changed.
    void setHeadMesh(int newMeshIndex);

    // A perspective frustum from -w to w and -h to h at distance 4 (far plane 10),
    // with w = 1 / (zoom + 0.1) and h = w * height / width.
    static juce::Matrix3D<float> getProjectionMatrix(float zoom, int width, int height);
    // The head's rotation for the editor's turns (parameter value - 0.5): by minus
    // roll, then minus pitch, then yaw, moved 10 units away from the camera.
    static juce::Matrix3D<float> getViewMatrix(float yawTurns, float pitchTurns, float rollTurns);

    // Where the background texture goes in the frame at a rendering scale.
    static juce::Rectangle<int> getBackgroundArea(int textureWidth, int textureHeight, float renderingScale);

    juce::Matrix3D<float> getProjectionMatrix() const;
    juce::Matrix3D<float> getViewMatrix() const;

    // The 520 x 394 window background the view copies its area from.
    static juce::Image loadBackgroundPicture();
    static constexpr int backgroundX = 143, backgroundY = 43, backgroundSize = 250;

    const float zoom = 5.0f;
    std::atomic<float> yawTurns{ 0.0f }, pitchTurns{ 0.0f }, rollTurns{ 0.0f };
    std::atomic<bool> noShaderSupport{ false };
    std::atomic<bool> reloadMesh{ false };
    std::atomic<int> meshIndex{ 0 };

    // For tests and diagnostics: frames drawn, and the number of indices in the
    // mesh buffers on the GPU (0 while there are none).
    std::atomic<int> framesRendered{ 0 };
    std::atomic<int> meshIndexCount{ 0 };
    // Makes the view behave as on a context without shader support. Set before the
    // view is first shown.
    std::atomic<bool> simulateNoShaderSupport{ false };

    juce::OpenGLContext openGLContext;

private:
    void updateShader();
    void freeShaderObjects();

    SferavoxProcessor* const processor;
    float yawAtMouseDown = 0.5f;
    std::atomic<int> componentWidth{ 0 }, componentHeight{ 0 };

    // Render thread only.
    bool backgroundNeedsUpdate = true;
    juce::Image backgroundPicture;
    int viewportWidth = 0, viewportHeight = 0;
    juce::OpenGLTexture backgroundTexture;
    std::unique_ptr<juce::OpenGLShaderProgram> shader;
    std::unique_ptr<HeadShape> shape;
    std::unique_ptr<HeadAttributes> attributes;
    std::unique_ptr<HeadUniforms> uniforms;
    juce::String newVertexShader, newFragmentShader;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(HeadView)
};
} // namespace HeadViewDrawing
