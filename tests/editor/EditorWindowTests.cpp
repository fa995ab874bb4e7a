// The plug-in window driven through simulated mouse events and its 50 ms refresh.
#include "DisplayTestUtils.h"
#include "PanelTestUtils.h"

#include "BinaryData.h"

#include "editor/Palette.h"
#include "editor/SferavoxEditor.h"
#include "tests/support/ProcessorTestAccess.h"

#include <juce_opengl/juce_opengl.h>

#include <atomic>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

using namespace PanelTestUtils;

namespace
{
// Parameter notifications in the order they arrive.
struct NotificationLog : juce::AudioProcessorParameter::Listener
{
    // Holds parameter indices only. The tests compare the whole list, so both the order and any
    // extra entry count.
    std::vector<int> indices;
    void parameterValueChanged(int index, float) override { indices.push_back(index); }
    // Gestures stay out of the log, so the start and end of a knob drag add no entries.
    void parameterGestureChanged(int, bool) override {}
};

// A processor in which a parameter changes right after the window's next read of
// it: a change from another thread (MIDI, the link, automation) landing in the
// middle of a refresh.
struct ProcessorChangedDuringRead : SferavoxProcessor
{
    // Index of the parameter to change, or -1 when nothing is armed. It falls back to -1 when the
    // change is made, so a test can also read it as proof that the read took place.
    int changeAfterRead = -1;
    float laterValue = 0.0f;

    float getParameter(int index) override
    {
        // Fetched before the change, so the caller gets the old value while the processor already
        // holds the new one. A window that does not look again keeps showing the old one.
        const float value = SferavoxProcessor::getParameter(index);
        if (index == changeAfterRead)
        {
            // Disarmed before setParameter, so a read of the same parameter from inside that call
            // cannot start a second change.
            changeAfterRead = -1;
            setParameter(index, laterValue);
        }
        return value;
    }
};

// Calls `onChange` when the component is shown or hidden.
struct VisibilityHook : juce::ComponentListener
{
    std::function<void()> onChange;
    void componentVisibilityChanged(juce::Component&) override
    {
        // The exchange empties onChange before the call, so one arming gives one call, even if the
        // hook itself shows or hides something. An empty onChange afterwards proves that the hook
        // ran.
        if (auto hook = std::exchange(onChange, nullptr))
            hook();
    }
};

bool samePixels(const juce::Image& a, const juce::Image& b)
{
    // Two invalid images count as different. An embedded picture that failed to load therefore
    // fails an equality check instead of matching another empty image.
    if (! a.isValid() || ! b.isValid() || a.getBounds() != b.getBounds())
        return false;
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
            if (a.getPixelAt(x, y) != b.getPixelAt(x, y))
                return false;
    return true;
}

// A prepared processor with its window on the (virtual) desktop.
class EditorWindow : public testing::Test
{
protected:
    void open(int inputs = 16) { open(ProcessorTestUtils::makePrepared(inputs, 2)); }

    void open(std::unique_ptr<SferavoxProcessor> processorToShow)
    {
        // The fixture owns the processor. The editor gets a reference to it, so the processor has
        // to outlive the editor.
        processor = std::move(processorToShow);
        // The log listens before the window is built, so a value sent back during construction
        // would be recorded too.
        for (auto* parameter : processor->getParameters())
            parameter->addListener(&log);
        editor = std::make_unique<SferavoxEditor>(*processor);
        editor->setTopLeftPosition(40, 40);
        // JUCE creates the native OpenGL context once the component is showing on a desktop
        // window, so a window that was never added would leave the head view unattached.
        editor->addToDesktop(0);
        editor->setVisible(true);
    }

    void TearDown() override
    {
        // The processor is null when a test ends before open().
        if (processor != nullptr)
            for (auto* parameter : processor->getParameters())
                parameter->removeListener(&log);
        // The editor goes first because it refers to the processor. The log was detached above, so
        // it takes in nothing from either destructor.
        editor = nullptr;
        processor = nullptr;
    }

    // Runs one refresh directly, without waiting for the message loop. Tests that need the real
    // timer use pump or pumpUntil instead.
    void tick() { editor->timerCallback(); }

    // A vertical drag of `pixels` upward on a knob, as the mouse does it, with
    // `keys` held throughout.
    void dragUp(juce::Slider& knob, float pixels, juce::ModifierKeys keys = {})
    {
        // Builds an event at a position in the knob's own coordinates. It also passes that
        // position as the mouse-down point, so the event's own distance from the drag start is
        // zero; the knob has to measure from the position it got in mouseDown.
        const auto at = [&](juce::Point<float> position)
        {
            const auto now = juce::Time::getCurrentTime();
            // The left button is added to the held keys, so a Shift drag arrives as Shift plus
            // left button.
            return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), position,
                                    keys.withFlags(juce::ModifierKeys::leftButtonModifier), juce::MouseInputSource::defaultPressure,
                                    juce::MouseInputSource::defaultOrientation, juce::MouseInputSource::defaultRotation,
                                    juce::MouseInputSource::defaultTiltX, juce::MouseInputSource::defaultTiltY, &knob, &knob, now, position,
                                    now, 1, false);
        };
        const auto centre = knob.getLocalBounds().getCentre().toFloat();
        knob.mouseDown(at(centre));
        // Moves in ten equal steps, for example 2.5 pixels each for a drag of 25. Screen y grows
        // downward, hence the minus sign. The tenth step already reaches the full distance, so the
        // mouseUp below adds no movement.
        for (int step = 1; step <= 10; ++step)
            knob.mouseDrag(at(centre.translated(0.0f, -pixels * (float) step / 10.0f)));
        knob.mouseUp(at(centre.translated(0.0f, -pixels)));
    }

    // The head view is parked by moving it, not by hiding it. It measures 250 by 250, so at (-250,
    // -250) it lies wholly outside the window.
    bool headViewParked() const { return editor->headView->getPosition() == juce::Point<int>(-250, -250); }

    // The window as the user sees it: the components and the head view's GL frame.
    juce::Image screenshot()
    {
        // This snapshot paints the components in software and does not contain what OpenGL drew.
        // The head view's frame is therefore read back separately and laid on top.
        auto image = editor->createComponentSnapshot(editor->getLocalBounds(), true, 1.0f);
        auto& view = *editor->headView;
        // A parked view has a negative x and is left out, as is a view without a context, which
        // has no GL thread to run the readback on.
        if (view.getX() >= 0 && view.openGLContext.isAttached())
        {
            juce::Image frame(juce::Image::ARGB, view.getWidth(), view.getHeight(), true);
            // The last argument makes the call wait until the GL thread is done. The lambda uses
            // locals of this function by reference, so returning earlier would leave it with
            // dangling references.
            view.openGLContext.executeOnGLThread(
                [&](juce::OpenGLContext& context)
                {
                    const auto scale = context.getRenderingScale();
                    // GL works in physical pixels, the frame in logical ones. At scale 1 both are
                    // 250 by 250; at other scales the two limits in each loop below keep the copy
                    // inside both buffers.
                    const int width = juce::roundToInt(view.getWidth() * scale), height = juce::roundToInt(view.getHeight() * scale);
                    juce::gl::glViewport(0, 0, width, height);
                    // Draws a fresh frame just before the read, because the content of the back
                    // buffer is undefined after a swap.
                    view.renderOpenGL();
                    juce::gl::glFinish();
                    std::vector<juce::uint8> rgba((size_t) (width * height * 4));
                    // Rows come without padding, as the index arithmetic below expects.
                    juce::gl::glPixelStorei(juce::gl::GL_PACK_ALIGNMENT, 1);
                    juce::gl::glReadPixels(0, 0, width, height, juce::gl::GL_RGBA, juce::gl::GL_UNSIGNED_BYTE, rgba.data());
                    for (int y = 0; y < frame.getHeight() && y < height; ++y)
                        for (int x = 0; x < frame.getWidth() && x < width; ++x)
                        {
                            // GL delivers the bottom row first, the image starts at the top. With
                            // a height of 250, row 0 of the image comes from row 249 of the
                            // buffer. The alpha byte is dropped, so the pixel becomes opaque.
                            const auto* p = &rgba[(size_t) (((height - 1 - y) * width + x) * 4)];
                            frame.setPixelAt(x, y, juce::Colour(p[0], p[1], p[2]));
                        }
                },
                true);
            juce::Graphics g(image);
            g.drawImageAt(frame, view.getX(), view.getY());
        }
        return image;
    }

    // Declared before the editor, so that C++ destroys the editor first even without the explicit
    // order in TearDown.
    std::unique_ptr<SferavoxProcessor> processor;
    std::unique_ptr<SferavoxEditor> editor;
    NotificationLog log;
};
} // namespace

TEST_F(EditorWindow, StartsInTheGoniometerViewAndSwitchesAtTheFirstTick)
{
    open();
    EXPECT_EQ(editor->getWidth(), 520);
    EXPECT_EQ(editor->getHeight(), 394);
    // Until its first refresh the window is in view 1, the goniometer, whatever the processor has
    // stored.
    EXPECT_EQ(editor->viewMode, 1);
    EXPECT_TRUE(editor->lissajous->isVisible());
    EXPECT_TRUE(headViewParked());
    EXPECT_TRUE(editor->imageButtonVue->getToggleState());

    // The first refresh takes over the processor's stored view, here 0, and moves the head view
    // into its place.
    tick();
    EXPECT_EQ(editor->viewMode, 0);
    EXPECT_FALSE(editor->lissajous->isVisible());
    EXPECT_EQ(editor->headView->getBounds(), juce::Rectangle<int>(143, 43, 250, 250));
    EXPECT_FALSE(editor->imageButtonVue->getToggleState());
    // A fresh processor has its rotation parameters at 0.5, the middle of -180 to 180, so the
    // knobs show 0.
    EXPECT_EQ(editor->sliderRotZ->getValue(), 0.0);
    EXPECT_EQ(editor->sliderRotY->getValue(), 0.0);
    EXPECT_EQ(editor->sliderRotX->getValue(), 0.0);
    EXPECT_EQ(editor->sliderWidth->getValue(), 100.0);
    EXPECT_EQ(editor->sliderGain->getValue(), 0.0);
    EXPECT_EQ(editor->labelRotZ->getText(), juce::String::fromUTF8("0\xc2\xb0"));
    EXPECT_TRUE(log.indices.empty()); // nothing was sent back
}

TEST_F(EditorWindow, HostAutomationShowsWithoutEcho)
{
    // A host writes the values; the window's own timer shows them.
    open();
    tick();
    // Written through the host's parameter interface. JUCE's setValue does not itself tell
    // listeners, so an entry in the log could only come from the window sending the value back.
    processor->getParameters()[SferavoxProcessor::gainIndex]->setValue(0.7f);
    processor->getParameters()[SferavoxProcessor::yawIndex]->setValue(0.25f);
    // Yaw 0.25 gives 0.25 * 360 - 180 = -90 degrees.
    ASSERT_TRUE(pumpUntil([&] { return editor->sliderRotZ->getValue() == -90.0; }));
    // The gain values in these tests fit 100 * parameter - 90: 0.7 gives -20 here, and 0.9 gives 0
    // below.
    EXPECT_NEAR(editor->sliderGain->getValue(), -20.0, 1e-4);
    EXPECT_EQ(editor->labelRotZ->getText(), juce::String::fromUTF8("-90\xc2\xb0"));

    processor->getParameters()[SferavoxProcessor::gainIndex]->setValue(0.9f);
    ASSERT_TRUE(pumpUntil([&] { return editor->sliderGain->getValue() == 0.0; }));
    // Leaves time for further refreshes, in which a late echo would still reach the log.
    pump(120);
    EXPECT_TRUE(log.indices.empty());
    // An orientation that came from the host must not be marked for sending to the player either.
    EXPECT_FALSE(ProcessorTestAccess::sendOrientation(*processor).load());
}

TEST_F(EditorWindow, ResetAndKnobsSendToTheProcessor)
{
    open();
    tick();
    // Neither these direct writes nor the refresh that shows them notify the log. It is still
    // empty at the click, which is why the exact list below needs no clear() first.
    processor->setParameter(SferavoxProcessor::yawIndex, 0.25f);
    processor->setParameter(SferavoxProcessor::rollIndex, 0.3f);
    tick();

    click(*editor->imageButtonReset);
    // Reset sends the three rotations in this order. Pitch is sent too, although it was at its
    // centre already.
    EXPECT_EQ(log.indices, (std::vector<int>{ SferavoxProcessor::rollIndex, SferavoxProcessor::pitchIndex, SferavoxProcessor::yawIndex }));
    EXPECT_EQ(processor->getParameter(SferavoxProcessor::yawIndex), 0.5f);
    EXPECT_TRUE(ProcessorTestAccess::sendOrientation(*processor).load());

    // Roll alone does not tell the player; yaw does.
    tick();
    // The reset above raised this flag, so it has to be lowered before the roll drag can show that
    // roll leaves it alone.
    ProcessorTestAccess::sendOrientation(*processor) = false;
    log.indices.clear();
    dragUp(*editor->sliderRotX, 25.0f); // a tenth of the travel: 36 degrees
    EXPECT_FALSE(ProcessorTestAccess::sendOrientation(*processor).load());
    ASSERT_FALSE(log.indices.empty());
    // 36 degrees from the centre is 216 / 360 = 0.6.
    EXPECT_NEAR(processor->getParameter(SferavoxProcessor::rollIndex), (36.0 + 180.0) / 360.0, 1e-6);
    dragUp(*editor->sliderRotZ, 25.0f);
    EXPECT_TRUE(ProcessorTestAccess::sendOrientation(*processor).load());

    // Width and gain map to their parameters.
    editor->sliderWidth->setValue(50.0, juce::sendNotificationSync);
    EXPECT_EQ(processor->getParameter(SferavoxProcessor::widthIndex), 0.5f);
    // By the gain mapping, (-6 + 90) / 100 = 0.84.
    editor->sliderGain->setValue(-6.0, juce::sendNotificationSync);
    EXPECT_EQ(processor->getParameter(SferavoxProcessor::gainIndex), 0.84f);
}

TEST_F(EditorWindow, ChangesLandingDuringARefreshShowAtTheNextTick)
{
    auto owned = std::make_unique<ProcessorChangedDuringRead>();
    // Taken before the pointer is moved. The object stays where it is, so the reference remains
    // valid while the fixture owns the processor.
    auto& changing = *owned;
    open(std::move(owned));
    tick();

    // Each value changes right after the window has read it.
    const struct
    {
        int index;
        float value;
        juce::Slider* knob;
        // What the knob should read for the new value: yaw 0.625 gives 0.625 * 360 - 180 = 45, and
        // gain 0.6 gives 60 - 90 = -30.
        double shown;
    } cases[] = {
        { SferavoxProcessor::widthIndex, 0.3f, editor->sliderWidth.get(), 30.0 },
        { SferavoxProcessor::rollIndex, 0.75f, editor->sliderRotX.get(), 90.0 },
        { SferavoxProcessor::pitchIndex, 0.25f, editor->sliderRotY.get(), -90.0 },
        { SferavoxProcessor::yawIndex, 0.625f, editor->sliderRotZ.get(), 45.0 },
        { SferavoxProcessor::gainIndex, 0.6f, editor->sliderGain.get(), -30.0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.index);
        changing.changeAfterRead = c.index;
        changing.laterValue = c.value;
        // Makes the next refresh read the parameters. That refresh gets the old value, and the
        // armed change lands directly after it.
        processor->raiseGuiRefresh();
        tick();
        // Without this read the change would not have happened in the middle of a refresh, and the
        // check below would say nothing about that case.
        ASSERT_EQ(changing.changeAfterRead, -1) << "the window did not read the value";
        // No second raiseGuiRefresh() here: the change itself must have left a mark that outlasts
        // the running refresh. A window that lowered the mark after reading, instead of before,
        // would erase it and keep the old value.
        tick();
        EXPECT_NEAR(c.knob->getValue(), c.shown, 1e-3);
    }

    // A new filter set staged while the window shows the previous one.
    ProcessorTestAccess::filterFamily(*processor) = StartupSet;
    processor->raiseFilterSetChanged();
    tick();
    ASSERT_FALSE(editor->imageButtonOrvanta->isVisible());
    VisibilityHook staged;
    editor->imageButtonOrvanta->addComponentListener(&staged);
    // Runs inside the next refresh, at the moment the logo appears for the Youtube set, and puts
    // the Facebook set in its place.
    staged.onChange = [&]
    {
        ProcessorTestAccess::filterFamily(*processor) = Facebook360;
        processor->raiseFilterSetChanged();
    };
    ProcessorTestAccess::filterFamily(*processor) = Youtube360;
    processor->raiseFilterSetChanged();
    // The first tick shows the Youtube logo and triggers the hook. The second has to find the flag
    // raised by the hook and show the Facebook logo.
    tick();
    tick();
    // The component keeps a plain pointer to its listener, so the hook is removed before it goes
    // out of scope.
    editor->imageButtonOrvanta->removeComponentListener(&staged);
    EXPECT_FALSE(staged.onChange) << "the logo was not shown";
    EXPECT_TRUE(samePixels(editor->imageButtonOrvanta->getNormalImage(), pixeltest::embedded("logoFacebook_png")));
}

TEST_F(EditorWindow, RotationKnobsWrapAndGainStops)
{
    open();
    // 170.2 degrees lies between two steps of the knob, which shows whole degrees and so reads
    // 170.
    processor->setParameter(SferavoxProcessor::yawIndex, (170.2f + 180.0f) / 360.0f);
    processor->setParameter(SferavoxProcessor::gainIndex, 0.95f);
    tick();
    ASSERT_EQ(editor->sliderRotZ->getValue(), 170.0);

    dragUp(*editor->sliderRotZ, 25.0f); // 170 + 36 = 206, i.e. -154
    EXPECT_EQ(editor->sliderRotZ->getValue(), -154.0);
    // In the parameter's range, -154 degrees is (-154 + 180) / 360 = 26 / 360.
    EXPECT_NEAR(processor->getParameter(SferavoxProcessor::yawIndex), 26.0 / 360.0, 1e-6);

    // 200 pixels are 0.8 of the 250-pixel travel, far more than is left above the starting gain of
    // 5. Gain has to stop at its maximum, where a rotation knob would go round.
    dragUp(*editor->sliderGain, 200.0f);
    EXPECT_EQ(editor->sliderGain->getValue(), 10.0);
    EXPECT_EQ(processor->getParameter(SferavoxProcessor::gainIndex), 1.0f);

    // The wrap rule itself: whole turns, 0 and 1 kept.
    const struct
    {
        // 0 and 1 are the same angle, but each keeps its own value, so a knob can rest at -180 as
        // well as at 180. Proportions outside that range lose whole turns: 2.5 becomes 0.5, and -1
        // becomes 0.
        double in, out;
    } cases[] = { { 1.25, 0.25 }, { -0.25, 0.75 }, { 2.5, 0.5 }, { 0.0, 0.0 }, { 1.0, 1.0 }, { -1.0, 0.0 } };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(EndlessSlider::wrapProportion(c.in), c.out) << c.in;
}

TEST_F(EditorWindow, InputFormatLabel)
{
    const struct
    {
        // A format of -1 means automatic and shows the playing order: 2 gives the third picture. A
        // chosen format wins over the playing order, as with 0 and 2. The out-of-range 7 is
        // treated like automatic, so playing order 1 decides.
        int format, playing; // chosen, and the order an automatic choice follows
        const char* picture;
    } cases[] = { { -1, 0, "ambiXO1_png" }, { -1, 2, "ambiXO3_png" }, { 0, 2, "ambiXO1_png" },
                  { 1, 0, "ambiXO2_png" },  { 2, 0, "ambiXO3_png" },  { 7, 1, "ambiXO2_png" } };
    open();
    for (const auto& c : cases)
    {
        ProcessorTestAccess::inputOrder(*processor) = c.format;
        ProcessorTestAccess::playingInputOrder(*processor) = c.playing;
        processor->raiseGuiRefresh();
        tick();
        EXPECT_TRUE(samePixels(editor->inputFormatLabelImage, pixeltest::embedded(c.picture))) << c.format;
    }
}

TEST_F(EditorWindow, PanelsParkAndRestoreTheHeadView)
{
    open();
    tick();
    ASSERT_EQ(editor->viewMode, 0);

    click(*editor->engrenage);
    EXPECT_TRUE(editor->optionsPanel->isVisible());
    EXPECT_TRUE(headViewParked());
    EXPECT_FALSE(editor->textButtonAbout->isVisible());
    // While a panel is open over the parked head view, the window shows the goniometer's
    // background picture.
    EXPECT_TRUE(samePixels(editor->backgroundImage, pixeltest::embedded("InterfaceSferavoxgoniometre_nue_HD_jpg")));
    writeSnapshot(screenshot(), "window-options-panel");

    click(*editor->engrenage);
    EXPECT_FALSE(editor->optionsPanel->isVisible());
    EXPECT_TRUE(headViewParked()); // back at the next tick
    tick();
    EXPECT_EQ(editor->headView->getBounds(), juce::Rectangle<int>(143, 43, 250, 250));
    EXPECT_TRUE(editor->textButtonAbout->isVisible());

    // The welcome panel, closed by a click anywhere outside it.
    click(*editor->textButtonAbout);
    EXPECT_TRUE(editor->aboutPanel->isVisible());
    EXPECT_TRUE(editor->closeButton->isVisible());
    EXPECT_TRUE(headViewParked());
    writeSnapshot(screenshot(), "window-welcome-panel");
    // Closing this way, like closing the options panel, brings the head view back at the next
    // refresh, hence the tick below.
    click(*editor->closeButton);
    EXPECT_FALSE(editor->aboutPanel->isVisible());
    tick();
    EXPECT_FALSE(headViewParked());

    // Through the header button it closes at once.
    click(*editor->textButtonAbout);
    // The second click on the same button closes the panel and puts the head view back in the same
    // call. No tick is needed before the check.
    click(*editor->textButtonAbout);
    EXPECT_FALSE(editor->aboutPanel->isVisible());
    EXPECT_FALSE(headViewParked());
}

TEST_F(EditorWindow, ViewToggleIsStoredInTheProcessor)
{
    open();
    tick();
    click(*editor->imageButtonVue);
    EXPECT_EQ(editor->viewMode, 1);
    // The choice lives in the processor, so it survives the window being closed and opened again.
    EXPECT_EQ(processor->getSnapshot().editorView, 1);
    EXPECT_TRUE(editor->lissajous->isVisible());

    // A new window follows the stored choice at its first tick.
    editor = std::make_unique<SferavoxEditor>(*processor);
    tick();
    EXPECT_EQ(editor->viewMode, 1);
    EXPECT_TRUE(editor->lissajous->isVisible());

    click(*editor->imageButtonVue);
    EXPECT_EQ(processor->getSnapshot().editorView, 0);
    EXPECT_FALSE(headViewParked());
}

TEST_F(EditorWindow, NoShaderSupportEndsInTheGoniometer)
{
    open();
    tick();
    editor->headView->noShaderSupport = true; // as the head view reports it
    // This refresh notices the flag, hides the view button, switches to the goniometer and stores
    // that view.
    tick();
    EXPECT_FALSE(editor->imageButtonVue->isVisible());
    EXPECT_EQ(editor->viewMode, 1);
    EXPECT_EQ(processor->getSnapshot().editorView, 1);
    EXPECT_TRUE(editor->lissajous->isVisible());
    // The outcome is final for this window, so it stops asking.
    EXPECT_FALSE(editor->watchShaderSupport);

    // Later refreshes keep it there (the stored editor view is 1 now).
    processor->raiseGuiRefresh();
    tick();
    EXPECT_EQ(editor->viewMode, 1);
}

TEST_F(EditorWindow, HeadViewOnlyWhereTheDisplayRunsOpenGL)
{
    // Under the test command the display has GLX; EditorWindowWithoutGlx runs this
    // on one without, where an attached context would end the process on its
    // render thread.
    const bool glx = DisplayTestUtils::displayHasGlx();
    open();
    auto& view = *editor->headView;
    // Checked before the first tick: whether a context is attached is settled when the window
    // opens, not by a refresh.
    EXPECT_EQ(view.openGLContext.isAttached(), glx);
    tick();
    pump(300); // time for a render thread to start and draw

    EXPECT_EQ(view.openGLContext.isAttached(), glx);
    // Without GLX the head view reports missing shader support, so the window follows the same
    // path to the goniometer as in the previous test.
    EXPECT_EQ(view.noShaderSupport.load(), ! glx);
    EXPECT_EQ(editor->imageButtonVue->isVisible(), glx);
    EXPECT_EQ(editor->viewMode, glx ? 0 : 1);
    EXPECT_EQ(editor->lissajous->isVisible(), ! glx);
    if (glx)
    {
        // Attachment alone does not prove drawing, so this waits for a first finished frame.
        EXPECT_TRUE(pumpUntil([&] { return view.framesRendered.load() > 0; }));
        return;
    }

    EXPECT_EQ(view.framesRendered.load(), 0);
    EXPECT_TRUE(headViewParked());
    EXPECT_EQ(processor->getSnapshot().editorView, 1);
    EXPECT_TRUE(samePixels(editor->backgroundImage, pixeltest::embedded("InterfaceSferavoxgoniometre_nue_HD_jpg")));

    // The goniometer draws the signal; the options panel opened and closed leaves it there.
    ProcessorTestUtils::runBlocks(*processor, ProcessorTestUtils::randomSignal(16, 4096, 5, 0.4f), { 512 });
    tick();
    EXPECT_GT(editor->lissajous->getCount(), 0);
    click(*editor->engrenage);
    click(*editor->engrenage);
    tick();
    // Closing the panel normally brings the head view back at the next tick. Here it has to stay
    // parked.
    EXPECT_TRUE(headViewParked());
    EXPECT_TRUE(editor->lissajous->isVisible());
    writeSnapshot(screenshot(), "window-without-opengl");
}

TEST_F(EditorWindow, LogoFollowsTheFilters)
{
    open();
    const struct
    {
        int filterType, hrirType;
        // Tells whether a SOFA set is loaded. Source 1 selects the custom filters only together
        // with this: the last row has source 1 without a loaded set and shows the logo and mesh of
        // its filter family again.
        bool loaded;
        const char* logo; // nullptr: hidden
        int mesh;
    } cases[] = {
        { Stellhorn, 0, false, "logoOrvanta_png", 2 },    { Youtube360, 0, false, "logoYoutube_png", 0 },
        { Facebook360, 0, false, "logoFacebook_png", 0 }, { StartupSet, 0, false, nullptr, 0 },
        { Stellhorn, 1, true, "logoCustom_png", 0 },      { Stellhorn, 1, false, "logoOrvanta_png", 2 },
    };
    for (const auto& c : cases)
    {
        ProcessorTestAccess::filterFamily(*processor) = c.filterType;
        ProcessorTestAccess::hrirSource(*processor) = c.hrirType;
        ProcessorTestAccess::sofaLoaded(*processor) = c.loaded;
        processor->raiseFilterSetChanged();
        tick();
        // The refresh lowers the flag once it has taken notice of the change.
        EXPECT_FALSE(ProcessorTestAccess::filterSetChanged(*processor).load());
        EXPECT_EQ(editor->headView->meshIndex.load(), c.mesh) << c.filterType;
        EXPECT_EQ(editor->imageButtonOrvanta->isVisible(), c.logo != nullptr) << c.filterType;
        if (c.logo != nullptr)
        {
            EXPECT_TRUE(samePixels(editor->imageButtonOrvanta->getNormalImage(), pixeltest::embedded(c.logo))) << c.logo;
        }
    }
}

TEST_F(EditorWindow, DroppedSofaFileSwitchesToCustomFilters)
{
    open(4);
    ProcessorTestAccess::sofaLoaded(*processor) = false;
    tick();
    click(*editor->engrenage);
    // The zone is looked up by ID first. If none has that ID, the loop below takes a child that
    // accepts file drops.
    auto* zone = editor->optionsPanel->findChildWithID("dropZone");
    if (zone == nullptr)
        for (auto* child : editor->optionsPanel->getChildren())
            if (dynamic_cast<juce::FileDragAndDropTarget*>(child) != nullptr)
                zone = child;
    ASSERT_NE(zone, nullptr);
    auto* target = dynamic_cast<juce::FileDragAndDropTarget*>(zone);
    ASSERT_TRUE(target->isInterestedInFileDrag({ sofaFile("MIT_KEMAR_normal_pinna.sofa") }));
    target->filesDropped({ sofaFile("MIT_KEMAR_normal_pinna.sofa") }, 20, 20);
    // The drop only starts the loading. Waiting for the processor first separates a failed load
    // from a window that does not follow it.
    ASSERT_TRUE(pumpUntil([&] { return processor->getSnapshot().sofaLoaded && processor->getSnapshot().hrirSource == 1; }));
    ASSERT_TRUE(pumpUntil(
        [&]
        {
            return editor->imageButtonOrvanta->isVisible() &&
                   samePixels(editor->imageButtonOrvanta->getNormalImage(), pixeltest::embedded("logoCustom_png"));
        }));
    // The panel's list is updated separately from the logo, so it gets a wait of its own.
    EXPECT_TRUE(
        pumpUntil([&] { return editor->optionsPanel->comboBox_FilterType->getSelectedItemIndex() == OptionsPanel::customSofaIndex; }));
    writeSnapshot(screenshot(), "window-after-sofa-drop");
    click(*editor->engrenage);
}

TEST_F(EditorWindow, Screenshots)
{
    open();
    tick();
    // Gives the render thread time to start before the picture is taken.
    pump(300);
    writeSnapshot(screenshot(), "window-head-view");

    // The goniometer with a signal.
    click(*editor->imageButtonVue);
    const auto input = ProcessorTestUtils::randomSignal(16, 4096, 11, 0.4f);
    ProcessorTestUtils::runBlocks(*processor, input, { 512 });
    pump(120);
    writeSnapshot(screenshot(), "window-goniometer");
    EXPECT_TRUE(editor->lissajous->isVisible());
}

TEST_F(EditorWindow, EveryWholeDegreeReadsBackOnTheKnobs)
{
    open();
    tick();
    const auto degreeSign = juce::String::fromUTF8("\xc2\xb0");
    const struct
    {
        int index;
        juce::Slider* knob;
        juce::Label* label;
    } knobs[] = {
        { SferavoxProcessor::yawIndex, editor->sliderRotZ.get(), editor->labelRotZ.get() },
        { SferavoxProcessor::pitchIndex, editor->sliderRotY.get(), editor->labelRotY.get() },
        { SferavoxProcessor::rollIndex, editor->sliderRotX.get(), editor->labelRotX.get() },
    };

    for (const auto& k : knobs)
        for (int degrees = -180; degrees <= 180; ++degrees)
        {
            // As the knob writes it, and as float arithmetic elsewhere would.
            for (const float value : { (float) ((degrees + 180.0) / 360.0), 0.5f + (float) degrees / 360.0f })
            {
                processor->setParameter(k.index, value);
                tick();
                // ASSERT ends the test at the first mismatch. Otherwise one wrong rounding rule
                // could report failures for hundreds of the 2166 values tried.
                ASSERT_EQ(k.label->getText(), juce::String(degrees) + degreeSign) << k.index << " at " << value;
                ASSERT_EQ(k.knob->getValue(), (double) degrees) << k.index << " at " << value;
            }
        }
}

TEST_F(EditorWindow, ShiftDragTurnsTheKnobsSlower)
{
    open();
    tick();

    // Moves in proportions of the knob's length (Gain is skewed); 50 pixels are a
    // fifth of the 250-pixel travel; values snap to whole units, up to 0.01 of the
    // length where Gain is steepest.
    const struct
    {
        juce::Slider* knob;
        double start;
    } cases[] = {
        { editor->sliderRotZ.get(), 0.0 },   { editor->sliderRotY.get(), 0.0 },   { editor->sliderRotX.get(), -30.0 },
        { editor->sliderGain.get(), -40.0 }, { editor->sliderWidth.get(), 20.0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.knob->getName());
        const auto movedBy = [&](juce::ModifierKeys keys)
        {
            // Each drag begins at the same value, so Gain's skew and the snapping affect the plain
            // and the fine drag from the same point.
            c.knob->setValue(c.start, juce::sendNotificationSync);
            // Read back from the knob, since it may have snapped the start value.
            const double before = c.knob->valueToProportionOfLength(c.knob->getValue());
            dragUp(*c.knob, 50.0f, keys);
            return c.knob->valueToProportionOfLength(c.knob->getValue()) - before;
        };

        const double plain = movedBy({});
        const double fine = movedBy(juce::ModifierKeys::shiftModifier);
        // For a rotation knob a fifth of the travel is 72 degrees. Roll goes from -30 to 42 and
        // yaw from 0 to 72, so neither wraps and spoils the difference.
        EXPECT_NEAR(plain, 0.2, 0.01);
        // Needed beside the tolerance below, which could accept a knob that does not move at all
        // if the factor were large.
        EXPECT_GT(fine, 0.0);
        EXPECT_LT(fine, plain);
        EXPECT_NEAR(fine, 0.2 / EndlessSlider::fineDragFactor, 0.01);
    }
}

//==============================================================================
namespace
{
// The knob row's panel from its top edge down to below the captions (Width, Yaw,
// Pitch, Roll, Gain), above the knobs themselves.
const juce::Rectangle<int> knobCaptions(0, 299, 520, 22);

// The parts of the open panels that carry text, in window coordinates.
std::vector<juce::Rectangle<int>> panelBodies(const SferavoxEditor& editor)
{
    // Assumes that one of the two panels is open; whenever the options panel is hidden, the about
    // panel's area is returned. The frames are in panel coordinates, and adding the panel's
    // position moves them into the window's.
    if (editor.optionsPanel->isVisible())
        return { OptionsPanel::sofaFrame + editor.optionsPanel->getPosition(),
                 OptionsPanel::settingsFrame + editor.optionsPanel->getPosition() };
    // Inside the about card's rounded corners.
    return { juce::Rectangle<int>(0, 0, 220, 268).reduced(3) + editor.aboutPanel->getPosition() };
}

bool samePixelsIn(const juce::Image& a, const juce::Image& b, juce::Rectangle<int> area)
{
    // The area must lie inside both images. JUCE returns a transparent colour for pixels outside
    // an image, so an area beyond both would compare as equal.
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            if (a.getPixelAt(x, y) != b.getPixelAt(x, y))
                return false;
    return true;
}

bool isPointingHand(juce::Component& component)
{
    // Asks the look-and-feel, as JUCE does when the mouse moves, so a cursor chosen there counts
    // as well as one set on the component.
    return component.getLookAndFeel().getMouseCursorFor(component) == juce::MouseCursor::PointingHandCursor;
}
} // namespace

TEST_F(EditorWindow, PanelsLeaveTheKnobCaptionsUncovered)
{
    open();
    tick();
    click(*editor->imageButtonVue); // the goniometer's picture, which both panels show over
    tick();
    // The reference is taken in the goniometer view. From the head view, opening a panel would
    // also change the background picture, and the comparison would no longer be about the panel
    // alone.
    const juce::Image bare = screenshot();

    click(*editor->engrenage);
    ASSERT_TRUE(editor->optionsPanel->isVisible());
    // The position says that the panel ends above the captions; the pixel check below also catches
    // anything painted over them by other means.
    EXPECT_LE(editor->optionsPanel->getBottom(), knobCaptions.getY());
    EXPECT_TRUE(samePixelsIn(screenshot(), bare, knobCaptions));
    click(*editor->engrenage);
    tick();

    click(*editor->textButtonAbout);
    ASSERT_TRUE(editor->aboutPanel->isVisible());
    EXPECT_TRUE(samePixelsIn(screenshot(), bare, knobCaptions));
}

TEST_F(EditorWindow, PanelBodiesHideTheMetersAndGoniometerBehindThem)
{
    open();
    tick();
    click(*editor->imageButtonVue);
    tick();
    ASSERT_TRUE(editor->lissajous->isVisible());

    unsigned seed = 5;
    // The list names the common base class because the two openers need not have the same type.
    for (juce::Button* opener : std::initializer_list<juce::Button*>{ editor->engrenage.get(), editor->textButtonAbout.get() })
    {
        click(*opener);
        SCOPED_TRACE(editor->optionsPanel->isVisible() ? "options" : "about");
        const juce::Image before = screenshot();
        // Snapshots of the single components show them without the panel on top, so their movement
        // can be seen even where the panel hides it.
        const juce::Image traceBefore = editor->lissajous->createComponentSnapshot(editor->lissajous->getLocalBounds());
        const juce::Image metersBefore = editor->inputVuMeters->createComponentSnapshot(editor->inputVuMeters->getLocalBounds());

        // The seed grows with each round, so the second panel is tested with a different signal
        // from the first.
        ProcessorTestUtils::runBlocks(*processor, ProcessorTestUtils::randomSignal(16, 4096, ++seed, 0.5f), { 512 });
        tick();
        const juce::Image after = screenshot();

        // Behind the panel the views did move (the meters lie under the options
        // panel only)...
        EXPECT_FALSE(samePixels(editor->lissajous->createComponentSnapshot(editor->lissajous->getLocalBounds()), traceBefore));
        if (editor->optionsPanel->isVisible())
        {
            EXPECT_FALSE(samePixels(editor->inputVuMeters->createComponentSnapshot(editor->inputVuMeters->getLocalBounds()), metersBefore));
        }
        // ...and none of it shows under the texts.
        for (const auto& body : panelBodies(*editor))
            EXPECT_TRUE(samePixelsIn(before, after, body)) << body.toString();

        click(*opener);
        tick();
    }
}

TEST_F(EditorWindow, EveryControlHasATooltipAndClickableOnesAPointingHand)
{
    open();
    tick();
    ASSERT_NE(editor->tooltipWindow, nullptr);
    // As a child of the editor, the tooltip is drawn inside the window instead of in a desktop
    // window of its own.
    EXPECT_EQ(editor->tooltipWindow->getParentComponent(), editor.get());

    // What the mouse meets at the middle of a control: the component there must be
    // the control or part of it, with a tooltip, and the hand exactly on clickable ones.
    const auto check = [&](juce::Component& control, bool clickable)
    {
        SCOPED_TRACE(
            control.getName() + " / " +
            (dynamic_cast<juce::Button*>(&control) != nullptr ? dynamic_cast<juce::Button*>(&control)->getButtonText() : juce::String()));
        // An ASSERT inside this lambda leaves only the lambda, so the remaining controls are still
        // checked after a failure.
        ASSERT_TRUE(control.isShowing());
        const auto centre = editor->getLocalArea(&control, control.getLocalBounds()).getCentre();
        // Goes through the window instead of asking the control directly, so a component lying
        // over the control is found too.
        auto* hit = editor->getComponentAt(centre);
        ASSERT_NE(hit, nullptr);
        ASSERT_TRUE(hit == &control || control.isParentOf(hit)) << hit->getName();
        // The tooltip is asked of the component that was hit. A child covering the middle of its
        // control needs a tooltip of its own, since one set only on the parent would not pass
        // here.
        auto* client = dynamic_cast<juce::TooltipClient*>(hit);
        ASSERT_NE(client, nullptr);
        EXPECT_TRUE(client->getTooltip().isNotEmpty());
        EXPECT_EQ(isPointingHand(*hit), clickable);
    };
    // The parts of a slider: its value box and its buttons.
    const auto checkParts = [&](juce::Slider& slider)
    {
        for (auto* part : slider.getChildren())
            if (part->isVisible())
                check(*part, dynamic_cast<juce::Button*>(part) != nullptr);
    };

    check(*editor->imageButtonOrvanta, false);
    check(*editor->engrenage, true);
    check(*editor->textButtonAbout, true);
    check(*editor->imageButtonReset, true);
    check(*editor->imageButtonVue, true);
    for (auto* knob : std::initializer_list<juce::Slider*>{ editor->sliderGain.get(), editor->sliderWidth.get(), editor->sliderRotZ.get(),
                                                            editor->sliderRotY.get(), editor->sliderRotX.get() })
    {
        check(*knob, false);
        checkParts(*knob);
    }

    click(*editor->engrenage);
    auto& options = *editor->optionsPanel;
    for (auto* list : { options.comboBox_FilterType.get(), options.comboBox_InputConfig.get(), options.comboBox_BassBoost.get(),
                        options.comboBox_Decoder.get() })
        check(*list, true);
    check(*options.dropZone, false);
    check(options.dropZone->getLoadButton(), true);
    check(*options.textButtonClear, true);
    checkParts(*options.companionOffsetField);
    click(*editor->engrenage);
    tick();

    click(*editor->textButtonAbout);
    for (auto* child : editor->aboutPanel->getChildren())
        if (auto* link = dynamic_cast<juce::HyperlinkButton*>(child))
            check(*link, true);
    // Around the card a click closes it, as its tooltip says.
    ASSERT_EQ(editor->getComponentAt(60, 200), editor->closeButton.get());
    EXPECT_TRUE(editor->closeButton->getTooltip().isNotEmpty());

    // Every control of the window, shown or not, has a tooltip.
    std::function<void(juce::Component&)> sweep = [&](juce::Component& parent)
    {
        for (auto* child : parent.getChildren())
        {
            if (dynamic_cast<juce::Button*>(child) != nullptr || dynamic_cast<juce::Slider*>(child) != nullptr ||
                dynamic_cast<juce::ComboBox*>(child) != nullptr || dynamic_cast<SofaDropZone*>(child) != nullptr)
            {
                EXPECT_TRUE(dynamic_cast<juce::TooltipClient*>(child)->getTooltip().isNotEmpty()) << child->getName();
            }
            // Goes on into the controls too, so the buttons inside a slider are covered as well.
            sweep(*child);
        }
    };
    sweep(*editor);
}

TEST_F(EditorWindow, TooltipsFollowTheViewAndTheFilters)
{
    open();
    tick();
    const juce::String headShown = editor->imageButtonVue->getTooltip();
    click(*editor->imageButtonVue);
    // The button's text depends on the view it would switch to, so it must change together with
    // the view.
    EXPECT_NE(editor->imageButtonVue->getTooltip(), headShown);

    const struct
    {
        int filterType;
        const char* name;
    } sets[] = { { Youtube360, "Youtube 360" }, { Facebook360, "Facebook 360" }, { Stellhorn, "Stellhorn" } };
    for (const auto& set : sets)
    {
        ProcessorTestAccess::filterFamily(*processor) = set.filterType;
        processor->raiseFilterSetChanged();
        tick();
        EXPECT_TRUE(editor->imageButtonOrvanta->getTooltip().contains(set.name)) << editor->imageButtonOrvanta->getTooltip();
    }

    // Shown inside the window, over everything else.
    const auto gear = editor->engrenage->getScreenBounds().getCentre();
    // Shown by a direct call, without a hovering mouse or the usual delay. The position is in
    // screen coordinates.
    editor->tooltipWindow->displayTip(gear, editor->engrenage->getTooltip());
    EXPECT_TRUE(editor->tooltipWindow->isVisible());
    EXPECT_TRUE(editor->getLocalBounds().contains(editor->tooltipWindow->getBounds()));
    writeSnapshot(screenshot(), "window-tooltip");
    editor->tooltipWindow->hideTip();
}

TEST_F(EditorWindow, ResetButtonShowsTheResetArrowWhenHoveredAndPressed)
{
    open();
    tick();
    auto& reset = *editor->imageButtonReset;
    const juce::Image arrow = pixeltest::embedded("reset_png");
    ASSERT_TRUE(arrow.isValid());
    // Idle, the button has no picture of its own and leaves the background to show through.
    EXPECT_FALSE(reset.getNormalImage().isValid()); // the window's R mark shows
    EXPECT_TRUE(samePixels(reset.getOverImage(), arrow));
    EXPECT_TRUE(samePixels(reset.getDownImage(), arrow));

    // Hovered in the goniometer view: the arrow round the R, the letter still there.
    click(*editor->imageButtonVue);
    tick();
    // The state is forced, so no real mouse is needed. Both screenshots are taken in the same view
    // and differ only in this button.
    reset.setState(juce::Button::buttonOver);
    const juce::Image hovered = screenshot();
    reset.setState(juce::Button::buttonNormal);
    const juce::Image idle = screenshot();
    // A cut of 60 by 56 pixels, enlarged four times to 240 by 224 for viewing.
    writeSnapshot(hovered.getClippedImage({ 330, 220, 60, 56 }).rescaled(240, 224, juce::Graphics::lowResamplingQuality),
                  "window-reset-hover");

    const juce::Point<float> centre(359.0f, 247.0f);
    int ring = 0, changedInside = 0;
    // The 18 by 18 square around the centre takes in the letter and the arrow. For example, (350,
    // 247) is 9 pixels from the centre and counts for the ring, while (359, 249) is 2 away and
    // belongs to the letter.
    for (int y = 238; y < 256; ++y)
        for (int x = 350; x < 368; ++x)
        {
            const float distance = centre.getDistanceFrom({ (float) x, (float) y });
            const bool changed = hovered.getPixelAt(x, y) != idle.getPixelAt(x, y);
            // Within 4 pixels lies the letter, where no pixel may change. Outside that, a pixel
            // counts for the ring only if it changed and is bright, so a slight darkening does not
            // pass for the arrow.
            if (distance < 4.0f)
                changedInside += changed ? 1 : 0;
            else if (changed && hovered.getPixelAt(x, y).getBrightness() > 0.7f)
                ++ring;
        }
    EXPECT_GT(ring, 20);
    EXPECT_EQ(changedInside, 0);
}

TEST_F(EditorWindow, PopupMenusOpenInTheWindowsDarkLook)
{
    open();
    tick();
    click(*editor->engrenage);
    auto& options = *editor->optionsPanel;
    // Called directly so that the list's items are up to date before the menu copies them.
    options.timerCallback(); // no SOFA set loaded: "Custom SOFA" is greyed
    auto& list = *options.comboBox_FilterType;

    // A pop-up menu stays open only while the process has the keyboard focus.
    editor->toFront(true);
    list.grabKeyboardFocus();
    pump(100);
    click(list);
    // The menu opens as a modal component, so the count tells when it is there.
    ASSERT_TRUE(pumpUntil([] { return juce::ModalComponentManager::getInstance()->getNumModalComponents() > 0; }));
    pump(100);
    ASSERT_TRUE(list.isPopupActive());
    // Index 0 is the topmost modal component, here the menu just opened.
    auto* menu = juce::ModalComponentManager::getInstance()->getModalComponent(0);
    ASSERT_NE(menu, nullptr);
    const juce::Image menuImage = menu->createComponentSnapshot(menu->getLocalBounds(), true, 1.0f);

    // The window as seen, with the menu window over it.
    juce::Image window = screenshot();
    {
        // The menu has a desktop window of its own and is missing from the editor's screenshot.
        // The difference of the two screen positions places it where the user sees it.
        const auto at = menu->getScreenPosition() - editor->getScreenPosition();
        juce::Graphics g(window);
        g.drawImageAt(menuImage, at.x, at.y);
    }
    writeSnapshot(window, "window-options-menu-open");
    writeSnapshot(menuImage, "window-options-menu");

    // Mostly dark, light item texts, the accent tick at the current choice, and a
    // greyed item.
    int dark = 0, light = 0, accent = 0, grey = 0;
    for (int y = 0; y < menuImage.getHeight(); ++y)
        for (int x = 0; x < menuImage.getWidth(); ++x)
        {
            const auto c = menuImage.getPixelAt(x, y);
            const double l = pixeltest::luminance(c);
            dark += l < 0.03 ? 1 : 0;
            light += l > 0.7 ? 1 : 0;
            // The accent needs blue and green clearly above red. That leaves out greys and white,
            // whose channels are equal, however bright they are.
            accent += c.getBlue() > c.getRed() + 60 && c.getGreen() > c.getRed() + 50 && l > 0.2 ? 1 : 0;
            grey += pixeltest::sameColour(c, juce::Colour(Palette::disabledText), 4) ? 1 : 0;
        }
    const int pixels = menuImage.getWidth() * menuImage.getHeight();
    // The background has to fill more than half of the menu. The other limits are low, because
    // texts and the tick cover few pixels.
    EXPECT_GT(dark, pixels / 2);
    EXPECT_GT(light, 30);
    EXPECT_GT(accent, 5);
    EXPECT_GT(grey, 10);

    juce::PopupMenu::dismissAllActiveMenus();
    // The menu closes through the message loop. Waiting here keeps TearDown from deleting the list
    // while its menu is still open.
    ASSERT_TRUE(pumpUntil([&] { return ! list.isPopupActive(); }));
}
