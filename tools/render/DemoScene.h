#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

// A short third-order ambiX scene (ACN, SN3D, 16 channels) made from a few
// synthetic sources at known directions, one of them circling the head.
namespace DemoScene
{
constexpr double sampleRate = 48000.0;
constexpr double lengthSeconds = 12.0;

// Real SN3D spherical harmonics up to order 3 in ACN order for a direction given
// by azimuth (from the front toward the left) and elevation, in radians.
void encodeDirection(double azimuth, double elevation, float* gains16);

juce::AudioBuffer<float> render();
} // namespace DemoScene
