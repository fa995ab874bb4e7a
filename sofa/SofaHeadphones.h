#pragma once

#include "design/HeadphoneCorrection.h"

#include <string>

// Headphone corrections from SOFA files of headphone responses
// ("SimpleHeadphoneIR"), and the one entry point for any correction file.
//
// Threads: plain functions; any thread but the audio thread (they read files,
// start the SOFA reader's helper and allocate).
namespace SofaHeadphones
{
// Reads the file with readHeadphoneSofaFile and makes one filter per ear: the
// power mean over its measurements of their magnitude spectra, as a
// minimum-phase response at the file's rate (HeadphoneImport::importMeasurementMean).
// Returns an empty text and fills `out`, or says why and leaves `out` alone.
std::string importSofa(const std::string& path, HeadphoneCorrection& out);

// A file of any of the four forms by its name: .sofa (any case) as above,
// anything else as HeadphoneImport::importFile reads it.
std::string importFile(const std::string& path, HeadphoneCorrection& out);
} // namespace SofaHeadphones
