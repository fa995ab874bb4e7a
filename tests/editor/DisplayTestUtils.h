#pragma once

#include <functional>

// What the test display offers, asked over a connection of the test's own (in a
// file of its own: the Xlib headers' macros clash with the framework's names).
namespace DisplayTestUtils
{
// True when the X display of $DISPLAY has the GLX extension.
bool displayHasGlx();

// Installs an X error handler of the test's own, runs `body`, and tells whether
// that handler is still the installed one afterwards; then puts back the one
// that was there before.
bool errorHandlerSurvives(const std::function<void()>& body);
} // namespace DisplayTestUtils
