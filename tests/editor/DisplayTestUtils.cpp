/*
 * Asks the X server for GLX over a short-lived connection, and checks whether code replaces Xlib's
 * process-wide error handler.
 */
#include "DisplayTestUtils.h"

#include <X11/Xlib.h>

namespace DisplayTestUtils
{
bool displayHasGlx()
{
    auto* display = XOpenDisplay(nullptr);
    if (display == nullptr)
        return false;

    int opcode = 0, event = 0, error = 0;
    const bool glx = XQueryExtension(display, "GLX", &opcode, &event, &error);
    XCloseDisplay(display);
    return glx;
}

namespace
{
int ignoreErrors(Display*, XErrorEvent*)
{
    return 0;
}
} // namespace

bool errorHandlerSurvives(const std::function<void()>& body)
{
    const auto previous = XSetErrorHandler(ignoreErrors);
    body();
    // XSetErrorHandler returns the handler it replaces, so one call both restores the old one and
    // compares.
    return XSetErrorHandler(previous) == ignoreErrors;
}
} // namespace DisplayTestUtils
