/*
 * Builds up one scene in two parallel forms: ambiX channels in the time domain and ear signals as
 * spectra. addPlaneWave() feeds both from the same signal, direction and gain, so they describe
 * the same field, and since contributions simply add, whole mixes can be summed as well. ear()
 * transforms back to samples on demand.
 */
#include "SceneMix.h"

#include <algorithm>
#include <stdexcept>

SceneMix::SceneMix(const SceneHead& measuredHead, int samples)
    : head(&measuredHead), length(samples), fft(&SceneFft::ofSize(SceneFft::goodSize(samples + measuredHead.getLength())))
{
    for (auto& channel : channels)
        channel.assign((size_t) length, 0.0);
    for (auto& spectrum : earSpectra)
        spectrum.assign((size_t) fft->getBins(), Complex());
    // Scratch space, overwritten by each addPlaneWave() call.
    signalSpectrum.resize((size_t) fft->getBins());
    responseSpectrum.resize((size_t) fft->getBins());
}

void SceneMix::addPlaneWave(const std::vector<double>& signal, int direction, double gain)
{
    const int used = std::min(length, (int) signal.size());
    const auto& d = head->direction(direction);
    const auto harmonics = SceneHarmonics::evaluate(d[0], d[1], d[2]);
    for (size_t c = 0; c < channels.size(); ++c)
    {
        const double weight = gain * harmonics[c];
        auto& channel = channels[c];
        for (int i = 0; i < used; ++i)
            channel[(size_t) i] += weight * signal[(size_t) i];
    }

    // Cut to the same samples as the channels; this one transform serves both ears.
    fft->forward(signal.data(), used, signalSpectrum.data());
    for (int e = 0; e < 2; ++e)
    {
        fft->forward(head->response(direction, e), head->getLength(), responseSpectrum.data());
        auto& spectrum = earSpectra[(size_t) e];
        for (size_t k = 0; k < spectrum.size(); ++k)
            spectrum[k] += gain * signalSpectrum[k] * responseSpectrum[k];
    }
}

void SceneMix::add(const SceneMix& other)
{
    // Heads are compared by address, so an equal head stored elsewhere is refused. The same head
    // and length also mean the same FFT size, which lets the spectra add bin by bin.
    if (other.head != head || other.length != length)
        throw std::logic_error("SceneMix::add: mixes of different heads or lengths");
    for (size_t c = 0; c < channels.size(); ++c)
        for (size_t i = 0; i < channels[c].size(); ++i)
            channels[c][i] += other.channels[c][i];
    for (size_t e = 0; e < earSpectra.size(); ++e)
        for (size_t k = 0; k < earSpectra[e].size(); ++k)
            earSpectra[e][k] += other.earSpectra[e][k];
}

std::vector<double> SceneMix::ear(int e) const
{
    std::vector<double> full((size_t) fft->getSize());
    fft->inverse(earSpectra[(size_t) e].data(), full.data());
    full.resize((size_t) length);
    return full;
}
