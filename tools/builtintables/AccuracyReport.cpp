/*
 * Scores pairs of ear responses against a measured set, direction by direction, by third-octave
 * level, interaural delay and coherence between the ears. The two evaluate methods wrap their
 * responses in a callback for compare, which runs each direction through the Analysis of that rate
 * and sets the values against getReference. Analyses are cached per rate and references per rate
 * and kind, both built on first use. An Analysis holds work buffers that each analyse call
 * overwrites, so one evaluator must not be used from two threads at once. The quadrature weights
 * enter only the sums behind the coherence; the other figures treat all directions alike.
 */
#include "AccuracyReport.h"

#include "design/DesignFft.h"
#include "design/Resample.h"
#include "design/SphericalHarmonics.h"

#include <cmath>
#include <complex>

namespace
{
// Third-octave bands on base-2 centres 1000 * 2^(n/3), n = -10 .. 12 (100 Hz .. 16 kHz).
constexpr int firstBand = -10;
constexpr int lastBand = 12;
// Both ends count: 12 + 10 + 1 = 23 bands.
constexpr int numBands = lastBand - firstBand + 1;
constexpr double itdLowpassHz = 1500.0;
// Limits the peak search to lags within 1 ms either way, so a stray correlation peak further out
// can't be taken for the delay.
constexpr double maxItdSeconds = 1.0e-3;
// Samples per filter in the tables given to evaluate. It is part of their memory layout as well as
// the length analysed.
constexpr int tableLength = 512;

// Band powers and cross-spectrum of one pair of ear responses.
struct BandValues
{
    double left[numBands];
    double right[numBands];
    // Kept complex, because its phase must survive until the directions are summed; taking
    // magnitudes earlier would overstate the coherence.
    std::complex<double> cross[numBands];
};
} // namespace

// Band edges, low-pass and FFT of one rate.
struct AccuracyEvaluator::Analysis
{
    Analysis(double analysisRate, int fftSize) : rate(analysisRate), fft(fftSize)
    {
        const int numBins = fft.getNumBins();
        for (int band = 0; band < numBands; ++band)
        {
            const double centre = getBandCentre(band);
            // A sixth of an octave to each side, so neighbouring bands meet: the 1000 Hz band runs
            // from about 891 to 1122 Hz.
            const double low = centre * std::pow(2.0, -1.0 / 6.0), high = centre * std::pow(2.0, 1.0 / 6.0);
            // Rounding inwards keeps only bins inside the band. At 48 kHz with 4096 points the
            // 1000 Hz band spans 76.02 to 95.78, giving bins 77 to 95.
            int first = (int) std::ceil(low * fftSize / rate), last = (int) std::floor(high * fftSize / rate);
            if (last < first) // narrower than a bin: take the nearest one
                first = last = (int) std::lround(centre * fftSize / rate);
            bandFirst.push_back(first);
            // The top band reaches to about 18 kHz, which lies above half the rate at 32 kHz, for
            // example. The limit keeps analyse from reading past the spectrum.
            bandLast.push_back(std::min(last, numBins - 1));
        }
        lowpassPower.resize((size_t) numBins);
        for (int k = 0; k < numBins; ++k)
        {
            const double ratio = (k * rate / fftSize) / itdLowpassHz;
            // Power response of a fourth-order Butterworth low-pass: 1/2 at 1500 Hz and 1/257 at
            // 3000 Hz. It is real, so it adds no delay of its own, and one multiplication of the
            // cross-spectrum equals filtering both ears.
            lowpassPower[(size_t) k] = 1.0 / (1.0 + std::pow(ratio, 8.0));
        }
        leftSpectrum.resize((size_t) numBins);
        rightSpectrum.resize((size_t) numBins);
        cross.resize((size_t) numBins);
        correlation.resize((size_t) fftSize);
    }

    // Band values of both ears; returns the ITD in seconds (positive: the left ear lags).
    double analyse(const double* left, const double* right, int length, BandValues& values)
    {
        fft.forward(left, length, leftSpectrum.data());
        fft.forward(right, length, rightSpectrum.data());

        for (int band = 0; band < numBands; ++band)
        {
            double sumLeft = 0.0, sumRight = 0.0;
            std::complex<double> sumCross = 0.0;
            for (int k = bandFirst[(size_t) band]; k <= bandLast[(size_t) band]; ++k)
            {
                sumLeft += std::norm(leftSpectrum[(size_t) k]);
                sumRight += std::norm(rightSpectrum[(size_t) k]);
                sumCross += leftSpectrum[(size_t) k] * std::conj(rightSpectrum[(size_t) k]);
            }
            // The bin range includes both ends, hence the + 1. Dividing by it gives a mean per
            // bin, so wide bands don't read louder than narrow ones.
            const double count = bandLast[(size_t) band] - bandFirst[(size_t) band] + 1;
            values.left[band] = sumLeft / count;
            values.right[band] = sumRight / count;
            values.cross[band] = sumCross / count;
        }

        for (size_t k = 0; k < cross.size(); ++k)
            cross[k] = leftSpectrum[k] * std::conj(rightSpectrum[k]) * lowpassPower[k];
        // The scale of the inverse doesn't matter, since only the position of the peak and ratios
        // around it are used.
        fft.inverse(cross.data(), correlation.data());

        // correlation[n] = sum_t left[t + n] right[t]: a peak at n > 0 means the left ear lags.
        const int size = fft.getSize();
        // Rounded up to whole samples: 44.1 becomes 45 at 44.1 kHz.
        const int maxLag = (int) std::ceil(maxItdSeconds * rate);
        int bestLag = 0;
        double best = correlation[0];
        for (int lag = -maxLag; lag <= maxLag; ++lag)
        {
            // The correlation is circular, so negative lags sit at the end: with size 4096, lag -3
            // is index 4093.
            const double value = correlation[(size_t) ((lag + size) % size)];
            // Strictly greater, so lag 0 wins a tie with its own value, and a silent pair gives a
            // delay of 0.
            if (value > best)
            {
                best = value;
                bestLag = lag;
            }
        }
        const double a = correlation[(size_t) ((bestLag - 1 + size) % size)];
        const double c = correlation[(size_t) ((bestLag + 1 + size) % size)];
        const double denominator = a - 2.0 * best + c;
        // Vertex of the parabola through the peak and its two neighbours, for a delay finer than
        // one sample. With a = 0.8, best = 1.0 and c = 0.9 the denominator is -0.3 and the offset
        // about +0.17, towards the larger neighbour. If the curve doesn't bend down, as in
        // silence, the whole lag is kept and nothing is divided by zero.
        const double offset = denominator < 0.0 ? 0.5 * (a - c) / denominator : 0.0;
        return (bestLag + offset) / rate;
    }

    double rate;
    DesignFft fft;
    // First and last bin of each band, both included.
    std::vector<int> bandFirst, bandLast;
    std::vector<double> lowpassPower;
    std::vector<std::complex<double>> leftSpectrum, rightSpectrum, cross;
    std::vector<double> correlation;
};

// The weights are indexed by direction, so there must be one for each, in the measurement's order.
AccuracyEvaluator::AccuracyEvaluator(const HrirMeasurement& hrirs, std::vector<double> quadratureWeights)
    : measurement(hrirs), weights(std::move(quadratureWeights))
{
}

// Defaulted here because deleting the cached analyses needs the full definition of Analysis.
AccuracyEvaluator::~AccuracyEvaluator() = default;

int AccuracyEvaluator::getNumBands()
{
    return numBands;
}

// Band 0 is about 99.2 Hz, band 10 is 1000 Hz and band 22 is 16 kHz.
double AccuracyEvaluator::getBandCentre(int band)
{
    return 1000.0 * std::pow(2.0, (firstBand + band) / 3.0);
}

// The Analysis lives on the heap, so the returned reference stays good when other rates are added.
AccuracyEvaluator::Analysis& AccuracyEvaluator::getAnalysis(double rate)
{
    auto& analysis = analyses[rate];
    if (analysis == nullptr)
    {
        // About 12 Hz per bin at every rate.
        int fftSize = 4096;
        // 48 kHz stays at 4096 points (11.7 Hz per bin) and 96 kHz takes 8192. Bins of at most 12
        // Hz also leave at least one inside the lowest band, which is about 23 Hz wide.
        while (rate / fftSize > 12.0)
            fftSize *= 2;
        analysis = std::make_unique<Analysis>(rate, fftSize);
    }
    return *analysis;
}

namespace
{
// The floor turns silence into -300 dB instead of minus infinity, which would spoil every mean it
// entered.
double toDb(double power)
{
    return 10.0 * std::log10(std::fmax(power, 1.0e-30));
}

// Expects sums over directions. Left 4, right 1 and a cross sum of magnitude 1 give 1 / sqrt(4) =
// 0.5. The floor under the root makes a silent ear give 0 instead of 0 / 0.
std::vector<double> getCoherence(const std::vector<double>& leftPower, const std::vector<double>& rightPower,
                                 const std::vector<std::complex<double>>& crossPower)
{
    std::vector<double> coherence((size_t) numBands);
    for (size_t band = 0; band < coherence.size(); ++band)
        coherence[band] = std::abs(crossPower[band]) / std::sqrt(std::fmax(leftPower[band] * rightPower[band], 1.0e-60));
    return coherence;
}
} // namespace

const AccuracyEvaluator::ReferenceValues& AccuracyEvaluator::getReference(double rate, Reference kind)
{
    const auto key = std::make_pair(rate, kind);
    auto found = references.find(key);
    if (found != references.end())
        return found->second;

    auto& analysis = getAnalysis(rate);
    ReferenceValues reference;
    const int numDirections = measurement.getNumDirections();
    // For each direction, the left ear's bands and then the right ear's; compare reads the same
    // layout.
    reference.levels.resize((size_t) numDirections * 2 * numBands);
    reference.itds.resize((size_t) numDirections);

    std::vector<double> leftPower((size_t) numBands, 0.0), rightPower((size_t) numBands, 0.0);
    std::vector<std::complex<double>> crossPower((size_t) numBands, 0.0);
    const double sourceRate = measurement.getSampleRate();
    BandValues values;
    for (int q = 0; q < numDirections; ++q)
    {
        std::vector<double> ears[2];
        for (int ear = 0; ear < 2; ++ear)
        {
            // The mirrored kind models a symmetric head: the right ear gets the left ear's
            // response from the mirrored direction, while the left ear stays as measured.
            const double* h = kind == Reference::mirrored && ear == 1 ? measurement.getResponse(measurement.getMirror(q), 0)
                                                                      : measurement.getResponse(q, ear);
            ears[ear].assign(h, h + measurement.getLength());
            if (rate != sourceRate)
                ears[ear] = Resample::resampleFilter(ears[ear], sourceRate, rate);
        }
        // A resampled response can be longer than the transform, so it is cut to fit. Both ears
        // start at the same length, so one length serves both.
        const int length = std::min((int) ears[0].size(), analysis.fft.getSize());
        reference.itds[(size_t) q] = analysis.analyse(ears[0].data(), ears[1].data(), length, values);
        double* levels = reference.levels.data() + (size_t) q * 2 * numBands;
        for (int band = 0; band < numBands; ++band)
        {
            levels[band] = toDb(values.left[band]);
            levels[numBands + band] = toDb(values.right[band]);
            // Powers are summed before any conversion to dB, since the coherence needs linear
            // values.
            leftPower[(size_t) band] += weights[(size_t) q] * values.left[band];
            rightPower[(size_t) band] += weights[(size_t) q] * values.right[band];
            crossPower[(size_t) band] += weights[(size_t) q] * values.cross[band];
        }
    }
    reference.coherence = getCoherence(leftPower, rightPower, crossPower);
    return references.emplace(key, std::move(reference)).first->second;
}

// The source fills both ears for direction q and returns their length in samples, at the given
// rate. The optional offset holds one dB value per band, added to the measured level of both ears.
AccuracyEvaluator::Result AccuracyEvaluator::compare(double rate, Reference kind, const ResponseSource& source,
                                                     const std::vector<double>* referenceOffsetDb)
{
    auto& analysis = getAnalysis(rate);
    // The first call for a rate and kind runs the same Analysis over the whole measurement, so it
    // has to finish before the loop below uses it.
    const auto& reference = getReference(rate, kind);
    const int numDirections = measurement.getNumDirections();

    std::vector<double> left, right;
    std::vector<double> leftPower((size_t) numBands, 0.0), rightPower((size_t) numBands, 0.0);
    std::vector<std::complex<double>> crossPower((size_t) numBands, 0.0);
    BandValues values;

    int highBands = 0;
    for (int band = 0; band < numBands; ++band)
        highBands += getBandCentre(band) >= getHighBandsFrom() ? 1 : 0;

    double colorationSum = 0.0, colorationHighSum = 0.0, ildSum = 0.0, itdSum = 0.0, itdMax = 0.0;
    for (int q = 0; q < numDirections; ++q)
    {
        const int length = source(q, left, right);
        const double itd = analysis.analyse(left.data(), right.data(), length, values);
        const double* measured = reference.levels.data() + (size_t) q * 2 * numBands;
        for (int band = 0; band < numBands; ++band)
        {
            const double offset = referenceOffsetDb != nullptr ? (*referenceOffsetDb)[(size_t) band] : 0.0;
            const double errorLeft = toDb(values.left[band]) - (measured[band] + offset);
            const double errorRight = toDb(values.right[band]) - (measured[numBands + band] + offset);
            // Errors of +3 dB left and -1 dB right give a coloration of 2 dB, and below a level
            // difference error of 4 dB.
            const double coloration = 0.5 * (std::fabs(errorLeft) + std::fabs(errorRight));
            colorationSum += coloration;
            if (getBandCentre(band) >= getHighBandsFrom())
                colorationHighSum += coloration;
            // The difference of the two errors equals the error of the left-right level
            // difference. The offset is the same for both ears and cancels.
            ildSum += std::fabs(errorLeft - errorRight);

            leftPower[(size_t) band] += weights[(size_t) q] * values.left[band];
            rightPower[(size_t) band] += weights[(size_t) q] * values.right[band];
            crossPower[(size_t) band] += weights[(size_t) q] * values.cross[band];
        }
        // From seconds to microseconds.
        const double itdError = std::fabs(itd - reference.itds[(size_t) q]) * 1.0e6;
        itdSum += itdError;
        itdMax = std::max(itdMax, itdError);
    }

    const auto coherence = getCoherence(leftPower, rightPower, crossPower);
    double coherenceSum = 0.0;
    for (int band = 0; band < numBands; ++band)
        coherenceSum += std::fabs(coherence[(size_t) band] - reference.coherence[(size_t) band]);
    Result result;
    // Each coloration is already the mean of both ears, so the divisor has no factor of two.
    result.colorationDb = colorationSum / ((double) numDirections * numBands);
    result.colorationHighDb = colorationHighSum / ((double) numDirections * highBands);
    result.ildErrorDb = ildSum / ((double) numDirections * numBands);
    result.itdErrorMicroseconds = itdSum / numDirections;
    result.maxItdErrorMicroseconds = itdMax;
    result.coherenceError = coherenceSum / numBands;
    return result;
}

// The table holds all filters of the left ear, then those of the right. tableChannels is the
// number stored per ear and may exceed what order needs, so a lower order can be scored from a
// larger table. The samples are taken to be at rate already; nothing is resampled here.
AccuracyEvaluator::Result AccuracyEvaluator::evaluate(const float* table, int order, double rate, Reference reference,
                                                      const std::vector<double>* referenceOffsetDb, int tableChannels)
{
    const int numChannels = SphericalHarmonics::getNumChannels(order);
    double harmonics[Ambisonics::maxChannels];
    auto decode = [&](int q, std::vector<double>& left, std::vector<double>& right)
    {
        const auto& d = measurement.getDirection(q);
        // The harmonics of a direction are the channel gains of a source there, so the filters
        // summed with these gains give the ear's response to it.
        SphericalHarmonics::evaluateSn3d(order, d.x, d.y, d.z, harmonics);
        for (int ear = 0; ear < 2; ++ear)
        {
            auto& out = ear == 0 ? left : right;
            // Clears the previous direction's sum, as compare passes the same vectors each time.
            out.assign(tableLength, 0.0);
            for (int c = 0; c < numChannels; ++c)
            {
                // With 16 channels per ear, channel 3 of the right ear starts at (16 + 3) * 512 =
                // 9728.
                const float* filter = table + ((size_t) ear * (size_t) tableChannels + (size_t) c) * tableLength;
                for (int n = 0; n < tableLength; ++n)
                    out[(size_t) n] += harmonics[c] * filter[n];
            }
        }
        return tableLength;
    };
    return compare(rate, reference, decode, referenceOffsetDb);
}

// Shows the error that assuming a symmetric head causes by itself, as a yardstick for the tables.
// It runs at the measurement's own rate, so no resampling enters, and the left ear is the measured
// one.
AccuracyEvaluator::Result AccuracyEvaluator::evaluateMirroredMeasurement()
{
    auto mirror = [this](int q, std::vector<double>& left, std::vector<double>& right)
    {
        const double* l = measurement.getResponse(q, 0);
        const double* r = measurement.getResponse(measurement.getMirror(q), 0);
        left.assign(l, l + measurement.getLength());
        right.assign(r, r + measurement.getLength());
        return measurement.getLength();
    };
    return compare(measurement.getSampleRate(), Reference::measured, mirror, nullptr);
}
