/*
 * Converts a headphone correction to a line-based text and back, and checks that a correction
 * obeys its limits. Parsing walks the text with a small line and token reader, fills a local
 * correction, passes it through validation and only then hands it to the caller. Writing performs
 * no checks, so a correction that fails validation can yield text that parsing refuses. Writer and
 * parser share one layout: header, name, preamp, form, then the data of that form alone.
 * Validation and parsing both report through a string: empty means success, otherwise it names the
 * first problem found.
 */
#include "design/HeadphoneCorrection.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

// Numbers are compared exactly, without tolerance, so a correction holding a NaN is not even equal
// to itself. Data of every form is compared, whichever form is selected.
bool HeadphoneCorrection::operator==(const HeadphoneCorrection& other) const
{
    auto sameFilters = [this, &other]
    {
        // Equal sizes must be established first, since the loop indexes both vectors with the same
        // i.
        if (filters.size() != other.filters.size())
            return false;
        for (size_t i = 0; i < filters.size(); ++i)
            if (filters[i].type != other.filters[i].type || filters[i].frequency != other.filters[i].frequency ||
                filters[i].gainDb != other.filters[i].gainDb || filters[i].q != other.filters[i].q)
                return false;
        return true;
    };
    auto samePoints = [this, &other]
    {
        if (points.size() != other.points.size())
            return false;
        for (size_t i = 0; i < points.size(); ++i)
            if (points[i].frequency != other.points[i].frequency || points[i].gainDb != other.points[i].gainDb)
                return false;
        return true;
    };
    return name == other.name && preampDb == other.preampDb && form == other.form && sameFilters() && samePoints() &&
           impulseRate == other.impulseRate && impulse == other.impulse;
}

namespace
{
// Written as the first line and required there by parse(); changing it makes texts saved with the
// old header unreadable.
constexpr std::string_view header = "Sferavox headphone correction 1";

// These tokens must stay the same as the ones parse() compares against, or written filters no
// longer read back.
const char* typeToken(HeadphoneCorrection::FilterType type)
{
    switch (type)
    {
        case HeadphoneCorrection::FilterType::peaking:
            return "PK";
        case HeadphoneCorrection::FilterType::lowShelf:
            return "LS";
        case HeadphoneCorrection::FilterType::highShelf:
            return "HS";
    }
    // Reached only by a value outside the enumerators, which validate() rejects.
    return "PK";
}

// The counterpart of the form names tested in parse(); a new form needs a token here, a branch
// there and a case in serialise().
const char* formToken(HeadphoneCorrection::Form form)
{
    switch (form)
    {
        case HeadphoneCorrection::Form::none:
            return "none";
        case HeadphoneCorrection::Form::parametric:
            return "parametric";
        case HeadphoneCorrection::Form::graphic:
            return "graphic";
        case HeadphoneCorrection::Form::impulseResponse:
            return "impulse";
    }
    return "none";
}

// Without a precision argument, std::to_chars writes the shortest text that reads back as exactly
// the same value of type T, independent of the locale. That is what lets a correction survive a
// round trip under the exact operator==. The shortest form of a float or double fits well within
// 64 characters, so the error code is not consulted.
template <typename T> void appendNumber(std::string& text, T value)
{
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
    text.append(buffer, result.ptr);
}

// Both limits are inclusive; NaN and infinities fail.
bool isFiniteWithin(double value, double low, double high)
{
    return std::isfinite(value) && value >= low && value <= high;
}

// Reads a text line by line and token by token; every step says whether the
// text still has the expected layout.
class Reader
{
public:
    // Only views are kept, so the text must outlive the reader and every view that token() or
    // remainder() hands out.
    explicit Reader(std::string_view textToRead) : text(textToRead) {}

    // The next line without its newline; false at the end or on a last line
    // without one.
    bool nextLine()
    {
        if (position >= text.size())
            return false;
        const size_t end = text.find('\n', position);
        // Requiring the newline exposes a text cut off inside its last line: a "12" left over from
        // "12.5" is not taken for a complete number.
        if (end == std::string_view::npos)
            return false;
        // A carriage return stays in the line, so text with CRLF endings already fails at the
        // header. The remainder still belongs to the previous line until lineStartsWith() or
        // wholeLine() sets it, so one of them must come before token() or number().
        line = text.substr(position, end - position);
        position = end + 1;
        ++lineNumber;
        return true;
    }

    bool atEnd() const { return position == text.size(); }

    // The line is `keyword` and one space, or exactly `keyword` when nothing follows.
    bool lineStartsWith(std::string_view keyword)
    {
        if (line.substr(0, keyword.size()) != keyword)
            return false;
        // The match above guarantees that the line is at least as long as the keyword, so substr()
        // cannot throw.
        rest = line.substr(keyword.size());
        if (rest.empty())
            return true;
        // Keeps a longer word from passing as the keyword: "names" does not match "name".
        if (rest[0] != ' ')
            return false;
        rest.remove_prefix(1);
        return true;
    }

    // The whole line is read as tokens.
    bool wholeLine()
    {
        rest = line;
        // Always true, so that it can stand in the callers' && chains.
        return true;
    }

    std::string_view remainder() const { return rest; }

    // The next token of the line's remainder, separated by exactly one space.
    bool token(std::string_view& out)
    {
        if (rest.empty())
            return false;
        const size_t space = rest.find(' ');
        out = rest.substr(0, space);
        // An empty token means a leading or doubled space.
        if (out.empty())
            return false;
        // "PK 100 -3 1" yields "PK" and leaves "100 -3 1"; after the last token the remainder is
        // empty, which lineDone() tests.
        rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
        // A space with nothing after it is refused, so "PK " fails although a token was found.
        return space == std::string_view::npos || ! rest.empty();
    }

    template <typename T> bool number(T& value)
    {
        std::string_view t;
        if (! token(t))
            return false;
        const auto result = std::from_chars(t.data(), t.data() + t.size(), value);
        // The whole token must be consumed: "12x" fails, and so does "3.5" for an integer. Values
        // too large for T set the error code.
        if (result.ec != std::errc() || result.ptr != t.data() + t.size())
            return false;
        // std::from_chars accepts "inf" and "nan" for floating-point types, so they have to be
        // refused here.
        if constexpr (std::is_floating_point_v<T>)
            return std::isfinite(value);
        return true;
    }

    bool lineDone() const { return rest.empty(); }
    int getLineNumber() const { return lineNumber; }

private:
    std::string_view text, line, rest;
    size_t position = 0;
    int lineNumber = 0;
};
} // namespace

namespace HeadphoneCorrectionText
{
// Decodes each sequence to its code point, because the bit patterns alone would let through
// overlong forms, surrogates and values past the Unicode range.
bool isValidUtf8(const std::string& text)
{
    size_t i = 0;
    while (i < text.size())
    {
        const auto c = (unsigned char) text[i];
        int extra = 0;
        uint32_t value = 0;
        if (c < 0x80)
        {
            ++i;
            continue;
        }
        // The lead byte gives the number of continuation bytes and the top bits of the code point.
        if ((c & 0xe0) == 0xc0)
            extra = 1, value = c & 0x1fu;
        else if ((c & 0xf0) == 0xe0)
            extra = 2, value = c & 0x0fu;
        else if ((c & 0xf8) == 0xf0)
            extra = 3, value = c & 0x07u;
        else
            return false;
        // The index of the last continuation byte must lie inside the text; this guards the reads
        // in the loop below.
        if (i + (size_t) extra >= text.size())
            return false;
        for (int k = 1; k <= extra; ++k)
        {
            const auto d = (unsigned char) text[i + (size_t) k];
            if ((d & 0xc0) != 0x80)
                return false;
            // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
            value = (value << 6) | (d & 0x3fu);
        }
        // Smallest code point that needs each length, indexed by the continuation count. C0 80
        // decodes to 0, below 0x80, and is refused as overlong.
        static constexpr uint32_t smallest[] = { 0, 0x80, 0x800, 0x10000 };
        if (value < smallest[extra] || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
            return false;
        i += (size_t) extra + 1;
    }
    return true;
}

// Checks run in a fixed order and the first failure is returned. Later checks lean on earlier
// ones, as the ordering of graphic points does on their being finite.
std::string validate(const HeadphoneCorrection& c)
{
    using C = HeadphoneCorrection;
    // The limit counts bytes, not characters.
    if (c.name.size() > C::maxNameBytes)
        return "name too long";
    // The cast matters where char is signed: bytes from 0x80 up would be negative and every
    // non-ASCII name would be refused. Refusing control characters also keeps newlines out, which
    // would split the name line of the text.
    for (char ch : c.name)
        if ((unsigned char) ch < 0x20 || ch == 0x7f)
            return "control character in the name";
    if (! isValidUtf8(c.name))
        return "name not UTF-8";
    if (! isFiniteWithin(c.preampDb, C::minPreampDb, C::maxPreampDb))
        return "preamp out of range";

    const bool wantsFilters = c.form == C::Form::parametric, wantsPoints = c.form == C::Form::graphic,
               wantsImpulse = c.form == C::Form::impulseResponse;
    // serialise() writes only the selected form's data, so leftovers of another form would vanish
    // in a round trip.
    if ((! wantsFilters && ! c.filters.empty()) || (! wantsPoints && ! c.points.empty()) ||
        (! wantsImpulse && (! c.impulse[0].empty() || ! c.impulse[1].empty() || c.impulseRate != 0.0)))
        return "data of another form";

    // A parametric correction without filters is valid, whereas a graphic one needs at least one
    // point.
    if (c.filters.size() > (size_t) C::maxFilters)
        return "more than " + std::to_string(C::maxFilters) + " filters";
    for (const auto& f : c.filters)
    {
        if (f.type != C::FilterType::peaking && f.type != C::FilterType::lowShelf && f.type != C::FilterType::highShelf)
            return "unknown filter type";
        if (! (std::isfinite(f.frequency) && f.frequency > 0.0 && f.frequency <= C::maxFrequency))
            return "filter frequency out of range";
        if (! isFiniteWithin(f.gainDb, -C::maxGainDb, C::maxGainDb))
            return "filter gain beyond +-30 dB";
        if (! (std::isfinite(f.q) && f.q > 0.0 && f.q <= C::maxQ))
            return "filter Q not positive";
    }

    if (wantsPoints && c.points.empty())
        return "no graphic points";
    if (c.points.size() > (size_t) C::maxPoints)
        return "more than " + std::to_string(C::maxPoints) + " graphic points";
    for (size_t i = 0; i < c.points.size(); ++i)
    {
        const auto& p = c.points[i];
        if (! (std::isfinite(p.frequency) && p.frequency > 0.0 && p.frequency <= C::maxFrequency))
            return "graphic frequency out of range";
        // Strictly increasing, so two points at the same frequency are refused too.
        if (i > 0 && ! (p.frequency > c.points[i - 1].frequency))
            return "graphic frequencies not increasing";
        if (! isFiniteWithin(p.gainDb, -C::maxGainDb, C::maxGainDb))
            return "graphic gain beyond +-30 dB";
    }

    if (wantsImpulse)
    {
        if (! isFiniteWithin(c.impulseRate, C::minImpulseRate, C::maxImpulseRate))
            return "impulse response rate out of range";
        for (const auto& ear : c.impulse)
        {
            // Both ears need at least one tap, but their lengths may differ.
            if (ear.empty() || ear.size() > (size_t) C::maxImpulseTaps)
                return "impulse response length out of range";
            bool audible = false;
            for (float v : ear)
            {
                if (! std::isfinite(v))
                    return "impulse response not finite";
                audible = audible || v != 0.0f;
            }
            // One nonzero tap is enough; an ear holding only zeros is refused.
            if (! audible)
                return "impulse response silent";
        }
    }
    return {};
}

// Each line, including the last, ends in a newline because Reader::nextLine() demands one. Call
// validate() first if the result has to be readable again.
std::string serialise(const HeadphoneCorrection& c)
{
    std::string text(header);
    text += "\nname";
    // An empty name leaves the bare keyword, which lineStartsWith() accepts with an empty
    // remainder.
    if (! c.name.empty())
        text += " " + c.name;
    text += "\npreamp ";
    appendNumber(text, c.preampDb);
    text += "\nform ";
    text += formToken(c.form);
    text += "\n";
    switch (c.form)
    {
        case HeadphoneCorrection::Form::none:
            break;
        case HeadphoneCorrection::Form::parametric:
            // The count precedes the entries, so parse() knows how many lines to expect.
            text += "filters " + std::to_string(c.filters.size()) + "\n";
            for (const auto& f : c.filters)
            {
                text += typeToken(f.type);
                text += ' ';
                appendNumber(text, f.frequency);
                text += ' ';
                appendNumber(text, f.gainDb);
                text += ' ';
                appendNumber(text, f.q);
                text += '\n';
            }
            break;
        case HeadphoneCorrection::Form::graphic:
            text += "points " + std::to_string(c.points.size()) + "\n";
            for (const auto& p : c.points)
            {
                appendNumber(text, p.frequency);
                text += ' ';
                appendNumber(text, p.gainDb);
                text += '\n';
            }
            break;
        case HeadphoneCorrection::Form::impulseResponse:
            text += "impulse ";
            appendNumber(text, c.impulseRate);
            // Both tap counts share the header line; each ear then follows as one line of values.
            text += " " + std::to_string(c.impulse[0].size()) + " " + std::to_string(c.impulse[1].size()) + "\n";
            for (const auto& ear : c.impulse)
            {
                for (size_t i = 0; i < ear.size(); ++i)
                {
                    if (i > 0)
                        text += ' ';
                    appendNumber(text, ear[i]);
                }
                text += '\n';
            }
            break;
    }
    return text;
}

// `out` is assigned only on success, so a failed parse leaves the caller's correction as it was.
std::string parse(const std::string& text, HeadphoneCorrection& out)
{
    using C = HeadphoneCorrection;
    // Bounds the work before anything is read.
    if (text.size() > maxTextBytes)
        return "correction text too long";

    Reader reader(text);
    HeadphoneCorrection c;
    // The number is that of the last line read, so when a line is absent the message points at the
    // one before it.
    auto bad = [&reader](const char* what) { return std::string(what) + " (line " + std::to_string(reader.getLineNumber()) + ")"; };

    if (! reader.nextLine() || ! reader.lineStartsWith(header) || ! reader.lineDone())
        return bad("not a headphone correction");
    if (! reader.nextLine() || ! reader.lineStartsWith("name"))
        return bad("no name");
    // The rest of the line is taken whole, so a name may contain spaces.
    c.name = std::string(reader.remainder());
    if (c.name.size() > C::maxNameBytes)
        return bad("name too long");
    if (! reader.nextLine() || ! reader.lineStartsWith("preamp") || ! reader.number(c.preampDb) || ! reader.lineDone())
        return bad("no preamp");

    std::string_view form;
    if (! reader.nextLine() || ! reader.lineStartsWith("form") || ! reader.token(form) || ! reader.lineDone())
        return bad("no form");

    if (form == "none")
    {
        c.form = C::Form::none;
    }
    else if (form == "parametric")
    {
        c.form = C::Form::parametric;
        int count = -1;
        if (! reader.nextLine() || ! reader.lineStartsWith("filters") || ! reader.number(count) || ! reader.lineDone())
            return bad("no filter count");
        // Checked before resize(): a negative count would become an enormous size_t, and a large
        // one would allocate memory the text does not justify.
        if (count < 0 || count > C::maxFilters)
            return bad("filter count out of range");
        c.filters.resize((size_t) count);
        for (auto& f : c.filters)
        {
            std::string_view type;
            if (! reader.nextLine() || ! reader.wholeLine() || ! reader.token(type))
                return bad("filter missing");
            if (type == "PK")
                f.type = C::FilterType::peaking;
            else if (type == "LS")
                f.type = C::FilterType::lowShelf;
            else if (type == "HS")
                f.type = C::FilterType::highShelf;
            else
                return bad("unknown filter type");
            if (! reader.number(f.frequency) || ! reader.number(f.gainDb) || ! reader.number(f.q) || ! reader.lineDone())
                return bad("malformed filter");
        }
    }
    else if (form == "graphic")
    {
        c.form = C::Form::graphic;
        int count = -1;
        if (! reader.nextLine() || ! reader.lineStartsWith("points") || ! reader.number(count) || ! reader.lineDone())
            return bad("no point count");
        if (count < 1 || count > C::maxPoints)
            return bad("point count out of range");
        c.points.resize((size_t) count);
        for (auto& p : c.points)
            if (! reader.nextLine() || ! reader.wholeLine() || ! reader.number(p.frequency) || ! reader.number(p.gainDb) ||
                ! reader.lineDone())
                return bad("malformed point");
    }
    else if (form == "impulse")
    {
        c.form = C::Form::impulseResponse;
        int counts[2] = { -1, -1 };
        if (! reader.nextLine() || ! reader.lineStartsWith("impulse") || ! reader.number(c.impulseRate) || ! reader.number(counts[0]) ||
            ! reader.number(counts[1]) || ! reader.lineDone())
            return bad("no impulse response header");
        for (int ear = 0; ear < 2; ++ear)
        {
            if (counts[ear] < 1 || counts[ear] > C::maxImpulseTaps)
                return bad("impulse response length out of range");
            c.impulse[(size_t) ear].resize((size_t) counts[ear]);
            if (! reader.nextLine() || ! reader.wholeLine())
                return bad("impulse response missing");
            // Too few values fail here, since number() finds no token on an exhausted line; too
            // many are caught by the lineDone() test after the loop.
            for (auto& v : c.impulse[(size_t) ear])
                if (! reader.number(v))
                    return bad("malformed impulse response");
            if (! reader.lineDone())
                return bad("impulse response longer than stated");
        }
    }
    else
    {
        return bad("unknown form");
    }

    // Even one extra blank line after the data is refused.
    if (! reader.atEnd())
        return "text after the correction";
    // Covers what reading did not: value ranges, rising frequencies, silent ears and the name's
    // encoding. These messages carry no line number.
    auto problem = validate(c);
    if (! problem.empty())
        return problem;
    out = std::move(c);
    return {};
}
} // namespace HeadphoneCorrectionText
