#include "tools/render/StateFile.h"

#include <cstring>
#include <filesystem>

namespace StateFile
{
namespace
{
bool startsWithMagic(const juce::MemoryBlock& bytes)
{
    return bytes.getSize() >= 4 && juce::ByteOrder::littleEndianInt(bytes.getData()) == StateChunk::magic;
}

// The bare text in the envelope that the processor reads: magic, length, text, zero.
juce::MemoryBlock wrap(const juce::MemoryBlock& text)
{
    juce::MemoryBlock chunk;
    const auto length = (juce::uint32) text.getSize();
    chunk.setSize(8 + text.getSize() + 1, true);
    auto* bytes = static_cast<char*>(chunk.getData());
    const juce::uint32 header[2] = { juce::ByteOrder::swapIfBigEndian(StateChunk::magic), juce::ByteOrder::swapIfBigEndian(length) };
    std::memcpy(bytes, header, sizeof(header));
    std::memcpy(bytes + 8, text.getData(), text.getSize());
    return chunk;
}
} // namespace

juce::String read(const juce::File& file, const juce::String& name, State& state)
{
    const auto problem = [&](const juce::String& why) { return "cannot use the state " + name + ": " + why; };
    if (file.isDirectory())
        return problem("it is a folder");
    if (! file.exists())
        return problem("no such file");
    std::error_code error;
    if (! std::filesystem::is_regular_file(file.getFullPathName().toStdString(), error))
        return problem("not a regular file");

    // Read at most one byte more than a chunk may hold, so that a file that grows
    // meanwhile is still caught without reading all of it.
    juce::FileInputStream stream(file);
    if (! stream.openedOk())
        return problem(stream.getStatus().getErrorMessage());
    juce::MemoryBlock bytes;
    const auto got = stream.readIntoMemoryBlock(bytes, (ssize_t) StateChunk::maxChunkSize + 1);
    if (got == 0)
        return problem("the file is empty");
    if (bytes.getSize() > StateChunk::maxChunkSize)
        return problem("larger than " + juce::String((int) (StateChunk::maxChunkSize >> 10)) +
                       " KiB; a saved state of the plug-in is a few KB");

    state.bareText = ! startsWithMagic(bytes);
    // Text saved by an editor may begin with a byte order mark, which the parser
    // does not take.
    if (state.bareText && bytes.getSize() >= 3 && std::memcmp(bytes.getData(), "\xef\xbb\xbf", 3) == 0)
        bytes.removeSection(0, 3);
    if (bytes.getSize() == 0)
        return problem("the file is empty");
    state.chunk = state.bareText ? wrap(bytes) : bytes;
    if (state.chunk.getSize() > StateChunk::maxChunkSize)
        return problem("larger than " + juce::String((int) (StateChunk::maxChunkSize >> 10)) + " KiB");
    // The processor reads what a cut chunk still holds; a file cut short is damaged.
    if (! state.bareText && state.chunk.getSize() >= 8)
        if (const auto stated = juce::ByteOrder::littleEndianInt(static_cast<const char*>(state.chunk.getData()) + 4);
            (size_t) stated > state.chunk.getSize() - 8)
            return problem("the chunk is cut short (" + juce::String((juce::int64) state.chunk.getSize() - 8) + " of " +
                           juce::String((juce::int64) stated) + " bytes of text)");
    if (! StateChunk::read(state.chunk.getData(), state.chunk.getSize(), state.entries))
        return problem(state.bareText ? "damaged or not a state of the plug-in (neither its chunk nor XML text that parses)"
                                      : "the chunk is damaged");

    // A document with none of the processor's settings is not a state of this
    // plug-in, whatever its root says.
    bool known = false;
    for (const auto& entry : state.entries)
        known = known || StateChunk::isSettingName(entry.name);
    if (! known)
        return problem("it holds no setting of the plug-in");
    return {};
}

const juce::String* find(const State& state, const char* settingName)
{
    // The processor applies each entry in turn, so the last of a repeated one counts.
    const juce::String* found = nullptr;
    for (const auto& entry : state.entries)
        if (entry.name.equalsIgnoreCase(settingName))
            found = &entry.text;
    return found;
}
} // namespace StateFile
