#include "SceneSignals.h"

#include <algorithm>
#include <cmath>

namespace SceneSignals
{
namespace
{
constexpr double pi = 3.14159265358979323846;

// A first-order section y[n] = b0 x[n] + b1 x[n-1] - a1 y[n-1], from the bilinear
// transform with the corner frequencies prewarped.
struct FirstOrder
{
    double b0 = 1.0, b1 = 0.0, a1 = 0.0;
    double x1 = 0.0, y1 = 0.0;

    double process(double x) noexcept
    {
        const double y = b0 * x + b1 * x1 - a1 * y1;
        x1 = x;
        y1 = y;
        return y;
    }

    static double warp(double hz, double sampleRate) { return 2.0 * sampleRate * std::tan(pi * hz / sampleRate); }

    // (s + wz) / (s + wp) scaled to 1 at DC: a step down by wp / wz between the two corners.
    static FirstOrder shelf(double poleHz, double zeroHz, double sampleRate)
    {
        const double k = 2.0 * sampleRate, wp = warp(poleHz, sampleRate), wz = warp(zeroHz, sampleRate);
        const double g = wp / wz;
        return { g * (k + wz) / (k + wp), g * (wz - k) / (k + wp), (wp - k) / (k + wp) };
    }

    static FirstOrder lowPass(double hz, double sampleRate)
    {
        const double k = 2.0 * sampleRate, w = warp(hz, sampleRate);
        return { w / (k + w), w / (k + w), (w - k) / (k + w) };
    }

    static FirstOrder highPass(double hz, double sampleRate)
    {
        const double k = 2.0 * sampleRate, w = warp(hz, sampleRate);
        return { k / (k + w), -k / (k + w), (w - k) / (k + w) };
    }
};

std::vector<FirstOrder> pinkSections(double sampleRate)
{
    std::vector<FirstOrder> sections;
    // Poles an octave apart, each zero half an octave above its pole: a slope
    // within about half a dB of -3 dB per octave.
    for (double pole = 40.0; pole < std::min(15000.0, 0.3 * sampleRate); pole *= 2.0)
        sections.push_back(FirstOrder::shelf(pole, pole * std::sqrt(2.0), sampleRate));
    return sections;
}

std::vector<double> filteredNoise(int length, uint64_t seed, std::vector<FirstOrder> sections)
{
    Random random(seed);
    std::vector<double> signal((size_t) length);
    // Run the filters in first, so the signal starts stationary.
    const int warmUp = 8192;
    for (int i = -warmUp; i < length; ++i)
    {
        double v = random.gaussian();
        for (auto& section : sections)
            v = section.process(v);
        if (i >= 0)
            signal[(size_t) i] = v;
    }
    return signal;
}

void normalise(std::vector<double>& signal)
{
    const double e = energy(signal);
    if (e > 0.0)
    {
        const double scale = std::sqrt((double) signal.size() / e);
        for (auto& v : signal)
            v *= scale;
    }
}
} // namespace

double Random::uniform()
{
    return (double) (engine() >> 11) * (1.0 / 9007199254740992.0);
}

double Random::gaussian()
{
    if (hasSpare)
    {
        hasSpare = false;
        return spareGaussian;
    }
    // Box-Muller; 1 - uniform() is in (0, 1], so the logarithm is finite.
    const double radius = std::sqrt(-2.0 * std::log(1.0 - uniform()));
    const double angle = 2.0 * pi * uniform();
    spareGaussian = radius * std::sin(angle);
    hasSpare = true;
    return radius * std::cos(angle);
}

SceneHead::Vector Random::direction()
{
    const double z = uniform(-1.0, 1.0), azimuth = uniform(0.0, 2.0 * pi);
    const double r = std::sqrt(std::max(0.0, 1.0 - z * z));
    return { r * std::cos(azimuth), r * std::sin(azimuth), z };
}

double energy(const std::vector<double>& signal)
{
    double sum = 0.0;
    for (const double v : signal)
        sum += v * v;
    return sum;
}

std::vector<double> pinkNoise(int length, double sampleRate, uint64_t seed)
{
    auto signal = filteredNoise(length, seed, pinkSections(sampleRate));
    normalise(signal);
    return signal;
}

std::vector<double> speechLike(int length, double sampleRate, uint64_t seed)
{
    auto sections = pinkSections(sampleRate);
    sections.push_back(FirstOrder::lowPass(700.0, sampleRate));
    sections.push_back(FirstOrder::highPass(150.0, sampleRate));
    sections.push_back(FirstOrder::highPass(150.0, sampleRate));
    // Streams of their own, so no speech-like signal shares its noise with a pink one.
    auto signal = filteredNoise(length, seed ^ 0x9E3779B97F4A7C15ull, sections);

    Random random(seed ^ 0x5EEDF00Dull);
    const int ramp = (int) std::lround(0.025 * sampleRate);
    int position = (int) std::lround(random.uniform(0.0, 0.16) * sampleRate); // the first pause
    std::vector<double> envelope((size_t) length, 0.0);
    while (position < length)
    {
        const int on = (int) std::lround(random.uniform(0.12, 0.26) * sampleRate);
        const double level = std::pow(10.0, random.uniform(-6.0, 6.0) / 20.0);
        for (int i = 0; i < on && position + i < length; ++i)
        {
            const int edge = std::min(i, on - 1 - i);
            const double shape = edge >= ramp ? 1.0 : 0.5 - 0.5 * std::cos(pi * (edge + 0.5) / ramp);
            envelope[(size_t) (position + i)] = level * shape;
        }
        position += on + (int) std::lround(random.uniform(0.04, 0.16) * sampleRate);
    }
    for (size_t i = 0; i < signal.size(); ++i)
        signal[i] *= envelope[i];
    normalise(signal);
    return signal;
}
} // namespace SceneSignals
