// The five parameters, their MIDI controllers, the bass boost setting and the
// meters' level maths.

#include "processor/SferavoxProcessor.h"

#include "common/TextNumbers.h"
#include "processor/ParameterMapping.h"
#include "processor/ParameterTable.h"

#include <cmath>

//==============================================================================
float meterLevelFromPeak(float peak)
{
    float db = -60.0f;
    if (peak > 0.0f)
    {
        db = 20.0f * std::log10(peak);
        if (db <= -100.0f)
            db = -60.0f;
    }
    db = juce::jlimit(-60.0f, 10.0f, db);
    return (float) ((double) ((db - 10.0f) / 70.0f) + 1.0);
}

float meterBallistics(float stored, float level)
{
    if (level > stored)
        return level;
    return (float) (0.9 * (double) stored + 0.1 * (double) level);
}

//==============================================================================
SferavoxParameter::SferavoxParameter(SferavoxProcessor& p, int i)
    : juce::AudioProcessorParameterWithID(juce::ParameterID{ ParameterTable::entries[(size_t) i].id, 1 },
                                          ParameterTable::entries[(size_t) i].name),
      owner(p), index(i), defaultValue(ParameterTable::entries[(size_t) i].defaultValue)
{
}

float SferavoxParameter::getValue() const
{
    return owner.parameterValues[(size_t) index].load(std::memory_order_relaxed);
}

void SferavoxParameter::setValue(float newValue)
{
    JUCE_BEGIN_IGNORE_WARNINGS_GCC_LIKE("-Wdeprecated-declarations")
    owner.setParameter(index, newValue);
    JUCE_END_IGNORE_WARNINGS_GCC_LIKE
}

juce::String SferavoxParameter::formatValue(float value)
{
    return TextNumbers::formatGeneral(value);
}

juce::String SferavoxParameter::getText(float normalisedValue, int maximumStringLength) const
{
    auto text = formatValue(normalisedValue);
    return maximumStringLength > 0 ? text.substring(0, maximumStringLength) : text;
}

float SferavoxParameter::getValueForText(const juce::String& text) const
{
    // Text without a number ("nan", "inf", a typo) or with one beyond the float range
    // is no value: the current one stays.
    if (! text.containsAnyOf("0123456789"))
        return getValue();
    const double value = TextNumbers::readDecimal(text.toRawUTF8());
    return std::isfinite(value) ? (float) value : getValue();
}

//==============================================================================
const char* SferavoxProcessor::getParameterNameFor(int index)
{
    return ParameterTable::isIndex(index) ? ParameterTable::entries[(size_t) index].name : "";
}

float SferavoxProcessor::getParameterDefaultFor(int index)
{
    return ParameterTable::isIndex(index) ? ParameterTable::entries[(size_t) index].defaultValue : 0.0f;
}

const juce::String SferavoxProcessor::getParameterName(int index)
{
    return getParameterNameFor(index);
}

float SferavoxProcessor::getParameter(int index)
{
    return juce::isPositiveAndBelow(index, numParameters) ? parameterValues[(size_t) index].load(std::memory_order_relaxed) : 0.0f;
}

const juce::String SferavoxProcessor::getParameterText(int index)
{
    return juce::isPositiveAndBelow(index, numParameters) ? SferavoxParameter::formatValue(getParameter(index)) : juce::String();
}

float SferavoxProcessor::getParameterDefaultValue(int index)
{
    return getParameterDefaultFor(index);
}

void SferavoxProcessor::setParameter(int index, float value)
{
    if (! juce::isPositiveAndBelow(index, numParameters))
        return;

    // Every value from outside (host, automation, text entry, MIDI, the link, a
    // restored state) comes through here. One that is not a finite number is no
    // setting at all: the previous value stays.
    if (! std::isfinite(value))
        return;

    // More than +10 dB, or a width outside 0..1 (which would flip the omni gain and
    // blow up the directional channels), is never asked for on purpose.
    if (index == gainIndex && value > 1.0f)
        value = 1.0f;
    if (index == widthIndex)
        value = juce::jlimit(0.0f, 1.0f, value);

    parameterValues[(size_t) index].store(value, std::memory_order_relaxed);

    switch (index)
    {
        case yawIndex:
            engine.setYaw((float) (0.5 - (double) value));
            break;
        case widthIndex:
            engine.setWidth(value);
            break;
        case gainIndex:
        {
            const float db = ParameterMapping::parameterToDecibels(value);
            gainTarget.store(db > -100.0f ? std::pow(10.0f, db * 0.05f) : 0.0f, std::memory_order_relaxed);
            break;
        }
        case pitchIndex:
            engine.setPitch((float) ((double) value - 0.5));
            break;
        case rollIndex:
            engine.setRoll((float) ((double) value - 0.5));
            break;
        default:
            break;
    }

    needsGuiRefresh.store(true, std::memory_order_release); // after the value: the editor reads it once it sees the flag
}

void SferavoxProcessor::setParameterNotifyingHost(int index, float value)
{
    // The host must not be told of a value that setParameter would refuse.
    if (juce::isPositiveAndBelow(index, numParameters) && std::isfinite(value))
        parameterObjects[(size_t) index]->setValueNotifyingHost(value);
}

void SferavoxProcessor::beginParameterChangeGesture(int index)
{
    if (juce::isPositiveAndBelow(index, numParameters))
        parameterObjects[(size_t) index]->beginChangeGesture();
}

void SferavoxProcessor::endParameterChangeGesture(int index)
{
    if (juce::isPositiveAndBelow(index, numParameters))
        parameterObjects[(size_t) index]->endChangeGesture();
}

void SferavoxProcessor::setBassBoost(int choice)
{
    // Anything but the four choices (a crafted or damaged state) is Off, and is
    // stored, shown and saved as Off.
    if (choice < 0 || choice > 3)
        choice = 0;
    bassBoost = choice;
    bassTarget = choice == 1 ? 1.0f : choice == 2 ? 2.0f : choice == 3 ? 4.0f : 0.0f;
}

void SferavoxProcessor::applyMidiControllers(juce::MidiBuffer& midiMessages)
{
    bool turned = false;
    for (const auto metadata : midiMessages)
    {
        if (metadata.numBytes < 3 || (metadata.data[0] & 0xf0) != 0xb0)
            continue;
        const int channel = metadata.data[0] & 0x0f;
        const int controller = metadata.data[1];
        const int value = metadata.data[2] & 0x7f;
        for (int i = 0; i < numParameters; ++i)
        {
            auto& coarse = midiCoarseParts[(size_t) channel][(size_t) i];
            const int assigned = ParameterTable::entries[(size_t) i].midiController;
            if (assigned == controller)
            {
                // A coarse part alone is the 7-bit value; it also drops any fine part.
                coarse = (uint8_t) (value + 1);
                setParameterNotifyingHost(i, (float) value / 127.0f);
                turned = true;
            }
            else if (assigned >= 0 && assigned + fineControllerOffset == controller && coarse != 0)
            {
                const int msb = coarse - 1;
                setParameterNotifyingHost(i, (float) (msb * 128 + value) / 16383.0f);
                turned = true;
            }
        }
    }
    // Once for the whole buffer, so that a recorded row never holds half of it.
    if (turned)
        headPathRecorder.orientationArrived();
    midiMessages.clear();
}
