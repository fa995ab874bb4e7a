/*
 * Walks the chunk headers of a RIFF or RF64 file and reads 64-bit float samples as 32-bit floats.
 * scan() yields one of three results: not a WAV, a WAV with a problem text, or a WAV with a Layout
 * whose fields have been checked against each other. That Layout then drives Float64Reader, which
 * relies on those checks, such as a non-zero frame size, and does not repeat them. Both halves
 * decode little-endian bytes through the same small helpers.
 */
#include "tools/render/WavInput.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace WavInput
{
namespace
{
juce::uint32 le32(const unsigned char* p)
{
    // The casts come before the shifts because a byte of 0x80 or more, promoted to int and shifted
    // by 24, would run into the sign bit.
    return (juce::uint32) p[0] | ((juce::uint32) p[1] << 8) | ((juce::uint32) p[2] << 16) | ((juce::uint32) p[3] << 24);
}
juce::uint16 le16(const unsigned char* p)
{
    return (juce::uint16)(p[0] | (p[1] << 8));
}
juce::uint64 le64(const unsigned char* p)
{
    return (juce::uint64) le32(p) | ((juce::uint64) le32(p + 4) << 32);
}

bool readAt(juce::InputStream& stream, juce::int64 position, void* dest, int bytes)
{
    // A short read counts as failure, so callers never decode a partly filled buffer.
    return stream.setPosition(position) && stream.read(dest, bytes) == bytes;
}

// The GUID of a WAVE_FORMAT_EXTENSIBLE subformat after its first four bytes (which
// hold the format tag): the standard one, and the one of B-format files.
const unsigned char standardGuidTail[12] = { 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71 };
const unsigned char bFormatGuidTail[12] = { 0x21, 0x07, 0xd3, 0x11, 0x86, 0x44, 0xc8, 0xc1, 0xca, 0x00, 0x00, 0x00 };

// Sets isWav but no layout, which sets a refused WAV apart from the empty Scan that stands for
// another format. The problem begins with a verb and leaves its subject to the caller.
Scan refuse(const juce::String& problem)
{
    Scan result;
    result.isWav = true;
    result.problem = problem;
    return result;
}
} // namespace

Scan scan(juce::InputStream& stream)
{
    const juce::int64 fileLength = stream.getTotalLength();
    unsigned char head[12];
    if (fileLength < 12 || ! readAt(stream, 0, head, 12) || std::memcmp(head + 8, "WAVE", 4) != 0)
        return {};
    const bool rf64 = std::memcmp(head, "RF64", 4) == 0;
    if (! rf64 && std::memcmp(head, "RIFF", 4) != 0)
        return {};

    // The form ends where its size says, or where the file does if that is sooner.
    juce::uint64 formSize = le32(head + 4);
    juce::uint64 rf64DataSize = 0;
    juce::int64 position = 12;
    if (rf64)
    {
        unsigned char ds64[36];
        // The size chunk must come first, directly after the 12-byte form header. The 36 bytes are
        // its 8-byte chunk header and the 28 bytes of body required here.
        if (! readAt(stream, 12, ds64, 36) || std::memcmp(ds64, "ds64", 4) != 0 || le32(ds64 + 4) < 28)
            return refuse("is an RF64 file without its size chunk");
        formSize = le64(ds64 + 8);
        rf64DataSize = le64(ds64 + 16);
        position = 20 + (juce::int64) le32(ds64 + 4) + (le32(ds64 + 4) & 1);
    }
    // The stated size leaves out the first 8 bytes of the file: a size of 136 ends the form at
    // 144. Comparing unsigned first keeps a huge 64-bit size from turning negative in the cast.
    const juce::int64 formEnd =
        formSize >= (juce::uint64) fileLength ? fileLength : std::min<juce::int64>(fileLength, 8 + (juce::int64) formSize);

    bool haveFormat = false, haveData = false;
    int formatTag = 0, channels = 0, blockAlign = 0, bits = 0;
    juce::uint32 rate = 0;
    juce::int64 dataStart = 0;
    juce::uint64 dataBytes = 0;

    while (position + 8 <= formEnd)
    {
        unsigned char chunk[8];
        if (! readAt(stream, position, chunk, 8))
            break;
        const juce::uint32 size = le32(chunk + 4);
        const juce::int64 body = position + 8;

        if (std::memcmp(chunk, "fmt ", 4) == 0)
        {
            if (haveFormat)
                return refuse("has more than one format chunk");
            unsigned char fmt[40] = {};
            // Takes at most the 40 bytes the buffer holds; a longer chunk is still skipped by its
            // full size below.
            if (size < 16 || ! readAt(stream, body, fmt, (int) std::min<juce::uint32>(size, 40)))
                return refuse("has a damaged format chunk");
            formatTag = le16(fmt);
            channels = le16(fmt + 2);
            rate = le32(fmt + 4);
            blockAlign = le16(fmt + 12);
            bits = le16(fmt + 14);
            if (formatTag == 0xfffe)
            {
                if (size < 40)
                    return refuse("has a damaged format chunk");
                const bool knownGuid = std::memcmp(fmt + 28, standardGuidTail, 12) == 0 || std::memcmp(fmt + 28, bFormatGuidTail, 12) == 0;
                // The first four bytes of the GUID take the place of the tag 0xfffe. An unknown
                // GUID gives -1, which the check for tags 1 and 3 after the loop refuses.
                formatTag = knownGuid ? (int) le32(fmt + 24) : -1;
            }
            haveFormat = true;
        }
        else if (std::memcmp(chunk, "data", 4) == 0)
        {
            if (haveData)
                return refuse("has more than one data chunk");
            dataStart = body;
            // In an RF64 file, a 32-bit size of all ones means that the real size is the one in
            // ds64.
            dataBytes = rf64 && size == 0xffffffffu ? rf64DataSize : size;
            haveData = true;
        }
        // Chunks are padded to an even length that their size leaves out: a body of 5 bytes takes
        // up 6.
        position = body + (juce::int64) size + (size & 1);
    }

    // Checked only after the walk, so the format and data chunks may come in either order.
    if (! haveFormat)
        return refuse("has no format chunk");
    if (! haveData)
        return refuse("has no data chunk");
    if (formatTag != 1 && formatTag != 3)
        return refuse("holds neither PCM nor floating-point samples");
    const bool floatingPoint = formatTag == 3;
    const bool knownDepth = floatingPoint ? (bits == 32 || bits == 64) : (bits == 8 || bits == 16 || bits == 24 || bits == 32);
    if (! knownDepth)
        return refuse("holds " + juce::String(bits) + "-bit " + (floatingPoint ? "floating-point" : "PCM") +
                      " samples; the renderer reads 8, 16, 24 or 32-bit PCM and 32 or 64-bit floating point");
    if (channels == 0)
        return refuse("states no channels");
    if (rate == 0)
        return refuse("states a sample rate of 0");
    // With channels non-zero and at least 8 bits, passing this also means blockAlign is at least
    // 1, so the divisions below cannot be by zero. Two channels of 24 bits need 6.
    if (blockAlign != channels * bits / 8)
        return refuse("states " + juce::String(blockAlign) + " bytes per frame, which does not fit " + juce::String(channels) +
                      " channels of " + juce::String(bits) + " bits");

    Layout layout;
    layout.floatingPoint = floatingPoint;
    layout.channels = channels;
    layout.sampleRate = (double) rate;
    layout.bitsPerSample = bits;
    layout.blockAlign = blockAlign;
    layout.dataStart = dataStart;
    const auto available = (juce::uint64) std::max<juce::int64>(0, fileLength - dataStart);
    layout.statedFrames = (juce::int64)(std::min<juce::uint64>(dataBytes, (juce::uint64) std::numeric_limits<juce::int64>::max()) /
                                        (juce::uint64) blockAlign);
    // Rounds down to whole frames. With 4-byte frames, 1000 stated bytes and 403 left in the file,
    // statedFrames is 250 and presentFrames 100.
    layout.presentFrames = (juce::int64)(std::min(dataBytes, available) / (juce::uint64) blockAlign);

    Scan result;
    result.isWav = true;
    result.layout = layout;
    return result;
}

namespace
{
class Float64Reader : public juce::AudioFormatReader
{
public:
    // The buffer holds at least one frame even when blockAlign exceeds 32768, so readSamples
    // always advances.
    Float64Reader(juce::InputStream* stream, const Layout& layout)
        : AudioFormatReader(stream, "WAV file"), dataStart(layout.dataStart), bytes((size_t) std::max(layout.blockAlign, 32768))
    {
        sampleRate = layout.sampleRate;
        bitsPerSample = 64;
        numChannels = (unsigned int) layout.channels;
        lengthInSamples = layout.presentFrames;
        usesFloatingPointData = true;
    }

    bool readSamples(int* const* destSamples, int numDestChannels, int startOffsetInDestBuffer, juce::int64 startSampleInFile,
                     int numSamples) override
    {
        // Silences the part of the request outside the file and shortens numSamples to match, so
        // nothing left to read counts as success.
        clearSamplesBeyondAvailableLength(destSamples, numDestChannels, startOffsetInDestBuffer, startSampleInFile, numSamples,
                                          lengthInSamples);
        if (numSamples <= 0)
            return true;

        const int channels = (int) numChannels;
        const int frameBytes = channels * 8;
        const int framesPerChunk = (int) bytes.size() / frameBytes;
        if (! input->setPosition(dataStart + startSampleInFile * frameBytes))
            return false;

        while (numSamples > 0)
        {
            const int frames = std::min(framesPerChunk, numSamples);
            const int wanted = frames * frameBytes;
            // A file that shrank since it was opened reads as silence, as the
            // framework's readers do.
            const int got = std::max(0, input->read(bytes.data(), wanted));
            // Also wipes samples left from the previous pass, since the buffer is reused.
            std::memset(bytes.data() + got, 0, (size_t) (wanted - got));

            for (int ch = 0; ch < numDestChannels && ch < channels; ++ch)
            {
                // A null destination is a channel the caller does not want.
                if (destSamples[ch] == nullptr)
                    continue;
                auto* dest = reinterpret_cast<float*>(destSamples[ch]) + startOffsetInDestBuffer;
                for (int i = 0; i < frames; ++i)
                    dest[i] = toFloat(le64(bytes.data() + i * frameBytes + ch * 8));
            }
            startOffsetInDestBuffer += frames;
            numSamples -= frames;
        }
        return true;
    }

private:
    // Values that round beyond the largest float become infinities, as they do when
    // a file is converted to 32-bit float; the processor then treats them as any
    // other non-finite sample.
    static float toFloat(juce::uint64 bits) noexcept
    {
        double value;
        std::memcpy(&value, &bits, sizeof(value));
        // Halfway between the largest float and the next step, 2^128, had the exponent range gone
        // on. Out-of-range values are handled here because casting them is undefined; NaN and
        // infinity go straight to the cast.
        const double limit = (double) std::numeric_limits<float>::max() + std::ldexp(1.0, 103);
        if (std::isfinite(value) && std::abs(value) >= limit)
            return value > 0.0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
        return (float) value;
    }

    const juce::int64 dataStart;
    // Scratch space shared by calls, like the stream position, so calls on one reader must not
    // overlap.
    std::vector<unsigned char> bytes;
};
} // namespace

// The layout must satisfy needsOwnReader(), as the reader takes every sample to be 8 bytes wide.
std::unique_ptr<juce::AudioFormatReader> createFloat64Reader(std::unique_ptr<juce::InputStream> stream, const Layout& layout)
{
    return std::make_unique<Float64Reader>(stream.release(), layout);
}
} // namespace WavInput
