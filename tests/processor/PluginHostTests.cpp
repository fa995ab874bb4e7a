// Loads the built VST3 and LV2 plug-ins through the framework's own hosting, as a
// host would, and checks that they behave like the processor called directly.

#include "processor/SferavoxProcessor.h"
#include "processor/StateChunk.h"
#include "processor/Vst3MidiMapping.h"
#include "tests/support/WireTestUtils.h"

#include <juce_audio_processors/juce_audio_processors.h>

// The SDK's interface declarations, for talking to the VST3 module as a host that
// is not built on the framework does.
JUCE_BEGIN_IGNORE_WARNINGS_GCC_LIKE("-Wextra-semi", "-Wnon-virtual-dtor", "-Wzero-as-null-pointer-constant", "-Wunused-parameter",
                                    "-Wshadow", "-Wsign-conversion", "-Wcast-align")
#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivsteditcontroller.h>
#include <pluginterfaces/vst/ivstmessage.h>
#include <pluginterfaces/vst/ivstmidicontrollers.h>
JUCE_END_IGNORE_WARNINGS_GCC_LIKE

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <random>

#include <sys/inotify.h>
#include <unistd.h>

namespace
{
// The bundles built beside this test, or others named by the environment (the
// package test points these at the bundles unpacked from the package).
juce::File bundleOr(const char* variable, const juce::File& built)
{
    const auto given = juce::SystemStats::getEnvironmentVariable(variable, {});
    return given.isEmpty() ? built : juce::File(given);
}

juce::File vst3Bundle()
{
    // .../Sferavox HD.vst3/Contents/x86_64-linux/Sferavox HD.so
    return bundleOr("SFERAVOX_TEST_VST3_BUNDLE",
                    juce::File(SFERAVOX_VST3_BINARY).getParentDirectory().getParentDirectory().getParentDirectory());
}

juce::File lv2Bundle()
{
    return bundleOr("SFERAVOX_TEST_LV2_BUNDLE", juce::File(SFERAVOX_LV2_BINARY).getParentDirectory());
}

// Where each bundle's plug-in module looks for the SOFA reader helper: beside itself.
juce::File vst3ReaderHelper()
{
    const auto architecture = juce::File(SFERAVOX_VST3_BINARY).getParentDirectory().getFileName();
    return vst3Bundle().getChildFile("Contents").getChildFile(architecture).getChildFile("sferavox-sofa-reader");
}

juce::File lv2ReaderHelper()
{
    return lv2Bundle().getChildFile("sferavox-sofa-reader");
}

std::unique_ptr<juce::AudioPluginInstance> load(juce::AudioPluginFormat& format, const juce::String& identifier,
                                                juce::PluginDescription& description)
{
    juce::OwnedArray<juce::PluginDescription> types;
    format.findAllTypesForFile(types, identifier);
    if (types.isEmpty())
        return nullptr;
    description = *types[0];
    juce::String error;
    auto instance = format.createInstanceFromDescription(description, 48000.0, 512, error);
    EXPECT_TRUE(error.isEmpty()) << error;
    return instance;
}

std::unique_ptr<juce::AudioPluginInstance> loadVst3(juce::PluginDescription& description)
{
    juce::VST3PluginFormat format;
    return load(format, vst3Bundle().getFullPathName(), description);
}

std::unique_ptr<juce::AudioPluginInstance> loadLv2(juce::PluginDescription& description)
{
    juce::LV2PluginFormat format;
    const auto uris = format.searchPathsForPlugins(juce::FileSearchPath(lv2Bundle().getParentDirectory().getFullPathName()), false, false);
    for (const auto& uri : uris)
        if (uri == SFERAVOX_LV2_URI)
            return load(format, uri, description);
    ADD_FAILURE() << "LV2 URI not found; found: " << uris.joinIntoString(", ");
    return nullptr;
}

juce::AudioProcessorParameter* findParameter(juce::AudioProcessor& processor, const juce::String& name)
{
    for (auto* p : processor.getParameters())
        if (p->getName(100) == name)
            return p;
    return nullptr;
}

// Renders a fixed ambiX test signal with a yaw change half way, in blocks.
std::vector<std::vector<float>> play(juce::AudioProcessor& processor, juce::AudioProcessorParameter& yaw, int inputs)
{
    processor.setRateAndBufferSizeDetails(48000.0, 512);
    processor.prepareToPlay(48000.0, 512);

    std::mt19937 rng(7);
    std::uniform_real_distribution<float> dist(-0.2f, 0.2f);
    const int blocks = 40;
    std::vector<std::vector<float>> out(2);
    // Signal on the first `inputs` channels; any further inputs the processor has are silent.
    juce::AudioBuffer<float> buffer(std::max({ inputs, processor.getTotalNumInputChannels(), processor.getTotalNumOutputChannels() }), 512);
    juce::MidiBuffer midi;
    for (int b = 0; b < blocks; ++b)
    {
        if (b == blocks / 2)
            yaw.setValueNotifyingHost(0.75f);
        buffer.clear();
        for (int ch = 0; ch < inputs; ++ch)
            for (int i = 0; i < 512; ++i)
                buffer.setSample(ch, i, dist(rng) * (ch == 0 ? 1.0f : 0.5f));
        processor.processBlock(buffer, midi);
        for (int e = 0; e < 2; ++e)
            out[(size_t) e].insert(out[(size_t) e].end(), buffer.getReadPointer(e), buffer.getReadPointer(e) + 512);
    }
    processor.releaseResources();
    return out;
}

// `inputs` ambisonic channels (discrete for the sizes with the head-locked pair)
// and `outputs`; the processor's further input buses (the VST3 plug-in's
// "Head-locked") as `pair`.
juce::AudioProcessor::BusesLayout layoutOf(const juce::AudioProcessor& processor, int inputs, int outputs,
                                           const juce::AudioChannelSet& pair = juce::AudioChannelSet::disabled())
{
    const int order = inputs == 4 ? 1 : inputs == 9 ? 2 : 3;
    const bool ambisonic = inputs == 4 || inputs == 9 || inputs == 16;
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add(ambisonic ? juce::AudioChannelSet::ambisonic(order) : juce::AudioChannelSet::discreteChannels(inputs));
    for (int bus = 1; bus < processor.getBusCount(true); ++bus)
        layout.inputBuses.add(pair);
    if (outputs == 2)
        layout.outputBuses.add(juce::AudioChannelSet::stereo());
    else
        layout.outputBuses.add(ambisonic ? juce::AudioChannelSet::ambisonic(order) : juce::AudioChannelSet::discreteChannels(outputs));
    return layout;
}

std::vector<std::vector<float>> playDirect(int inputs)
{
    SferavoxProcessor direct;
    EXPECT_TRUE(direct.setBusesLayout(layoutOf(direct, inputs, 2)));
    return play(direct, *direct.getParameters()[SferavoxProcessor::yawIndex], inputs);
}

void expectSameStreams(const std::vector<std::vector<float>>& a, const std::vector<std::vector<float>>& b)
{
    ASSERT_EQ(a.size(), b.size());
    double energy = 0.0;
    for (size_t e = 0; e < a.size(); ++e)
    {
        ASSERT_EQ(a[e].size(), b[e].size());
        for (size_t i = 0; i < a[e].size(); ++i)
        {
            ASSERT_NEAR(a[e][i], b[e][i], 1e-6f) << "ear " << e << " sample " << i;
            energy += (double) a[e][i] * a[e][i];
        }
    }
    EXPECT_GT(energy, 1.0);
}

// The five parameters with their defaults; `inOrder` where the format keeps the
// processor's order (LV2 hosts list parameters by their symbol instead).
void expectOwnParameters(juce::AudioPluginInstance& instance, bool inOrder)
{
    const char* names[] = { "Yaw", "Width", "Gain", "Pitch", "Roll" };
    const float defaults[] = { 0.5f, 1.0f, 0.9f, 0.5f, 0.5f };
    const auto& parameters = instance.getParameters();
    int own = 0;
    for (auto* p : parameters)
        if (! p->getName(100).startsWith("MIDI CC") && p->getName(100) != "Bypass")
            ++own;
    EXPECT_EQ(own, 5);
    for (int i = 0; i < 5; ++i)
    {
        auto* parameter = inOrder ? parameters[i] : findParameter(instance, names[i]);
        ASSERT_NE(parameter, nullptr) << names[i];
        EXPECT_EQ(parameter->getName(100), names[i]);
        EXPECT_FLOAT_EQ(parameter->getDefaultValue(), defaults[i]);
        EXPECT_FLOAT_EQ(parameter->getValue(), defaults[i]);
    }
    EXPECT_EQ(findParameter(instance, "Gain")->getCurrentValueAsText(), "0.9");
}

float latencyAfterOneBlock(juce::AudioPluginInstance& instance)
{
    instance.prepareToPlay(48000.0, 512);
    juce::AudioBuffer<float> buffer(std::max(instance.getTotalNumInputChannels(), instance.getTotalNumOutputChannels()), 512);
    buffer.clear();
    juce::MidiBuffer midi;
    instance.processBlock(buffer, midi);
    const int latency = instance.getLatencySamples();
    instance.releaseResources();
    return (float) latency;
}
} // namespace

namespace
{
// A state with every setting away from its start value, as the plug-in writes it;
// with the built-in filters instead of the SOFA file if asked.
juce::MemoryBlock customChunk(bool customSofa = true, CustomDesign design = CustomDesign::magnitudeLs)
{
    StateChunk::Values values;
    values.customDesign = (int) design;
    values.width = 0.3f;
    values.roll = 0.6f;
    values.pitch = 0.4f;
    values.yaw = 0.2f;
    values.gain = 0.8f;
    values.idxBassBoost = 2;
    values.sofaPresetName = juce::String(SFERAVOX_SOFA_DIR) + "/MIT_KEMAR_normal_pinna.sofa";
    values.idxHrirType = 1;
    values.idxInputConfig = 2;
    values.idxGUI = 1;
    if (! customSofa)
    {
        values.sofaPresetName = {};
        values.idxHrirType = 0;
    }
    values.idxDefaultFilterType = 3;
    values.glimraIpString = "192.168.1.20";
    values.glimraDeltaTms = -120;
    juce::MemoryBlock chunk;
    StateChunk::write(values, chunk);
    return chunk;
}

void expectCustomParameters(juce::AudioPluginInstance& instance)
{
    const struct
    {
        const char* name;
        float value;
    } expected[] = { { "Yaw", 0.2f }, { "Width", 0.3f }, { "Gain", 0.8f }, { "Pitch", 0.4f }, { "Roll", 0.6f } };
    for (const auto& e : expected)
    {
        auto* parameter = findParameter(instance, e.name);
        ASSERT_NE(parameter, nullptr) << e.name;
        EXPECT_NEAR(parameter->getValue(), e.value, 1e-6f) << e.name;
    }
}

// The plug-in's own chunk inside a VST3 host state (the component state, which
// the plug-in may follow with data of the framework's own).
juce::MemoryBlock componentStateOf(const juce::MemoryBlock& hostState)
{
    juce::MemoryBlock component;
    if (auto xml = juce::AudioProcessor::getXmlFromBinary(hostState.getData(), (int) hostState.getSize()))
        if (auto* child = xml->getChildByName("IComponent"))
            component.fromBase64Encoding(child->getAllSubText());
    return component;
}

bool startsWith(const juce::MemoryBlock& block, const juce::MemoryBlock& prefix)
{
    return block.getSize() >= prefix.getSize() && std::memcmp(block.getData(), prefix.getData(), prefix.getSize()) == 0;
}
} // namespace

TEST(HostedVst3, IdentityParametersLatencyAndLayouts)
{
    juce::PluginDescription description;
    auto instance = loadVst3(description);
    ASSERT_NE(instance, nullptr) << vst3Bundle().getFullPathName();

    EXPECT_EQ(description.name, "Sferavox HD");
    EXPECT_EQ(description.manufacturerName, "Brightfold");
    EXPECT_EQ(description.version, "1.3.0");
    EXPECT_FALSE(description.isInstrument);
    EXPECT_TRUE(description.category.contains("Spatial")) << description.category;
    EXPECT_EQ(instance->getName(), "Sferavox HD");
    EXPECT_TRUE(instance->acceptsMidi());
    EXPECT_FALSE(instance->producesMidi());
    expectOwnParameters(*instance, true);
    EXPECT_EQ(latencyAfterOneBlock(*instance), 512);

    // Every channel configuration can be set through the host interface.
    const struct
    {
        int inputs, outputs;
    } layouts[] = { { 4, 2 }, { 4, 4 }, { 9, 2 }, { 9, 9 }, { 16, 2 }, { 16, 16 } };
    for (const auto& l : layouts)
    {
        EXPECT_TRUE(instance->setBusesLayout(layoutOf(*instance, l.inputs, l.outputs))) << l.inputs << " -> " << l.outputs;
        EXPECT_EQ(instance->getTotalNumInputChannels(), l.inputs);
        EXPECT_EQ(instance->getTotalNumOutputChannels(), l.outputs);
    }
}

namespace
{
// Plays `input` (channel by channel, silence past its end) through a prepared
// instance in blocks of 512 and returns the ears.
std::vector<std::vector<float>> playSignal(juce::AudioProcessor& processor, const std::vector<std::vector<float>>& input)
{
    processor.setRateAndBufferSizeDetails(48000.0, 512);
    processor.prepareToPlay(48000.0, 512);
    const int channels = std::max(processor.getTotalNumInputChannels(), processor.getTotalNumOutputChannels());
    const int length = (int) input[0].size();
    std::vector<std::vector<float>> out(2);
    juce::AudioBuffer<float> buffer(channels, 512);
    juce::MidiBuffer midi;
    for (int pos = 0; pos < length; pos += 512)
    {
        buffer.clear();
        for (int ch = 0; ch < (int) input.size() && ch < channels; ++ch)
            buffer.copyFrom(ch, 0, input[(size_t) ch].data() + pos, 512);
        processor.processBlock(buffer, midi);
        for (int e = 0; e < 2; ++e)
            out[(size_t) e].insert(out[(size_t) e].end(), buffer.getReadPointer(e), buffer.getReadPointer(e) + 512);
    }
    processor.releaseResources();
    return out;
}

// A noise pair on channels `first` and `first + 1` of `channels` must leave each
// ear alone, the plug-in's latency later and otherwise unchanged.
void expectThePairPlays(juce::AudioProcessor& processor, int channels, int first)
{
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-0.3f, 0.3f);
    std::vector<std::vector<float>> input((size_t) channels, std::vector<float>(4096, 0.0f));
    for (int e = 0; e < 2; ++e)
        for (auto& v : input[(size_t) (first + e)])
            v = dist(rng);
    const auto out = playSignal(processor, input);
    for (int e = 0; e < 2; ++e)
    {
        float largest = 0.0f;
        for (size_t i = 512; i < out[(size_t) e].size(); ++i)
            largest = std::max(largest, std::abs(out[(size_t) e][i] - input[(size_t) (first + e)][i - 512]));
        EXPECT_LT(largest, 1e-7f) << "ear " << e;
    }
}
} // namespace

// A VST3 track of `channels` that names no ambisonic order: the first speakers
// of the format's order. (The framework's host cannot send discrete channels
// through VST3's speaker arrangements.)
juce::AudioChannelSet firstSpeakers(int channels)
{
    using C = juce::AudioChannelSet;
    const C::ChannelType order[] = { C::left,
                                     C::right,
                                     C::centre,
                                     C::LFE,
                                     C::leftSurround,
                                     C::rightSurround,
                                     C::leftCentre,
                                     C::rightCentre,
                                     C::centreSurround,
                                     C::leftSurroundSide,
                                     C::rightSurroundSide,
                                     C::topMiddle,
                                     C::topFrontLeft,
                                     C::topFrontCentre,
                                     C::topFrontRight,
                                     C::topRearLeft,
                                     C::topRearCentre,
                                     C::topRearRight,
                                     C::LFE2 };
    return C::channelSetWithChannels(juce::Array<C::ChannelType>(order, channels));
}

// The one-track layouts with the head-locked pair last, the sizes around them
// refused, and the "Head-locked" bus, off until the host turns it on.
TEST(HostedVst3, HeadLockedLayoutsAndBus)
{
    const auto trackOf = [](const juce::AudioProcessor& processor, int inputs)
    {
        auto layout = layoutOf(processor, 4, 2);
        if (inputs != 4 && inputs != 9 && inputs != 16)
            layout.inputBuses.getReference(0) = firstSpeakers(inputs);
        else
            layout.inputBuses.getReference(0) = juce::AudioChannelSet::ambisonic(inputs == 4 ? 1 : inputs == 9 ? 2 : 3);
        return layout;
    };
    juce::PluginDescription description;
    auto instance = loadVst3(description);
    ASSERT_NE(instance, nullptr);
    ASSERT_EQ(instance->getBusCount(true), 2);
    EXPECT_EQ(instance->getBus(true, 1)->getName(), "Head-locked");
    EXPECT_FALSE(instance->getBus(true, 1)->isEnabled());
    EXPECT_EQ(instance->getTotalNumInputChannels(), 16);

    for (const int inputs : { 4, 6, 9, 11, 16, 18 })
    {
        SCOPED_TRACE(inputs);
        EXPECT_TRUE(instance->setBusesLayout(trackOf(*instance, inputs)));
        EXPECT_EQ(instance->getTotalNumInputChannels(), inputs);
    }
    for (const int inputs : { 5, 7, 10, 17, 19 })
    {
        SCOPED_TRACE(inputs);
        EXPECT_FALSE(instance->setBusesLayout(trackOf(*instance, inputs)));
        EXPECT_EQ(instance->getTotalNumInputChannels(), 18); // the last one set
    }
    // The pair of an 18-channel track plays through the automatic choice.
    expectThePairPlays(*instance, 18, 16);

    // The pair's own bus, after the ambisonic one; a mono pair is refused.
    EXPECT_FALSE(instance->setBusesLayout(layoutOf(*instance, 16, 2, juce::AudioChannelSet::mono())));
    ASSERT_TRUE(instance->setBusesLayout(layoutOf(*instance, 16, 2, juce::AudioChannelSet::stereo())));
    EXPECT_TRUE(instance->getBus(true, 1)->isEnabled());
    EXPECT_EQ(instance->getTotalNumInputChannels(), 18);
    expectThePairPlays(*instance, 18, 16);
}

TEST(HostedVst3, PlaysLikeTheProcessorCalledDirectly)
{
    for (const int inputs : { 4, 16 })
    {
        juce::PluginDescription description;
        auto instance = loadVst3(description);
        ASSERT_NE(instance, nullptr);
        ASSERT_TRUE(instance->setBusesLayout(layoutOf(*instance, inputs, 2)));
        const auto hosted = play(*instance, *findParameter(*instance, "Yaw"), inputs);
        expectSameStreams(hosted, playDirect(inputs));
    }
}

// Silent blocks until the host shows the custom parameters (at most 3 s). The
// LV2 plug-in's framework has a message thread of its own, which sends the
// restored values; its next run reports them to the host.
void renderUntilHostHasCustomParameters(juce::AudioPluginInstance& instance)
{
    const float expected[] = { 0.2f, 0.3f, 0.8f, 0.4f, 0.6f }; // in index order, as customChunk
    const auto hostHasThem = [&]
    {
        for (int i = 0; i < SferavoxProcessor::numParameters; ++i)
            if (std::abs(instance.getParameters()[i]->getValue() - expected[i]) > 1e-6f)
                return false;
        return true;
    };
    instance.setRateAndBufferSizeDetails(48000.0, 512);
    instance.prepareToPlay(48000.0, 512);
    juce::AudioBuffer<float> buffer(std::max(instance.getTotalNumInputChannels(), instance.getTotalNumOutputChannels()), 512);
    juce::MidiBuffer midi;
    for (int attempt = 0; attempt < 150 && ! hostHasThem(); ++attempt)
    {
        buffer.clear();
        instance.processBlock(buffer, midi);
        juce::MessageManager::getInstance()->runDispatchLoopUntil(20);
    }
    instance.releaseResources();
}

// The plug-in's chunk inside an LV2 host state (base 64 in the state's text).
juce::String lv2EncodedChunkOf(const juce::MemoryBlock& hostState)
{
    return hostState.toString().fromFirstOccurrenceOf("StateString> \"", false, false).upToFirstOccurrenceOf("\"", false, false);
}

// Restored settings reach the host's parameters; a save, a restore into a second
// instance and its save give the same chunk, and both instances play alike.
struct HostedFormat
{
    const char* name;
    std::unique_ptr<juce::AudioPluginInstance> (*load)(juce::PluginDescription&);
    // The host state that carries `chunk`, made from a fresh instance.
    juce::MemoryBlock (*hostStateFor)(juce::AudioPluginInstance&, const juce::MemoryBlock& chunk);
    juce::MemoryBlock (*chunkOf)(const juce::MemoryBlock& hostState);
    juce::File (*readerHelper)();
};

// The inputs a format's instance has before a host sets a layout: the VST3
// plug-in's third-order bus, the LV2 plug-in's 64 ports.
int defaultInputsOf(const HostedFormat& format)
{
    return juce::String(format.name) == "LV2" ? Ambisonics::maxChannels : 16;
}

const HostedFormat hostedFormats[] = {
    { "VST3", loadVst3,
      [](juce::AudioPluginInstance&, const juce::MemoryBlock& chunk)
      {
          juce::XmlElement hostState("VST3PluginState");
          hostState.createNewChildElement("IComponent")->addTextElement(chunk.toBase64Encoding());
          juce::MemoryBlock given;
          juce::AudioProcessor::copyXmlToBinary(hostState, given);
          return given;
      },
      [](const juce::MemoryBlock& hostState) { return componentStateOf(hostState); }, vst3ReaderHelper },
    { "LV2", loadLv2,
      [](juce::AudioPluginInstance& fresh, const juce::MemoryBlock& chunk)
      {
          juce::MemoryBlock freshState;
          fresh.getStateInformation(freshState);
          const auto text = freshState.toString();
          const auto encoded = lv2EncodedChunkOf(freshState);
          const auto given = text.replace(encoded, chunk.toBase64Encoding());
          return juce::MemoryBlock(given.toRawUTF8(), given.getNumBytesAsUTF8());
      },
      [](const juce::MemoryBlock& hostState)
      {
          juce::MemoryBlock chunk;
          chunk.fromBase64Encoding(lv2EncodedChunkOf(hostState));
          return chunk;
      },
      lv2ReaderHelper },
};

TEST(HostedFormats, RestoredStateReachesTheHostAndTravels)
{
    for (const auto& format : hostedFormats)
    {
        SCOPED_TRACE(format.name);
        juce::PluginDescription description;
        auto first = format.load(description);
        ASSERT_NE(first, nullptr);
        const auto chunk = customChunk();
        const auto given = format.hostStateFor(*first, chunk);
        first->setStateInformation(given.getData(), (int) given.getSize());
        renderUntilHostHasCustomParameters(*first);
        expectCustomParameters(*first);

        juce::MemoryBlock saved;
        first->getStateInformation(saved);
        const auto savedChunk = format.chunkOf(saved);
        EXPECT_TRUE(startsWith(savedChunk, chunk));

        auto second = format.load(description);
        ASSERT_NE(second, nullptr);
        second->setStateInformation(saved.getData(), (int) saved.getSize());
        renderUntilHostHasCustomParameters(*second);
        expectCustomParameters(*second);
        juce::MemoryBlock savedAgain;
        second->getStateInformation(savedAgain);
        EXPECT_EQ(format.chunkOf(savedAgain), savedChunk);

        ASSERT_EQ(first->getTotalNumInputChannels(), defaultInputsOf(format));
        ASSERT_EQ(second->getTotalNumInputChannels(), defaultInputsOf(format));
        expectSameStreams(play(*first, *findParameter(*first, "Yaw"), 16), play(*second, *findParameter(*second, "Yaw"), 16));
    }
}

// The choice of the pair with the order travels with the host's state, and on 16
// channels it reads the two after the order's field. LV2 keeps its 16 ports (its
// wrapper would enable a second bus, so it has none) and so gets the pair this way.
TEST(HostedFormats, HeadLockedChoiceTravelsAndReadsTheChannelsAfterTheOrder)
{
    for (const auto& format : hostedFormats)
    {
        SCOPED_TRACE(format.name);
        juce::PluginDescription description;
        auto instance = format.load(description);
        ASSERT_NE(instance, nullptr);
        ASSERT_EQ(instance->getTotalNumInputChannels(), defaultInputsOf(format));

        StateChunk::Values values;
        values.idxInputConfig = 0;
        values.idxHeadLocked = 1;
        juce::MemoryBlock chunk;
        StateChunk::write(values, chunk);
        const auto given = format.hostStateFor(*instance, chunk);
        instance->setStateInformation(given.getData(), (int) given.getSize());
        expectThePairPlays(*instance, defaultInputsOf(format), 4);

        juce::MemoryBlock saved;
        instance->getStateInformation(saved);
        EXPECT_TRUE(startsWith(format.chunkOf(saved), chunk));
    }

    juce::PluginDescription description;
    auto lv2 = loadLv2(description);
    ASSERT_NE(lv2, nullptr);
    EXPECT_EQ(lv2->getBusCount(true), 1);
    EXPECT_FALSE(lv2->setBusesLayout(layoutOf(*lv2, 18, 2)));
}

// How custom sets are designed travels with the host's state: an element of its
// own whenever the state names a SOFA set, and nothing at all for a state with a
// built-in set and the default design, so default chunks stay what they always were.
TEST(HostedFormats, ClassicCustomDesignTravelsAndTheDefaultAddsNothing)
{
    for (const auto& format : hostedFormats)
        for (const auto design : { CustomDesign::magnitudeLs, CustomDesign::classic })
        {
            SCOPED_TRACE(format.name + juce::String(" design ") + juce::String((int) design));
            juce::PluginDescription description;
            auto first = format.load(description);
            ASSERT_NE(first, nullptr);
            const auto given = format.hostStateFor(*first, customChunk(true, design));
            first->setStateInformation(given.getData(), (int) given.getSize());
            renderUntilHostHasCustomParameters(*first);

            juce::MemoryBlock saved;
            first->getStateInformation(saved);
            const auto savedChunk = format.chunkOf(saved);
            // The chunk is XML behind a small binary header.
            const std::string bytes((const char*) savedChunk.getData(), savedChunk.getSize());
            EXPECT_NE(bytes.find("<customDesign>" + std::to_string((int) design) + "</customDesign>"), std::string::npos);

            auto second = format.load(description);
            ASSERT_NE(second, nullptr);
            second->setStateInformation(saved.getData(), (int) saved.getSize());
            renderUntilHostHasCustomParameters(*second);
            juce::MemoryBlock savedAgain;
            second->getStateInformation(savedAgain);
            EXPECT_EQ(format.chunkOf(savedAgain), savedChunk);

            // With a built-in set, only the classic choice adds the element.
            auto builtIn = format.load(description);
            ASSERT_NE(builtIn, nullptr);
            const auto builtInState = format.hostStateFor(*builtIn, customChunk(false, design));
            builtIn->setStateInformation(builtInState.getData(), (int) builtInState.getSize());
            juce::MemoryBlock builtInSaved;
            builtIn->getStateInformation(builtInSaved);
            const auto builtInChunk = format.chunkOf(builtInSaved);
            const std::string builtInBytes((const char*) builtInChunk.getData(), builtInChunk.getSize());
            EXPECT_EQ(builtInBytes.find("customDesign") != std::string::npos, design == CustomDesign::classic);
        }
}

// A head tracker switched on by a restored state: its turn reaches the plug-in's
// Yaw, which the host saves, and the saved chunk carries the tracker's settings on.
// The framework's VST3 hosting updates its own parameter objects only from edits
// made on the message thread (a change from another thread travels with the next
// block's output parameter changes to the edit controller), so the host's Yaw
// object is compared for LV2 only.
TEST(HostedFormats, TrackerFromTheRestoredStateTurnsTheYaw)
{
    for (const auto& format : hostedFormats)
    {
        SCOPED_TRACE(format.name);
        juce::PluginDescription description;
        auto instance = format.load(description);
        ASSERT_NE(instance, nullptr);

        // The sender on a port of its own, which no socket with address reuse shares.
        juce::DatagramSocket sender(false);
        sender.setEnablePortReuse(false);
        ASSERT_TRUE(sender.bindToPort(0));

        StateChunk::Values values;
        values.trackerEnabled = true;
        values.trackerPort = WireTestUtils::freeUdpPort();
        values.trackerConvention = 3; // yaw right +
        juce::MemoryBlock chunk;
        StateChunk::write(values, chunk);
        const auto given = format.hostStateFor(*instance, chunk);
        instance->setStateInformation(given.getData(), (int) given.getSize());
        instance->setRateAndBufferSizeDetails(48000.0, 512);
        instance->prepareToPlay(48000.0, 512);

        const auto savedText = [&]
        {
            juce::MemoryBlock saved;
            instance->getStateInformation(saved);
            const auto savedChunk = format.chunkOf(saved);
            return savedChunk.getSize() > 9 ? juce::String::fromUTF8(static_cast<const char*>(savedChunk.getData()) + 8) // to the zero byte
                                            : juce::String();
        };
        auto* yaw = findParameter(*instance, "Yaw");
        ASSERT_NE(yaw, nullptr);
        const bool hostSeesIt = juce::String(format.name) == "LV2";
        const float expected = 0.5f - 30.0f / 360.0f; // turned 30 degrees right
        const auto turned = [&]
        { return savedText().contains("<RotZ>0.416667</RotZ>") && (! hostSeesIt || std::abs(yaw->getValue() - expected) <= 1e-6f); };

        const auto turn = WireTestUtils::oscMessage("/ypr", "fff", { 30, 0, 0 });
        juce::AudioBuffer<float> buffer(std::max(instance->getTotalNumInputChannels(), instance->getTotalNumOutputChannels()), 512);
        juce::MidiBuffer midi;
        for (int attempt = 0; attempt < 150 && ! turned(); ++attempt)
        {
            if (attempt % 10 == 0)
                sender.write("127.0.0.1", values.trackerPort, turn.data(), (int) turn.size());
            buffer.clear();
            instance->processBlock(buffer, midi);
            juce::MessageManager::getInstance()->runDispatchLoopUntil(20);
        }
        EXPECT_TRUE(turned()) << savedText() << " host's Yaw " << yaw->getValue();
        EXPECT_TRUE(savedText().contains("<trackerEnabled>1</trackerEnabled><trackerPort>" + juce::String(values.trackerPort) +
                                         "</trackerPort><trackerConvention>3</trackerConvention></Root>"))
            << savedText();
        instance->releaseResources();
    }
}

// The decoder travels with the host's state and is no parameter: a parametric
// choice comes back from a save and a restore into another instance, which still
// lists the five parameters alone and reports the same latency; a fresh instance
// saves the default chunk byte for byte; and a restored element holding anything
// but 1 leaves the parametric choice behind and saves the default chunk again.
TEST(HostedFormats, ParametricDecoderTravelsAndEveryOtherValueSavesTheDefaultChunk)
{
    const auto block = [](const std::vector<unsigned char>& bytes) { return juce::MemoryBlock(bytes.data(), bytes.size()); };
    const std::string fresh(WireTestUtils::freshDocument);
    const std::string beforeEnd = fresh.substr(0, fresh.size() - 7);
    const auto defaultChunk = block(WireTestUtils::envelope(fresh));
    const auto parametricChunk = block(WireTestUtils::envelope(beforeEnd + "<idxDecoder>1</idxDecoder></Root>"));

    for (const auto& format : hostedFormats)
    {
        SCOPED_TRACE(format.name);
        const auto savedChunk = [&](juce::AudioPluginInstance& instance)
        {
            juce::MemoryBlock saved;
            instance.getStateInformation(saved);
            return format.chunkOf(saved);
        };
        const auto restore = [&](juce::AudioPluginInstance& instance, const juce::MemoryBlock& chunk)
        {
            const auto given = format.hostStateFor(instance, chunk);
            instance.setStateInformation(given.getData(), (int) given.getSize());
        };

        juce::PluginDescription description;
        auto first = format.load(description);
        ASSERT_NE(first, nullptr);
        EXPECT_TRUE(startsWith(savedChunk(*first), defaultChunk));

        restore(*first, parametricChunk);
        const auto saved = savedChunk(*first);
        EXPECT_TRUE(startsWith(saved, parametricChunk));

        auto second = format.load(description);
        ASSERT_NE(second, nullptr);
        juce::MemoryBlock hostState;
        first->getStateInformation(hostState);
        second->setStateInformation(hostState.getData(), (int) hostState.getSize());
        EXPECT_EQ(savedChunk(*second), saved);
        expectOwnParameters(*second, juce::String(format.name) == "VST3");
        EXPECT_EQ(latencyAfterOneBlock(*second), 512);
        EXPECT_EQ(savedChunk(*second), saved); // preparing keeps the choice

        for (const auto& text :
             std::initializer_list<std::string>{ "0", "2", "-1", "", "parametric", "4294967297", "-4294967295", std::string(100000, '9') })
        {
            SCOPED_TRACE("\"" + text.substr(0, 20) + "\"");
            restore(*second, parametricChunk);
            ASSERT_TRUE(startsWith(savedChunk(*second), parametricChunk));
            restore(*second, block(WireTestUtils::envelope(beforeEnd + "<idxDecoder>" + text + "</idxDecoder></Root>")));
            EXPECT_TRUE(startsWith(savedChunk(*second), defaultChunk));
        }
    }
}

// Counts the opens of one file from its creation on. Starting a program opens the
// program's file, so each start of the reader helper shows here.
class OpenCounter
{
public:
    explicit OpenCounter(const juce::File& file) : fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        if (fd >= 0)
            watch = ::inotify_add_watch(fd, file.getFullPathName().toRawUTF8(), IN_OPEN);
    }
    ~OpenCounter()
    {
        if (fd >= 0)
            ::close(fd);
    }
    OpenCounter(const OpenCounter&) = delete;
    OpenCounter& operator=(const OpenCounter&) = delete;

    bool watching() const { return watch >= 0; }

    int opens()
    {
        alignas(inotify_event) char events[4096];
        ssize_t size = 0;
        while ((size = ::read(fd, events, sizeof(events))) > 0)
        {
            for (ssize_t at = 0; at < size;)
            {
                const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                count += (event->mask & IN_OPEN) != 0 ? 1 : 0;
                at += (ssize_t) (sizeof(inotify_event) + event->len);
            }
        }
        return count;
    }

private:
    int fd;
    int watch = -1;
    int count = 0;
};

// A restored state that names a SOFA file: the plug-in reads it with the reader
// helper in its own bundle (not one beside the host), and the filters designed
// from it take over from the built-in ones that an otherwise equal state plays.
TEST(HostedFormats, ReadsSofaWithTheHelperInItsBundle)
{
    for (const auto& format : hostedFormats)
    {
        SCOPED_TRACE(format.name);
        const auto helper = format.readerHelper();
        ASSERT_TRUE(helper.existsAsFile()) << helper.getFullPathName();
        OpenCounter helperStarts(helper);
        ASSERT_TRUE(helperStarts.watching()) << helper.getFullPathName();

        juce::PluginDescription description;
        auto sofa = format.load(description);
        auto builtIn = format.load(description);
        ASSERT_NE(sofa, nullptr);
        ASSERT_NE(builtIn, nullptr);
        const auto sofaState = format.hostStateFor(*sofa, customChunk(true));
        sofa->setStateInformation(sofaState.getData(), (int) sofaState.getSize());
        EXPECT_GE(helperStarts.opens(), 1) << helper.getFullPathName();
        const auto builtInState = format.hostStateFor(*builtIn, customChunk(false));
        builtIn->setStateInformation(builtInState.getData(), (int) builtInState.getSize());
        // Equal parameters on both sides first, so that only the filters can differ.
        renderUntilHostHasCustomParameters(*sofa);
        renderUntilHostHasCustomParameters(*builtIn);
        expectCustomParameters(*sofa);
        expectCustomParameters(*builtIn);
        ASSERT_EQ(sofa->getTotalNumInputChannels(), defaultInputsOf(format));
        ASSERT_EQ(builtIn->getTotalNumInputChannels(), defaultInputsOf(format));

        // The design runs off the audio thread: blocks until it has landed (at most 10 s).
        for (auto* instance : { sofa.get(), builtIn.get() })
        {
            instance->setRateAndBufferSizeDetails(48000.0, 512);
            instance->prepareToPlay(48000.0, 512);
        }
        std::mt19937 rng(11);
        std::uniform_real_distribution<float> dist(-0.2f, 0.2f);
        // A third-order field on the first 16 inputs.
        juce::AudioBuffer<float> fromSofa(defaultInputsOf(format), 512), fromBuiltIn(defaultInputsOf(format), 512);
        fromSofa.clear();
        juce::MidiBuffer midi;
        bool differ = false;
        for (int attempt = 0; attempt < 1000 && ! differ; ++attempt)
        {
            for (int ch = 0; ch < 16; ++ch)
                for (int i = 0; i < 512; ++i)
                    fromSofa.setSample(ch, i, dist(rng));
            fromBuiltIn.makeCopyOf(fromSofa);
            sofa->processBlock(fromSofa, midi);
            builtIn->processBlock(fromBuiltIn, midi);
            double energy = 0.0;
            float difference = 0.0f;
            for (int e = 0; e < 2; ++e)
                for (int i = 0; i < 512; ++i)
                {
                    energy += (double) fromSofa.getSample(e, i) * fromSofa.getSample(e, i);
                    difference = std::max(difference, std::abs(fromSofa.getSample(e, i) - fromBuiltIn.getSample(e, i)));
                }
            differ = energy > 1e-3 && difference > 1e-3f;
            if (! differ)
                juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
        }
        sofa->releaseResources();
        builtIn->releaseResources();
        EXPECT_TRUE(differ) << "the SOFA state still plays like the built-in filters";
    }
}

// The plug-in window as the host sees it: it exists, has the window's fixed size,
// and stays up on the screen for a while (its timers and, where the display has
// it, the head view's OpenGL running) until the host closes it.
void expectEditor(juce::AudioPluginInstance& instance)
{
    EXPECT_TRUE(instance.hasEditor());
    std::unique_ptr<juce::AudioProcessorEditor> editor(instance.createEditorIfNeeded());
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->getWidth(), 520);
    EXPECT_EQ(editor->getHeight(), 394);

    editor->setTopLeftPosition(60, 60);
    editor->addToDesktop(0);
    editor->setVisible(true);
    juce::MessageManager::getInstance()->runDispatchLoopUntil(1000);
    EXPECT_TRUE(editor->isShowing());

    // Closed as a host closes it: the wrapper takes the plug-in's view out of its
    // window before the window goes.
    instance.editorBeingDeleted(editor.get());
    editor = nullptr;
}

TEST(HostedVst3, ShowsThePluginWindow)
{
    if (juce::SystemStats::getEnvironmentVariable("DISPLAY", {}).isEmpty())
        GTEST_SKIP() << "needs a display";
    juce::PluginDescription description;
    auto instance = loadVst3(description);
    ASSERT_NE(instance, nullptr);
    expectEditor(*instance);
}

TEST(HostedLv2, ShowsThePluginWindow)
{
    if (juce::SystemStats::getEnvironmentVariable("DISPLAY", {}).isEmpty())
        GTEST_SKIP() << "needs a display";
    juce::PluginDescription description;
    auto instance = loadLv2(description);
    ASSERT_NE(instance, nullptr);
    expectEditor(*instance);
}

TEST(HostedLv2, IdentityParametersAndLatency)
{
    juce::PluginDescription description;
    auto instance = loadLv2(description);
    ASSERT_NE(instance, nullptr);

    EXPECT_EQ(description.name, "Sferavox HD");
    EXPECT_EQ(description.manufacturerName, "Brightfold");
    EXPECT_EQ(instance->getTotalNumInputChannels(), 64);
    EXPECT_EQ(instance->getTotalNumOutputChannels(), 2);
    EXPECT_TRUE(instance->acceptsMidi());
    expectOwnParameters(*instance, false);
    EXPECT_EQ(latencyAfterOneBlock(*instance), 512);
}

TEST(HostedLv2, PlaysLikeTheProcessorCalledDirectly)
{
    juce::PluginDescription description;
    auto instance = loadLv2(description);
    ASSERT_NE(instance, nullptr);
    const auto hosted = play(*instance, *findParameter(*instance, "Yaw"), 16);
    expectSameStreams(hosted, playDirect(16));
}

// Hosts may connect all 16 inputs whatever the track carries. A first-order track
// played that way (12 silent channels) sounds exactly as through 4 inputs, in
// both formats (LV2 through its 64 ports), as long as the input order is left
// automatic.
TEST(HostedFormats, FirstOrderTrackInSixteenInputsPlaysAsFourInputs)
{
    juce::PluginDescription description;
    auto four = loadVst3(description);
    ASSERT_NE(four, nullptr);
    ASSERT_TRUE(four->setBusesLayout(layoutOf(*four, 4, 2)));
    const auto expected = play(*four, *findParameter(*four, "Yaw"), 4);

    const struct
    {
        const char* name;
        std::function<std::unique_ptr<juce::AudioPluginInstance>(juce::PluginDescription&)> load;
    } formats[] = { { "VST3", loadVst3 }, { "LV2", loadLv2 } };
    for (const auto& format : formats)
    {
        SCOPED_TRACE(format.name);
        auto sixteen = format.load(description);
        ASSERT_NE(sixteen, nullptr);
        if (sixteen->getTotalNumInputChannels() < 16)
        {
            ASSERT_TRUE(sixteen->setBusesLayout(layoutOf(*sixteen, 16, 2)));
        }
        const auto actual = play(*sixteen, *findParameter(*sixteen, "Yaw"), 4);
        float largest = 0.0f;
        for (size_t e = 0; e < 2; ++e)
            for (size_t i = 0; i < expected[e].size(); ++i)
                largest = std::max(largest, std::abs(actual[e][i] - expected[e][i]));
        EXPECT_EQ(largest, 0.0f);
        std::cout << format.name << " 16 inputs against VST3 4 inputs: largest difference " << largest << "\n";
    }
}

namespace
{
// An offline export through the hosted VST3 plug-in: a fresh instance restores
// the project's chunk, is prepared for a non-real-time render at 48 kHz and
// renders `field` (16 channels) in blocks of 512, as a host exporting a track does.
std::vector<std::vector<float>> exportThroughVst3(const juce::MemoryBlock& chunk, const std::vector<std::vector<float>>& field)
{
    juce::PluginDescription description;
    auto instance = loadVst3(description);
    if (instance == nullptr || instance->getTotalNumInputChannels() != 16)
    {
        ADD_FAILURE() << "no hosted instance with 16 inputs";
        return {};
    }
    juce::XmlElement hostState("VST3PluginState");
    hostState.createNewChildElement("IComponent")->addTextElement(chunk.toBase64Encoding());
    juce::MemoryBlock given;
    juce::AudioProcessor::copyXmlToBinary(hostState, given);
    instance->setStateInformation(given.getData(), (int) given.getSize());

    instance->setNonRealtime(true);
    instance->setRateAndBufferSizeDetails(48000.0, 512);
    instance->prepareToPlay(48000.0, 512);
    const int length = (int) field[0].size();
    std::vector<std::vector<float>> out(2);
    juce::AudioBuffer<float> buffer(16, 512);
    juce::MidiBuffer midi;
    for (int pos = 0; pos < length; pos += 512)
    {
        const int n = std::min(512, length - pos);
        buffer.setSize(16, n, false, false, true);
        for (int ch = 0; ch < 16; ++ch)
            buffer.copyFrom(ch, 0, field[(size_t) ch].data() + pos, n);
        instance->processBlock(buffer, midi);
        for (int e = 0; e < 2; ++e)
            out[(size_t) e].insert(out[(size_t) e].end(), buffer.getReadPointer(e), buffer.getReadPointer(e) + n);
    }
    instance->releaseResources();
    return out;
}

// The first sample from which `a` and `b` stay within `tolerance` of each other.
size_t agreeFrom(const std::vector<std::vector<float>>& a, const std::vector<std::vector<float>>& b, float tolerance)
{
    size_t from = 0;
    for (size_t e = 0; e < 2; ++e)
        for (size_t i = 0; i < a[e].size(); ++i)
            if (std::abs(a[e][i] - b[e][i]) > tolerance)
                from = std::max(from, i + 1);
    return from;
}
} // namespace

// A project with the automatic order: a first-order bed alone, then point sources
// enter (the order rises in the middle of a block), pause for 3.5 s under the bed
// and return. Exported twice offline through the hosted plug-in with a custom set,
// the two renders are the same bit for bit. The order change takes effect in its
// block with the custom set as with a built-in one: from the crossfade and one
// filter length after that block on, the render is that of the third order chosen,
// through the pause as well.
TEST(HostedVst3, OfflineExportsWithAnOrderChangeAreReproducible)
{
    const int onset = 24000 + 100, pause = onset + 48000, resume = pause + 48000 * 7 / 2, length = resume + 24000;
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> dist(-0.3f, 0.3f);
    std::vector<std::vector<float>> field(16, std::vector<float>((size_t) length));
    for (int ch = 0; ch < 16; ++ch)
        for (int i = 0; i < length; ++i)
            field[(size_t) ch][(size_t) i] = ch < 4 || (i >= onset && (i < pause || i >= resume)) ? dist(rng) : 0.0f;

    const auto project = [](bool custom, int inputConfig)
    {
        StateChunk::Values values;
        if (custom)
        {
            values.sofaPresetName = juce::String(SFERAVOX_SOFA_DIR) + "/MIT_KEMAR_normal_pinna.sofa";
            values.idxHrirType = 1;
        }
        values.idxInputConfig = inputConfig;
        juce::MemoryBlock chunk;
        StateChunk::write(values, chunk);
        return chunk;
    };

    size_t agreement[2] = {}; // custom, built-in
    for (const bool custom : { true, false })
    {
        SCOPED_TRACE(custom ? "custom set" : "built-in set");
        const auto automatic = exportThroughVst3(project(custom, -1), field);
        const auto again = exportThroughVst3(project(custom, -1), field);
        const auto third = exportThroughVst3(project(custom, 2), field);
        ASSERT_EQ(automatic.size(), 2u);
        ASSERT_EQ(again.size(), 2u);
        ASSERT_EQ(third.size(), 2u);
        for (size_t e = 0; e < 2; ++e)
            EXPECT_EQ(std::memcmp(automatic[e].data(), again[e].data(), sizeof(float) * (size_t) length), 0) << "ear " << e;

        // The bed alone plays first order, which the third-order filters do not.
        float before = 0.0f, peak = 0.0f;
        for (size_t e = 0; e < 2; ++e)
            for (size_t i = 0; i < (size_t) length; ++i)
            {
                if (i >= 4096 && i < (size_t) onset)
                    before = std::max(before, std::abs(automatic[e][i] - third[e][i]));
                peak = std::max(peak, std::abs(third[e][i]));
            }
        EXPECT_GT(before, 0.01f * peak);

        agreement[custom ? 0 : 1] = agreeFrom(automatic, third, 1e-5f * peak);
        std::cout << (custom ? "custom" : "built-in") << " set: the automatic order's export agrees with the third order's from "
                  << (long) agreement[custom ? 0 : 1] - onset << " samples after the sources enter\n";
    }
    // The built-in set takes the new order within its block: a crossfade and the
    // engine's own settling later the renders agree. The custom set does so as
    // soon, but for the longer filter (3 partitions here against 1).
    EXPECT_LE(agreement[1], (size_t) (onset / 512 + 1) * 512 + 8 * 512);
    EXPECT_LE(agreement[0], agreement[1] + 4 * 512);
}

// What a careless host or an unfriendly network hands the hosted plug-in: a state
// chunk built to overflow the XML parser's stack, datagrams with numbers beyond the
// float range, and NaN and Inf samples. The host survives and every output sample
// is finite.
TEST(HostedVst3, HostileStateDatagramsAndSamples)
{
    juce::PluginDescription description;
    auto instance = loadVst3(description);
    ASSERT_NE(instance, nullptr);

    std::string lookAlikes = "<Root>";
    for (int i = 0; i < 100000; ++i)
        lookAlikes += "<a>/>";
    juce::MemoryBlock chunk;
    const juce::uint32 header[2] = { StateChunk::magic, (juce::uint32) lookAlikes.size() };
    chunk.append(header, sizeof(header));
    chunk.append(lookAlikes.data(), lookAlikes.size() + 1);
    juce::XmlElement hostState("VST3PluginState");
    hostState.createNewChildElement("IComponent")->addTextElement(chunk.toBase64Encoding());
    juce::MemoryBlock given;
    juce::AudioProcessor::copyXmlToBinary(hostState, given);
    instance->setStateInformation(given.getData(), (int) given.getSize());

    instance->setRateAndBufferSizeDetails(48000.0, 512);
    instance->prepareToPlay(48000.0, 512);
    juce::DatagramSocket network(false);
    const char* const texts[] = { "x 1e39 0 0", "x 0 -1e39 0", "x 0 0 1e-400", "x nan inf -inf", "x 1e308 1e308 1e308" };
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-0.2f, 0.2f);
    juce::AudioBuffer<float> buffer(16, 512);
    juce::MidiBuffer midi;
    int nonFinite = 0;
    for (int b = 0; b < 40; ++b)
    {
        const std::string text = texts[b % 5];
        network.write("127.0.0.1", SferavoxProcessor::defaultLinkLocalPort, text.data(), (int) text.size());
        std::vector<unsigned char> osc(16, 0);
        std::memcpy(osc.data(), "/yaw", 4);
        osc[8] = ',';
        osc[9] = 'f';
        osc[12] = 0x7f; // NaN
        osc[13] = 0xc0;
        network.write("127.0.0.1", SferavoxProcessor::defaultLinkLocalPort, osc.data(), (int) osc.size());
        juce::Thread::sleep(2);

        for (int ch = 0; ch < 16; ++ch)
            for (int i = 0; i < 512; ++i)
                buffer.setSample(ch, i, dist(rng));
        if (b % 7 == 3)
            buffer.setSample(b % 16, b, b % 2 == 0 ? std::numeric_limits<float>::quiet_NaN() : std::numeric_limits<float>::infinity());
        instance->processBlock(buffer, midi);
        for (int e = 0; e < 2; ++e)
            for (int i = 0; i < 512; ++i)
                nonFinite += std::isfinite(buffer.getSample(e, i)) ? 0 : 1;
    }
    instance->releaseResources();
    EXPECT_EQ(nonFinite, 0);
    for (auto* parameter : instance->getParameters())
        EXPECT_TRUE(std::isfinite(parameter->getValue())) << parameter->getName(100);
}

// MIDI controllers 16, 17 and 18 set Yaw, Pitch and Roll on any channel, scaled
// 0..127 -> 0..1, and no other controller sets anything: through the hosted VST3
// (the host turns them into parameter changes by the plug-in's MIDI mapping),
// through the hosted LV2 (MIDI events into the processor), and in the processor
// called directly, as the Standalone calls it. Each format's values are read from
// the plug-in's own state chunk as well as from the host's parameters.
namespace
{
struct MidiStep
{
    const char* what;
    std::vector<juce::MidiMessage> messages;
    std::array<float, SferavoxProcessor::numParameters> expected; // Yaw, Width, Gain, Pitch, Roll
};

std::vector<MidiStep> midiSteps()
{
    using M = juce::MidiMessage;
    const float mid = 64.0f / 127.0f;
    return {
        { "CC16 = 127", { M::controllerEvent(1, 16, 127) }, { 1.0f, 1.0f, 0.9f, 0.5f, 0.5f } },
        { "CC17 = 0", { M::controllerEvent(1, 17, 0) }, { 1.0f, 1.0f, 0.9f, 0.0f, 0.5f } },
        { "CC17 = 127 on channel 5", { M::controllerEvent(5, 17, 127) }, { 1.0f, 1.0f, 0.9f, 1.0f, 0.5f } },
        { "CC18 = 0 on channel 16", { M::controllerEvent(16, 18, 0) }, { 1.0f, 1.0f, 0.9f, 1.0f, 0.0f } },
        { "CC18 = 127 on channel 16", { M::controllerEvent(16, 18, 127) }, { 1.0f, 1.0f, 0.9f, 1.0f, 1.0f } },
        { "CC16 = 0 then 64 on channel 10",
          { M::controllerEvent(10, 16, 0), M::controllerEvent(10, 16, 64) },
          { mid, 1.0f, 0.9f, 1.0f, 1.0f } },
        { "CC18 = 64 on channel 3", { M::controllerEvent(3, 18, 64) }, { mid, 1.0f, 0.9f, 1.0f, mid } },
        { "CC1, CC7, CC19, a note, pitch bend",
          { M::controllerEvent(1, 1, 100), M::controllerEvent(1, 7, 3), M::controllerEvent(2, 19, 127), M::noteOn(1, 16, (juce::uint8) 100),
            M::pitchWheel(1, 9000) },
          { mid, 1.0f, 0.9f, 1.0f, mid } },
    };
}

juce::MidiBuffer bufferOf(const std::vector<juce::MidiMessage>& messages)
{
    juce::MidiBuffer midi;
    int position = 3;
    for (const auto& m : messages)
        midi.addEvent(m, position += 50);
    return midi;
}

// The five values in index order from a state chunk (empty when it does not read).
std::vector<float> valuesInChunk(const juce::MemoryBlock& chunk)
{
    std::vector<StateChunk::Entry> entries;
    if (! StateChunk::read(chunk.getData(), chunk.getSize(), entries))
        return {};
    const std::map<juce::String, int> indexOf = { { "RotZ", SferavoxProcessor::yawIndex },
                                                  { "Width", SferavoxProcessor::widthIndex },
                                                  { "Gain", SferavoxProcessor::gainIndex },
                                                  { "RotY", SferavoxProcessor::pitchIndex },
                                                  { "RotX", SferavoxProcessor::rollIndex } };
    std::vector<float> values(SferavoxProcessor::numParameters, std::numeric_limits<float>::quiet_NaN());
    for (const auto& e : entries)
        if (auto it = indexOf.find(e.name); it != indexOf.end())
            values[(size_t) it->second] = e.text.getFloatValue();
    return values;
}

void expectValues(const std::vector<float>& values, const std::array<float, SferavoxProcessor::numParameters>& expected, const char* where)
{
    ASSERT_EQ(values.size(), expected.size()) << where;
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_NEAR(values[i], expected[i], 1e-6f) << where << ": " << SferavoxProcessor::getParameterNameFor((int) i);
}

std::vector<float> hostValues(juce::AudioPluginInstance& instance)
{
    std::vector<float> values;
    for (int i = 0; i < SferavoxProcessor::numParameters; ++i)
        values.push_back(findParameter(instance, SferavoxProcessor::getParameterNameFor(i))->getValue());
    return values;
}

bool near(const std::vector<float>& values, const std::array<float, SferavoxProcessor::numParameters>& expected)
{
    for (size_t i = 0; i < expected.size(); ++i)
        if (! (std::abs(values[i] - expected[i]) <= 1e-6f))
            return false;
    return true;
}
} // namespace

namespace
{
// Plays each step's messages into a loaded instance and checks the values in the
// host's parameters and in the plug-in's own chunk.
void playMidiSteps(const HostedFormat& format, const std::vector<MidiStep>& steps)
{
    juce::PluginDescription description;
    auto instance = format.load(description);
    ASSERT_NE(instance, nullptr);
    for (int i = 0; i < SferavoxProcessor::numParameters; ++i)
        ASSERT_NE(findParameter(*instance, SferavoxProcessor::getParameterNameFor(i)), nullptr);

    instance->setRateAndBufferSizeDetails(48000.0, 512);
    instance->prepareToPlay(48000.0, 512);
    juce::AudioBuffer<float> buffer(std::max(instance->getTotalNumInputChannels(), instance->getTotalNumOutputChannels()), 512);
    for (const auto& step : steps)
    {
        SCOPED_TRACE(step.what);
        buffer.clear();
        auto midi = bufferOf(step.messages);
        instance->processBlock(buffer, midi);

        // The LV2 host learns the plug-in's new values in a later run.
        juce::MidiBuffer none;
        for (int attempt = 0; attempt < 150 && ! near(hostValues(*instance), step.expected); ++attempt)
        {
            buffer.clear();
            instance->processBlock(buffer, none);
            juce::MessageManager::getInstance()->runDispatchLoopUntil(20);
        }
        expectValues(hostValues(*instance), step.expected, "host");

        juce::MemoryBlock state;
        instance->getStateInformation(state);
        expectValues(valuesInChunk(format.chunkOf(state)), step.expected, "plug-in");
    }
    instance->releaseResources();
}
} // namespace

TEST(HostedFormats, MidiControllersSixteenToEighteenTurnTheField)
{
    for (const auto& format : hostedFormats)
    {
        SCOPED_TRACE(format.name);
        playMidiSteps(format, midiSteps());
    }
}

// Controllers 48..50 after 16..18 on the same channel: 14-bit values. (A VST3 host
// turns controllers into parameter changes through the plug-in's mapping, which has
// room for the coarse parts only; there the turn stays at 7 bits.)
TEST(HostedLv2, FineControllersRefineTheTurnToFourteenBits)
{
    using M = juce::MidiMessage;
    const std::vector<MidiStep> steps = {
        { "CC16 = 64, CC48 = 1",
          { M::controllerEvent(1, 16, 64), M::controllerEvent(1, 48, 1) },
          { 8193.0f / 16383.0f, 1.0f, 0.9f, 0.5f, 0.5f } },
        { "CC17 = 127, CC49 = 127 on channel 2",
          { M::controllerEvent(2, 17, 127), M::controllerEvent(2, 49, 127) },
          { 8193.0f / 16383.0f, 1.0f, 0.9f, 1.0f, 0.5f } },
        { "CC18 = 32, CC50 = 64 on channel 3",
          { M::controllerEvent(3, 18, 32), M::controllerEvent(3, 50, 64) },
          { 8193.0f / 16383.0f, 1.0f, 0.9f, 1.0f, 4160.0f / 16383.0f } },
        { "CC48 = 5 on channel 4, no coarse part there",
          { M::controllerEvent(4, 48, 5) },
          { 8193.0f / 16383.0f, 1.0f, 0.9f, 1.0f, 4160.0f / 16383.0f } },
        { "CC16 = 10 alone", { M::controllerEvent(1, 16, 10) }, { 10.0f / 127.0f, 1.0f, 0.9f, 1.0f, 4160.0f / 16383.0f } },
    };
    playMidiSteps(hostedFormats[1], steps);
}

TEST(DirectProcessor, MidiControllersSixteenToEighteenTurnTheField)
{
    SferavoxProcessor direct(SferavoxProcessor::linkDisabled);
    ASSERT_TRUE(direct.setBusesLayout(layoutOf(direct, 16, 2)));
    direct.setRateAndBufferSizeDetails(48000.0, 512);
    direct.prepareToPlay(48000.0, 512);
    juce::AudioBuffer<float> buffer(16, 512);
    for (const auto& step : midiSteps())
    {
        SCOPED_TRACE(step.what);
        buffer.clear();
        auto midi = bufferOf(step.messages);
        direct.processBlock(buffer, midi);
        std::vector<float> values;
        for (int i = 0; i < SferavoxProcessor::numParameters; ++i)
            values.push_back(direct.getParameters()[i]->getValue());
        expectValues(values, step.expected, "processor");
    }
    direct.releaseResources();
}

// The mapping as a host that is not built on the framework finds it: on the edit
// controller, once component and controller are connected (the framework's own
// hosting asks the component, before connecting them). It names the very ids the
// controller lists for Yaw, Pitch and Roll, on every channel, and nothing else.
TEST(HostedVst3, EditControllerMapsControllersSixteenToEighteen)
{
    using namespace Steinberg;
    void* library = dlopen(SFERAVOX_VST3_BINARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    using ModuleEntryFn = bool (*)(void*);
    using ModuleExitFn = bool (*)();
    using GetFactoryFn = IPluginFactory* (*) ();
    auto moduleEntry = (ModuleEntryFn) dlsym(library, "ModuleEntry");
    auto moduleExit = (ModuleExitFn) dlsym(library, "ModuleExit");
    auto getFactory = (GetFactoryFn) dlsym(library, "GetPluginFactory");
    ASSERT_TRUE(moduleEntry != nullptr && moduleExit != nullptr && getFactory != nullptr);
    ASSERT_TRUE(moduleEntry(library));

    auto* factory = getFactory();
    ASSERT_NE(factory, nullptr);
    TUID componentId{};
    bool found = false;
    for (int32 i = 0; i < factory->countClasses() && ! found; ++i)
    {
        PClassInfo info{};
        if (factory->getClassInfo(i, &info) == kResultOk && std::strcmp(info.category, kVstAudioEffectClass) == 0)
        {
            std::memcpy(componentId, info.cid, sizeof(TUID));
            found = true;
        }
    }
    ASSERT_TRUE(found);

    Vst::IComponent* component = nullptr;
    ASSERT_EQ(factory->createInstance(componentId, Vst::IComponent_iid, (void**) &component), kResultOk);
    ASSERT_NE(component, nullptr);
    ASSERT_EQ(component->initialize(nullptr), kResultOk);
    TUID controllerId{};
    ASSERT_EQ(component->getControllerClassId(controllerId), kResultOk);
    Vst::IEditController* controller = nullptr;
    ASSERT_EQ(factory->createInstance(controllerId, Vst::IEditController_iid, (void**) &controller), kResultOk);
    ASSERT_NE(controller, nullptr);
    ASSERT_EQ(controller->initialize(nullptr), kResultOk);

    Vst::IConnectionPoint* componentPoint = nullptr;
    Vst::IConnectionPoint* controllerPoint = nullptr;
    ASSERT_EQ(component->queryInterface(Vst::IConnectionPoint_iid, (void**) &componentPoint), kResultOk);
    ASSERT_EQ(controller->queryInterface(Vst::IConnectionPoint_iid, (void**) &controllerPoint), kResultOk);
    componentPoint->connect(controllerPoint);
    controllerPoint->connect(componentPoint);

    std::map<juce::String, Vst::ParamID> idOf;
    for (int32 i = 0; i < controller->getParameterCount(); ++i)
    {
        Vst::ParameterInfo info{};
        ASSERT_EQ(controller->getParameterInfo(i, info), kResultOk);
        idOf[juce::String(juce::CharPointer_UTF16((const juce::CharPointer_UTF16::CharType*) info.title))] = info.id;
    }
    EXPECT_EQ(idOf.size(), 6u) << "five parameters and the wrapper's Bypass";
    for (int i = 0; i < SferavoxProcessor::numParameters; ++i)
        EXPECT_EQ(idOf[SferavoxProcessor::getParameterNameFor(i)], Vst3MidiMapping::vst3ParameterIdFor(i));

    Vst::IMidiMapping* mapping = nullptr;
    ASSERT_EQ(controller->queryInterface(Vst::IMidiMapping_iid, (void**) &mapping), kResultOk);
    ASSERT_NE(mapping, nullptr);
    int mapped = 0;
    for (int16 channel = 0; channel < 16; ++channel)
    {
        for (int16 cc = 0; cc < Vst::kCountCtrlNumber; ++cc)
        {
            Vst::ParamID id = Vst::kNoParamId;
            if (mapping->getMidiControllerAssignment(0, channel, cc, id) != kResultTrue)
                continue;
            ++mapped;
            const char* expected = cc == 16 ? "Yaw" : cc == 17 ? "Pitch" : cc == 18 ? "Roll" : "none";
            EXPECT_EQ(id, idOf[expected]) << "channel " << channel << " controller " << cc;
        }
    }
    EXPECT_EQ(mapped, 16 * 3);
    Vst::ParamID id = Vst::kNoParamId;
    EXPECT_NE(mapping->getMidiControllerAssignment(1, 0, 16, id), kResultTrue) << "there is one event bus";
    mapping->release();

    // The component offers the same mapping.
    Vst::IMidiMapping* componentMapping = nullptr;
    ASSERT_EQ(component->queryInterface(Vst::IMidiMapping_iid, (void**) &componentMapping), kResultOk);
    id = Vst::kNoParamId;
    EXPECT_EQ(componentMapping->getMidiControllerAssignment(0, 9, 17, id), kResultTrue);
    EXPECT_EQ(id, idOf["Pitch"]);
    componentMapping->release();

    controllerPoint->disconnect(componentPoint);
    componentPoint->disconnect(controllerPoint);
    controllerPoint->release();
    componentPoint->release();
    controller->terminate();
    controller->release();
    component->terminate();
    component->release();
    factory->release();
    moduleExit();
    dlclose(library);
}

// The companion player's side of the link, as the hosted plug-in meets it: a fake
// player on its port of this machine, the plug-in on its own, and play heads that
// tell the time in samples as hosts do (the VST3 host passes samples on).
namespace
{
struct SampleClockHead : juce::AudioPlayHead
{
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setTimeInSamples((juce::int64) std::llround(seconds * rate));
        info.setTimeInSeconds(seconds);
        info.setIsPlaying(playing);
        return info;
    }
    double seconds = 0.0, rate = 48000.0;
    bool playing = false;
};

struct FakePlayer
{
    FakePlayer()
    {
        // The plug-in listens with address reuse, so another program on its port
        // (another test run, say) could take the player's datagrams: such a run is
        // skipped, as is one where the player's own port is taken.
        juce::DatagramSocket probe(false);
        probe.setEnablePortReuse(false);
        const bool pluginPortFree = probe.bindToPort(SferavoxProcessor::defaultLinkLocalPort);
        probe.shutdown();
        socket.setEnablePortReuse(false); // the plug-in's reports come to this socket only
        bound = pluginPortFree && socket.bindToPort(SferavoxProcessor::defaultLinkRemotePort, "127.0.0.1");
    }

    void say(const std::string& text)
    {
        socket.write("127.0.0.1", SferavoxProcessor::defaultLinkLocalPort, text.data(), (int) text.size());
    }

    // Everything the plug-in sent until it has been quiet for a while.
    std::vector<std::string> heard()
    {
        std::vector<std::string> texts;
        char data[2048];
        while (socket.waitUntilReady(true, 200) == 1)
        {
            juce::String address;
            int port = 0;
            const int n = socket.read(data, sizeof(data), false, address, port);
            if (n > 0)
                texts.emplace_back(data, (size_t) n);
        }
        return texts;
    }

    juce::DatagramSocket socket{ false };
    bool bound = false;
};

void prepare(juce::AudioPluginInstance& instance, double rate, int block)
{
    instance.setRateAndBufferSizeDetails(rate, block);
    instance.prepareToPlay(rate, block);
}

void processBlocks(juce::AudioPluginInstance& instance, int count)
{
    juce::AudioBuffer<float> buffer(std::max(instance.getTotalNumInputChannels(), instance.getTotalNumOutputChannels()),
                                    instance.getBlockSize());
    juce::MidiBuffer midi;
    for (int i = 0; i < count; ++i)
    {
        buffer.clear();
        instance.processBlock(buffer, midi);
    }
}

// Plays blocks (and runs the message loop, where the host hears of changes) until
// `condition` holds or about three seconds have gone.
bool processUntil(std::initializer_list<juce::AudioPluginInstance*> instances, const std::function<bool()>& condition)
{
    for (int attempt = 0; attempt < 150 && ! condition(); ++attempt)
    {
        for (auto* instance : instances)
            processBlocks(*instance, 1);
        juce::MessageManager::getInstance()->runDispatchLoopUntil(20);
    }
    return condition();
}

std::vector<std::string> repeated(const std::string& text, int count)
{
    return std::vector<std::string>((size_t) count, text);
}

// The plug-in's own chunk as the host saves it, as text.
juce::String savedChunkText(juce::AudioPluginInstance& instance)
{
    juce::MemoryBlock saved;
    instance.getStateInformation(saved);
    const auto chunk = componentStateOf(saved);
    return chunk.getSize() > 9 ? juce::String::fromUTF8(static_cast<const char*>(chunk.getData()) + 8) : juce::String();
}
} // namespace

// Deactivated and activated again at another rate and block size, the plug-in goes
// on reporting to the player it was linked to, without a word from the player.
TEST(HostedVst3, LinkReportsResumeAfterReleaseAndPrepare)
{
    FakePlayer player;
    if (! player.bound)
        GTEST_SKIP() << "another program holds the plug-in's or the player's port";
    juce::PluginDescription description;
    auto instance = loadVst3(description);
    ASSERT_NE(instance, nullptr);
    SampleClockHead head;
    head.seconds = 1.0;
    instance->setPlayHead(&head);
    prepare(*instance, 48000.0, 512);

    // Blocks before the player speaks send nothing.
    processBlocks(*instance, 2);
    EXPECT_TRUE(player.heard().empty());
    player.say("/connect x");
    std::vector<std::string> first;
    ASSERT_TRUE(processUntil({ instance.get() },
                             [&]
                             {
                                 const auto more = player.heard();
                                 first.insert(first.end(), more.begin(), more.end());
                                 return ! first.empty();
                             }));
    EXPECT_EQ(first.back(), "/mediaController position 1000 state 2");

    instance->releaseResources();
    player.heard();
    head.rate = 44100.0;
    head.seconds = 2.5;
    prepare(*instance, 44100.0, 256);
    processBlocks(*instance, 3);
    EXPECT_EQ(player.heard(), repeated("/mediaController position 2500 state 2", 3));
    head.playing = true;
    processBlocks(*instance, 3);
    EXPECT_EQ(player.heard(), std::vector<std::string>{ "/mediaController state 1" });

    instance->releaseResources();
    instance->setPlayHead(nullptr);
}

// Two instances in one host, whose "Glimra sync" offsets differ: only the first
// prepared reports (its offset, 0 ms), until the host releases it; then the other
// does (+500 ms), and keeps doing so when the first comes back. Both follow the
// player's orientation throughout.
TEST(HostedVst3, OneInstanceReportsTheTransportAndEveryOneFollowsThePlayer)
{
    FakePlayer player;
    if (! player.bound)
        GTEST_SKIP() << "another program holds the plug-in's or the player's port";
    juce::PluginDescription description;
    auto first = loadVst3(description);
    auto second = loadVst3(description);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    StateChunk::Values values;
    values.glimraDeltaTms = 500;
    juce::MemoryBlock chunk;
    StateChunk::write(values, chunk);
    const auto given = hostedFormats[0].hostStateFor(*second, chunk);
    second->setStateInformation(given.getData(), (int) given.getSize());

    SampleClockHead head;
    head.seconds = 1.0;
    first->setPlayHead(&head);
    second->setPlayHead(&head);
    prepare(*first, 48000.0, 512);
    prepare(*second, 48000.0, 512);
    // The wrapper tells the host of the second's restored values on its message
    // thread, and the host hands them back with the blocks that follow: all that
    // is over before the player speaks, or it would undo the player's turn.
    for (int round = 0; round < 10; ++round)
    {
        processBlocks(*first, 1);
        processBlocks(*second, 1);
        juce::MessageManager::getInstance()->runDispatchLoopUntil(20);
    }
    player.heard();

    // The player's turn reaches both; the reports come from the first alone.
    player.say("player 90 0 0");
    const auto bothTurned = [&]
    { return savedChunkText(*first).contains("<RotZ>0.25</RotZ>") && savedChunkText(*second).contains("<RotZ>0.25</RotZ>"); };
    EXPECT_TRUE(processUntil({ first.get(), second.get() }, bothTurned)) << savedChunkText(*first) << savedChunkText(*second);
    player.heard();
    processBlocks(*first, 2);
    processBlocks(*second, 2);
    processBlocks(*first, 1);
    EXPECT_EQ(player.heard(), repeated("/mediaController position 1000 state 2", 3));

    // The first released: the second takes over at once, with its own offset.
    first->releaseResources();
    processBlocks(*second, 2);
    EXPECT_EQ(player.heard(), repeated("/mediaController position 1500 state 2", 2));

    // The first back: the second keeps reporting, and both still follow the player.
    prepare(*first, 48000.0, 512);
    processBlocks(*first, 2);
    processBlocks(*second, 1);
    EXPECT_EQ(player.heard(), repeated("/mediaController position 1500 state 2", 1));
    player.say("player -90 0 0");
    EXPECT_TRUE(processUntil(
        { first.get(), second.get() },
        [&] { return savedChunkText(*first).contains("<RotZ>0.75</RotZ>") && savedChunkText(*second).contains("<RotZ>0.75</RotZ>"); }));

    // The second released: the first reports again, as linked as before.
    player.heard();
    second->releaseResources();
    processBlocks(*first, 2);
    EXPECT_EQ(player.heard(), repeated("/mediaController position 1000 state 2", 2));

    first->releaseResources();
    first->setPlayHead(nullptr);
    second->setPlayHead(nullptr);
}

//==============================================================================
// Orders 4..7 through the formats.
namespace
{
// A VST3 track of `channels` (up to 63): the framework's channel types that a VST3
// speaker arrangement carries there and back, in the arrangement's bit order. The
// arrangement has 64 bits, but its mono speaker reads as the centre beside a
// centre, so no VST3 track of the framework carries 64 channels.
juce::AudioChannelSet vst3Speakers(int channels)
{
    using C = juce::AudioChannelSet;
    juce::Array<C::ChannelType> types{ C::left,
                                       C::right,
                                       C::centre,
                                       C::LFE,
                                       C::leftSurround,
                                       C::rightSurround,
                                       C::leftCentre,
                                       C::rightCentre,
                                       C::centreSurround,
                                       C::leftSurroundSide,
                                       C::rightSurroundSide,
                                       C::topMiddle,
                                       C::topFrontLeft,
                                       C::topFrontCentre,
                                       C::topFrontRight,
                                       C::topRearLeft,
                                       C::topRearCentre,
                                       C::topRearRight,
                                       C::LFE2,
                                       C::ambisonicACN0,
                                       C::ambisonicACN1,
                                       C::ambisonicACN2,
                                       C::ambisonicACN3,
                                       C::topSideLeft,
                                       C::topSideRight,
                                       C::leftSurroundRear,
                                       C::rightSurroundRear,
                                       C::bottomFrontLeft,
                                       C::bottomFrontCentre,
                                       C::bottomFrontRight,
                                       C::proximityLeft,
                                       C::proximityRight,
                                       C::bottomSideLeft,
                                       C::bottomSideRight,
                                       C::bottomRearLeft,
                                       C::bottomRearCentre,
                                       C::bottomRearRight };
    for (int acn = 4; acn < 16; ++acn)
        types.add((C::ChannelType)(C::ambisonicACN4 + acn - 4));
    // The arrangement's unnamed bits 50..63 are discrete channels 23..36.
    for (int k = 23; k <= 36; ++k)
        types.add((C::ChannelType)(C::discreteChannel0 + k));
    jassert(types.size() == 63);
    types.resize(channels);
    return C::channelSetWithChannels(types);
}

juce::AudioProcessor::BusesLayout vst3TrackOf(const juce::AudioProcessor& processor, int channels,
                                              const juce::AudioChannelSet& pair = juce::AudioChannelSet::disabled())
{
    auto layout = layoutOf(processor, 16, 2, pair);
    layout.inputBuses.getReference(0) = vst3Speakers(channels);
    return layout;
}

// The ports a bundle's descriptions give the plug-in, by index: (symbol, input?)
// for each audio port, read from the Turtle text of every .ttl file in it.
std::map<int, std::pair<juce::String, bool>> audioPortsIn(const juce::File& bundle)
{
    std::map<int, std::pair<juce::String, bool>> ports;
    for (const auto& file : bundle.findChildFiles(juce::File::findFiles, false, "*.ttl"))
    {
        const auto text = file.loadFileAsString();
        for (int at = text.indexOf("lv2:AudioPort"); at >= 0; at = text.indexOf(at + 1, "lv2:AudioPort"))
        {
            const int open = text.substring(0, at).lastIndexOfChar('[');
            const int close = text.indexOfChar(at, ']');
            if (open < 0 || close < 0)
                continue;
            const auto block = text.substring(open, close);
            const auto index = block.fromFirstOccurrenceOf("lv2:index", false, false).upToFirstOccurrenceOf(";", false, false).trim();
            const auto symbol = block.fromFirstOccurrenceOf("lv2:symbol", false, false).upToFirstOccurrenceOf(";", false, false).trim();
            ports[index.getIntValue()] = { symbol.unquoted(), block.contains("lv2:InputPort") };
        }
    }
    return ports;
}

std::unique_ptr<SferavoxProcessor> directWithDiscreteInputs(int channels)
{
    auto direct = std::make_unique<SferavoxProcessor>(SferavoxProcessor::linkDisabled);
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add(juce::AudioChannelSet::discreteChannels(channels));
    layout.outputBuses.add(juce::AudioChannelSet::stereo());
    EXPECT_TRUE(direct->setBusesLayout(layout));
    return direct;
}
} // namespace

// VST3 carries the fourth to sixth orders as tracks of speakers, alone or with the
// pair last, and the pair's own bus beside them; the sizes around them are refused.
TEST(HostedVst3, HigherOrderTracksAndThePair)
{
    juce::PluginDescription description;
    auto instance = loadVst3(description);
    ASSERT_NE(instance, nullptr);
    for (const int inputs : { 25, 27, 36, 38, 49, 51 })
    {
        SCOPED_TRACE(inputs);
        EXPECT_TRUE(instance->setBusesLayout(vst3TrackOf(*instance, inputs)));
        EXPECT_EQ(instance->getTotalNumInputChannels(), inputs);
        EXPECT_EQ(instance->getTotalNumOutputChannels(), 2);
    }
    for (const int inputs : { 24, 26, 35, 37, 48, 50, 52, 63 })
    {
        SCOPED_TRACE(inputs);
        EXPECT_FALSE(instance->setBusesLayout(vst3TrackOf(*instance, inputs)));
        EXPECT_EQ(instance->getTotalNumInputChannels(), 51); // the last one set
    }

    // The pair last on a sixth-order track, and on its own bus beside one.
    ASSERT_TRUE(instance->setBusesLayout(vst3TrackOf(*instance, 51)));
    expectThePairPlays(*instance, 51, 49);
    ASSERT_TRUE(instance->setBusesLayout(vst3TrackOf(*instance, 49, juce::AudioChannelSet::stereo())));
    EXPECT_TRUE(instance->getBus(true, 1)->isEnabled());
    EXPECT_EQ(instance->getTotalNumInputChannels(), 51);
    expectThePairPlays(*instance, 51, 49);
}

// A fifth- and a sixth-order track through VST3 play as the processor called
// directly on discrete channels.
TEST(HostedVst3, HigherOrderTracksPlayLikeTheProcessorCalledDirectly)
{
    for (const int inputs : { 36, 49 })
    {
        SCOPED_TRACE(inputs);
        juce::PluginDescription description;
        auto instance = loadVst3(description);
        ASSERT_NE(instance, nullptr);
        ASSERT_TRUE(instance->setBusesLayout(vst3TrackOf(*instance, inputs)));
        const auto hosted = play(*instance, *findParameter(*instance, "Yaw"), inputs);
        auto direct = directWithDiscreteInputs(inputs);
        expectSameStreams(hosted, play(*direct, *direct->getParameters()[SferavoxProcessor::yawIndex], inputs));
        EXPECT_EQ(direct->getInputOrderInUse(), Ambisonics::orderOfChannel(inputs - 1) - 1);
    }
}

// The LV2 bundle describes 64 audio inputs and 2 outputs, and the host sees them.
TEST(HostedLv2, SixtyFourInputPortsInTheBundleAndTheHost)
{
    const auto ports = audioPortsIn(lv2Bundle());
    int inputs = 0, outputs = 0;
    for (const auto& [index, port] : ports)
    {
        if (port.second)
        {
            EXPECT_EQ(index, inputs) << port.first; // the inputs first, in ACN order
            EXPECT_EQ(port.first, "audio_in_" + juce::String(index + 1));
            ++inputs;
        }
        else
        {
            ++outputs;
        }
    }
    EXPECT_EQ(inputs, 64);
    EXPECT_EQ(outputs, 2);

    juce::PluginDescription description;
    auto instance = loadLv2(description);
    ASSERT_NE(instance, nullptr);
    EXPECT_EQ(description.numInputChannels, 64);
    EXPECT_EQ(instance->getTotalNumInputChannels(), 64);
    EXPECT_EQ(instance->getTotalNumOutputChannels(), 2);
}

// A seventh-order field on the 64 ports: the automatic order reaches seventh, and
// plays as the processor called directly, with the automatic order or with the
// seventh chosen.
TEST(HostedLv2, TheAutomaticOrderReachesSeventhOnSixtyFourPorts)
{
    juce::PluginDescription description;
    auto instance = loadLv2(description);
    ASSERT_NE(instance, nullptr);
    const auto hosted = play(*instance, *findParameter(*instance, "Yaw"), 64);

    auto automatic = directWithDiscreteInputs(64);
    const auto direct = play(*automatic, *automatic->getParameters()[SferavoxProcessor::yawIndex], 64);
    EXPECT_EQ(automatic->getInputOrderInUse(), 6);
    EXPECT_EQ(automatic->getDiagnostics().numInputChannelsUsed, 64);
    expectSameStreams(hosted, direct);

    auto chosen = directWithDiscreteInputs(64);
    chosen->chooseInputFormat(6);
    chosen->waitForFilterSelections();
    expectSameStreams(play(*chosen, *chosen->getParameters()[SferavoxProcessor::yawIndex], 64), direct);
}

// Orders 4..7 travel with the host's state in both formats; with the pair chosen,
// it plays from the two channels after the order's field where the layout has them.
TEST(HostedFormats, HigherOrdersTravelAndReadThePairAfterTheirField)
{
    for (const auto& format : hostedFormats)
    {
        SCOPED_TRACE(format.name);
        for (const int config : { 3, 4, 5, 6 })
        {
            SCOPED_TRACE(config);
            juce::PluginDescription description;
            auto instance = format.load(description);
            ASSERT_NE(instance, nullptr);
            const bool vst3 = juce::String(format.name) == "VST3";
            // A VST3 track of the sixth order's 49 channels; the LV2 plug-in's 64 ports.
            if (vst3)
            {
                ASSERT_TRUE(instance->setBusesLayout(vst3TrackOf(*instance, 49)));
            }
            const int inputs = instance->getTotalNumInputChannels();

            StateChunk::Values values;
            values.idxInputConfig = config;
            values.idxHeadLocked = 1;
            juce::MemoryBlock chunk;
            StateChunk::write(values, chunk);
            const auto given = format.hostStateFor(*instance, chunk);
            instance->setStateInformation(given.getData(), (int) given.getSize());

            const int pair = Ambisonics::channelsForOrder(config + 1);
            if (pair + 2 <= inputs)
            {
                expectThePairPlays(*instance, inputs, pair);
            }

            juce::MemoryBlock saved;
            instance->getStateInformation(saved);
            EXPECT_TRUE(startsWith(format.chunkOf(saved), chunk));

            auto second = format.load(description);
            ASSERT_NE(second, nullptr);
            second->setStateInformation(saved.getData(), (int) saved.getSize());
            juce::MemoryBlock savedAgain;
            second->getStateInformation(savedAgain);
            EXPECT_EQ(format.chunkOf(savedAgain), format.chunkOf(saved));
        }
    }
}
