#pragma once

// Helpers of the SOFA tests: a private temporary folder, small SOFA files written
// from CDL text with ncgen, and the folder of real measurement files.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef SFERAVOX_SOFA_DIR
#error "SFERAVOX_SOFA_DIR must name the folder of real SOFA files"
#endif
#ifndef SFERAVOX_NCGEN
#error "SFERAVOX_NCGEN must name the ncgen program"
#endif

namespace SofaTestUtils
{
inline std::string sofaPath(const std::string& name)
{
    return std::string(SFERAVOX_SOFA_DIR) + "/" + name;
}

// A folder of its own under the system's temporary folder, removed with everything
// in it when the object goes.
class TempDir
{
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "sferavox-sofa-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error("cannot make a temporary folder");
        path = pattern;
    }
    ~TempDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string file(const std::string& name) const { return (path / name).string(); }

    // Writes `cdl` and turns it into a netCDF-4 file with ncgen; returns its path,
    // or an empty text when ncgen refused the CDL.
    std::string makeSofa(const std::string& name, const std::string& cdl) const
    {
        const std::string cdlPath = file(name + ".cdl");
        const std::string sofa = file(name + ".sofa");
        std::ofstream(cdlPath) << cdl;
        const std::string command = std::string("'") + SFERAVOX_NCGEN + "' -k nc4 -o '" + sofa + "' '" + cdlPath + "'";
        if (std::system(command.c_str()) != 0)
            return {};
        return sofa;
    }

    void writeBytes(const std::string& name, const std::vector<char>& bytes) const
    {
        std::ofstream out(file(name), std::ios::binary);
        out.write(bytes.data(), (std::streamsize) bytes.size());
    }

private:
    std::filesystem::path path;
};

inline std::vector<char> readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Comma-separated CDL values.
template <typename T> std::string join(const std::vector<T>& values)
{
    std::ostringstream text;
    text.precision(9);
    for (size_t i = 0; i < values.size(); ++i)
    {
        text << (i > 0 ? ", " : "");
        if (values[i] != values[i])
            text << "NaN";
        else if (values[i] > std::numeric_limits<double>::max() || values[i] < -std::numeric_limits<double>::max())
            text << (values[i] > 0 ? "Infinity" : "-Infinity");
        else
            text << values[i];
    }
    return text.str();
}

// A SimpleFreeFieldHRIR file in CDL, valid as it stands; each field can be bent
// to make the one fault a test needs. Empty texts leave the item out.
struct SofaCdl
{
    int m = 2;
    int n = 4;
    int r = 2;
    bool unlimitedM = false;
    std::string extraDimensions;          // e.g. "\tMx = 5 ;\n"
    std::string conventions = "\"SOFA\""; // CDL value of :Conventions
    std::string sofaConventions = "\"SimpleFreeFieldHRIR\"";
    std::string samplingRate = "48000"; // "" for no Data.SamplingRate
    std::string irDeclaration = "double Data.IR(M, R, N)";
    std::vector<double> ir; // M x R x N values; default 0.01 * (index + 1)
    std::string positionDeclaration = "double SourcePosition(M, C)";
    std::vector<double> positions; // default (10 j, 5, 1.5) per measurement
    std::string positionType;      // CDL value of SourcePosition:Type, e.g. "\"cartesian\""
    std::string positionUnits;     // CDL value of SourcePosition:Units
    std::string delayDeclaration = "double Data.Delay(I, R)";
    std::string delays = "0, 0";
    bool withData = true;      // false: SourcePosition and Data.IR declared but never written
    bool withResponses = true; // false: Data.IR declared but never written
    std::string irAttributes;  // e.g. "\t\tData.IR:_FillValue = 0.5 ;\n"
    std::string extraVariables;
    bool textsAsStrings = false; // the text attributes as netCDF strings rather than characters

    std::string text() const
    {
        std::vector<double> irValues = ir;
        if (irValues.empty() && withData)
            for (int i = 0; i < m * r * n; ++i)
                irValues.push_back(0.01 * (i % 50 + 1));
        std::vector<double> positionValues = positions;
        if (positionValues.empty() && withData)
            for (int j = 0; j < m; ++j)
                positionValues.insert(positionValues.end(), { 10.0 * j, 5.0, 1.5 });

        std::ostringstream cdl;
        cdl << "netcdf fixture {\ndimensions:\n\tI = 1 ;\n\tC = 3 ;\n\tR = " << r << " ;\n\tE = 1 ;\n\tN = " << n << " ;\n";
        if (unlimitedM)
            cdl << "\tM = UNLIMITED ;\n";
        else
            cdl << "\tM = " << m << " ;\n";
        cdl << extraDimensions << "variables:\n";
        if (! positionDeclaration.empty())
            cdl << "\t" << positionDeclaration << " ;\n";
        const char* text = textsAsStrings ? "\t\tstring " : "\t\t";
        if (! positionDeclaration.empty() && ! positionType.empty())
            cdl << text << "SourcePosition:Type = " << positionType << " ;\n";
        if (! positionDeclaration.empty() && ! positionUnits.empty())
            cdl << text << "SourcePosition:Units = " << positionUnits << " ;\n";
        if (! irDeclaration.empty())
            cdl << "\t" << irDeclaration << " ;\n" << irAttributes;
        cdl << extraVariables;
        if (! samplingRate.empty())
            cdl << "\tdouble Data.SamplingRate(I) ;\n";
        if (! delayDeclaration.empty())
            cdl << "\t" << delayDeclaration << " ;\n";
        cdl << "\n// global attributes:\n";
        const char* global = textsAsStrings ? "\tstring " : "\t";
        if (! conventions.empty())
            cdl << global << ":Conventions = " << conventions << " ;\n";
        if (! sofaConventions.empty())
            cdl << global << ":SOFAConventions = " << sofaConventions << " ;\n";
        cdl << "data:\n";
        if (m > 0 && withData)
        {
            if (! positionDeclaration.empty())
                cdl << " SourcePosition = " << join(positionValues) << " ;\n";
            if (! irDeclaration.empty() && withResponses)
                cdl << " Data.IR = " << join(irValues) << " ;\n";
        }
        if (! samplingRate.empty())
            cdl << " Data.SamplingRate = " << samplingRate << " ;\n";
        if (! delayDeclaration.empty() && ! delays.empty())
            cdl << " Data.Delay = " << delays << " ;\n";
        cdl << "}\n";
        return cdl.str();
    }
};
} // namespace SofaTestUtils
