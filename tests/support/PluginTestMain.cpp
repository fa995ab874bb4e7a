#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

namespace
{
// The framework sets and reads the window-manager properties WM_PROTOCOLS and
// WM_STATE of its windows without checking that their atoms exist, and looks the
// atoms up once, when it opens the display. On a bare virtual display (no window
// manager) they do not exist and the X server's error ends the process, so they are
// made first. The connection stays open: the server forgets its atoms when its last
// client leaves.
void internWindowManagerAtoms()
{
    auto* x11 = dlopen("libX11.so.6", RTLD_LAZY | RTLD_LOCAL);
    if (x11 == nullptr)
        return;

    using OpenDisplay = void* (*) (const char*);
    using InternAtom = unsigned long (*)(void*, const char*, int);
    using Flush = int (*)(void*);
    auto openDisplay = (OpenDisplay) dlsym(x11, "XOpenDisplay");
    auto internAtom = (InternAtom) dlsym(x11, "XInternAtom");
    auto flush = (Flush) dlsym(x11, "XFlush");
    if (openDisplay == nullptr || internAtom == nullptr || flush == nullptr)
        return;

    auto* display = openDisplay(nullptr);
    if (display == nullptr)
        return;

    for (auto* name : { "WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "WM_CHANGE_STATE", "WM_STATE" })
        internAtom(display, name, 0);
    flush(display);
}
} // namespace

int main(int argc, char** argv)
{
    internWindowManagerAtoms();

    // The framework's message manager exists for the whole run, as in a host.
    juce::ScopedJuceInitialiser_GUI juceSystem;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
