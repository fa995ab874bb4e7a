#include "plugin/SferavoxPlugin.h"

#include "editor/SferavoxEditor.h"

juce::AudioProcessorEditor* SferavoxPlugin::createEditor()
{
    return new SferavoxEditor(*this);
}

// The format wrappers' entry point: each host's instance of the plug-in.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new SferavoxPlugin();
}
