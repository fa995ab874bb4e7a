/*
 * Turns a rate-independent correction into biquads or FIR taps for one sample rate, then sets an
 * output gain that takes back the largest boost. design() checks its input and branches on the
 * form: parametric filters go through cookbookBiquad(), while graphic points and impulse responses
 * go through designFir(), which builds a magnitude on a linear frequency grid and hands it to
 * minimumPhaseOfMagnitude(). responseDb() evaluates the finished filters, both for the level guard
 * at the end of design() and for outside callers. The guard has to come last, since it measures
 * what the earlier steps stored in the result.
 */
#include "design/HeadphoneDesign.h"

#include "design/DesignFft.h"
#include "design/Resample.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <exception>
#include <new>

namespace HeadphoneDesign
{
namespace
{
constexpr double pi = 3.14159265358979323846;
constexpr int fineGridSize = 65536;
// Magnitudes below this part of the peak are raised to it before the logarithm.
constexpr double magnitudeFloor = 1.0e-6;

using Biquad = HeadphoneEqualisation::Biquad;

// Needs a frequency below half the sample rate: there sin(w0) is positive, so alpha and a0 are too
// and the division at the end is defined. design() leaves out filters at or above that limit
// before calling.
Biquad cookbookBiquad(const HeadphoneCorrection::Filter& filter, double sampleRate)
{
    // Square root of the linear gain, because numerator and denominator each contribute one factor
    // of it. For +6 dB, a is about 1.41, and a peaking filter reaches (alpha * a) / (alpha / a) =
    // a * a, about 2.0, at its centre.
    const double a = std::pow(10.0, filter.gainDb / 40.0);
    const double w0 = 2.0 * pi * filter.frequency / sampleRate;
    const double cosW = std::cos(w0);
    const double alpha = std::sin(w0) / (2.0 * filter.q);
    double b0 = 1.0, b1 = 0.0, b2 = 0.0, a0 = 1.0, a1 = 0.0, a2 = 0.0;
    switch (filter.type)
    {
        case HeadphoneCorrection::FilterType::peaking:
            b0 = 1.0 + alpha * a;
            b1 = -2.0 * cosW;
            b2 = 1.0 - alpha * a;
            a0 = 1.0 + alpha / a;
            a1 = -2.0 * cosW;
            a2 = 1.0 - alpha / a;
            break;
        // At 0 Hz the sums of the b and a coefficients have the ratio a * a, the full gain, and at
        // the Nyquist frequency the ratio is 1. The high shelf below is the mirror image, with the
        // signs of the cosW terms swapped.
        case HeadphoneCorrection::FilterType::lowShelf:
        {
            const double s = 2.0 * std::sqrt(a) * alpha;
            b0 = a * ((a + 1.0) - (a - 1.0) * cosW + s);
            b1 = 2.0 * a * ((a - 1.0) - (a + 1.0) * cosW);
            b2 = a * ((a + 1.0) - (a - 1.0) * cosW - s);
            a0 = (a + 1.0) + (a - 1.0) * cosW + s;
            a1 = -2.0 * ((a - 1.0) + (a + 1.0) * cosW);
            a2 = (a + 1.0) + (a - 1.0) * cosW - s;
            break;
        }
        case HeadphoneCorrection::FilterType::highShelf:
        {
            const double s = 2.0 * std::sqrt(a) * alpha;
            b0 = a * ((a + 1.0) + (a - 1.0) * cosW + s);
            b1 = -2.0 * a * ((a - 1.0) + (a + 1.0) * cosW);
            b2 = a * ((a + 1.0) + (a - 1.0) * cosW - s);
            a0 = (a + 1.0) - (a - 1.0) * cosW + s;
            a1 = 2.0 * ((a - 1.0) - (a + 1.0) * cosW);
            a2 = (a + 1.0) - (a - 1.0) * cosW - s;
            break;
        }
    }
    // Divides by a0 so that the stored form has an implied leading 1 in the denominator, which
    // biquadResponse() counts on.
    return { b0 / a0, b1 / a0, b2 / a0, a1 / a0, a2 / a0 };
}

double gainOf(double db)
{
    return std::pow(10.0, db / 20.0);
}

// The graphic points' gain at `frequency`: linear in dB over log frequency
// between points, flat beyond the ends.
double graphicGainDb(const std::vector<HeadphoneCorrection::Point>& points, double frequency)
{
    // Also catches bin 0, whose frequency is 0 Hz, so the logarithm below isn't taken of zero.
    // Needs at least one point.
    if (frequency <= points.front().frequency)
        return points.front().gainDb;
    if (frequency >= points.back().frequency)
        return points.back().gainDb;
    // Both ends are handled above, so upper is neither the first point nor the end and upper - 1
    // exists. Between 100 Hz at 0 dB and 1000 Hz at 6 dB, a frequency of 316.2 Hz gives t = 0.5
    // and thus 3 dB.
    const auto upper = std::upper_bound(points.begin(), points.end(), frequency,
                                        [](double f, const HeadphoneCorrection::Point& p) { return f < p.frequency; });
    const auto lower = upper - 1;
    const double t = std::log(frequency / lower->frequency) / std::log(upper->frequency / lower->frequency);
    return lower->gainDb + t * (upper->gainDb - lower->gainDb);
}

// The minimum-phase response of the magnitudes `magnitude` (bins 0..size/2 of a
// transform of `size` points), cut to at most maxTaps taps.
std::vector<double> minimumPhaseOfMagnitude(const std::vector<double>& magnitude, int size, int maxTaps)
{
    const int bins = size / 2 + 1;
    // The folding below relies on an even size with bins running from 0 to size / 2; other shapes
    // give an empty result, which callers treat as a failure.
    if (size < 2 || (size & (size - 1)) != 0 || magnitude.size() != (size_t) bins || maxTaps < 1)
        return {};
    const double peak = *std::max_element(magnitude.begin(), magnitude.end());
    // Written as a negation so that a NaN peak is refused as well. An all-zero magnitude has no
    // logarithm to work from.
    if (! (peak > 0.0))
        return {};

    // The logarithm of the magnitude, taken as a real spectrum, transforms to a cepstrum that is
    // symmetric in time. The floor keeps a zero bin from becoming minus infinity, which would
    // spread to the whole cepstrum.
    DesignFft fft(size);
    std::vector<std::complex<double>> spectrum((size_t) bins);
    for (int k = 0; k < bins; ++k)
        spectrum[(size_t) k] = std::log(std::max(magnitude[(size_t) k], peak * magnitudeFloor));
    std::vector<double> cepstrum((size_t) size);
    fft.inverse(spectrum.data(), cepstrum.data());

    // Folding the real cepstrum onto positive quefrencies makes the spectrum's
    // logarithm analytic inside the unit circle: the minimum phase.
    for (int n = 1; n < size / 2; ++n)
        cepstrum[(size_t) n] *= 2.0;
    // Clears the negative half that the doubling has just folded over. Entries 0 and size / 2 are
    // their own mirror images, so they are neither doubled nor cleared. Transformed back, the real
    // part is still the log magnitude and the imaginary part is now the minimum phase.
    std::fill(cepstrum.begin() + size / 2 + 1, cepstrum.end(), 0.0);
    fft.forward(cepstrum.data(), size, spectrum.data());
    for (auto& bin : spectrum)
        bin = std::exp(bin);
    std::vector<double> response((size_t) size);
    fft.inverse(spectrum.data(), response.data());

    // Cut where the remaining energy falls below residualEnergy of the whole,
    // with a quarter more faded out by a half Hann window.
    double total = 0.0;
    // Energy is counted over the first half of the circular response, and the length is capped at
    // the same point, so the later half can't enter the result.
    for (int n = 0; n < size / 2; ++n)
        total += response[(size_t) n] * response[(size_t) n];
    const int limit = std::min(maxTaps, size / 2);
    // Taps 0..enough-1 hold all but `remaining` of the energy.
    double remaining = total;
    int enough = 0;
    while (enough < size / 2 && remaining > residualEnergy * total)
    {
        remaining -= response[(size_t) enough] * response[(size_t) enough];
        ++enough;
    }
    // With enough = 1000 and no cap in the way, length is 1250 and the fade covers the last 250
    // taps, leaving the first 1000 untouched. When the cap cuts earlier, say at 16384 taps with
    // enough = 20000, length - enough is negative and the fade takes the last eighth instead, 2048
    // taps, so the cut still isn't abrupt.
    enough = std::max(enough, 1);
    const int length = std::min(limit, enough + std::max(16, enough / 4));
    const int fade = std::min(length, std::max(length - enough, length / 8));
    response.resize((size_t) length);
    const int fadeStart = length - fade;
    for (int n = fadeStart; n < length; ++n)
    {
        // Runs from 1 / (fade + 1) to fade / (fade + 1), so the first faded tap is already
        // slightly reduced and the last one isn't quite zero; no tap is spent on a factor of
        // exactly 1 or 0.
        const double x = (double) (n - fadeStart + 1) / (double) (length - fadeStart + 1);
        response[(size_t) n] *= 0.5 * (1.0 + std::cos(pi * x));
    }
    return response;
}

// At least twice the taps, so that half of the transform is zero padding and the cepstrum has room
// to decay before it wraps round. 40000 taps need 80000 points and get 131072.
int fineSizeFor(size_t taps)
{
    int size = fineGridSize;
    while ((size_t) size < 2 * taps)
        size *= 2;
    return size;
}

// Evaluates the transfer function on the unit circle; w is in radians per sample, so z1 stands for
// a delay of one sample.
std::complex<double> biquadResponse(const Biquad& q, double w)
{
    const std::complex<double> z1 = std::polar(1.0, -w), z2 = z1 * z1;
    return (q.b0 + q.b1 * z1 + q.b2 * z2) / (1.0 + q.a1 * z1 + q.a2 * z2);
}

// The level guard's frequencies: a 1/48-octave grid and every filter's own.
std::vector<double> guardFrequencies(const HeadphoneCorrection& correction, double sampleRate)
{
    // Stays just under the Nyquist frequency: 20000 Hz at a rate of 48 kHz, but 3996 Hz at 8 kHz.
    // The loop's steps rarely land on top, so it is added separately.
    const double top = std::min(20000.0, 0.5 * sampleRate * 0.999);
    std::vector<double> frequencies;
    for (double f = 20.0; f <= top; f *= std::pow(2.0, 1.0 / 48.0))
        frequencies.push_back(f);
    frequencies.push_back(top);
    // A peak can be much narrower than the grid. At 1 kHz neighbouring grid points are about 14.5
    // Hz apart, while a filter with a Q of 1000 is about 1 Hz wide and would slip between them.
    // The list ends up unsorted and may hold duplicates, which doesn't matter for a maximum.
    for (const auto& filter : correction.filters)
        if (filter.frequency >= 20.0 && filter.frequency <= top)
            frequencies.push_back(filter.frequency);
    for (const auto& point : correction.points)
        if (point.frequency >= 20.0 && point.frequency <= top)
            frequencies.push_back(point.frequency);
    return frequencies;
}

// Called for the graphic and impulse response forms. The first return hands back stored taps
// scaled by the preamp; the other paths put the preamp into the magnitude, so it is applied once
// either way.
std::vector<double> designFir(const HeadphoneCorrection& correction, int ear, double sampleRate)
{
    const double preamp = gainOf(correction.preampDb);
    std::vector<double> magnitude;
    int size = fineGridSize;
    if (correction.form == HeadphoneCorrection::Form::graphic)
    {
        magnitude.resize((size_t) size / 2 + 1);
        for (size_t k = 0; k < magnitude.size(); ++k)
            magnitude[k] = preamp * gainOf(graphicGainDb(correction.points, (double) k * sampleRate / size));
    }
    else
    {
        const auto& stored = correction.impulse[(size_t) ear];
        std::vector<double> response(stored.begin(), stored.end());
        // Stored minimum phase already: at its own rate it plays as it is (a
        // second pass through the cepstrum would only smear what the first cut).
        if (correction.impulseRate == sampleRate)
        {
            for (auto& tap : response)
                tap *= preamp;
            return response;
        }
        {
            // A minimum-phase response starts at its largest taps: the converter's
            // ringing on both sides of them must fit in, or the cut ringing bends
            // the magnitude. Only the magnitude is kept, so the delay is harmless.
            const auto padding = (size_t) std::ceil(0.01 * correction.impulseRate) + 64;
            response.insert(response.begin(), padding, 0.0);
            response.insert(response.end(), padding, 0.0);
            response = Resample::resampleFilter(response, correction.impulseRate, sampleRate);
        }
        // Sized after resampling, because padding and a higher rate lengthen the response. The
        // grid is at least twice that length, so the transform takes in the whole response.
        size = fineSizeFor(response.size());
        DesignFft fft(size);
        std::vector<std::complex<double>> spectrum((size_t) fft.getNumBins());
        fft.forward(response.data(), (int) std::min(response.size(), (size_t) size), spectrum.data());
        magnitude.resize(spectrum.size());
        for (size_t k = 0; k < spectrum.size(); ++k)
            magnitude[k] = preamp * std::abs(spectrum[k]);

        // Above the stored response's band (when the rate is higher) the
        // converter leaves nothing: the magnitude there stays as it was just below,
        // the power mean of the last twelfth of an octave.
        const double edge = 0.9 * 0.5 * correction.impulseRate;
        if (edge < 0.5 * sampleRate)
        {
            const auto edgeBin = (size_t) std::floor(edge * size / sampleRate);
            const auto firstBin = (size_t) std::floor(edge * std::pow(2.0, -1.0 / 12.0) * size / sampleRate);
            double power = 0.0;
            for (size_t k = firstBin; k <= edgeBin; ++k)
                power += magnitude[k] * magnitude[k];
            const double held = std::sqrt(power / (double) (edgeBin - firstBin + 1));
            for (size_t k = edgeBin + 1; k < magnitude.size(); ++k)
                magnitude[k] = held;
        }
    }
    return minimumPhaseOfMagnitude(magnitude, size, HeadphoneEqualisation::maxFirTaps);
}
} // namespace

std::vector<double> responseDb(const HeadphoneEqualisation& equalisation, int ear, const std::vector<double>& frequencies)
{
    std::vector<double> result;
    if (ear < 0 || ear >= HeadphoneEqualisation::numEars)
        return result;
    result.reserve(frequencies.size());
    if (! (equalisation.sampleRate > 0.0))
    {
        // Nothing designed: flat.
        result.assign(frequencies.size(), 20.0 * std::log10(std::max((double) equalisation.outputGain, 1.0e-30)));
        return result;
    }
    const auto& biquads = equalisation.biquads[(size_t) ear];
    const auto& fir = equalisation.fir[(size_t) ear];
    for (double f : frequencies)
    {
        const double w = 2.0 * pi * f / equalisation.sampleRate;
        // Starts from the output gain, so the result is the net response. design() therefore has
        // to call this before it stores the guard's gain.
        std::complex<double> h = equalisation.outputGain;
        for (const auto& q : biquads)
            h *= biquadResponse(q, w);
        if (! fir.empty())
        {
            // Direct sum with a rotating phasor, renormalised now and then.
            std::complex<double> sum = 0.0, phasor = 1.0;
            const std::complex<double> step = std::polar(1.0, -w);
            for (size_t n = 0; n < fir.size(); ++n)
            {
                sum += (double) fir[n] * phasor;
                phasor *= step;
                // Recomputes the phasor from its angle after each 1024 taps, for the tap that
                // follows, so rounding errors of the repeated multiplication can't build up over a
                // long FIR.
                if ((n & 1023) == 1023)
                    phasor = std::polar(1.0, -w * (double) (n + 1));
            }
            h *= sum;
        }
        // The floor turns a complete null into -600 dB instead of minus infinity.
        result.push_back(20.0 * std::log10(std::max(std::abs(h), 1.0e-30)));
    }
    return result;
}

std::vector<double> minimumPhaseFromMagnitude(const std::vector<double>& magnitude, int size, int maxTaps)
{
    return minimumPhaseOfMagnitude(magnitude, size, maxTaps);
}

int fineGridSizeFor(size_t taps)
{
    return fineSizeFor(taps);
}

// Keeps the magnitude and drops the phase, so leading silence and polarity of the input don't
// survive.
std::vector<double> minimumPhaseOf(const std::vector<double>& response, int maxTaps)
{
    if (response.empty())
        return {};
    const int size = fineSizeFor(response.size());
    DesignFft fft(size);
    std::vector<std::complex<double>> spectrum((size_t) fft.getNumBins());
    fft.forward(response.data(), (int) response.size(), spectrum.data());
    std::vector<double> magnitude(spectrum.size());
    for (size_t k = 0; k < spectrum.size(); ++k)
        magnitude[k] = std::abs(spectrum[k]);
    return minimumPhaseOfMagnitude(magnitude, size, maxTaps);
}

Result design(const HeadphoneCorrection& correction, double sampleRate)
{
    Result result;
    auto& eq = result.equalisation;
    // Set before the checks, so that a failed result also carries the rate it was asked for.
    eq.sampleRate = sampleRate;
    // The negated form refuses NaN too.
    if (! (sampleRate >= 8000.0 && sampleRate <= 768000.0))
    {
        result.error = "sample rate out of range";
        return result;
    }
    const auto problem = HeadphoneCorrectionText::validate(correction);
    if (! problem.empty())
    {
        result.error = problem;
        return result;
    }

    try
    {
        switch (correction.form)
        {
            case HeadphoneCorrection::Form::none:
            case HeadphoneCorrection::Form::parametric:
            {
                std::vector<Biquad> biquads;
                for (size_t i = 0; i < correction.filters.size(); ++i)
                {
                    // The indices refer to correction.filters, not to the shorter list of biquads
                    // built here.
                    if (correction.filters[i].frequency >= 0.5 * sampleRate)
                        result.filtersLeftOut.push_back((int) i);
                    else
                        biquads.push_back(cookbookBiquad(correction.filters[i], sampleRate));
                }
                // Scaling the three numerator coefficients of one biquad scales the whole chain.
                // Without a filter, a default biquad is added to carry the preamp, which relies on
                // the default passing the signal unchanged. It is added when the list is empty, so
                // the count can't exceed that of the filters by this.
                if (correction.preampDb != 0.0)
                {
                    if (biquads.empty())
                        biquads.emplace_back();
                    const double preamp = gainOf(correction.preampDb);
                    biquads.front().b0 *= preamp;
                    biquads.front().b1 *= preamp;
                    biquads.front().b2 *= preamp;
                }
                eq.biquads = { biquads, biquads };
                break;
            }
            case HeadphoneCorrection::Form::graphic:
            case HeadphoneCorrection::Form::impulseResponse:
                for (int ear = 0; ear < HeadphoneEqualisation::numEars; ++ear)
                {
                    // Graphic points are the same for both ears.
                    if (ear == 1 && correction.form == HeadphoneCorrection::Form::graphic)
                    {
                        // The preamp is shared as well, so the second design would give the same
                        // taps. The break leaves the loop over the ears; the one after the loop
                        // leaves the switch.
                        eq.fir[1] = eq.fir[0];
                        break;
                    }
                    const auto taps = designFir(correction, ear, sampleRate);
                    if (taps.empty())
                    {
                        result.error = "the correction is silent at this rate";
                        result.equalisation = HeadphoneEqualisation{};
                        result.equalisation.sampleRate = sampleRate;
                        return result;
                    }
                    eq.fir[(size_t) ear].assign(taps.begin(), taps.end());
                }
                break;
        }
    }
    catch (const std::bad_alloc&)
    {
        result.error = "out of memory";
    }
    catch (const std::exception& e)
    {
        result.error = e.what();
    }
    if (! result.error.empty())
    {
        // An exception may have come after the first ear was stored, so the half-made equalisation
        // is thrown away as a whole.
        result.equalisation = HeadphoneEqualisation{};
        result.equalisation.sampleRate = sampleRate;
        return result;
    }

    // The level guard.
    const auto frequencies = guardFrequencies(correction, sampleRate);
    // Starts far below any level responseDb() can return, so a correction that cuts everywhere
    // reports its true negative value.
    double largest = -1.0e300;
    for (int ear = 0; ear < HeadphoneEqualisation::numEars; ++ear)
        for (double db : responseDb(eq, ear, frequencies))
            largest = std::max(largest, db);
    result.largestBoostDb = largest;
    // One gain for both ears, which keeps their balance. A net peak of +6 dB gives about 0.501; a
    // preamp of -6 dB that already cancels a +6 dB filter leaves the gain near 1. It isn't raised
    // for corrections that only cut.
    eq.outputGain = largest > 0.0 ? (float) gainOf(-largest) : 1.0f;
    return result;
}
} // namespace HeadphoneDesign
