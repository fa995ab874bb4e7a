// Lenient number reading and writing, checked against hand-written expectations.
#include "common/TextNumbers.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <string>

// Each text goes through both readers. They may differ: "1e3x" is 1000 as a decimal but 1 as an
// integer, since the integer reader stops at the "e". An exponent without digits, as in "2e", is
// dropped, and text without a leading number gives 0.
TEST(TextNumbers, ReadingIsLenientAndNeverFails)
{
    const struct
    {
        const char* text;
        double decimal;
        int integer;
    } cases[] = {
        { "0.5", 0.5, 0 },
        { "  -250ms", -250.0, -250 },
        { "1.9", 1.9, 1 },
        { "abc", 0.0, 0 },
        { "", 0.0, 0 },
        { "+.25", 0.25, 0 },
        { "1e3x", 1000.0, 1 },
        { "2e", 2.0, 2 },
        { "-", 0.0, 0 },
        { "7", 7.0, 7 },
        { "0.787402", 0.787402, 0 },
        { "99999999999", 99999999999.0, INT_MAX },
        { "-99999999999", -99999999999.0, INT_MIN },
        { "nan", 0.0, 0 },
    };
    for (const auto& c : cases)
    {
        EXPECT_DOUBLE_EQ(TextNumbers::readDecimal(c.text), c.decimal) << c.text;
        EXPECT_EQ(TextNumbers::readInteger(c.text), c.integer) << c.text;
    }
    // Truncation goes towards zero, so -179.64 becomes -179 and not -180. Values beyond the int
    // range stop at its limit and NaN becomes 0.
    EXPECT_EQ(TextNumbers::truncateToInt(-179.64), -179);
    EXPECT_EQ(TextNumbers::truncateToInt(1e30), INT_MAX);
    EXPECT_EQ(TextNumbers::truncateToInt(std::nan("")), 0);
}

// The limit is the largest float, about 3.403e38, although the result is a double: 3.4e38 passes
// and 3.5e38 is refused. The lower end follows the double, so 1e-40 is kept while 100000e-405,
// which is 1e-400, becomes zero.
TEST(TextNumbers, NoTextReadsAsAnInfinity)
{
    // Beyond the float range is refused (NaN, so callers keep what they had); too
    // small for a double reads as zero.
    const struct
    {
        const char* text;
        bool refused;
        // Not looked at when the text is refused.
        double value;
    } cases[] = {
        { "1e39", true, 0.0 },
        { "-1e39", true, 0.0 },
        { "3.5e38", true, 0.0 },
        { "1e308", true, 0.0 },
        { "1e400", true, 0.0 },
        { "123456789012345678901234567890123456789012345", true, 0.0 },
        { "0.0000000000000000000000000000000000001e400", true, 0.0 },
        { "1e-400", false, 0.0 },
        { "-1e-400", false, -0.0 },
        { "100000e-405", false, 0.0 },
        { "0.0001e-330", false, 0.0 },
        { "1e99999999999999999999999", true, 0.0 },
        { "1e-99999999999999999999999", false, 0.0 },
        { "3.4e38", false, 3.4e38 },
        { "-3.4e38", false, -3.4e38 },
        { "1e-40", false, 1e-40 },
    };
    for (const auto& c : cases)
    {
        const double v = TextNumbers::readDecimal(c.text);
        if (c.refused)
            EXPECT_TRUE(std::isnan(v)) << c.text << " gave " << v;
        else
            EXPECT_DOUBLE_EQ(v, c.value) << c.text;
    }
}

// Six significant digits, not six decimals: 100 / 127 = 0.78740157 is rounded to 0.787402.
// Trailing zeros and a bare decimal point are dropped.
TEST(TextNumbers, GeneralNotationWithSixDigits)
{
    EXPECT_EQ(TextNumbers::formatGeneral(0.5f), "0.5");
    EXPECT_EQ(TextNumbers::formatGeneral(1.0f), "1");
    EXPECT_EQ(TextNumbers::formatGeneral(0.9f), "0.9");
    EXPECT_EQ(TextNumbers::formatGeneral(100.0f / 127.0f), "0.787402");
    EXPECT_EQ(TextNumbers::formatGeneral(1e-7f), "1e-07");
    EXPECT_EQ(TextNumbers::formatGeneral(-0.25f), "-0.25");
}
