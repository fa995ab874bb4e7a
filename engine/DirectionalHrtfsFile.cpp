/*
 * Turns a head model into one block of bytes and back, coding each magnitude as a small difference
 * from a value the reader has already decoded. Writing rounds the magnitudes to steps, picks a
 * prediction and a Rice parameter per response, packs the bits, then puts the header and plain
 * floats in front and fills in size and checksum last. Reading runs the other way and checks size,
 * checksum and counts before allocating from them. Both directions share predict and bitsForIndex
 * and go through the responses in the same order, so a change to either function changes the
 * format.
 */
#include "engine/DirectionalHrtfsFile.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

namespace DirectionalHrtfsFile
{
namespace
{
// -120 * 256 = -30720 steps. With the ceiling of 32767 (just under +128 dB) every step value fits
// 16 bits.
constexpr int floorSteps = floorDb * stepsPerDb;
constexpr int ceilingSteps = std::numeric_limits<int16_t>::max();
constexpr int modeBits = 2, riceParameterBits = 5, escapeOnes = 32;
// Five bits could hold 31, but a residual spans at most two full step ranges, so its zigzag code
// stays below 2^18 and larger parameters would gain nothing.
constexpr int largestRiceParameter = 24;
constexpr int referenceCandidates = 8;

// These numbers are stored in the stream, so they must keep their values. Two bits also allow 3,
// which the reader refuses.
enum Mode : uint32_t
{
    fromPreviousFrequency = 0,
    fromReference = 1,
    fromReferenceChange = 2
};

// Entry i is the CRC remainder of the single byte i, worked from its lowest bit, so checksum can
// take a byte per step instead of a bit.
constexpr std::array<uint32_t, 256> makeCrcTable()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i)
    {
        uint32_t c = i;
        for (int bit = 0; bit < 8; ++bit)
            c = (c & 1u) != 0 ? 0xedb88320u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}
constexpr auto crcTable = makeCrcTable();

// The smallest width whose range covers count: for 6 responses 2 and 4 are too few and 8 is
// enough, so 3 bits. The width is not stored; writer and reader each derive it from the number of
// responses.
int bitsForIndex(size_t count) noexcept
{
    int bits = 1;
    while (bits < 32 && ((size_t) 1 << bits) < count)
        ++bits;
    return bits;
}

// Small differences of either sign become small codes, which Rice coding needs: -2 gives 2 * 2 - 1
// = 3.
uint32_t zigzag(int64_t value) noexcept
{
    return value >= 0 ? (uint32_t) (2 * value) : (uint32_t) (-2 * value - 1);
}

int64_t unzigzag(uint32_t code) noexcept
{
    // Works in 64 bits because a damaged stream can hold any 32-bit code; the largest gives -2^31
    // without overflow.
    return (code & 1u) != 0 ? -(int64_t) (code >> 1) - 1 : (int64_t) (code >> 1);
}

// The prediction of value k of a response from its own earlier values and a
// reference response (nullptr in mode 0).
int64_t predict(uint32_t mode, const int32_t* own, const int32_t* reference, int k) noexcept
{
    // Reads own only at k - 1, which the decoder has already restored when it asks for k. In mode
    // 2, a previous value of -500 and a reference rising from -700 to -690 predict -490.
    if (mode == fromPreviousFrequency)
        return k > 0 ? own[k - 1] : 0;
    if (mode == fromReference || k == 0)
        return reference[k];
    return (int64_t) own[k - 1] + reference[k] - reference[k - 1];
}

// Must count exactly what putRice writes. Code 9 with parameter 2 has quotient 2: two ones, a zero
// and two low bits, 5 in all; an escape takes 64.
uint64_t riceBits(uint32_t code, int parameter) noexcept
{
    const uint32_t quotient = code >> parameter;
    return quotient >= (uint32_t) escapeOnes ? (uint64_t) escapeOnes + 32 : (uint64_t) quotient + 1 + (uint64_t) parameter;
}

// Appends to a vector it does not own; nothing else may append to it while the writer is in use,
// since the last byte may be partly filled. A used of 0 means the next bit opens a new byte.
class BitWriter
{
public:
    explicit BitWriter(std::vector<uint8_t>& target) : bytes(target) {}

    void put(uint32_t value, int count)
    {
        for (int i = 0; i < count; ++i)
        {
            // A byte is added only when a bit arrives for it, so the stream never ends in a wholly
            // unused byte, which isAtEnd would refuse.
            if (used == 0)
                bytes.push_back(0);
            bytes.back() = (uint8_t) (bytes.back() | (((value >> i) & 1u) << used));
            used = (used + 1) & 7;
        }
    }

    void putRice(uint32_t code, int parameter)
    {
        const uint32_t quotient = code >> parameter;
        if (quotient >= (uint32_t) escapeOnes)
        {
            for (int i = 0; i < escapeOnes; ++i)
                put(1, 1);
            // The whole code, not just its low bits, so the quotient need not be recovered from
            // the ones.
            put(code, 32);
            return;
        }
        for (uint32_t i = 0; i < quotient; ++i)
            put(1, 1);
        put(0, 1);
        // put takes only the lowest bits it is asked for, so the quotient already written drops
        // out here.
        put(code, parameter);
    }

private:
    std::vector<uint8_t>& bytes;
    int used = 0;
};

// Reads a borrowed buffer, which must outlive it. position never passes totalBits, because get
// checks before it moves.
class BitReader
{
public:
    BitReader(const uint8_t* data, size_t size) noexcept : bytes(data), totalBits((uint64_t) size * 8) {}

    bool get(int count, uint32_t& value) noexcept
    {
        // Refuses the whole request when too few bits remain, leaving position and value
        // untouched. count may be 0, as with Rice parameter 0, and at most 32.
        if (position + (uint64_t) count > totalBits)
            return false;
        value = 0;
        for (int i = 0; i < count; ++i, ++position)
            value |= (((uint32_t) bytes[position >> 3] >> (position & 7)) & 1u) << i;
        return true;
    }

    bool getRice(int parameter, uint32_t& code) noexcept
    {
        uint32_t quotient = 0, bit = 1;
        // Stops after 32 ones without looking for a zero, since an escape has none.
        while (quotient < (uint32_t) escapeOnes)
        {
            if (! get(1, bit))
                return false;
            if (bit == 0)
                break;
            ++quotient;
        }
        if (quotient >= (uint32_t) escapeOnes)
            return get(32, code);
        uint32_t low = 0;
        if (! get(parameter, low))
            return false;
        // Widened because 31 << 28 would no longer fit 32 bits. Up to the parameter limit of 24
        // the result is at most 2^29 - 1.
        const uint64_t value = ((uint64_t) quotient << parameter) | low;
        if (value > std::numeric_limits<uint32_t>::max())
            return false;
        code = (uint32_t) value;
        return true;
    }

    // Every bit read but the zeros that fill the last byte.
    bool isAtEnd() const noexcept
    {
        // A whole byte left over means the header's stream length is larger than the responses
        // needed.
        if (totalBits - position >= 8)
            return false;
        for (uint64_t p = position; p < totalBits; ++p)
            if ((((uint32_t) bytes[p >> 3] >> (p & 7)) & 1u) != 0)
                return false;
        return true;
    }

private:
    const uint8_t* bytes;
    uint64_t totalBits;
    uint64_t position = 0;
};

// Shifts fix the byte order, so the result is the same whatever the host's own order.
void putU32(std::vector<uint8_t>& out, uint32_t value)
{
    for (int b = 0; b < 4; ++b)
        out.push_back((uint8_t) (value >> (8 * b)));
}

// Copies the bit pattern, so the float comes back exactly.
void putF32(std::vector<uint8_t>& out, float value)
{
    uint32_t bits = 0;
    std::memcpy(&bits, &value, 4);
    putU32(out, bits);
}

void putF64(std::vector<uint8_t>& out, double value)
{
    uint64_t bits = 0;
    std::memcpy(&bits, &value, 8);
    putU32(out, (uint32_t) bits);
    putU32(out, (uint32_t) (bits >> 32));
}

// Overwrites four bytes that must already exist; it does not grow the vector.
void setU32(std::vector<uint8_t>& out, size_t at, uint32_t value)
{
    for (int b = 0; b < 4; ++b)
        out[at + (size_t) b] = (uint8_t) (value >> (8 * b));
}

uint32_t getU32(const uint8_t* in) noexcept
{
    // Each byte is widened before its shift, as a byte of 128 or more shifted by 24 would overflow
    // a signed int. Reading by bytes also needs no alignment.
    return (uint32_t) in[0] | (uint32_t) in[1] << 8 | (uint32_t) in[2] << 16 | (uint32_t) in[3] << 24;
}

float getF32(const uint8_t* in) noexcept
{
    const uint32_t bits = getU32(in);
    float value = 0.0f;
    std::memcpy(&value, &bits, 4);
    return value;
}

double getF64(const uint8_t* in) noexcept
{
    const uint64_t bits = (uint64_t) getU32(in) | (uint64_t) getU32(in + 4) << 32;
    double value = 0.0;
    std::memcpy(&value, &bits, 8);
    return value;
}

// For response r (direction r / 2, ear r % 2): the earlier responses most
// alike, going by direction: the same ear nearby, or the other ear near the
// mirror image (a head is nearly symmetric).
std::vector<int> findCandidates(const DirectionalHrtfs& model, int r)
{
    const int d = r / 2, ear = r % 2;
    const float* u = model.directions.data() + (size_t) d * 3;
    std::vector<std::pair<float, int>> best;
    // Only earlier responses qualify, because the decoder has nothing else to predict from;
    // response 0 gets an empty list. Writing a model therefore takes time that grows with the
    // square of its directions.
    for (int earlier = 0; earlier < r; ++earlier)
    {
        const float* v = model.directions.data() + (size_t) (earlier / 2) * 3;
        // For the other ear the y axis is flipped: left ear at (0.6, 0.8, 0) against right ear at
        // (0.6, -0.8, 0) gives 0.36 + 0.64 = 1, a perfect match.
        const float mirror = earlier % 2 == ear ? 1.0f : -1.0f;
        const float closeness = u[0] * v[0] + mirror * u[1] * v[1] + u[2] * v[2];
        if ((int) best.size() < referenceCandidates || closeness > best.back().first)
        {
            // best stays sorted from closest to farthest. The strict comparison puts equals behind
            // those already there, so on a tie the earlier response is kept.
            auto at = std::find_if(best.begin(), best.end(), [closeness](const auto& b) { return closeness > b.first; });
            best.insert(at, { closeness, earlier });
            if ((int) best.size() > referenceCandidates)
                best.pop_back();
        }
    }
    std::vector<int> result;
    for (const auto& b : best)
        result.push_back(b.second);
    return result;
}

std::vector<uint8_t> writeFile(const DirectionalHrtfs& model)
{
    const size_t m = (size_t) model.numDirections, f = (size_t) model.numFrequencies;
    const size_t numResponses = 2 * m;
    // All predictions use the rounded steps, not the float magnitudes, so the decoder can form the
    // same predictions and no error builds up.
    std::vector<int32_t> steps(model.magnitudes.size());
    for (size_t i = 0; i < steps.size(); ++i)
        steps[i] = stepsOfMagnitude(model.magnitudes[i]);

    std::vector<uint8_t> stream;
    BitWriter writer(stream);
    const int indexBits = bitsForIndex(numResponses);
    std::vector<uint32_t> codes(f), bestCodes(f);
    for (size_t r = 0; r < numResponses; ++r)
    {
        const int32_t* own = steps.data() + r * f;
        // The prediction whose residuals are smallest, then the Rice parameter
        // that codes them in the fewest bits.
        uint32_t bestMode = fromPreviousFrequency;
        int bestReference = 0;
        uint64_t bestSum = std::numeric_limits<uint64_t>::max();
        auto consider = [&](uint32_t mode, int reference)
        {
            const int32_t* other = mode == fromPreviousFrequency ? nullptr : steps.data() + (size_t) reference * f;
            uint64_t sum = 0;
            for (size_t k = 0; k < f; ++k)
            {
                // The difference is taken in 64 bits and is at most 126974 either way, so its code
                // fits 32 bits.
                codes[k] = zigzag(own[k] - predict(mode, own, other, (int) k));
                sum += codes[k];
            }
            // On a tie the first one tried stays, which favours mode 0, the one that stores no
            // reference index.
            if (sum < bestSum)
            {
                bestSum = sum;
                bestMode = mode;
                bestReference = reference;
                // Swapping saves a copy; the old codes left behind are overwritten in full by the
                // next call.
                bestCodes.swap(codes);
            }
        };
        // Tried first and for every response, so bestCodes is always filled, even for response 0,
        // which has no candidates.
        consider(fromPreviousFrequency, 0);
        for (int reference : findCandidates(model, (int) r))
        {
            consider(fromReference, reference);
            consider(fromReferenceChange, reference);
        }
        int parameter = 0;
        uint64_t fewest = std::numeric_limits<uint64_t>::max();
        // Every parameter is priced exactly. A large one wastes low bits on small codes, a small
        // one spends long runs of ones on large codes.
        for (int p = 0; p <= largestRiceParameter; ++p)
        {
            uint64_t bits = 0;
            for (uint32_t code : bestCodes)
                bits += riceBits(code, p);
            if (bits < fewest)
            {
                fewest = bits;
                parameter = p;
            }
        }
        // Mode, index if there is one, parameter, codes: readFile takes them in this order, and
        // nothing in the stream marks where one ends.
        writer.put(bestMode, modeBits);
        if (bestMode != fromPreviousFrequency)
            writer.put((uint32_t) bestReference, indexBits);
        writer.put((uint32_t) parameter, riceParameterBits);
        for (uint32_t code : bestCodes)
            writer.putRice(code, parameter);
    }

    std::vector<uint8_t> out;
    // 16 bytes per direction are three coordinates and a delay; 16 per frequency are the four
    // covariance values.
    out.reserve(headerSize + 16 * m + 16 * f + stream.size());
    for (char c : magic)
        out.push_back((uint8_t) c);
    putU32(out, version);
    putU32(out, 0); // size, set below
    putU32(out, 0); // checksum, set below
    putU32(out, (uint32_t) m);
    putU32(out, (uint32_t) f);
    putF64(out, model.frequencyStep);
    putF64(out, model.highestFrequency);
    putU32(out, (uint32_t) stepsPerDb);
    putU32(out, (uint32_t) floorSteps);
    putU32(out, (uint32_t) stream.size());
    for (float v : model.directions)
        putF32(out, v);
    for (float v : model.interauralDelays)
        putF32(out, v);
    for (float v : model.diffuse)
        putF32(out, v);
    out.insert(out.end(), stream.begin(), stream.end());
    // The size is known only now. Neither patched field lies in the checksummed range, which
    // starts at byte 20.
    setU32(out, 12, (uint32_t) out.size());
    setU32(out, 16, checksum(out.data() + 20, out.size() - 20));
    return out;
}

// Fills model as it goes, so after false it may be half filled and must be thrown away, as read
// does.
bool readFile(const uint8_t* in, size_t size, DirectionalHrtfs& model)
{
    // The order matters: the null and length tests come first, so the header reads stay in bounds
    // and size - 20 cannot wrap.
    if (in == nullptr || size < headerSize || std::memcmp(in, magic, sizeof(magic)) != 0 || getU32(in + 8) != version ||
        getU32(in + 12) != size || getU32(in + 16) != checksum(in + 20, size - 20))
        return false;
    const uint32_t m = getU32(in + 20), f = getU32(in + 24);
    const uint32_t streamBytes = getU32(in + 52);
    // Tested before any resize, so the counts in a file cannot ask for more than the limits allow.
    if (m < 1 || m > maxDirections || f < 2 || f > maxFrequencies || getU32(in + 44) != (uint32_t) stepsPerDb ||
        (int32_t) getU32(in + 48) != floorSteps)
        return false;
    // Summed in 64 bits so it cannot wrap: 2 directions, 3 frequencies and a 10-byte stream give
    // 56 + 32 + 48 + 10 = 146. Once it matches, the plain reads below need no further bounds
    // checks.
    const uint64_t expected = (uint64_t) headerSize + 16 * (uint64_t) m + 16 * (uint64_t) f + streamBytes;
    if (expected != size)
        return false;

    model.numDirections = (int) m;
    model.numFrequencies = (int) f;
    model.frequencyStep = getF64(in + 28);
    model.highestFrequency = getF64(in + 36);
    const uint8_t* at = in + headerSize;
    model.directions.resize((size_t) m * 3);
    for (float& v : model.directions)
    {
        v = getF32(at);
        at += 4;
    }
    model.interauralDelays.resize(m);
    for (float& v : model.interauralDelays)
    {
        v = getF32(at);
        at += 4;
    }
    model.diffuse.resize((size_t) f * 4);
    for (float& v : model.diffuse)
    {
        v = getF32(at);
        at += 4;
    }
    for (uint32_t d = 0; d < m; ++d)
    {
        const float* u = model.directions.data() + (size_t) d * 3;
        const double length = std::sqrt((double) u[0] * u[0] + (double) u[1] * u[1] + (double) u[2] * u[2]);
        // Written as a negated comparison so that a NaN length fails too.
        if (! (std::fabs(length - 1.0) <= 1.0e-4))
            return false;
    }

    const size_t numResponses = 2 * (size_t) m;
    std::vector<int32_t> steps(numResponses * f);
    BitReader reader(at, streamBytes);
    const int indexBits = bitsForIndex(numResponses);
    for (size_t r = 0; r < numResponses; ++r)
    {
        uint32_t mode = 0, reference = 0, parameter = 0;
        if (! reader.get(modeBits, mode) || mode > fromReferenceChange)
            return false;
        // A reference must already be decoded, so response 0 can use only mode 0.
        if (mode != fromPreviousFrequency && (! reader.get(indexBits, reference) || reference >= r))
            return false;
        if (! reader.get(riceParameterBits, parameter) || parameter > (uint32_t) largestRiceParameter)
            return false;
        int32_t* own = steps.data() + r * f;
        const int32_t* other = mode == fromPreviousFrequency ? nullptr : steps.data() + (size_t) reference * f;
        for (uint32_t k = 0; k < f; ++k)
        {
            uint32_t code = 0;
            if (! reader.getRice((int) parameter, code))
                return false;
            const int64_t value = predict(mode, own, other, (int) k) + unzigzag(code);
            // Checked before storing, so later predictions build only on values in range and the
            // cast to 32 bits loses nothing.
            if (value < floorSteps || value > ceilingSteps)
                return false;
            own[k] = (int32_t) value;
        }
    }
    if (! reader.isAtEnd())
        return false;

    model.magnitudes.resize(steps.size());
    for (size_t i = 0; i < steps.size(); ++i)
        model.magnitudes[i] = magnitudeOfSteps(steps[i]);
    // The lookup is not in the file and isUsable requires it, so it is built first. isUsable then
    // catches values that are not finite, which the steps above let through.
    return model.prepareLookup() && model.isUsable();
}
} // namespace

// Starts from all ones and inverts at the end; with size 0 no byte is read and the result is 0.
uint32_t checksum(const uint8_t* bytes, size_t size) noexcept
{
    uint32_t crc = 0xffffffffu;
    for (size_t i = 0; i < size; ++i)
        crc = crcTable[(crc ^ bytes[i]) & 0xffu] ^ (crc >> 8);
    return crc ^ 0xffffffffu;
}

float magnitudeOfSteps(int steps) noexcept
{
    // 20 * 256 = 5120 steps make a factor of ten: 5120 gives 10, and the floor of -30720 gives
    // 0.000001.
    return (float) std::pow(10.0, (double) steps / (20.0 * stepsPerDb));
}

int stepsOfMagnitude(float magnitude) noexcept
{
    // Zero has no logarithm; the negated test also sends negative values and NaN to the floor.
    if (! (magnitude > 0.0f))
        return floorSteps;
    // 0.5 is -6.0206 dB, or -1541.27 steps, stored as -1541. Rounding is off by at most half a
    // step, 1/512 dB; the clamp comes before the cast, so even infinity converts.
    const double steps = std::round(20.0 * std::log10((double) magnitude) * stepsPerDb);
    return (int) std::clamp(steps, (double) floorSteps, (double) ceilingSteps);
}

std::vector<uint8_t> write(const DirectionalHrtfs& model) noexcept
{
    // The upper limits are the ones readFile enforces.
    if (! model.isUsable() || (uint32_t) model.numDirections > maxDirections || (uint32_t) model.numFrequencies > maxFrequencies)
        return {};
    try
    {
        return writeFile(model);
    }
    catch (...)
    {
        return {};
    }
}

// The model is returned only when readFile accepts it whole; a refusal or an exception such as
// failed allocation drops the partial one and gives a default model.
DirectionalHrtfs read(const void* bytes, size_t size) noexcept
{
    try
    {
        DirectionalHrtfs model;
        if (readFile(static_cast<const uint8_t*>(bytes), size, model))
            return model;
    }
    catch (...)
    {
    }
    return {};
}
} // namespace DirectionalHrtfsFile
