/*
 * Picks the importer for a headphone correction file by its extension, reading SOFA files into a
 * temporary set that is then averaged into the correction.
 */
#include "sofa/SofaHeadphones.h"

#include "design/HeadphoneImport.h"
#include "sofa/SofaReader.h"

#include <cctype>

namespace SofaHeadphones
{
std::string importSofa(const std::string& path, HeadphoneCorrection& out)
{
    HrirSet set;
    SofaReadError error = SofaReadError::none;
    SofaReadDetails details;
    // The details let the text name the convention the file really has.
    if (readHeadphoneSofaFile(path, set, &error, &details) != 0)
        return describeSofaReadError(error, details);
    return HeadphoneImport::importMeasurementMean(set.getImpulseResponses(), set.getNumMeasurements(), set.getNumSamples(),
                                                  (double) set.getSampleRate(), HeadphoneImport::nameFromPath(path), out);
}

std::string importFile(const std::string& path, HeadphoneCorrection& out)
{
    const size_t dot = path.find_last_of('.');
    const size_t slash = path.find_last_of('/');
    // A dot before the last slash belongs to a folder: "/a.b/x" has no extension, "/a.b/x.SOFA"
    // gives "SOFA".
    std::string extension = dot == std::string::npos || (slash != std::string::npos && dot < slash) ? "" : path.substr(dot + 1);
    // tolower is undefined for negative char values, hence the cast.
    for (auto& c : extension)
        c = (char) std::tolower((unsigned char) c);
    return extension == "sofa" ? importSofa(path, out) : HeadphoneImport::importFile(path, out);
}
} // namespace SofaHeadphones
