#pragma once

#include "HrirMeasurement.h"

#include <functional>
#include <map>
#include <memory>
#include <vector>

// How closely a decoder table reproduces the measured head: a plane wave from
// each measured direction is encoded at the table's order, decoded with the
// table, and compared with the measured responses of that direction converted to
// the table's rate (soxr).
//
// Levels: third-octave band levels (power mean over each band, centres
// 100 Hz .. 16 kHz), so delays do not enter. ITD: lag of the maximum of the
// cross-correlation of the two ears' responses low-passed at 1.5 kHz (4th-order
// Butterworth magnitude, zero phase), refined to a fraction of a sample.
// Diffuse-field coherence: per band, |sum_d w_d L R*| / sqrt(sum_d w_d |L|^2
// sum_d w_d |R|^2) with the grid's quadrature weights w.
//
// Threads: single-threaded; owned by the design tool's main thread.
class AccuracyEvaluator
{
public:
    struct Result
    {
        double colorationDb = 0.0;         // mean |level error| over directions, ears, all bands
        double colorationHighDb = 0.0;     // the same over the bands from 2.5 kHz up
        double ildErrorDb = 0.0;           // mean |ILD error| over directions and all bands
        double itdErrorMicroseconds = 0.0; // mean |ITD error| over directions
        double maxItdErrorMicroseconds = 0.0;
        double coherenceError = 0.0; // mean |diffuse-field coherence error| over all bands
    };

    AccuracyEvaluator(const HrirMeasurement& measurement, std::vector<double> quadratureWeights);
    ~AccuracyEvaluator();

    enum class Reference
    {
        measured, // the measurement as it is
        mirrored  // left ear as measured, right ear = left ear at the mirrored direction
    };

    // table: 2 ears x tableChannels channels x 512 taps at rate. referenceOffsetDb,
    // if not null, is added to the reference level of each band (getNumBands()
    // values): an equalisation the set applies on purpose.
    Result evaluate(const float* table, int order, double rate, Reference reference, const std::vector<double>* referenceOffsetDb,
                    int tableChannels = 16);

    // The mirrored measurement (left ear as measured, right ear = left ear at the
    // mirrored direction) against the measurement at its own rate: how far the
    // head itself is from left/right symmetry.
    Result evaluateMirroredMeasurement();

    static int getNumBands();
    static double getBandCentre(int band);
    static double getHighBandsFrom() { return 2500.0; }

private:
    struct Analysis;
    struct ReferenceValues
    {
        std::vector<double> levels;    // [direction][ear][band] dB
        std::vector<double> itds;      // [direction] seconds
        std::vector<double> coherence; // [band]
    };

    using ResponseSource = std::function<int(int direction, std::vector<double>& left, std::vector<double>& right)>;

    Analysis& getAnalysis(double rate);
    const ReferenceValues& getReference(double rate, Reference reference);
    Result compare(double rate, Reference reference, const ResponseSource& source, const std::vector<double>* referenceOffsetDb);

    const HrirMeasurement& measurement;
    std::vector<double> weights;
    std::map<double, std::unique_ptr<Analysis>> analyses;
    std::map<std::pair<double, Reference>, ReferenceValues> references;
};
