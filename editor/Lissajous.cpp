/*
 * Draws stereo sample pairs as a mid/side trace with a glow that follows the peak level. The
 * samples and the peak are read through borrowed pointers at each paint, so their owner must
 * outlive the component. createTrace() builds the path, which paint() first strokes and then
 * closes and fills.
 */
#include "editor/Lissajous.h"

#include "editor/Palette.h"
#include "editor/SferavoxLookAndFeel.h"
#include "processor/ProcessorSnapshot.h"

#include <cmath>

// The limit on count is what keeps reads inside the snapshot's arrays, so the two sizes must
// match.
static_assert(Lissajous::maxCount == ProcessorSnapshot::lissajousSize);

Lissajous::Lissajous(const float* xsToUse, const float* ysToUse, const float* peakToUse, int initialCount)
    : xs(xsToUse), ys(ysToUse), peak(peakToUse)
{
    setCount(initialCount);
}

// The count is copied here, while samples and peak stay live; a later change of count needs
// setCount().
Lissajous::Lissajous(const ProcessorSnapshot& snapshot)
    : Lissajous(snapshot.lissajousX.data(), snapshot.lissajousY.data(), &snapshot.lissajousPeak, snapshot.lissajousCount)
{
}

void Lissajous::setCount(int newCount) noexcept
{
    count = juce::jlimit(0, maxCount, newCount);
}

juce::Path Lissajous::createTrace(const float* xs, const float* ys, int count, float width, float height)
{
    juce::Path path;
    if (xs == nullptr || ys == nullptr)
        return path;

    const float cx = width * 0.5f;
    const float cy = height * 0.5f;
    // At least one pair is read even for a count of 0, so non-null arrays must hold one element.
    const int pairs = juce::jlimit(1, maxCount, count);
    bool started = false;

    for (int j = 0; j < pairs; ++j)
    {
        const float left = xs[j];
        const float right = ys[j];
        // In a 100 x 100 view, left 1 and right 0 give side and mid 0.5, so the point is (75, 75).
        // Equal channels give side 0 and stay on the vertical centre line.
        const float side = (float) ((double) (left - right) * 0.5);
        const float mid = (float) ((double) (left + right) * 0.5);
        const float x = cx * side + cx;
        const float y = cy - (mid * -1.0f) * cy; // positive mid points down the screen

        // A skipped pair leaves no gap: the next valid point connects to the last one.
        if (std::isnan(x) || std::isnan(y))
            continue;

        if (started)
        {
            path.lineTo(x, y);
        }
        else
        {
            path.startNewSubPath(x, y);
            started = true;
        }
    }
    return path;
}

void Lissajous::paint(juce::Graphics& g)
{
    using namespace juce;
    if (peak != nullptr)
    {
        const float p = *peak;
        level = p >= 0.0f ? jmin(p, 1.0f) : 0.0f; // a NaN peak lights nothing
    }

    if (xs == nullptr || ys == nullptr)
        return;

    const float cx = (float) getWidth() * 0.5f;
    const float cy = (float) getHeight() * 0.5f;
    Path path = createTrace(xs, ys, count, (float) getWidth(), (float) getHeight());

    g.setColour(SferavoxLookAndFeel::withAlphaFraction(Colour(Palette::trace), 0.75f));
    g.strokePath(path, PathStrokeType(1.0f, PathStrokeType::mitered, PathStrokeType::butt));

    // Closed only after stroking, so the joining edge bounds the fill but gets no outline.
    path.closeSubPath();
    g.setGradientFill(ColourGradient(SferavoxLookAndFeel::withAlphaFraction(Colour(Palette::trace), level / 10.0f), cx, cy,
                                     SferavoxLookAndFeel::withAlphaFraction(Colour(Palette::glowEdge), 0.9f), cx + 30.0f, cy + 30.0f,
                                     true));
    g.fillPath(path);
}
