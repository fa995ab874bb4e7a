#pragma once

#include <Eigen/Dense>

#include <memory>
#include <vector>

// Shortens filters to a fixed number of taps that end in a fade, by a
// frequency-weighted least-squares fit instead of a cut and a fade: of all filters
// window * g that are zero from the window's end on, the one whose spectrum is
// closest to the long filter's, with the error weighted 1 / max(f, 50 Hz) (every
// octave counts the same). A plain cut is the unweighted optimum without a fade;
// the fit keeps the low frequencies, and with them the level and time
// differences between the ears, when a table leaves little room after the main
// response.
//
// Threads: single-threaded; an object belongs to the thread that made it.
class SupportFit
{
public:
    // window: the taper every fitted filter ends with (window.size() taps of
    // support, values in (0, 1]). The fit knows it: it finds g for the filter
    // window * g, with a small penalty on g so taps where the window is low stay
    // low.
    SupportFit(double sampleRate, const std::vector<double>& window, int longestInput);

    // input: up to longestInput taps. Returns window.size() taps, window applied.
    std::vector<double> fit(const std::vector<double>& input) const;

private:
    int length;
    int fftSize;
    std::vector<double> window;
    std::vector<double> weights; // per bin
    std::unique_ptr<Eigen::LLT<Eigen::MatrixXd>> normalEquations;
};
