// The state chunk's bytes, checked against hand-written expectations, and fuzzed
// with random and damaged input.
#include "processor/StateChunk.h"
#include "tests/support/WireTestUtils.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using namespace WireTestUtils;

// Checks the write and the read direction against the same fixed document, so a change in element
// order, number formatting or header layout fails here even if writer and reader still agree with
// each other.
TEST(StateChunkFormat, FreshValuesGiveTheExactBytes)
{
    juce::MemoryBlock block;
    StateChunk::write({}, block);
    const auto expected = envelope(freshDocument);
    // The sizes must match before memcmp runs, because it reads expected.size() bytes from both
    // blocks and would run past a shorter one.
    ASSERT_EQ(block.getSize(), expected.size());
    EXPECT_EQ(std::memcmp(block.getData(), expected.data(), expected.size()), 0);

    std::vector<StateChunk::Entry> entries;
    ASSERT_TRUE(StateChunk::read(block.getData(), block.getSize(), entries));
    // The order matters as well as the spelling: entries come back in document order, and the
    // escaping test below relies on it when it picks SofaPresetName as entry 6 and glimraIpString
    // as entry 11.
    const char* names[] = { "Width",
                            "RotX",
                            "RotY",
                            "RotZ",
                            "Gain",
                            "idxBassBoost",
                            "SofaPresetName",
                            "idxHrirType",
                            "idxInputConfig",
                            "idxGUI",
                            "idxDefaultFilterType",
                            "glimraIpString",
                            "glimraDeltaTms" };
    // Texts are compared as strings, so "1" and "1.0" would count as different. The empty
    // SofaPresetName still yields an entry with empty text; if it were dropped, all later
    // positions would shift by one.
    const char* texts[] = { "1", "0.5", "0.5", "0.5", "0.9", "0", "", "0", "-1", "0", "2", "127.0.0.1", "0" };
    // Stops the test before the loop indexes the two 13-element arrays with a count they do not
    // cover.
    ASSERT_EQ(entries.size(), 13u);
    for (size_t i = 0; i < entries.size(); ++i)
    {
        EXPECT_EQ(entries[i].name, names[i]);
        EXPECT_EQ(entries[i].text, texts[i]);
    }
}

TEST(StateChunkFormat, TextIsEscapedAndReadBack)
{
    StateChunk::Values values;
    // The path mixes the characters that XML reserves with a line break, a tab and a two-byte
    // UTF-8 letter. fromUTF8 is needed for that letter, as a plain char literal is not decoded as
    // UTF-8 by juce::String.
    values.sofaPresetName = juce::String::fromUTF8("/home/ann/R&D <new>/\"t\xc3\xa9te\"\n\tx.sofa");
    values.glimraIpString = "10.0.0.7";
    juce::MemoryBlock block;
    StateChunk::write(values, block);

    // The text begins after 8 header bytes and is followed by one closing byte, hence the size
    // minus 9.
    const auto text = juce::String::fromUTF8(static_cast<const char*>(block.getData()) + 8, (int) block.getSize() - 9);
    // Reserved characters become named entities, and the line break and tab become numeric ones
    // (&#10; and &#9;), while the accented letter stays as its raw UTF-8 bytes.
    EXPECT_TRUE(text.contains("<SofaPresetName>/home/ann/R&amp;D &lt;new&gt;/&quot;t\xc3\xa9te&quot;&#10;&#9;x.sofa</SofaPresetName>"))
        << text;

    std::vector<StateChunk::Entry> entries;
    ASSERT_TRUE(StateChunk::read(block.getData(), block.getSize(), entries));
    EXPECT_EQ(entries[6].text, values.sofaPresetName);
    EXPECT_EQ(entries[11].text, "10.0.0.7");
}

// Refusal is all or nothing: several of these documents hold a readable Width before the bad part,
// and even that must not reach the caller.
TEST(StateChunkFormat, BadChunksAreRefusedWhole)
{
    auto good = envelope(freshDocument);
    auto wrongMagic = good;
    wrongMagic[0] = 0x57;
    const std::vector<unsigned char> eightBytes(good.begin(), good.begin() + 8);
    // 100,000 three-byte tags make 300,000 bytes, which stays below the 1 MiB that the oversized
    // case is built to exceed, so this input is about depth and not size.
    std::string nested;
    for (int i = 0; i < 100000; ++i)
        nested += "<a>";
    // Each "<a>" opens a level and the "/>" after it is plain text. A scan that took every "/>"
    // for a closing would count the depth as going back down each time.
    std::string selfClosingLookAlikes = "<Root>";
    for (int i = 0; i < 100000; ++i)
        selfClosingLookAlikes += "<a>/>";
    // The quoted values contain "/>" and "</a>", so a scan has to skip over quoted strings to see
    // that no level is ever closed.
    std::string nestedWithAttributes = "<Root>";
    for (int i = 0; i < 100; ++i)
        nestedWithAttributes += "<a b=\"/>\" c='</a>'>";
    // After an error in a start tag the parser reads the rest of it as text: an
    // unmatched quote there hides from a structural reading what follows.
    std::string hiddenNesting = "<Root><a b='x''>";
    for (int i = 0; i < 100000; ++i)
        hiddenNesting += "<a>";
    // Well-formed, but larger than 1 MiB.
    const std::string oversized = "<Root><SofaPresetName>" + std::string((1 << 20) + 1, 'x') + "</SofaPresetName></Root>";

    // Apart from the first three cases, each document gets a regular envelope, so the refusal has
    // to come from its content. In the zero-byte case the length 15 covers "<Root><Width>" (13
    // characters) plus two bytes of an unfinished three-byte sequence; the zero is appended as a
    // separate string because a plain literal would end at it.
    const struct
    {
        const char* what;
        std::vector<unsigned char> bytes;
    } cases[] = {
        { "eight bytes", eightBytes },
        { "wrong magic", wrongMagic },
        { "zero length", envelope(freshDocument, 0) },
        { "not XML", envelope("Root Width 1") },
        { "unclosed root", envelope("<Root><Width>1</Width>") },
        { "nested a hundred thousand deep", envelope(nested) },
        { "multi-byte sequence cut at the end", envelope("<Root><Width>1</Width></Root>\xc3") },
        { "multi-byte sequence with a zero byte",
          envelope(std::string("<Root><Width>\xe2\x82", 15) + std::string(1, '\0') + "</Width></Root>") },
        { "stray continuation byte", envelope("<Root><Width>\x80</Width></Root>") },
        { "\"<a>/>\" repeated: text that only looks like closing", envelope(selfClosingLookAlikes) },
        { "nested through quoted attribute values", envelope(nestedWithAttributes) },
        { "larger than any real chunk", envelope(oversized) },
        { "document type with entities that expand one another",
          envelope("<!DOCTYPE Root [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b "
                   "\"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]><Root><Width>&b;</Width></Root>") },
        { "entity declaration inside the root", envelope("<Root><!ENTITY a \"x\"><Width>1</Width></Root>") },
        // The framework's parser never returns from this one.
        { "processing instruction followed by text inside the root", envelope("<Root><?pi?>x<Width>1</Width></Root>") },
        { "the same, after a start tag the parser gives up on", envelope("<Root><idxGUI _b='&lt;a&gt;''><?pi </a>?><!---->x</Root>") },
        { "nesting hidden from a structural reading by a damaged start tag", envelope(hiddenNesting) },
        // The parser takes everything up to the next ';' as an entity's name and
        // parses a name that begins with '<' from a string it has freed.
        { "unknown entity that begins with markup", envelope("<Root><Width>&<a b='x'><c d=\"y\">;</Width></Root>") },
        { "unknown entity", envelope("<Root><Width>&bogus;</Width></Root>") },
        { "character number zero", envelope("<Root><Width>&#0;</Width></Root>") },
        { "character number beyond Unicode", envelope("<Root><Width>&#x110000;</Width></Root>") },
        { "bare ampersand", envelope("<Root><Width>R&D</Width></Root>") },
    };
    for (const auto& c : cases)
    {
        // A new, empty vector per case, so that the emptiness check below shows that this read
        // added nothing.
        std::vector<StateChunk::Entry> entries;
        EXPECT_FALSE(StateChunk::read(c.bytes.data(), c.bytes.size(), entries)) << c.what;
        EXPECT_TRUE(entries.empty()) << c.what;
    }
    std::vector<StateChunk::Entry> entries;
    // No data at all is an ordinary refusal too, and the null pointer must not be read.
    EXPECT_FALSE(StateChunk::read(nullptr, 0, entries));
}

TEST(StateChunkFormat, MarkupLookAlikesDoNotCountAsNesting)
{
    // "/>" and "<" in text, comments, CDATA, processing instructions and attribute
    // values, at a real depth well within the limit, are read normally.
    std::string busy = "<?xml version=\"1.0\"?><?pi <a> ?><Root><!-- <a><a><a> -->";
    // The 40 elements are siblings directly under the root, so the real depth stays at two however
    // many tag-like strings they carry.
    for (int i = 0; i < 40; ++i)
        busy += "<RotZ note=\"<a><a>/>\" other='<a>'><![CDATA[<a><a>]]>0.25&lt;a&gt;/&gt;</RotZ>";
    busy += "</Root>";
    std::string deepest = "<Root>";
    // Starting at 1 leaves room for the root: maxDepth - 1 inner elements plus the root make
    // exactly maxDepth levels, which is still accepted.
    for (int i = 1; i < StateChunk::maxDepth; ++i)
        deepest += "<a>";
    for (int i = 1; i < StateChunk::maxDepth; ++i)
        deepest += "</a>";
    deepest += "</Root>";
    std::string tooDeep = "<Root>";
    // Starting at 0 adds one more inner element, giving maxDepth + 1 levels, the smallest depth
    // that is refused.
    for (int i = 0; i < StateChunk::maxDepth; ++i)
        tooDeep += "<a>";
    for (int i = 0; i < StateChunk::maxDepth; ++i)
        tooDeep += "</a>";
    tooDeep += "</Root>";

    std::vector<StateChunk::Entry> entries;
    ASSERT_TRUE(StateChunk::read(envelope(busy).data(), envelope(busy).size(), entries));
    // Elements with the same name are not merged: each of the 40 gives its own entry.
    ASSERT_EQ(entries.size(), 40u);
    EXPECT_EQ(entries[0].name, "RotZ");
    // The CDATA part gives "<a><a>" literally, then comes 0.25, and the entities decode to
    // "<a>/>"; the pieces are joined into one text. Attributes leave no trace in the entry.
    EXPECT_EQ(entries[0].text, "<a><a>0.25<a>/>");
    EXPECT_TRUE(StateChunk::read(envelope(deepest).data(), envelope(deepest).size(), entries));
    EXPECT_FALSE(StateChunk::read(envelope(tooDeep).data(), envelope(tooDeep).size(), entries));
}

// The main check is that every read returns. No single verdict is tested, since the generated
// documents may be valid or not.
TEST(StateChunkFormat, HostileDocumentsNeverCrash)
{
    HostileDocuments documents(77);
    int accepted = 0, refused = 0;
    for (int round = 0; round < 4000; ++round)
    {
        // Passed because next() takes it; this test makes no use of the value.
        int level = 0;
        const auto bytes = envelope(documents.next(level));
        std::vector<StateChunk::Entry> entries;
        if (StateChunk::read(bytes.data(), bytes.size(), entries))
            ++accepted;
        else
            ++refused;
    }
    // Both outcomes occur: the generator is neither all garbage nor all harmless.
    EXPECT_GT(accepted, 100);
    // Without both lower bounds the loop could pass while exercising only one of the two paths
    // through read.
    EXPECT_GT(refused, 100);
}

TEST(StateChunkFormat, StatedLengthIsLimitedToTheBytesPresent)
{
    // A stated length far beyond the chunk reads only what is there.
    const auto huge = envelope(freshDocument, 0x7fffffff);
    std::vector<StateChunk::Entry> entries;
    EXPECT_TRUE(StateChunk::read(huge.data(), huge.size(), entries));
    EXPECT_EQ(entries.size(), 13u);

    // A stated length shorter than the text cuts the document, which then fails.
    const auto shorter = envelope(freshDocument, 40);
    EXPECT_FALSE(StateChunk::read(shorter.data(), shorter.size(), entries));
}

TEST(StateChunkFormat, FuzzedChunksNeverCrash)
{
    // The fixed seed gives the same sequence on every run, so a failing round can be reproduced.
    std::mt19937 rng(1234);
    const auto good = envelope(freshDocument);
    int accepted = 0;
    for (int round = 0; round < 6000; ++round)
    {
        std::vector<unsigned char> bytes = good;
        // The four kinds of damage take turns, 1500 rounds each, and every round starts from a new
        // copy of the good chunk.
        switch (round % 4)
        {
            case 0: // bit flips anywhere, header included
                // The limit is drawn again on each pass, so there is at least one flip and at most
                // eight, with small numbers more likely than an even draw would give. Two flips
                // can hit the same bit and cancel out.
                for (int k = 0; k < 1 + (int) (rng() % 8); ++k)
                    bytes[rng() % bytes.size()] ^= (unsigned char) (1u << (rng() % 8));
                break;
            case 1: // truncation
                // The new size runs from 0 to one less than the full size, so at least one byte is
                // lost and the chunk may become empty or end inside the header.
                bytes.resize(rng() % bytes.size());
                break;
            case 2: // huge or odd stated length
            {
                const uint32_t length = (uint32_t) rng();
                // Stores the length in bytes 4 to 7, lowest byte first: 0x01020304 becomes 04 03
                // 02 01.
                for (int i = 0; i < 4; ++i)
                    bytes[4 + (size_t) i] = (unsigned char) (length >> (8 * i));
                break;
            }
            default: // random bytes after a valid header
                // Keeps the 8 header bytes and gives 0 to 599 bytes after them. The header still
                // states the length of the good document, so it usually disagrees with what is
                // present.
                bytes.resize(8 + rng() % 600);
                for (size_t i = 8; i < bytes.size(); ++i)
                    bytes[i] = (unsigned char) rng();
                break;
        }
        std::vector<StateChunk::Entry> entries;
        accepted += StateChunk::read(bytes.data(), bytes.size(), entries) ? 1 : 0;
    }
    EXPECT_GT(accepted, 0); // some damaged chunks still parse, and are read as such
}

TEST(StateChunkFormat, TheDecoderElementIsWrittenOnlyForParametric)
{
    // The expected document for parametric is built from this one by cutting the 7 characters of
    // "</Root>" and adding the new element before a new closing tag.
    const std::string fresh(freshDocument);
    const struct
    {
        int idxDecoder;
        std::string document;
    } cases[] = {
        { 1, fresh.substr(0, fresh.size() - 7) + "<idxDecoder>1</idxDecoder></Root>" },
        { 0, fresh },
        // Values that are no decoder are not stored: they read back as linear anyway.
        { 2, fresh },
        { -1, fresh },
        { INT_MIN, fresh },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.idxDecoder);
        StateChunk::Values values;
        values.idxDecoder = c.idxDecoder;
        // Comparing the whole document, not just searching for the element, also shows that
        // choosing a decoder changes nothing else.
        EXPECT_EQ(StateChunk::writeDocument(values).toStdString(), c.document);
    }

    // After every other optional element, last of all.
    StateChunk::Values all;
    // Switches on other optional elements so that there is something for idxDecoder to follow.
    // Only idxHeadLocked, left at its default here, comes after it, as the next test shows.
    all.trackerEnabled = true;
    all.customDesign = 1;
    all.idxDecoder = 1;
    EXPECT_TRUE(StateChunk::writeDocument(all).endsWith("<customDesign>1</customDesign><idxDecoder>1</idxDecoder></Root>"));
}

TEST(StateChunkFormat, TheHeadLockedElementIsWrittenOnlyWhenChosenAfterAllOthers)
{
    StateChunk::Values values;
    // Taken before any change, as the baseline that every value other than 1 must reproduce.
    const auto fresh = StateChunk::writeDocument(values);
    for (const int v : { 0, 2, -1, INT_MIN })
    {
        values.idxHeadLocked = v;
        EXPECT_EQ(StateChunk::writeDocument(values), fresh) << v;
    }
    // The loop leaves idxHeadLocked at INT_MIN, so it has to be set again. The fields are assigned
    // in a different order from the expected ending, which shows that the writer fixes the element
    // order.
    values.idxHeadLocked = 1;
    values.idxDecoder = 1;
    values.trackerEnabled = true;
    EXPECT_TRUE(StateChunk::writeDocument(values).endsWith("<idxDecoder>1</idxDecoder><idxHeadLocked>1</idxHeadLocked></Root>"));
}

// Readers of stored states (the renderer's --state) tell a chunk of this plug-in by
// its setting names: every element a chunk can hold must be one of them.
TEST(StateChunkFormat, EveryElementWrittenIsASettingName)
{
    // The values are picked so that each optional element is written. An optional element added to
    // the writer has to be set here too, or its name goes unchecked.
    StateChunk::Values values;
    values.sofaPresetName = "/sets/listener.sofa";
    values.trackerEnabled = true;
    values.trackerPort = 9100;
    values.trackerConvention = 1;
    values.trackerInvert = 5;
    values.customDesign = 1;
    values.idxDecoder = 1;
    values.idxHeadLocked = 1;
    values.headphoneBypass = 1;
    values.headphoneCorrection = "x";
    juce::MemoryBlock block;
    StateChunk::write(values, block);
    std::vector<StateChunk::Entry> entries;
    ASSERT_TRUE(StateChunk::read(block.getData(), block.getSize(), entries));
    // 13 elements of a fresh document plus 9 optional ones; sofaPresetName is among the 13 and
    // only changes its text.
    EXPECT_EQ(entries.size(), 22u);
    for (const auto& entry : entries)
    {
        EXPECT_TRUE(StateChunk::isSettingName(entry.name)) << entry.name;
        // Names are matched without regard to case.
        EXPECT_TRUE(StateChunk::isSettingName(entry.name.toUpperCase())) << entry.name;
    }
    // The whole name has to match: a bare prefix ("idx"), a known name with something appended
    // ("Width2"), the root element and the empty string are all rejected.
    for (const char* other : { "", "Root", "idx", "Width2", "idxHeadLockedX" })
        EXPECT_FALSE(StateChunk::isSettingName(other)) << other;
}
