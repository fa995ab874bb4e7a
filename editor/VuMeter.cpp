/*
 * Draws level bars and lays out a bank of them for the ambisonic order playing. A bar keeps a
 * reference to a float stored elsewhere and reads it at paint time, so a new level appears only
 * when something repaints the bar. The bank creates its full set of bars once; a format change
 * then only moves, shows or hides them, and swaps the picture behind them.
 */
#include "editor/VuMeter.h"

#include "processor/ProcessorSnapshot.h"

#include "BinaryData.h"
#include "editor/EmbeddedImages.h"
#include "editor/Palette.h"

namespace
{
// The rows of orders 4..7: the degree's label at the left, then the bars, one
// pixel wide and one apart, centred on the widest row's middle.
constexpr int labelWidth = 7;
constexpr int barStep = 2;
constexpr int rowGap = 3;

// Returns a reference into the snapshot, not a copy, so that the meter sees later levels. With 64
// inputs, index 65 gives outputMeters[1]. Where jassert is compiled out, a negative index falls
// back to input 0 and one past 65 to output 1.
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

    // The part of the bar left empty. At height 210 and level 0.5, top is 105 and destHeight 104,
    // filled from strip row 71 with 72 rows.
    const float f = 1.0f - x;
    const int h = getHeight();
    const int top = (int) ((float) h * f);
    const int destHeight = h - top - 1; // the bar stops one row above the bottom
    const int sourceTop = (int) ((float) stripHeight * f);
    const int sourceHeight = stripHeight - sourceTop;

    // A level near zero can leave no row: at height 210, 0.004 gives top 209 and destHeight 0.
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
    // The meters must exist by now: setSize calls resized(), which lays them out.
    setSize(49, 338);
    shownFormat = -1;
    setInputFormat(0);
}

void InputVuMeters::paint(juce::Graphics& g)
{
    if (! showsRows())
    {
        g.setColour(juce::Colours::black);
        if (scale.isValid())
            g.drawImage(scale, 0, 0, 35, 210, 0, 0, scale.getWidth(), scale.getHeight());
        return;
    }

    // A groove under each bar, and each row's degree.
    g.setColour(juce::Colour(Palette::meterGroove));
    // Bars are indexed by ACN channel, so the visible ones are the first count: 25 for format 3.
    const int count = Ambisonics::channelsForOrder(shownFormat + 1);
    for (int i = 0; i < count; ++i)
        g.fillRect(meters[(size_t) i]->getBounds());
    g.setColour(juce::Colour(Palette::meterLabel));
    g.setFont(juce::Font(9.0f));
    for (int degree = 0; degree <= shownFormat + 1; ++degree)
        g.drawText(juce::String(degree), getDegreeLabelArea(degree), juce::Justification::centred, false);
}

void InputVuMeters::resized()
{
    // Without this, setInputFormat(0) would return early when format 0 is already shown.
    shownFormat = -1;
    setInputFormat(0);
}

juce::Rectangle<int> InputVuMeters::getDegreeLabelArea(int degree) const
{
    if (! showsRows() || degree < 0 || degree > shownFormat + 1)
        return {};
    return { 0, degree * rowHeight(), labelWidth, rowHeight() - rowGap };
}

void InputVuMeters::setInputFormat(int f)
{
    if (f == shownFormat)
        return;
    // Kept as passed, even when out of range: 7 gets the four-bar layout, yet getShownFormat()
    // returns 7.
    shownFormat = f;

    for (auto& meter : meters)
        meter->setVisible(false);

    if (showsRows())
    {
        // ACN channel l^2 + l + m in row l, at its place m = -l..l from the middle.
        const int top = shownFormat + 1;
        // Puts the widest row's first bar at x = 8 for every order; for order 7 the middle is 22
        // and the last bar 36, the bank's last column.
        const int middle = labelWidth + 1 + barStep * top;
        for (int degree = 0; degree <= top; ++degree)
            for (int m = -degree; m <= degree; ++m)
            {
                // Degree 2, m = -1 gives channel 5.
                auto& meter = *meters[(size_t) (degree * degree + degree + m)];
                meter.setBounds(middle + barStep * m, degree * rowHeight(), 1, rowHeight() - rowGap);
                meter.setVisible(true);
            }
        scale = {};
        repaint();
        return;
    }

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
