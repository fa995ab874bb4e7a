/*
 * Turns a headphone correction into two curves and draws them over a labelled grid. A new
 * correction or a new size goes through computeCurves(), which samples both ears and then picks
 * the dB range. Painting evaluates no filters: it maps the stored values through yForDb(), so the
 * curves and the range must come from the same computation.
 */
#include "editor/HeadphoneResponsePlot.h"

#include "design/HeadphoneDesign.h"
#include "editor/Palette.h"

#include <cmath>

namespace
{
// The plot area inside the component: room for the dB labels on the left.
constexpr int labelWidth = 22;
} // namespace

HeadphoneResponsePlot::HeadphoneResponsePlot()
{
    setName("headphoneResponsePlot");
    setOpaque(true);
    setInterceptsMouseClicks(false, false);
}

void HeadphoneResponsePlot::setEqualisation(const HeadphoneEqualisation& equalisation)
{
    shown = equalisation;
    // A plain output gain other than 1 counts as a correction even when the equalisation is
    // otherwise empty.
    hasCorrection = ! equalisation.isEmpty() || equalisation.outputGain != 1.0f;
    computeCurves();
    repaint();
}

void HeadphoneResponsePlot::resized()
{
    computeCurves();
}

void HeadphoneResponsePlot::computeCurves()
{
    for (auto& c : curves)
        c.clear();
    // Reset before the early return, so an empty grid is labelled for 6 dB and not for the
    // previous curves.
    rangeDb = 6.0;
    const int columns = getWidth() - labelWidth;
    if (! hasCorrection || columns < 2)
        return;

    // Columns are spaced evenly in log frequency: with 301 of them, column 0 is 20 Hz, column 150
    // about 632 Hz and column 300 is 20 kHz. At least two are needed because the spacing divides
    // by columns - 1.
    std::vector<double> frequencies((size_t) columns);
    for (int i = 0; i < columns; ++i)
        frequencies[(size_t) i] = lowestFrequency * std::pow(highestFrequency / lowestFrequency, (double) i / (columns - 1));
    // Above the Nyquist frequency of the rate there is no response to show.
    if (shown.sampleRate > 0.0)
        for (auto& f : frequencies)
            f = std::min(f, 0.4999 * shown.sampleRate);
    double largest = 0.0;
    for (int ear = 0; ear < 2; ++ear)
    {
        curves[(size_t) ear] = HeadphoneDesign::responseDb(shown, ear, frequencies);
        // Infinite values are left out, as a single one would force the widest scale.
        for (const double db : curves[(size_t) ear])
            if (std::isfinite(db))
                largest = std::max(largest, std::abs(db));
    }
    // Rounds up to a multiple of 6: a peak of 7.2 dB gives 12, and 50 dB is held at 36. The tiny
    // subtraction keeps rounding noise just above 12 from jumping to 18.
    rangeDb = std::min(36.0, std::max(6.0, std::ceil(largest / 6.0 - 1.0e-9) * 6.0));
}

// Inverse of the spacing in computeCurves(), so grid lines match the curve columns: at width 323,
// 632 Hz lands near x = 172.
float HeadphoneResponsePlot::xForFrequency(double hz) const noexcept
{
    const int columns = getWidth() - labelWidth;
    return (float) labelWidth +
           (float) (std::log(hz / lowestFrequency) / std::log(highestFrequency / lowestFrequency)) * (float) (columns - 1);
}

// Gains outside the range stick to the edge. At height 105 and range 6, +6 dB is y = 2, 0 dB is 52
// and -6 dB is 102.
float HeadphoneResponsePlot::yForDb(double db) const noexcept
{
    const double top = 2.0, bottom = getHeight() - 3.0;
    const double clamped = juce::jlimit(-rangeDb, rangeDb, db);
    return (float) (top + (rangeDb - clamped) / (2.0 * rangeDb) * (bottom - top));
}

void HeadphoneResponsePlot::paint(juce::Graphics& g)
{
    g.fillAll(juce::Colour(Palette::panelBody));

    // Decades and the dB lines, the 0 dB line brighter.
    g.setFont(juce::Font(9.0f));
    g.setColour(juce::Colour(Palette::frame));
    for (const double f : { 100.0, 1000.0, 10000.0 })
        g.drawVerticalLine(juce::roundToInt(xForFrequency(f)), 0.0f, (float) getHeight());
    const double step = rangeDb / 2.0;
    for (int k = -2; k <= 2; ++k)
    {
        const double db = step * k;
        const int y = juce::roundToInt(yForDb(db));
        g.setColour(juce::Colour(k == 0 ? Palette::disabledText : Palette::frame));
        g.drawHorizontalLine(y, (float) labelWidth, (float) getWidth());
        g.setColour(juce::Colour(Palette::disabledText));
        g.drawText((db > 0 ? "+" : "") + juce::String(juce::roundToInt(db)), 0, y - 5, labelWidth - 2, 10,
                   juce::Justification::centredRight);
    }

    if (! hasCurves())
        return;
    for (int ear = 0; ear < 2; ++ear)
    {
        juce::Path path;
        const auto& curve = curves[(size_t) ear];
        for (size_t i = 0; i < curve.size(); ++i)
        {
            const float x = (float) labelWidth + (float) i, y = yForDb(curve[i]);
            if (i == 0)
                path.startNewSubPath(x, y);
            else
                path.lineTo(x, y);
        }
        g.setColour(juce::Colour(ear == 0 ? leftColour : rightColour));
        g.strokePath(path, juce::PathStrokeType(1.5f));
    }
}
