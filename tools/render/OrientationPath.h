#pragma once

// A head's orientation over time for the renderer, read from a CSV file of
// seconds,yaw,pitch,roll rows (angles in the knobs' degrees) and interpolated
// between the rows the short way round.

#include "tools/render/WholeNumber.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace OrientationPath
{
// Degrees as the knobs turn, each within -180..180 (180 itself reads as -180).
struct Orientation
{
    double yaw = 0.0, pitch = 0.0, roll = 0.0;
};

struct Row
{
    double seconds = 0.0;
    Orientation angles;
};

// Whatever the file says, reading it stays within these.
constexpr juce::int64 maxFileBytes = (juce::int64) 256 * 1024 * 1024;
constexpr size_t maxRows = 10'000'000;
constexpr size_t maxLineBytes = 4096;

// An angle brought to -180 <= degrees < 180, as the endless knobs turn.
inline double wrapDegrees(double degrees)
{
    double wrapped = std::fmod(degrees + 180.0, 360.0);
    if (wrapped < 0.0)
        wrapped += 360.0;
    return wrapped - 180.0;
}

struct Path
{
    std::vector<Row> rows; // times never decrease; at least one row

    // Before the first row the first holds, after the last the last. Between two
    // rows each angle moves linearly the short way round; at a time that two rows
    // share the later one holds from that time on.
    Orientation at(double seconds) const
    {
        const auto next = std::upper_bound(rows.begin(), rows.end(), seconds, [](double t, const Row& row) { return t < row.seconds; });
        if (next == rows.begin())
            return rows.front().angles;
        if (next == rows.end())
            return rows.back().angles;
        const auto& a = *(next - 1);
        const auto& b = *next;
        const double fraction = (seconds - a.seconds) / (b.seconds - a.seconds);
        const auto between = [fraction](double from, double to) { return wrapDegrees(from + fraction * wrapDegrees(to - from)); };
        return { between(a.angles.yaw, b.angles.yaw), between(a.angles.pitch, b.angles.pitch), between(a.angles.roll, b.angles.roll) };
    }
};

namespace detail
{
inline std::string_view trimmed(std::string_view text)
{
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (! text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (! text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// A field as a message may quote it: printable ASCII only, and not too much of it.
inline juce::String quoted(std::string_view text)
{
    constexpr size_t shown = 24;
    juce::String result = "\"";
    for (size_t i = 0; i < std::min(text.size(), shown); ++i)
        result << ((text[i] >= 0x20 && text[i] < 0x7f) ? juce::String::charToString((juce::juce_wchar) text[i]) : juce::String("?"));
    if (text.size() > shown)
        result << "...";
    return result << "\"";
}

class Reader
{
public:
    Reader(const juce::String& fileName, Path& into) : name(fileName), path(into) {}

    // An empty result when the line is read (or skipped); else why not.
    juce::String line(std::string_view text, long long number)
    {
        if (! text.empty() && text.back() == '\r')
            text.remove_suffix(1);
        text = trimmed(text);
        if (text.empty() || text.front() == '#')
            return {};

        std::string_view fields[4];
        int count = 0;
        for (size_t start = 0;; ++count)
        {
            const auto comma = text.find(',', start);
            if (count < 4)
                fields[count] = trimmed(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
            if (comma == std::string_view::npos)
                break;
            start = comma + 1;
        }
        ++count;

        // The header, if any, names the columns: it has no digit, so that a row
        // with a typing error is never taken for one.
        const bool first = ! seenRow;
        seenRow = true;
        if (first && std::none_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return {};

        const auto at = [&] { return name + " line " + juce::String(number) + ": "; };
        if (count != 4)
            return at() + "expected 4 numbers (seconds,yaw,pitch,roll), found " + juce::String(count) + " fields";

        static const char* const what[] = { "seconds", "yaw", "pitch", "roll" };
        double values[4];
        for (size_t i = 0; i < 4; ++i)
        {
            const auto value = parseWhole<double>(fields[i]);
            if (! value)
                return at() + "the " + what[i] + " field " + quoted(fields[i]) + " is not a finite number";
            values[i] = *value;
        }

        if (! path.rows.empty() && values[0] < path.rows.back().seconds)
            return at() + "the time " + quoted(fields[0]) + " comes before the previous row's (times must not decrease)";
        if (path.rows.size() >= maxRows)
            return name + " has more than " + juce::String((juce::int64) maxRows) + " rows";
        path.rows.push_back({ values[0], { wrapDegrees(values[1]), wrapDegrees(values[2]), wrapDegrees(values[3]) } });
        return {};
    }

private:
    const juce::String name;
    Path& path;
    bool seenRow = false; // a header or a row
};
} // namespace detail

// Reads the whole file before anything is rendered. `name` is the path as the user
// gave it, which every message repeats. An empty result when `path` holds the rows.
inline juce::String read(const juce::File& file, const juce::String& name, Path& path)
{
    path.rows.clear();
    if (file.isDirectory())
        return name + " is a folder, not an orientation file";
    if (! file.exists())
        return "no such file: " + name;
    std::error_code error;
    if (! std::filesystem::is_regular_file(file.getFullPathName().toStdString(), error))
        return name + " is not a regular file";
    const auto tooLarge = name + " is larger than " + juce::String(maxFileBytes / (1024 * 1024)) + " MiB";
    if (file.getSize() > maxFileBytes)
        return tooLarge;

    juce::FileInputStream stream(file);
    if (! stream.openedOk())
        return "cannot read " + name + ": " + stream.getStatus().getErrorMessage();

    detail::Reader reader(name, path);
    std::string line;
    long long number = 1;
    juce::int64 total = 0;
    std::vector<char> chunk(65536);
    for (;;)
    {
        const int got = stream.read(chunk.data(), (int) chunk.size());
        if (got <= 0)
            break;
        total += got;
        if (total > maxFileBytes) // it grew while being read
            return tooLarge;

        std::string_view bytes(chunk.data(), (size_t) got);
        if (total == got && bytes.substr(0, 3) == "\xef\xbb\xbf") // a byte-order mark, as some spreadsheets write
            bytes.remove_prefix(3);
        for (const char c : bytes)
        {
            if (c == '\n')
            {
                if (auto problem = reader.line(line, number); problem.isNotEmpty())
                    return problem;
                line.clear();
                ++number;
            }
            // The limit is on the text: the CR of a CRLF line end is not part of it.
            else if (line.size() >= maxLineBytes && ! (c == '\r' && line.size() == maxLineBytes))
                return name + " line " + juce::String(number) + " is longer than " + juce::String((int) maxLineBytes) + " bytes";
            else
                line.push_back(c);
        }
    }
    if (stream.getStatus().failed())
        return "cannot read " + name + ": " + stream.getStatus().getErrorMessage();
    if (auto problem = reader.line(line, number); problem.isNotEmpty())
        return problem;
    if (path.rows.empty())
        return name + " holds no orientation rows";
    return {};
}
} // namespace OrientationPath
