/*
 * Turns the player's datagrams into Commands and composes the texts that go back. parse cuts the
 * bytes at the first zero, splits them with tokenise and picks the message form by the number of
 * tokens. Incoming degrees become normalised values with 0.5 as the centre, and degreesFrom makes
 * whole degrees of such values on the way out. The writers chain appendText and appendInteger,
 * each of which takes the length so far and returns the new one.
 */
#include "link/LinkMessages.h"

#include "common/TextNumbers.h"

#include <cstdint>
#include <cstring>

namespace LinkMessages
{
namespace
{
bool isSeparator(char c)
{
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

float readBigEndianFloat(const unsigned char* bytes)
{
    const uint32_t bits = ((uint32_t) bytes[0] << 24) | ((uint32_t) bytes[1] << 16) | ((uint32_t) bytes[2] << 8) | (uint32_t) bytes[3];
    float value;
    // Copying the bits avoids the aliasing trouble of a pointer cast; the shifts above make the
    // result independent of the machine's byte order.
    std::memcpy(&value, &bits, sizeof(value));
    return value;
}

// The player's degrees to normalised values. The single-precision steps and the one
// correction step are the player's own convention; values far outside a turn stay
// outside 0..1.
float yawOrPitchFromDegrees(float degrees)
{
    // 0 degrees gives 1.5 and wraps to 0.5; 90 degrees gives 1.25 and wraps to 0.25.
    const float inner = 1.0f - degrees / 360.0f;
    float v = (float) ((double) inner + 0.5);
    if (v > 1.0f)
        v -= 1.0f;
    return v;
}

float rollFromDegrees(float degrees)
{
    // The roll runs the other way: 90 degrees gives -0.25 and wraps to 0.75, while 0 degrees gives
    // -0.5 and wraps to 0.5.
    const float inner = degrees / 360.0f - 1.0f;
    float v = (float) ((double) inner + 0.5);
    if (v < 0.0f)
        v += 1.0f;
    if (v > 1.0f)
        v -= 1.0f;
    return v;
}

int appendText(char* out, int length, const char* text)
{
    const size_t n = std::strlen(text);
    std::memcpy(out + length, text, n);
    return length + (int) n;
}

int appendInteger(char* out, int length, long long value)
{
    char digits[24];
    int n = 0;
    // Negated as unsigned, because the lowest long long has no positive counterpart and negating
    // it as signed would overflow.
    unsigned long long magnitude = value < 0 ? 0ull - (unsigned long long) value : (unsigned long long) value;
    do
    {
        // The digits come out last first, 42 as '2' then '4', so the loop below copies them
        // backwards. The do loop runs once even for 0, which therefore writes "0".
        digits[n++] = (char) ('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);

    if (value < 0)
        out[length++] = '-';
    while (n > 0)
        out[length++] = digits[--n];
    return length;
}

// (0.5 - v) turns in whole degrees, truncated toward zero.
long long degreesFrom(double v)
{
    return TextNumbers::truncateToInt((0.5 - v) * 360.0);
}
} // namespace

std::vector<std::string> tokenise(const char* text)
{
    std::vector<std::string> tokens;
    if (*text == 0)
        return tokens;

    std::string current;
    bool quoted = false;
    for (const char* p = text; *p != 0; ++p)
    {
        if (*p == '"')
            quoted = ! quoted;

        if (! quoted && isSeparator(*p))
        {
            tokens.push_back(current);
            current.clear();
        }
        else
        {
            current += *p;
        }
    }
    // Added even when empty, so a trailing separator counts: "/connect " gives two tokens and
    // "/connect" one. parse depends on that count. After an unmatched quote the rest of the text
    // is a single token.
    tokens.push_back(current);
    return tokens;
}

Command parse(const unsigned char* data, size_t size)
{
    // The text ends at the first zero byte (an OSC address is followed by one).
    const std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
    const auto tokens = tokenise(text.c_str());

    Command command;
    switch (tokens.size())
    {
        case 1:
        {
            const auto& address = tokens[0];
            command.index = address == "/yaw" ? 0 : address == "/pitch" ? 3 : address == "/roll" ? 4 : -1;
            if (command.index < 0)
                return command;

            // The three addresses have four to six characters and so fill eight bytes with their
            // padding; a four-byte type tag string follows, which puts the value at 12.
            float v = readBigEndianFloat(data + 12);
            if (v > 1.0f)
                v = 1.0f;
            if (v < 0.0f)
                v = 0.0f;
            // NaN fails both comparisons above and gets through the clamping, so it needs its own
            // test. The kind is still ignored here, although the index is already set.
            if (v != v) // NaN: not a position
                return command;
            command.kind = Command::setValue;
            command.value = v;
            return command;
        }
        case 2:
            if (tokens[0] == "/connect")
                command.kind = Command::connect;
            else if (tokens[0] == "/disconnect")
                command.kind = Command::disconnect;
            return command;
        case 4:
            command.kind = Command::setDegrees;
            command.yaw = yawOrPitchFromDegrees((float) TextNumbers::readDecimal(tokens[1].c_str()));
            command.pitch = yawOrPitchFromDegrees((float) TextNumbers::readDecimal(tokens[2].c_str()));
            command.roll = rollFromDegrees((float) TextNumbers::readDecimal(tokens[3].c_str()));
            return command;
        // Also reached with no tokens at all, when the datagram is empty or starts with a zero
        // byte.
        default:
            command.kind = Command::unreadable;
            return command;
    }
}

int writeOrientation(char* out, double yaw, double pitch, double roll)
{
    // Values 0.25, 0.5 and 0.5 give "/mediaController ypr 90 0 0".
    int n = appendText(out, 0, "/mediaController ypr ");
    n = appendInteger(out, n, degreesFrom(yaw));
    out[n++] = ' ';
    n = appendInteger(out, n, degreesFrom(pitch));
    out[n++] = ' ';
    return appendInteger(out, n, degreesFrom(roll));
}

int writePosition(char* out, long long positionMs)
{
    int n = appendText(out, 0, "/mediaController position ");
    n = appendInteger(out, n, positionMs);
    return appendText(out, n, " state 2");
}

int writePlay(char* out)
{
    return appendText(out, 0, "/mediaController state 1");
}
} // namespace LinkMessages
