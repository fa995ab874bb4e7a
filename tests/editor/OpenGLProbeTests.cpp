// The probe of the display's OpenGL that decides whether the head view attaches its
// context. The test command runs these on Mesa under Xvfb; EditorWindowWithoutGlx
// (without-glx.sh) runs them again on a display without GLX.
#include "DisplayTestUtils.h"

#include "editor/HeadView.h"
#include "editor/OpenGLProbe.h"

#include <gtest/gtest.h>

using HeadViewDrawing::HeadView;

namespace
{
// Checks the probe from two sides: the answer HeadView hands out, and direct calls of
// OpenGLProbe::run with chosen shaders and a chosen display name. Both tests first ask whether the
// display has GLX and derive the expected result from that, so the same code holds on either kind
// of display.
const char* const vertexShader = "uniform mat4 matrix;\n"
                                 "attribute vec4 position;\n"
                                 "void main() {gl_Position = matrix * position;}";
const char* const fragmentShader = "void main() {gl_FragColor = vec4(0., 0., 0., 1.);}";
} // namespace

TEST(OpenGLProbe, TheViewsAnswerFollowsTheDisplay)
{
    const bool glx = DisplayTestUtils::displayHasGlx();
    const auto& support = HeadView::getOpenGLSupport();
    EXPECT_EQ(support.shadersAvailable, glx) << support.failure;
    EXPECT_EQ(support.failure, glx ? juce::String() : juce::String("no GLX on the display"));
    std::cout << "probe of " << (glx ? "a display with GLX" : "a display without GLX") << ": " << support.milliseconds << " ms"
              << std::endl;
}

TEST(OpenGLProbe, EachStepCanFailWithoutHarm)
{
    const bool glx = DisplayTestUtils::displayHasGlx();
    const struct
    {
        const char* what;
        const char* vertex;
        const char* fragment;
        const char* display; // nullptr: the test's display
        const char* failureWithGlx;
    } cases[] = {
        { "the view's kind of shaders", vertexShader, fragmentShader, nullptr, "" },
        { "a vertex shader that does not compile", "void main() {gl_Position = undeclared;}", fragmentShader, nullptr,
          "the vertex shader does not compile" },
        { "a fragment shader that does not compile", vertexShader, "void main() {gl_FragColor = 1;}", nullptr,
          "the fragment shader does not compile" },
        { "a fragment shader without main", vertexShader, "vec4 colour() {return vec4(1.);}", nullptr, "the shaders do not link" },
        { "a display that does not exist", vertexShader, fragmentShader, ":4093", "cannot open the display :4093" },
    };

    // Each row starts from a fresh Result, and errorHandlerSurvives wraps the run, so a row also
    // fails if the probe does not leave the error handler as it found it.
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        OpenGLProbe::Result result;
        EXPECT_TRUE(DisplayTestUtils::errorHandlerSurvives([&] { result = OpenGLProbe::run(c.vertex, c.fragment, c.display); }));

        // Without GLX the four rows on the test's own display expect the same message whatever
        // their shaders are; the row naming :4093 keeps its own text on both kinds of display.
        const juce::String expected = c.display == nullptr && ! glx ? "no GLX on the display" : c.failureWithGlx;
        EXPECT_EQ(result.shadersAvailable, expected.isEmpty());
        // Every text starts with the empty one, so for the first row this check passes by itself;
        // the next line is what demands an empty failure there.
        EXPECT_TRUE(result.failure.startsWith(expected)) << result.failure;
        EXPECT_EQ(result.failure.isEmpty(), expected.isEmpty()) << result.failure;
    }
}
