#pragma once

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

// Lenient number reading and writing shared by the state chunk and the link.
// Plain functions of their arguments; any thread.
namespace TextNumbers
{
// Leading spaces, a sign, digits, a decimal point, an exponent; stops at the first
// character that does not fit. Text without a number gives 0. No hex, inf or nan.
// A number beyond the float range is refused (NaN: callers keep what they had);
// one too small for a double reads as 0. So no text ever reads as an infinity.
inline double readDecimal(const char* text)
{
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')
        ++p;

    std::string number;
    if (*p == '-')
        number += *p++;
    else if (*p == '+')
        ++p;

    // The decimal magnitude of the digits before any exponent, to tell an
    // overflow from an underflow: significant integer digits, or leading zeros of
    // the fraction.
    bool anyDigit = false;
    long long magnitude = 0;
    bool significant = false;
    while (*p >= '0' && *p <= '9')
    {
        significant = significant || *p != '0';
        if (significant)
            ++magnitude;
        number += *p++;
        anyDigit = true;
    }
    if (*p == '.')
    {
        number += *p++;
        while (*p >= '0' && *p <= '9')
        {
            if (! significant && *p == '0')
                --magnitude;
            significant = significant || *p != '0';
            number += *p++;
            anyDigit = true;
        }
    }
    if (! anyDigit)
        return 0.0;

    if (*p == 'e' || *p == 'E')
    {
        const char* q = p + 1;
        std::string exponent = "e";
        if (*q == '+' || *q == '-')
            exponent += *q++;
        if (*q >= '0' && *q <= '9')
        {
            while (*q >= '0' && *q <= '9')
                exponent += *q++;
            number += exponent;
        }
    }
    // from_chars, unlike strtod, ignores the process's locale (hosts may set one).
    double value = 0.0;
    const auto result = std::from_chars(number.data(), number.data() + number.size(), value);
    if (result.ec == std::errc::result_out_of_range)
    {
        const auto e = number.find('e');
        const long long exponent =
            e == std::string::npos ? 0 : std::max(-100000LL, std::min(100000LL, std::strtoll(number.c_str() + e + 1, nullptr, 10)));
        const bool underflow = magnitude + exponent <= 0;
        return underflow ? (number[0] == '-' ? -0.0 : 0.0) : std::numeric_limits<double>::quiet_NaN();
    }
    if (std::abs(value) > (double) std::numeric_limits<float>::max())
        return std::numeric_limits<double>::quiet_NaN();
    return value;
}

// Leading spaces, a sign and digits; stops at the first other character. Text
// without digits gives 0; values beyond the int range saturate.
inline int readInteger(const char* text)
{
    const char* p = text;
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')
        ++p;

    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';

    int64_t value = 0;
    while (*p >= '0' && *p <= '9')
    {
        value = value * 10 + (*p++ - '0');
        if (value > (int64_t) INT_MAX + 1)
            value = (int64_t) INT_MAX + 1;
    }
    value = negative ? -value : value;
    return value > INT_MAX ? INT_MAX : (int) value;
}

// Truncation toward zero that stays defined for any double: NaN gives 0 and
// values beyond the int range saturate.
inline int truncateToInt(double value)
{
    if (std::isnan(value))
        return 0;
    if (value >= (double) INT_MAX)
        return INT_MAX;
    if (value <= (double) INT_MIN)
        return INT_MIN;
    return (int) value;
}

// General notation with at most six significant digits: 0.5, 1, 0.787402, 1e-07.
inline std::string formatGeneral(float value)
{
    char text[32];
    const auto result = std::to_chars(text, text + sizeof(text), value, std::chars_format::general, 6);
    return std::string(text, result.ptr);
}
} // namespace TextNumbers
