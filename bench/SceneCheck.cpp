// SceneCheck: how close the engine's binaural decoders come to what a measured
// head hears, scene by scene, independent of the decoders' own code.
//
// Each scene is a set of plane waves from directions of a measured HRIR set
// (read with netCDF directly, not through the plug-in's SOFA reader). The
// scene is encoded to ambiX with SceneHarmonics' own closed forms and rendered
// through BinauralEngine exactly as the plug-in's audio path plays it (the
// built-in table of the order, blocks of 512, 16 channel buffers); the truth is
// every plane wave convolved with its direction's measured responses. After
// lining the two up (one lag per scene and decoder, from the cross-correlation
// of both ears) and leaving out the first 0.2 s while the engine settles, the
// rendered ears are compared with the true ones in third-octave bands: level,
// ILD over the whole signal and frame by frame, and interaural coherence.
//
// Threads: a single-threaded program. Every object here (the engines, the FFTs,
// the mixes) is made and used on the main thread only.
//
// Build: cmake --build build --target SceneCheck
// Run:   build/bench/SceneCheck [--quick] [--markdown] [--scenes a,b] [--sofa FILE]

#include "SceneHead.h"
#include "SceneMetrics.h"
#include "SceneMix.h"
#include "SceneSignals.h"

#include "engine/Ambisonics.h"
#include "engine/BinauralEngine.h"
#include "engine/BuiltInFilters.h"
#include "engine/DecoderFilters.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef SFERAVOX_SOFA_DIR
#define SFERAVOX_SOFA_DIR "../shared/sofa"
#endif

namespace
{
using SceneMetrics::Figures;
using SceneSignals::Random;

constexpr int sampleRate = 48000;
constexpr int blockSize = 512;
constexpr int maxLag = 2000;
constexpr int settleSamples = sampleRate / 5; // the startup set fades out, the parametric analysis settles
// Silence played after each scene, so the rendered signal covers the scene's
// last sample at the latest lag searched.
constexpr int renderTail = 4096;

//==============================================================================
struct Column
{
    DecoderMode mode;
    int order;
    const char* label;
};

// The parametric decoder plays first- and second-order input only.
constexpr Column columns[] = {
    { DecoderMode::linear, 1, "linear O1" },         { DecoderMode::linear, 2, "linear O2" },
    { DecoderMode::linear, 3, "linear O3" },         { DecoderMode::parametric, 1, "parametric O1" },
    { DecoderMode::parametric, 2, "parametric O2" },
};
constexpr int numColumns = (int) std::size(columns);

struct Settings
{
    int length = 3 * sampleRate; // samples per scene
    int singleDirections = 24;
    int pairs = 12;
    int speechSets = 6;
    int diffuseSources = 300;
    int tailDirections = 200;

    static Settings quick()
    {
        Settings s;
        s.length = sampleRate + settleSamples;
        s.singleDirections = 6;
        s.pairs = 2;
        s.speechSets = 1;
        s.diffuseSources = 100;
        s.tailDirections = 60;
        return s;
    }
};

struct Rendered
{
    std::array<std::vector<float>, 2> ears;
    bool parametricPlayed = false; // what the engine said at the end
};

// The scene's ambiX signal at `column`'s order through a fresh engine, as the
// plug-in plays it: the built-in table of the order loaded for 48 kHz, blocks
// of 512 samples, 16 channel buffers with the channels above the order silent.
Rendered render(const SceneMix& mix, const Column& column)
{
    auto engine = std::make_unique<BinauralEngine>();
    const int slot = BuiltInFilters::stellhornFirstOrder + column.order - 1;
    const float* table = BuiltInFilters::table(BuiltInFilters::bandForRate(sampleRate), slot);
    if (engine->loadDecoderFilters(HrirSource::BuiltIn, sampleRate, table, DecoderFilters::tableLength) != 0)
        throw std::runtime_error("the engine refused the built-in table of order " + std::to_string(column.order));
    engine->setDecoderOrder(column.order);
    engine->setDecoderMode(column.mode);

    const int channelCount = Ambisonics::channelsForOrder(column.order);
    const int length = mix.getLength(), total = length + renderTail;
    std::vector<std::vector<float>> inputs((size_t) BinauralEngine::maxChannels, std::vector<float>((size_t) blockSize, 0.0f));
    std::array<const float*, BinauralEngine::maxChannels> pointers{};
    for (size_t c = 0; c < inputs.size(); ++c)
        pointers[c] = inputs[c].data();

    Rendered out;
    for (auto& ear : out.ears)
        ear.assign((size_t) total, 0.0f);
    for (int position = 0; position < total; position += blockSize)
    {
        const int n = std::min(blockSize, total - position);
        for (int c = 0; c < channelCount; ++c)
        {
            const auto& channel = mix.ambix(c);
            for (int i = 0; i < n; ++i)
                inputs[(size_t) c][(size_t) i] = position + i < length ? (float) channel[(size_t) (position + i)] : 0.0f;
        }
        engine->process(pointers.data(), out.ears[0].data() + position, out.ears[1].data() + position, channelCount, n);
    }
    out.parametricPlayed = engine->isParametricPlaying();
    return out;
}

//==============================================================================
// One scene's figures in every column: the mean over its instances (the
// directions or draws it is made of), each column's rendering aligned by one lag
// found over all instances together.
struct SceneResult
{
    std::string title;
    std::array<Figures, numColumns> figures{};
    std::array<int, numColumns> lags{};
    std::array<bool, numColumns> parametricPlayed{}; // in every instance
    int instances = 0;
};

class SceneEvaluation
{
public:
    SceneEvaluation(const SceneMetrics::Bands& analysisBands, int samples) : bands(analysisBands), length(samples)
    {
        for (auto& sums : correlations)
            sums.assign(2 * maxLag + 1, 0.0);
    }

    void add(const SceneMix& mix)
    {
        Instance instance;
        const auto left = mix.ear(0), right = mix.ear(1);
        instance.truth = std::make_unique<SceneMetrics::BandAnalysis>(bands, left.data(), right.data(), settleSamples, length);
        const SceneMetrics::CorrelationTarget targets[2] = { { left.data(), settleSamples, length, maxLag },
                                                             { right.data(), settleSamples, length, maxLag } };
        for (int c = 0; c < numColumns; ++c)
        {
            instance.rendered[(size_t) c] = render(mix, columns[c]);
            for (int e = 0; e < 2; ++e)
                targets[e].accumulate(instance.rendered[(size_t) c].ears[(size_t) e].data(), correlations[(size_t) c]);
        }
        instances.push_back(std::move(instance));
    }

    SceneResult finish(const std::string& title) const
    {
        SceneResult result;
        result.title = title;
        result.instances = (int) instances.size();
        std::vector<double> aligned[2];
        for (int c = 0; c < numColumns; ++c)
        {
            const int lag = SceneMetrics::bestLag(correlations[(size_t) c], maxLag);
            result.lags[(size_t) c] = lag;
            result.parametricPlayed[(size_t) c] = ! instances.empty();
            Figures sum;
            for (const auto& instance : instances)
            {
                result.parametricPlayed[(size_t) c] = result.parametricPlayed[(size_t) c] && instance.rendered[(size_t) c].parametricPlayed;
                for (int e = 0; e < 2; ++e)
                {
                    const auto& rendered = instance.rendered[(size_t) c].ears[(size_t) e];
                    aligned[e].assign((size_t) length, 0.0);
                    for (int n = settleSamples; n < length; ++n)
                        aligned[e][(size_t) n] = rendered[(size_t) (n + lag)];
                }
                const SceneMetrics::BandAnalysis analysis(bands, aligned[0].data(), aligned[1].data(), settleSamples, length);
                const Figures figures = SceneMetrics::compare(analysis, *instance.truth);
                sum.levelDb += figures.levelDb;
                sum.ildDb += figures.ildDb;
                sum.frameIldDb += figures.frameIldDb;
                sum.coherence += figures.coherence;
            }
            const double count = std::max<double>(1.0, (double) instances.size());
            result.figures[(size_t) c] = { sum.levelDb / count, sum.ildDb / count, sum.frameIldDb / count, sum.coherence / count };
        }
        return result;
    }

private:
    struct Instance
    {
        std::unique_ptr<SceneMetrics::BandAnalysis> truth;
        std::array<Rendered, numColumns> rendered;
    };

    const SceneMetrics::Bands& bands;
    int length;
    std::array<std::vector<double>, numColumns> correlations;
    std::vector<Instance> instances;
};

//==============================================================================
struct Context
{
    const SceneHead& head;
    Settings settings;
    std::optional<SceneMix> diffuse; // made once, shared by the scenes that play it

    const SceneMix& diffuseField()
    {
        if (! diffuse)
        {
            // Equal power from a near-uniform subset of the grid, the whole field
            // as loud as one unit source.
            diffuse.emplace(head, settings.length);
            Random random(404);
            const auto directions = head.spread(settings.diffuseSources);
            const double gain = 1.0 / std::sqrt((double) directions.size());
            for (const int d : directions)
                diffuse->addPlaneWave(SceneSignals::pinkNoise(settings.length, sampleRate, random.nextSeed()), d, gain);
        }
        return *diffuse;
    }

    // A measured direction drawn uniformly over the sphere, other than those in `taken`.
    int drawDirection(Random& random, std::vector<int>& taken) const
    {
        for (;;)
        {
            const int d = head.nearest(random.direction());
            if (std::find(taken.begin(), taken.end(), d) == taken.end())
            {
                taken.push_back(d);
                return d;
            }
        }
    }
};

// Every direction on its own, from evenly spread ones; the same directions and
// signals as the source in the diffuse field.
constexpr uint64_t singleSourceSeed = 101;

void oneSource(Context& context, SceneEvaluation& evaluation)
{
    Random random(singleSourceSeed);
    for (const int d : context.head.spread(context.settings.singleDirections))
    {
        SceneMix mix(context.head, context.settings.length);
        mix.addPlaneWave(SceneSignals::pinkNoise(context.settings.length, sampleRate, random.nextSeed()), d);
        evaluation.add(mix);
    }
}

// Sets of `count` simultaneous sources on distinct random directions, each
// signal made by `makeSignal` from its own seed.
template <typename MakeSignal>
void simultaneousSources(Context& context, SceneEvaluation& evaluation, uint64_t seed, int sets, int count, MakeSignal makeSignal)
{
    Random random(seed);
    for (int set = 0; set < sets; ++set)
    {
        SceneMix mix(context.head, context.settings.length);
        std::vector<int> taken;
        for (int s = 0; s < count; ++s)
            mix.addPlaneWave(makeSignal(random.nextSeed()), context.drawDirection(random, taken));
        evaluation.add(mix);
    }
}

void twoSources(Context& context, SceneEvaluation& evaluation)
{
    simultaneousSources(context, evaluation, 202, context.settings.pairs, 2,
                        [&](uint64_t seed) { return SceneSignals::pinkNoise(context.settings.length, sampleRate, seed); });
}

void fourSpeechSources(Context& context, SceneEvaluation& evaluation)
{
    simultaneousSources(context, evaluation, 303, context.settings.speechSets, 4,
                        [&](uint64_t seed) { return SceneSignals::speechLike(context.settings.length, sampleRate, seed); });
}

void diffuseField(Context& context, SceneEvaluation& evaluation)
{
    evaluation.add(context.diffuseField());
}

// The single sources over the diffuse field, 0 dB direct to diffuse: each a
// unit source over the unit field.
void sourceInDiffuseField(Context& context, SceneEvaluation& evaluation)
{
    Random random(singleSourceSeed);
    for (const int d : context.head.spread(context.settings.singleDirections))
    {
        SceneMix mix = context.diffuseField();
        mix.addPlaneWave(SceneSignals::pinkNoise(context.settings.length, sampleRate, random.nextSeed()), d);
        evaluation.add(mix);
    }
}

void twoVoices(Context& context, SceneEvaluation& evaluation)
{
    Random random(606);
    SceneMix mix(context.head, context.settings.length);
    mix.addPlaneWave(SceneSignals::speechLike(context.settings.length, sampleRate, random.nextSeed()), context.head.nearestTo(30.0, 0.0));
    mix.addPlaneWave(SceneSignals::speechLike(context.settings.length, sampleRate, random.nextSeed()), context.head.nearestTo(-40.0, 0.0));
    evaluation.add(mix);
}

// A talker 30 degrees to the right in a synthetic room: the direct sound, 20
// early reflections as image sources would give them (5..40 ms late, from
// random measured directions, attenuated by a wall and the longer path) and a
// late tail from evenly spread directions, each direction's part the speech
// through an independent exponentially decaying noise (RT60 0.6 s, from 30 ms),
// as loud in all as the direct sound. Every part is a plane wave of its own.
void reverberantSpeech(Context& context, SceneEvaluation& evaluation)
{
    const auto& head = context.head;
    const int length = context.settings.length;
    Random random(707);
    const auto speech = SceneSignals::speechLike(length, sampleRate, random.nextSeed());
    SceneMix mix(head, length);
    mix.addPlaneWave(speech, head.nearestTo(-30.0, 0.0));

    const double directMetres = 2.0, speedOfSound = 343.0, wallGain = 0.8;
    std::vector<int> taken;
    std::vector<double> delayed((size_t) length);
    for (int r = 0; r < 20; ++r)
    {
        const double delaySeconds = random.uniform(0.005, 0.040);
        const int delay = (int) std::lround(delaySeconds * sampleRate);
        const double gain = wallGain * directMetres / (directMetres + speedOfSound * delaySeconds);
        std::fill(delayed.begin(), delayed.end(), 0.0);
        std::copy(speech.begin(), speech.end() - delay, delayed.begin() + delay);
        mix.addPlaneWave(delayed, context.drawDirection(random, taken), gain);
    }

    const double rt60 = 0.6;
    const int tailStart = (int) std::lround(0.030 * sampleRate), onset = (int) std::lround(0.005 * sampleRate);
    const int tailLength = tailStart + (int) std::lround(1.2 * rt60 * sampleRate); // to -72 dB
    std::vector<double> envelope((size_t) tailLength, 0.0);
    double envelopeEnergy = 0.0;
    for (int i = tailStart; i < tailLength; ++i)
    {
        const double t = (double) (i - tailStart) / sampleRate;
        const double fadeIn = i - tailStart < onset ? 0.5 - 0.5 * std::cos(3.14159265358979323846 * (i - tailStart) / onset) : 1.0;
        envelope[(size_t) i] = fadeIn * std::pow(10.0, -3.0 * t / rt60);
        envelopeEnergy += envelope[(size_t) i] * envelope[(size_t) i];
    }
    const auto directions = head.spread(context.settings.tailDirections);
    const double scale = 1.0 / std::sqrt(envelopeEnergy * (double) directions.size());

    auto& fft = SceneFft::ofSize(SceneFft::goodSize(length + tailLength));
    std::vector<SceneFft::Complex> speechSpectrum((size_t) fft.getBins()), spectrum((size_t) fft.getBins());
    fft.forward(speech.data(), length, speechSpectrum.data());
    std::vector<double> response((size_t) tailLength), part((size_t) fft.getSize());
    for (const int d : directions)
    {
        for (int i = 0; i < tailLength; ++i)
            response[(size_t) i] = scale * envelope[(size_t) i] * random.gaussian();
        fft.forward(response.data(), tailLength, spectrum.data());
        for (size_t k = 0; k < spectrum.size(); ++k)
            spectrum[k] *= speechSpectrum[k];
        fft.inverse(spectrum.data(), part.data());
        mix.addPlaneWave(part, d); // the first `length` samples
    }
    evaluation.add(mix);
}

struct SceneDefinition
{
    const char* key;
    const char* title;
    void (*build)(Context&, SceneEvaluation&);
};

constexpr SceneDefinition scenes[] = {
    { "one", "one source", oneSource },
    { "two", "two sources", twoSources },
    { "speech4", "four speech-like sources", fourSpeechSources },
    { "diffuse", "diffuse field", diffuseField },
    { "source-diffuse", "source in diffuse field", sourceInDiffuseField },
    { "voices", "two voices, dry", twoVoices },
    { "reverb", "reverberant speech", reverberantSpeech },
};

//==============================================================================
struct FigureRow
{
    const char* name;
    double Figures::*value;
    int decimals;
};

constexpr FigureRow figureRows[] = {
    { "level error, dB", &Figures::levelDb, 2 },
    { "ILD error, dB", &Figures::ildDb, 2 },
    { "per-frame ILD error, dB", &Figures::frameIldDb, 2 },
    { "coherence error", &Figures::coherence, 3 },
};

std::string formatNumber(double value, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof(text), "%.*f", decimals, value);
    return text;
}

void printTable(const std::vector<SceneResult>& results, bool markdown)
{
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> header = { "scene | figure" };
    for (const auto& column : columns)
        header.push_back(column.label);
    for (const auto& result : results)
        for (const auto& figure : figureRows)
        {
            std::vector<std::string> row = { result.title + " | " + figure.name };
            for (const auto& figures : result.figures)
                row.push_back(formatNumber(figures.*figure.value, figure.decimals));
            rows.push_back(row);
        }

    if (markdown)
    {
        std::printf("| Scene | Figure |");
        for (size_t c = 1; c < header.size(); ++c)
            std::printf(" %s |", header[c].c_str());
        std::printf("\n| --- | --- |");
        for (size_t c = 1; c < header.size(); ++c)
            std::printf(" ---: |");
        std::printf("\n");
        for (const auto& row : rows)
        {
            std::printf("| %s |", row[0].c_str()); // "scene | figure" splits into the two cells
            for (size_t c = 1; c < row.size(); ++c)
                std::printf(" %s |", row[c].c_str());
            std::printf("\n");
        }
        return;
    }

    std::vector<size_t> widths(header.size());
    for (size_t c = 0; c < header.size(); ++c)
    {
        widths[c] = header[c].size();
        for (const auto& row : rows)
            widths[c] = std::max(widths[c], row[c].size());
    }
    const auto printRow = [&](const std::vector<std::string>& row)
    {
        std::printf("%-*s", (int) widths[0], row[0].c_str());
        for (size_t c = 1; c < row.size(); ++c)
            std::printf("  %*s", (int) widths[c], row[c].c_str());
        std::printf("\n");
    };
    printRow(header);
    std::string rule;
    for (size_t c = 0; c < widths.size(); ++c)
        rule += std::string(widths[c] + (c == 0 ? 0 : 2), '-');
    std::printf("%s\n", rule.c_str());
    for (const auto& row : rows)
        printRow(row);
}

void printLags(const std::vector<SceneResult>& results, bool markdown)
{
    std::printf(markdown ? "\nAlignment lags (samples), instances per scene:\n\n" : "\nalignment lags (samples), instances per scene:\n");
    for (const auto& result : results)
    {
        std::printf(markdown ? "- %s:" : "  %s:", result.title.c_str());
        for (size_t c = 0; c < result.lags.size(); ++c)
            std::printf(" %s %d%s", columns[c].label, result.lags[c], c + 1 < result.lags.size() ? "," : "");
        std::printf("; %d\n", result.instances);
    }
}

// A parametric column that the engine played through the linear decoder
// measures the linear decoder again: said so under the table.
void printDecoderNotes(const std::vector<SceneResult>& results)
{
    for (int c = 0; c < numColumns; ++c)
    {
        if (columns[c].mode != DecoderMode::parametric)
            continue;
        int linearScenes = 0;
        for (const auto& result : results)
            linearScenes += result.parametricPlayed[(size_t) c] ? 0 : 1;
        if (linearScenes > 0)
            std::printf("\n%s: the engine played the linear decoder in %d of %d scenes (it reported no parametric output)",
                        columns[c].label, linearScenes, (int) results.size());
    }
    std::printf("\n");
}

//==============================================================================
void printUsage(std::FILE* stream)
{
    std::fprintf(stream, "usage: SceneCheck [--quick] [--markdown] [--scenes KEY,KEY,...] [--sofa FILE]\n"
                         "  --quick        shorter signals and fewer directions (seconds instead of minutes)\n"
                         "  --markdown     print the table as markdown\n"
                         "  --scenes LIST  run only these scenes, of:");
    for (const auto& scene : scenes)
        std::fprintf(stream, " %s", scene.key);
    std::fprintf(stream, "\n  --sofa FILE    the measured head (default %s/FHK_HRIR_L2354.sofa)\n", SFERAVOX_SOFA_DIR);
}

struct Options
{
    bool quick = false;
    bool markdown = false;
    std::string sofaPath = std::string(SFERAVOX_SOFA_DIR) + "/FHK_HRIR_L2354.sofa";
    std::vector<const SceneDefinition*> chosen;
};

// Nothing when the arguments are not understood (the reason printed).
std::optional<Options> parseOptions(int argc, char** argv)
{
    Options options;
    std::string sceneList;
    for (int i = 1; i < argc; ++i)
    {
        const std::string argument = argv[i];
        const bool hasValue = i + 1 < argc;
        if (argument == "--quick")
            options.quick = true;
        else if (argument == "--markdown")
            options.markdown = true;
        else if (argument == "--sofa" && hasValue)
            options.sofaPath = argv[++i];
        else if (argument == "--scenes" && hasValue)
            sceneList = argv[++i];
        else
        {
            std::fprintf(stderr, "SceneCheck: %s %s\n",
                         argument == "--sofa" || argument == "--scenes" ? "missing value after" : "unknown option", argument.c_str());
            return std::nullopt;
        }
    }
    if (sceneList.empty())
    {
        for (const auto& scene : scenes)
            options.chosen.push_back(&scene);
        return options;
    }
    std::stringstream keys(sceneList);
    std::string key;
    while (std::getline(keys, key, ','))
    {
        const auto* found = std::find_if(std::begin(scenes), std::end(scenes), [&](const SceneDefinition& s) { return key == s.key; });
        if (found == std::end(scenes))
        {
            std::fprintf(stderr, "SceneCheck: no scene \"%s\"\n", key.c_str());
            return std::nullopt;
        }
        if (std::find(options.chosen.begin(), options.chosen.end(), found) == options.chosen.end())
            options.chosen.push_back(found);
    }
    return options;
}

bool allFinite(const SceneResult& result)
{
    for (const auto& figures : result.figures)
        for (const auto& row : figureRows)
            if (! std::isfinite(figures.*row.value))
                return false;
    return true;
}
} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0)
        {
            printUsage(stdout);
            return 0;
        }
    const auto options = parseOptions(argc, argv);
    if (! options)
    {
        printUsage(stderr);
        return 2;
    }

    try
    {
        const auto started = std::chrono::steady_clock::now();
        const auto seconds = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(); };
        const SceneHead head = SceneHead::read(options->sofaPath);
        if (head.getSampleRate() != sampleRate)
            throw std::runtime_error(options->sofaPath + ": measured at " + formatNumber(head.getSampleRate(), 0) +
                                     " Hz; the scenes are rendered at 48000 Hz");

        Context context{ head, options->quick ? Settings::quick() : Settings(), std::nullopt };
        const SceneMetrics::Bands bands(sampleRate);
        std::printf("SceneCheck: %s, %d directions, %d taps; %.1f s per scene, compared from %.1f s on%s\n\n", options->sofaPath.c_str(),
                    head.getNumDirections(), head.getLength(), (double) context.settings.length / sampleRate,
                    (double) settleSamples / sampleRate, options->quick ? " (quick)" : "");

        std::vector<SceneResult> results;
        bool finite = true;
        for (const auto* scene : options->chosen)
        {
            SceneEvaluation evaluation(bands, context.settings.length);
            scene->build(context, evaluation);
            results.push_back(evaluation.finish(scene->title));
            finite = finite && allFinite(results.back());
            std::fprintf(stderr, "SceneCheck: %s done at %.1f s\n", scene->title, seconds());
        }

        printTable(results, options->markdown);
        printLags(results, options->markdown);
        printDecoderNotes(results);
        std::printf("\nrun time %.1f s\n", seconds());
        if (! finite)
        {
            std::fprintf(stderr, "SceneCheck: a figure is not a finite number\n");
            return 1;
        }
        return 0;
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "SceneCheck: %s\n", e.what());
        return 1;
    }
}
