#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

struct ProcessorSnapshot;

// Goniometer of the binaural output: the last block's left/right sample pairs as a
// connected trace in mid/side axes (mono is vertical, opposite phase horizontal),
// filled with a radial glow whose centre follows the block's peak.
//
// Threads: message thread only. The samples and the peak are read at each paint
// from where the owner keeps them (the window's copy of the processor's snapshot).
class Lissajous : public juce::Component
{
public:
    static constexpr int maxCount = 256;

    // xs and ys hold maxCount samples each; any pointer may be null.
    Lissajous(const float* xs, const float* ys, const float* peak, int count);
    // On the snapshot's samples (it must outlive the view).
    explicit Lissajous(const ProcessorSnapshot& snapshot);

    // Number of sample pairs to draw at the next paint (kept within 0..maxCount).
    void setCount(int newCount) noexcept;
    int getCount() const noexcept { return count; }

    // The trace for a component of the given size: pairs 0 .. count - 1 (pair 0
    // always), leaving out pairs with a NaN coordinate. The first drawable pair
    // starts the path, so a NaN first pair draws no line from the origin.
    static juce::Path createTrace(const float* xs, const float* ys, int count, float width, float height);

    void paint(juce::Graphics& g) override;
    void resized() override {}

private:
    const float* xs;
    const float* ys;
    const float* peak;
    float level = 0.0f;
    int count = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(Lissajous)
};
