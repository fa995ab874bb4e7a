#pragma once

#include "design/MeasuredHrirs.h"
#include "engine/Ambisonics.h"

#include <string>
#include <vector>

// Real spherical harmonics and the quadrature of the measurement grid.
//
// Conventions of the plug-in's input: ACN channel index l*l + l + m, SN3D
// normalisation, no Condon-Shortley phase; x front, y left, z up.
//
// Threads: plain functions without shared state.
namespace SphericalHarmonics
{
constexpr int maxOrder = Ambisonics::maxOrder;

inline int getNumChannels(int order) noexcept
{
    return Ambisonics::channelsForOrder(order);
}

// Degree m of an ACN channel (negative m: sin(|m| azimuth), odd in y).
int getDegree(int acnChannel) noexcept;

// +1 or -1: how the channel's harmonic changes when y -> -y (left/right mirror).
inline double getMirrorSign(int acnChannel) noexcept
{
    return getDegree(acnChannel) < 0 ? -1.0 : 1.0;
}

// SN3D harmonics of order 0..order at the unit vector (x, y, z), ACN order,
// written into out[0 .. getNumChannels(order) - 1]. order <= maxOrder.
void evaluateSn3d(int order, double x, double y, double z, double* out) noexcept;

// Orthonormal real harmonics (integral of Y^2 over the sphere = 1) of any order,
// ACN order, from the associated Legendre recursion. Used for the quadrature
// weights and to cross-check evaluateSn3d.
void evaluateOrthonormal(int order, double azimuthRadians, double elevationRadians, double* out);

// Compares evaluateSn3d with the recursion (scaled to SN3D) at a set of
// directions. Returns an empty string when they agree.
std::string selfCheck();

// Quadrature weights w (summing to 4 pi) of a direction grid: the weights closest
// to uniform that integrate every harmonic up to exactOrder exactly,
// sum_q w_q Y(q) = integral of Y. Returns an empty vector when the grid cannot
// carry that order or a weight would not be positive.
std::vector<double> computeQuadratureWeights(const std::vector<MeasuredHrirs::Direction>& directions, int exactOrder);

// The same, closest to `initial` weights (one per direction) instead of uniform.
std::vector<double> computeQuadratureWeights(const std::vector<MeasuredHrirs::Direction>& directions, int exactOrder,
                                             const std::vector<double>& initial);

// Area weights of any grid, a cheap stand-in for its spherical Voronoi cells:
// each point of a fine, nearly uniform reference grid counts for its nearest
// direction, unless no direction lies within `reachRadians` of it (a gap in the
// measurement, e.g. below the head): gaps count for nobody rather than for the
// directions at their edge. The weights sum to the covered area (at most 4 pi).
// reachRadians <= 0 picks three times the mean spacing of the grid.
std::vector<double> computeAreaWeights(const std::vector<MeasuredHrirs::Direction>& directions, double reachRadians = 0.0);
} // namespace SphericalHarmonics
