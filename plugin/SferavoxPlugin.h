#pragma once

#include "processor/SferavoxProcessor.h"

// The plug-in as hosts load it: the processor with its window. Everything but
// the window is the processor's, with its thread rules; createEditor runs on the
// message thread, as the framework calls it.
class SferavoxPlugin : public SferavoxProcessor
{
public:
    using SferavoxProcessor::SferavoxProcessor;

    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override { return true; }

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(SferavoxPlugin)
};
