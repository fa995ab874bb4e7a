#pragma once

#include "design/HeadphoneCorrection.h"

#include <string>
#include <vector>

// Headphone correction files read into a HeadphoneCorrection:
// - a parametric preset: "Preamp: -6.2 dB" and lines such as
//   "Filter 1: ON PK Fc 105 Hz Gain -3.2 dB Q 0.70" (types PK, LS/LSC, HS/HSC;
//   a shelf without a Q gets 1/sqrt(2); OFF filters are skipped);
// - a graphic preset: "GraphicEQ: 20 -1.2; 21 -1.3; ..." and an optional preamp;
// - a WAV file holding the correction's impulse response (mono for both ears,
//   stereo left and right; 8..384 kHz; at most 1 s), kept as its minimum-phase
//   response of at most maxImpulseTaps taps per ear.
// Text files are UTF-8 (a byte-order mark allowed), with LF or CRLF line ends,
// blank lines and lines starting with '#' (comments), at most maxTextFileBytes.
// SOFA files of headphone responses are read in sofa/ (SofaHeadphones.h).
//
// Every function returns an empty text and fills `out` on success; otherwise it
// leaves `out` alone and says why (naming the line of a text file).
//
// Threads: plain functions; any thread but the audio thread (they allocate and
// read files).
namespace HeadphoneImport
{
constexpr size_t maxTextFileBytes = size_t{ 1 } << 20;
// 1 s of 384 kHz stereo in 64-bit samples, and room for other chunks.
constexpr size_t maxWavFileBytes = size_t{ 8 } << 20;
constexpr double maxImpulseSeconds = 1.0;

// `name` is the correction's name (see nameFromPath).
std::string importParametric(const std::string& bytes, const std::string& name, HeadphoneCorrection& out);
std::string importGraphic(const std::string& bytes, const std::string& name, HeadphoneCorrection& out);
// Parametric or graphic, whichever the text holds.
std::string importText(const std::string& bytes, const std::string& name, HeadphoneCorrection& out);
std::string importWav(const std::string& bytes, const std::string& name, HeadphoneCorrection& out);

// A correction from responses at `sampleRate`: one (both ears) or two (left,
// right), each at most maxImpulseSeconds; what importWav and the SOFA import
// share.
std::string importImpulseResponse(const std::vector<std::vector<double>>& responses, double sampleRate, const std::string& name,
                                  HeadphoneCorrection& out);

// The correction of headphones from several measurements of their responses,
// `responses` holding measurements x 2 ears x `samples` at `sampleRate`: per ear
// the power mean of the measurements' magnitude spectra (so their delays do not
// matter), smoothed over a sixth of an octave and inverted relative to the mean
// level of both ears from 200 Hz to 2 kHz, within +12/-20 dB, fully from 50 Hz
// to 16 kHz and fading to no change at 25 Hz and 20 kHz; as a minimum-phase
// response. The bounds of importImpulseResponse.
std::string importMeasurementMean(const float* responses, int measurements, int samples, double sampleRate, const std::string& name,
                                  HeadphoneCorrection& out);

// A file by its name: .wav (any case) must be a WAV file; anything else a text
// preset. The name is the file's name without folder and extension.
std::string importFile(const std::string& path, HeadphoneCorrection& out);

// The file name without folders and extension, cut to a valid name.
std::string nameFromPath(const std::string& path);

// Reads at most `limit` bytes of a regular file; false (with a reason) when it
// is missing, not a regular file or larger.
bool readWholeFile(const std::string& path, size_t limit, std::string& bytes, std::string& error);
} // namespace HeadphoneImport
