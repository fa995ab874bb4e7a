// sferavox-render: renders an ambiX file (or a built-in demo scene) to binaural
// stereo through the same processor that hosts load.

#include "engine/Ambisonics.h"
#include "loudness/LoudnessMeter.h"
#include "processor/ParameterTable.h"
#include "processor/SferavoxProcessor.h"
#include "sofa/SofaHeadphones.h"
#include "tools/render/DemoScene.h"
#include "tools/render/FlacInput.h"
#include "tools/render/OrientationPath.h"
#include "tools/render/OutputFile.h"
#include "tools/render/PcmInput.h"
#include "tools/render/StateFile.h"
#include "tools/render/WavFloatHeader.h"
#include "tools/render/WholeNumber.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <type_traits>
#include <unistd.h>
#include <vector>

namespace
{
// Printed to stdout when help is asked for. The ranges and defaults quoted here are stated a
// second time, in parseArguments and in the initial values of Options, so a change to one has to
// be made in the other.
const char* const usage = R"(Usage: sferavox-render [options] [INPUT] [-o OUTPUT]

Renders an ambiX file (WAV, AIFF or FLAC; ACN channel order, SN3D; 4, 9, 16,
25, 36, 49 or 64 channels for order 1 to 7) to a 2-channel binaural WAV at the
same sample rate. A file of 6, 11, 18, 27, 38, 51 or 66 channels holds the field
and, in its last two channels, a head-locked stereo pair, which reaches the ears
as it is (not turned, not decoded; only the gain applies). The output is
time-aligned with the input (the plug-in's 512-sample latency is removed) and
has the same length. Without INPUT a built-in demo scene is rendered: its ambiX
source is written as sferavox-demo-ambix.wav next to the output, which defaults
to sferavox-demo-binaural.wav.

Options:
  -o, --output FILE   output WAV (default: INPUT name with "-binaural.wav")
  --yaw DEG           turn the field, -180..180 degrees (as the yaw knob)
  --pitch DEG         -180..180 degrees (as the pitch knob)
  --roll DEG          -180..180 degrees (as the roll knob)
  --orientation FILE  turn the head over time as FILE says (below); not together
                      with --yaw, --pitch or --roll
  --width PCT         0..100 percent (default 100)
  --gain DB           -90..10 dB (default 0)
  --bass off|3|6|9    bass boost in dB (default off)
  --order 1..7        use only the channels of this order (default: from the channel count)
  --headlocked on|off play the head-locked pair of a file that has one (default on)
  --filters NAME      stellhorn (default), youtube or facebook
  --decoder NAME      linear (default) or parametric; the parametric decoder plays
                      first- and second-order input, orders 3 to 7 play linear
  --sofa FILE         design the filters from this SOFA HRTF set (SimpleFreeFieldHRIR),
                      as the plug-in's custom SOFA choice does; overrides --filters
  --design magls|classic
                      how a SOFA set is designed: magnitude least squares (default)
                      or classic; without a SOFA set it changes nothing
  --state FILE        start from a saved plug-in state: the chunk a host stores or
                      its XML text; the options given beside it win
  --headphone-eq FILE correct the headphones with FILE: a parametric preset
                      (ParametricEQ.txt), a "GraphicEQ:" text, a WAV impulse
                      response or a SOFA file of headphone responses
                      (SimpleHeadphoneIR); replaces a state's correction
  --normalise LUFS    scale the output to this integrated loudness, -70..0 (also
                      --normalize); the true peak stays under the ceiling
  --true-peak-ceiling DBTP
                      -20..3 (default -1 with --normalise); lowers the output where
                      its true peak would exceed it; 16- and 24-bit output is
                      lowered further rather than clip
  --block N           processing block size 1..65536 (default 512)
  --bits float|16|24  output sample format (default float)
  -q, --quiet         no progress bar
  -h, --help          this text
  --version           print the version and exit

At the end the renderer prints the output's integrated loudness, loudness range,
true peak and sample peak. A 16- or 24-bit output that clips is reported with the
number of clipped samples, the peaks and the gain that would have avoided it.

An orientation file is CSV text with one row per line: seconds,yaw,pitch,roll,
the angles in degrees as the knobs take them (any finite value; 450 is 90):

  # turn to the left, look up a little, turn back
  seconds,yaw,pitch,roll
  0,0,0,0
  2,90,0,0
  2.5,90,10,0
  4,0,0,0

Between rows each angle moves evenly the short way round (170 to -170 passes
180). Before the first row the first holds, after the last the last. Times must
not decrease; a time given twice jumps there. The engine glides every change, as
it does a knob's. A first line without any digit is a header; lines starting
with # and blank lines are skipped; CRLF line ends and spaces around the numbers
are fine. A line that is not four finite numbers ends the run before anything is
written, naming the file and the line. Limits: 256 MiB, 10000000 rows, 4096
bytes of text a line.
)";

struct Options
{
    juce::String input, output;
    juce::String sofa;        // as typed; empty for the built-in filters
    juce::String orientation; // as typed; empty for the fixed angles
    juce::String fixedAngle;  // the first of --yaw, --pitch and --roll given
    // Per parameter, in its unit (--yaw, --width, ... of ParameterTable).
    std::array<double, ParameterTable::numParameters> knobs = []
    {
        std::array<double, ParameterTable::numParameters> defaults{};
        for (size_t i = 0; i < defaults.size(); ++i)
            defaults[i] = ParameterTable::entries[i].unitDefault;
        return defaults;
    }();
    // Which of them the command line gave: only those override a --state.
    std::array<bool, ParameterTable::numParameters> knobGiven{};
    int bass = 0;
    int order = 0;
    int filterType = Stellhorn;
    DecoderMode decoder = DecoderMode::linear;
    int design = 0;      // custom sets: 0 magnitude least squares, 1 classic
    int headLocked = -1; // a 6/11/18-channel file's pair: -1 as the file (and state) say, 0 off, 1 on
    bool bassGiven = false, filtersGiven = false, decoderGiven = false, designGiven = false;
    juce::String state;                    // as typed; empty for none
    juce::String headphoneEq;              // as typed; empty for none (or the state's)
    std::optional<double> normalise;       // integrated loudness to reach, LUFS
    std::optional<double> truePeakCeiling; // dBTP
    int blockSize = 512;
    int bits = 32;
    bool quiet = false;
    bool version = false; // print the version and stop
};

// Thrown by the argument parsing and caught in main. An empty message is the request for help,
// which exits with 0; any other message is printed and exits with 2.
struct UsageError
{
    juce::String message;
};

// The shortest text that reads back as the same number, whatever the locale: 44100.0 gives
// "44100". to_chars writes no terminating zero, so the length is passed on explicitly; 32
// characters are enough for any double in this form.
juce::String numberText(double value)
{
    char text[32];
    const auto end = std::to_chars(text, text + sizeof(text), value).ptr;
    return juce::String(text, (size_t) (end - text));
}

// Both bounds are included, so `--width 100` passes and `--width 100.5` throws. The message
// repeats the text as it was typed.
double parseNumber(const juce::String& option, const juce::String& text, double low, double high)
{
    const auto value = parseWhole<double>(text.toStdString());
    if (! value || *value < low || *value > high)
        throw UsageError{ option + " expects a number from " + numberText(low) + " to " + numberText(high) + ", got \"" + text + "\"" };
    return *value;
}

int parseWholeNumber(const juce::String& option, const juce::String& text, int low, int high)
{
    const auto value = parseWhole<int>(text.toStdString());
    if (! value || *value < low || *value > high)
        throw UsageError{ option + " expects a whole number from " + juce::String(low) + " to " + juce::String(high) + ", got \"" + text +
                          "\"" };
    return *value;
}

// The parameter that a command-line option sets, or -1.
int knobOptionIndex(const juce::String& arg)
{
    for (int i = 0; i < ParameterTable::numParameters; ++i)
        if (arg == ParameterTable::entries[(size_t) i].renderOption)
            return i;
    return -1;
}

// The 0..1 value of an option's number.
float knobParameter(const Options& options, int index)
{
    return ParameterTable::toParameter(ParameterTable::entries[(size_t) index].unit, options.knobs[(size_t) index]);
}

Options parseArguments(const juce::StringArray& args)
{
    Options options;
    for (int i = 0; i < args.size(); ++i)
    {
        const auto arg = args[i];
        auto value = [&]() -> juce::String
        {
            if (i + 1 >= args.size())
                throw UsageError{ arg + " needs a value" };
            return args[++i];
        };

        if (arg == "-h" || arg == "--help")
            throw UsageError{};
        else if (arg == "--version")
        {
            // Like --help: whatever else the line holds is not looked at.
            options.version = true;
            return options;
        }
        else if (arg == "-o" || arg == "--output")
        {
            options.output = value();
            if (options.output.isEmpty())
                throw UsageError{ arg + " needs a file name" };
        }
        else if (const int index = knobOptionIndex(arg); index >= 0)
        {
            const auto& entry = ParameterTable::entries[(size_t) index];
            options.knobs[(size_t) index] = parseNumber(arg, value(), entry.minimum, entry.maximum);
            options.knobGiven[(size_t) index] = true;
            if (entry.unit == ParameterTable::Unit::degrees && options.fixedAngle.isEmpty())
                options.fixedAngle = arg;
        }
        else if (arg == "--orientation")
        {
            options.orientation = value();
            if (options.orientation.isEmpty())
                throw UsageError{ arg + " needs a file name" };
        }
        else if (arg == "--bass")
        {
            const auto v = value();
            if (v == "off" || v == "0")
                options.bass = 0;
            else if (v == "3")
                options.bass = 1;
            else if (v == "6")
                options.bass = 2;
            else if (v == "9")
                options.bass = 3;
            else
                throw UsageError{ "--bass expects off, 3, 6 or 9, got \"" + v + "\"" };
            options.bassGiven = true;
        }
        else if (arg == "--order")
            options.order = parseWholeNumber(arg, value(), 1, Ambisonics::maxOrder);
        else if (arg == "--filters")
        {
            const auto v = value().toLowerCase();
            if (v == "stellhorn")
                options.filterType = Stellhorn;
            else if (v == "youtube")
                options.filterType = Youtube360;
            else if (v == "facebook")
                options.filterType = Facebook360;
            else
                throw UsageError{ "--filters expects stellhorn, youtube or facebook, got \"" + v + "\"" };
            options.filtersGiven = true;
        }
        else if (arg == "--decoder")
        {
            const auto v = value();
            if (v.equalsIgnoreCase("linear"))
                options.decoder = DecoderMode::linear;
            else if (v.equalsIgnoreCase("parametric"))
                options.decoder = DecoderMode::parametric;
            else
                throw UsageError{ "--decoder expects linear or parametric, got \"" + v + "\"" };
            options.decoderGiven = true;
        }
        else if (arg == "--design")
        {
            const auto v = value();
            if (v.equalsIgnoreCase("magls"))
                options.design = 0;
            else if (v.equalsIgnoreCase("classic"))
                options.design = 1;
            else
                throw UsageError{ "--design expects magls or classic, got \"" + v + "\"" };
            options.designGiven = true;
        }
        else if (arg == "--headlocked")
        {
            const auto v = value();
            if (v.equalsIgnoreCase("on"))
                options.headLocked = 1;
            else if (v.equalsIgnoreCase("off"))
                options.headLocked = 0;
            else
                throw UsageError{ "--headlocked expects on or off, got \"" + v + "\"" };
        }
        else if (arg == "--state")
        {
            options.state = value();
            if (options.state.isEmpty())
                throw UsageError{ arg + " needs a file name" };
        }
        else if (arg == "--headphone-eq")
        {
            options.headphoneEq = value();
            if (options.headphoneEq.isEmpty())
                throw UsageError{ arg + " needs a file name" };
        }
        else if (arg == "--normalise" || arg == "--normalize")
            options.normalise = parseNumber(arg, value(), -70.0, 0.0);
        else if (arg == "--true-peak-ceiling")
            options.truePeakCeiling = parseNumber(arg, value(), -20.0, 3.0);
        else if (arg == "--sofa")
        {
            options.sofa = value();
            if (options.sofa.isEmpty())
                throw UsageError{ arg + " needs a file name" };
        }
        else if (arg == "--block")
            options.blockSize = parseWholeNumber(arg, value(), 1, 65536);
        else if (arg == "--bits")
        {
            const auto v = value();
            if (v == "float" || v == "32")
                options.bits = 32;
            else if (v == "16" || v == "24")
                options.bits = v.getIntValue();
            else
                throw UsageError{ "--bits expects float, 16 or 24, got \"" + v + "\"" };
        }
        else if (arg == "-q" || arg == "--quiet")
            options.quiet = true;
        else if (arg.startsWith("-") && arg != "-")
            throw UsageError{ "unknown option " + arg };
        else if (arg.isEmpty())
            throw UsageError{ "an input file name is empty" };
        else if (options.input.isEmpty())
            options.input = arg;
        else
            throw UsageError{ "more than one input file given" };
    }
    if (options.orientation.isNotEmpty() && options.fixedAngle.isNotEmpty())
        throw UsageError{ "--orientation and " + options.fixedAngle + " cannot be used together: the file gives every angle" };
    return options;
}

// Prints the message and returns the exit status, so that a caller can write `return fail(...)`.
// The int functions below share this convention: 0 to go on, anything else is handed up unchanged
// until main returns it.
int fail(const juce::String& message)
{
    std::fprintf(stderr, "sferavox-render: %s\n", message.toRawUTF8());
    return 1;
}

// Does not touch the exit status: a run that only warned still ends with 0.
void warn(const juce::String& message)
{
    std::fprintf(stderr, "sferavox-render: warning: %s\n", message.toRawUTF8());
}

juce::String countOf(long long count, const char* one, const char* many)
{
    return juce::String(count) + " " + (count == 1 ? one : many);
}

// Refuses a target that cannot become a file before any work is done. `name` is the
// path as the user gave it, which every message repeats.
int checkOutput(const juce::File& file, const juce::String& name)
{
    if (const auto problem = OutputFile::refusal(file, name); problem.isNotEmpty())
        return fail(problem);
    // The two tests are kept apart for the sake of the message: with `out/x.wav`, a missing `out`
    // and an `out` that is a plain file are reported differently.
    const auto folder = file.getParentDirectory();
    if (! folder.exists())
        return fail("cannot write " + name + ": the folder " + folder.getFullPathName() + " does not exist");
    if (! folder.isDirectory())
        return fail("cannot write " + name + ": " + folder.getFullPathName() + " is not a folder");
    return 0;
}

// An output must not replace any file the run reads: not by its path, nor through a
// symbolic or a hard link.
struct NamedFile
{
    juce::File file;
    // For messages only; the comparison goes by `file`.
    juce::String name;
};

int checkNotAnInput(const NamedFile& output, const std::vector<NamedFile>& inputs)
{
    for (const auto& input : inputs)
        if (OutputFile::sameFile(output.file, input.file))
            return fail("the output " + output.name + " would overwrite the input " + input.name);
    return 0;
}

// Both ends of the range are allowed. The test asks for a rate inside the range rather than one
// outside it, so a NaN fails both comparisons and is refused.
int checkRate(double rate, const juce::String& name)
{
    constexpr double lowest = RateAdaptedTables::lowestRate, highest = RateAdaptedTables::highestRate;
    if (rate >= lowest && rate <= highest)
        return 0;
    return fail(name + " has a sample rate of " + numberText(rate) + " Hz; the renderer takes " + numberText(lowest) + " to " +
                numberText(highest) + " Hz");
}

// The order of a file's field: its channels are the (order + 1)^2 of a field of
// order 1..7, or those and a head-locked pair; 0 for any other count. No count is
// both, so the pair is known from the count alone.
int fieldOrderOf(juce::int64 channels)
{
    for (int order = 1; order <= Ambisonics::maxOrder; ++order)
        if (channels == Ambisonics::channelsForOrder(order) || channels == Ambisonics::channelsForOrder(order) + 2)
            return order;
    return 0;
}

bool holdsHeadLockedPair(juce::int64 channels)
{
    const int order = fieldOrderOf(channels);
    return order > 0 && channels == Ambisonics::channelsForOrder(order) + 2;
}

// "first" .. "seventh".
juce::String ordinalOf(int order)
{
    static const char* const words[] = { "first", "second", "third", "fourth", "fifth", "sixth", "seventh" };
    return order >= 1 && order <= Ambisonics::maxOrder ? juce::String(words[order - 1]) : juce::String(order) + "th";
}

int checkChannels(const Options& options, juce::int64 channels, const juce::String& name)
{
    const int order = fieldOrderOf(channels);
    if (order == 0)
        return fail(name + " has " + juce::String(channels) +
                    " channels; ambiX needs 4, 9, 16, 25, 36, 49 or 64 (order 1 to 7), or 6, 11, 18, 27, 38, 51 or 66 with a "
                    "head-locked stereo pair last");
    if (options.order > order)
        return fail("--order " + juce::String(options.order) + " needs " + juce::String((options.order + 1) * (options.order + 1)) +
                    " channels of the field but " + name + " has " + juce::String(channels));
    return 0;
}

// What openInput fills in. The reader is set whenever it returns 0; the warning stays empty unless
// the file is shorter than its header says.
struct Input
{
    std::unique_ptr<juce::AudioFormatReader> reader;
    juce::String warning;
};

// Every format's stated length is bounded by what the file holds: a reader never
// gives silence past the real end of the samples.
int openInput(const Options& options, const juce::File& file, const juce::String& name, Input& input)
{
    // Used for looking at the header only. The reader gets a second stream of its own further
    // down, because it takes ownership of the one it is given.
    juce::FileInputStream probe(file);
    if (! probe.openedOk())
        return fail("cannot read " + name + ": " + probe.getStatus().getErrorMessage());

    // Only stores the text. main prints it after checkSource has passed, so a file that is refused
    // gives its error without a warning in front.
    const auto endsEarly = [&](juce::int64 present, juce::int64 stated)
    {
        input.warning = name + " ends before its header says (" + countOf(present, "sample", "samples") + " of " + juce::String(stated) +
                        "); rendering what it holds";
    };

    // The scan decides the branch. A file recognised as WAV or AIFF ends here even when its header
    // is unusable, with the scan's own reason; everything else is tried as FLAC.
    const auto scan = PcmInput::scan(probe);
    if (scan.container != PcmInput::Container::none)
    {
        if (! scan.layout)
            return fail("cannot read " + name + ": the " + (scan.container == PcmInput::Container::wav ? "WAV" : "AIFF") + " file " +
                        scan.problem);
        const auto& layout = *scan.layout;
        if (const int result = checkChannels(options, layout.channels, name); result != 0)
            return result;
        if (const int result = checkRate(layout.sampleRate, name); result != 0)
            return result;
        auto stream = std::make_unique<juce::FileInputStream>(file);
        if (! stream->openedOk())
            return fail("cannot read " + name + ": " + stream->getStatus().getErrorMessage());
        input.reader = PcmInput::createReader(std::move(stream), layout);
        if (layout.statedFrames > layout.presentFrames)
            endsEarly(layout.presentFrames, layout.statedFrames);
        return 0;
    }

#if JUCE_USE_FLAC
    // The `true` makes the format delete the stream if it cannot open it, so there is nothing to
    // clean up on failure. In a build without FLAC the reader just stays null and the check after
    // this block reports the file.
    juce::FlacAudioFormat flac;
    input.reader.reset(flac.createReaderFor(new juce::FileInputStream(file), true));
#endif
    if (input.reader == nullptr)
        return fail("cannot read " + name + " (not a WAV, AIFF or FLAC file, or damaged)");
    if (const int result = checkChannels(options, input.reader->numChannels, name); result != 0)
        return result;
    const auto frames = FlacInput::countFrames(file);
    if (! frames)
        return fail("cannot read " + name + ": the FLAC file is damaged");
    // The smaller of what could be decoded and what the reader claims. If the header states 48000
    // and 30000 were decoded, `present` is 30000, the warning names both numbers, and the reader
    // is narrowed to the first 30000 below.
    const auto present = std::min(frames->decoded, input.reader->lengthInSamples);
    if (frames->stated > present)
        endsEarly(present, frames->stated);
    // The final `true` hands the released reader to the subsection reader, which deletes it with
    // itself. From here on `lengthInSamples` is the real length, which the render loop uses as its
    // end.
    if (input.reader->lengthInSamples > present)
        input.reader = std::make_unique<juce::AudioSubsectionReader>(input.reader.release(), 0, present, true);
    return 0;
}

// The FLAC branch of openInput leaves the rate unchecked, so this is where it is tested; for WAV
// and AIFF the test is a repeat. An empty file is refused here, before the output is opened.
int checkSource(const juce::AudioFormatReader& source, const juce::String& name)
{
    if (const int result = checkRate(source.sampleRate, name); result != 0)
        return result;
    if (source.lengthInSamples <= 0)
        return fail(name + " holds no samples");
    return 0;
}

class Progress
{
public:
    Progress(bool shown, juce::int64 samples) : enabled(shown && isatty(STDERR_FILENO) != 0), total(std::max<juce::int64>(samples, 1)) {}

    void update(juce::int64 done)
    {
        if (! enabled)
            return;
        // Multiplied before dividing, in 64 bits, and redrawn only when the whole percentage
        // changes, so small blocks do not flood the terminal.
        const int percent = (int) (done * 100 / total);
        if (percent == lastPercent)
            return;
        lastPercent = percent;
        const int filled = percent * 40 / 100;
        // The precision arguments cut both 40-character strings to length: at 25 percent, `filled`
        // is 10, which prints 10 hashes and 30 spaces.
        std::fprintf(stderr, "\r[%.*s%.*s] %3d%%", filled, "########################################", 40 - filled,
                     "                                        ", percent);
        std::fflush(stderr);
    }

    // Leaves the bar's line, so that the messages after it start on a line of their own.
    void finish()
    {
        if (enabled)
            std::fprintf(stderr, "\n");
    }

private:
    bool enabled;
    juce::int64 total;
    // No percentage equals -1, so the first update draws even at 0.
    int lastPercent = -1;
};

// What the processor had to repair on the way.
struct RenderReport
{
    long long nonFiniteInputSamples = 0;
    int silencedBlocks = 0;
    juce::String stateSofaProblem;      // the state's SOFA set did not load
    juce::String stateHeadphoneProblem; // the state's headphone correction did not restore
    double gainDecibels = 0.0;          // the gain knob's setting
};

// How often a head path sets the rotation, in samples of the input's time. The
// rotator glides every change with a 200-sample time constant at any rate, so steps
// of a sixth of that give it a ramp without stairs to follow; counted from the first
// sample, so that the result does not depend on --block.
constexpr int pathStep = 32;

// What a render is made of besides the options: the saved state, the head path and
// the order that plays (1..7).
struct Setup
{
    const StateFile::State* state = nullptr;
    const OrientationPath::Path* path = nullptr;
    const HeadphoneCorrection* headphones = nullptr; // --headphone-eq's, read before anything is written
    int order = 1;
    bool headLocked = false; // the file's head-locked pair plays
};

// Receives the ear signals of a render in order, `count` samples per call; false
// ends the render (the receiver has said why).
using Receiver = std::function<bool(const float* left, const float* right, int count)>;

// Runs `source` (checked by checkSource) through a freshly prepared processor and
// hands the ear signals, aligned with the input, to `receive`. With a head path
// the head turns along it; without one it stays at the angles of the options (or
// of the state). The same options, state and source give the same samples.
int renderPass(const Options& options, const Setup& setup, juce::AudioFormatReader& source, const juce::String& sourceName,
               const Receiver& receive, RenderReport& report)
{
    const int channels = (int) source.numChannels;
    const int order = fieldOrderOf(channels);

    // An offline render must not listen to the companion player: a datagram on its
    // port would turn the field in the middle of the file.
    SferavoxProcessor processor(SferavoxProcessor::linkDisabled);
    // A field with its pair is a discrete bus, as hosts lay out such a track; so is a
    // field of an order the framework names no ambisonic set for (above 5), or one
    // that the processor takes only as discrete channels.
    const auto layoutOf = [](const juce::AudioChannelSet& input)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add(input);
        layout.outputBuses.add(juce::AudioChannelSet::stereo());
        return layout;
    };
    constexpr int highestNamedOrder = 5;
    const bool ambisonicSet = ! holdsHeadLockedPair(channels) && order <= highestNamedOrder;
    if (! (ambisonicSet && processor.setBusesLayout(layoutOf(juce::AudioChannelSet::ambisonic(order)))) &&
        ! processor.setBusesLayout(layoutOf(juce::AudioChannelSet::discreteChannels(channels))))
        return fail("the processor refused the " + juce::String(channels) + " channels of " + sourceName);

    processor.setRateAndBufferSizeDetails(source.sampleRate, options.blockSize);
    processor.setNonRealtime(true);

    // The options panel's choices, made once the rate is known so that the one
    // selection they lead to is made for it; the render waits for that selection.
    // A saved state comes first, through the processor's own restore, so that it
    // plays as the project would; the options given on the command line then
    // override what it holds. A file's order is known from its channels (or given):
    // the render never follows the signal as the plug-in's automatic order does.
    processor.prepareToPlay(source.sampleRate, options.blockSize);
    if (setup.state != nullptr)
        processor.setStateInformation(setup.state->chunk.getData(), (int) setup.state->chunk.getSize());
    const bool fromOptions = setup.state == nullptr;
    if (setup.headphones != nullptr)
    {
        if (const auto problem = processor.setHeadphoneCorrection(*setup.headphones); problem.isNotEmpty())
            return fail("cannot use " + options.headphoneEq + ": " + problem);
        processor.setHeadphoneCorrectionBypassed(false); // given to be heard
    }
    else if (setup.state != nullptr && StateFile::find(*setup.state, "headphoneCorrection") != nullptr &&
             ! processor.getHeadphoneCorrectionInfo().loaded)
        report.stateHeadphoneProblem = "the state's headphone correction cannot be used (" +
                                       processor.getHeadphoneCorrectionInfo().failureReason + "); the output is not corrected";

    const auto refuseSofa = [&] { return fail("cannot use " + options.sofa + ": " + processor.getSofaLoadInfo().failureReason); };
    if (options.sofa.isNotEmpty())
    {
        const auto sofaPath = juce::File::getCurrentWorkingDirectory().getChildFile(options.sofa).getFullPathName();
        if (processor.loadSofa(sofaPath) != 0)
            return refuseSofa();
    }
    if (fromOptions || options.bassGiven)
        processor.setBassBoost(options.bass);
    if (fromOptions || options.filtersGiven)
        processor.chooseFilterFamily(options.filterType);
    if (options.sofa.isNotEmpty())
        processor.chooseLoadedSofa();
    if (fromOptions || options.designGiven)
        processor.chooseCustomDesign(options.design);
    processor.chooseInputFormat(setup.order - 1, setup.headLocked);
    if (fromOptions || options.decoderGiven)
        processor.chooseDecoder(options.decoder);
    processor.waitForFilterSelections();
    if (options.sofa.isNotEmpty() && ! processor.getSnapshot().sofaLoaded)
        return refuseSofa(); // it designs to silence at this rate

    const auto snapshot = processor.getSnapshot();
    if (setup.state != nullptr && options.sofa.isEmpty() && ! options.filtersGiven)
        if (const auto* named = StateFile::find(*setup.state, "SofaPresetName"); named != nullptr && named->isNotEmpty())
        {
            const auto* hrirType = StateFile::find(*setup.state, "idxHrirType");
            const bool custom = hrirType != nullptr && hrirType->getIntValue() == (int) HrirSource::CustomSofa;
            if (custom && ! snapshot.sofaLoaded)
                report.stateSofaProblem = "the state's SOFA set \"" + *named + "\" cannot be used (" +
                                          processor.getSofaLoadInfo().failureReason +
                                          "); the built-in filters play. Give the set with --sofa";
        }

    // The knobs: those given on the command line, else the state's, else the defaults.
    float knobValues[ParameterTable::numParameters];
    for (int i = 0; i < ParameterTable::numParameters; ++i)
        knobValues[i] = fromOptions || options.knobGiven[(size_t) i] ? knobParameter(options, i) : processor.getParameter(i);
    report.gainDecibels = ParameterMapping::parameterToDecibels(knobValues[SferavoxProcessor::gainIndex]);

    processor.setParameterNotifyingHost(SferavoxProcessor::widthIndex, knobValues[SferavoxProcessor::widthIndex]);
    // Each setting makes the rotator rebuild its targets, so only a value that moved
    // is set again.
    const int angleIndices[3] = { SferavoxProcessor::yawIndex, SferavoxProcessor::pitchIndex, SferavoxProcessor::rollIndex };
    float knobs[3] = { -1.0f, -1.0f, -1.0f };
    const auto setAngles = [&](const float(&values)[3])
    {
        for (int i = 0; i < 3; ++i)
            if (values[i] != knobs[i])
                processor.setParameterNotifyingHost(angleIndices[i], knobs[i] = values[i]);
    };
    const auto turnTo = [&](const OrientationPath::Orientation& o)
    {
        const double degrees[3] = { o.yaw, o.pitch, o.roll };
        float values[3];
        for (int i = 0; i < 3; ++i)
            values[i] = ParameterTable::toParameter(ParameterTable::entries[(size_t) angleIndices[i]].unit, degrees[i]);
        setAngles(values);
    };
    const double rate = source.sampleRate;
    const auto orientationAt = [&](juce::int64 sample) { return setup.path->at((double) (sample - sample % pathStep) / rate); };
    if (setup.path != nullptr)
        turnTo(orientationAt(0));
    else
        setAngles({ knobValues[angleIndices[0]], knobValues[angleIndices[1]], knobValues[angleIndices[2]] });
    processor.setParameterNotifyingHost(SferavoxProcessor::gainIndex, knobValues[SferavoxProcessor::gainIndex]);

    // Start from the chosen settings rather than gliding into them: on silence
    // the rotation, gain and bass settle and the filter hand-over completes,
    // while the signal path stays silent and keeps its 512-sample alignment.
    juce::AudioBuffer<float> warmup(std::max(channels, 2), 8192);
    juce::MidiBuffer midi;
    for (int i = 0; i < 2; ++i)
    {
        warmup.clear();
        processor.processBlock(warmup, midi);
    }

    const juce::int64 length = source.lengthInSamples;
    const int latency = SferavoxProcessor::latencySamples;
    juce::AudioBuffer<float> block(std::max(channels, 2), options.blockSize);
    juce::int64 readPos = 0;
    juce::int64 skipped = 0;
    juce::int64 written = 0;
    Progress progress(! options.quiet, length);

    // Input followed by `latency` samples of silence, so that the delayed output
    // of the last input samples is flushed.
    while (written < length)
    {
        const int n = options.blockSize;
        block.clear();
        const juce::int64 available = std::max<juce::int64>(0, length - readPos);
        const int toRead = (int) std::min<juce::int64>(n, available);
        if (toRead > 0 && ! source.read(&block, 0, toRead, readPos, true, true))
            return fail("read error in " + sourceName + " at sample " + juce::String(readPos));

        if (setup.path == nullptr)
            processor.processBlock(block, midi);
        else
        {
            for (int done = 0; done < n;)
            {
                const juce::int64 at = readPos + done;
                const int count = (int) std::min<juce::int64>(n - done, pathStep - at % pathStep);
                turnTo(orientationAt(at));
                juce::AudioBuffer<float> piece(block.getArrayOfWritePointers(), block.getNumChannels(), done, count);
                processor.processBlock(piece, midi);
                done += count;
            }
        }
        readPos += n;

        int offset = 0;
        if (skipped < latency)
        {
            offset = (int) std::min<juce::int64>(latency - skipped, n);
            skipped += offset;
        }
        const int count = (int) std::min<juce::int64>(n - offset, length - written);
        if (count > 0)
        {
            if (! receive(block.getReadPointer(0, offset), block.getReadPointer(1, offset), count))
                return 1;
            written += count;
        }
        progress.update(written);
    }
    progress.finish();
    processor.releaseResources();
    const auto diagnostics = processor.getDiagnostics();
    report.nonFiniteInputSamples = diagnostics.nonFiniteInputSamples;
    report.silencedBlocks = diagnostics.nonFiniteOutputBlocks;
    return 0;
}

// A running digest of the samples' bits: the measuring and the writing render
// must be the same samples for the scale found by one to fit the other.
struct Digest
{
    juce::uint64 value = 1469598103934665603ull;
    void add(const float* samples, int count)
    {
        for (int i = 0; i < count; ++i)
        {
            juce::uint32 bits;
            std::memcpy(&bits, samples + i, sizeof(bits));
            value = (value ^ bits) * 1099511628211ull;
        }
    }
};

// Levels of the signal as written (after the scale, before conversion to the
// file's format): its sample peak, how many samples lie beyond full scale, and its
// loudness.
struct Levels
{
    explicit Levels(double rate) { meter.prepare(rate); }
    void add(const float* left, const float* right, int count)
    {
        for (const float* ear : { left, right })
            for (int i = 0; i < count; ++i)
            {
                const float magnitude = std::abs(ear[i]);
                peak = std::max(peak, magnitude);
                clipped += magnitude > 1.0f ? 1 : 0;
            }
        meter.add(left, right, count);
    }
    float peak = 0.0f;
    long long clipped = 0;
    LoudnessMeter meter;
};

// Rewrites the header of a float WAV that the framework's writer completed, in the
// form every reader takes without a word; false when that write failed.
bool rewriteFloatHeader(OutputFile::Pending& output, double rate, int channels, juce::int64 frames)
{
    if (! WavFloatHeader::fits(channels, frames) || output.failure().isNotEmpty())
        return output.failure().isEmpty();
    const auto header = WavFloatHeader::make((juce::uint32) rate, channels, (juce::uint32) frames);
    auto stream = output.stream();
    if (! stream->setPosition(0) || ! stream->write(header.data(), header.size()))
        return false;
    stream->flush();
    return output.failure().isEmpty();
}

// Renders `source` into the pending output, scaled by `scale`, and measures what it
// writes. `digest` collects the unscaled samples.
int renderToOutput(const Options& options, const Setup& setup, juce::AudioFormatReader& source, const juce::String& sourceName,
                   OutputFile::Pending& output, const juce::String& name, double scale, Levels& levels, Digest& digest,
                   RenderReport& report)
{
    auto stream = output.stream();
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer(wav.createWriterFor(stream.get(), source.sampleRate, 2, options.bits, {}, 0));
    if (writer == nullptr)
        return fail("cannot create a " + juce::String(options.bits) + "-bit WAV writer for " + name);
    stream.release(); // the writer owns it now
    const auto writeError = [&]
    {
        const auto cause = output.failure();
        return fail("cannot write " + name + ": " + (cause.isNotEmpty() ? cause : juce::String("write error")));
    };

    std::vector<float> scaled[2] = { std::vector<float>((size_t) options.blockSize), std::vector<float>((size_t) options.blockSize) };
    juce::int64 frames = 0;
    bool failed = false;
    const auto receive = [&](const float* left, const float* right, int count)
    {
        digest.add(left, count);
        digest.add(right, count);
        const float* ears[2] = { left, right };
        if (scale != 1.0)
            for (int ch = 0; ch < 2; ++ch)
            {
                for (int i = 0; i < count; ++i)
                    scaled[ch][(size_t) i] = (float) ((double) ears[ch][i] * scale);
                ears[ch] = scaled[ch].data();
            }
        levels.add(ears[0], ears[1], count);
        frames += count;
        if (writer->writeFromFloatArrays(ears, 2, count))
            return true;
        failed = true;
        writeError();
        return false;
    };
    if (const int result = renderPass(options, setup, source, sourceName, receive, report); result != 0)
        return result;
    writer.reset(); // completes the header
    if (failed)
        return 1;

    // The float header in the form every reader takes without a word.
    if (options.bits == 32 && ! rewriteFloatHeader(output, source.sampleRate, 2, frames))
        return writeError();
    return output.failure().isEmpty() ? 0 : writeError();
}

juce::String fixed(double value, int decimals)
{
    return (value >= 0.0 ? "+" : "") + juce::String(value, decimals);
}

juce::String levelText(double decibels, const char* unit)
{
    return std::isfinite(decibels) ? fixed(decibels, 2) + " " + unit : juce::String("-inf ") + unit;
}

// The scale that --normalise and --true-peak-ceiling ask for, from the measuring
// render's levels; says on stderr what held it back.
double findScale(const Options& options, const Levels& measured)
{
    const double loudness = measured.meter.integratedLufs();
    const double peakDecibels = measured.meter.maxTruePeakDbtp();
    const bool measurable = std::isfinite(loudness);
    const std::optional<double> ceiling = options.truePeakCeiling ? options.truePeakCeiling
                                          : options.normalise     ? std::optional<double>(-1.0)
                                                                  : std::nullopt;
    double gain = 0.0; // dB
    if (options.normalise)
    {
        if (measurable)
            gain = *options.normalise - loudness;
        else
            warn("the output's integrated loudness is undefined (it is silent, or shorter than 0.4 s: no 400 ms block above -70 "
                 "LUFS); it is written without --normalise's scaling");
    }
    if (ceiling && std::isfinite(peakDecibels))
    {
        if (peakDecibels + gain > *ceiling)
        {
            const double held = *ceiling - peakDecibels;
            if (options.normalise && measurable)
                warn("the true-peak ceiling of " + fixed(*ceiling, 1) + " dBTP holds the output at " + juce::String(loudness + held, 2) +
                     " LUFS instead of the " + juce::String(*options.normalise, 2) + " LUFS asked for (that would peak at " +
                     fixed(peakDecibels + gain, 2) + " dBTP)");
            gain = held;
        }
    }
    double scale = std::pow(10.0, gain / 20.0);
    // Fixed-point samples cannot go beyond full scale: a ceiling above 0 dBTP still
    // never makes them clip.
    if (options.bits != 32 && (double) measured.peak * scale > 1.0)
    {
        scale = 1.0 / (double) measured.peak;
        while ((double) measured.peak * scale > 1.0)
            scale = std::nextafter(scale, 0.0);
        warn("the gain is lowered to " + fixed(20.0 * std::log10(scale), 2) + " dB so that the " + juce::String(options.bits) +
             "-bit output does not clip (its sample peak reaches full scale)");
    }
    return scale;
}

void printLevels(const Options& options, const Levels& levels, double scale, const RenderReport& report)
{
    const double loudness = levels.meter.integratedLufs();
    const double range = levels.meter.loudnessRangeLu();
    std::printf("loudness: %s, range %s LU, true peak %s, sample peak %s\n",
                (std::isfinite(loudness) ? juce::String(loudness, 2) + " LUFS integrated"
                                         : juce::String("integrated undefined (silent, or shorter than 0.4 s)"))
                    .toRawUTF8(),
                juce::String(std::isfinite(range) ? range : 0.0, 2).toRawUTF8(),
                levelText(levels.meter.maxTruePeakDbtp(), "dBTP").toRawUTF8(),
                levelText(LoudnessMeter::decibelsOfPeak(levels.peak), "dBFS").toRawUTF8());
    if (scale != 1.0)
        std::printf("scaled by %s dB\n", fixed(20.0 * std::log10(scale), 2).toRawUTF8());
    std::fflush(stdout);

    if (options.bits == 32 || levels.clipped == 0)
        return;
    // The gain knob scales the whole output, so lowering it by the peak's excess
    // would have kept every sample within full scale.
    const double excess = 20.0 * std::log10((double) levels.peak);
    const double knob = std::floor((report.gainDecibels - excess) * 100.0) / 100.0;
    juce::String avoid = "lowering the gain by " + juce::String(excess, 2) + " dB";
    if (scale == 1.0 && knob >= ParameterTable::entries[SferavoxProcessor::gainIndex].minimum)
        avoid << " (--gain " << juce::String(knob, 2) << ")";
    warn(countOf(levels.clipped, "sample", "samples") + " clipped in the " + juce::String(options.bits) + "-bit output (sample peak " +
         levelText(LoudnessMeter::decibelsOfPeak(levels.peak), "dBFS") + ", true peak " +
         levelText(levels.meter.maxTruePeakDbtp(), "dBTP") + "); " + avoid + " would have avoided it, or --true-peak-ceiling -1");
}

int renderToFile(const Options& options, const Setup& setup, juce::AudioFormatReader& source, const juce::String& sourceName,
                 const juce::File& outputFile, const juce::String& name, RenderReport& report)
{
    OutputFile::Pending pending(outputFile, name);
    if (const auto problem = pending.open(); problem.isNotEmpty())
        return fail(problem);

    // Loudness targets take two renders: the first only measures, the second writes
    // the same samples scaled by the factor it found.
    double scale = 1.0;
    Digest measuredDigest;
    const bool measureFirst = options.normalise || options.truePeakCeiling;
    if (measureFirst)
    {
        Levels measured(source.sampleRate);
        const auto receive = [&](const float* left, const float* right, int count)
        {
            measuredDigest.add(left, count);
            measuredDigest.add(right, count);
            measured.add(left, right, count);
            return true;
        };
        RenderReport firstReport;
        if (! options.quiet)
            std::fprintf(stderr, "measuring\n");
        if (const int result = renderPass(options, setup, source, sourceName, receive, firstReport); result != 0)
            return result;
        scale = findScale(options, measured);
    }

    Levels levels(source.sampleRate);
    Digest digest;
    if (const int result = renderToOutput(options, setup, source, sourceName, pending, name, scale, levels, digest, report); result != 0)
        return result;
    if (measureFirst && digest.value != measuredDigest.value)
        return fail("the writing render differs from the measuring one; " + name + " is not written");
    if (const auto problem = pending.commit(); problem.isNotEmpty())
        return fail(problem);
    printLevels(options, levels, scale, report);
    return 0;
}

int writeDemoScene(const juce::File& file)
{
    const auto name = file.getFullPathName();
    OutputFile::Pending pending(file, name);
    if (const auto problem = pending.open(); problem.isNotEmpty())
        return fail(problem);
    const auto scene = DemoScene::render();
    auto stream = pending.stream();
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer(wav.createWriterFor(stream.get(), DemoScene::sampleRate, 16, 32, {}, 0));
    if (writer == nullptr)
        return fail("cannot create a WAV writer for " + name);
    stream.release(); // the writer owns it now
    writer->writeFromAudioSampleBuffer(scene, 0, scene.getNumSamples());
    writer.reset();
    rewriteFloatHeader(pending, DemoScene::sampleRate, scene.getNumChannels(), scene.getNumSamples());
    if (const auto cause = pending.failure(); cause.isNotEmpty())
        return fail("cannot write " + name + ": " + cause);
    if (const auto problem = pending.commit(); problem.isNotEmpty())
        return fail(problem);
    return 0;
}
} // namespace

int main(int argc, char* argv[])
{
    OutputFile::handleSignals();

    juce::StringArray args;
    for (int i = 1; i < argc; ++i)
        args.add(juce::String::fromUTF8(argv[i]));

    Options options;
    try
    {
        options = parseArguments(args);
    }
    catch (const UsageError& error)
    {
        if (error.message.isEmpty())
        {
            std::fputs(usage, stdout);
            return 0;
        }
        std::fprintf(stderr, "sferavox-render: %s\nTry 'sferavox-render --help'.\n", error.message.toRawUTF8());
        return 2;
    }
    if (options.version)
    {
        std::printf("sferavox-render %s\n", SFERAVOX_VERSION);
        return 0;
    }

    juce::ScopedJuceInitialiser_GUI juceSystem;
    const auto cwd = juce::File::getCurrentWorkingDirectory();

    // The head path is read whole before anything is written.
    OrientationPath::Path path;
    if (options.orientation.isNotEmpty())
        if (const auto problem = OrientationPath::read(cwd.getChildFile(options.orientation), options.orientation, path);
            problem.isNotEmpty())
            return fail(problem);

    // The saved state too, and what it says is checked before anything is written.
    StateFile::State state;
    if (options.state.isNotEmpty())
        if (const auto problem = StateFile::read(cwd.getChildFile(options.state), options.state, state); problem.isNotEmpty())
            return fail(problem);
    const auto stateText = [&](const char* setting) -> juce::String
    {
        const auto* text = options.state.isNotEmpty() ? StateFile::find(state, setting) : nullptr;
        return text != nullptr ? *text : juce::String();
    };
    // The set a state names is read from the path it was loaded from, as a project
    // restores it; it plays when the state chose it and nothing on the command line
    // replaces it.
    // The headphone correction file too.
    HeadphoneCorrection headphones;
    if (options.headphoneEq.isNotEmpty())
        if (const auto problem =
                SofaHeadphones::importFile(cwd.getChildFile(options.headphoneEq).getFullPathName().toStdString(), headphones);
            ! problem.empty())
            return fail("cannot use " + options.headphoneEq + ": " + juce::String::fromUTF8(problem.c_str()));

    const bool stateNamesSofa =
        stateText("SofaPresetName").isNotEmpty() && stateText("idxHrirType").getIntValue() == (int) HrirSource::CustomSofa;
    const bool stateSofaPlays = stateNamesSofa && options.sofa.isEmpty() && ! options.filtersGiven;

    // The files the run reads besides the audio, which no output may replace.
    std::vector<NamedFile> inputs;
    if (options.orientation.isNotEmpty())
        inputs.push_back({ cwd.getChildFile(options.orientation), options.orientation });
    if (options.sofa.isNotEmpty())
        inputs.push_back({ cwd.getChildFile(options.sofa), options.sofa });
    if (options.state.isNotEmpty())
        inputs.push_back({ cwd.getChildFile(options.state), options.state });
    if (stateNamesSofa)
        inputs.push_back({ cwd.getChildFile(stateText("SofaPresetName")), stateText("SofaPresetName") });

    // Messages name the paths as the user typed them; derived paths in full.
    juce::File inputFile;
    juce::String inputName;
    juce::File outputFile;
    juce::String outputName;
    if (options.input.isEmpty())
    {
        outputFile = cwd.getChildFile(options.output.isNotEmpty() ? options.output : "sferavox-demo-binaural.wav");
        outputName = options.output.isNotEmpty() ? options.output : outputFile.getFullPathName();
        inputFile = outputFile.getSiblingFile("sferavox-demo-ambix.wav");
        inputName = inputFile.getFullPathName();
        if (inputFile == outputFile || OutputFile::sameFile(inputFile, outputFile))
            return fail("the output " + outputName + " must not be the demo's own ambiX file");
        if (const int result = checkOutput(outputFile, outputName); result != 0)
            return result;
        if (const int result = checkOutput(inputFile, inputName); result != 0)
            return result;
        if (const int result = checkNotAnInput({ outputFile, outputName }, inputs); result != 0)
            return result;
        if (const int result = checkNotAnInput({ inputFile, inputName }, inputs); result != 0)
            return result;
        if (const int result = writeDemoScene(inputFile); result != 0)
            return result;
        if (! options.quiet)
            std::fprintf(stderr, "demo scene: %s\n", inputName.toRawUTF8());
    }
    else
    {
        inputFile = cwd.getChildFile(options.input);
        inputName = options.input;
        if (inputFile.isDirectory())
            return fail(inputName + " is a folder, not an audio file");
        if (! inputFile.exists())
            return fail("no such file: " + inputName);
        std::error_code error;
        if (! std::filesystem::is_regular_file(inputFile.getFullPathName().toStdString(), error))
            return fail(inputName + " is not a regular file");
        outputFile = options.output.isNotEmpty() ? cwd.getChildFile(options.output)
                                                 : inputFile.getSiblingFile(inputFile.getFileNameWithoutExtension() + "-binaural.wav");
        outputName = options.output.isNotEmpty() ? options.output : outputFile.getFullPathName();
        inputs.push_back({ inputFile, inputName });
        if (const int result = checkNotAnInput({ outputFile, outputName }, inputs); result != 0)
            return result;
        if (const int result = checkOutput(outputFile, outputName); result != 0)
            return result;
    }

    Input input;
    if (const int result = openInput(options, inputFile, inputName, input); result != 0)
        return result;
    if (const int result = checkSource(*input.reader, inputName); result != 0)
        return result;
    if (input.warning.isNotEmpty())
        warn(input.warning);
    const int channels = (int) input.reader->numChannels;
    const int fileOrder = fieldOrderOf(channels);
    int orderUsed = options.order > 0 ? options.order : fileOrder;
    const bool filePair = holdsHeadLockedPair(channels);
    bool headLocked = filePair && options.headLocked != 0;
    if (options.headLocked == 1 && ! filePair)
        warn(inputName +
             " has no head-locked pair (a file with one has 6, 11, 18, 27, 38, 51 or 66 channels); --headlocked on changes nothing");
    if (options.state.isNotEmpty())
    {
        // What a state holds that an offline render cannot do as the plug-in would.
        const int stateOrder = stateText("idxInputConfig").isNotEmpty() ? stateText("idxInputConfig").getIntValue() : -1;
        if (options.order == 0)
        {
            if (SferavoxProcessor::isAutomaticInputOrder(stateOrder))
                warn("the state's automatic input order is not followed: the renderer takes order " + juce::String(fileOrder) +
                     " from the file's channels");
            else if (stateOrder + 1 > fileOrder)
                warn("the state's input order " + juce::String(stateOrder + 1) + " needs more channels than " + inputName + " has; order " +
                     juce::String(fileOrder) + " plays");
            else
                orderUsed = stateOrder + 1;
        }
        // A chosen order without the pair plays none, as in the plug-in; an automatic
        // order plays a pair that the layout has.
        if (filePair && options.headLocked < 0 && ! SferavoxProcessor::isAutomaticInputOrder(stateOrder) &&
            stateText("idxHeadLocked").getIntValue() != 1)
        {
            headLocked = false;
            warn("the state chose order " + juce::String(stateOrder + 1) + " without the head-locked pair: the pair in " + inputName +
                 " is not played (--headlocked on plays it)");
        }
        if (stateText("trackerEnabled").getIntValue() != 0)
            warn("the state's head tracker has no effect: an offline render listens to no tracker");
        const StateChunk::Values defaults;
        const auto address = stateText("glimraIpString");
        const auto offset = stateText("glimraDeltaTms");
        if ((address.isNotEmpty() && address != defaults.glimraIpString) || (offset.isNotEmpty() && offset.getIntValue() != 0))
            warn("the state's companion-player link settings have no effect: an offline render never opens the link");
    }
    if (options.designGiven && options.sofa.isEmpty() && ! stateSofaPlays)
        warn("--design applies to custom SOFA sets only (--sofa); it changes nothing here");

    // The parametric decoder takes first and second order only.
    const bool parametric = options.decoderGiven || options.state.isEmpty() ? options.decoder == DecoderMode::parametric
                                                                            : stateText("idxDecoder").getIntValue() == 1;
    if (parametric && orderUsed >= 3)
        warn(ordinalOf(orderUsed) + "-order input plays the linear decoder");

    // The Youtube 360 and Facebook 360 families are made up to third order only: above
    // it the channels of their third-order set play and the rest of the field is not heard.
    const int family =
        options.filtersGiven || options.state.isEmpty() ? options.filterType : stateText("idxDefaultFilterType").getIntValue();
    const bool customSet = options.sofa.isNotEmpty() || stateSofaPlays;
    if (! customSet && orderUsed > Ambisonics::tableOrder && (family == Youtube360 || family == Facebook360))
        warn(juce::String(family == Youtube360 ? "the Youtube 360" : "the Facebook 360") +
             " filters are made up to third order: " + ordinalOf(orderUsed) + "-order input plays their third-order set for its first " +
             juce::String(Ambisonics::tableChannels) + " channels");

    RenderReport report;
    Setup setup;
    setup.state = options.state.isNotEmpty() ? &state : nullptr;
    setup.path = options.orientation.isNotEmpty() ? &path : nullptr;
    setup.headphones = options.headphoneEq.isNotEmpty() ? &headphones : nullptr;
    setup.order = orderUsed;
    setup.headLocked = headLocked;
    if (const int result = renderToFile(options, setup, *input.reader, inputName, outputFile, outputName, report); result != 0)
        return result;
    if (report.stateSofaProblem.isNotEmpty())
        warn(report.stateSofaProblem);
    if (report.stateHeadphoneProblem.isNotEmpty())
        warn(report.stateHeadphoneProblem);

    if (report.nonFiniteInputSamples > 0)
        warn(countOf(report.nonFiniteInputSamples, "non-finite input sample (NaN or infinity) was",
                     "non-finite input samples (NaN or infinity) were") +
             " replaced by silence");
    if (report.silencedBlocks > 0)
        warn(countOf(report.silencedBlocks, "output block was not finite and was", "output blocks were not finite and were") +
             " written as silence");
    if (! options.quiet)
        std::fprintf(stderr, "wrote %s\n", outputFile.getFullPathName().toRawUTF8());
    return 0;
}
