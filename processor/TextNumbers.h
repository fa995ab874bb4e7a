#pragma once

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <string>

// Lenient number reading and writing shared by the state chunk and the link.
// Plain functions of their arguments; any thread.
namespace TextNumbers
{
// Leading spaces, a sign, digits, a decimal point, an exponent; stops at the first
// character that does not fit. Text without a number gives 0. No hex, inf or nan.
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

    bool anyDigit = false;
    while (*p >= '0' && *p <= '9')
    {
        number += *p++;
        anyDigit = true;
    }
    if (*p == '.')
    {
        number += *p++;
        while (*p >= '0' && *p <= '9')
        {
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
        return number[0] == '-' ? -HUGE_VAL : HUGE_VAL;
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
