#include "engine/ParametricDecoder.h"

#include "engine/Ambisonics.h"
#include "engine/Multiversion.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <new>

namespace
{
using Complex = std::complex<float>;

constexpr int chunkBins = RealFft::chunkBins;
constexpr int chunkFloats = RealFft::chunkFloats;
constexpr int numChunks = RealFft::numChunks;
constexpr float inverseScale = 1.0f / (float) RealFft::size;

// Time constant of the covariances the model and the mix are estimated from.
constexpr double smoothingSeconds = 0.04;

// How far the model is trusted against how much of the band's covariance it
// leaves unexplained (relative Frobenius norm): fully below 0.1, not at all
// from 0.25 on; and, since the linear decoder renders a diffuse field as well
// as any model, less as the field turns diffuse: fully up to a diffuse share
// of 0.6, not at all at 1.
constexpr float trustedMisfit = 0.1f, untrustedMisfit = 0.25f;
constexpr float diffuseShareTrusted = 0.6f;

// Below about 500 Hz the linear filters follow the head's response, phase
// included, and the frames hold too few bins per band for a sound model: the
// model fades in from 400 to 600 Hz.
constexpr float modelFromHz = 400.0f, modelFullyFromHz = 600.0f;

// The two-wave model takes over as the second eigenvalue stands out of the
// remainder: from 0.25 times the remainder above it, fully at 1.
constexpr float secondWaveFrom = 0.25f, secondWaveFully = 1.0f;

// Two waves' prototype responses are taken as apart enough to be told apart
// when |det [qa qb]| exceeds this fraction of |qa| |qb|.
constexpr float separableResponses = 0.1f;

// A covariance averaged over a few bins and frames spreads the eigenvalues of
// even a purely diffuse field; the strongest one is counted as a wave only by
// what it stands above this multiple of the remainder.
constexpr float noiseBias = 1.5f;

// Whitening of the first-order part: an isotropic diffuse field then has equal
// power in every channel (SN3D dipoles carry a third of the omni's).
const float dipoleWhitening = std::sqrt(3.0f);

void allocateOrThrow(AlignedFloats& buffer, size_t count)
{
    if (! buffer.allocate(count))
        throw std::bad_alloc();
}

inline Complex binOf(const float* chunk0, size_t chunkStride, int bin) noexcept
{
    const float* chunk = chunk0 + (size_t) (bin / chunkBins) * chunkStride;
    const int lane = bin % chunkBins;
    return { chunk[lane], chunk[chunkBins + lane] };
}

// Eigenvalues (descending) and eigenvectors (columns of v) of a real symmetric
// 4 x 4 matrix by cyclic Jacobi rotations, started from the basis `v` holds
// (the band's eigenvectors of the hop before, in which the matrix is nearly
// diagonal already, so a sweep or two suffices).
void symmetricEigen4(const float (&input)[4][4], float (&values)[4], float (&v)[4][4]) noexcept
{
    // a = v^T input v
    float a[4][4], t[4][4];
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            t[i][j] = input[i][0] * v[0][j] + input[i][1] * v[1][j] + input[i][2] * v[2][j] + input[i][3] * v[3][j];
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            a[i][j] = v[0][i] * t[0][j] + v[1][i] * t[1][j] + v[2][i] * t[2][j] + v[3][i] * t[3][j];
    float e[4][4];
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            e[i][j] = v[i][j];

    for (int sweep = 0; sweep < 10; ++sweep)
    {
        float off = 0.0f, diagonal = 0.0f;
        for (int i = 0; i < 4; ++i)
        {
            diagonal += a[i][i] * a[i][i];
            for (int j = i + 1; j < 4; ++j)
                off += a[i][j] * a[i][j];
        }
        if (off <= 1.0e-12f * diagonal || off == 0.0f)
            break;
        for (int p = 0; p < 3; ++p)
            for (int q = p + 1; q < 4; ++q)
            {
                if (std::abs(a[p][q]) <= 1.0e-7f * (std::abs(a[p][p]) + std::abs(a[q][q])))
                    continue;
                const float theta = (a[q][q] - a[p][p]) / (2.0f * a[p][q]);
                const float tangent = (theta >= 0.0f ? 1.0f : -1.0f) / (std::abs(theta) + std::sqrt(theta * theta + 1.0f));
                const float c = 1.0f / std::sqrt(tangent * tangent + 1.0f), sn = tangent * c;
                for (int k = 0; k < 4; ++k)
                {
                    const float akp = a[k][p], akq = a[k][q];
                    a[k][p] = c * akp - sn * akq;
                    a[k][q] = sn * akp + c * akq;
                }
                for (int k = 0; k < 4; ++k)
                {
                    const float apk = a[p][k], aqk = a[q][k];
                    a[p][k] = c * apk - sn * aqk;
                    a[q][k] = sn * apk + c * aqk;
                }
                for (int k = 0; k < 4; ++k)
                {
                    const float ekp = e[k][p], ekq = e[k][q];
                    e[k][p] = c * ekp - sn * ekq;
                    e[k][q] = sn * ekp + c * ekq;
                }
            }
    }

    int order[4] = { 0, 1, 2, 3 };
    std::sort(order, order + 4, [&](int x, int y) { return a[x][x] > a[y][y]; });
    for (int k = 0; k < 4; ++k)
    {
        values[k] = a[order[k]][order[k]];
        for (int i = 0; i < 4; ++i)
            v[i][k] = e[i][order[k]];
    }
    // Rounding slowly bends a basis carried from hop to hop: make it orthonormal again.
    for (int k = 0; k < 4; ++k)
    {
        for (int m = 0; m < k; ++m)
        {
            float dot = 0.0f;
            for (int i = 0; i < 4; ++i)
                dot += v[i][k] * v[i][m];
            for (int i = 0; i < 4; ++i)
                v[i][k] -= dot * v[i][m];
        }
        float norm = 0.0f;
        for (int i = 0; i < 4; ++i)
            norm += v[i][k] * v[i][k];
        norm = std::sqrt(norm);
        for (int i = 0; i < 4; ++i)
            v[i][k] = norm > 1.0e-12f ? v[i][k] / norm : (i == k ? 1.0f : 0.0f);
    }
}

// A plane wave's whitened first-order vector (W, Y, Z, X) for a unit direction.
inline void planeWave(const float (&u)[3], float (&a)[4]) noexcept
{
    a[0] = 1.0f;
    a[1] = dipoleWhitening * u[1];
    a[2] = dipoleWhitening * u[2];
    a[3] = dipoleWhitening * u[0];
}

// The direction of a whitened vector taken as a plane wave's; false when it has
// no omni part to scale by.
inline bool directionOf(const float (&v)[4], float (&u)[3]) noexcept
{
    const float sign = v[0] >= 0.0f ? 1.0f : -1.0f;
    const float x = sign * v[3], y = sign * v[1], z = sign * v[2];
    const float norm = std::sqrt(x * x + y * y + z * z);
    if (! (norm > 1.0e-12f))
        return false;
    u[0] = x / norm;
    u[1] = y / norm;
    u[2] = z / norm;
    return true;
}

// Real SN3D harmonics of a unit direction to second order, ACN.
void harmonicsOf(const float (&u)[3], float (&h)[9]) noexcept
{
    const float x = u[0], y = u[1], z = u[2];
    const float root3 = 1.7320508f;
    h[0] = 1.0f;
    h[1] = y;
    h[2] = z;
    h[3] = x;
    h[4] = root3 * x * y;
    h[5] = root3 * y * z;
    h[6] = 0.5f * (3.0f * z * z - 1.0f);
    h[7] = root3 * x * z;
    h[8] = 0.5f * root3 * (x * x - y * y);
}

struct Matrix2
{
    Complex m00{ 1.0f }, m01{}, m10{}, m11{ 1.0f };
};

inline Matrix2 operator*(const Matrix2& a, const Matrix2& b) noexcept
{
    return { a.m00 * b.m00 + a.m01 * b.m10, a.m00 * b.m01 + a.m01 * b.m11, a.m10 * b.m00 + a.m11 * b.m10, a.m10 * b.m01 + a.m11 * b.m11 };
}

// The head's response to a wave, given as magnitudes and the interaural phasor
// L R*, with the common phase that brings it closest to the prototype's
// response q to the same wave (so the decoders stay aligned).
inline void alignedResponse(float mL, float mR, Complex interaural, const Complex (&q)[2], Complex (&h)[2]) noexcept
{
    const Complex toward = mL * q[0] + mR * interaural * q[1];
    const float size = std::abs(toward);
    const Complex common = size > 1.0e-30f ? toward / size : Complex{ 1.0f };
    h[0] = mL * common;
    h[1] = mR * common * std::conj(interaural);
}

// The mix T (2 x 2) that turns a prototype of covariance (a, d, b) into one of
// covariance (p, q, r) while staying as close to the prototype as it can:
// T = K (K^H G C G K)^-1/2 K^H G, with K the Cholesky factor of the target and G
// the gains that bring the prototype's ear energies to the target's. Row
// gains then keep each ear's energy where the prototype lacks a dimension.
struct Mix
{
    Complex t00, t01, t10, t11;
};

Mix mixFor(float a, float d, Complex b, float p, float q, Complex r) noexcept
{
    // The mix does not depend on the level; working at unit scale keeps every
    // product below (squares of powers included) within float range.
    const float scale = a + d + p + q;
    if (! (scale > 1.0e-30f) || ! std::isfinite(scale))
        return { 1.0f, 0.0f, 0.0f, 1.0f };
    const float unit = 1.0f / scale;
    a *= unit;
    d *= unit;
    b *= unit;
    p *= unit;
    q *= unit;
    r *= unit;
    if (! (p + q > 1.0e-12f))
        return { 0.0f, 0.0f, 0.0f, 0.0f };

    const float floor = 1.0e-9f;
    const float g0 = std::min(std::sqrt(p / std::max(a, floor)), 8.0f);
    const float g1 = std::min(std::sqrt(q / std::max(d, floor)), 8.0f);

    // Target factor K = [[k00, 0], [k10, k11]].
    const float k00 = std::sqrt(std::max(p, 0.0f));
    const Complex k10 = k00 > 1.0e-20f ? std::conj(r) / k00 : Complex{};
    const float k11 = std::sqrt(std::max(q - std::norm(k10), 0.0f));

    // G C G.
    const float c00 = g0 * g0 * a, c11 = g1 * g1 * d;
    const Complex c01 = g0 * g1 * b;

    // S = K^H (G C G) K.
    const Complex m00 = c00 * k00 + c01 * k10, m01 = c01 * k11;
    const Complex m10 = std::conj(c01) * k00 + c11 * k10, m11 = c11 * k11;
    const float s00 = (k00 * m00 + std::conj(k10) * m10).real();
    const Complex s01 = k00 * m01 + std::conj(k10) * m11;
    const float s11 = (k11 * m11).real();

    const float mean = 0.5f * (s00 + s11), half = 0.5f * (s00 - s11);
    const float radius = std::sqrt(half * half + std::norm(s01));
    const float upper = mean + radius, lower = mean - radius;
    if (! (upper > 1.0e-24f))
        return { 1.0f, 0.0f, 0.0f, 1.0f };
    const auto inverseRoot = [upper](float lambda) { return lambda > 1.0e-4f * upper ? 1.0f / std::sqrt(lambda) : 0.0f; };
    const float fu = inverseRoot(upper), fl = inverseRoot(lower);

    // S^-1/2 by Sylvester's formula.
    Complex f00, f01, f11;
    if (radius > 1.0e-6f * upper)
    {
        const float slope = (fu - fl) / (upper - lower);
        f00 = slope * (s00 - lower) + fl;
        f11 = slope * (s11 - lower) + fl;
        f01 = slope * s01;
    }
    else
    {
        f00 = f11 = fu;
        f01 = 0.0f;
    }

    // K F K^H, then G.
    const Complex kf00 = k00 * f00, kf01 = k00 * f01;
    const Complex kf10 = k10 * f00 + k11 * std::conj(f01), kf11 = k10 * f01 + k11 * f11;
    Mix t;
    t.t00 = kf00 * k00 * g0;
    t.t01 = (kf00 * std::conj(k10) + kf01 * k11) * g1;
    t.t10 = kf10 * k00 * g0;
    t.t11 = (kf10 * std::conj(k10) + kf11 * k11) * g1;

    // Each ear's energy as the target has it.
    const auto energy = [&](Complex x, Complex y) { return a * std::norm(x) + d * std::norm(y) + 2.0f * (x * b * std::conj(y)).real(); };
    const float e0 = energy(t.t00, t.t01), e1 = energy(t.t10, t.t11);
    const float r0 = e0 > 1.0e-24f ? std::clamp(std::sqrt(p / e0), 0.25f, 4.0f) : 1.0f;
    const float r1 = e1 > 1.0e-24f ? std::clamp(std::sqrt(q / e1), 0.25f, 4.0f) : 1.0f;
    t.t00 *= r0;
    t.t01 *= r0;
    t.t10 *= r1;
    t.t11 *= r1;
    return t;
}
// However the model, the head's responses or the estimates turn out, no bin
// leaves louder than this above the linear decoder's output: the mix's largest
// singular value is held at +30 dB.
constexpr float maxMixGain = 31.6227766f;

void limitGain(Matrix2& t) noexcept
{
    const float frobenius = std::norm(t.m00) + std::norm(t.m01) + std::norm(t.m10) + std::norm(t.m11);
    const float det = std::norm(t.m00 * t.m11 - t.m01 * t.m10);
    const float largest = 0.5f * (frobenius + std::sqrt(std::max(0.0f, frobenius * frobenius - 4.0f * det)));
    if (! std::isfinite(largest))
        t = Matrix2{};
    else if (largest > maxMixGain * maxMixGain)
    {
        const float scale = maxMixGain / std::sqrt(largest);
        t.m00 *= scale;
        t.m01 *= scale;
        t.m10 *= scale;
        t.m11 *= scale;
    }
}

// The per-bin work of a hop, a chunk of 16 bins at a time and lane by lane, so
// that it vectorises (compiled for each vector width): the prototype, its
// smoothed covariance and the field's omni energy, the smoothed first-order
// covariance the bands' are summed from, and the output through each bin's
// current mix.
SFERAVOX_MULTIVERSION
void runChunks(const float* spectra, const FilterBank& prototype, float* planes, float* earSpectra, int channelCount, float alpha,
               float fresh, bool firstOrderPart) noexcept
{
    const size_t spectrumFloats = (size_t) numChunks * chunkFloats;
    const auto plane = [planes](int index) { return planes + (size_t) index * ParametricDecoderPlanes::planeFloats; };
    for (int k = 0; k < numChunks; ++k)
    {
        float pr[2][chunkBins] = {}, pi[2][chunkBins] = {};
        for (int c = 0; c < channelCount; ++c)
        {
            const float* x = spectra + (size_t) c * spectrumFloats + (size_t) k * chunkFloats;
            for (int e = 0; e < 2; ++e)
            {
                float sign = 1.0f;
                const float* q = prototype.earSpectrum(e, c, 0, sign) + (size_t) k * prototype.chunkStride;
                for (int j = 0; j < chunkBins; ++j)
                {
                    pr[e][j] += sign * (q[j] * x[j] - q[chunkBins + j] * x[chunkBins + j]);
                    pi[e][j] += sign * (q[j] * x[chunkBins + j] + q[chunkBins + j] * x[j]);
                }
            }
        }

        const size_t at = (size_t) k * chunkBins;
        float* c00 = plane(ParametricDecoderPlanes::statePlane + 0) + at;
        float* c11 = plane(ParametricDecoderPlanes::statePlane + 1) + at;
        float* c01r = plane(ParametricDecoderPlanes::statePlane + 2) + at;
        float* c01i = plane(ParametricDecoderPlanes::statePlane + 3) + at;
        float* omni = plane(ParametricDecoderPlanes::statePlane + 4) + at;
        const float* w = spectra + (size_t) k * chunkFloats;
        for (int j = 0; j < chunkBins; ++j)
        {
            float a = alpha * c00[j] + fresh * (pr[0][j] * pr[0][j] + pi[0][j] * pi[0][j]);
            float d = alpha * c11[j] + fresh * (pr[1][j] * pr[1][j] + pi[1][j] * pi[1][j]);
            float br = alpha * c01r[j] + fresh * (pr[0][j] * pr[1][j] + pi[0][j] * pi[1][j]);
            float bi = alpha * c01i[j] + fresh * (pi[0][j] * pr[1][j] - pr[0][j] * pi[1][j]);
            float o = alpha * omni[j] + fresh * (w[j] * w[j] + w[chunkBins + j] * w[chunkBins + j]);
            // Silence decays to nothing rather than to denormals; energies too
            // large to hold (a field beyond about 1e19) start afresh, and their
            // bins keep the mix they have.
            const float size = a + d + o;
            const bool keep = size >= 1.0e-30f && size <= 1.0e37f;
            c00[j] = keep ? a : 0.0f;
            c11[j] = keep ? d : 0.0f;
            c01r[j] = keep ? br : 0.0f;
            c01i[j] = keep ? bi : 0.0f;
            omni[j] = keep ? o : 0.0f;
        }

        if (firstOrderPart)
        {
            const float* x[4];
            for (int c = 0; c < 4; ++c)
                x[c] = spectra + (size_t) c * spectrumFloats + (size_t) k * chunkFloats;
            int n = 0;
            for (int i = 0; i < 4; ++i)
                for (int m = i; m < 4; ++m)
                {
                    float* product = plane(ParametricDecoderPlanes::productPlane + n++) + at;
                    for (int j = 0; j < chunkBins; ++j)
                    {
                        const float value = alpha * product[j] + fresh * (x[i][j] * x[m][j] + x[i][chunkBins + j] * x[m][chunkBins + j]);
                        product[j] = std::abs(value) >= 1.0e-30f && std::abs(value) <= 1.0e37f ? value : 0.0f;
                    }
                }
        }

        const float* t00r = plane(ParametricDecoderPlanes::mixPlane + 0) + at;
        const float* t00i = plane(ParametricDecoderPlanes::mixPlane + 1) + at;
        const float* t01r = plane(ParametricDecoderPlanes::mixPlane + 2) + at;
        const float* t01i = plane(ParametricDecoderPlanes::mixPlane + 3) + at;
        const float* t10r = plane(ParametricDecoderPlanes::mixPlane + 4) + at;
        const float* t10i = plane(ParametricDecoderPlanes::mixPlane + 5) + at;
        const float* t11r = plane(ParametricDecoderPlanes::mixPlane + 6) + at;
        const float* t11i = plane(ParametricDecoderPlanes::mixPlane + 7) + at;
        float* y0 = earSpectra + (size_t) k * chunkFloats;
        float* y1 = earSpectra + spectrumFloats + (size_t) k * chunkFloats;
        for (int j = 0; j < chunkBins; ++j)
        {
            y0[j] = t00r[j] * pr[0][j] - t00i[j] * pi[0][j] + t01r[j] * pr[1][j] - t01i[j] * pi[1][j];
            y0[chunkBins + j] = t00r[j] * pi[0][j] + t00i[j] * pr[0][j] + t01r[j] * pi[1][j] + t01i[j] * pr[1][j];
            y1[j] = t10r[j] * pr[0][j] - t10i[j] * pi[0][j] + t11r[j] * pr[1][j] - t11i[j] * pi[1][j];
            y1[chunkBins + j] = t10r[j] * pi[0][j] + t10i[j] * pr[0][j] + t11r[j] * pi[1][j] + t11i[j] * pr[1][j];
        }
    }
}

} // namespace

ParametricDecoder::ParametricDecoder()
{
    allocateOrThrow(history, (size_t) maxChannels * frameSize);
    allocateOrThrow(frame, fftSize);
    allocateOrThrow(window, frameSize);
    allocateOrThrow(spectra, (size_t) maxChannels * numChunks * chunkFloats);
    allocateOrThrow(earSpectra, (size_t) 2 * numChunks * chunkFloats);
    allocateOrThrow(earFrame, fftSize);
    allocateOrThrow(overlap, (size_t) 2 * ringSize);
    allocateOrThrow(planes, (size_t) numPlanes * planeFloats);
    allocateOrThrow(levelMatch, (size_t) numBins * levelFloats);
    if (! forward.isValid() || ! inverse.isValid())
        throw std::bad_alloc();

    // Periodic Hann frames half a frame apart sum to 1.
    static_assert(2 * hopSize == frameSize, "the window's scale assumes a hop of half a frame");
    for (int i = 0; i < frameSize; ++i)
        window[(size_t) i] = (float) hopSize / frameSize * (1.0f - (float) std::cos(2.0 * Ambisonics::pi * i / frameSize));

    // Bands of two bins at first, then about a sixth of an octave.
    int first = 0;
    numBands = 0;
    while (first < numBins && numBands < maxBands)
    {
        const int width = std::max(2, (int) std::lround(0.12 * first));
        const int end = numBands == maxBands - 1 ? numBins : std::min(numBins, first + width);
        bands[numBands].first = first;
        bands[numBands].end = end;
        for (int k = first; k < end; ++k)
            bandOfBin[k] = numBands;
        ++numBands;
        first = end;
    }
}

ParametricDecoder::~ParametricDecoder() = default;

void ParametricDecoder::reset() noexcept
{
    std::fill(history.data(), history.data() + history.size(), 0.0f);
    std::fill(overlap.data(), overlap.data() + overlap.size(), 0.0f);
    std::fill(planes.data(), planes.data() + planes.size(), 0.0f);
    for (int k = 0; k < numBins; ++k)
        setIdentity(k);
    for (int b = 0; b < numBands; ++b)
    {
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                bands[b].basis[i][j] = i == j ? 1.0f : 0.0f;
        models[b] = BandModel{};
    }
    fill = 0;
    time = 0;
    hopsSinceReset = 0;
    // A bank is only refilled while another plays, so a bank seen before holds
    // the same filters as long as the decoder runs; across a pause it may not.
    levelsFor = nullptr;
    levelsModel = nullptr;
    levelsRate = 0.0;
}

void ParametricDecoder::process(const float* const* channels, int channelCount, int sampleCount, const FilterBank& prototype,
                                const DirectionalHrtfs* headModel, double sampleRate, float* left, float* right) noexcept
{
    const int count = std::clamp(channelCount, 0, maxChannels);
    const bool usable = headModel != nullptr && sampleRate > 0.0 && std::isfinite(sampleRate) && headModel->numDirections > 0 &&
                        (! headModel->triangles.empty() || headModel->candidatesInUse > 0);
    model = usable ? headModel : nullptr;
    rate = usable ? sampleRate : 0.0;
    prepareLevels(prototype, count);
    // Channels that join hold no signal of theirs yet.
    if (count > channelsInUse)
        std::fill(history.data() + (size_t) channelsInUse * frameSize, history.data() + (size_t) count * frameSize, 0.0f);
    channelsInUse = count;

    constexpr int mask = ringSize - 1;
    int done = 0;
    while (done < sampleCount)
    {
        const int take = std::min(sampleCount - done, hopSize - fill);
        for (int c = 0; c < count; ++c)
            std::memcpy(history.data() + (size_t) c * frameSize + (frameSize - hopSize) + fill, channels[c] + done,
                        sizeof(float) * (size_t) take);

        // Every output sample read here was finished by the hops before.
        for (int e = 0; e < 2; ++e)
        {
            float* ring = overlap.data() + (size_t) e * ringSize;
            float* out = (e == 0 ? left : right) + done;
            for (int i = 0; i < take; ++i)
            {
                float& sample = ring[(size_t) ((time + i - latencySamples) & mask)];
                out[i] = sample;
                sample = 0.0f;
            }
        }
        time += take;
        fill += take;
        done += take;

        if (fill == hopSize)
        {
            processHop(count, prototype);
            for (int c = 0; c < count; ++c)
            {
                float* h = history.data() + (size_t) c * frameSize;
                std::memmove(h, h + hopSize, sizeof(float) * (size_t) (frameSize - hopSize));
            }
            fill = 0;
        }
    }
}

// The squared gain per bin that brings the head's responses to the level of
// the filters playing (their diffuse-field energies compared, a third of an
// octave smoothed), each bin's place on the head's frequency grid and where the
// model may act. Made again only when the bank, the head or the rate changes.
void ParametricDecoder::prepareLevels(const FilterBank& prototype, int channelCount) noexcept
{
    if (levelsFor == prototype.spectra.data() && levelsModel == model && levelsRate == rate && levelsChannels == channelCount)
        return;
    levelsFor = prototype.spectra.data();
    levelsModel = model;
    levelsRate = rate;
    levelsChannels = channelCount;
    activeEnd = 0;
    for (int k = 0; k < numBins; ++k)
        setIdentity(k);
    if (model == nullptr || prototype.partitionCount < 1 || prototype.spectra.data() == nullptr)
        return;

    // Per bin the filters' and the head's diffuse-field energies, both ears
    // together, as running sums so each third-octave mean is one difference.
    float* lm = levelMatch.data();
    const float binHz = (float) (rate / fftSize);
    runningSums[0][0] = runningSums[1][0] = 0.0;
    for (int k = 0; k < numBins; ++k)
    {
        double proto = 0.0;
        for (int c = 0; c < channelCount; ++c)
        {
            const int order = c < 1 ? 0 : c < 4 ? 1 : 2;
            const double weight = 1.0 / (2 * order + 1);
            for (int e = 0; e < 2; ++e)
            {
                float sign = 1.0f; // |sign * h|^2 = |h|^2
                const float* chunk0 = prototype.earSpectrum(e, c, 0, sign);
                proto += weight * std::norm(binOf(chunk0, prototype.chunkStride, k));
            }
        }
        const float position = std::min(k * binHz / (float) model->frequencyStep, (float) (model->numFrequencies - 1));
        const int i0 = std::min((int) position, model->numFrequencies - 2);
        const float fraction = position - (float) i0;
        const float* d0 = model->diffuse.data() + (size_t) i0 * 4;
        const float* d1 = d0 + 4;
        lm[(size_t) k * levelFloats + 1] = position;
        runningSums[0][k + 1] = runningSums[0][k] + proto;
        runningSums[1][k + 1] = runningSums[1][k] + (1.0f - fraction) * (d0[0] + d0[1]) + fraction * (d1[0] + d1[1]);
    }
    for (int k = 0; k < numBins; ++k)
    {
        const int lo = std::max(0, (int) std::floor(k * 0.891)), hi = std::min(numBins - 1, (int) std::ceil(k * 1.122));
        const double proto = runningSums[0][hi + 1] - runningSums[0][lo], head = runningSums[1][hi + 1] - runningSums[1][lo];
        const double ratio = head > 1.0e-30 ? proto / head : 1.0;
        lm[(size_t) k * levelFloats] = (float) std::clamp(ratio, 1.0e-3, 1.0e3);
    }

    const double highest = std::min(model->highestFrequency, 0.475 * rate);
    activeEnd = std::clamp((int) std::floor(highest / binHz), 0, numBins);
}

void ParametricDecoder::processHop(int channelCount, const FilterBank& prototype) noexcept
{
    ++hopsSinceReset;
    const size_t spectrumFloats = (size_t) numChunks * chunkFloats;
    for (int c = 0; c < channelCount; ++c)
    {
        const float* h = history.data() + (size_t) c * frameSize;
        float* f = frame.data();
        for (int i = 0; i < frameSize; ++i)
            f[i] = h[i] * window[(size_t) i];
        std::fill(f + frameSize, f + fftSize, 0.0f);
        forward.forward(f, spectra.data() + (size_t) c * spectrumFloats, chunkFloats);
    }

    const float alpha = rate > 0.0 ? (float) std::exp(-hopSize / (smoothingSeconds * rate)) : 0.0f;
    const float fresh = 1.0f - alpha;
    const bool firstOrderPart = channelCount >= 4;

    runChunks(spectra.data(), prototype, planes.data(), earSpectra.data(), channelCount, alpha, fresh, firstOrderPart);

    // The bands' models and the mixes are brought up to date a part at a time,
    // the models every analysisInterval hops and the mixes every updateInterval
    // (both 21 ms at 48 kHz, within the covariances' time constant), so that
    // every hop costs the same.
    if (model != nullptr && firstOrderPart)
        analyseBands(hopsSinceReset % analysisInterval);
    updateMixes(hopsSinceReset % updateInterval, prototype);

    constexpr int mask = ringSize - 1;
    const int64_t start = time - frameSize;
    for (int e = 0; e < 2; ++e)
    {
        inverse.inverse(earSpectra.data() + (size_t) e * spectrumFloats, chunkFloats, earFrame.data());
        float* ring = overlap.data() + (size_t) e * ringSize;
        const float* f = earFrame.data();
        for (int i = 0; i < fftSize; ++i)
            ring[(size_t) ((start + i) & mask)] += f[i] * inverseScale;
    }
}

void ParametricDecoder::setIdentity(int bin) noexcept
{
    plane(mixPlane + 0)[bin] = 1.0f;
    plane(mixPlane + 1)[bin] = 0.0f;
    plane(mixPlane + 2)[bin] = 0.0f;
    plane(mixPlane + 3)[bin] = 0.0f;
    plane(mixPlane + 4)[bin] = 0.0f;
    plane(mixPlane + 5)[bin] = 0.0f;
    plane(mixPlane + 6)[bin] = 1.0f;
    plane(mixPlane + 7)[bin] = 0.0f;
}

// The mixes of every other bin, those of this phase (the bins between are
// interpolated). Per bin, from its band's model: a first mix that maps the
// prototype's response to each wave onto the head's response (at the filters'
// level); then the mix that gives the result the target covariance, which is
// the waves' head responses at their share of the bin's energy plus the rest of
// the field as the prototype renders it, leaned toward the steered
// prototype's own covariance as far as the model is not trusted.
void ParametricDecoder::updateMixes(int phase, const FilterBank& prototype) noexcept
{
    const bool modelActs = model != nullptr && modelInfluence > 0.0f && channelsInUse >= 4;
    const float binHz = (float) (rate / fftSize);
    const float* magnitudes = modelActs ? model->magnitudes.data() : nullptr;
    const int frequencies = modelActs ? model->numFrequencies : 0;
    // Frames of 512 zero-padded to 1024 points make neighbouring bins close
    // relatives: the mixes are made for every other bin and the bins between
    // take the mean of their neighbours'.
    const int stride = 2 * updateInterval;
    int previousBand = -1;
    Complex turn[3], step[3];
    for (int k = 2 * phase; k < numBins; k += stride)
    {
        const int b = bandOfBin[k];
        const BandModel& bm = models[b];
        // The model fades in from modelFromHz and out below the highest
        // frequency the head's measurement covers.
        const float lowEdge = std::clamp(((float) k * binHz - modelFromHz) / (modelFullyFromHz - modelFromHz), 0.0f, 1.0f);
        const float edge = std::min(lowEdge, std::clamp((float) (activeEnd - k) / 8.0f, 0.0f, 1.0f));
        const float influence = modelActs ? bm.fit * edge * modelInfluence : 0.0f;
        const float a = plane(statePlane + 0)[k], dd = plane(statePlane + 1)[k];
        const Complex bb{ plane(statePlane + 2)[k], plane(statePlane + 3)[k] };
        const float* lm = levelMatch.data() + (size_t) k * levelFloats;
        const float energy = modelActs ? plane(statePlane + 4)[k] * lm[0] : 0.0f;
        if (influence <= 0.0f || ! (energy > 0.0f))
        {
            setIdentity(k);
            interpolateAround(k);
            previousBand = -1;
            continue;
        }

        const float position = lm[1];
        const int i0 = std::min((int) position, frequencies - 2);
        const float fraction = position - (float) i0;
        if (b != previousBand)
        {
            // The interaural phase of each direction from bin to bin, by rotation.
            previousBand = b;
            for (int d = 0; d < bm.directions; ++d)
            {
                float delay = 0.0f;
                for (int n = 0; n < 3; ++n)
                    delay += bm.near[d].weight[n] * model->interauralDelays[(size_t) bm.near[d].index[n]];
                const float perBin = -2.0f * (float) Ambisonics::pi * binHz * delay;
                turn[d] = std::polar(1.0f, perBin * (float) k);
                step[d] = std::polar(1.0f, perBin * (float) stride);
            }
        }
        // The prototype's response to each wave, and the head's, at the
        // filters' level: what a mix that renders each wave with its own
        // response must map.
        Complex q[3][2], h[3][2];
        const float level = std::sqrt(lm[0]);
        for (int d = 0; d < bm.directions; ++d)
            for (int e = 0; e < 2; ++e)
            {
                Complex sum{};
                for (int c = 0; c < channelsInUse; ++c)
                {
                    float sign = 1.0f;
                    const float* chunk0 = prototype.earSpectrum(e, c, 0, sign);
                    sum += bm.harmonics[d][c] * sign * binOf(chunk0, prototype.chunkStride, k);
                }
                q[d][e] = sum;
            }
        for (int d = 0; d < bm.directions; ++d)
        {
            float mL = 0.0f, mR = 0.0f;
            for (int n = 0; n < 3; ++n)
            {
                const float w = bm.near[d].weight[n];
                if (w <= 0.0f)
                    continue;
                const int index = bm.near[d].index[n];
                const float* l = magnitudes + (size_t) index * 2 * (size_t) frequencies;
                const float* r = l + frequencies;
                mL += w * ((1.0f - fraction) * l[i0] + fraction * l[i0 + 1]);
                mR += w * ((1.0f - fraction) * r[i0] + fraction * r[i0 + 1]);
            }
            alignedResponse(level * mL, level * mR, turn[d], q[d], h[d]);
            turn[d] *= step[d];
        }

        // A first mix maps each wave's prototype response onto the head's: for
        // one wave the least change that does so, for two the map that does so
        // for both (where their prototype responses are not nearly parallel).
        // It leans on the model as far as the field is direct.
        Matrix2 steer;
        Matrix2 oneWave, twoWaves;
        bool haveOne = false, haveTwo = false;
        if (bm.one >= 0)
        {
            const Complex(&qa)[2] = q[bm.one];
            const float size = std::norm(qa[0]) + std::norm(qa[1]);
            if (size > 1.0e-30f)
            {
                const Complex d0 = (h[bm.one][0] - qa[0]) / size, d1 = (h[bm.one][1] - qa[1]) / size;
                oneWave = { 1.0f + d0 * std::conj(qa[0]), d0 * std::conj(qa[1]), d1 * std::conj(qa[0]), 1.0f + d1 * std::conj(qa[1]) };
                haveOne = true;
            }
        }
        if (bm.twoA >= 0)
        {
            const Complex(&qa)[2] = q[bm.twoA];
            const Complex(&qb)[2] = q[bm.twoB];
            const Complex det = qa[0] * qb[1] - qb[0] * qa[1];
            const float sizes = std::sqrt((std::norm(qa[0]) + std::norm(qa[1])) * (std::norm(qb[0]) + std::norm(qb[1])));
            if (std::abs(det) > separableResponses * sizes && sizes > 1.0e-30f)
            {
                const Matrix2 inverted{ qb[1] / det, -qb[0] / det, -qa[1] / det, qa[0] / det };
                const Matrix2 heads{ h[bm.twoA][0], h[bm.twoB][0], h[bm.twoA][1], h[bm.twoB][1] };
                twoWaves = heads * inverted;
                haveTwo = true;
            }
        }
        {
            const float w2 = haveTwo ? (haveOne ? bm.twoWeight : 1.0f) : 0.0f;
            const float w1 = haveOne ? 1.0f - w2 : 0.0f;
            const float lean = influence * (1.0f - bm.diffuseShare);
            const auto blend = [&](Complex one, Complex two, Complex identity)
            { return identity + lean * (w1 * (one - identity) + w2 * (two - identity)); };
            steer = { blend(oneWave.m00, twoWaves.m00, 1.0f), blend(oneWave.m01, twoWaves.m01, 0.0f),
                      blend(oneWave.m10, twoWaves.m10, 0.0f), blend(oneWave.m11, twoWaves.m11, 1.0f) };
        }

        // The steered prototype's covariance, and the mix from it to the target.
        const Matrix2 cov{ a, bb, std::conj(bb), dd };
        const Matrix2 steerH{ std::conj(steer.m00), std::conj(steer.m10), std::conj(steer.m01), std::conj(steer.m11) };
        const Matrix2 steered = steer * cov * steerH;
        const float sa = steered.m00.real(), sd = steered.m11.real();
        const Complex sb = steered.m01;
        // Where two waves are rendered each with its own response, the first mix
        // already gives them the head's covariance; the covariance is matched
        // only for what remains.
        const float trustSteer = (haveTwo ? bm.twoWeight : 0.0f) * (1.0f - bm.diffuseShare);
        const float covInfluence = influence * (1.0f - trustSteer);
        float targetLL, targetRR;
        Complex targetLR;
        {
            // What the model does not explain is rendered as the linear
            // decoder renders it: the prototype's covariance less its share of
            // the modelled waves.
            const float omniEnergy = plane(statePlane + 4)[k];
            float restLL = a, restRR = dd;
            Complex restLR = bb;
            float wavesLL = 0.0f, wavesRR = 0.0f;
            Complex wavesLR{};
            for (int d = 0; d < bm.directions; ++d)
            {
                const float power = bm.share[d] * omniEnergy;
                restLL -= power * std::norm(q[d][0]);
                restRR -= power * std::norm(q[d][1]);
                restLR -= power * q[d][0] * std::conj(q[d][1]);
                wavesLL += power * std::norm(h[d][0]);
                wavesRR += power * std::norm(h[d][1]);
                wavesLR += power * h[d][0] * std::conj(h[d][1]);
            }
            restLL = std::max(restLL, 0.0f);
            restRR = std::max(restRR, 0.0f);
            const float crossLimit = std::sqrt(restLL * restRR);
            if (std::abs(restLR) > crossLimit)
                restLR *= crossLimit / std::abs(restLR);
            targetLL = wavesLL + restLL;
            targetRR = wavesRR + restRR;
            targetLR = wavesLR + restLR;
        }
        const float p = covInfluence * targetLL + (1.0f - covInfluence) * sa;
        const float qq = covInfluence * targetRR + (1.0f - covInfluence) * sd;
        const Complex r = covInfluence * targetLR + (1.0f - covInfluence) * sb;
        const Mix t = mixFor(sa, sd, sb, p, qq, r);
        Matrix2 total = Matrix2{ t.t00, t.t01, t.t10, t.t11 } * steer;
        limitGain(total);
        plane(mixPlane + 0)[k] = total.m00.real();
        plane(mixPlane + 1)[k] = total.m00.imag();
        plane(mixPlane + 2)[k] = total.m01.real();
        plane(mixPlane + 3)[k] = total.m01.imag();
        plane(mixPlane + 4)[k] = total.m10.real();
        plane(mixPlane + 5)[k] = total.m10.imag();
        plane(mixPlane + 6)[k] = total.m11.real();
        plane(mixPlane + 7)[k] = total.m11.imag();
        interpolateAround(k);
    }
}

void ParametricDecoder::interpolateAround(int bin) noexcept
{
    for (const int odd : { bin - 1, bin + 1 })
    {
        if (odd < 1 || odd >= numBins)
            continue;
        const int next = std::min(odd + 1, numBins - 1);
        for (int m = 0; m < 8; ++m)
        {
            float* t = plane(mixPlane + m);
            t[odd] = 0.5f * (t[odd - 1] + t[next]);
        }
    }
}

// Per band: one plane wave and an isotropic remainder; two plane waves found in
// closed form in the covariance's two-dimensional signal subspace (the vectors
// of that subspace a plane wave could have made) and a remainder; weighed by how
// clearly a second wave stands out, and trusted as far as the model explains
// the covariance.
void ParametricDecoder::analyseBands(int phase) noexcept
{
    for (int b = phase; b < numBands; b += analysisInterval)
    {
        BandModel& bm = models[b];
        bm = BandModel{};
        // The band's covariance: the sum of its bins' smoothed ones.
        float c[10];
        for (int n = 0; n < 10; ++n)
        {
            const float* product = plane(productPlane + n);
            float sum = 0.0f;
            for (int k = bands[b].first; k < bands[b].end; ++k)
                sum += product[k];
            c[n] = sum;
        }
        const float s[4] = { 1.0f, dipoleWhitening, dipoleWhitening, dipoleWhitening };
        float r[4][4];
        int n = 0;
        for (int i = 0; i < 4; ++i)
            for (int j = i; j < 4; ++j)
            {
                r[i][j] = r[j][i] = c[n] * s[i] * s[j];
                ++n;
            }
        const float trace = r[0][0] + r[1][1] + r[2][2] + r[3][3];
        if (! (trace > 1.0e-30f) || ! std::isfinite(trace))
            continue;
        // Shares and fit depend on the shape alone: unit trace keeps the squares in range.
        for (auto& row : r)
            for (float& x : row)
                x /= trace;

        float lambda[4];
        float(&v)[4][4] = bands[b].basis;
        symmetricEigen4(r, lambda, v);
        for (float& l : lambda)
            l = std::max(l, 0.0f);

        // One wave.
        const float noise1 = (lambda[1] + lambda[2] + lambda[3]) / 3.0f;
        float u1[3];
        const float e1[4] = { v[0][0], v[1][0], v[2][0], v[3][0] };
        const bool haveOne = directionOf(e1, u1);
        const float power1 = haveOne ? std::max(0.0f, (lambda[0] - noiseBias * noise1) * 0.25f) : 0.0f;

        // Two waves: v = cos(psi) q1 + sin(psi) q2 in the subspace's frame where
        // the plane-wave form  -v0^2 + (v1^2 + v2^2 + v3^2) / 3  is diagonal.
        const float noise2 = (lambda[2] + lambda[3]) * 0.5f;
        const float e2[4] = { v[0][1], v[1][1], v[2][1], v[3][1] };
        const auto form = [](const float* x, const float* y) { return -x[0] * y[0] + (x[1] * y[1] + x[2] * y[2] + x[3] * y[3]) / 3.0f; };
        const float b00 = form(e1, e1), b01 = form(e1, e2), b11 = form(e2, e2);
        const float bm0 = 0.5f * (b00 + b11), bh = 0.5f * (b00 - b11);
        const float br = std::sqrt(bh * bh + b01 * b01);
        const float beta1 = bm0 + br, beta2 = bm0 - br;
        float ua[3] = {}, ub[3] = {}, powerA = 0.0f, powerB = 0.0f;
        bool haveTwo = false;
        if (beta1 > 0.0f && beta2 < 0.0f && lambda[1] > noise2)
        {
            // Eigenvectors of [[b00, b01], [b01, b11]].
            float q1[2] = { b01, beta1 - b00 };
            if (std::abs(q1[0]) + std::abs(q1[1]) < 1.0e-12f)
            {
                q1[0] = 1.0f;
                q1[1] = 0.0f;
            }
            const float qn = std::sqrt(q1[0] * q1[0] + q1[1] * q1[1]);
            q1[0] /= qn;
            q1[1] /= qn;
            const float q2[2] = { -q1[1], q1[0] };
            const float psi = std::atan(std::sqrt(-beta1 / beta2));
            const float cp = std::cos(psi), sp = std::sin(psi);
            float va[4], vb[4];
            for (int i = 0; i < 4; ++i)
            {
                const float along1 = e1[i] * q1[0] + e2[i] * q1[1];
                const float along2 = e1[i] * q2[0] + e2[i] * q2[1];
                va[i] = cp * along1 + sp * along2;
                vb[i] = cp * along1 - sp * along2;
            }
            if (directionOf(va, ua) && directionOf(vb, ub))
            {
                float aa[4], ab[4];
                planeWave(ua, aa);
                planeWave(ub, ab);
                const float g00 = 4.0f, g11 = 4.0f;
                float g01 = 0.0f;
                for (int i = 0; i < 4; ++i)
                    g01 += aa[i] * ab[i];
                const float det = g00 * g11 - g01 * g01;
                if (det > 0.5f) // the waves at least about 25 degrees apart
                {
                    // P = diag(Gram^-1 A^T (R - noise I) A Gram^-1).
                    float ra[4], rb[4];
                    for (int i = 0; i < 4; ++i)
                    {
                        ra[i] = rb[i] = 0.0f;
                        for (int j = 0; j < 4; ++j)
                        {
                            const float rij = r[i][j] - (i == j ? noise2 : 0.0f);
                            ra[i] += rij * aa[j];
                            rb[i] += rij * ab[j];
                        }
                    }
                    float x00 = 0.0f, x01 = 0.0f, x11 = 0.0f;
                    for (int i = 0; i < 4; ++i)
                    {
                        x00 += aa[i] * ra[i];
                        x01 += aa[i] * rb[i];
                        x11 += ab[i] * rb[i];
                    }
                    const float i00 = g11 / det, i01 = -g01 / det, i11 = g00 / det;
                    powerA = std::max(0.0f, i00 * (i00 * x00 + i01 * x01) + i01 * (i00 * x01 + i01 * x11));
                    powerB = std::max(0.0f, i01 * (i01 * x00 + i11 * x01) + i11 * (i01 * x01 + i11 * x11));
                    haveTwo = powerA + powerB > 0.0f;
                }
            }
        }

        // How clearly a second wave stands out of the remainder.
        const float standOut = haveTwo ? (lambda[1] - noise2) / (noise2 + 0.05f * lambda[0] + 1.0e-30f) : 0.0f;
        const float two = std::clamp((standOut - secondWaveFrom) / (secondWaveFully - secondWaveFrom), 0.0f, 1.0f);

        const float total1 = power1 + noise1, total2 = powerA + powerB + noise2;
        int d = 0;
        if (haveOne && total1 > 0.0f && two < 1.0f)
        {
            bm.near[d] = model->findNeighbours(u1[0], u1[1], u1[2]);
            harmonicsOf(u1, bm.harmonics[d]);
            bm.one = d;
            bm.share[d++] = (1.0f - two) * power1 / total1;
        }
        if (two > 0.0f && total2 > 0.0f)
        {
            bm.near[d] = model->findNeighbours(ua[0], ua[1], ua[2]);
            harmonicsOf(ua, bm.harmonics[d]);
            bm.twoA = d;
            bm.share[d++] = two * powerA / total2;
            bm.near[d] = model->findNeighbours(ub[0], ub[1], ub[2]);
            harmonicsOf(ub, bm.harmonics[d]);
            bm.twoB = d;
            bm.share[d++] = two * powerB / total2;
        }
        bm.twoWeight = two;
        bm.directions = d;
        bm.diffuseShare = (1.0f - two) * (total1 > 0.0f ? noise1 / total1 : 1.0f) + two * (total2 > 0.0f ? noise2 / total2 : 0.0f);

        // The model's covariance against the measured one.
        float modelled[4][4] = {};
        const auto addWave = [&](const float(&u)[3], float power)
        {
            float a[4];
            planeWave(u, a);
            for (int i = 0; i < 4; ++i)
                for (int j = 0; j < 4; ++j)
                    modelled[i][j] += power * a[i] * a[j];
        };
        if (two < 1.0f && haveOne)
            addWave(u1, (1.0f - two) * power1);
        if (two > 0.0f)
        {
            addWave(ua, two * powerA);
            addWave(ub, two * powerB);
        }
        const float noise = (1.0f - two) * noise1 + two * noise2;
        float residual = 0.0f, norm = 0.0f;
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
            {
                const float m = modelled[i][j] + (i == j ? noise : 0.0f);
                residual += (r[i][j] - m) * (r[i][j] - m);
                norm += r[i][j] * r[i][j];
            }
        const float misfit = norm > 0.0f ? std::sqrt(residual / norm) : 1.0f;
        bm.fit = std::clamp((untrustedMisfit - misfit) / (untrustedMisfit - trustedMisfit), 0.0f, 1.0f) *
                 std::clamp((1.0f - bm.diffuseShare) / (1.0f - diffuseShareTrusted), 0.0f, 1.0f);
        if (hopsSinceReset <= frameSize / hopSize)
            bm.fit = 0.0f;
    }
}
