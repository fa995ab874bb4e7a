/*
 * Reads a datagram into the caller's array of Messages. readPacket walks bundles recursively and
 * passes each plain message to readMessage, which checks the arguments before it looks the address
 * up in the table of forms. False means damage and travels up through the recursion until read
 * reports no messages; true also covers messages that are merely skipped.
 */
#include "link/TrackerMessages.h"

#include <cmath>
#include <cstdint>
#include <cstring>

namespace TrackerMessages
{
namespace
{
// One Reader is shared by the whole recursion, so messages from nested bundles line up in a single
// run in the order they came.
struct Reader
{
    Message* out;
    int capacity;
    int count = 0;
};

uint32_t readBigEndian32(const unsigned char* p) noexcept
{
    return ((uint32_t) p[0] << 24) | ((uint32_t) p[1] << 16) | ((uint32_t) p[2] << 8) | (uint32_t) p[3];
}

// A zero-terminated string padded to a multiple of four with zero bytes, starting
// at `offset`; returns the offset after it, or 0 when it is damaged.
size_t skipString(const unsigned char* data, size_t size, size_t offset) noexcept
{
    const auto* end = static_cast<const unsigned char*>(std::memchr(data + offset, 0, size - offset));
    if (end == nullptr)
        return 0;
    const size_t length = (size_t) (end - (data + offset));
    // Adding 4 before rounding down leaves room for at least one zero byte: length 3 takes 4
    // bytes, length 4 takes 8. A valid result is therefore never 0, which leaves 0 free to mean
    // damage.
    const size_t padded = (length + 4) & ~(size_t) 3;
    if (padded > size - offset)
        return 0;
    for (size_t i = offset + length; i < offset + padded; ++i)
        if (data[i] != 0)
            return 0;
    return offset + padded;
}

struct Form
{
    const char* address;
    Message::Form form;
    int count;
    int order[4]; // where each sent number goes
};

// A count of -1 accepts any number of arguments and copies none of them.
constexpr Form forms[] = {
    { "/ypr", Message::angles, 3, { 0, 1, 2 } },
    { "/SceneRotator/ypr", Message::angles, 3, { 0, 1, 2 } },
    { "/rotation", Message::angles, 3, { 1, 0, 2 } }, // pitch, yaw, roll
    { "/quaternion", Message::quaternion, 4, { 0, 1, 2, 3 } },
    { "/quaternions", Message::quaternion, 4, { 0, 1, 2, 3 } },
    { "/SceneRotator/quaternions", Message::quaternion, 4, { 0, 1, 2, 3 } },
    { "/recentre", Message::recentre, -1, {} },
};

// One message filling the whole of data[0, size). False when it is damaged.
bool readMessage(const unsigned char* data, size_t size, Reader& reader)
{
    if (size < 4 || data[0] != '/')
        return false;
    const size_t tagsAt = skipString(data, size, 0);
    if (tagsAt == 0)
        return false;
    // Without a type tag string (allowed by old senders) only an empty message is
    // readable.
    if (tagsAt == size)
        return true;
    if (data[tagsAt] != ',')
        return false;
    const size_t argumentsAt = skipString(data, size, tagsAt);
    if (argumentsAt == 0)
        return false;

    const char* tags = reinterpret_cast<const char*>(data + tagsAt + 1);
    // skipString has already found this string's zero byte inside the data, so strlen cannot run
    // past the end.
    const size_t numTags = std::strlen(tags);

    double values[4]{};
    bool ours = true;
    size_t offset = argumentsAt;
    for (size_t k = 0; k < numTags; ++k)
    {
        const size_t width = tags[k] == 'd' ? 8 : 4;
        if (tags[k] != 'f' && tags[k] != 'i' && tags[k] != 'd')
        {
            // Another type: its size is unknown, so the rest cannot be checked.
            // The message is not ours either way.
            return true;
        }
        // Compared with what is left instead of adding to the offset; the offset never exceeds the
        // size, so the subtraction cannot wrap.
        if (width > size - offset)
            return false;
        double value = 0.0;
        const uint32_t high = readBigEndian32(data + offset);
        if (tags[k] == 'f')
        {
            float f;
            std::memcpy(&f, &high, sizeof(f));
            value = (double) f;
        }
        else if (tags[k] == 'i')
        {
            value = (double) (int32_t) high;
        }
        else
        {
            const uint64_t bits = ((uint64_t) high << 32) | readBigEndian32(data + offset + 4);
            std::memcpy(&value, &bits, sizeof(value));
        }
        // Only noted, not returned at once: the remaining arguments must still be checked, since
        // damage further on voids the whole datagram.
        if (! std::isfinite(value))
            ours = false;
        // Arguments past the fourth are checked for length but not kept.
        if (k < 4)
            values[k] = value;
        offset += width;
    }
    // Bytes left over after the last argument count as damage.
    if (offset != size)
        return false;

    const char* address = reinterpret_cast<const char*>(data);
    for (const auto& form : forms)
    {
        if (std::strcmp(address, form.address) != 0)
            continue;
        // Leaving the loop here still returns true, so a wrong count drops this message but not
        // its neighbours in the bundle.
        if (form.count >= 0 && (size_t) form.count != numTags)
            break;
        if (! ours || reader.count >= reader.capacity)
            break;
        auto& message = reader.out[reader.count++];
        message = {};
        message.form = form.form;
        // "/rotation" with 10, 90, 0 stores 10 in values[1] and 90 in values[0], giving yaw 90,
        // pitch 10, roll 0.
        for (int k = 0; k < form.count; ++k)
            message.values[form.order[k]] = values[k];
        break;
    }
    return true;
}

bool readPacket(const unsigned char* data, size_t size, int depth, Reader& reader)
{
    if (size == 0 || size % 4 != 0)
        return false;
    if (data[0] != '#')
        return readMessage(data, size, reader);

    static constexpr unsigned char bundleTag[8] = { '#', 'b', 'u', 'n', 'd', 'l', 'e', 0 };
    // The outermost bundle has depth 0, so eight may nest; a ninth makes the whole datagram
    // unreadable and bounds the recursion.
    if (depth >= maxBundleDepth || size < 16 || std::memcmp(data, bundleTag, 8) != 0)
        return false;

    // The elements start after the eight-byte tag and the eight-byte time tag. A bundle of exactly
    // 16 bytes is empty and valid.
    for (size_t offset = 16; offset < size;)
    {
        if (size - offset < 4)
            return false;
        const uint32_t length = readBigEndian32(data + offset);
        offset += 4;
        // A zero length is refused, and the length is held against the bytes left, so a huge value
        // cannot overflow the offset.
        if (length == 0 || length % 4 != 0 || length > size - offset)
            return false;
        if (! readPacket(data + offset, length, depth + 1, reader))
            return false;
        offset += length;
    }
    return true;
}
} // namespace

int read(const unsigned char* data, size_t size, Message* out, int capacity)
{
    if (data == nullptr || out == nullptr || capacity <= 0)
        return 0;
    Reader reader{ out, capacity };
    // Messages read before the damage may already be in the array, but the count of 0 tells the
    // caller to use none.
    return readPacket(data, size, 0, reader) ? reader.count : 0;
}
} // namespace TrackerMessages
