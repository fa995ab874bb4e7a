/*
 * Brings up a GLX context step by step, builds two shaders on it, and turns the first step that
 * fails into a short text. run settles the display name, takes a lock and starts a thread on which
 * one Probe lives: check takes the steps in order, and the destructor undoes whatever was reached.
 * Xlib has one error handler for the whole process, so handleError and the Probe share three
 * atomics at namespace level, which the lock in run keeps for one probe at a time. X requests fail
 * asynchronously, so check follows the risky ones with synced.
 */
#include "editor/OpenGLProbe.h"

#include <juce_opengl/juce_opengl.h>

// After the framework's GL header, which stands in for <GL/gl.h>.
#include <GL/glx.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <type_traits>

namespace OpenGLProbe
{
namespace
{
//==============================================================================
// Errors on the probe's connection are counted; the others go where they went before.
std::atomic<Display*> probeDisplay{ nullptr };
std::atomic<int> probeErrors{ 0 };
std::atomic<XErrorHandler> replacedHandler{ nullptr };

int handleError(Display* display, XErrorEvent* event)
{
    if (display == probeDisplay.load())
    {
        // Returning at all matters here: Xlib ignores the value, but its default handler would end
        // the process on the same error.
        ++probeErrors;
        return 0;
    }

    auto* previous = replacedHandler.load();
    return previous != nullptr ? previous(display, event) : 0;
}

//==============================================================================
// The shader calls beyond GL 1.1 are looked up here rather than through the
// framework's table, which the framework fills on its own render threads.
struct ShaderFunctions
{
    GLuint (*createShader)(GLenum) = nullptr;
    void (*shaderSource)(GLuint, GLsizei, const GLchar* const*, const GLint*) = nullptr;
    void (*compileShader)(GLuint) = nullptr;
    void (*getShaderiv)(GLuint, GLenum, GLint*) = nullptr;
    void (*getShaderInfoLog)(GLuint, GLsizei, GLsizei*, GLchar*) = nullptr;
    void (*deleteShader)(GLuint) = nullptr;
    GLuint (*createProgram)() = nullptr;
    void (*attachShader)(GLuint, GLuint) = nullptr;
    void (*linkProgram)(GLuint) = nullptr;
    void (*getProgramiv)(GLuint, GLenum, GLint*) = nullptr;
    void (*deleteProgram)(GLuint) = nullptr;

    // Needs the probe's context to be current. The chain stops at the first name not found,
    // leaving the later pointers null, so nothing here may be called after a false result.
    bool load()
    {
        const auto get = [](auto& function, const char* name)
        {
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(glXGetProcAddressARB((const GLubyte*) name));
            return function != nullptr;
        };
        return get(createShader, "glCreateShader") && get(shaderSource, "glShaderSource") && get(compileShader, "glCompileShader") &&
               get(getShaderiv, "glGetShaderiv") && get(getShaderInfoLog, "glGetShaderInfoLog") && get(deleteShader, "glDeleteShader") &&
               get(createProgram, "glCreateProgram") && get(attachShader, "glAttachShader") && get(linkProgram, "glLinkProgram") &&
               get(getProgramiv, "glGetProgramiv") && get(deleteProgram, "glDeleteProgram");
    }
};

//==============================================================================
// One probe: everything it made is released in its destructor, in reverse order.
class Probe
{
public:
    explicit Probe(const juce::String& name) : displayName(name) {}

    ~Probe()
    {
        // A null display means check stopped at its first step, before the error handler was
        // replaced, so there is nothing to undo.
        if (display == nullptr)
            return;

        // Nonzero names exist only if the context was made current and the functions were loaded.
        // The GL objects go first because deleting them needs that context, and the program goes
        // before the shaders attached to it.
        if (program != 0)
            gl.deleteProgram(program);
        for (auto shader : shaders)
            if (shader != 0)
                gl.deleteShader(shader);
        if (context != nullptr)
        {
            // A context that is still current is not destroyed at once, so it is released from
            // this thread first.
            glXMakeContextCurrent(display, 0, 0, nullptr);
            glXDestroyContext(display, context);
        }
        if (window != 0)
            XDestroyWindow(display, window);
        if (colourmap != 0)
            XFreeColormap(display, colourmap);
        if (visual != nullptr)
            XFree(visual);
        if (configs != nullptr)
            XFree(configs);

        // Waits for the errors of the requests above while handleError is still in place to count
        // them. Only then is the connection closed and the previous handler put back.
        XSync(display, False);
        XCloseDisplay(display);
        XSetErrorHandler(replacedHandler.load());
        replacedHandler = nullptr;
        probeDisplay = nullptr;
    }

    // Empty when the view can run; otherwise what is missing.
    juce::String check(const char* vertexSource, const char* fragmentSource)
    {
        display = XOpenDisplay(displayName.toRawUTF8());
        if (display == nullptr)
            return "cannot open the display " + displayName;

        // The count outlives a probe, so it starts again here. The display is stored before the
        // handler goes in, so that the handler knows the connection from its first call.
        probeErrors = 0;
        probeDisplay = display;
        replacedHandler = XSetErrorHandler(handleError);

        int errorBase = 0, eventBase = 0, major = 0, minor = 0;
        if (! glXQueryExtension(display, &errorBase, &eventBase))
            return "no GLX on the display";
        // Versions 1.3, 1.4 and 2.0 pass; 1.2 gives the text "GLX 1.2 is older than 1.3". The
        // FBConfig calls below came with GLX 1.3.
        if (! glXQueryVersion(display, &major, &minor) || major < 1 || (major == 1 && minor < 3))
            return "GLX " + juce::String(major) + "." + juce::String(minor) + " is older than 1.3";

        // The attributes the framework asks for with its default pixel format.
        const int attributes[] = { GLX_RENDER_TYPE,
                                   GLX_RGBA_BIT,
                                   GLX_DOUBLEBUFFER,
                                   True,
                                   GLX_RED_SIZE,
                                   8,
                                   GLX_GREEN_SIZE,
                                   8,
                                   GLX_BLUE_SIZE,
                                   8,
                                   GLX_ALPHA_SIZE,
                                   8,
                                   GLX_DEPTH_SIZE,
                                   16,
                                   None };
        const int screen = DefaultScreen(display);
        int numConfigs = 0;
        configs = glXChooseFBConfig(display, screen, attributes, &numConfigs);
        if (configs == nullptr || numConfigs <= 0)
            return "no double-buffered RGBA configuration";

        visual = glXGetVisualFromFBConfig(display, configs[0]);
        if (visual == nullptr)
            return "no visual for the configuration";

        const auto root = RootWindow(display, screen);
        colourmap = XCreateColormap(display, root, visual->visual, AllocNone);
        XSetWindowAttributes windowAttributes{};
        // Both attributes are needed: the visual may differ from the root window's, and inheriting
        // the colourmap or border from the parent would then be a BadMatch error.
        windowAttributes.colormap = colourmap;
        windowAttributes.border_pixel = 0;
        window = XCreateWindow(display, root, 0, 0, 16, 16, 0, visual->depth, InputOutput, visual->visual, CWBorderPixel | CWColormap,
                               &windowAttributes);
        // XCreateWindow hands out an id before the server has seen the request, so a nonzero
        // window proves nothing until synced has waited for the answer.
        if (! synced() || window == 0)
            return "cannot make a window with the configuration's visual";

        context = glXCreateNewContext(display, configs[0], GLX_RGBA_TYPE, nullptr, True);
        if (! synced() || context == nullptr)
            return "cannot create a context";
        if (! glXMakeContextCurrent(display, window, window, context) || ! synced())
            return "cannot make the context current";

        // What the framework tests before it lets a view use shaders.
        const auto* language = juce::gl::glGetString(juce::gl::GL_SHADING_LANGUAGE_VERSION);
        // Only the leading number is read: a text starting with "1.30" gives 1.3, and one without
        // a leading number gives 0 and fails.
        if (language == nullptr || juce::String((const char*) language).getDoubleValue() <= 0.0)
            return "no shading language";
        if (! gl.load())
            return "no shader functions";

        // The translation depends on the version of the current context, so it has to come after
        // the context was made current.
        const auto vertex = juce::OpenGLHelpers::translateVertexShaderToV3(vertexSource);
        const auto fragment = juce::OpenGLHelpers::translateFragmentShaderToV3(fragmentSource);
        if (auto failure = compile(0, juce::gl::GL_VERTEX_SHADER, vertex); failure.isNotEmpty())
            return "the vertex shader does not compile: " + failure;
        if (auto failure = compile(1, juce::gl::GL_FRAGMENT_SHADER, fragment); failure.isNotEmpty())
            return "the fragment shader does not compile: " + failure;

        program = gl.createProgram();
        gl.attachShader(program, shaders[0]);
        gl.attachShader(program, shaders[1]);
        gl.linkProgram(program);
        // Starts at 0, so a query that writes nothing counts as a failed link.
        GLint linked = 0;
        gl.getProgramiv(program, juce::gl::GL_LINK_STATUS, &linked);
        if (linked == 0 || ! synced())
            return "the shaders do not link";

        return {};
    }

private:
    // True when the server has reported no error on the probe's connection so far.
    bool synced()
    {
        // XSync returns once the server has handled all requests sent so far and their errors have
        // reached handleError. The count is not reset between steps, so one error also fails every
        // later call.
        XSync(display, False);
        return probeErrors.load() == 0;
    }

    juce::String compile(int slot, GLenum type, const juce::String& source)
    {
        // Stored in its slot before anything can fail, so the destructor finds it. Slot 0 is the
        // vertex shader and slot 1 the fragment shader.
        const auto shader = shaders[slot] = gl.createShader(type);
        if (shader == 0)
            return "no shader object";

        const GLchar* text = source.toRawUTF8();
        gl.shaderSource(shader, 1, &text, nullptr);
        gl.compileShader(shader);
        GLint compiled = 0;
        gl.getShaderiv(shader, juce::gl::GL_COMPILE_STATUS, &compiled);
        if (compiled != 0)
            return {};

        GLchar log[256] = {};
        // One byte less than the buffer is offered, so the last of the 256 stays zero and ends the
        // text.
        gl.getShaderInfoLog(shader, (GLsizei) sizeof(log) - 1, nullptr, log);
        // An empty return means success to check, so a failed compile with a blank log must still
        // return some words.
        return juce::String(log).trim().isNotEmpty() ? juce::String(log).trim() : juce::String("no log");
    }

    const juce::String displayName;
    Display* display = nullptr;
    GLXFBConfig* configs = nullptr;
    XVisualInfo* visual = nullptr;
    Colormap colourmap = 0;
    Window window = 0;
    GLXContext context = nullptr;
    ShaderFunctions gl;
    GLuint shaders[2] = {};
    GLuint program = 0;
};
} // namespace

Result run(const char* vertexShaderSource, const char* fragmentShaderSource, const juce::String& displayName)
{
    auto name = displayName;
    if (name.isEmpty())
        name = juce::SystemStats::getEnvironmentVariable("DISPLAY", {});
    if (name.isEmpty())
        name = ":0.0";

    // One probe at a time: the error handler is the process's.
    static std::mutex probeMutex;
    const std::lock_guard<std::mutex> lock(probeMutex);

    Result result;
    const auto start = juce::Time::getMillisecondCounterHiRes();

    // A thread of its own: the caller's thread may have a GL context current.
    std::thread thread(
        [&]
        {
            // The Probe is made, used and destroyed on this thread, where its context is current.
            // Its destructor has run before join returns, so the old error handler is back by
            // then.
            Probe probe(name);
            result.failure = probe.check(vertexShaderSource, fragmentShaderSource);
        });
    thread.join();

    result.shadersAvailable = result.failure.isEmpty();
    // Covers the thread's start, the steps and the clean-up, but not the wait for another probe,
    // as the clock starts after the lock is taken.
    result.milliseconds = juce::Time::getMillisecondCounterHiRes() - start;
    return result;
}
} // namespace OpenGLProbe
