#pragma once

#include <juce_core/juce_core.h>

// Finds out whether the head view's OpenGL can run on an X display: the GLX
// extension, a double-buffered RGBA configuration like the one the view's context
// asks for, a context made current on a small unmapped window, and two shaders
// compiled (in the form the framework gives them for that context) and linked.
// A context attached where any of this is missing takes the process down on its
// render thread, so the view asks first.
//
// Threads: run may be called from any thread; it blocks until the probe is done.
// The probe works on a thread of its own with its own connection to the display, so
// neither the caller's current GL context nor the framework's connection is
// touched. While it runs, an X error handler of its own takes the errors of that
// connection and passes every other one to the handler it replaced, which it puts
// back at the end.
namespace OpenGLProbe
{
struct Result
{
    bool shadersAvailable = false;
    juce::String failure; // what was missing; empty when everything worked
    double milliseconds = 0.0;
};

// An empty display name means $DISPLAY, or ":0.0" without one (as the framework
// chooses).
Result run(const char* vertexShaderSource, const char* fragmentShaderSource, const juce::String& displayName = {});
} // namespace OpenGLProbe
