#include "tools/render/DemoScene.h"

#include "design/Sn3dEncoding.h"

#include <cmath>

namespace DemoScene
{
void encodeDirection(double azimuth, double elevation, float* g)
{
    double values[Sn3dEncoding::numChannels];
    Sn3dEncoding::encodeAngles(azimuth, elevation, values);
    for (int i = 0; i < 16; ++i)
        g[i] = (float) values[i];
}

namespace
{
constexpr double twoPi = 6.283185307179586;

// Deterministic noise so that every render of the demo is the same.
struct Noise
{
    uint32_t state = 0x12345678u;
    float next()
    {
        state = state * 1664525u + 1013904223u;
        return (float) ((double) (state >> 8) / 8388608.0 - 1.0);
    }
};

void addSource(juce::AudioBuffer<float>& scene, int sample, float value, double azimuth, double elevation)
{
    float g[16];
    encodeDirection(azimuth, elevation, g);
    for (int ch = 0; ch < 16; ++ch)
        scene.addSample(ch, sample, value * g[ch]);
}
} // namespace

juce::AudioBuffer<float> render()
{
    const int length = (int) (sampleRate * lengthSeconds);
    juce::AudioBuffer<float> scene(16, length);
    scene.clear();

    Noise noise;
    float lowState = 0.0f;
    const double degree = twoPi / 360.0;

    for (int i = 0; i < length; ++i)
    {
        const double t = (double) i / sampleRate;

        // Left (90 degrees): filtered noise bursts, four per second.
        const double burstPhase = std::fmod(t * 4.0, 1.0);
        const float burst = burstPhase < 0.12 ? (float) std::sin(burstPhase / 0.12 * twoPi * 0.5) : 0.0f;
        lowState += 0.3f * (noise.next() - lowState);
        addSource(scene, i, 0.25f * burst * lowState, 90.0 * degree, 0.0);

        // Front right (-30 degrees): a soft two-note tone, switching every second.
        const double note = std::fmod(t, 2.0) < 1.0 ? 440.0 : 554.37;
        addSource(scene, i, 0.12f * (float) std::sin(twoPi * note * t), -30.0 * degree, 0.0);

        // Circling the head once every six seconds, counter-clockwise seen from above:
        // a pulsed, bright tone.
        const double azimuth = std::fmod(t / 6.0, 1.0) * twoPi;
        const float pulse = (float) (0.5 + 0.5 * std::sin(twoPi * 3.0 * t));
        const float bright = (float) (std::sin(twoPi * 880.0 * t) + 0.3 * std::sin(twoPi * 2640.0 * t));
        addSource(scene, i, 0.15f * pulse * bright, azimuth, 0.0);

        // Above and behind (azimuth 180, elevation 45): a slow click train.
        const float click = std::fmod(t * 1.5, 1.0) < 0.002 ? 0.6f : 0.0f;
        addSource(scene, i, click, 180.0 * degree, 45.0 * degree);
    }

    // Headroom: the binaural rendering of several sources must not clip.
    scene.applyGain(0.5f);

    // Short fades so the file starts and ends without a click.
    const int fade = (int) (0.02 * sampleRate);
    for (int ch = 0; ch < 16; ++ch)
    {
        scene.applyGainRamp(ch, 0, fade, 0.0f, 1.0f);
        scene.applyGainRamp(ch, length - fade, fade, 1.0f, 0.0f);
    }
    return scene;
}
} // namespace DemoScene
