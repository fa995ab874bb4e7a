/*
 * Builds the settings panel and keeps its controls in step with the processor, which holds the
 * real state. Listener callbacks carry the user's choices to the processor. The way back is
 * polling: a timer, and many of the callbacks, run the refresh methods, which read the processor
 * and write the controls without notification, so that no write returns as a user's choice. For
 * lists, showChoice and the remembered indices keep a poll from overwriting a choice whose
 * callback has not run yet. With a null processor the refresh methods do nothing.
 */
#include "editor/OptionsPanel.h"

#include "editor/Palette.h"
#include "editor/SferavoxLookAndFeel.h"
#include "processor/SferavoxProcessor.h"

namespace
{
// The tracker's settings over the settings frame: opaque, so that the settings
// under it do not show.
class TrackerArea : public juce::Component
{
public:
    // Opaque is a promise to JUCE, which then need not paint what lies beneath. The fill in paint
    // keeps it, so the fill colour must have no transparency.
    TrackerArea() { setOpaque(true); }
    void paint(juce::Graphics& g) override { g.fillAll(juce::Colour(Palette::panelBody)); }
};

// Shared by the text buttons of the panel and of its two overlay areas. The "on" colour matters
// for the two that toggle, as it marks the area that is open. The Clear button sets an "on" colour
// of its own instead.
void styleTextButton(juce::TextButton& button)
{
    button.setColour(juce::TextButton::buttonColourId, juce::Colour(Palette::buttonShade));
    button.setColour(juce::TextButton::buttonOnColourId, juce::Colour(Palette::buttonOn));
    button.setColour(juce::TextButton::textColourOffId, juce::Colour(Palette::text));
    button.setColour(juce::TextButton::textColourOnId, juce::Colour(Palette::text));
    button.setMouseCursor(juce::MouseCursor::PointingHandCursor);
}

void styleToggle(juce::ToggleButton& toggle)
{
    toggle.setColour(juce::ToggleButton::textColourId, juce::Colour(Palette::text));
    toggle.setColour(juce::ToggleButton::tickColourId, juce::Colour(Palette::text));
    toggle.setColour(juce::ToggleButton::tickDisabledColourId, juce::Colour(Palette::tickDisabled));
    toggle.setMouseCursor(juce::MouseCursor::PointingHandCursor);
}
} // namespace

// Creates the controls first, then stores the processor and sets the size, and fills the lists
// last. A list needs its items before an index can be selected in it, so each list's items go in
// before the call that shows the processor's choice. The unique_ptr members own the controls; the
// component tree only points at them.
OptionsPanel::OptionsPanel(SferavoxProcessor* processorToUse)
{
    addAndMakeVisible(makeList(comboBox_InputConfig));
    addAndMakeVisible(makeLabel(label_InputConfig, "label_InputConfig", TRANS("Input"), 15.0f));
    addAndMakeVisible(makeLabel(label_BassBoost, "label_BassBoost", TRANS("Bass Boost"), 15.0f));
    addAndMakeVisible(makeList(comboBox_BassBoost));
    addAndMakeVisible(makeList(comboBox_FilterType));
    addAndMakeVisible(makeLabel(label_FilterType, "label_FilterType", TRANS("HRTF"), 15.0f));
    addAndMakeVisible(makeLabel(label_Decoder, "label_Decoder", TRANS("Decoder"), 15.0f));
    addAndMakeVisible(makeList(comboBox_Decoder));

    dropZone = std::make_unique<SofaDropZone>(processorToUse);
    dropZone->setName("dropZone");
    addAndMakeVisible(dropZone.get());

    textButtonClear = std::make_unique<juce::TextButton>("textButtonClear");
    textButtonClear->setButtonText(TRANS("Clear"));
    textButtonClear->setConnectedEdges(juce::Button::ConnectedOnLeft | juce::Button::ConnectedOnRight | juce::Button::ConnectedOnTop |
                                       juce::Button::ConnectedOnBottom);
    textButtonClear->addListener(this);
    textButtonClear->setColour(juce::TextButton::buttonColourId, juce::Colour(Palette::buttonShade));
    textButtonClear->setColour(juce::TextButton::buttonOnColourId, juce::Colour(Palette::clear));
    textButtonClear->setColour(juce::TextButton::textColourOffId, juce::Colour(Palette::text));
    textButtonClear->setColour(juce::TextButton::textColourOnId, juce::Colour(Palette::text));
    addAndMakeVisible(textButtonClear.get());

    addAndMakeVisible(makeLabel(label_SofaImporter, "label_SofaImporter", TRANS("SOFA importer"), 14.0f));
    addAndMakeVisible(makeLabel(label_Settings, "label_Settings", TRANS("Settings"), 14.0f));
    addAndMakeVisible(makeLabel(label_CompanionOffset, "label_CompanionOffset", TRANS("Glimra sync"), 15.0f));

    companionOffsetField = std::make_unique<juce::Slider>("companionOffsetField");
    // Before the style: the slider hands its tooltip to the - and + buttons and the
    // text box when it builds them.
    companionOffsetField->setTooltip(TRANS("Delay against the Glimra player in ms; the buttons step by 1 ms"));
    // Whole milliseconds, up to 1000 seconds either way. The step of 1.0 is also what the buttons
    // move by.
    companionOffsetField->setRange(-1000000.0, 1000000.0, 1.0);
    companionOffsetField->setSliderStyle(juce::Slider::IncDecButtons);
    companionOffsetField->setTextBoxStyle(juce::Slider::TextBoxLeft, false, 60, 18);
    companionOffsetField->setColour(juce::Slider::textBoxTextColourId, juce::Colour(Palette::white));
    companionOffsetField->setColour(juce::Slider::textBoxBackgroundColourId, juce::Colour(Palette::black));
    companionOffsetField->setColour(juce::Slider::textBoxHighlightColourId, juce::Colour(Palette::accentOpaque));
    companionOffsetField->setColour(juce::Slider::textBoxOutlineColourId, juce::Colour(Palette::frame));
    companionOffsetField->addListener(this);
    addAndMakeVisible(companionOffsetField.get());

    // The notes are added hidden. refreshNotes gives them their text where it varies and shows or
    // hides them as their conditions come and go.
    addChildComponent(makeLabel(label_PortInUse, "label_PortInUse", {}, 11.0f));
    label_PortInUse->setJustificationType(juce::Justification::centred);
    addChildComponent(makeLabel(label_RateUnsupported, "label_RateUnsupported", {}, 11.0f));
    label_RateUnsupported->setJustificationType(juce::Justification::centred);
    addChildComponent(makeLabel(label_DecoderNote, "label_DecoderNote", TRANS("Third order plays linear."), 11.0f));
    label_DecoderNote->setJustificationType(juce::Justification::centred);
    label_DecoderNote->setTooltip(TRANS("The parametric decoder plays first- and second-order input"));
    addChildComponent(makeLabel(label_FamilyNote, "label_FamilyNote", {}, 11.0f));
    label_FamilyNote->setJustificationType(juce::Justification::centred);

    textButtonTracker = std::make_unique<juce::TextButton>("textButtonTracker");
    textButtonTracker->setButtonText(TRANS("Head tracker"));
    // JUCE flips the state before it calls the listener, so buttonClicked reads the new state from
    // the button. The headphones button below works the same way.
    textButtonTracker->setClickingTogglesState(true);
    textButtonTracker->setTooltip(TRANS("Settings of a head tracker that sends OSC"));
    styleTextButton(*textButtonTracker);
    textButtonTracker->addListener(this);
    addAndMakeVisible(textButtonTracker.get());

    textButtonHeadphones = std::make_unique<juce::TextButton>("textButtonHeadphones");
    textButtonHeadphones->setButtonText(TRANS("Headphones"));
    textButtonHeadphones->setClickingTogglesState(true);
    textButtonHeadphones->setTooltip(TRANS("The correction of the listener's headphones"));
    styleTextButton(*textButtonHeadphones);
    textButtonHeadphones->addListener(this);

    // The same opaque backing carries the headphone settings. It has no parent until its button is
    // switched on, but its children are added now and stay with it.
    headphonesArea = std::make_unique<TrackerArea>();
    headphonesArea->setName("headphonesArea");
    textButtonHeadphonesNone = std::make_unique<juce::TextButton>("textButtonHeadphonesNone");
    textButtonHeadphonesNone->setButtonText(TRANS("None"));
    textButtonHeadphonesNone->setTooltip(TRANS("No headphone correction"));
    textButtonHeadphonesLoad = std::make_unique<juce::TextButton>("textButtonHeadphonesLoad");
    textButtonHeadphonesLoad->setButtonText(TRANS("Load") + juce::String::fromUTF8("\u2026"));
    textButtonHeadphonesLoad->setTooltip(TRANS("Load a headphone correction: a parametric or GraphicEQ preset (.txt), "
                                               "an impulse response (.wav) or headphone measurements (.sofa)"));
    for (auto* button : { textButtonHeadphonesNone.get(), textButtonHeadphonesLoad.get() })
    {
        styleTextButton(*button);
        button->addListener(this);
        headphonesArea->addAndMakeVisible(button);
    }
    toggleHeadphonesBypass = std::make_unique<juce::ToggleButton>(TRANS("Bypass"));
    toggleHeadphonesBypass->setName("toggleHeadphonesBypass");
    toggleHeadphonesBypass->setTooltip(TRANS("Listen without the headphone correction"));
    styleToggle(*toggleHeadphonesBypass);
    toggleHeadphonesBypass->addListener(this);
    headphonesArea->addAndMakeVisible(toggleHeadphonesBypass.get());
    headphonesArea->addAndMakeVisible(makeLabel(label_HeadphonesName, "label_HeadphonesName", TRANS("None"), 13.0f));
    headphonesPlot = std::make_unique<HeadphoneResponsePlot>();
    headphonesArea->addAndMakeVisible(headphonesPlot.get());
    headphonesArea->addAndMakeVisible(makeLabel(label_HeadphonesNote, "label_HeadphonesNote", {}, 11.0f));
    label_HeadphonesNote->setJustificationType(juce::Justification::centred);

    trackerArea = std::make_unique<TrackerArea>();
    trackerArea->setName("trackerArea");
    // A child only while shown: it covers the settings and their notes then.

    toggleTrackerEnabled = std::make_unique<juce::ToggleButton>(TRANS("Listen on UDP"));
    toggleTrackerEnabled->setName("toggleTrackerEnabled");
    toggleTrackerEnabled->setTooltip(TRANS("Take the head's orientation from a tracker sending OSC to this port"));
    styleToggle(*toggleTrackerEnabled);
    toggleTrackerEnabled->addListener(this);
    trackerArea->addAndMakeVisible(toggleTrackerEnabled.get());

    trackerPortField = std::make_unique<juce::Slider>("trackerPortField");
    trackerPortField->setTooltip(TRANS("UDP port the tracker sends to"));
    // The port numbers a tracker can be told to send to. 0 is left out, because binding to it
    // means that the system picks a free port.
    trackerPortField->setRange(1.0, 65535.0, 1.0);
    trackerPortField->setSliderStyle(juce::Slider::IncDecButtons);
    trackerPortField->setTextBoxStyle(juce::Slider::TextBoxLeft, false, 50, 18);
    trackerPortField->setColour(juce::Slider::textBoxTextColourId, juce::Colour(Palette::white));
    trackerPortField->setColour(juce::Slider::textBoxBackgroundColourId, juce::Colour(Palette::black));
    trackerPortField->setColour(juce::Slider::textBoxHighlightColourId, juce::Colour(Palette::accentOpaque));
    trackerPortField->setColour(juce::Slider::textBoxOutlineColourId, juce::Colour(Palette::frame));
    trackerPortField->addListener(this);
    trackerArea->addAndMakeVisible(trackerPortField.get());

    trackerArea->addAndMakeVisible(makeLabel(label_TrackerConvention, "label_TrackerConvention", TRANS("Tracker"), 15.0f));
    comboBox_TrackerConvention = std::make_unique<juce::ComboBox>("comboBox_TrackerConvention");
    comboBox_TrackerConvention->setEditableText(false);
    comboBox_TrackerConvention->setJustificationType(juce::Justification::centredLeft);
    comboBox_TrackerConvention->setMouseCursor(juce::MouseCursor::PointingHandCursor);
    // An item id must not be 0, which JUCE keeps for "nothing selected", so convention i gets id i
    // + 1. The rest of the panel works with the list's index, which equals the convention's
    // number.
    for (int i = 0; i < HeadOrientation::numConventions; ++i)
        comboBox_TrackerConvention->addItem(juce::String::fromUTF8(HeadOrientation::getConvention(i).name), i + 1);
    comboBox_TrackerConvention->addListener(this);
    trackerArea->addAndMakeVisible(comboBox_TrackerConvention.get());

    trackerArea->addAndMakeVisible(makeLabel(label_Invert, "label_Invert", TRANS("Invert"), 15.0f));
    // The position in this array is the axis number passed to the tracker's isInverted and
    // setInverted, so the order must agree with the tracker's. The untranslated names also form
    // the component names, such as "toggleInvertYaw".
    const char* axisNames[] = { "Yaw", "Pitch", "Roll" };
    for (size_t axis = 0; axis < toggleInvert.size(); ++axis)
    {
        auto& toggle = toggleInvert[axis];
        toggle = std::make_unique<juce::ToggleButton>(TRANS(axisNames[axis]));
        toggle->setName(juce::String("toggleInvert") + axisNames[axis]);
        toggle->setTooltip(TRANS("Turn the other way on this axis"));
        styleToggle(*toggle);
        toggle->addListener(this);
        trackerArea->addAndMakeVisible(toggle.get());
    }

    textButtonRecentre = std::make_unique<juce::TextButton>("textButtonRecentre");
    textButtonRecentre->setButtonText(TRANS("Recentre"));
    textButtonRecentre->setTooltip(TRANS("Make the tracker's present orientation the front (OSC /recentre does the same)"));
    styleTextButton(*textButtonRecentre);
    textButtonRecentre->addListener(this);
    trackerArea->addAndMakeVisible(textButtonRecentre.get());

    trackerArea->addAndMakeVisible(makeLabel(label_TrackerStatus, "label_TrackerStatus", {}, 11.0f));
    label_TrackerStatus->setJustificationType(juce::Justification::centred);

    textButtonRecord = std::make_unique<juce::TextButton>("textButtonRecord");
    textButtonRecord->setTooltip(TRANS("Write the head's orientation to a CSV file while the host plays, "
                                       "as sferavox-render --orientation reads it"));
    styleTextButton(*textButtonRecord);
    textButtonRecord->addListener(this);
    trackerArea->addAndMakeVisible(textButtonRecord.get());

    trackerArea->addAndMakeVisible(makeLabel(label_RecordStatus, "label_RecordStatus", {}, 11.0f));
    label_RecordStatus->setJustificationType(juce::Justification::centred);

    // The lead's look-and-feel for the panel's controls goes here, e.g.
    // companionOffsetField->setLookAndFeel(...); the lists use the process-wide default.

    comboBox_FilterType->setTooltip(TRANS("HRTF set of the binaural rendering"));
    comboBox_BassBoost->setTooltip(TRANS("Low-frequency boost of the output"));
    comboBox_Decoder->setTooltip(TRANS("How the field becomes the ear signals: linear, or parametric (first and second order)"));
    dropZone->setTooltip(TRANS("Drop a SOFA file here to render with its HRTFs"));
    textButtonClear->setTooltip(TRANS("Forget the imported SOFA file and go back to the built-in HRTFs"));
    for (auto* clickable :
         std::initializer_list<juce::Component*>{ comboBox_FilterType.get(), comboBox_InputConfig.get(), comboBox_BassBoost.get(),
                                                  comboBox_Decoder.get(), textButtonClear.get() })
        clickable->setMouseCursor(juce::MouseCursor::PointingHandCursor);

    processor = processorToUse;
    // Added after the importer's label, whose bounds run from x = 33 to 212 and so reach under
    // this button, which starts at x = 160. The later child lies on top and gets the clicks.
    addAndMakeVisible(textButtonHeadphones.get());
    // Calls resized at once, which reaches through the controls' pointers, so everything placed
    // there has to exist by now.
    setSize(panelWidth, panelHeight);

    // "Auto" comes first but keeps the orders' ids 1..3; the list is read by index.
    comboBox_InputConfig->addItem(TRANS("Auto"), autoInputItemId);
    comboBox_InputConfig->addItem(TRANS("ambiX O1"), 1);
    comboBox_InputConfig->addItem(TRANS("ambiX O2"), 2);
    comboBox_InputConfig->addItem(TRANS("ambiX O3"), 3);
    for (int order = Ambisonics::tableOrder + 1; order <= Ambisonics::maxOrder; ++order)
        comboBox_InputConfig->addItem(TRANS("ambiX O<n>").replace("<n>", juce::String(order)), orderItemId(order));
    // The index order is what the other methods rely on: 0 is the automatic choice, 1 to maxOrder
    // are the plain orders, and the next maxOrder entries are the same orders with the pair. If
    // maxOrder were 7, index 8 would be first order with the pair.
    for (int order = 1; order <= Ambisonics::maxOrder; ++order)
        comboBox_InputConfig->addItem(TRANS("ambiX O<n> + head-locked stereo").replace("<n>", juce::String(order)),
                                      headLockedItemId(order));
    refreshInputList();

    comboBox_BassBoost->addItem(TRANS("Off"), 1);
    comboBox_BassBoost->addItem(TRANS("+3 dB"), 2);
    comboBox_BassBoost->addItem(TRANS("+6 dB"), 3);
    comboBox_BassBoost->addItem(TRANS("+9 dB"), 4);
    // The boost setting is itself the list's index, 0 for "Off" and 1 for "+3 dB", and
    // comboBoxChanged hands the index back unchanged. Reordering the items would change what a
    // stored setting means.
    if (processor != nullptr)
        showChoice(*comboBox_BassBoost, shownBassIndex, processor->getSnapshot().bassBoost);

    comboBox_Decoder->addItem(TRANS("Linear"), 1);
    comboBox_Decoder->addItem(TRANS("Parametric"), 2);
    // The enum's number doubles as the index here, so the two items must stay in the order of
    // DecoderMode.
    if (processor != nullptr)
        showChoice(*comboBox_Decoder, shownDecoderIndex, (int) processor->getSnapshot().decoderMode);

    comboBox_FilterType->addItem(TRANS("Stellhorn"), 1);
    comboBox_FilterType->addItem(TRANS("Youtube 360"), 2);
    comboBox_FilterType->addItem(TRANS("Facebook 360"), 3);
    // JUCE does not count a separator as an item. The entry after it is therefore the fourth and
    // has index 3, which customSofaIndex has to match.
    comboBox_FilterType->addSeparator();
    comboBox_FilterType->addItem(TRANS("Custom SOFA"), 4);
    refreshFilterTypeList();

    companionOffsetField->setTextValueSuffix(" ms");
    if (processor != nullptr)
        companionOffsetField->setValue(processor->getSnapshot().companionOffsetMs, juce::dontSendNotification);
    // These fill in the first state, so that the panel need not wait for the first tick of the
    // timer to show it.
    refreshNotes();
    refreshTracker();
    refreshRecording();
    refreshHeadphones();

    // Much of what the panel shows changes without a click in it, such as the order in use, the
    // state of the ports and a running recording, so it is polled every half second.
    startTimer(500);
}

OptionsPanel::~OptionsPanel()
{
    stopTimer();
    companionOffsetField->setLookAndFeel(nullptr); // in case one was assigned above
}

// Puts the new label into the caller's member and returns the bare pointer only so that the call
// can stand inside addAndMakeVisible. Ownership stays with the member, and a label already held
// there would be deleted.
juce::Label* OptionsPanel::makeLabel(std::unique_ptr<juce::Label>& label, const juce::String& name, const juce::String& text,
                                     float fontHeight)
{
    label = std::make_unique<juce::Label>(name, text);
    label->setFont(juce::Font(fontHeight, juce::Font::plain));
    label->setJustificationType(juce::Justification::centredLeft);
    label->setEditable(false, false, false);
    label->setColour(juce::Label::textColourId, juce::Colour(Palette::text));
    label->setColour(juce::TextEditor::textColourId, juce::Colours::black);
    label->setColour(juce::TextEditor::backgroundColourId, juce::Colour(Palette::clear));
    return label.get();
}

// Ownership works as in makeLabel. The panel becomes the list's listener here, and comboBoxChanged
// tells the lists apart by pointer; their component names are all the same and cannot serve for
// that.
juce::ComboBox* OptionsPanel::makeList(std::unique_ptr<juce::ComboBox>& list)
{
    list = std::make_unique<juce::ComboBox>("presetList");
    list->setEditableText(false);
    list->setJustificationType(juce::Justification::centredLeft);
    list->setTextWhenNothingSelected({});
    list->setTextWhenNoChoicesAvailable(TRANS("(no choices)"));
    list->addListener(this);
    return list.get();
}

//==============================================================================
void OptionsPanel::paint(juce::Graphics& g)
{
    // Opaque at the edges, see-through in the middle where the window's picture shows.
    juce::ColourGradient gradient(juce::Colours::black, 20.0f, 140.0f, juce::Colours::black, 500.0f, 140.0f, false);
    // The gradient runs from x = 20 to x = 500, so the middle colour is reached at x = 260. Left
    // of 20 and right of 500 the shade stays black.
    gradient.addColour(0.5, juce::Colour(Palette::panelShadow));
    g.setGradientFill(gradient);
    g.fillRect(0, 0, panelWidth, panelHeight);

    // The two frames hold text, so nothing moving behind them (meters, goniometer)
    // may show through.
    g.setColour(juce::Colour(Palette::panelBody));
    g.fillRect(sofaFrame);
    g.fillRect(settingsFrame);

    g.setColour(juce::Colour(Palette::frame));
    g.drawRect(settingsFrame.toFloat(), 1.0f);
    // The title strip of the settings frame, under its label and the tracker button. The one-pixel
    // line after it, at y = 195, parts the lists and the first two notes from the family note and
    // the sync field.
    g.fillRect(271, 21, 228, 28);
    g.fillRect(320, 195, 130, 1);
}

// All positions are fixed pixels and do not follow the panel's actual size. paint draws its strip
// and its line at fixed numbers too, so a row that moves here has to be checked against them.
void OptionsPanel::resized()
{
    // Four rows of choices 28 px apart, then the notes on them above the line.
    comboBox_InputConfig->setBounds(373, 85, 104, 19);
    label_InputConfig->setBounds(288, 82, 51, 24);
    label_BassBoost->setBounds(288, 110, 74, 24);
    comboBox_BassBoost->setBounds(373, 113, 104, 19);
    comboBox_FilterType->setBounds(373, 57, 104, 19);
    label_FilterType->setBounds(288, 54, 44, 24);
    label_Decoder->setBounds(288, 138, 74, 24);
    comboBox_Decoder->setBounds(373, 141, 104, 19);
    dropZone->setBounds(sofaFrame);
    textButtonClear->setBounds(31, 233, 39, 16);
    label_SofaImporter->setBounds(33, 24, 179, 24);
    label_Settings->setBounds(283, 24, 179, 24);
    label_CompanionOffset->setBounds(288, 217, 90, 24);
    companionOffsetField->setBounds(372, 220, 106, 18);
    label_PortInUse->setBounds(272, 241, 226, 17);
    // The notes are stacked closely: the decoder note takes y = 162 to 176, the rate note 176 to
    // 193, then comes the line at 195 and the family note from 197 to 211. A taller font would
    // need the rows moved.
    label_DecoderNote->setBounds(272, 162, 226, 14);
    label_FamilyNote->setBounds(272, 197, 226, 14);
    label_RateUnsupported->setBounds(272, 176, 226, 17);
    textButtonTracker->setBounds(410, 26, 84, 18);

    textButtonHeadphones->setBounds(160, 26, 84, 18);
    // The areas are placed in the panel, but the coordinates of their children count from the
    // area's own corner. Bounds hold without a parent as well, so showing an area later needs no
    // new layout.
    headphonesArea->setBounds(headphonesFrame);
    textButtonHeadphonesNone->setBounds(12, 8, 50, 20);
    textButtonHeadphonesLoad->setBounds(68, 8, 60, 20);
    toggleHeadphonesBypass->setBounds(140, 7, 80, 22);
    label_HeadphonesName->setBounds(10, 32, 208, 17);
    headphonesPlot->setBounds(8, 52, 212, 118);
    label_HeadphonesNote->setBounds(2, 172, 224, 30);

    trackerArea->setBounds(trackerFrame);
    toggleTrackerEnabled->setBounds(12, 8, 110, 22);
    trackerPortField->setBounds(124, 10, 96, 18);
    label_TrackerConvention->setBounds(12, 40, 60, 22);
    comboBox_TrackerConvention->setBounds(12, 64, 208, 19);
    label_Invert->setBounds(12, 94, 60, 22);
    // The toggles stand at x = 12, 80 and 148, each 66 px wide, which leaves 2 px between
    // neighbours.
    for (int axis = 0; axis < 3; ++axis)
        toggleInvert[(size_t) axis]->setBounds(12 + 68 * axis, 118, 66, 22);
    textButtonRecentre->setBounds(12, 152, 90, 20);
    textButtonRecord->setBounds(110, 152, 110, 20);
    label_RecordStatus->setBounds(2, 172, 224, 14);
    label_TrackerStatus->setBounds(2, 186, 224, 17);
}

//==============================================================================
void OptionsPanel::refreshInputList()
{
    if (processor == nullptr)
        return;

    // Disabled only: a layout that later grows does not bring the choices back
    // until the window opens again. On a head-locked layout the pair's channels
    // are no field's; elsewhere an order with the pair needs two channels after it.
    const int mainInputs = processor->getMainInputChannels();
    const int inputs = SferavoxProcessor::fieldChannelsOf(mainInputs);
    const bool pairLayout = SferavoxProcessor::isHeadLockedLayout(mainInputs);
    for (int order = 1; order <= Ambisonics::maxOrder; ++order)
    {
        const int channels = Ambisonics::channelsForOrder(order);
        // First order is never disabled in this branch, so one plain order stays open to the user
        // however few inputs there are.
        if (order > 1 && inputs < channels)
            comboBox_InputConfig->setItemEnabled(orderItemId(order), false);
        // Example for a layout that is not head-locked: third order has 16 channels and needs 18
        // with the pair, so 16 inputs rule the pair variant out. On a head-locked layout the pair
        // is already taken off `inputs`, and the field's channels alone decide.
        if (pairLayout ? (order > 1 && inputs < channels) : mainInputs < channels + 2)
            comboBox_InputConfig->setItemEnabled(headLockedItemId(order), false);
    }
    const auto view = processor->getSnapshot();
    // A list compares its text with the selected item's: the item shown is selected
    // again under its new text.
    const auto automatic = automaticInputText(mainInputs, view.inputOrderInUse);
    // The text is written only when it differs, so an ordinary poll leaves the items as they are.
    if (comboBox_InputConfig->getItemText(0) != automatic)
    {
        // This has to be asked before the text changes. Afterwards the text on show no longer
        // matches the item, and getSelectedId would answer 0.
        const bool automaticShown = comboBox_InputConfig->getSelectedId() == autoInputItemId;
        comboBox_InputConfig->changeItemText(autoInputItemId, automatic);
        if (automaticShown)
            comboBox_InputConfig->setSelectedId(autoInputItemId, juce::dontSendNotification);
    }
    comboBox_InputConfig->setTooltip(describeInput());

    const int format = view.inputOrder;
    // Order numbers count from 0. Number 1, second order, gives index 2, or 2 + maxOrder with the
    // pair. The automatic choice is index 0 whatever the pair flag says.
    const int index = SferavoxProcessor::isAutomaticInputOrder(format) ? 0 : format + 1 + (view.headLocked ? Ambisonics::maxOrder : 0);
    showChoice(*comboBox_InputConfig, shownInputIndex, index);
}

juce::String OptionsPanel::automaticInputText(int mainInputs, int orderInUse)
{
    // The automatic choice names the layout it recognised when that holds the pair,
    // and otherwise the order it follows once that is above the third.
    if (! SferavoxProcessor::isHeadLockedLayout(mainInputs))
    {
        // The order counts from 0: 2, the third order, still reads "Auto", while 3 reads "Auto
        // (O4)" if maxOrder allows it. A number at or past maxOrder also falls back to the plain
        // text.
        if (orderInUse < Ambisonics::tableOrder || orderInUse >= Ambisonics::maxOrder)
            return TRANS("Auto");
        return TRANS("Auto (O<n>)").replace("<n>", juce::String(orderInUse + 1));
    }
    const int order = SferavoxProcessor::inputOrderForChannelCount(mainInputs) + 1;
    return TRANS("Auto (O<n> + head-locked)").replace("<n>", juce::String(order));
}

// An empty result means that there is nothing to note. The limit concerns the built-in sets only,
// so an imported file lifts it, but only while it is both chosen and loaded; refreshFilterTypeList
// applies the same test.
juce::String OptionsPanel::describeFamilyLimit(const ProcessorSnapshot& view)
{
    const bool builtIn = ! (view.hrirSource == (int) HrirSource::CustomSofa && view.sofaLoaded);
    if (! builtIn || view.inputOrderInUse < Ambisonics::tableOrder)
        return {};
    if (view.filterFamily == Youtube360)
        return TRANS("Youtube 360 is made up to third order");
    if (view.filterFamily == Facebook360)
        return TRANS("Facebook 360 is made up to third order");
    return {};
}

// Needs a processor: the pointer is used unchecked, and both callers have already returned when it
// is null.
juce::String OptionsPanel::describeInput() const
{
    // What plays: the order in use, and where the pair comes from.
    const auto view = processor->getSnapshot();
    auto text = TRANS("Ambisonic order of the input (ambiX). Plays ambiX O<n>").replace("<n>", juce::String(view.inputOrderInUse + 1));
    if (SferavoxProcessor::isAutomaticInputOrder(view.inputOrder))
        text << TRANS(" (following the signal)");
    const int pair = processor->getPairChannelInUse();
    // The channel counts from 0 and is negative when the main input supplies no pair. The text
    // counts from 1, so 16 is shown as channels 17 and 18.
    if (pair >= 0)
        text << TRANS(" with head-locked stereo from channels <l> and <r>")
                    .replace("<l>", juce::String(pair + 1))
                    .replace("<r>", juce::String(pair + 2));
    // Both sources can be present at once. When the channels have been named already, the bus is
    // joined on with "and"; otherwise this part has to introduce the head-locked stereo itself.
    if (processor->isHeadLockedBusEnabled())
        text << (pair >= 0 ? TRANS(" and from the Head-locked input") : TRANS(" with head-locked stereo from the Head-locked input"));
    return text;
}

// Index 0 stands for the remaining built-in family and for a custom source whose file is not
// loaded, unless one of the other two families is set. comboBoxChanged holds the opposite mapping,
// so the two have to change together.
void OptionsPanel::refreshFilterTypeList()
{
    if (processor == nullptr)
        return;

    const auto view = processor->getSnapshot();
    int index = 0;
    if (view.hrirSource == (int) HrirSource::CustomSofa && view.sofaLoaded)
        index = customSofaIndex;
    else if (view.filterFamily == Youtube360)
        index = 1;
    else if (view.filterFamily == Facebook360)
        index = 2;
    showChoice(*comboBox_FilterType, shownFilterTypeIndex, index);
}

// `shown` is the index last written or handled for this list, one variable per list. Example: it
// is 1 and the user picks index 3. Until comboBoxChanged has stored the 3, a poll finds 3 against
// 1 and leaves the list alone; after that the list follows the processor again.
void OptionsPanel::showChoice(juce::ComboBox& box, int& shown, int index)
{
    // Keys and the pop-up notify asynchronously: a list whose selection is not the
    // one last shown or handled holds a choice of the user's still on its way, and
    // writing over it would undo that choice.
    if (box.getSelectedItemIndex() != shown)
        return;
    box.setSelectedItemIndex(index, juce::dontSendNotification);
    // What the list shows, which for an index it has no item for is nothing: keeping
    // that index instead would look like a choice on its way for ever after.
    shown = box.getSelectedItemIndex();
}

void OptionsPanel::timerCallback()
{
    // A hidden panel does no work. The timer keeps running, so the first tick after the panel is
    // shown brings it up to date.
    if (! isVisible() || processor == nullptr)
        return;

    const auto view = processor->getSnapshot();
    // A list with its pop-up open is skipped, here and for the others below, so that its items and
    // selection do not change while the user is choosing. The next tick after the pop-up closes
    // catches up.
    if (! comboBox_InputConfig->isPopupActive())
        refreshInputList();
    if (! comboBox_FilterType->isPopupActive())
        refreshFilterTypeList();
    if (! comboBox_BassBoost->isPopupActive())
        showChoice(*comboBox_BassBoost, shownBassIndex, view.bassBoost);
    if (! comboBox_Decoder->isPopupActive())
        showChoice(*comboBox_Decoder, shownDecoderIndex, (int) view.decoderMode);

    // The imported set can be picked only while a file is loaded. setItemEnabled wants an id, not
    // an index, hence the detour through getItemId.
    comboBox_FilterType->setItemEnabled(comboBox_FilterType->getItemId(customSofaIndex), view.sofaLoaded);
    dropZone->refreshText();
    companionOffsetField->setValue(view.companionOffsetMs, juce::dontSendNotification);
    refreshNotes();
    refreshTracker();
    refreshRecording();
    refreshHeadphones();
}

namespace
{
// Compares exactly, with no tolerance. That is enough because the plotted copy is assigned from
// the processor's own data, so an unchanged correction has equal numbers. A NaN among them would
// count as a change at every call.
bool sameEqualisation(const HeadphoneEqualisation& a, const HeadphoneEqualisation& b)
{
    if (a.sampleRate != b.sampleRate || a.outputGain != b.outputGain || a.fir != b.fir)
        return false;
    for (size_t ear = 0; ear < a.biquads.size(); ++ear)
    {
        const auto &x = a.biquads[ear], &y = b.biquads[ear];
        // The sizes must agree before the loop, which indexes both lists by the length of the
        // first.
        if (x.size() != y.size())
            return false;
        for (size_t i = 0; i < x.size(); ++i)
            if (x[i].b0 != y[i].b0 || x[i].b1 != y[i].b1 || x[i].b2 != y[i].b2 || x[i].a1 != y[i].a1 || x[i].a2 != y[i].a2)
                return false;
    }
    return true;
}
} // namespace

// Reads the correction's state back from the processor, so the name, the bypass, the note and the
// plot show what it holds and not what was last clicked.
void OptionsPanel::refreshHeadphones()
{
    if (processor == nullptr)
        return;

    const auto info = processor->getHeadphoneCorrectionInfo();
    label_HeadphonesName->setText(info.loaded ? info.name : TRANS("None"), juce::dontSendNotification);
    label_HeadphonesName->setTooltip(info.loaded ? info.name : juce::String());
    // With a notification this would land in buttonClicked and send the state straight back to the
    // processor.
    toggleHeadphonesBypass->setToggleState(info.bypassed, juce::dontSendNotification);
    juce::String note;
    // There is room for one note, and a failure goes before the level notice. Reductions below
    // 0.05 dB give no note, since one decimal would show them as 0.0; 0.26 is shown as 0.3.
    if (info.failureReason.isNotEmpty())
        note = TRANS("Not loaded: <reason>").replace("<reason>", info.failureReason);
    else if (info.loaded && info.levelReductionDb >= 0.05)
        note =
            TRANS("The output is lowered by <x> dB so the correction cannot clip.").replace("<x>", juce::String(info.levelReductionDb, 1));
    label_HeadphonesNote->setText(note, juce::dontSendNotification);
    label_HeadphonesNote->setTooltip(note);
    // The curves are computed only when the correction changed.
    if (! sameEqualisation(info.equalisation, plottedEqualisation))
    {
        // The copy has to move along with the plot. If it stayed behind, each poll would find a
        // difference and compute the curves again.
        plottedEqualisation = info.equalisation;
        headphonesPlot->setEqualisation(plottedEqualisation);
    }
}

// A cancelled chooser gives an empty File, and then nothing is loaded. The refresh runs in either
// case; a load that failed shows up through the failure reason in the correction's info.
void OptionsPanel::loadHeadphonesFrom(const juce::File& chosen)
{
    if (processor != nullptr && chosen != juce::File())
        processor->loadHeadphoneCorrection(chosen.getFullPathName());
    refreshHeadphones();
}

void OptionsPanel::refreshRecording()
{
    if (processor == nullptr)
        return;

    // The recording goes on while the window is closed, so the text is read back.
    const auto& recorder = processor->getHeadPathRecorder();
    const bool recording = recorder.isRecording();
    // The dots belong to the second text alone, because + binds tighter than ?:. They announce the
    // file chooser that a click opens, whereas stopping acts at once.
    textButtonRecord->setButtonText(recording ? TRANS("Stop recording") : TRANS("Record head path") + juce::String::fromUTF8("\u2026"));
    const auto problem = recorder.getLastError();
    juce::String note;
    // The recorder's last error goes before the recording text, so an error is visible even while
    // isRecording is true.
    if (problem.isNotEmpty())
        note = problem;
    else if (recording)
        note = TRANS("Recording to <file>").replace("<file>", recorder.getTarget().getFileName());
    label_RecordStatus->setText(note, juce::dontSendNotification);
    // The note has only the file's name, or the error, so the full path goes into the tooltip. In
    // the idle state the tooltip is emptied.
    label_RecordStatus->setTooltip(recording || problem.isNotEmpty() ? recorder.getTarget().getFullPathName() : juce::String());
}

// Starts recording at once when no file would be replaced, and asks first otherwise. An empty
// File, from a cancelled chooser, only brings the button and the note up to date.
void OptionsPanel::recordHeadPathTo(const juce::File& chosen)
{
    if (processor == nullptr || chosen == juce::File())
        return refreshRecording();

    // The check, the question and the start all use the name returned here, so the file the user
    // is asked about is the one that gets written.
    const auto target = HeadPathRecorder::fileToWrite(chosen);
    if (! HeadPathRecorder::wouldReplace(target))
    {
        // What came of the start is not examined here. refreshRecording reads the recorder's state
        // and last error and shows either one.
        processor->getHeadPathRecorder().start(target);
        return refreshRecording();
    }

    replaceQuestion = std::make_unique<juce::AlertWindow>(TRANS("Replace <file>?").replace("<file>", target.getFileName()),
                                                          TRANS("<file> already exists in <folder>. Recording replaces what it holds.")
                                                              .replace("<file>", target.getFileName())
                                                              .replace("<folder>", target.getParentDirectory().getFullPathName()),
                                                          juce::MessageBoxIconType::WarningIcon, this);
    replaceQuestion->addButton(TRANS("Replace"), 1);
    replaceQuestion->addButton(TRANS("Cancel"), 0, juce::KeyPress(juce::KeyPress::escapeKey));
    // Returns at once; the answer arrives in the callback. The last argument, false, leaves
    // deleting the window to replaceQuestion, which owns it. With true JUCE would delete it as
    // well.
    replaceQuestion->enterModalState(true,
                                     juce::ModalCallbackFunction::create(
                                         [safeThis = juce::Component::SafePointer<OptionsPanel>(this), target](int answer)
                                         {
                                             // The panel may have been deleted while the question
                                             // was open. The pointer is null then, and no member
                                             // may be touched.
                                             if (safeThis == nullptr)
                                                 return;
                                             safeThis->replaceQuestion.reset();
                                             // Only the Replace button answers 1; Cancel and the
                                             // escape key give 0 and leave the file as it is.
                                             // `target` was captured by value, since the function
                                             // that asked has long returned.
                                             if (answer == 1 && safeThis->processor != nullptr)
                                                 safeThis->processor->getHeadPathRecorder().start(target);
                                             safeThis->refreshRecording();
                                         }),
                                     false);
}

void OptionsPanel::refreshTracker()
{
    if (processor == nullptr)
        return;

    const auto& tracker = processor->getTracker();
    toggleTrackerEnabled->setToggleState(processor->isTrackerEnabled(), juce::dontSendNotification);
    // The field is left alone while it is held with the mouse or has the keyboard, as a poll could
    // otherwise take away a number being typed. The argument true includes the field's children,
    // where the text box and the buttons are.
    if (! trackerPortField->isMouseButtonDown(true) && ! trackerPortField->hasKeyboardFocus(true))
        trackerPortField->setValue(processor->getTrackerPort(), juce::dontSendNotification);
    if (! comboBox_TrackerConvention->isPopupActive())
        showChoice(*comboBox_TrackerConvention, shownConventionIndex, tracker.getConvention());
    // The names are longer than the list is wide.
    comboBox_TrackerConvention->setTooltip(TRANS("The tracker's axes: ") + comboBox_TrackerConvention->getText());
    for (int axis = 0; axis < 3; ++axis)
        toggleInvert[(size_t) axis]->setToggleState(tracker.isInverted(axis), juce::dontSendNotification);

    // The port opens at the host's prepare, so the state may change while shown.
    const auto port = juce::String(processor->getTrackerPort());
    juce::String note;
    // The switch is tested first, because the port's status is of interest only while the tracker
    // is enabled. The last case is an enabled tracker whose port is neither open nor blocked.
    if (! processor->isTrackerEnabled())
        note = TRANS("Off");
    else if (tracker.getStatus() == CompanionLink::Status::portInUse)
        note = TRANS("UDP port <port> in use by another program").replace("<port>", port);
    else if (tracker.getStatus() == CompanionLink::Status::listening)
        note = TRANS("Listening on UDP port <port>").replace("<port>", port);
    else
        note = TRANS("Listens on UDP port <port> while the host plays").replace("<port>", port);
    label_TrackerStatus->setText(note, juce::dontSendNotification);
}

// Each note is worked out from the processor's present state, so calling this again at any time
// does no harm. It runs on every tick and right after a change of decoder.
void OptionsPanel::refreshNotes()
{
    if (processor == nullptr)
        return;

    // The link binds at the first prepare, so the status can change while the
    // window is open.
    const auto& link = processor->getLink();
    const bool portInUse = link.getStatus() == CompanionLink::Status::portInUse;
    // The text is written only while the port is blocked. When the label is hidden it keeps its
    // old text, which nobody sees.
    if (portInUse)
        label_PortInUse->setText(TRANS("UDP port <port> in use by another program").replace("<port>", juce::String(link.getLocalPort())),
                                 juce::dontSendNotification);
    label_PortInUse->setVisible(portInUse);

    // Outside 8..384 kHz the nearest band's filters play unconverted.
    const auto view = processor->getSnapshot();
    const bool unsupported = ! view.rateSupported;
    if (unsupported)
        label_RateUnsupported->setText(TRANS("Sample rate <rate> Hz not supported").replace("<rate>", juce::String(view.sampleRateHz)),
                                       juce::dontSendNotification);
    label_RateUnsupported->setTooltip(unsupported ? TRANS("The built-in HRTFs are made for 8 to 384 kHz") : juce::String());
    label_RateUnsupported->setVisible(unsupported);

    // The order in use moves with the signal while the order is automatic.
    const bool decoderNote = view.decoderMode == DecoderMode::parametric && view.inputOrderInUse >= 2;
    // The order counts from 0, so 2 is the third order and 3 gives "Order 4 plays linear." The
    // text is set even while the note is hidden, and the right one is there when it appears.
    label_DecoderNote->setText(view.inputOrderInUse <= 2
                                   ? TRANS("Third order plays linear.")
                                   : TRANS("Order <n> plays linear.").replace("<n>", juce::String(view.inputOrderInUse + 1)),
                               juce::dontSendNotification);
    label_DecoderNote->setVisible(decoderNote);

    // A family made only up to third order plays its third-order set for the lower
    // channels of a higher order; its note has the row under the line.
    const auto limit = describeFamilyLimit(view);
    const auto limitTip =
        limit.isEmpty() ? juce::String() : limit + TRANS(": orders above play its third-order set for the lower channels");
    label_FamilyNote->setText(limit, juce::dontSendNotification);
    label_FamilyNote->setTooltip(limitTip);
    label_FamilyNote->setVisible(limit.isNotEmpty());
    comboBox_FilterType->setTooltip(limitTip.isEmpty() ? TRANS("HRTF set of the binaural rendering")
                                                       : TRANS("HRTF set of the binaural rendering. ") + limitTip);
}

void OptionsPanel::comboBoxChanged(juce::ComboBox* comboBoxThatHasChanged)
{
    if (processor == nullptr)
        return;

    // -1 when the list has nothing selected.
    const int index = comboBoxThatHasChanged->getSelectedItemIndex();
    // Stored before the branches, some of which return early. A list left out here would look to
    // showChoice as if its choice were still on the way, and polls would stop updating it.
    for (auto [box, shown] :
         { std::pair{ comboBox_InputConfig.get(), &shownInputIndex }, std::pair{ comboBox_FilterType.get(), &shownFilterTypeIndex },
           std::pair{ comboBox_BassBoost.get(), &shownBassIndex }, std::pair{ comboBox_Decoder.get(), &shownDecoderIndex },
           std::pair{ comboBox_TrackerConvention.get(), &shownConventionIndex } })
        if (box == comboBoxThatHasChanged)
            *shown = index;

    if (comboBoxThatHasChanged == comboBox_TrackerConvention.get())
    {
        if (index >= 0)
            processor->getTracker().setConvention(index);
        return;
    }

    if (comboBoxThatHasChanged == comboBox_InputConfig.get())
    {
        // The opposite of the mapping in refreshInputList: index 1 is order number 0, first order,
        // and firstHeadLockedIndex is the same order with the pair. The second range ends after
        // maxOrder entries, and an index outside both changes nothing.
        if (index >= 0 && index < firstHeadLockedIndex)
            processor->chooseInputFormat(index - 1); // "Auto" is -1
        else if (index >= firstHeadLockedIndex && index < firstHeadLockedIndex + Ambisonics::maxOrder)
            processor->chooseInputFormat(index - firstHeadLockedIndex, true);
        // The tooltip says what is playing, so it is renewed here and not left until the next
        // tick.
        if (index >= 0)
            comboBox_InputConfig->setTooltip(describeInput());
    }
    else if (comboBoxThatHasChanged == comboBox_BassBoost.get())
    {
        processor->setBassBoost(index);
    }
    else if (comboBoxThatHasChanged == comboBox_Decoder.get())
    {
        if (index >= 0)
        {
            processor->chooseDecoder(index == (int) DecoderMode::parametric ? DecoderMode::parametric : DecoderMode::linear);
            // The decoder note depends on the mode just chosen.
            refreshNotes();
        }
    }
    else if (comboBoxThatHasChanged == comboBox_FilterType.get())
    {
        // Without this test an empty selection would fall through to the last line and choose the
        // first family.
        if (index < 0 || index > customSofaIndex)
            return;

        if (index == customSofaIndex)
            processor->chooseLoadedSofa();
        else
            processor->chooseFilterFamily(index == 1 ? Youtube360 : index == 2 ? Facebook360 : Stellhorn);
    }
}

// The buttons handled before the null check act through the panel's own children, so the two
// overlay areas open and close without a processor as well. Everything after the check needs one.
void OptionsPanel::buttonClicked(juce::Button* buttonThatWasClicked)
{
    if (buttonThatWasClicked == textButtonClear.get())
        dropZone->clearSofa();
    else if (buttonThatWasClicked == textButtonHeadphones.get())
    {
        // Adding the area again puts it above its siblings, which is how it covers them. Removing
        // only detaches it: the unique_ptr still owns it, and its controls keep their state.
        if (textButtonHeadphones->getToggleState())
            addAndMakeVisible(headphonesArea.get());
        else
            removeChildComponent(headphonesArea.get());
    }
    else if (buttonThatWasClicked == textButtonTracker.get())
    {
        if (textButtonTracker->getToggleState())
            addAndMakeVisible(trackerArea.get());
        else
            removeChildComponent(trackerArea.get());
    }

    if (processor == nullptr)
        return;
    if (buttonThatWasClicked == textButtonHeadphonesNone.get())
        processor->clearHeadphoneCorrection();
    else if (buttonThatWasClicked == toggleHeadphonesBypass.get())
        processor->setHeadphoneCorrectionBypassed(toggleHeadphonesBypass->getToggleState());
    else if (buttonThatWasClicked == textButtonHeadphonesLoad.get() && headphonesChooser == nullptr)
    {
        // The chooser outlives this call, so it is kept in a member. While the member is set a
        // further click on Load does nothing, and the callback clears it when the dialog is done.
        headphonesChooser = std::make_unique<juce::FileChooser>(TRANS("Choose a headphone correction"), juce::File(), "*.txt;*.wav;*.sofa");
        headphonesChooser->launchAsync(juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectFiles,
                                       [safeThis = juce::Component::SafePointer<OptionsPanel>(this)](const juce::FileChooser& chooser)
                                       {
                                           // The dialog can outlast the panel, for instance when
                                           // the window is closed meanwhile.
                                           if (safeThis == nullptr)
                                               return;
                                           const auto chosen = chooser.getResult();
                                           safeThis->loadHeadphonesFrom(chosen);
                                           safeThis->headphonesChooser.reset(); // after the last use of `chooser`, which it owns
                                       });
    }
    // These two act at once, so their effect is read back here. Loading does its own refresh when
    // the chooser has answered.
    if (buttonThatWasClicked == textButtonHeadphonesNone.get() || buttonThatWasClicked == toggleHeadphonesBypass.get())
        refreshHeadphones();
    if (buttonThatWasClicked == toggleTrackerEnabled.get())
        processor->setTrackerEnabled(toggleTrackerEnabled->getToggleState());
    else if (buttonThatWasClicked == textButtonRecentre.get())
        processor->getTracker().recentre();
    else if (buttonThatWasClicked == textButtonRecord.get())
    {
        auto& recorder = processor->getHeadPathRecorder();
        if (recorder.isRecording())
        {
            recorder.stop();
        }
        else
        {
            const auto previous = recorder.getTarget();
            // The dialog opens at the recorder's last target, or at head-path.csv in the home
            // folder when there has been none.
            const auto start = previous != juce::File()
                                   ? previous
                                   : juce::File::getSpecialLocation(juce::File::userHomeDirectory).getChildFile("head-path.csv");
            recordChooser = std::make_unique<juce::FileChooser>(TRANS("Record head path"), start, "*.csv");
            // No overwrite warning here: recordHeadPathTo asks about the file it will write.
            constexpr int chooserFlags = juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::canSelectFiles;
            recordChooser->launchAsync(chooserFlags,
                                       [safeThis = juce::Component::SafePointer<OptionsPanel>(this)](const juce::FileChooser& chooser)
                                       {
                                           // The result is an empty File after a cancel, which
                                           // recordHeadPathTo accepts.
                                           if (safeThis != nullptr)
                                               safeThis->recordHeadPathTo(chooser.getResult());
                                       });
        }
        // Shows a stop immediately. For a new recording the dialog has only just been launched,
        // and the text changes later, through recordHeadPathTo.
        refreshRecording();
    }
    for (int axis = 0; axis < 3; ++axis)
        if (buttonThatWasClicked == toggleInvert[(size_t) axis].get())
            processor->getTracker().setInverted(axis, toggleInvert[(size_t) axis]->getToggleState());
    // Runs after a click on any of the buttons when there is a processor. It only reads the
    // tracker's state, so for the buttons that have nothing to do with the tracker it changes
    // nothing.
    refreshTracker();
}

// Only the user's changes arrive here, since the refresh methods set both fields without
// notification. The fields have a step of 1, so the casts to int lose no fraction.
void OptionsPanel::sliderValueChanged(juce::Slider* sliderThatWasMoved)
{
    if (sliderThatWasMoved == companionOffsetField.get() && processor != nullptr)
        processor->setCompanionOffsetMs((int) companionOffsetField->getValue());
    if (sliderThatWasMoved == trackerPortField.get() && processor != nullptr)
    {
        processor->setTrackerPort((int) trackerPortField->getValue());
        // The status text names the port, so it is renewed together with the number.
        refreshTracker();
    }
}
