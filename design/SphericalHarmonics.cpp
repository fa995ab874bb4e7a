/*
 * Evaluates real spherical harmonics and derives integration weights for measured directions on
 * the sphere. Two independent evaluations exist, a Cartesian one in SN3D and an angular recursion
 * in orthonormal scaling, and the self-check compares them after converting the scale. Quadrature
 * weights use the orthonormal form to set up a linear system, whereas area weights need only the
 * unit vectors. An empty result signals that no usable weights were found.
 */
#include "design/SphericalHarmonics.h"
#include "engine/Ambisonics.h"

#include "design/Sn3dEncoding.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace SphericalHarmonics
{
namespace
{
constexpr double pi = Ambisonics::pi;
} // namespace

int getDegree(int acnChannel) noexcept
{
    // Order l occupies channels l * l to l * l + 2l, so the truncated root is l. Channel 7 gives l
    // = 2 and degree 7 - 4 - 2 = 1.
    const int l = (int) std::sqrt((double) acnChannel);
    return acnChannel - l * l - l;
}

void evaluateSn3d(int order, double x, double y, double z, double* out) noexcept
{
    Sn3dEncoding::encodeVector(order, x, y, z, out);
}

// Writes (order + 1)^2 values in ACN order, which out must have room for. It allocates a work
// table on each call.
void evaluateOrthonormal(int order, double azimuthRadians, double elevationRadians, double* out)
{
    const double mu = std::sin(elevationRadians);
    const double s = std::cos(elevationRadians);
    const int size = order + 1;

    // Associated Legendre functions P_l^m(mu) without the Condon-Shortley phase,
    // each scaled by its orthonormalising factor on the fly so that nothing
    // overflows: p[l][m] = N_lm P_l^m with N_lm^2 = (2l+1)/(4 pi) (l-m)!/(l+m)!.
    std::vector<double> p((size_t) (size * size), 0.0);
    auto at = [&p, size](int l, int m) -> double& { return p[(size_t) (l * size + m)]; };

    at(0, 0) = std::sqrt(1.0 / (4.0 * pi));
    // The diagonal comes first, then the entries just below it, because the general recursion for
    // (l, m) reads (l - 1, m) and (l - 2, m).
    for (int m = 1; m <= order; ++m)
        at(m, m) = std::sqrt((2.0 * m + 1.0) / (2.0 * m)) * s * at(m - 1, m - 1);
    for (int m = 0; m < order; ++m)
        at(m + 1, m) = std::sqrt(2.0 * m + 3.0) * mu * at(m, m);
    for (int m = 0; m <= order; ++m)
        for (int l = m + 2; l <= order; ++l)
        {
            // For l = 2, m = 0, a is sqrt(15 / 4) and b is sqrt(1 / 3), giving p[0][0] * sqrt(5) *
            // (3 mu^2 - 1) / 2, the scaled second Legendre polynomial.
            const double a = std::sqrt((4.0 * l * l - 1.0) / ((double) l * l - (double) m * m));
            const double b = std::sqrt((((l - 1.0) * (l - 1.0)) - (double) m * m) / (4.0 * (l - 1.0) * (l - 1.0) - 1.0));
            at(l, m) = a * (mu * at(l - 1, m) - b * at(l - 2, m));
        }

    for (int l = 0; l <= order; ++l)
        for (int m = -l; m <= l; ++m)
        {
            const int am = m < 0 ? -m : m;
            double value = at(l, am);
            if (m > 0)
                value *= std::sqrt(2.0) * std::cos(m * azimuthRadians);
            else if (m < 0)
                value *= std::sqrt(2.0) * std::sin(am * azimuthRadians);
            out[l * l + l + m] = value;
        }
}

// Returns an empty string on agreement, otherwise a message about the first channel that differs.
std::string selfCheck()
{
    const int count = getNumChannels(maxOrder);
    double explicitValues[Ambisonics::maxChannels], recursionValues[Ambisonics::maxChannels];
    for (int i = 0; i < 37; ++i)
    {
        // The sine of the elevation runs from -0.97 to 0.938, covering both hemispheres without
        // touching the poles.
        const double azimuth = 0.37 + 1.91 * i, elevation = std::asin(-0.97 + 0.053 * i);
        const double x = std::cos(elevation) * std::cos(azimuth), y = std::cos(elevation) * std::sin(azimuth), z = std::sin(elevation);
        evaluateSn3d(maxOrder, x, y, z, explicitValues);
        evaluateOrthonormal(maxOrder, azimuth, elevation, recursionValues);
        for (int channel = 0; channel < count; ++channel)
        {
            const int l = (int) std::sqrt((double) channel);
            // Orthonormal to SN3D depends on the order alone: channel 0 goes from sqrt(1 / (4 pi))
            // to 1.
            const double sn3d = recursionValues[channel] * std::sqrt(4.0 * pi / (2.0 * l + 1.0));
            if (std::fabs(sn3d - explicitValues[channel]) > 1.0e-12)
            {
                char message[160];
                std::snprintf(message, sizeof(message), "SN3D harmonic of channel %d disagrees with the recursion (%.15g vs %.15g)",
                              channel, explicitValues[channel], sn3d);
                return message;
            }
        }
    }
    return {};
}

std::vector<double> computeQuadratureWeights(const std::vector<MeasuredHrirs::Direction>& directions, int exactOrder)
{
    const int numPoints = (int) directions.size();
    // Starts from equal weights that sum to the sphere's area, 4 pi.
    return computeQuadratureWeights(directions, exactOrder, std::vector<double>((size_t) numPoints, 4.0 * pi / numPoints));
}

std::vector<double> computeQuadratureWeights(const std::vector<MeasuredHrirs::Direction>& directions, int exactOrder,
                                             const std::vector<double>& initial)
{
    const int numPoints = (int) directions.size();
    const int numHarmonics = getNumChannels(exactOrder);
    // The correction needs more points than conditions: order 7 has 64 harmonics and so needs at
    // least 65 directions.
    if (numHarmonics >= numPoints || (int) initial.size() != numPoints)
        return {};

    Eigen::MatrixXd basis(numHarmonics, numPoints);
    std::vector<double> values((size_t) numHarmonics);
    for (int q = 0; q < numPoints; ++q)
    {
        const auto& d = directions[(size_t) q];
        // Rounding can push z slightly past 1, where asin would return NaN and spoil the whole
        // system.
        evaluateOrthonormal(exactOrder, std::atan2(d.y, d.x), std::asin(std::fmax(-1.0, std::fmin(1.0, d.z))), values.data());
        for (int k = 0; k < numHarmonics; ++k)
            basis(k, q) = values[(size_t) k];
    }

    // w = w0 + A^T lambda with (A A^T) lambda = b - A w0: the minimum-norm change
    // of the initial weights w0 that meets the exactness conditions A w = b.
    const Eigen::VectorXd start = Eigen::Map<const Eigen::VectorXd>(initial.data(), numPoints);
    Eigen::VectorXd target = Eigen::VectorXd::Zero(numHarmonics);
    // Only the constant harmonic has a nonzero integral over the sphere: 4 pi * sqrt(1 / (4 pi)) =
    // sqrt(4 pi). The other targets stay zero.
    target(0) = std::sqrt(4.0 * pi);
    const Eigen::MatrixXd gram = basis * basis.transpose();
    const Eigen::LLT<Eigen::MatrixXd> factor(gram);
    // The factorisation fails when the gram matrix is not positive definite, as when directions
    // repeat until too few distinct ones remain.
    if (factor.info() != Eigen::Success)
        return {};
    const Eigen::VectorXd lambda = factor.solve(target - basis * start);
    const Eigen::VectorXd weights = start + basis.transpose() * lambda;

    // One weight that is zero or negative rejects the whole set; the negated comparison also
    // catches NaN.
    for (int q = 0; q < numPoints; ++q)
        if (! (weights(q) > 0.0))
            return {};
    return std::vector<double>(weights.data(), weights.data() + numPoints);
}

// Estimates each direction's share of the sphere by counting the reference points nearest to it.
// Points farther than the reach from every direction count for none, so gaps in the grid are left
// out of the weights.
std::vector<double> computeAreaWeights(const std::vector<MeasuredHrirs::Direction>& directions, double reachRadians)
{
    const int numPoints = (int) directions.size();
    if (numPoints == 0)
        return {};
    // Three times the side of a square with the mean area per direction; for 1000 directions about
    // 0.34 radians. The negated test also sends NaN here.
    if (! (reachRadians > 0.0))
        reachRadians = 3.0 * std::sqrt(4.0 * pi / numPoints);
    // Capped at pi because the cosine rises again beyond it, which would shrink the reach.
    const double leastCosine = std::cos(std::fmin(reachRadians, pi));

    // A Fibonacci lattice: equal-area points, some tens per direction.
    const int numReference = std::clamp(24 * numPoints, 20000, 120000);
    const double goldenAngle = pi * (3.0 - std::sqrt(5.0));
    std::vector<double> counts((size_t) numPoints, 0.0);
    for (int i = 0; i < numReference; ++i)
    {
        // Bands of equal height in z have equal area on a sphere, so taking the middle of each
        // gives every point the same share.
        const double z = 1.0 - (2.0 * i + 1.0) / numReference;
        const double r = std::sqrt(std::fmax(0.0, 1.0 - z * z));
        const double x = r * std::cos(goldenAngle * i), y = r * std::sin(goldenAngle * i);
        int best = -1;
        double bestCosine = leastCosine;
        for (int q = 0; q < numPoints; ++q)
        {
            const auto& d = directions[(size_t) q];
            const double cosine = x * d.x + y * d.y + z * d.z;
            // Starting at leastCosine enforces the reach. On a tie the later index wins, so of two
            // identical directions the last collects the points.
            if (cosine >= bestCosine)
            {
                bestCosine = cosine;
                best = q;
            }
        }
        if (best >= 0)
            counts[(size_t) best] += 1.0;
    }

    // Directions measured twice (or closer than the reference spacing) share.
    const double cellArea = 4.0 * pi / numReference;
    // The floor of half a cell keeps the weight of a direction that collected no points above
    // zero.
    for (auto& c : counts)
        c = std::fmax(c, 0.5) * cellArea;
    return counts;
}
} // namespace SphericalHarmonics
