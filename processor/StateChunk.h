#pragma once

#include <juce_core/juce_core.h>

#include <vector>

// The plug-in's state chunk: a one-line XML document with root "Root" and one
// text element per setting, in a byte envelope (magic 0x21324356 and the text's
// length, both little-endian, the UTF-8 text, a zero byte). Stateless functions;
// any thread.
namespace StateChunk
{
constexpr juce::uint32 magic = 0x21324356;
// Larger chunks are refused unread (a real one is under 2 KB, or under 0.7 MB
// with the largest headphone correction).
constexpr size_t maxChunkSize = 1 << 20;
// Deeper element nesting is refused before parsing (a real chunk nests two deep).
constexpr int maxDepth = 64;
// More places where an element could start are refused too (a real chunk has 14
// to 20 elements): this bounds the parser's recursion however it reads damaged text.
constexpr int maxElements = 256;

struct Values
{
    float width = 1.0f, roll = 0.5f, pitch = 0.5f, yaw = 0.5f, gain = 0.9f;
    int idxBassBoost = 0;
    juce::String sofaPresetName;
    int idxHrirType = 0;
    int idxInputConfig = -1;
    int idxGUI = 0;
    int idxDefaultFilterType = 2;
    juce::String glimraIpString{ "127.0.0.1" };
    int glimraDeltaTms = 0;
    // The head tracker's settings: written only when they differ from these, so a
    // chunk with the defaults stays what it was before they existed.
    bool trackerEnabled = false;
    int trackerPort = 9000;
    int trackerConvention = 0;
    int trackerInvert = 0; // bits 0..2: yaw, pitch, roll
    // How custom sets are designed: 0 magnitude least squares, 1 classic. Written
    // whenever the chunk names a SOFA set, or for classic; so default chunks (a
    // built-in set) stay as they were. A chunk that names a SOFA set without it was
    // written when custom sets were always classic, and restores so.
    int customDesign = 0;
    // The decoder: 0 linear, 1 parametric. Written only for parametric, so that
    // every chunk with the linear decoder stays what it was before the choice.
    int idxDecoder = 0;
    // The head-locked pair chosen with the input order: 1 chosen. Written only then,
    // so that other chunks stay as they were; any other value reads as not chosen.
    int idxHeadLocked = 0;
    // The headphone correction's bypass: 1 bypassed. Written only then.
    int headphoneBypass = 0;
    // The headphone correction by content (HeadphoneCorrectionText's form), so a
    // project plays the same without its file; written last and only when set.
    juce::String headphoneCorrection;
};

// Whether an element of this name (any case, as a restore reads it) is one of the
// settings a chunk holds.
bool isSettingName(const juce::String& name);

// The document's text: no declaration, no line breaks, elements in fixed order.
juce::String writeDocument(const Values& values);
void write(const Values& values, juce::MemoryBlock& destination);

struct Entry
{
    juce::String name; // as written, case kept
    juce::String text; // the element's whole text content
};

// Unwraps and parses a chunk. On success fills `entries` with the root's child
// elements in document order and returns true; a chunk that is too short, has
// another magic number, a zero length, more than maxChunkSize bytes, damaged
// UTF-8, nesting deeper than maxDepth, more than maxElements
// possible elements, a document type declaration or text that
// does not parse gives false.
bool read(const void* data, size_t size, std::vector<Entry>& entries);
} // namespace StateChunk
