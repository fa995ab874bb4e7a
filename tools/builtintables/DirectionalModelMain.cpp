// sferavox-directional-model: builds the directional model of the measured head
// the built-in filter sets are designed from (the model the parametric decoder
// renders with) and writes resources/hrtfs/builtin-directional.bin with its
// checksum and a README.
//
// Threads: single-threaded from start to end.

#include "Sha256.h"
#include "ToolFiles.h"
#include "design/DirectionalHrtfsDesign.h"
#include "engine/Ambisonics.h"
#include "engine/DirectionalHrtfsFile.h"
#include "sofa/SofaReader.h"

#include <Eigen/Core>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace
{
namespace fs = std::filesystem;

const char* const modelFileName = "builtin-directional.bin";
const char* const checksumFileName = "builtin-directional.sha256";
const char* const readmeFileName = "README.md";

const char* const usage = R"(Usage: sferavox-directional-model [--sofa PATH] [--out DIR] [--check]

Builds the directional model of the measured head that the built-in filter sets
are designed from, as the parametric decoder renders it (engine/
DirectionalHrtfs.h): per measured direction its unit vector, both ears'
magnitude responses and the interaural delay, and the head's diffuse-field
covariance. The set is read as the plug-in reads a custom SOFA file and built by
design/DirectionalHrtfsDesign, so the model equals a custom set's of the same
file within the stored precision. Writes
  DIR/builtin-directional.bin     the model (format in engine/DirectionalHrtfsFile.h)
  DIR/builtin-directional.sha256  its checksum, as sha256sum prints it
  DIR/README.md                   source, licence, format and the model's figures

Options:
  --sofa PATH   measured HRIRs (default: ../shared/sofa/FHK_HRIR_L2354.sofa
                relative to the project root)
  --out DIR     output folder (default: resources/hrtfs in the project root)
  --check       build into a temporary folder and compare with the files in DIR:
                exit status 0 when identical, 1 otherwise. Writes nothing in DIR.
  -h, --help    this text
)";

struct Options
{
    std::string sofaPath;
    std::string outputDirectory;
    bool check = false;
};

// Returns -1 to go on, otherwise the exit status.
int parseArguments(int argc, char** argv, Options& options)
{
    const fs::path root = SFERAVOX_PROJECT_ROOT;
    options.sofaPath = (root / ".." / "shared" / "sofa" / "FHK_HRIR_L2354.sofa").lexically_normal().string();
    options.outputDirectory = (root / "resources" / "hrtfs").string();
    for (int i = 1; i < argc; ++i)
    {
        const std::string argument = argv[i];
        if (argument == "-h" || argument == "--help")
        {
            std::fputs(usage, stdout);
            return 0;
        }
        if (argument == "--sofa" || argument == "--out")
        {
            if (i + 1 >= argc)
            {
                std::fprintf(stderr, "%s needs a value\n", argument.c_str());
                return 2;
            }
            (argument == "--sofa" ? options.sofaPath : options.outputDirectory) = argv[++i];
        }
        else if (argument == "--check")
            options.check = true;
        else
        {
            std::fprintf(stderr, "unknown option %s (see --help)\n", argument.c_str());
            return 2;
        }
    }
    return -1;
}

// The directions nearest to the horizontal plane at an azimuth.
int findDirection(const DirectionalHrtfs& model, double azimuthDegrees)
{
    const double azimuth = azimuthDegrees * Ambisonics::pi / 180.0;
    const auto found = model.findNeighbours((float) std::cos(azimuth), (float) std::sin(azimuth), 0.0f);
    return found.index[0];
}

std::string makeReadme(const DirectionalHrtfs& model, size_t fileSize)
{
    const int left = findDirection(model, 90.0), right = findDirection(model, -90.0);
    const int front = findDirection(model, 0.0), back = findDirection(model, 180.0);
    const auto coherence = [&model](int k)
    {
        const float* d = model.diffuse.data() + (size_t) k * 4;
        return std::hypot(d[2], d[3]) / std::sqrt(d[0] * d[1]);
    };
    const auto binOf = [&model](double hertz)
    { return std::min(model.numFrequencies - 1, (int) std::lround(hertz / model.frequencyStep)); };
    char figures[1024];
    std::snprintf(figures, sizeof(figures),
                  "- %d directions, %d frequencies every %.4g Hz (0 to %.5g Hz; the measurement holds up to %.5g Hz);\n"
                  "- %zu bytes; the parsed model holds %zu bytes with its lookup;\n"
                  "- interaural delay (left ear's arrival less the right ear's): %.0f µs on the left (90°), %.0f µs on the right "
                  "(-90°), %.1f µs in front, %.1f µs behind;\n"
                  "- diffuse-field interaural coherence: %.2f at %.0f Hz, %.2f at %.0f Hz, %.3f at %.0f Hz, %.3f at %.0f Hz.\n",
                  model.numDirections, model.numFrequencies, model.frequencyStep, (model.numFrequencies - 1) * model.frequencyStep,
                  model.highestFrequency, fileSize, model.getBytes(), model.interauralDelays[(size_t) left] * 1.0e6,
                  model.interauralDelays[(size_t) right] * 1.0e6, model.interauralDelays[(size_t) front] * 1.0e6,
                  model.interauralDelays[(size_t) back] * 1.0e6, coherence(binOf(190.0)), binOf(190.0) * model.frequencyStep,
                  coherence(binOf(375.0)), binOf(375.0) * model.frequencyStep, coherence(binOf(3000.0)),
                  binOf(3000.0) * model.frequencyStep, coherence(binOf(8000.0)), binOf(8000.0) * model.frequencyStep);

    std::ostringstream text;
    text << R"(# Built-in directional model

`builtin-directional.bin` is the directional model of the measured head the
built-in filter sets are designed from, as the parametric decoder renders it
(engine/DirectionalHrtfs.h): per measured direction its unit vector, the
magnitude response of both ears and the interaural delay, and the head's
diffuse-field covariance between the ears. The plug-in embeds the file
(engine/BuiltInDirectionalData.S) and parses it once (engine/
BuiltInDirectionalHrtfs.h); a file that does not parse gives no model rather
than a wrong one. `builtin-directional.sha256` is its checksum as `sha256sum`
prints it. The three files are written by `sferavox-directional-model`
(tools/builtintables); do not edit them by hand.

## Source and licence

Built from the Neumann KU100 dummy-head HRIR set of FH Köln (now TH Köln),
B. Bernschütz, "A Spherical Far Field HRIR/HRTF Compilation of the Neumann KU 100",
AIA/DAGA 2013: `FHK_HRIR_L2354.sofa`, 2354 directions on a Lebedev grid, 128 taps
at 48 kHz, licensed CC BY-SA 3.0. `builtin-directional.bin` is derived from it
and is shared under the same licence, CC BY-SA 3.0 (see NOTICE at the project
root).

## Method

The set is read as the plug-in reads a custom SOFA file and built by
design/DirectionalHrtfsDesign, as a custom set's model is:

- magnitudes: |DFT| of each response, 256 points at 48 kHz (187.5 Hz apart);
- interaural delay: the onset delays' difference plus the responses' own delay,
  from the slope of the phase of H_left H_right* between 200 Hz and 1.5 kHz;
- diffuse covariance: the mean over the sphere of |H_left|^2, |H_right|^2 and
  H_left H_right*, each direction weighted by the grid's quadrature weight.

## Format

Little-endian; the layout is described in engine/DirectionalHrtfsFile.h. A
header (magic `SVXDHRTF`, version 1, size, CRC-32, counts, frequency step and
highest frequency), then the directions, interaural delays and diffuse
covariance as float32, then the magnitudes: whole steps of 1/256 dB (floored at
-120 dB), coded without loss as Rice-coded residuals of a prediction from the
previous frequency or from a similar earlier response.

## Figures

)";
    text << figures;
    text << R"(
## Regenerating

```sh
cmake --build build --target sferavox-directional-model
build/tools/builtintables/sferavox-directional-model           # rewrites this folder
build/tools/builtintables/sferavox-directional-model --check   # exit 0 if the committed files are reproduced exactly
```

The build is deterministic: one thread, FFTs and linear algebra on fixed, scalar
code paths, no fused multiply-add.
)";
    return text.str();
}

struct Output
{
    std::vector<uint8_t> model;
    std::string checksum;
    std::string readme;
};

std::string writeOutput(const fs::path& directory, const Output& output)
{
    std::error_code error;
    fs::create_directories(directory, error);
    if (auto problem = ToolFiles::replaceFile(directory / modelFileName, output.model.data(), output.model.size()); ! problem.empty())
        return problem;
    if (auto problem = ToolFiles::replaceFile(directory / checksumFileName, output.checksum.data(), output.checksum.size());
        ! problem.empty())
        return problem;
    return ToolFiles::replaceFile(directory / readmeFileName, output.readme.data(), output.readme.size());
}

int runCheck(const fs::path& committed, const Output& output)
{
    std::error_code error;
    const auto folder = ToolFiles::makeTemporaryFolder("sferavox-directional-model");
    if (! folder)
    {
        std::fprintf(stderr, "check failed: cannot make a temporary folder\n");
        return 1;
    }
    const fs::path temporary = *folder;
    const auto problem = writeOutput(temporary, output);
    int status = 0;
    for (const char* name : { modelFileName, checksumFileName, readmeFileName })
    {
        const auto fresh = ToolFiles::readFile(temporary / name);
        const auto old = ToolFiles::readFile(committed / name);
        if (! problem.empty() || ! fresh)
        {
            std::fprintf(stderr, "check failed: %s\n", problem.empty() ? "cannot read back the fresh files" : problem.c_str());
            status = 1;
            break;
        }
        if (! old)
        {
            std::fprintf(stderr, "check failed: %s is missing\n", (committed / name).c_str());
            status = 1;
        }
        else if (*fresh != *old)
        {
            std::fprintf(stderr, "check failed: %s is not what the build gives; run sferavox-directional-model to regenerate it\n",
                         (committed / name).c_str());
            status = 1;
        }
    }
    fs::remove_all(temporary, error);
    if (status == 0)
        std::printf("check passed: %s is reproduced exactly\n", (committed / modelFileName).c_str());
    return status;
}
} // namespace

int main(int argc, char** argv)
{
    Options options;
    const int parsed = parseArguments(argc, argv, options);
    if (parsed >= 0)
        return parsed;

    const auto start = std::chrono::steady_clock::now();
    // Fixed blocking of the matrix products (and so their rounding) on every machine.
    Eigen::setCpuCacheSizes(32 * 1024, 256 * 1024, 2 * 1024 * 1024);
    // The plug-in's reader, in this process: the same set a custom file gives.
    SofaReader::setReadInChildProcess(false);

    HrirSet set;
    SofaReadError readError = SofaReadError::none;
    SofaReadDetails details;
    if (readSofaFile(options.sofaPath, set, &readError, &details) != 0)
    {
        std::fprintf(stderr, "error: cannot read %s: %s\n", options.sofaPath.c_str(), describeSofaReadError(readError, details).c_str());
        return 1;
    }
    DirectionalHrtfsDesign::Result result = DirectionalHrtfsDesign::Result::nothingUsable;
    const auto model = DirectionalHrtfsDesign::build(set, &result);
    if (model == nullptr)
    {
        std::fprintf(stderr, "error: %s gives no directional model (%s)\n", options.sofaPath.c_str(),
                     result == DirectionalHrtfsDesign::Result::outOfMemory ? "out of memory" : "nothing usable");
        return 1;
    }

    Output output;
    output.model = DirectionalHrtfsFile::write(*model);
    if (output.model.empty())
    {
        std::fprintf(stderr, "error: the model cannot be stored\n");
        return 1;
    }
    // The file must give back what was built, within its precision.
    const auto parsedBack = DirectionalHrtfsFile::read(output.model.data(), output.model.size());
    if (! parsedBack.isUsable() || parsedBack.numDirections != model->numDirections || parsedBack.diffuse != model->diffuse ||
        parsedBack.interauralDelays != model->interauralDelays || parsedBack.directions != model->directions)
    {
        std::fprintf(stderr, "error: the stored model does not read back\n");
        return 1;
    }
    for (size_t i = 0; i < model->magnitudes.size(); ++i)
        if (DirectionalHrtfsFile::stepsOfMagnitude(parsedBack.magnitudes[i]) !=
            DirectionalHrtfsFile::stepsOfMagnitude(model->magnitudes[i]))
        {
            std::fprintf(stderr, "error: magnitude %zu does not read back\n", i);
            return 1;
        }

    output.checksum = computeSha256Hex(output.model.data(), output.model.size()) + "  " + modelFileName + "\n";
    output.readme = makeReadme(*model, output.model.size());
    std::printf("Model of %s: %d directions x %d frequencies, %zu bytes stored, %zu bytes in memory (%.2f s)\n", options.sofaPath.c_str(),
                model->numDirections, model->numFrequencies, output.model.size(), model->getBytes(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());

    const fs::path outputDirectory = options.outputDirectory;
    if (options.check)
        return runCheck(outputDirectory, output);
    const auto problem = writeOutput(outputDirectory, output);
    if (! problem.empty())
    {
        std::fprintf(stderr, "error: %s\n", problem.c_str());
        return 1;
    }
    std::printf("Wrote %s, %s and %s\n", (outputDirectory / modelFileName).c_str(), checksumFileName, readmeFileName);
    return 0;
}
