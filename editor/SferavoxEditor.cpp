/*
 * Builds the plug-in window and keeps it in step with the processor in both directions. The
 * constructor creates the controls, lays them out and raises two processor flags, so the first
 * timer tick fills in the values, the stored view and the HRTF logo. At each tick timerCallback
 * copies the processor's snapshot into shown and moves the knobs without notification, so values
 * read from the processor are not written back. User input takes the other way, through the slider
 * and button callbacks into processor calls. viewMode chooses between the goniometer (1) and the
 * 3D head (0), and applyViewMode turns it into positions, background and button state.
 */
#include "editor/SferavoxEditor.h"

#include "editor/EmbeddedImages.h"
#include "editor/Palette.h"
#include "processor/ParameterMapping.h"
#include "processor/ParameterTable.h"
#include "processor/SferavoxProcessor.h"

#include <cmath>

namespace
{
// The three leading flags leave the button at the size resized gives it and scale the image into
// that size with its proportions kept. Colour() is transparent, so no tint is laid over the image.
// The final 0.0f is the alpha threshold for hit testing: at zero, transparent pixels take clicks
// too.
void setImages(juce::ImageButton& button, const juce::Image& normal, float normalOpacity, const juce::Image& over, float overOpacity,
               const juce::Image& down, float downOpacity)
{
    button.setImages(false, true, true, normal, normalOpacity, juce::Colour(), over, overOpacity, juce::Colour(), down, downOpacity,
                     juce::Colour(), 0.0f);
}
} // namespace

//==============================================================================
double EndlessSlider::wrapProportion(double proportion)
{
    // Whole turns are taken off one by one: 1.3 becomes 0.3 and -0.25 becomes 0.75. Exactly 1.0 is
    // left as it is, so the top of the range can still be reached.
    while (proportion > 1.0)
        proportion -= 1.0;
    while (proportion < 0.0)
        proportion += 1.0;
    return proportion;
}

bool EndlessSlider::isEndless() const
{
    // A knob without the property counts as bounded, which is the case for gain and width.
    return (bool) getProperties().getWithDefault("endless", false);
}

void EndlessSlider::mouseDown(const juce::MouseEvent& event)
{
    // The drag is measured from this anchor, not from one mouse event to the next, so rounding to
    // whole steps does not add up along the way. It is taken before the base class handles the
    // press, while the knob still has its old value.
    proportionAtMouseDown = valueToProportionOfLength(getValue());
    mouseDownY = event.position.y;
    fineAtAnchor = event.mods.isShiftDown();
    juce::Slider::mouseDown(event);
}

void EndlessSlider::mouseDrag(const juce::MouseEvent& event)
{
    // A disabled knob or a right-button drag is left to the base class, so the arithmetic below
    // does not move the value.
    if (! isEnabled() || event.mods.isPopupMenu())
    {
        juce::Slider::mouseDrag(event);
        return;
    }

    // Pressing or releasing Shift mid-drag restarts the drag from where the knob
    // is, so the value does not jump when the scale changes.
    const bool fine = event.mods.isShiftDown();
    if (fine != fineAtAnchor)
    {
        fineAtAnchor = fine;
        proportionAtMouseDown = valueToProportionOfLength(getValue());
        mouseDownY = event.position.y;
    }

    // The vertical drag of the framework's rotary knobs (full travel over the mouse
    // drag sensitivity in pixels, ten times that with Shift), brought back into
    // range by whole turns or stopped at the ends.
    const double pixelsForFullTravel = (double) getMouseDragSensitivity() * (fine ? fineDragFactor : 1.0);
    // Y grows downwards, so dragging up gives positive travel. With a sensitivity of 250 pixels,
    // 25 pixels up is 0.1 of the range, or 0.01 with Shift.
    const double travel = (mouseDownY - event.position.y) / pixelsForFullTravel;
    const double moved = proportionAtMouseDown + travel;
    // From 0.9, a travel of 0.2 takes an endless knob to 0.1, while a bounded one stops at 1.0.
    // Since moved itself is not clamped, a drag beyond a bounded end has to come back over the
    // excess before the value changes again.
    const double proportion = isEndless() ? wrapProportion(moved) : juce::jlimit(0.0, 1.0, moved);
    // The conversion goes through the slider's skew, so travel is even in knob angle, not in
    // value. The synchronous notification runs sliderValueChanged before this returns, inside the
    // drag gesture.
    setValue(proportionOfLengthToValue(proportion), juce::sendNotificationSync);
}

//==============================================================================
SferavoxEditor::SferavoxEditor(SferavoxProcessor& p) : juce::AudioProcessorEditor(p), processor(p), shown(p.getSnapshot())
{
    const auto gear = loadEmbeddedImage("gear_png");
    const auto resetArrow = loadEmbeddedImage("reset_png");

    imageButtonOrvanta = std::make_unique<juce::ImageButton>("imageButtonOrvanta");
    addAndMakeVisible(*imageButtonOrvanta);
    const auto orvanta = loadEmbeddedImage("logoOrvanta_png");
    // This logo stands in until the first tick, when updateHrtfDisplay replaces or hides it.
    setImages(*imageButtonOrvanta, orvanta, 1.0f, orvanta, 1.0f, orvanta, 1.0f);
    imageButtonOrvanta->addListener(this);

    inputVuMeters = std::make_unique<InputVuMeters>(shown);
    inputVuMeters->setName("inputVuMeters");
    addAndMakeVisible(*inputVuMeters);

    headView = std::make_unique<HeadViewDrawing::HeadView>(&processor);
    headView->setName("headView");
    addAndMakeVisible(*headView);

    lissajous = std::make_unique<Lissajous>(shown);
    lissajous->setName("lissajous");
    addAndMakeVisible(*lissajous);

    engrenage = std::make_unique<juce::ImageButton>("engrenage");
    addAndMakeVisible(*engrenage);
    // One picture serves the three states, told apart by opacity: 0.85 at rest, full under the
    // mouse and half while pressed.
    setImages(*engrenage, gear, 0.85f, gear, 1.0f, gear, 0.5f);
    engrenage->addListener(this);

    // The output levels are numbered after the input channels, so the two meters take
    // maxInputChannels and the index after it.
    outVuMeter1 = std::make_unique<VuMeter>(shown, ProcessorSnapshot::maxInputChannels);
    outVuMeter1->setName("outVuMeter1");
    addAndMakeVisible(*outVuMeter1);
    outVuMeter2 = std::make_unique<VuMeter>(shown, ProcessorSnapshot::maxInputChannels + 1);
    outVuMeter2->setName("outVuMeter2");
    addAndMakeVisible(*outVuMeter2);

    sliderGain = std::make_unique<EndlessSlider>("sliderGain");
    addAndMakeVisible(*sliderGain);
    setupKnob(*sliderGain, TRANS("Output gain; double-click for 0 dB, Shift-drag for fine steps"), SferavoxProcessor::gainIndex, true,
              Palette::clear, Palette::gainThumb, Palette::knobBoxOutline, false);
    // A skew above 1 gives the upper part of the range more of the travel. Halfway round, the knob
    // stands at 0.5 to the power 1/6.5, about 0.9 of the way from minimum to maximum.
    sliderGain->setSkewFactor(6.5);

    sliderWidth = std::make_unique<EndlessSlider>("sliderWidth");
    addAndMakeVisible(*sliderWidth);
    setupKnob(*sliderWidth, TRANS("Width of the sound field; double-click for 100 %, Shift-drag for fine steps"),
              SferavoxProcessor::widthIndex, true, Palette::black, Palette::black, Palette::knobBoxOutline, true);

    textButtonAbout = std::make_unique<juce::TextButton>("new button");
    addAndMakeVisible(*textButtonAbout);
    textButtonAbout->setButtonText({});
    textButtonAbout->setConnectedEdges(juce::Button::ConnectedOnLeft | juce::Button::ConnectedOnRight | juce::Button::ConnectedOnTop |
                                       juce::Button::ConnectedOnBottom);
    textButtonAbout->setColour(juce::TextButton::buttonColourId, juce::Colour(Palette::aboutButton));
    textButtonAbout->setColour(juce::TextButton::buttonOnColourId, juce::Colour(Palette::aboutButtonOn));
    textButtonAbout->addListener(this);

    // The text "120" is replaced at the first tick, when the rotation values are read.
    labelRotZ = std::make_unique<juce::Label>("new label", "120");
    setupLabel(*labelRotZ);
    labelRotY = std::make_unique<juce::Label>("labelRotY", "120");
    setupLabel(*labelRotY);
    labelRotX = std::make_unique<juce::Label>("new label", "120");
    setupLabel(*labelRotX);

    imageButtonReset = std::make_unique<juce::ImageButton>("imageButtonReset");
    addAndMakeVisible(*imageButtonReset);
    // With an empty image at rest, the arrow appears when the mouse is over it. The button can
    // still be found and clicked, because setImages passes an alpha threshold of zero.
    setImages(*imageButtonReset, juce::Image(), 0.972f, resetArrow, 1.0f, resetArrow, 0.5f);
    imageButtonReset->addListener(this);

    imageButtonVue = std::make_unique<juce::ImageButton>("imageButtonVue");
    addAndMakeVisible(*imageButtonVue);
    const auto goniometerIcon = loadEmbeddedImage("iconGoniometer_png");
    // JUCE draws the down image for a button that is toggled on as well as for a pressed one. The
    // toggle is on in the goniometer view, so the cube shows there and the icon stands for the
    // view a click leads to.
    setImages(*imageButtonVue, goniometerIcon, 1.0f, goniometerIcon, 1.0f, loadEmbeddedImage("iconCube_png"), 1.0f);
    imageButtonVue->addListener(this);

    // The loop runs over the addresses of the owning pointers, as the knobs themselves do not
    // exist yet. Comparing those addresses tells which knob is being built.
    for (auto* knob : { &sliderRotZ, &sliderRotY, &sliderRotX })
    {
        const char* name = knob == &sliderRotZ ? "sliderRotZ" : knob == &sliderRotY ? "sliderRotY" : "sliderRotX";
        const int parameter = knob == &sliderRotZ   ? SferavoxProcessor::yawIndex
                              : knob == &sliderRotY ? SferavoxProcessor::pitchIndex
                                                    : SferavoxProcessor::rollIndex;
        const juce::String tooltip = knob == &sliderRotZ   ? TRANS("Yaw: turns the sound field left or right")
                                     : knob == &sliderRotY ? TRANS("Pitch: tilts the sound field up or down")
                                                           : TRANS("Roll: tilts the sound field sideways");
        *knob = std::make_unique<EndlessSlider>(name);
        addAndMakeVisible(**knob);
        // No text box here: the rotation values are shown by the three labels, which timerCallback
        // fills.
        setupKnob(**knob, tooltip + TRANS("; double-click for 0, Shift-drag for fine steps"), parameter, false, Palette::black,
                  Palette::black, Palette::rotaryBoxOutline, true);
    }

    // Under the about panel's close button, which covers the window while it shows.
    loudnessReadout = std::make_unique<LoudnessReadout>(shown, [this] { processor.resetLoudness(); });
    loudnessReadout->setName("loudnessReadout");
    addAndMakeVisible(*loudnessReadout);

    // Added after the controls above, so it lies over them and takes clicks across the window
    // while it is visible. The about panel is added later still and stays in front of it.
    closeButton = std::make_unique<juce::TextButton>("closeButton");
    addAndMakeVisible(*closeButton);
    closeButton->setButtonText({});
    closeButton->setConnectedEdges(juce::Button::ConnectedOnLeft | juce::Button::ConnectedOnRight | juce::Button::ConnectedOnTop |
                                   juce::Button::ConnectedOnBottom);
    closeButton->setColour(juce::TextButton::buttonColourId, juce::Colour(Palette::clearWhite));
    closeButton->setColour(juce::TextButton::buttonOnColourId, juce::Colour(Palette::clearWhite));
    closeButton->addListener(this);

    headViewBackground = loadEmbeddedImage("InterfaceSferavoxtete3D_nue_HD_jpg");
    goniometerBackground = loadEmbeddedImage("InterfaceSferavoxgoniometre_nue_HD_jpg");
    backgroundImage = headViewBackground;
    inputFormatLabelImage = loadEmbeddedImage("ambiXO1_png");
    headerMarkImage = loadEmbeddedImage("headerMark_png");

    // This calls resized at once, which dereferences the controls created so far, so they must all
    // exist by now. The two panels come afterwards, are not laid out in resized and get their
    // positions here.
    setSize(520, 394);

    optionsPanel = std::make_unique<OptionsPanel>(&processor);
    addChildComponent(*optionsPanel);
    optionsPanel->setTopLeftPosition(0, 30);
    aboutPanel = std::make_unique<AboutPanel>();
    addChildComponent(*aboutPanel);
    aboutPanel->setTopLeftPosition(160, 30);

    // parameterIndexOf compares against the member pointers and gives -1 for a stranger, which
    // would index outside the table after the cast. The loop therefore has to follow the creation
    // of the five knobs.
    for (juce::Slider* knob :
         std::initializer_list<juce::Slider*>{ sliderGain.get(), sliderWidth.get(), sliderRotZ.get(), sliderRotY.get(), sliderRotX.get() })
        knob->setTextValueSuffix(juce::String::fromUTF8(ParameterTable::entries[(size_t) parameterIndexOf(knob)].suffix));
    // Remembering the format of the label just loaded lets timerCallback reload the picture and
    // repaint the window on a change alone.
    shownInputFormat = processor.getInputOrderInUse();
    inputFormatLabelImage = loadEmbeddedImage(inputFormatLabelName(shownInputFormat).toRawUTF8());

    // The slider expects this value in its own unit, such as decibels or degrees, not as a 0 to 1
    // parameter, hence unitDefault.
    for (juce::Slider* knob :
         std::initializer_list<juce::Slider*>{ sliderGain.get(), sliderWidth.get(), sliderRotZ.get(), sliderRotY.get(), sliderRotX.get() })
        knob->setDoubleClickReturnValue(true, ParameterTable::entries[(size_t) parameterIndexOf(knob)].unitDefault);
    for (auto* knob : { sliderRotZ.get(), sliderRotY.get(), sliderRotX.get() })
    {
        // The property name must match the one isEndless reads, or the knob stops at its ends.
        knob->getProperties().set("endless", true);
        knob->setLookAndFeel(&yawPitchRollLook);
    }
    sliderGain->setLookAndFeel(&gainLook);
    sliderWidth->setLookAndFeel(&widthLook);
    textButtonAbout->setLookAndFeel(&transparentButtonLook);
    closeButton->setLookAndFeel(&transparentButtonLook);
    lissajous->setVisible(false);
    closeButton->setVisible(false);
    // The gear acts on the press, not on the release.
    engrenage->setTriggeredOnMouseDown(true);

    imageButtonOrvanta->setTooltip(TRANS("HRTF set in use; choose another in the options"));
    engrenage->setTooltip(TRANS("Options: HRTF set, input, bass boost, SOFA import"));
    textButtonAbout->setTooltip(TRANS("About Sferavox HD"));
    imageButtonReset->setTooltip(TRANS("Reset yaw, pitch and roll to 0"));
    closeButton->setTooltip(TRANS("Click to close the about panel"));
    for (auto* clickable :
         std::initializer_list<juce::Component*>{ engrenage.get(), textButtonAbout.get(), imageButtonReset.get(), imageButtonVue.get() })
        clickable->setMouseCursor(juce::MouseCursor::PointingHandCursor);
    tooltipWindow = std::make_unique<juce::TooltipWindow>(this, 600);

    // Taken after setSize has placed the view and before applyViewMode moves it away, because this
    // is the rectangle applyViewMode puts it back to.
    headViewBounds = headView->getBounds();
    watchShaderSupport = true;
    // The click flips the toggle before the listeners are told, so buttonClicked reads the new
    // view from the toggle state.
    imageButtonVue->setClickingTogglesState(true);

    // The window opens on the goniometer. The first tick compares this with the view stored in the
    // processor and switches if they differ.
    viewMode = 1;
    applyViewMode();

    // Both flags go up before the timer starts, so the first tick runs the parameter and the
    // filter-set branches even if nothing has changed in the processor.
    processor.raiseGuiRefresh();
    processor.raiseFilterSetChanged();
    startTimer(50);
}

SferavoxEditor::~SferavoxEditor()
{
    // Comes first, so no tick can reach a control that is already gone.
    stopTimer();
    tooltipWindow = nullptr;
    optionsPanel = nullptr;

    // The looks are members of this window, and components hold on to them without owning them.
    // Letting go here means no control refers to a look while the two are being torn down.
    for (auto* component :
         std::initializer_list<juce::Component*>{ sliderGain.get(), sliderWidth.get(), textButtonAbout.get(), sliderRotZ.get(),
                                                  sliderRotY.get(), sliderRotX.get(), closeButton.get() })
        component->setLookAndFeel(nullptr);

    // The controls go here in the body, while shown, the looks and the other plain members still
    // exist.
    imageButtonOrvanta = nullptr;
    inputVuMeters = nullptr;
    headView = nullptr;
    lissajous = nullptr;
    engrenage = nullptr;
    outVuMeter1 = nullptr;
    outVuMeter2 = nullptr;
    sliderGain = nullptr;
    sliderWidth = nullptr;
    textButtonAbout = nullptr;
    labelRotZ = nullptr;
    labelRotY = nullptr;
    labelRotX = nullptr;
    imageButtonReset = nullptr;
    imageButtonVue = nullptr;
    sliderRotZ = nullptr;
    sliderRotY = nullptr;
    sliderRotX = nullptr;
    closeButton = nullptr;
    loudnessReadout = nullptr;
    aboutPanel = nullptr;
}

void SferavoxEditor::setupKnob(juce::Slider& knob, const juce::String& tooltip, int parameterIndex, bool withTextBox,
                               juce::uint32 background, juce::uint32 thumb, juce::uint32 textBoxOutline, bool setTrack)
{
    // Before the text box exists: the slider hands its tooltip to the box it builds.
    knob.setTooltip(tooltip);
    // The index is not checked here, so callers must pass one that is valid in the table.
    const auto& entry = ParameterTable::entries[(size_t) parameterIndex];
    // The step of 1 holds the knobs to whole decibels, percent or degrees, whether dragged or set
    // from timerCallback.
    knob.setRange(entry.minimum, entry.maximum, 1.0);
    knob.setSliderStyle(juce::Slider::RotaryVerticalDrag);
    // For gain and width, which have a box, getSliderLayout in their looks decides where it goes
    // and how large it is.
    knob.setTextBoxStyle(withTextBox ? juce::Slider::TextBoxLeft : juce::Slider::NoTextBox, false, 45, 15);
    knob.setColour(juce::Slider::backgroundColourId, juce::Colour(background));
    knob.setColour(juce::Slider::thumbColourId, juce::Colour(thumb));
    // When this is false, the track colour stays with the look-and-feel.
    if (setTrack)
        knob.setColour(juce::Slider::trackColourId, juce::Colour(Palette::black));
    knob.setColour(juce::Slider::rotarySliderFillColourId, juce::Colour(Palette::knobFill));
    knob.setColour(juce::Slider::rotarySliderOutlineColourId, juce::Colour(Palette::knobOutline));
    knob.setColour(juce::Slider::textBoxTextColourId, juce::Colour(Palette::knobText));
    knob.setColour(juce::Slider::textBoxBackgroundColourId, juce::Colour(Palette::knobTextBox));
    knob.setColour(juce::Slider::textBoxHighlightColourId, juce::Colour(Palette::knobTextHighlight));
    knob.setColour(juce::Slider::textBoxOutlineColourId, juce::Colour(textBoxOutline));
    knob.addListener(this);
}

void SferavoxEditor::setupLabel(juce::Label& label)
{
    addAndMakeVisible(label);
    label.setFont(juce::Font(13.0f, juce::Font::plain));
    label.setJustificationType(juce::Justification::centred);
    // The labels just display; a rotation is changed through its knob.
    label.setEditable(false, false, false);
    label.setColour(juce::Label::textColourId, juce::Colour(Palette::valueLabel));
    label.setColour(juce::TextEditor::textColourId, juce::Colours::black);
    label.setColour(juce::TextEditor::backgroundColourId, juce::Colour(Palette::clear));
}

juce::String SferavoxEditor::inputFormatLabelName(int inputFormat)
{
    // Formats 1 and 2 have labels of their own; 0 and any unexpected number get the first one.
    return inputFormat == 1 ? "ambiXO2_png" : inputFormat == 2 ? "ambiXO3_png" : "ambiXO1_png";
}

//==============================================================================
void SferavoxEditor::paint(juce::Graphics& g)
{
    g.fillAll(juce::Colours::black);
    g.setColour(juce::Colours::black);
    // The whole source picture is scaled into the target rectangle, so its resolution need not
    // match the window. A picture that failed to load is skipped, which leaves the black fill for
    // a missing background.
    const auto drawWhole = [&g](const juce::Image& image, int x, int y, int w, int h)
    {
        if (image.isValid())
            g.drawImage(image, x, y, w, h, 0, 0, image.getWidth(), image.getHeight());
    };
    // The background covers the window, so it has to be drawn before the two small pictures.
    drawWhole(backgroundImage, 0, 0, 520, 394);
    drawWhole(inputFormatLabelImage, 49, 281, 43, 7);
    drawWhole(headerMarkImage, 476, 7, 4, 16);
}

void SferavoxEditor::resized()
{
    imageButtonOrvanta->setBounds(409, 0, 59, 30);
    inputVuMeters->setBounds(53, 64, 37, 210);
    // The head and the goniometer share the same square, and applyViewMode decides which of them
    // is seen there.
    headView->setBounds(143, 43, 250, 250);
    lissajous->setBounds(143, 43, 250, 250);
    engrenage->setBounds(490, 6, 18, 18);
    outVuMeter1->setBounds(452, 64, 3, 210);
    outVuMeter2->setBounds(462, 64, 3, 210);
    sliderGain->setBounds(395, 323, 114, 70);
    sliderWidth->setBounds(31, 328, 93, 56);
    textButtonAbout->setBounds(0, 0, 180, 28);
    labelRotZ->setBounds(174, 359, 44, 16);
    labelRotY->setBounds(246, 359, 44, 16);
    labelRotX->setBounds(319, 359, 44, 16);
    // This lies inside the square of the two views. It is added after them, which puts it above
    // them in the child order.
    imageButtonReset->setBounds(350, 238, 18, 18);
    imageButtonVue->setBounds(408, 46, 19, 19);
    sliderRotZ->setBounds(160, 322, 70, 70);
    sliderRotY->setBounds(232, 322, 70, 70);
    sliderRotX->setBounds(306, 322, 70, 70);
    // Covers the whole window, so while the about panel is open the gear and the knobs cannot be
    // clicked.
    closeButton->setBounds(0, 0, 520, 394);
    loudnessReadout->setBounds(LoudnessReadout::boundsInWindow());
}

//==============================================================================
void SferavoxEditor::timerCallback()
{
    // Refreshed before the repaints below, so the meters of one tick show the same moment.
    shown = processor.getSnapshot();
    inputVuMeters->setInputFormat(shown.inputOrderInUse);
    inputVuMeters->repaint();
    outVuMeter1->repaint();
    outVuMeter2->repaint();
    loudnessReadout->refresh();

    // The head view raises this flag when it cannot render with shaders. The window then settles
    // on the goniometer and hides the switch, and clearing watchShaderSupport makes this happen
    // once.
    if (watchShaderSupport && headView->noShaderSupport.load())
    {
        imageButtonVue->setVisible(false);
        viewMode = 1;
        // The stored choice has to change too, or a later refresh would find it different from
        // viewMode and bring the head back. The snapshot was taken before this call, so its copy
        // is corrected by hand.
        processor.chooseEditorView(1);
        shown.editorView = 1;
        applyViewMode();
        watchShaderSupport = false;
    }

    // Each flag is taken down before the values it guards are read: a change that
    // lands during the read raises it again and is shown at the next tick.
    if (processor.takeGuiRefresh())
    {
        // The snapshot from the top of the tick may be older than the change that raised the flag,
        // so it is taken again now that the flag is down.
        shown = processor.getSnapshot();
        const float width = processor.getParameter(SferavoxProcessor::widthIndex);
        const float roll = processor.getParameter(SferavoxProcessor::rollIndex);
        const float pitch = processor.getParameter(SferavoxProcessor::pitchIndex);
        const float yaw = processor.getParameter(SferavoxProcessor::yawIndex);
        const float gain = processor.getParameter(SferavoxProcessor::gainIndex);

        // The knob and the label share one rounded number, so they cannot disagree by a degree.
        const int rollDegrees = ParameterMapping::parameterToWholeDegrees(roll);
        const int pitchDegrees = ParameterMapping::parameterToWholeDegrees(pitch);
        const int yawDegrees = ParameterMapping::parameterToWholeDegrees(yaw);
        // With a notification, sliderValueChanged would send the value, rounded to the knob's
        // whole step, back to the host and overwrite the finer one.
        sliderWidth->setValue(ParameterMapping::parameterToPercent(width), juce::dontSendNotification);
        sliderRotX->setValue(rollDegrees, juce::dontSendNotification);
        sliderRotY->setValue(pitchDegrees, juce::dontSendNotification);
        sliderRotZ->setValue(yawDegrees, juce::dontSendNotification);
        sliderGain->setValue(ParameterMapping::parameterToDecibels(gain), juce::dontSendNotification);

        const auto degreeSign = juce::String::fromUTF8("\xc2\xb0");
        labelRotX->setText(juce::String(rollDegrees) + degreeSign, juce::dontSendNotification);
        labelRotY->setText(juce::String(pitchDegrees) + degreeSign, juce::dontSendNotification);
        labelRotZ->setText(juce::String(yawDegrees) + degreeSign, juce::dontSendNotification);

        const int inputFormat = shown.inputOrderInUse;
        if (inputFormat != shownInputFormat)
        {
            shownInputFormat = inputFormat;
            inputFormatLabelImage = loadEmbeddedImage(inputFormatLabelName(inputFormat).toRawUTF8());
            repaint();
        }

        // A parameter of 0.5 means no rotation, so 0.75 becomes a quarter turn and 0.25 a quarter
        // turn the other way. The head gets the unrounded value, unlike the knobs. The fields are
        // stored before the repaint is requested, so the GL thread draws with them.
        headView->yawTurns = yaw - 0.5f;
        headView->pitchTurns = pitch - 0.5f;
        headView->rollTurns = roll - 0.5f;
        headView->openGLContext.triggerRepaint();

        const int storedViewMode = shown.editorView;
        // Opening a panel moves the head view away without changing viewMode, so comparing modes
        // would miss that the view needs restoring. viewRefreshPending forces it when the panel
        // closes.
        if (storedViewMode != viewMode || viewRefreshPending)
        {
            viewMode = storedViewMode;
            applyViewMode();
            viewRefreshPending = false;
        }
    }

    if (lissajous->isVisible())
    {
        lissajous->setCount(shown.lissajousCount);
        lissajous->repaint();
    }

    if (processor.takeFilterSetChanged())
    {
        // updateHrtfDisplay works from shown, so the snapshot must be renewed after the flag is
        // taken and before the call.
        shown = processor.getSnapshot();
        updateHrtfDisplay();
        headView->openGLContext.triggerRepaint();
    }
}

void SferavoxEditor::applyViewMode()
{
    if (viewMode == 1)
    {
        backgroundImage = goniometerBackground;
        // The view is 250 pixels square, so at -250, -250 it ends at the window's corner and
        // nothing of it is seen. It is moved instead of hidden because JUCE keeps an OpenGL
        // context attached to a showing component and drops it from a hidden one.
        headView->setTopLeftPosition(-250, -250);
        repaint();
        lissajous->setVisible(true);
    }
    else
    {
        backgroundImage = headViewBackground;
        lissajous->setVisible(false);
        headView->setBounds(headViewBounds);
        headView->openGLContext.triggerRepaint();
        repaint();
    }
    // The view can also change from the timer, so the switch is brought into line here, without a
    // notification that would treat it as a click.
    imageButtonVue->setToggleState(viewMode != 0, juce::dontSendNotification);
    imageButtonVue->setTooltip(viewMode != 0 ? TRANS("Show the 3D head") : TRANS("Show the goniometer"));
    repaint();
}

void SferavoxEditor::updateHrtfDisplay()
{
    const int hrirType = shown.hrirSource;
    const int filterType = shown.filterFamily;

    int mesh = 0;
    const char* logo = nullptr;
    juce::String setName;
    // A custom file takes precedence over the filter family, but only once it is loaded. If it is
    // selected and not loaded, the family decides.
    if (hrirType == (int) HrirSource::CustomSofa && shown.sofaLoaded)
    {
        logo = "logoCustom_png";
        setName = TRANS("custom SOFA file");
    }
    else if (filterType == Youtube360)
    {
        logo = "logoYoutube_png";
        setName = TRANS("Youtube 360");
    }
    else if (filterType == Stellhorn)
    {
        mesh = 2;
        logo = "logoOrvanta_png";
        setName = TRANS("Stellhorn");
    }
    else if (filterType == Facebook360)
    {
        logo = "logoFacebook_png";
        setName = TRANS("Facebook 360");
    }

    // Set before the early return below, so the head is right even for a set without a logo.
    headView->setHeadMesh(mesh);

    if (logo == nullptr)
    {
        imageButtonOrvanta->setVisible(false);
        return;
    }
    const auto image = loadEmbeddedImage(logo);
    setImages(*imageButtonOrvanta, image, 1.0f, image, 1.0f, image, 1.0f);
    // The name is put in after translation, so a translated sentence can place it where its
    // grammar needs it.
    imageButtonOrvanta->setTooltip(TRANS("HRTF set: <name>; choose another in the options").replace("<name>", setName));
    imageButtonOrvanta->setVisible(true);
}

//==============================================================================
int SferavoxEditor::parameterIndexOf(const juce::Slider* slider) const
{
    if (slider == sliderRotZ.get())
        return SferavoxProcessor::yawIndex;
    if (slider == sliderWidth.get())
        return SferavoxProcessor::widthIndex;
    if (slider == sliderGain.get())
        return SferavoxProcessor::gainIndex;
    if (slider == sliderRotY.get())
        return SferavoxProcessor::pitchIndex;
    if (slider == sliderRotX.get())
        return SferavoxProcessor::rollIndex;
    // Outside the table, so sliderValueChanged ignores the slider.
    return -1;
}

void SferavoxEditor::sliderValueChanged(juce::Slider* slider)
{
    const int index = parameterIndexOf(slider);
    if (! ParameterTable::isIndex(index))
        return;
    // The knob's value is in decibels, percent or degrees; toParameter turns it into the parameter
    // value according to the entry's unit.
    processor.setParameterNotifyingHost(index,
                                        ParameterTable::toParameter(ParameterTable::entries[(size_t) index].unit, slider->getValue()));

    // Yaw and pitch are what the player's view follows; roll is not reported.
    if (index == SferavoxProcessor::yawIndex || index == SferavoxProcessor::pitchIndex)
        processor.reportOrientationToCompanion();
}

void SferavoxEditor::sliderDragStarted(juce::Slider* slider)
{
    // The host takes what arrives between begin and end as one user move, for instance when
    // recording automation, so the pair must use the same index.
    processor.beginParameterChangeGesture(parameterIndexOf(slider));
}

void SferavoxEditor::sliderDragEnded(juce::Slider* slider)
{
    processor.endParameterChangeGesture(parameterIndexOf(slider));
}

void SferavoxEditor::buttonClicked(juce::Button* button)
{
    if (button == engrenage.get())
    {
        if (optionsPanel->isVisible())
        {
            // The view is not restored here but at the next tick. The pending flag is needed
            // because viewMode was left unchanged when the panel opened.
            optionsPanel->setVisible(false);
            viewRefreshPending = true;
            processor.raiseGuiRefresh();
            textButtonAbout->setVisible(true);
        }
        else
        {
            backgroundImage = goniometerBackground;
            // The head is moved away to clear the space for the panel. viewMode keeps the user's
            // choice for when it closes.
            headView->setTopLeftPosition(-250, -250);
            repaint();
            optionsPanel->setVisible(true);
            // Without this button the about panel cannot be opened by mouse on top of the options.
            textButtonAbout->setVisible(false);
        }
    }
    else if (button == textButtonAbout.get())
    {
        if (aboutPanel->isVisible())
        {
            aboutPanel->setVisible(false);
            closeButton->setVisible(false);
            applyViewMode();
        }
        else
        {
            // The about panel overlaps the head's square, so the head makes way until
            // applyViewMode puts it back.
            headView->setTopLeftPosition(-250, -250);
            repaint();
            aboutPanel->setVisible(true);
            closeButton->setVisible(true);
        }
    }
    else if (button == closeButton.get())
    {
        aboutPanel->setVisible(false);
        closeButton->setVisible(false);
        viewRefreshPending = true;
        processor.raiseGuiRefresh();
    }
    else if (button == imageButtonReset.get())
    {
        // The middle of the parameter is no rotation, the same 0.5 that timerCallback subtracts
        // for the head.
        processor.setParameterNotifyingHost(SferavoxProcessor::rollIndex, 0.5f);
        processor.setParameterNotifyingHost(SferavoxProcessor::pitchIndex, 0.5f);
        processor.setParameterNotifyingHost(SferavoxProcessor::yawIndex, 0.5f);
        // Reported once, after pitch and yaw are both set, so no half-reset orientation goes out
        // from here.
        processor.reportOrientationToCompanion();
    }
    else if (button == imageButtonVue.get())
    {
        const int t = imageButtonVue->getToggleState() ? 1 : 0;
        viewMode = t;
        // The processor has to know the choice as well, or the next refresh would return to the
        // view it has stored.
        processor.chooseEditorView(t);
        applyViewMode();
    }
}
