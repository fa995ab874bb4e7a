#pragma once

#include "editor/AboutPanel.h"
#include "editor/HeadView.h"
#include "editor/Lissajous.h"
#include "editor/LoudnessReadout.h"
#include "editor/OptionsPanel.h"
#include "editor/SferavoxLookAndFeel.h"
#include "editor/VuMeter.h"
#include "processor/ProcessorSnapshot.h"

#include <juce_audio_processors/juce_audio_processors.h>

class SferavoxProcessor;

// A rotary knob dragged vertically that, with the component property "endless"
// set, wraps around by whole turns instead of stopping at the ends of its range.
// Dragging with Shift held moves it fineDragFactor times slower.
//
// Threads: message thread only.
class EndlessSlider : public juce::Slider
{
public:
    explicit EndlessSlider(const juce::String& name) : juce::Slider(name) {}

    static double wrapProportion(double proportion);
    static constexpr double fineDragFactor = 10.0;

    void mouseDown(const juce::MouseEvent& event) override;
    void mouseDrag(const juce::MouseEvent& event) override;

private:
    bool isEndless() const;
    double proportionAtMouseDown = 0.0;
    float mouseDownY = 0.0f;
    bool fineAtAnchor = false;
};

// The plug-in window: a fixed 520 x 394 picture with five knobs, meters, the head
// and goniometer views, the output's loudness, the options and welcome panels. It holds no audio state:
// it reads the processor on a 50 ms timer and writes parameters through the
// host-notifying calls.
//
// Threads: message thread only (the head view renders on its own GL thread and
// reads only its atomic fields).
class SferavoxEditor : public juce::AudioProcessorEditor, public juce::Timer, public juce::Button::Listener, public juce::Slider::Listener
{
public:
    explicit SferavoxEditor(SferavoxProcessor& processor);
    ~SferavoxEditor() override;

    void paint(juce::Graphics& g) override;
    void resized() override;
    void timerCallback() override;
    void buttonClicked(juce::Button* button) override;
    void sliderValueChanged(juce::Slider* slider) override;
    void sliderDragStarted(juce::Slider* slider) override;
    void sliderDragEnded(juce::Slider* slider) override;

    void applyViewMode();
    void updateHrtfDisplay();

    static juce::String inputFormatLabelName(int inputFormat);

    SferavoxProcessor& processor;

private:
    // What the meters, the goniometer and the set's logo show: the processor's
    // snapshot, taken anew at each tick.
    ProcessorSnapshot shown;

    // One process-wide look of the plug-in, the desktop default while a window is
    // open; first so that it outlives every component here.
    juce::SharedResourcePointer<DefaultLookAndFeel> brightfoldLook;

public:
    std::unique_ptr<OptionsPanel> optionsPanel;
    std::unique_ptr<AboutPanel> aboutPanel;
    bool watchShaderSupport = false;
    int viewMode = 0;
    bool viewRefreshPending = false;
    int shownInputFormat = 0;

    TextOnlyButtonLookAndFeel transparentButtonLook;
    RotationKnobLookAndFeel yawPitchRollLook;
    WidthKnobLookAndFeel widthLook;
    GainKnobLookAndFeel gainLook;

    juce::Rectangle<int> headViewBounds;
    juce::Image headViewBackground, goniometerBackground;

    std::unique_ptr<juce::ImageButton> imageButtonOrvanta;
    std::unique_ptr<InputVuMeters> inputVuMeters;
    std::unique_ptr<HeadViewDrawing::HeadView> headView;
    std::unique_ptr<Lissajous> lissajous;
    std::unique_ptr<juce::ImageButton> engrenage;
    std::unique_ptr<VuMeter> outVuMeter1;
    std::unique_ptr<VuMeter> outVuMeter2;
    std::unique_ptr<juce::Slider> sliderGain;
    std::unique_ptr<juce::Slider> sliderWidth;
    std::unique_ptr<juce::TextButton> textButtonAbout;
    std::unique_ptr<juce::Label> labelRotZ;
    std::unique_ptr<juce::Label> labelRotY;
    std::unique_ptr<juce::Label> labelRotX;
    std::unique_ptr<juce::ImageButton> imageButtonReset;
    std::unique_ptr<juce::ImageButton> imageButtonVue;
    std::unique_ptr<EndlessSlider> sliderRotZ;
    std::unique_ptr<EndlessSlider> sliderRotY;
    std::unique_ptr<EndlessSlider> sliderRotX;
    std::unique_ptr<juce::TextButton> closeButton;
    std::unique_ptr<LoudnessReadout> loudnessReadout;
    // Shows the controls' tooltips inside the window (a child of it, so it works in
    // every host).
    std::unique_ptr<juce::TooltipWindow> tooltipWindow;

    juce::Image backgroundImage, inputFormatLabelImage, headerMarkImage;

private:
    int parameterIndexOf(const juce::Slider* slider) const;
    // Range from ParameterTable.
    void setupKnob(juce::Slider& knob, const juce::String& tooltip, int parameterIndex, bool withTextBox, juce::uint32 background,
                   juce::uint32 thumb, juce::uint32 textBoxOutline, bool setTrack);
    void setupLabel(juce::Label& label);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(SferavoxEditor)
};
