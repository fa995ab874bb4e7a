// SofaBench: how long reading a SOFA file and designing decoder filters from it
// take, in milliseconds of wall-clock time, for a real measurement set and for a
// synthetic set at the limits of the filter design.
//
// Reading is timed as the plug-in reads (in a child process) and in this process.
//
//   - FHK_HRIR_L2354.sofa from the shared measurement folder: 2354 measurements of
//     128 samples at 48 kHz, designed at 48 kHz (copied) and at 44.1 kHz (resampled).
//   - A synthetic file of 600 measurements of 51200 samples (about 250 MB of
//     float responses, just inside what the reader keeps), written on first use to the system's temporary folder and
//     left there for later runs; designed at its own rate and resampled.
//
// Build: cmake --build build --target SofaBench; run: build/bench/SofaBench
// (Google Benchmark arguments such as --benchmark_filter=Synthetic apply).

#include "design/FilterDesign.h"
#include "engine/Ambisonics.h"
#include "sofa/SofaReader.h"

#include <benchmark/benchmark.h>
#include <netcdf.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace
{
constexpr int syntheticMeasurements = 600;
constexpr int syntheticSamples = 51200;
constexpr unsigned syntheticRate = 48000;

std::string fhkPath()
{
    return std::string(SFERAVOX_SOFA_DIR) + "/FHK_HRIR_L2354.sofa";
}

std::string syntheticPath()
{
    return (std::filesystem::temp_directory_path() / "sferavox-bench-600x51200.sofa").string();
}

bool check(int status, const char* what)
{
    if (status != NC_NOERR)
        std::fprintf(stderr, "SofaBench: %s: %s\n", what, nc_strerror(status));
    return status == NC_NOERR;
}

// Directions spread evenly over the sphere, decaying noise responses with an
// onset that follows the direction, and per-measurement delays.
bool writeSyntheticFile(const std::string& path)
{
    const std::string partial = path + ".partial";
    int file = 0;
    if (! check(nc_create(partial.c_str(), NC_NETCDF4 | NC_CLOBBER, &file), "create"))
        return false;

    int dimI, dimC, dimR, dimN, dimM;
    bool ok = check(nc_def_dim(file, "I", 1, &dimI), "dim") && check(nc_def_dim(file, "C", 3, &dimC), "dim") &&
              check(nc_def_dim(file, "R", 2, &dimR), "dim") && check(nc_def_dim(file, "N", syntheticSamples, &dimN), "dim") &&
              check(nc_def_dim(file, "M", syntheticMeasurements, &dimM), "dim");

    int positionVar = 0, irVar = 0, rateVar = 0, delayVar = 0;
    const int positionDims[2] = { dimM, dimC };
    const int irDims[3] = { dimM, dimR, dimN };
    const int delayDims[2] = { dimM, dimR };
    ok = ok && check(nc_def_var(file, "SourcePosition", NC_DOUBLE, 2, positionDims, &positionVar), "var") &&
         check(nc_def_var(file, "Data.IR", NC_FLOAT, 3, irDims, &irVar), "var") &&
         check(nc_def_var(file, "Data.SamplingRate", NC_DOUBLE, 1, &dimI, &rateVar), "var") &&
         check(nc_def_var(file, "Data.Delay", NC_DOUBLE, 2, delayDims, &delayVar), "var") &&
         check(nc_put_att_text(file, NC_GLOBAL, "Conventions", 4, "SOFA"), "att") &&
         check(nc_put_att_text(file, NC_GLOBAL, "SOFAConventions", 19, "SimpleFreeFieldHRIR"), "att") && check(nc_enddef(file), "enddef");

    std::vector<double> positions((size_t) syntheticMeasurements * 3), delays((size_t) syntheticMeasurements * 2);
    const double golden = Ambisonics::pi * (3.0 - std::sqrt(5.0));
    for (int j = 0; j < syntheticMeasurements; ++j)
    {
        const double z = 1.0 - 2.0 * (j + 0.5) / syntheticMeasurements;
        positions[(size_t) j * 3] = std::fmod(j * golden * 180.0 / Ambisonics::pi, 360.0) - 180.0;
        positions[(size_t) j * 3 + 1] = std::asin(z) * 180.0 / Ambisonics::pi;
        positions[(size_t) j * 3 + 2] = 1.2;
        delays[(size_t) j * 2] = j % 7;
        delays[(size_t) j * 2 + 1] = j % 11;
    }
    const double rate = syntheticRate;
    ok = ok && check(nc_put_var_double(file, positionVar, positions.data()), "positions") &&
         check(nc_put_var_double(file, rateVar, &rate), "rate") && check(nc_put_var_double(file, delayVar, delays.data()), "delays");

    std::mt19937 rng(5);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::vector<float> pair((size_t) 2 * syntheticSamples);
    for (int j = 0; ok && j < syntheticMeasurements; ++j)
    {
        for (int ear = 0; ear < 2; ++ear)
        {
            const int onset = 20 + (j * 13 + ear * 17) % 60;
            for (int i = 0; i < syntheticSamples; ++i)
                pair[(size_t) (ear * syntheticSamples + i)] =
                    i < onset ? 0.0f : 0.5f * noise(rng) * std::exp(-(float) (i - onset) / 6000.0f);
        }
        const size_t start[3] = { (size_t) j, 0, 0 };
        const size_t count[3] = { 1, 2, (size_t) syntheticSamples };
        ok = check(nc_put_vara_float(file, irVar, start, count, pair.data()), "responses");
    }

    ok = check(nc_close(file), "close") && ok;
    if (ok)
        std::filesystem::rename(partial, path);
    return ok;
}

const std::string& syntheticFile()
{
    static const std::string path = []
    {
        const std::string p = syntheticPath();
        if (! std::filesystem::exists(p))
        {
            std::fprintf(stderr, "SofaBench: writing %s (about 250 MB) ...\n", p.c_str());
            if (! writeSyntheticFile(p))
                return std::string();
        }
        return p;
    }();
    return path;
}

void readFile(benchmark::State& state, const std::string& path, bool inChild = true)
{
    SofaReader::setReadInChildProcess(inChild);
    if (path.empty())
    {
        state.SkipWithError("no file");
        return;
    }
    for (auto _ : state)
    {
        HrirSet set;
        if (readSofaFile(path, set) != 0)
        {
            state.SkipWithError("the file was refused");
            return;
        }
        benchmark::DoNotOptimize(set.getImpulseResponses());
    }
    SofaReader::setReadInChildProcess(true);
}

void designFrom(benchmark::State& state, const std::string& path, int rate, CustomDesign method = CustomDesign::classic, int order = 3)
{
    HrirSet set;
    if (path.empty() || readSofaFile(path, set) != 0)
    {
        state.SkipWithError("the file was refused");
        return;
    }
    for (auto _ : state)
    {
        DecoderFilterDesigner designer; // allocates its buffers per design, as the engine does
        if (designer.design(set, rate, order, method) != DecoderFilterDesigner::designed)
        {
            state.SkipWithError("the design failed");
            return;
        }
        benchmark::DoNotOptimize(designer.getFilters());
        state.counters["taps"] = designer.getLength();
    }
}

void BM_ReadFhk(benchmark::State& state)
{
    readFile(state, fhkPath());
}
void BM_ReadFhkInThisProcess(benchmark::State& state)
{
    readFile(state, fhkPath(), false);
}
void BM_DesignFhkAt48000(benchmark::State& state)
{
    designFrom(state, fhkPath(), 48000);
}
void BM_DesignFhkAt44100(benchmark::State& state)
{
    designFrom(state, fhkPath(), 44100);
}
// Magnitude least squares (the default for custom sets) at the set's own rate
// and converted, for the Lebedev grid of 2354 directions and the smaller real sets.
void BM_DesignFhkMagLsAt48000(benchmark::State& state)
{
    designFrom(state, fhkPath(), 48000, CustomDesign::magnitudeLs);
}
void BM_DesignFhkMagLsAt48000FirstOrder(benchmark::State& state)
{
    designFrom(state, fhkPath(), 48000, CustomDesign::magnitudeLs, 1);
}
void BM_DesignFhkMagLsAt44100(benchmark::State& state)
{
    designFrom(state, fhkPath(), 44100, CustomDesign::magnitudeLs);
}
void BM_DesignMitMagLsAt48000(benchmark::State& state)
{
    designFrom(state, std::string(SFERAVOX_SOFA_DIR) + "/MIT_KEMAR_normal_pinna.sofa", 48000, CustomDesign::magnitudeLs);
}
void BM_DesignCipicMagLsAt48000(benchmark::State& state)
{
    designFrom(state, std::string(SFERAVOX_SOFA_DIR) + "/CIPIC_subject_003_hrir_final.sofa", 48000, CustomDesign::magnitudeLs);
}
void BM_ReadSynthetic(benchmark::State& state)
{
    readFile(state, syntheticFile());
}
void BM_ReadSyntheticInThisProcess(benchmark::State& state)
{
    readFile(state, syntheticFile(), false);
}
void BM_DesignSyntheticAt48000(benchmark::State& state)
{
    designFrom(state, syntheticFile(), 48000);
}
void BM_DesignSyntheticAt44100(benchmark::State& state)
{
    designFrom(state, syntheticFile(), 44100);
}
} // namespace

BENCHMARK(BM_ReadFhk)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadFhkInThisProcess)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DesignFhkAt48000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DesignFhkAt44100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DesignFhkMagLsAt48000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_DesignFhkMagLsAt48000FirstOrder)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_DesignFhkMagLsAt44100)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_DesignMitMagLsAt48000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_DesignCipicMagLsAt48000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ReadSynthetic)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ReadSyntheticInThisProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_DesignSyntheticAt48000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_DesignSyntheticAt44100)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

BENCHMARK_MAIN();
