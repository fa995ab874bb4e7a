#pragma once

#include <cstddef>
#include <string>
#include <vector>

// The companion player's datagrams: reading the incoming ones and writing the
// outgoing texts. Plain functions without shared state; the receive thread calls
// the readers, the audio thread the writers (which neither allocate nor lock).
namespace LinkMessages
{
// Largest datagram the player sends; longer ones are not messages.
constexpr int maxDatagramSize = 1024;

// Splits at spaces, line feeds, carriage returns and tabs. A stretch between
// double quotes is not split and keeps its quotes; two separators in a row give an
// empty token; empty text gives none.
std::vector<std::string> tokenise(const char* text);

struct Command
{
    enum Kind
    {
        ignored,    // a message of a readable form that asks for nothing
        setValue,   // one normalised value for parameter `index`
        connect,    // link and centre the field
        disconnect, // unlink and centre the field
        setDegrees, // yaw, pitch and roll from degrees
        unreadable  // a token count that is no message form
    };

    Kind kind = ignored;
    int index = -1;
    float value = 0.0f;
    float yaw = 0.5f, pitch = 0.5f, roll = 0.5f;
};

// Reads one datagram. `data` holds `size` bytes followed by zero bytes up to at
// least offset 16, so that the OSC value at offset 12 can always be read.
Command parse(const unsigned char* data, size_t size);

// Outgoing texts, written into `out` (at least 96 bytes) without a terminating
// zero; return the length. v values are the normalised Yaw, Pitch, Roll.
int writeOrientation(char* out, double yaw, double pitch, double roll);
int writePosition(char* out, long long positionMs);
int writePlay(char* out);
} // namespace LinkMessages
