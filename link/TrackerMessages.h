#pragma once

#include <cstddef>

// A strict reader of the OSC datagrams head trackers send. Plain functions without
// shared state; any thread (the tracker's receive thread calls them). Nothing is
// allocated.
//
// A datagram is one message or a bundle ("#bundle", a time tag that is ignored,
// then elements each led by its big-endian size), bundles nesting at most
// maxBundleDepth deep. Every part is checked against the datagram's end and the
// four-byte alignment; strings end in a zero byte and are padded with zero bytes.
// Arguments may be float32 (f), int32 (i) or float64 (d). A datagram with any
// damaged part gives no messages at all; a well-formed message with another
// address, other argument types or another count is not ours and is skipped.
namespace TrackerMessages
{
constexpr int maxBundleDepth = 8;
constexpr int maxMessages = 64; // more in one datagram are dropped
// Datagrams are read up to 64 KB, which is more than UDP carries: a bundle of
// maxMessages of the longest form (about 4.6 KB), even padded with other messages
// or empty bundles, is never cut off.
constexpr int maxDatagramSize = 65536;

struct Message
{
    enum Form
    {
        angles,     // yaw, pitch, roll in degrees, the tracker's own signs
        quaternion, // the four numbers in the order sent (w x y z for the documented forms)
        recentre
    };

    Form form = angles;
    double values[4]{};
};

// Reads `size` bytes at `data` into `out` (room for `capacity` messages) in the
// order they came; returns how many. Non-finite numbers make a message not ours.
int read(const unsigned char* data, size_t size, Message* out, int capacity);
} // namespace TrackerMessages
