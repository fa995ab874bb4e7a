#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>
#include <type_traits>

namespace WholeNumberDetail
{
// Whether decimal text that std::from_chars found out of range is too small rather
// than too large: the decimal magnitude of its digits plus its exponent. The text
// has already been taken whole by from_chars, so it is well formed.
inline bool underflows(std::string_view text)
{
    long long magnitude = 0;
    bool significant = false, fraction = false;
    size_t i = 0;
    if (i < text.size() && (text[i] == '-' || text[i] == '+'))
        ++i;
    for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i)
    {
        if (text[i] == '.')
            fraction = true;
        else if (! fraction)
        {
            significant = significant || text[i] != '0';
            magnitude += significant ? 1 : 0;
        }
        else if (! significant)
        {
            if (text[i] == '0')
                --magnitude;
            else
                significant = true;
        }
    }
    long long exponent = 0;
    if (i < text.size())
    {
        bool negative = false;
        if (++i < text.size() && (text[i] == '-' || text[i] == '+'))
            negative = text[i++] == '-';
        for (; i < text.size(); ++i)
            exponent = std::min(exponent * 10 + (text[i] - '0'), 1'000'000'000LL);
        exponent = negative ? -exponent : exponent;
    }
    return magnitude + exponent <= 0;
}
} // namespace WholeNumberDetail

// The whole text must be the number: std::from_chars neither skips blanks nor stops
// quietly at a stray character, and it ignores the locale. A leading '+' is taken
// as people type it. Floating-point results are finite: a value too large for the
// type is refused, one too small for it reads as 0.
template <typename Number> std::optional<Number> parseWhole(std::string_view text)
{
    const char* first = text.data();
    const char* const last = first + text.size();
    if (last - first > 1 && first[0] == '+' && first[1] != '-')
        ++first;
    Number value{};
    const auto [end, error] = std::from_chars(first, last, value);
    if (end != last)
        return std::nullopt;
    if constexpr (std::is_floating_point_v<Number>)
    {
        if (error == std::errc::result_out_of_range && WholeNumberDetail::underflows({ first, (size_t) (last - first) }))
            return *first == '-' ? -Number{} : Number{};
        if (error != std::errc() || ! std::isfinite(value))
            return std::nullopt;
    }
    else if (error != std::errc())
        return std::nullopt;
    return value;
}
