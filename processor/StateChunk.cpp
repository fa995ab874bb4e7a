#include "processor/StateChunk.h"

#include "processor/TextNumbers.h"

namespace StateChunk
{
namespace
{
juce::String escape(const juce::String& text)
{
    juce::String result;
    result.preallocateBytes(text.getNumBytesAsUTF8() + 16);
    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const juce::juce_wchar c = p.getAndAdvance();
        switch (c)
        {
            case '&': result << "&amp;"; break;
            case '<': result << "&lt;"; break;
            case '>': result << "&gt;"; break;
            case '"': result << "&quot;"; break;
            default:
                // Line breaks and tabs as references, so that reading gives them back.
                if (c < 32)
                    result << "&#" << (int) c << ';';
                else
                    result << juce::String::charToString(c);
                break;
        }
    }
    return result;
}

void addElement(juce::String& document, const char* name, const juce::String& text)
{
    document << '<' << name << '>' << text << "</" << name << '>';
}

juce::String number(float value)
{
    return juce::String(TextNumbers::formatGeneral(value));
}

// XML nesting deeper than any chunk of ours needs. The parser recurses once per
// level, so a hostile chunk of nested elements could otherwise exhaust the stack.
bool nestsTooDeep(const juce::String& text, int limit)
{
    int depth = 0;
    juce::juce_wchar previous = 0;
    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const juce::juce_wchar c = p.getAndAdvance();
        if (previous == '<' && c != '/' && c != '!' && c != '?')
        {
            if (++depth > limit)
                return true;
        }
        else if ((previous == '<' && c == '/') || (previous == '/' && c == '>'))
        {
            --depth;
        }
        previous = c;
    }
    return false;
}
} // namespace

juce::String writeDocument(const Values& values)
{
    juce::String document;
    document << "<Root>";
    addElement(document, "Width", number(values.width));
    addElement(document, "RotX", number(values.roll));
    addElement(document, "RotY", number(values.pitch));
    addElement(document, "RotZ", number(values.yaw));
    addElement(document, "Gain", number(values.gain));
    addElement(document, "idxBassBoost", juce::String(values.idxBassBoost));
    addElement(document, "SofaPresetName", escape(values.sofaPresetName));
    addElement(document, "idxHrirType", juce::String(values.idxHrirType));
    addElement(document, "idxInputConfig", juce::String(values.idxInputConfig));
    addElement(document, "idxGUI", juce::String(values.idxGUI));
    addElement(document, "idxDefaultFilterType", juce::String(values.idxDefaultFilterType));
    addElement(document, "glimraIpString", escape(values.glimraIpString));
    addElement(document, "glimraDeltaTms", juce::String(values.glimraDeltaTms));
    document << "</Root>";
    return document;
}

void write(const Values& values, juce::MemoryBlock& destination)
{
    const auto document = writeDocument(values);
    const auto length = (juce::uint32) document.getNumBytesAsUTF8();

    destination.setSize(8 + (size_t) length + 1, true);
    auto* bytes = static_cast<char*>(destination.getData());
    const juce::uint32 header[2] = { juce::ByteOrder::swapIfBigEndian(magic), juce::ByteOrder::swapIfBigEndian(length) };
    std::memcpy(bytes, header, sizeof(header));
    document.copyToUTF8(bytes + 8, (size_t) length + 1); // text and its terminating zero byte
}

bool read(const void* data, size_t size, std::vector<Entry>& entries)
{
    entries.clear();
    if (data == nullptr || size <= 8)
        return false;

    const auto* bytes = static_cast<const char*>(data);
    if (juce::ByteOrder::littleEndianInt(bytes) != magic)
        return false;

    const juce::uint32 statedLength = juce::ByteOrder::littleEndianInt(bytes + 4);
    if (statedLength == 0)
        return false;

    const size_t length = std::min((size_t) statedLength, size - 8);
    const auto text = juce::String::fromUTF8(bytes + 8, (int) std::min(length, (size_t) std::numeric_limits<int>::max()));
    if (nestsTooDeep(text, 64))
        return false;

    const auto root = juce::XmlDocument::parse(text);
    if (root == nullptr)
        return false;

    for (auto* child : root->getChildIterator())
        if (! child->isTextElement())
            entries.push_back({ child->getTagName(), child->getAllSubText() });
    return true;
}
} // namespace StateChunk
