/*
 * Recognises WAV, RF64, AIFF and AIFC files and delivers their uncompressed samples as 32-bit
 * floats. Scanning comes first: the first 12 bytes pick a chunk walker, which gathers the format
 * and data chunks and returns either a problem to report or a layout saying where the samples
 * start, how one is stored and how many frames are present. A reader is then built from a stream
 * and that layout, which is all the two stages share. The reader never looks at the header again
 * and does not check the layout, so it needs one that a scan accepted.
 */
#include "tools/render/PcmInput.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace PcmInput
{
namespace
{
juce::uint32 le32(const unsigned char* p)
{
    // Each byte is widened before its shift: as a plain int, a top byte of 0x80 or more shifted by
    // 24 would not fit.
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
juce::uint32 be32(const unsigned char* p)
{
    return ((juce::uint32) p[0] << 24) | ((juce::uint32) p[1] << 16) | ((juce::uint32) p[2] << 8) | (juce::uint32) p[3];
}
juce::uint16 be16(const unsigned char* p)
{
    return (juce::uint16)((p[0] << 8) | p[1]);
}
juce::uint64 be64(const unsigned char* p)
{
    return ((juce::uint64) be32(p) << 32) | (juce::uint64) be32(p + 4);
}

// Moves the stream to an absolute position, so callers need not care where the last read left it.
// A short read counts as failure, though part of `dest` may then be filled.
bool readAt(juce::InputStream& stream, juce::int64 position, void* dest, int bytes)
{
    return stream.setPosition(position) && stream.read(dest, bytes) == bytes;
}

// The GUID of a WAVE_FORMAT_EXTENSIBLE subformat after its first four bytes (which
// hold the format tag): the standard one, and the one of B-format files.
const unsigned char standardGuidTail[12] = { 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71 };
const unsigned char bFormatGuidTail[12] = { 0x21, 0x07, 0xd3, 0x11, 0x86, 0x44, 0xc8, 0xc1, 0xca, 0x00, 0x00, 0x00 };

// The layout stays empty, so a refusal carries only the recognised container and the message. Each
// scanner wraps this in a lambda of the same name that fixes the container; the qualified call
// there is needed because the lambda's own name hides this one.
Scan refuse(Container container, const juce::String& problem)
{
    Scan result;
    result.container = container;
    result.problem = problem;
    return result;
}

// The frames of `blockAlign` bytes that the data really holds: what the header
// says, unless the chunk or the file ends sooner.
void bound(Layout& layout, juce::uint64 statedFrames, juce::uint64 chunkBytes, juce::int64 fileLength)
{
    // Must not be 0, as it divides below; both scanners refuse 0 channels before they get here.
    // With 4-byte frames, 1000 stated, a 4000-byte chunk and only 1000 bytes left in the file,
    // 1000 frames are stated and 250 present. Data that would start past the end of the file gives
    // 0 present.
    const auto align = (juce::uint64) layout.blockAlign;
    const auto available = (juce::uint64) std::max<juce::int64>(0, fileLength - layout.dataStart);
    constexpr auto largest = (juce::uint64) std::numeric_limits<juce::int64>::max();
    layout.statedFrames = (juce::int64) std::min(statedFrames, largest);
    layout.presentFrames = (juce::int64) std::min(statedFrames, std::min(chunkBytes, available) / align);
}

// Walks the chunks once, noting the format and where the data lies, and judges the values only
// afterwards, so the two chunks may come in either order. Sample data is never read here.
Scan scanWav(juce::InputStream& stream, const unsigned char* head, juce::int64 fileLength)
{
    const auto refuse = [](const juce::String& problem) { return PcmInput::refuse(Container::wav, problem); };
    const bool rf64 = std::memcmp(head, "RF64", 4) == 0;

    // The form ends where its size says, or where the file does if that is sooner.
    juce::uint64 formSize = le32(head + 4);
    juce::uint64 rf64DataSize = 0;
    juce::int64 position = 12;
    if (rf64)
    {
        // The size chunk has to come first: 8 bytes of header and at least 28 of content. It holds
        // the 64-bit form and data sizes that the 32-bit fields cannot. With a content size of 28
        // the walk goes on at 20 + 28 = 48.
        unsigned char ds64[36];
        if (! readAt(stream, 12, ds64, 36) || std::memcmp(ds64, "ds64", 4) != 0 || le32(ds64 + 4) < 28)
            return refuse("is an RF64 file without its size chunk");
        formSize = le64(ds64 + 8);
        rf64DataSize = le64(ds64 + 16);
        position = 20 + (juce::int64) le32(ds64 + 4) + (le32(ds64 + 4) & 1);
    }
    // The size is compared before 8 is added, so a huge 64-bit size cannot overflow the sum. A
    // form size of 1000 ends at 1008, or at 1004 in a file of 1004 bytes.
    const juce::int64 formEnd =
        formSize >= (juce::uint64) fileLength ? fileLength : std::min<juce::int64>(fileLength, 8 + (juce::int64) formSize);

    bool haveFormat = false, haveData = false;
    int formatTag = 0, channels = 0, blockAlign = 0, bits = 0;
    juce::uint32 rate = 0;
    juce::int64 dataStart = 0;
    juce::uint64 dataBytes = 0;

    // A chunk header must fit whole before the form's end. Each pass advances by at least those 8
    // bytes, so the walk ends even when chunks state a size of 0.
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
            // Zeroed because the chunk may be as short as 16 bytes; at most 40 are read, however
            // long it claims to be.
            unsigned char fmt[40] = {};
            if (size < 16 || ! readAt(stream, body, fmt, (int) std::min<juce::uint32>(size, 40)))
                return refuse("has a damaged format chunk");
            formatTag = le16(fmt);
            channels = le16(fmt + 2);
            rate = le32(fmt + 4);
            blockAlign = le16(fmt + 12);
            bits = le16(fmt + 14);
            // The extensible tag only says that the real one is in the subformat GUID at byte 24.
            // If the rest of the GUID is not a known one, the tag becomes -1, which the check
            // after the walk refuses.
            if (formatTag == 0xfffe)
            {
                if (size < 40)
                    return refuse("has a damaged format chunk");
                const bool knownGuid = std::memcmp(fmt + 28, standardGuidTail, 12) == 0 || std::memcmp(fmt + 28, bFormatGuidTail, 12) == 0;
                formatTag = knownGuid ? (int) le32(fmt + 24) : -1;
            }
            haveFormat = true;
        }
        else if (std::memcmp(chunk, "data", 4) == 0)
        {
            if (haveData)
                return refuse("has more than one data chunk");
            dataStart = body;
            // In an RF64 file, all ones here means that the size is in the size chunk. In a plain
            // RIFF file the same value is taken as it stands, and bound() cuts it to what the file
            // holds.
            dataBytes = rf64 && size == 0xffffffffu ? rf64DataSize : size;
            haveData = true;
        }
        // A chunk of odd size is followed by a pad byte that its size leaves out: a body at 20
        // with a size of 17 puts the next chunk at 38.
        position = body + (juce::int64) size + (size & 1);
    }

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
    // Has to be refused on its own: 0 channels with 0 bytes per frame would pass the frame size
    // check below, and the frame count would then divide by zero.
    if (channels == 0)
        return refuse("states no channels");
    if (rate == 0)
        return refuse("states a sample rate of 0");
    if (blockAlign != channels * bits / 8)
        return refuse("states " + juce::String(blockAlign) + " bytes per frame, which does not fit " + juce::String(channels) +
                      " channels of " + juce::String(bits) + " bits");

    Scan result;
    result.container = Container::wav;
    auto& layout = result.layout.emplace();
    layout.floatingPoint = floatingPoint;
    // WAV stores 8-bit PCM unsigned around 128, but the deeper PCM formats signed.
    layout.unsigned8 = ! floatingPoint && bits == 8;
    layout.channels = channels;
    layout.sampleRate = (double) rate;
    layout.bytesPerSample = bits / 8;
    layout.blockAlign = blockAlign;
    layout.dataStart = dataStart;
    // WAV states no frame count here, so it comes from the data size, and an incomplete last frame
    // is dropped: 10 bytes in 4-byte frames make 2.
    bound(layout, dataBytes / (juce::uint64) blockAlign, dataBytes, fileLength);
    return result;
}

// An 80-bit extended-precision number, as AIFF states its sample rate.
double extended(const unsigned char* p)
{
    // The mantissa has its leading 1 written out and 63 bits below it, hence the extra 63 in the
    // scaling. For 44100 the exponent is 16398 and the mantissa 44100 * 2^48; 16398 - 16383 - 63 =
    // -48 brings it back to 44100. The top exponent, infinity or NaN, yields NaN, which scanAiff()
    // refuses.
    const int exponent = ((p[0] & 0x7f) << 8) | p[1];
    const juce::uint64 mantissa = be64(p + 2);
    if (exponent == 0x7fff)
        return std::numeric_limits<double>::quiet_NaN();
    const double magnitude = std::ldexp((double) mantissa, exponent - 16383 - 63);
    return (p[0] & 0x80) != 0 ? -magnitude : magnitude;
}

// The same single walk as for WAV, but with big-endian numbers, and the frame count and sample
// width come from the common chunk.
Scan scanAiff(juce::InputStream& stream, const unsigned char* head, juce::int64 fileLength)
{
    const auto refuse = [](const juce::String& problem) { return PcmInput::refuse(Container::aiff, problem); };
    const bool aifc = std::memcmp(head + 8, "AIFC", 4) == 0;
    const juce::int64 formEnd = std::min<juce::int64>(fileLength, 8 + (juce::int64) be32(head + 4));

    bool haveCommon = false, haveData = false;
    unsigned char common[22] = {};
    juce::uint32 commonSize = 0;
    juce::int64 dataStart = 0;
    juce::uint64 dataBytes = 0;

    for (juce::int64 position = 12; position + 8 <= formEnd;)
    {
        unsigned char chunk[8];
        if (! readAt(stream, position, chunk, 8))
            break;
        const juce::uint32 size = be32(chunk + 4);
        const juce::int64 body = position + 8;

        if (std::memcmp(chunk, "COMM", 4) == 0)
        {
            if (haveCommon)
                return refuse("has more than one common chunk");
            commonSize = size;
            // AIFC adds a four-character compression type after the 18 bytes of plain AIFF, so 22
            // are needed there.
            if (size < 18 || (aifc && size < 22) || ! readAt(stream, body, common, aifc ? 22 : 18))
                return refuse("has a damaged common chunk");
            haveCommon = true;
        }
        else if (std::memcmp(chunk, "SSND", 4) == 0)
        {
            if (haveData)
                return refuse("has more than one sound data chunk");
            unsigned char offsets[8];
            if (size < 8 || ! readAt(stream, body, offsets, 8))
                return refuse("has a damaged sound data chunk");
            // The samples begin after two 4-byte fields and then `offset` further bytes. A chunk
            // of 108 bytes with an offset of 20 leaves 80 of data; an offset beyond the chunk
            // leaves 0 instead of wrapping round.
            const juce::uint32 offset = be32(offsets);
            dataStart = body + 8 + (juce::int64) offset;
            dataBytes = size - 8 >= offset ? size - 8 - offset : 0;
            haveData = true;
        }
        position = body + (juce::int64) size + (size & 1);
    }

    if (! haveCommon)
        return refuse("has no common chunk");
    if (! haveData)
        return refuse("has no sound data chunk");

    const int channels = be16(common);
    const juce::uint32 frames = be32(common + 2);
    const int bits = be16(common + 6);
    const double rate = extended(common + 8);

    bool floatingPoint = false, bigEndian = true;
    // Samples take whole bytes, so 12 bits need 2 and 20 bits need 3. AIFF keeps the value in the
    // upper bits, so decoding the full bytes still puts full scale at 1.
    int bytesPerSample = (bits + 7) / 8;
    juce::String type = "NONE";
    if (aifc && commonSize >= 22)
        type = juce::String::createStringFromData(common + 18, 4);
    // The in24 and in32 types fix the width themselves, whatever depth the chunk states; the
    // others here take it from the depth.
    if (type == "NONE" || type == "twos" || type == "in24" || type == "in32")
        bytesPerSample = type == "in24" ? 3 : type == "in32" ? 4 : bytesPerSample;
    else if (type == "sowt")
        bigEndian = false;
    else if (type == "fl32" || type == "FL32" || type == "fl64" || type == "FL64")
    {
        floatingPoint = true;
        bytesPerSample = type.endsWith("32") ? 4 : 8;
    }
    else
        return refuse("holds compressed samples; the renderer reads uncompressed PCM and floating point");

    // The stated depth is not checked for floating point, whose width comes from the type alone.
    if (! floatingPoint && (bits < 1 || bits > 32))
        return refuse("holds " + juce::String(bits) + "-bit PCM samples; the renderer reads 1 to 32-bit PCM");
    if (channels == 0)
        return refuse("states no channels");
    if (! std::isfinite(rate))
        return refuse("states no usable sample rate");
    if (rate == 0.0)
        return refuse("states a sample rate of 0");

    Scan result;
    result.container = Container::aiff;
    auto& layout = result.layout.emplace();
    layout.floatingPoint = floatingPoint;
    layout.bigEndian = bigEndian;
    layout.channels = channels;
    layout.sampleRate = rate;
    layout.bytesPerSample = bytesPerSample;
    layout.blockAlign = channels * bytesPerSample;
    layout.dataStart = dataStart;
    bound(layout, frames, dataBytes, fileLength);
    return result;
}
} // namespace

// Returns an empty Scan for a file that is too short or of another kind, as distinct from a
// recognised file that is refused with a problem. The stream is left wherever the last read ended.
Scan scan(juce::InputStream& stream)
{
    const juce::int64 fileLength = stream.getTotalLength();
    unsigned char head[12];
    if (fileLength < 12 || ! readAt(stream, 0, head, 12))
        return {};
    if ((std::memcmp(head, "RIFF", 4) == 0 || std::memcmp(head, "RF64", 4) == 0) && std::memcmp(head + 8, "WAVE", 4) == 0)
        return scanWav(stream, head, fileLength);
    if (std::memcmp(head, "FORM", 4) == 0 && (std::memcmp(head + 8, "AIFF", 4) == 0 || std::memcmp(head + 8, "AIFC", 4) == 0))
        return scanAiff(stream, head, fileLength);
    return {};
}

namespace
{
// Decodes interleaved frames through one function chosen at construction, so the sample loop does
// not test the format again. The base class owns and deletes the stream.
class Reader : public juce::AudioFormatReader
{
public:
    // The buffer holds at least one whole frame, since a frame can exceed 65536 bytes: 65535
    // channels of 8 bytes make 524280. Otherwise readSamples() would get 0 frames per chunk and
    // never finish.
    Reader(juce::InputStream* stream, const Layout& fileLayout)
        : AudioFormatReader(stream, "PCM file"), layout(fileLayout), decode(decoderFor(fileLayout)),
          bytes((size_t) std::max(fileLayout.blockAlign, 65536))
    {
        sampleRate = fileLayout.sampleRate;
        bitsPerSample = (unsigned int) fileLayout.bytesPerSample * 8;
        numChannels = (unsigned int) fileLayout.channels;
        // The present frames, not the stated ones, so a truncated file ends where its data does.
        lengthInSamples = fileLayout.presentFrames;
        // Tells callers that the int buffers passed to readSamples() really hold floats, whatever
        // the file stores.
        usesFloatingPointData = true;
    }

    bool readSamples(int* const* destSamples, int numDestChannels, int startOffsetInDestBuffer, juce::int64 startSampleInFile,
                     int numSamples) override
    {
        // Clears the destination when the request runs past the end and shortens numSamples to
        // what is left, which may be 0 or negative; hence the test that follows.
        clearSamplesBeyondAvailableLength(destSamples, numDestChannels, startOffsetInDestBuffer, startSampleInFile, numSamples,
                                          lengthInSamples);
        if (numSamples <= 0)
            return true;

        const int channels = layout.channels;
        const int frameBytes = layout.blockAlign;
        const int sampleBytes = layout.bytesPerSample;
        const int framesPerChunk = (int) bytes.size() / frameBytes;
        // One seek is enough, as the reads below follow on from each other.
        if (! input->setPosition(layout.dataStart + startSampleInFile * frameBytes))
            return false;

        while (numSamples > 0)
        {
            const int frames = std::min(framesPerChunk, numSamples);
            const int wanted = frames * frameBytes;
            // A file that shrank since it was opened reads as silence, as the
            // framework's readers do.
            const int got = std::max(0, input->read(bytes.data(), wanted));
            std::memset(bytes.data() + got, 0, (size_t) (wanted - got));

            for (int ch = 0; ch < numDestChannels && ch < channels; ++ch)
            {
                if (destSamples[ch] == nullptr)
                    continue;
                auto* dest = reinterpret_cast<float*>(destSamples[ch]) + startOffsetInDestBuffer;
                // In 16-bit stereo, channel 1 starts at byte 2 and moves on by 4 bytes per frame.
                const unsigned char* source = bytes.data() + ch * sampleBytes;
                for (int i = 0; i < frames; ++i, source += frameBytes)
                    dest[i] = decode(source);
            }
            startOffsetInDestBuffer += frames;
            numSamples -= frames;
        }
        return true;
    }

private:
    using Decoder = float (*)(const unsigned char*);

    // Values that round beyond the largest float become infinities, as they do when
    // a file is converted to 32-bit float; the processor then treats them as any
    // other non-finite sample.
    static float narrow(double value) noexcept
    {
        // Halfway between the largest float and 2^128, the next step up: from there on rounding to
        // nearest gives infinity. It is returned explicitly because C++ does not define a
        // conversion that is out of range. Infinities and NaN in the file go through the plain
        // cast.
        const double limit = (double) std::numeric_limits<float>::max() + std::ldexp(1.0, 103);
        if (std::isfinite(value) && std::abs(value) >= limit)
            return value > 0.0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
        return (float) value;
    }

    // Builds the value by shifts, so the result does not depend on the machine's byte order. The
    // bytes 0x12 0x34 give 0x1234 when big-endian and 0x3412 when little-endian.
    template <bool big> static juce::uint64 load(const unsigned char* p, int n) noexcept
    {
        juce::uint64 value = 0;
        for (int i = 0; i < n; ++i)
            value |= (juce::uint64) p[big ? i : n - 1 - i] << (8 * (n - 1 - i));
        return value;
    }

    // Signed PCM of `n` bytes, full scale at 1.
    template <bool big, int n> static float pcm(const unsigned char* p) noexcept
    {
        // Shifting the sample to the top of 32 bits puts its sign bit in place, so one scale
        // serves every width: 16-bit 0xC000 becomes 0xC0000000, which is -0.5. The product is
        // taken in double, which holds any 32-bit integer exactly, so only the final cast rounds.
        const auto raw = (juce::uint32)(load<big>(p, n) << (32 - 8 * n));
        return (float) ((double) (juce::int32) raw * (1.0 / 2147483648.0));
    }
    // 128 is the zero level: 0 gives -1 and 255 gives 0.9921875.
    static float offsetByte(const unsigned char* p) noexcept { return (float) (p[0] - 128) * (1.0f / 128.0f); }
    template <bool big> static float float32(const unsigned char* p) noexcept
    {
        const auto raw = (juce::uint32) load<big>(p, 4);
        float value;
        // Copies the bit pattern; reading it through a cast pointer would break the aliasing
        // rules.
        std::memcpy(&value, &raw, sizeof(value));
        return value;
    }
    template <bool big> static float float64(const unsigned char* p) noexcept
    {
        const auto raw = load<big>(p, 8);
        double value;
        std::memcpy(&value, &raw, sizeof(value));
        return narrow(value);
    }

    // Turns the run-time width and byte order into template arguments. Any PCM width other than 1
    // to 3 is decoded as 4 bytes.
    template <bool big> static Decoder decoderFor(int bytesPerSample, bool floatingPoint)
    {
        if (floatingPoint)
            return bytesPerSample == 8 ? &float64<big> : &float32<big>;
        switch (bytesPerSample)
        {
            case 1:
                return &pcm<big, 1>;
            case 2:
                return &pcm<big, 2>;
            case 3:
                return &pcm<big, 3>;
            default:
                return &pcm<big, 4>;
        }
    }

    static Decoder decoderFor(const Layout& layout)
    {
        // Tested first, as the PCM decoders below would take the byte as signed.
        if (layout.unsigned8)
            return &offsetByte;
        return layout.bigEndian ? decoderFor<true>(layout.bytesPerSample, layout.floatingPoint)
                                : decoderFor<false>(layout.bytesPerSample, layout.floatingPoint);
    }

    const Layout layout;
    const Decoder decode;
    // Scratch space that readSamples() reuses for each chunk. Together with the stream's position
    // it makes a reader unfit for use by two threads at once.
    std::vector<unsigned char> bytes;
};
} // namespace

// Takes over the stream, which lives as long as the reader, and keeps its own copy of the layout.
std::unique_ptr<juce::AudioFormatReader> createReader(std::unique_ptr<juce::InputStream> stream, const Layout& layout)
{
    return std::make_unique<Reader>(stream.release(), layout);
}
} // namespace PcmInput
