#include "processor/StateChunk.h"

#include "common/TextNumbers.h"

#include <algorithm>
#include <cctype>
#include <cstring>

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
            case '&':
                result << "&amp;";
                break;
            case '<':
                result << "&lt;";
                break;
            case '>':
                result << "&gt;";
                break;
            case '"':
                result << "&quot;";
                break;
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

bool isStrictUtf8(const unsigned char* text, size_t length)
{
    for (size_t i = 0; i < length;)
    {
        const unsigned char lead = text[i];
        const size_t extra = lead < 0x80 ? 0 : (lead & 0xe0) == 0xc0 ? 1 : (lead & 0xf0) == 0xe0 ? 2 : (lead & 0xf8) == 0xf0 ? 3 : 4;
        if (extra == 4 || (extra > 0 && (lead < 0xc2 || lead > 0xf4 || i + extra >= length)))
            return false;
        for (size_t k = 1; k <= extra; ++k)
            if ((text[i + k] & 0xc0) != 0x80)
                return false;
        i += 1 + extra;
    }
    return true;
}

// A reference the parser expands to one character: a predefined entity, or a
// character number from 1 to 0x10ffff. The parser takes anything else up to the
// next ';' as the name of an entity and, when that begins with '<', parses it as
// markup from a temporary string, which it then reads after freeing.
bool isPlainReference(const char* text, size_t length)
{
    const auto follows = [&](const char* name)
    {
        const size_t n = std::strlen(name);
        if (n + 1 > length)
            return false;
        for (size_t i = 0; i < n; ++i)
            if (std::tolower((unsigned char) text[1 + i]) != name[i])
                return false;
        return true;
    };
    for (const char* name : { "amp;", "lt;", "gt;", "quot;", "apos;" })
        if (follows(name))
            return true;

    if (length < 4 || text[1] != '#')
        return false;
    const bool hex = text[2] == 'x' || text[2] == 'X';
    long value = 0;
    size_t i = hex ? 3 : 2, digits = 0;
    for (; i < length && text[i] != ';'; ++i, ++digits)
    {
        const char c = text[i];
        const int digit = c >= '0' && c <= '9'          ? c - '0'
                          : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                          : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                        : -1;
        if (digit < 0 || digits >= 7)
            return false;
        value = value * (hex ? 16 : 10) + digit;
    }
    return i < length && digits > 0 && value >= 1 && value <= 0x10ffff;
}

// Whether the text is safe to give to the framework's XML parser, which recurses
// once per element level (deep nesting exhausts the stack), expands declared
// entities into one another without bound, never returns from a processing
// instruction followed by text inside an element, and reads freed memory after
// an unknown entity that begins with markup. None of these occur in a chunk of
// ours: its only references are predefined entities and character numbers.
//
// Two readings must both pass. The structural one follows the real element
// structure: start tags open, end tags and "/>" at the end of a start tag close;
// text, comments, CDATA, processing instructions and quoted attribute values do not
// count, whatever they contain. A damaged document can make the parser read the
// structure differently (after an error in a start tag it takes the rest of the
// tag as text), so a plain count of every '<' that could start an element bounds
// the parser's recursion whatever it makes of the text.
bool isSafeToParse(const char* text, size_t length, int depthLimit, int startLimit)
{
    const auto startsWith = [&](size_t at, const char* prefix)
    {
        const size_t n = std::strlen(prefix);
        return at + n <= length && std::memcmp(text + at, prefix, n) == 0;
    };
    const auto skipPast = [&](size_t from, const char* terminator)
    {
        const size_t n = std::strlen(terminator);
        for (size_t at = from; at + n <= length; ++at)
            if (std::memcmp(text + at, terminator, n) == 0)
                return at + n;
        return length;
    };

    // The plain reading: '<' before anything but '/', '!' and '?' may start an
    // element. A declaration or processing instruction is fine only before the first.
    int possibleStarts = 0;
    for (size_t at = 0; at < length; ++at)
    {
        if (text[at] == '&')
        {
            if (! isPlainReference(text + at, length - at))
                return false;
            continue;
        }
        if (text[at] != '<')
            continue;
        if (startsWith(at, "<!") && ! startsWith(at, "<!--") && ! startsWith(at, "<![CDATA["))
            return false; // a document type or entity declaration
        if (startsWith(at, "<?") && possibleStarts > 0)
            return false;
        if (at + 1 < length && text[at + 1] != '/' && text[at + 1] != '!' && text[at + 1] != '?' && ++possibleStarts > startLimit)
            return false;
    }

    int depth = 0;
    size_t i = 0;
    while (i < length)
    {
        if (text[i] != '<')
        {
            ++i;
            continue;
        }
        if (startsWith(i, "<!--"))
            i = skipPast(i + 4, "-->");
        else if (startsWith(i, "<![CDATA["))
            i = skipPast(i + 9, "]]>");
        else if (startsWith(i, "<?"))
            i = skipPast(i + 2, "?>");
        else if (startsWith(i, "</"))
        {
            i = skipPast(i + 2, ">");
            depth = std::max(depth - 1, 0);
        }
        else
        {
            // A start tag, up to its '>' outside quoted attribute values.
            char quote = 0;
            bool closesItself = false;
            for (++i; i < length; ++i)
            {
                const char c = text[i];
                if (quote != 0)
                    quote = c == quote ? 0 : quote;
                else if (c == '"' || c == '\'')
                    quote = c;
                else if (c == '>')
                {
                    closesItself = text[i - 1] == '/';
                    ++i;
                    break;
                }
            }
            if (! closesItself && ++depth > depthLimit)
                return false;
        }
    }
    return true;
}
} // namespace

bool isSettingName(const juce::String& name)
{
    // Every element writeDocument may write.
    static const char* const names[] = { "Width",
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
                                         "glimraDeltaTms",
                                         "trackerEnabled",
                                         "trackerPort",
                                         "trackerConvention",
                                         "trackerInvert",
                                         "customDesign",
                                         "idxDecoder",
                                         "idxHeadLocked",
                                         "headphoneBypass",
                                         "headphoneCorrection" };
    for (const char* known : names)
        if (name.equalsIgnoreCase(known))
            return true;
    return false;
}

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
    const Values defaults;
    if (values.trackerEnabled != defaults.trackerEnabled)
        addElement(document, "trackerEnabled", values.trackerEnabled ? "1" : "0");
    if (values.trackerPort != defaults.trackerPort)
        addElement(document, "trackerPort", juce::String(values.trackerPort));
    if (values.trackerConvention != defaults.trackerConvention)
        addElement(document, "trackerConvention", juce::String(values.trackerConvention));
    if (values.trackerInvert != defaults.trackerInvert)
        addElement(document, "trackerInvert", juce::String(values.trackerInvert));
    if (values.customDesign != defaults.customDesign || values.sofaPresetName.isNotEmpty())
        addElement(document, "customDesign", juce::String(values.customDesign));
    if (values.idxDecoder == 1)
        addElement(document, "idxDecoder", "1");
    if (values.idxHeadLocked == 1)
        addElement(document, "idxHeadLocked", "1");
    if (values.headphoneBypass == 1)
        addElement(document, "headphoneBypass", "1");
    if (values.headphoneCorrection.isNotEmpty())
        addElement(document, "headphoneCorrection", escape(values.headphoneCorrection));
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
    // A real chunk is well under maxChunkSize; anything this large is no state of ours and is
    // refused before any of it is parsed.
    if (data == nullptr || size <= 8 || size > maxChunkSize)
        return false;

    const auto* bytes = static_cast<const char*>(data);
    if (juce::ByteOrder::littleEndianInt(bytes) != magic)
        return false;

    const juce::uint32 statedLength = juce::ByteOrder::littleEndianInt(bytes + 4);
    if (statedLength == 0)
        return false;

    // The text ends at the stated length, the chunk's end or a zero byte.
    const size_t available = std::min((size_t) statedLength, size - 8);
    const auto* end = static_cast<const char*>(std::memchr(bytes + 8, 0, available));
    const int length = (int) std::min(end != nullptr ? (size_t) (end - (bytes + 8)) : available, (size_t) std::numeric_limits<int>::max());

    // Damaged UTF-8 is refused: the XML parser's character reader would run past the
    // end of the text on a broken multi-byte sequence.
    if (! isStrictUtf8(reinterpret_cast<const unsigned char*>(bytes + 8), (size_t) length))
        return false;

    if (! isSafeToParse(bytes + 8, (size_t) length, maxDepth, maxElements))
        return false;

    const auto text = juce::String::fromUTF8(bytes + 8, length);

    const auto root = juce::XmlDocument::parse(text);
    if (root == nullptr)
        return false;

    for (auto* child : root->getChildIterator())
        if (! child->isTextElement())
            entries.push_back({ child->getTagName(), child->getAllSubText() });
    return true;
}
} // namespace StateChunk
