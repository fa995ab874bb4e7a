#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

class SferavoxProcessor;

// One of the five automatable parameters. Its value lives in the processor's
// parameterValues; setting it runs the processor's setParameter, so host
// automation, setParameterNotifyingHost and the editor all take the same path.
class SferavoxParameter : public juce::AudioProcessorParameterWithID
{
public:
    // Id, name and default from ParameterTable.
    SferavoxParameter(SferavoxProcessor& owner, int index);

    float getValue() const override;
    void setValue(float newValue) override;
    float getDefaultValue() const override { return defaultValue; }
    juce::String getLabel() const override { return {}; }
    juce::String getText(float normalisedValue, int maximumStringLength) const override;
    float getValueForText(const juce::String& text) const override;

    // Decimal text in general notation with at most six significant digits.
    static juce::String formatValue(float value);

private:
    SferavoxProcessor& owner;
    const int index;
    const float defaultValue;
};
