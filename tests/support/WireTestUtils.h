#pragma once

// Byte forms shared by the state and link tests, built by hand from their layouts
// rather than by the code under test.

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace WireTestUtils
{
// The document a fresh instance saves.
inline const char* const freshDocument =
    "<Root><Width>1</Width><RotX>0.5</RotX><RotY>0.5</RotY><RotZ>0.5</RotZ><Gain>0.9</Gain>"
    "<idxBassBoost>0</idxBassBoost><SofaPresetName></SofaPresetName><idxHrirType>0</idxHrirType>"
    "<idxInputConfig>-1</idxInputConfig><idxGUI>0</idxGUI><idxDefaultFilterType>2</idxDefaultFilterType>"
    "<glimraIpString>127.0.0.1</glimraIpString><glimraDeltaTms>0</glimraDeltaTms></Root>";

// State envelope: magic, little-endian length (the text's unless stated), text, zero byte.
inline std::vector<unsigned char> envelope(const std::string& text, long long statedLength = -1)
{
    const auto length = (uint32_t) (statedLength < 0 ? (long long) text.size() : statedLength);
    std::vector<unsigned char> bytes = { 0x56, 0x43, 0x32, 0x21 };
    for (int i = 0; i < 4; ++i)
        bytes.push_back((unsigned char) (length >> (8 * i)));
    bytes.insert(bytes.end(), text.begin(), text.end());
    bytes.push_back(0);
    return bytes;
}

// A 16-byte OSC message with one float: address padded to 8, ",f", big-endian value.
inline std::vector<unsigned char> oscFloat(const char* address, float value)
{
    std::vector<unsigned char> bytes(16, 0);
    std::memcpy(bytes.data(), address, std::strlen(address));
    bytes[8] = ',';
    bytes[9] = 'f';
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    for (int i = 0; i < 4; ++i)
        bytes[12 + (size_t) i] = (unsigned char) (bits >> (24 - 8 * i));
    return bytes;
}

// OSC by hand: strings end in a zero byte and are padded with zeros to a multiple
// of four; numbers are big-endian.
inline void appendOscString(std::vector<unsigned char>& out, const std::string& text)
{
    for (const char c : text)
        out.push_back((unsigned char) c);
    out.push_back(0);
    while (out.size() % 4 != 0)
        out.push_back(0);
}

inline void appendBigEndian(std::vector<unsigned char>& out, uint64_t bits, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        out.push_back((unsigned char) (bits >> (8 * i)));
}

// A message with arguments of the given type tags (f, i or d; without the comma).
inline std::vector<unsigned char> oscMessage(const std::string& address, const std::string& tags, const std::vector<double>& values)
{
    std::vector<unsigned char> out;
    appendOscString(out, address);
    appendOscString(out, "," + tags);
    for (size_t k = 0; k < tags.size() && k < values.size(); ++k)
    {
        if (tags[k] == 'f')
        {
            const float f = (float) values[k];
            uint32_t bits;
            std::memcpy(&bits, &f, 4);
            appendBigEndian(out, bits, 4);
        }
        else if (tags[k] == 'd')
        {
            uint64_t bits;
            std::memcpy(&bits, &values[k], 8);
            appendBigEndian(out, bits, 8);
        }
        else
        {
            appendBigEndian(out, (uint32_t) (int32_t) values[k], 4);
        }
    }
    return out;
}

// "#bundle", an immediate time tag, then each element led by its size.
inline std::vector<unsigned char> oscBundle(const std::vector<std::vector<unsigned char>>& elements)
{
    std::vector<unsigned char> out;
    appendOscString(out, "#bundle");
    appendBigEndian(out, 1, 8);
    for (const auto& element : elements)
    {
        appendBigEndian(out, element.size(), 4);
        out.insert(out.end(), element.begin(), element.end());
    }
    return out;
}

// A UDP port that was free a moment ago.
inline int freeUdpPort()
{
    juce::DatagramSocket probe(false);
    probe.bindToPort(0);
    return probe.getBoundPort();
}

// Documents that a careless or hostile host could hand over as state text: element
// trees (now and then nested far deeper than any chunk), text with raw and escaped
// "<" and "/>", named, numeric, unknown and unterminated entities, comments, CDATA,
// processing instructions, attributes with markup inside their quotes, document
// type declarations with entities that expand one another, damaged UTF-8 and
// cut-off ends. `deepestLevel` is the nesting the generator wrote.
class HostileDocuments
{
public:
    explicit HostileDocuments(unsigned seed) : rng(seed) {}

    std::string next(int& deepestLevel)
    {
        std::string out;
        deepestLevel = 0;
        const int form = pick(10);
        if (form == 0)
            out += pick(2) == 0 ? "<?xml version=\"1.0\"?>" : "<!-- <Root><a> -->";
        if (form == 1)
            out += "<!DOCTYPE Root [<!ENTITY a \"xxxxxxxx\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">"
                   "<!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;\"><!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;\">]>";

        if (form == 2 || form == 3)
        {
            // A long chain of nested elements, with markup look-alikes in between.
            const int depth = 60 + pick(form == 2 ? 10 : 3000);
            out += "<Root>";
            for (int i = 0; i < depth; ++i)
            {
                out += "<" + name() + attributes() + ">";
                if (pick(3) == 0)
                    out += text();
            }
            deepestLevel = depth + 1;
            for (int i = pick(2) == 0 ? depth : pick(depth + 1); i > 0; --i)
                out += "</a>";
            out += "</Root>";
        }
        else
        {
            element(out, "Root", 1, deepestLevel);
        }

        if (form == 4) // damaged UTF-8 somewhere
            out.insert(out.begin() + pick((int) out.size() + 1), (char) (0x80 + pick(0x80)));
        if (form == 5) // cut off
            out.resize((size_t) pick((int) out.size() + 1));
        return out;
    }

private:
    int pick(int n) { return n <= 0 ? 0 : (int) (rng() % (unsigned) n); }

    std::string name()
    {
        static const char* const names[] = { "Width", "RotX", "RotY", "RotZ", "Gain", "idxGUI", "SofaPresetName", "a", "x:y", "_b" };
        return names[pick(10)];
    }

    std::string text()
    {
        static const char* const pieces[] = { "0.5",        "1e39",  "nan",    "inf",  "-1e-400",     "/>",          "<",    "&lt;a&gt;",
                                              "&amp;",      "&#60;", "&#x3c;", "&#0;", "&#99999999;", "&bogus;",     "&",    "\xc3\xa9",
                                              "]]>",        "-->",   "\"",     "'",    "<a/>",        "</a>",        "<!--", "<![CDATA[",
                                              "&#x110000;", "\t\n",  "  ",     "1.9",  "-250ms",      "\xe2\x82\xac" };
        std::string t;
        for (int i = pick(4); i >= 0; --i)
            t += pieces[pick(30)];
        return t;
    }

    std::string attributes()
    {
        std::string a;
        for (int i = pick(4); i > 0; --i)
        {
            const char quote = pick(2) == 0 ? '"' : '\'';
            a += " " + name() + "=" + quote + (pick(2) == 0 ? std::string("/><b><c>") : text()) + quote;
            if (pick(8) == 0)
                a += " bare"; // no value: a damaged tag
        }
        return a;
    }

    void element(std::string& out, const std::string& tag, int level, int& deepestLevel)
    {
        deepestLevel = std::max(deepestLevel, level);
        out += "<" + tag + attributes();
        if (pick(6) == 0)
        {
            out += "/>";
            return;
        }
        out += ">";
        for (int i = pick(5); i > 0; --i)
        {
            switch (pick(6))
            {
                case 0:
                    out += text();
                    break;
                case 1:
                    out += "<!--" + text() + "-->";
                    break;
                case 2:
                    out += "<![CDATA[" + text() + "]]>";
                    break;
                case 3:
                    out += "<?pi " + text() + "?>";
                    break;
                default:
                    if (level < 8)
                        element(out, name(), level + 1, deepestLevel);
                    break;
            }
        }
        if (pick(10) != 0)
            out += "</" + tag + ">";
    }

    std::mt19937 rng;
};
} // namespace WireTestUtils
