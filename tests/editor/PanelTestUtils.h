#pragma once

// Helpers of the options panel and drop zone tests: prepared processors, the
// message loop, simulated mouse and key events, and PNG snapshots.

#include "PixelTestUtils.h"
#include "tests/support/ProcessorTestUtils.h"

#include "engine/BuiltInFilters.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <cstring>

namespace PanelTestUtils
{
inline juce::String sofaFile(const juce::String& name)
{
    return juce::String(SFERAVOX_SOFA_DIR) + "/" + name;
}

// Runs the message loop in short slices until `condition` holds or about a
// minute has gone; returns the condition.
template <typename Condition> bool pumpUntil(Condition condition)
{
    for (int i = 0; i < 6000 && ! condition(); ++i)
        juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
    return condition();
}

inline void pump(int milliseconds = 50)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil(milliseconds);
}

// Processes silence until the selected filters have taken over.
inline void settle(SferavoxProcessor& processor)
{
    const int inputs = processor.getTotalNumInputChannels();
    ProcessorTestUtils::runBlocks(processor, std::vector<std::vector<float>>((size_t) inputs, std::vector<float>(8192, 0.0f)), { 512 });
}

// True when the engine's staged filters are the built-in table `slot` of the band of `rate`.
inline bool stagedIs(SferavoxProcessor& processor, int rate, int slot)
{
    return std::memcmp(processor.getEngine().getStagedTable(), BuiltInFilters::table(BuiltInFilters::bandForRate(rate), slot),
                       sizeof(float) * DecoderFilters::tableSize) == 0;
}

// A mouse event from the main mouse source at `position` in `component`.
inline juce::MouseEvent mouseEventAt(juce::Component& component, juce::Point<float> position, int clicks = 1)
{
    const auto now = juce::Time::getCurrentTime();
    return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), position,
                            juce::ModifierKeys(juce::ModifierKeys::leftButtonModifier), juce::MouseInputSource::defaultPressure,
                            juce::MouseInputSource::defaultOrientation, juce::MouseInputSource::defaultRotation,
                            juce::MouseInputSource::defaultTiltX, juce::MouseInputSource::defaultTiltY, &component, &component, now,
                            position, now, clicks, false);
}

// A click (press and release) in the middle of `component`.
inline void click(juce::Component& component)
{
    const auto centre = component.getLocalBounds().getCentre().toFloat();
    component.mouseDown(mouseEventAt(component, centre));
    component.mouseUp(mouseEventAt(component, centre));
}

// The component drawn over an opaque backdrop (the panel is see-through in the middle).
inline juce::Image render(juce::Component& component, juce::Colour backdrop = juce::Colour(0xff3a4048))
{
    juce::Image image(juce::Image::ARGB, component.getWidth(), component.getHeight(), true);
    juce::Graphics g(image);
    g.fillAll(backdrop);
    component.paintEntireComponent(g, false);
    return image;
}

inline void writeSnapshot(const juce::Image& image, const juce::String& name)
{
    pixeltest::save(image, name);
}
} // namespace PanelTestUtils
