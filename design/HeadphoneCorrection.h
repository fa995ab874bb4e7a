#pragma once

#include <array>
#include <string>
#include <vector>

// A headphone correction as its file describes it, independent of any sample
// rate: a name, a preamp and one of three forms: parametric filters, graphic
// points, or a minimum-phase impulse response per ear at its own rate. It is
// small enough to be kept in a project by content; serialise() and parse() give
// its text form, which reads back exactly.
//
// The bounds below hold for every correction that import or parse() hands out
// (validate() checks them), so the designer can trust any of them.
//
// Threads: plain data, no thread of its own; any thread but the audio thread
// (it allocates).
struct HeadphoneCorrection
{
    enum class Form
    {
        none,
        parametric,
        graphic,
        impulseResponse
    };

    enum class FilterType
    {
        peaking,
        lowShelf,
        highShelf
    };

    struct Filter
    {
        FilterType type = FilterType::peaking;
        double frequency = 1000.0;      // Hz, within (0, maxFrequency]
        double gainDb = 0.0;            // within +-maxGainDb
        double q = 0.70710678118654752; // > 0 and at most maxQ; the cookbook's Q, shelves too
    };

    struct Point
    {
        double frequency = 1000.0; // Hz, > 0, strictly increasing over the points
        double gainDb = 0.0;
    };

    static constexpr double maxGainDb = 30.0;
    static constexpr double minPreampDb = -60.0;
    static constexpr double maxPreampDb = 30.0;
    static constexpr double maxFrequency = 100000.0;
    static constexpr double maxQ = 1000.0;
    static constexpr int maxFilters = 32; // HeadphoneEqualisation::maxBiquads
    static constexpr int maxPoints = 4096;
    static constexpr double minImpulseRate = 8000.0;
    static constexpr double maxImpulseRate = 384000.0;
    // Taps kept per ear of a minimum-phase response: as many as the engine's
    // FIR holds, so a response stored at the host's rate loses nothing in the
    // design; 341 ms at 48 kHz, far beyond where a minimum-phase headphone
    // correction has energy left, and a saved project stays below 0.5 MB.
    static constexpr int maxImpulseTaps = 16384;
    static constexpr size_t maxNameBytes = 256;

    std::string name; // valid UTF-8, no control characters, at most maxNameBytes
    double preampDb = 0.0;
    Form form = Form::none;
    std::vector<Filter> filters;               // parametric
    std::vector<Point> points;                 // graphic
    double impulseRate = 0.0;                  // impulse response: Hz
    std::array<std::vector<float>, 2> impulse; // impulse response: left, right; 1..maxImpulseTaps each

    bool operator==(const HeadphoneCorrection& other) const;
    bool operator!=(const HeadphoneCorrection& other) const { return ! (*this == other); }
};

namespace HeadphoneCorrectionText
{
// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or values
// beyond U+10FFFF).
bool isValidUtf8(const std::string& text);

// Empty when the correction keeps every bound above, else why not.
std::string validate(const HeadphoneCorrection& correction);

// The text form: one line per item, every number in the shortest form that
// reads back to the same value.
std::string serialise(const HeadphoneCorrection& correction);

// Reads a text of serialise(). Strict: the exact layout, counts within the
// bounds (checked before anything is allocated), finite numbers written in
// full, and validate() on the whole. On success `out` receives the correction
// and the result is empty; otherwise `out` is left alone and the result says
// why.
std::string parse(const std::string& text, HeadphoneCorrection& out);

// Longest text parse() reads.
constexpr size_t maxTextBytes = size_t{ 1 } << 20;
} // namespace HeadphoneCorrectionText
