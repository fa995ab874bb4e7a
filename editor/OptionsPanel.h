#pragma once

#include "editor/HeadphoneResponsePlot.h"
#include "editor/SofaDropZone.h"
#include "engine/Ambisonics.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <memory>

class SferavoxProcessor;
struct ProcessorSnapshot;

// The settings panel of the plug-in window: the SOFA importer on the left, the
// HRTF set, input format (the order, with or without the head-locked stereo pair;
// the list's tooltip says what plays), bass boost, decoder and companion-player
// time offset on the right. Every choice goes straight into the processor; a 500 ms timer reads
// the processor back while the panel is visible, so changes made elsewhere show up.
// Under the decoder a note tells when the parametric decoder is chosen but third
// order plays, which keeps the linear decoder; under the companion-player offset
// one tells when another program holds the link's UDP port (the player's messages
// cannot arrive then). The "Head tracker" button in the settings' title shows the
// tracker's settings over the settings frame instead: listening on/off, its UDP
// port, the axis convention, inverted axes, Recentre, a note on the port's state,
// and the button that records the head's path to a CSV file (a save dialog picks
// it) with a note on the recording under it. The "Headphones" button in the SOFA
// importer's title likewise shows the headphone correction over the importer:
// "None", "Load..." (a file chooser for .txt, .wav and .sofa), Bypass, the
// correction's name, a plot of its response per ear and a note when the level
// guard lowers the output or a load failed (the reason).
//
// Threads: the message thread only (construction, painting, the timer and the
// listener callbacks). The SOFA import itself runs on the drop zone's loader.
class OptionsPanel : public juce::Component,
                     public juce::Timer,
                     public juce::ComboBox::Listener,
                     public juce::Button::Listener,
                     public juce::Slider::Listener
{
public:
    explicit OptionsPanel(SferavoxProcessor* processorToUse);
    ~OptionsPanel() override;

    void paint(juce::Graphics& g) override;
    void resized() override;

    void timerCallback() override;
    void comboBoxChanged(juce::ComboBox* comboBoxThatHasChanged) override;
    void buttonClicked(juce::Button* buttonThatWasClicked) override;
    void sliderValueChanged(juce::Slider* sliderThatWasMoved) override;

    void refreshInputList();
    void refreshFilterTypeList();
    void refreshNotes();

    // Item index of "Custom SOFA" in the HRTF list.
    static constexpr int customSofaIndex = 3;
    // Item id of "Auto" in the input list, which it heads; the orders keep ids 1..3.
    static constexpr int autoInputItemId = 4;
    // Ids of "ambiX O1..O3 + head-locked stereo", which follow the orders.
    static constexpr int firstHeadLockedItemId = 5;
    // Ids of "ambiX O4..O7" and of their "+ head-locked stereo", which came later.
    static constexpr int firstHigherOrderItemId = 8;
    static constexpr int firstHigherHeadLockedItemId = 12;
    // The list reads: "Auto", the orders 1..7, then the orders 1..7 with the pair.
    static constexpr int firstHeadLockedIndex = 1 + Ambisonics::maxOrder;
    // The item ids of order 1..7 alone and with the pair.
    static constexpr int orderItemId(int order) noexcept
    {
        return order <= Ambisonics::tableOrder ? order : firstHigherOrderItemId + order - Ambisonics::tableOrder - 1;
    }
    static constexpr int headLockedItemId(int order) noexcept
    {
        return order <= Ambisonics::tableOrder ? firstHeadLockedItemId + order - 1
                                               : firstHigherHeadLockedItemId + order - Ambisonics::tableOrder - 1;
    }
    // The note under the lists when the family playing is made only up to third
    // order and a higher order plays; empty otherwise.
    static juce::String describeFamilyLimit(const ProcessorSnapshot& view);
    // The automatic choice's text for a main bus of this many channels and the order
    // in use (0..6): "Auto", "Auto (O<n>)" while it follows an order above the
    // third, or for a layout with the head-locked pair the layout it recognised.
    static juce::String automaticInputText(int mainInputs, int orderInUse = 0);
    // The input list's tooltip: the order that plays and where the pair comes from.
    juce::String describeInput() const;
    static constexpr int panelWidth = 520;
    // At the window's y = 30 the panel ends at y = 298, above the knob captions.
    static constexpr int panelHeight = 268;
    // The drop zone's frame and the settings' frame, both filled opaque.
    static inline const juce::Rectangle<int> sofaFrame{ 20, 20, 230, 240 };
    static inline const juce::Rectangle<int> settingsFrame{ 270, 20, 230, 240 };

    std::unique_ptr<juce::ComboBox> comboBox_InputConfig;
    std::unique_ptr<juce::Label> label_InputConfig;
    std::unique_ptr<juce::Label> label_BassBoost;
    std::unique_ptr<juce::ComboBox> comboBox_BassBoost;
    std::unique_ptr<juce::ComboBox> comboBox_FilterType;
    std::unique_ptr<juce::Label> label_FilterType;
    std::unique_ptr<juce::Label> label_Decoder;
    std::unique_ptr<juce::ComboBox> comboBox_Decoder; // items in DecoderMode's order
    std::unique_ptr<SofaDropZone> dropZone;
    std::unique_ptr<juce::TextButton> textButtonClear;
    std::unique_ptr<juce::Label> label_SofaImporter;
    std::unique_ptr<juce::Label> label_Settings;
    std::unique_ptr<juce::Label> label_CompanionOffset;
    std::unique_ptr<juce::Slider> companionOffsetField;
    std::unique_ptr<juce::Label> label_PortInUse;        // shown only while the port is taken
    std::unique_ptr<juce::Label> label_RateUnsupported;  // shown only at a rate outside 8..384 kHz
    std::unique_ptr<juce::Label> label_DecoderNote;      // shown only while parametric is chosen and third order or above plays
    std::unique_ptr<juce::Label> label_FamilyNote;       // shown only while a third-order family plays a higher order
    std::unique_ptr<juce::TextButton> textButtonTracker; // shows and hides trackerArea

    // The head tracker's settings, children of trackerArea, which is the panel's
    // child (on top of all others) only while the tracker button is down.
    std::unique_ptr<juce::Component> trackerArea;
    std::unique_ptr<juce::ToggleButton> toggleTrackerEnabled;
    std::unique_ptr<juce::Slider> trackerPortField;
    std::unique_ptr<juce::Label> label_TrackerConvention;
    std::unique_ptr<juce::ComboBox> comboBox_TrackerConvention;
    std::unique_ptr<juce::Label> label_Invert;
    std::array<std::unique_ptr<juce::ToggleButton>, 3> toggleInvert; // yaw, pitch, roll
    std::unique_ptr<juce::TextButton> textButtonRecentre;
    std::unique_ptr<juce::Label> label_TrackerStatus;
    std::unique_ptr<juce::TextButton> textButtonRecord; // starts (through a save dialog) and stops recording
    std::unique_ptr<juce::Label> label_RecordStatus;    // the file recorded to, or why it could not be

    void refreshTracker();
    // Selects `index` in `box` unless a choice of the user's there has not been
    // handled yet; `shown` is the index last shown or handled.
    static void showChoice(juce::ComboBox& box, int& shown, int index);
    void refreshRecording();
    // What the save dialog does with the file chosen: records to the file that name
    // stands for (HeadPathRecorder::fileToWrite), or shows why not. When that file
    // exists, replaceQuestion asks first; the dialog itself does not ask, since it
    // would ask about the name typed rather than the file written.
    void recordHeadPathTo(const juce::File& chosen);
    std::unique_ptr<juce::AlertWindow> replaceQuestion; // open while it waits for an answer
    static inline const juce::Rectangle<int> trackerFrame{ 271, 49, 228, 210 };

    // The headphone correction, children of headphonesArea, which is the panel's
    // child only while the headphones button is down.
    std::unique_ptr<juce::TextButton> textButtonHeadphones; // shows and hides headphonesArea
    std::unique_ptr<juce::Component> headphonesArea;
    std::unique_ptr<juce::TextButton> textButtonHeadphonesNone;
    std::unique_ptr<juce::TextButton> textButtonHeadphonesLoad;
    std::unique_ptr<juce::ToggleButton> toggleHeadphonesBypass;
    std::unique_ptr<juce::Label> label_HeadphonesName;
    std::unique_ptr<HeadphoneResponsePlot> headphonesPlot;
    std::unique_ptr<juce::Label> label_HeadphonesNote; // the level guard's lowering, or why a load failed
    void refreshHeadphones();
    // What the file chooser does with the file chosen (nothing for none).
    void loadHeadphonesFrom(const juce::File& chosen);
    static inline const juce::Rectangle<int> headphonesFrame{ 21, 49, 228, 210 };

private:
    // The list indices last shown or handled (see showChoice); -1 is the empty list.
    int shownInputIndex = -1, shownFilterTypeIndex = -1, shownBassIndex = -1, shownDecoderIndex = -1, shownConventionIndex = -1;

    juce::Label* makeLabel(std::unique_ptr<juce::Label>& label, const juce::String& name, const juce::String& text, float fontHeight);
    juce::ComboBox* makeList(std::unique_ptr<juce::ComboBox>& list);

    SferavoxProcessor* processor = nullptr;
    std::unique_ptr<juce::FileChooser> recordChooser; // alive while its dialog is open
    std::unique_ptr<juce::FileChooser> headphonesChooser;
    HeadphoneEqualisation plottedEqualisation; // what headphonesPlot shows

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(OptionsPanel)
};
