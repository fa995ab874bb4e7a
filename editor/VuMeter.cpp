#include "editor/VuMeter.h"

#include "processor/ProcessorSnapshot.h"

#include "BinaryData.h"
#include "editor/EmbeddedImages.h"

namespace
{
const float& levelFor(const ProcessorSnapshot& snapshot, int meterIndex)
{
    constexpr int inputs = ProcessorSnapshot::maxInputChannels;
    jassert(meterIndex >= 0 && meterIndex < inputs + 2);
    if (meterIndex >= inputs)
        return snapshot.outputMeters[(size_t) juce::jmin(meterIndex - inputs, 1)];
    return snapshot.inputMeters[(size_t) juce::jmax(meterIndex, 0)];
}
} // namespace

//==============================================================================
VuMeter::VuMeter(const ProcessorSnapshot& snapshot, int meterIndex) : VuMeter(levelFor(snapshot, meterIndex)) {}

VuMeter::VuMeter(const float& levelToShow) : level(levelToShow), strip(loadEmbeddedImage("vuMeterVertical_png"))
{
    setSize(4, 35);
}

void VuMeter::paint(juce::Graphics& g)
{
    float x = level;
    if (! (x > 0.0f))
        return; // silent, or not a number
    x = juce::jmin(x, 1.0f);

    const float f = 1.0f - x;
    const int h = getHeight();
    const int top = (int) ((float) h * f);
    const int destHeight = h - top - 1; // the bar stops one row above the bottom
    const int sourceTop = (int) ((float) stripHeight * f);
    const int sourceHeight = stripHeight - sourceTop;

    if (destHeight <= 0 || sourceHeight <= 0 || ! strip.isValid())
        return;

    g.drawImage(strip, 0, top, getWidth(), destHeight, 0, sourceTop, strip.getWidth(), sourceHeight);
}

//==============================================================================
InputVuMeters::InputVuMeters(const ProcessorSnapshot& snapshot) : InputVuMeters(snapshot.inputMeters) {}

InputVuMeters::InputVuMeters(const std::array<float, numMeters>& levels)
{
    for (size_t i = 0; i < meters.size(); ++i)
    {
        meters[i] = std::make_unique<VuMeter>(levels[i]);
        meters[i]->setName("vuMeter");
        addAndMakeVisible(*meters[i]);
    }
    scale = loadEmbeddedImage("vuScale4_png");
    setSize(49, 338);
    shownFormat = -1;
    setInputFormat(0);
}

void InputVuMeters::paint(juce::Graphics& g)
{
    g.setColour(juce::Colours::black);
    if (scale.isValid())
        g.drawImage(scale, 0, 0, 35, 210, 0, 0, scale.getWidth(), scale.getHeight());
}

void InputVuMeters::resized()
{
    shownFormat = -1;
    setInputFormat(0);
}

void InputVuMeters::setInputFormat(int f)
{
    if (f == shownFormat)
        return;
    shownFormat = f;

    for (auto& meter : meters)
        meter->setVisible(false);

    int count = 4, firstX = 1, step = 10, width = 3;
    const char* scaleName = "vuScale4_png";
    if (f == 1)
    {
        count = 9, firstX = 0, step = 4, width = 3;
        scaleName = "vuScale9_png";
    }
    else if (f == 2)
    {
        count = 16, firstX = 2, step = 2, width = 1;
        scaleName = "vuScale16_png";
    }

    for (int i = 0; i < count; ++i)
    {
        auto& meter = *meters[(size_t) i];
        meter.setBounds(firstX + step * i, 0, width, 210);
        meter.setVisible(true);
    }
    scale = loadEmbeddedImage(scaleName);
    repaint();
}
