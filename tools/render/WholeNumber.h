#pragma once

#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>
#include <type_traits>

// The whole text must be the number: std::from_chars neither skips blanks nor stops
// quietly at a stray character, and it ignores the locale. A leading '+' is taken
// as people type it. Floating-point results are finite.
template <typename Number> std::optional<Number> parseWhole(std::string_view text)
{
    const char* first = text.data();
    const char* const last = first + text.size();
    if (last - first > 1 && first[0] == '+' && first[1] != '-')
        ++first;
    Number value{};
    const auto [end, error] = std::from_chars(first, last, value);
    if (error != std::errc() || end != last)
        return std::nullopt;
    if constexpr (std::is_floating_point_v<Number>)
        if (! std::isfinite(value))
            return std::nullopt;
    return value;
}
