// Saving and restoring the plug-in's settings through its state chunk.
#include "tests/support/ProcessorTestUtils.h"
#include "tests/support/WireTestUtils.h"

#include "engine/BuiltInFilters.h"
#include "tests/support/AllocationCounter.h"
#include "tests/support/ProcessorTestAccess.h"

#include <array>
#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace ProcessorTestUtils;
using namespace WireTestUtils;

namespace
{
std::vector<unsigned char> chunkOf(SferavoxProcessor& processor)
{
    juce::MemoryBlock block;
    processor.getStateInformation(block);
    const auto* bytes = static_cast<const unsigned char*>(block.getData());
    return { bytes, bytes + block.getSize() };
}

void restore(SferavoxProcessor& processor, const std::vector<unsigned char>& chunk)
{
    processor.setStateInformation(chunk.data(), (int) chunk.size());
}

juce::String sofaFile(const char* name)
{
    return juce::String(SFERAVOX_SOFA_DIR) + "/" + name;
}

void clearFlags(SferavoxProcessor& processor)
{
    ProcessorTestAccess::needsGuiRefresh(processor) = false;
    ProcessorTestAccess::filterSetChanged(processor) = false;
    ProcessorTestAccess::inputOrderChanged(processor) = false;
}
} // namespace

TEST(StatePersistence, FreshInstanceSavesTheDocumentAndRestoresToItself)
{
    SferavoxProcessor fresh;
    const auto chunk = chunkOf(fresh);
    EXPECT_EQ(chunk, envelope(freshDocument));

    // Another instance with every setting changed comes back to the fresh one.
    SferavoxProcessor other;
    other.setParameter(SferavoxProcessor::widthIndex, 0.3f);
    other.setParameter(SferavoxProcessor::yawIndex, 0.1f);
    other.setBassBoost(3);
    other.chooseEditorView(1);
    other.setCompanionOffsetMs(40);
    other.setCompanionAddress("10.0.0.9");
    restore(other, chunk);
    EXPECT_EQ(chunkOf(other), chunk);
    EXPECT_EQ(chunkOf(fresh), chunk);
    EXPECT_EQ(other.getParameter(SferavoxProcessor::widthIndex), 1.0f);
    EXPECT_EQ(other.getDiagnostics().bassTarget, 0.0f);
}

TEST(StatePersistence, EveryKeyIsReadLeniently)
{
    // Root named otherwise, "gain" in lower case, values that the reading rules
    // must take apart.
    auto processor = makePrepared(16, 2);
    processor->setParameter(SferavoxProcessor::gainIndex, 100.0f / 127.0f);
    const auto saved = chunkOf(*processor);
    const std::string text(saved.begin() + 8, saved.end() - 1);
    EXPECT_NE(text.find("<Gain>0.787402</Gain>"), std::string::npos);

    SferavoxProcessor restored;
    clearFlags(restored);
    restore(restored, envelope("<Settings><Width>0.25</Width><RotX>0.1</RotX><RotY> 0.2</RotY><RotZ>0.7e0</RotZ>"
                               "<gain>0.787402</gain><IDXBASSBOOST>2</IDXBASSBOOST><idxInputConfig>1</idxInputConfig>"
                               "<idxGUI>1.9</idxGUI><idxDefaultFilterType>7</idxDefaultFilterType>"
                               "<glimraIpString>10.1.2.3</glimraIpString><glimraDeltaTms>-250ms</glimraDeltaTms>"
                               "<Unknown>5</Unknown></Settings>"));
    EXPECT_EQ(restored.getParameter(SferavoxProcessor::widthIndex), 0.25f);
    EXPECT_EQ(restored.getParameter(SferavoxProcessor::rollIndex), 0.1f);
    EXPECT_EQ(restored.getParameter(SferavoxProcessor::pitchIndex), 0.2f);
    EXPECT_EQ(restored.getParameter(SferavoxProcessor::yawIndex), 0.7f);
    EXPECT_EQ(restored.getParameter(SferavoxProcessor::gainIndex), 0.787402f);
    EXPECT_NE(restored.getParameter(SferavoxProcessor::gainIndex), 100.0f / 127.0f);
    EXPECT_EQ(restored.getSnapshot().bassBoost, 2);
    EXPECT_EQ(restored.getDiagnostics().bassTarget, 2.0f);
    EXPECT_EQ(restored.getSnapshot().inputOrder, 1);
    EXPECT_EQ(restored.getSnapshot().editorView, 1);
    EXPECT_EQ(restored.getSnapshot().filterFamily, (int) Stellhorn);
    EXPECT_EQ(restored.getCompanionAddress(), "10.1.2.3");
    EXPECT_EQ(restored.getSnapshot().companionOffsetMs, -250);
    EXPECT_TRUE(ProcessorTestAccess::needsGuiRefresh(restored).load());
    EXPECT_TRUE(ProcessorTestAccess::filterSetChanged(restored).load());
    EXPECT_TRUE(ProcessorTestAccess::inputOrderChanged(restored).load());

    // Values outside the option ranges are stored as they are, except filter types of
    // 4 and above, and a bass boost that is none of the four: it plays Off, and is Off.
    restore(restored, envelope("<Root><idxDefaultFilterType>-1</idxDefaultFilterType><idxBassBoost>9</idxBassBoost></Root>"));
    EXPECT_EQ(restored.getSnapshot().filterFamily, -1);
    EXPECT_EQ(restored.getSnapshot().bassBoost, 0);
    EXPECT_EQ(restored.getDiagnostics().bassTarget, 0.0f);
    restore(restored, envelope("<Root><idxDefaultFilterType>4</idxDefaultFilterType></Root>"));
    EXPECT_EQ(restored.getSnapshot().filterFamily, (int) Stellhorn);
}

TEST(StatePersistence, GainAndWidthStayInTheirRanges)
{
    // More than +10 dB, or a width outside 0..1, from a project or from automation.
    SferavoxProcessor processor;
    const struct
    {
        const char* document;
        int index;
        float expected;
    } cases[] = {
        { "<Root><Gain>5</Gain></Root>", SferavoxProcessor::gainIndex, 1.0f },
        { "<Root><Gain>1e30</Gain></Root>", SferavoxProcessor::gainIndex, 1.0f },
        { "<Root><Gain>-0.5</Gain></Root>", SferavoxProcessor::gainIndex, -0.5f },
        { "<Root><Width>1.5</Width></Root>", SferavoxProcessor::widthIndex, 1.0f },
        { "<Root><Width>-2</Width></Root>", SferavoxProcessor::widthIndex, 0.0f },
    };
    for (const auto& c : cases)
    {
        restore(processor, envelope(c.document));
        EXPECT_EQ(processor.getParameter(c.index), c.expected) << c.document;
    }
    EXPECT_EQ(processor.getDiagnostics().gainTarget, 0.0f); // below -100 dB is silence

    processor.getParameters()[SferavoxProcessor::gainIndex]->setValue(3.0f);
    EXPECT_EQ(processor.getParameter(SferavoxProcessor::gainIndex), 1.0f);
    EXPECT_FLOAT_EQ(processor.getDiagnostics().gainTarget, std::pow(10.0f, 0.5f));
}

TEST(StatePersistence, BadChunksChangeNothing)
{
    SferavoxProcessor processor;
    processor.setParameter(SferavoxProcessor::yawIndex, 0.3f);
    const auto before = chunkOf(processor);

    auto wrongMagic = envelope("<Root><Width>0.1</Width></Root>");
    wrongMagic[3] = 0x22;
    auto zeroLength = envelope("<Root><Width>0.1</Width></Root>");
    std::fill(zeroLength.begin() + 4, zeroLength.begin() + 8, 0);
    const std::vector<unsigned char> eightBytes(wrongMagic.begin(), wrongMagic.begin() + 8);
    const struct
    {
        const char* what;
        std::vector<unsigned char> chunk;
    } cases[] = {
        { "eight bytes", eightBytes },
        { "wrong magic", wrongMagic },
        { "zero length", zeroLength },
        { "unparsable text", envelope("<Root><Width>0.1</Width>") },
    };
    for (const auto& c : cases)
    {
        clearFlags(processor);
        restore(processor, c.chunk);
        EXPECT_EQ(chunkOf(processor), before) << c.what;
        EXPECT_FALSE(ProcessorTestAccess::needsGuiRefresh(processor).load()) << c.what;
        EXPECT_FALSE(ProcessorTestAccess::filterSetChanged(processor).load()) << c.what;
    }
    processor.setStateInformation(nullptr, 0);
    EXPECT_EQ(chunkOf(processor), before);
}

TEST(StatePersistence, SofaFileIsLoadedOrKeptOrFallsBack)
{
    auto processor = makePrepared(4, 2, 44100.0);
    const auto kemar = sofaFile("MIT_KEMAR_normal_pinna.sofa");

    // A stored custom set is read again and designed.
    juce::String document = "<Root><SofaPresetName>" + kemar + "</SofaPresetName><idxHrirType>1</idxHrirType></Root>";
    restore(*processor, envelope(document.toStdString()));
    EXPECT_TRUE(processor->getSnapshot().sofaLoaded);
    EXPECT_EQ(processor->getSofaPresetName(), kemar);
    EXPECT_EQ(processor->getSnapshot().hrirSource, 1);

    // A chunk without the name keeps the set.
    restore(*processor, envelope("<Root><Width>0.6</Width></Root>"));
    EXPECT_TRUE(processor->getSnapshot().sofaLoaded);
    EXPECT_EQ(processor->getSofaPresetName(), kemar);

    // A file that has gone: everything else is restored, the built-in filters play.
    restore(*processor, envelope("<Root><Width>0.4</Width><SofaPresetName>/nowhere/gone.sofa</SofaPresetName><idxHrirType>1</idxHrirType>"
                                 "<idxInputConfig>0</idxInputConfig><idxDefaultFilterType>1</idxDefaultFilterType>"
                                 "<glimraDeltaTms>12</glimraDeltaTms></Root>"));
    EXPECT_FALSE(processor->getSnapshot().sofaLoaded);
    EXPECT_EQ(processor->getSofaPresetName(), "/nowhere/gone.sofa");
    EXPECT_EQ(processor->getParameter(SferavoxProcessor::widthIndex), 0.4f);
    EXPECT_EQ(processor->getSnapshot().companionOffsetMs, 12);
    EXPECT_EQ(std::memcmp(processor->getEngine().getStagedTable(),
                          BuiltInFilters::table(BuiltInFilters::bandForRate(44100), BuiltInFilters::youtubeFirstOrder),
                          sizeof(float) * DecoderFilters::tableSize),
              0);
}

TEST(StatePersistence, RestoringNeverHoldsUpTheAudioThread)
{
    // The audio thread renders while the message thread restores a custom set (a
    // SOFA read and a filter design): it keeps producing blocks without allocating.
    auto processor = makePrepared(16, 2, 48000.0, 256);
    std::atomic<bool> stop{ false };
    std::atomic<long> blocks{ 0 };
    std::atomic<long> allocations{ 0 };
    std::thread audio(
        [&]
        {
            juce::AudioBuffer<float> buffer(16, 256);
            juce::MidiBuffer midi;
            auto input = randomSignal(16, 256, 5);
            while (! stop)
            {
                for (int ch = 0; ch < 16; ++ch)
                    buffer.copyFrom(ch, 0, input[(size_t) ch].data(), 256);
                AllocationCounter::ScopedWatch watch;
                processor->processBlock(buffer, midi);
                allocations += watch.total();
                ++blocks;
            }
        });
    while (blocks < 10)
        std::this_thread::yield();

    const auto document = "<Root><SofaPresetName>" + sofaFile("FHK_HRIR_L2354.sofa") +
                          "</SofaPresetName><idxHrirType>1</idxHrirType>"
                          "<idxInputConfig>2</idxInputConfig><RotZ>0.2</RotZ></Root>";
    long blocksDuringRestores = 0;
    for (int i = 0; i < 3; ++i)
    {
        const long before = blocks;
        restore(*processor, envelope(document.toStdString()));
        const long after = blocks;
        blocksDuringRestores += after - before;
        while (blocks < after + 5)
            std::this_thread::yield();
    }
    EXPECT_GT(blocksDuringRestores, 0);
    stop = true;
    audio.join();

    EXPECT_EQ(allocations.load(), 0);
    EXPECT_TRUE(processor->getSnapshot().sofaLoaded);
    EXPECT_EQ(processor->getParameter(SferavoxProcessor::yawIndex), 0.2f);
}

namespace
{
// The values a parameter's listeners hear and whether each came on the message thread.
struct RestoreListener : juce::AudioProcessorParameter::Listener
{
    std::vector<float> values;
    bool allOnMessageThread = true;
    void parameterValueChanged(int, float newValue) override
    {
        values.push_back(newValue);
        allOnMessageThread = allOnMessageThread && juce::MessageManager::getInstance()->isThisTheMessageThread();
    }
    void parameterGestureChanged(int, bool) override {}
};
} // namespace

TEST(StatePersistence, ListenersHearTheRestoredValuesOnTheMessageThread)
{
    const auto document = envelope("<Root><Width>0.3</Width><RotX>0.6</RotX><RotY>0.4</RotY>"
                                   "<RotZ>0.2</RotZ><Gain>0.787402</Gain></Root>");
    const struct
    {
        int index;
        float value;
    } expected[] = { { SferavoxProcessor::yawIndex, 0.2f },
                     { SferavoxProcessor::widthIndex, 0.3f },
                     { SferavoxProcessor::gainIndex, 0.787402f },
                     { SferavoxProcessor::pitchIndex, 0.4f },
                     { SferavoxProcessor::rollIndex, 0.6f } };

    for (const bool fromOtherThread : { false, true })
    {
        SCOPED_TRACE(fromOtherThread ? "restored on another thread" : "restored on the message thread");
        SferavoxProcessor processor;
        std::array<RestoreListener, SferavoxProcessor::numParameters> listeners;
        for (int i = 0; i < SferavoxProcessor::numParameters; ++i)
            processor.getParameters()[i]->addListener(&listeners[(size_t) i]);

        if (fromOtherThread)
        {
            std::thread([&] { restore(processor, document); }).join();
            // Nothing is heard off the message thread; the message brings it.
            for (const auto& l : listeners)
                EXPECT_TRUE(l.values.empty());
            juce::MessageManager::getInstance()->runDispatchLoopUntil(200);
        }
        else
        {
            restore(processor, document);
        }

        for (const auto& e : expected)
        {
            const auto& l = listeners[(size_t) e.index];
            ASSERT_EQ(l.values.size(), 1u) << e.index;
            EXPECT_EQ(l.values.front(), e.value) << e.index;
            EXPECT_EQ(l.values.front(), processor.getParameter(e.index)) << e.index;
            EXPECT_TRUE(l.allOnMessageThread) << e.index;
        }
        for (int i = 0; i < SferavoxProcessor::numParameters; ++i)
            processor.getParameters()[i]->removeListener(&listeners[(size_t) i]);
    }
}

TEST(StatePersistence, ANotificationPendingForADestroyedProcessorIsDropped)
{
    // The message of a restore made on another thread arrives after the processor
    // is gone: it must not touch it (the address sanitiser sees any use).
    auto processor = std::make_unique<SferavoxProcessor>(SferavoxProcessor::linkDisabled);
    std::thread([&] { restore(*processor, envelope("<Root><Gain>0.5</Gain></Root>")); }).join();
    processor.reset();
    juce::MessageManager::getInstance()->runDispatchLoopUntil(100);
    SUCCEED();
}

TEST(StatePersistence, FuzzedChunksNeverCrash)
{
    auto processor = makePrepared(16, 2);
    SferavoxProcessor reference;
    reference.setParameter(SferavoxProcessor::pitchIndex, 0.2f);
    ProcessorTestAccess::inputOrder(reference) = 2;
    const auto good = chunkOf(reference);

    std::mt19937 rng(7);
    for (int round = 0; round < 2000; ++round)
    {
        auto chunk = good;
        switch (round % 3)
        {
            case 0:
                for (int k = 0; k < 1 + (int) (rng() % 6); ++k)
                    chunk[rng() % chunk.size()] ^= (unsigned char) (1u << (rng() % 8));
                break;
            case 1:
                chunk.resize(rng() % chunk.size());
                break;
            default:
                for (int i = 4; i < 8; ++i)
                    chunk[(size_t) i] = (unsigned char) rng();
                break;
        }
        processor->setStateInformation(chunk.data(), (int) chunk.size());
    }

    // Still sound afterwards: a good chunk restores exactly and audio still runs.
    restore(*processor, good);
    EXPECT_EQ(chunkOf(*processor), good);
    const auto out = runBlocks(*processor, randomSignal(16, 2048, 3), { 512 });
    for (const auto& channel : out)
        for (float v : channel)
            ASSERT_TRUE(std::isfinite(v));
}

TEST(StatePersistence, TheClassicCustomDesignIsAnExtraElementWrittenOnlyWhenChosen)
{
    SferavoxProcessor fresh;
    const auto defaultChunk = chunkOf(fresh);

    SferavoxProcessor classic;
    classic.chooseCustomDesign((int) CustomDesign::classic);
    EXPECT_EQ(classic.getEngine().getCustomDesign(), CustomDesign::classic);
    const auto classicChunk = chunkOf(classic);
    const std::string classicText(classicChunk.begin() + 8, classicChunk.end() - 1);
    const std::string defaultText(defaultChunk.begin() + 8, defaultChunk.end() - 1);
    EXPECT_EQ(classicText, defaultText.substr(0, defaultText.size() - 7) + "<customDesign>1</customDesign></Root>");

    // Restored both ways; a state without the element means the default.
    SferavoxProcessor restored;
    restore(restored, classicChunk);
    EXPECT_EQ(restored.getCustomDesignChoice(), (int) CustomDesign::classic);
    EXPECT_EQ(chunkOf(restored), classicChunk);
    restore(restored, defaultChunk);
    EXPECT_EQ(restored.getCustomDesignChoice(), (int) CustomDesign::magnitudeLs);
    EXPECT_EQ(chunkOf(restored), defaultChunk);
}

// Only a stored 1 chooses the classic design (read as every integer element is,
// up to the first character that is no digit); any other text in the element, crafted
// or damaged, restores the default, which then writes no element at all.
TEST(StatePersistence, ACustomDesignOtherThanClassicRestoresTheDefault)
{
    SferavoxProcessor fresh;
    const auto defaultChunk = chunkOf(fresh);
    const std::string defaultText(defaultChunk.begin() + 8, defaultChunk.end() - 1);
    const std::string beforeEnd = defaultText.substr(0, defaultText.size() - 7);

    for (const char* value : { "0", "2", "-1", "7", "x", "", "9e999", "nan", "99999999999999999999", "-4294967295" })
    {
        SferavoxProcessor processor;
        processor.chooseCustomDesign((int) CustomDesign::classic);
        restore(processor, envelope(beforeEnd + "<customDesign>" + value + "</customDesign></Root>"));
        EXPECT_EQ(processor.getEngine().getCustomDesign(), CustomDesign::magnitudeLs) << "\"" << value << "\"";
        EXPECT_EQ(chunkOf(processor), defaultChunk) << "\"" << value << "\"";
    }
}

// A chunk that names a SOFA set but says nothing of its design was saved when custom
// sets were always designed the classic way, and reopens so. Chunks written now say
// which design whenever they name a set; those that name none stay as they were.
TEST(StatePersistence, ASofaSetWithoutAStoredDesignRestoresAsClassic)
{
    const auto kemar = sofaFile("MIT_KEMAR_normal_pinna.sofa").toStdString();
    const std::string fresh = WireTestUtils::freshDocument;
    const std::string withSet = juce::String(fresh)
                                    .replace("<SofaPresetName></SofaPresetName><idxHrirType>0</idxHrirType>",
                                             "<SofaPresetName>" + juce::String(kemar) + "</SofaPresetName><idxHrirType>1</idxHrirType>")
                                    .toStdString();
    ASSERT_NE(withSet, fresh);
    const std::string beforeEnd = withSet.substr(0, withSet.size() - 7);

    const struct
    {
        const char* what;
        std::string document;
        CustomDesign restored;
        std::string saved; // the document the restored instance saves
    } cases[] = {
        { "old form naming a set", withSet, CustomDesign::classic, beforeEnd + "<customDesign>1</customDesign></Root>" },
        { "new form, classic", beforeEnd + "<customDesign>1</customDesign></Root>", CustomDesign::classic,
          beforeEnd + "<customDesign>1</customDesign></Root>" },
        { "new form, magnitude LS", beforeEnd + "<customDesign>0</customDesign></Root>", CustomDesign::magnitudeLs,
          beforeEnd + "<customDesign>0</customDesign></Root>" },
        { "a set that has gone, old form", juce::String(withSet).replace(juce::String(kemar), "/nowhere/gone.sofa").toStdString(),
          CustomDesign::classic,
          juce::String(beforeEnd).replace(juce::String(kemar), "/nowhere/gone.sofa").toStdString() +
              "<customDesign>1</customDesign></Root>" },
        { "no set named", fresh, CustomDesign::magnitudeLs, fresh },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        auto processor = makePrepared(4, 2, 48000.0);
        // Restored over the other choice, so that the result is the chunk's doing.
        processor->chooseCustomDesign(c.restored == CustomDesign::classic ? (int) CustomDesign::magnitudeLs : (int) CustomDesign::classic);
        restore(*processor, envelope(c.document));
        EXPECT_EQ(processor->getEngine().getCustomDesign(), c.restored);
        const auto saved = chunkOf(*processor);
        EXPECT_EQ(std::string(saved.begin() + 8, saved.end() - 1), c.saved);

        // What is saved reopens the same.
        auto reopened = makePrepared(4, 2, 48000.0);
        restore(*reopened, saved);
        EXPECT_EQ(reopened->getEngine().getCustomDesign(), c.restored);
        EXPECT_EQ(chunkOf(*reopened), saved);
    }

    // A set loaded and chosen in the panel, with the default design: the chunk says so.
    auto chosen = makePrepared(4, 2, 48000.0);
    ASSERT_EQ(chosen->loadSofa(juce::String(kemar)), 0);
    chosen->chooseLoadedSofa();
    const auto saved = chunkOf(*chosen);
    EXPECT_NE(std::string(saved.begin(), saved.end()).find("<customDesign>0</customDesign></Root>"), std::string::npos);
}

// The decoder is a project setting: parametric adds one element at the end, and
// linear adds nothing, so every chunk with the linear decoder is byte for byte what
// it was before the choice existed. A state without the element means linear, and
// a restored choice is what the engine plays once the host prepares.
TEST(StatePersistence, TheParametricDecoderIsAnExtraElementWrittenOnlyWhenChosen)
{
    const auto defaultChunk = envelope(freshDocument);
    const std::string defaultText(freshDocument);
    const auto parametricChunk = envelope(defaultText.substr(0, defaultText.size() - 7) + "<idxDecoder>1</idxDecoder></Root>");

    SferavoxProcessor processor;
    EXPECT_EQ(processor.getSnapshot().decoderMode, DecoderMode::linear);
    processor.chooseDecoder(DecoderMode::parametric);
    EXPECT_EQ(processor.getSnapshot().decoderMode, DecoderMode::parametric);
    EXPECT_EQ(processor.getEngine().getDecoderMode(), DecoderMode::parametric);
    EXPECT_EQ(chunkOf(processor), parametricChunk);
    processor.chooseDecoder(DecoderMode::linear);
    EXPECT_EQ(processor.getEngine().getDecoderMode(), DecoderMode::linear);
    EXPECT_EQ(chunkOf(processor), defaultChunk);

    // Restored into an instance not yet prepared, and then prepared as a host does.
    SferavoxProcessor restored;
    clearFlags(restored);
    restore(restored, parametricChunk);
    EXPECT_EQ(restored.getSnapshot().decoderMode, DecoderMode::parametric);
    EXPECT_TRUE(ProcessorTestAccess::needsGuiRefresh(restored).load());
    EXPECT_EQ(chunkOf(restored), parametricChunk);
    restored.setRateAndBufferSizeDetails(48000.0, 512);
    restored.prepareToPlay(48000.0, 512);
    EXPECT_EQ(restored.getEngine().getDecoderMode(), DecoderMode::parametric);
    EXPECT_EQ(restored.getLatencySamples(), SferavoxProcessor::latencySamples);

    // A chunk without the element, over the parametric choice: linear again.
    restore(restored, envelope("<Root><Width>0.6</Width></Root>"));
    EXPECT_EQ(restored.getSnapshot().decoderMode, DecoderMode::linear);
    EXPECT_EQ(restored.getEngine().getDecoderMode(), DecoderMode::linear);

    // A value cast from a number that is neither choice is linear.
    restored.chooseDecoder(DecoderMode::parametric);
    restored.chooseDecoder(static_cast<DecoderMode>(7));
    EXPECT_EQ(restored.getSnapshot().decoderMode, DecoderMode::linear);
    EXPECT_EQ(restored.getEngine().getDecoderMode(), DecoderMode::linear);
}

// The element is read as every integer element is (spaces, a sign, then digits up
// to the first character that is none, saturating): only a value of 1 is
// parametric. Whatever else a crafted or damaged state holds there restores linear
// and saves the default chunk again, over either choice.
TEST(StatePersistence, ADecoderOtherThanParametricRestoresLinear)
{
    const std::string defaultText(freshDocument);
    const std::string beforeEnd = defaultText.substr(0, defaultText.size() - 7);
    const std::string huge(200000, '7');
    const struct
    {
        std::string element;
        DecoderMode restored;
    } cases[] = {
        { "<idxDecoder>1</idxDecoder>", DecoderMode::parametric },
        { "<IDXDECODER> +1</IDXDECODER>", DecoderMode::parametric },
        { "<idxDecoder>01</idxDecoder>", DecoderMode::parametric },
        { "<idxDecoder>0</idxDecoder>", DecoderMode::linear },
        { "<idxDecoder>2</idxDecoder>", DecoderMode::linear },
        { "<idxDecoder>-1</idxDecoder>", DecoderMode::linear },
        { "<idxDecoder>255</idxDecoder>", DecoderMode::linear },
        { "<idxDecoder></idxDecoder>", DecoderMode::linear },
        { "<idxDecoder/>", DecoderMode::linear },
        { "<idxDecoder>parametric</idxDecoder>", DecoderMode::linear },
        { "<idxDecoder>x1</idxDecoder>", DecoderMode::linear },
        { "<idxDecoder>nan</idxDecoder>", DecoderMode::linear },
        { "<idxDecoder>9e999</idxDecoder>", DecoderMode::linear },
        // Beyond the int range: saturated, never wrapped round to 1.
        { "<idxDecoder>4294967297</idxDecoder>", DecoderMode::linear },
        { "<idxDecoder>-4294967295</idxDecoder>", DecoderMode::linear },
        { "<idxDecoder>99999999999999999999</idxDecoder>", DecoderMode::linear },
        { "<idxDecoder>" + huge + "</idxDecoder>", DecoderMode::linear },
    };
    for (const bool parametricBefore : { false, true })
        for (const auto& c : cases)
        {
            SCOPED_TRACE(c.element.substr(0, 60) + (parametricBefore ? " over parametric" : " over linear"));
            SferavoxProcessor processor;
            processor.chooseDecoder(parametricBefore ? DecoderMode::parametric : DecoderMode::linear);
            restore(processor, envelope(beforeEnd + c.element + "</Root>"));
            EXPECT_EQ(processor.getSnapshot().decoderMode, c.restored);
            EXPECT_EQ(processor.getEngine().getDecoderMode(), c.restored);
            const auto saved = chunkOf(processor);
            const std::string savedText(saved.begin() + 8, saved.end() - 1);
            EXPECT_EQ(savedText, c.restored == DecoderMode::parametric ? beforeEnd + "<idxDecoder>1</idxDecoder></Root>" : defaultText);
        }
}
