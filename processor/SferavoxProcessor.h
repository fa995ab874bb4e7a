#pragma once

#include "design/HeadphoneCorrection.h"
#include "design/RateAdaptedTables.h"
#include "engine/BinauralEngine.h"
#include "engine/HeadphoneEqualisation.h"
#include "engine/HeadphoneFilter.h"
#include "link/CompanionLink.h"
#include "link/TrackerInput.h"
#include "loudness/LoudnessMeter.h"
#include "processor/FilterDesignWorker.h"
#include "processor/HeadPathRecorder.h"
#include "processor/HeadphoneCorrectionInfo.h"
#include "processor/ParameterTable.h"
#include "processor/ProcessorSnapshot.h"
#include "processor/SferavoxParameter.h"
#include "processor/SofaLoadInfo.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <limits>
#include <memory>
#include <mutex>

// The plug-in instance: five parameters, the channel layouts, the render
// pipeline and every setting of one inserted plug-in.
//
// Its public face, group by group, with the threads that may use it:
//  - Audio (processBlock, processBlockBypassed): the host's audio thread only.
//    They never allocate, lock or wait (blocks of any length, after prepareToPlay).
//    reset() may come on any thread, the audio thread included.
//  - Lifecycle (prepareToPlay, releaseResources): the message thread, or
//    whichever thread the host prepares on.
//  - Parameters (setParameter, getParameter, every parameter object): any thread.
//    Host automation, the window, MIDI on the audio thread and the link's receive
//    thread all come through setParameter. Their ids, names, defaults, units and
//    controllers are ParameterTable's.
//  - Actions (choose..., setBassBoost, setCompanion..., reportOrientation...):
//    one call per user choice, from the window (message thread), a restore or the
//    renderer; never the audio thread. An action that needs new filters hands the
//    selection to the design worker; waitForFilterSelections() waits for it
//    (the renderer, before its first block).
//  - What the window shows: getSnapshot() (never the audio thread) copies it out
//    whole; see ProcessorSnapshot. The two flags the window takes down
//    (takeGuiRefresh, takeFilterSetChanged) are raised by the audio thread, the
//    actions and the window itself; any thread.
//  - Diagnostics: getDiagnostics(), any thread; its values of the audio thread's
//    own smoothing are exact only between blocks (see ProcessorDiagnostics).
//  - SOFA import (loadSofa, loadSofaAndChooseSource, clearCustomSofa): any
//    thread but the audio thread. Loads and selections with the custom source
//    take sofaLoadMutex, which the audio thread never takes, so the preset name,
//    the load info, sofaLoaded and the engine's HRIR set always describe the same
//    file.
//  - State (getStateInformation, setStateInformation): any thread but the audio
//    thread. The host is told the restored parameter values on the message
//    thread: at once when the restore runs there, otherwise through a message
//    that holds only a weak reference, so a processor destroyed (on the message
//    thread) before it arrives is never touched.
//  - Companion link: its datagrams arrive on the process's shared receive thread
//    ("udpListeningThread", see CompanionLink) through datagramReceived. The link
//    opens at the first prepareToPlay and closes in releaseResources and on
//    destruction, so an instance that a host only scans or keeps inactive holds no
//    socket. Whether the player is linked outlives a release; of the instances on
//    one port only the link's reporter sends transport and position.
//  - Head tracker: its datagrams arrive on the shared receive thread of its port
//    (see TrackerInput), which sets Yaw, Pitch and Roll through
//    setParameterNotifyingHost. Its port opens with the link (when enabled, and
//    never for an instance without the link) and closes with it; enabling it or
//    changing its port (any thread but the audio thread) opens or closes it at
//    once while prepared, serialised by trackerMutex, which the audio thread
//    never takes.
//  - Head path recorder: its file is written on its own thread; the audio thread
//    only stores the transport position in atomics while it records.
//  - Engine: getEngine() is for reading (tests); only this class loads filters.
//  - Headphone correction (setHeadphoneEqualisation, clearHeadphoneEqualisation,
//    setHeadphoneCorrectionBypassed): any thread but the audio thread. The
//    correction is handed to the audio thread without a lock (HeadphoneFilter),
//    which crossfades to it. The correction files (loadHeadphoneCorrection and
//    the rest of its group) are read and designed on the calling thread under
//    headphoneMutex, which the audio thread never takes; prepareToPlay designs
//    the correction again for a new rate.
//  - Loudness of the output: the audio thread measures it (LoudnessMeter) and
//    publishes the readings; resetLoudness (any thread but the audio thread)
//    starts the measurement afresh. See measureLoudness for the handover.
//
// Inside, the settings, flags, levels and goniometer samples are relaxed atomics:
// a reader may see a value one block late. selectDecoderFilters runs on the
// calling thread or on designWorker; selections may overlap, and the engine
// serialises their loads.
class SferavoxProcessor : public juce::AudioProcessor, public juce::VST3ClientExtensions, private DatagramReceiver
{
public:
    static constexpr int numParameters = ParameterTable::numParameters;
    static constexpr int maxBlockSize = BinauralEngine::maxBlockSize;
    static constexpr int maxInputChannels = Ambisonics::maxChannels;
    static constexpr int lissajousSize = ProcessorSnapshot::lissajousSize;
    static constexpr int latencySamples = BinauralEngine::latencySamples;

    enum ParameterIndex
    {
        yawIndex = 0,
        widthIndex = 1,
        gainIndex = 2,
        pitchIndex = 3,
        rollIndex = 4
    };

    static constexpr int defaultLinkLocalPort = 4040;
    static constexpr int defaultLinkRemotePort = 7878;
    // As the local port: an instance that never opens the link (offline rendering).
    static constexpr int linkDisabled = 0;

    // The link's ports can be changed so that tests need not share them. The buses
    // depend on the format that loads the instance (see busesFor); tests pass a
    // format to get its buses.
    explicit SferavoxProcessor(int linkLocalPort = defaultLinkLocalPort, int linkRemotePort = defaultLinkRemotePort,
                               WrapperType busesOf = juce::PluginHostType::getPluginLoadedAs());
    ~SferavoxProcessor() override;

    //==============================================================================
    const juce::String getName() const override { return "Sferavox HD"; }
    void prepareToPlay(double sampleRate, int samplesPerBlock) override;
    void releaseResources() override;
    // Any thread, the audio thread included: the automatic order starts afresh.
    void reset() override;
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages) override;
    void processBlockBypassed(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midiMessages) override;
    bool isBusesLayoutSupported(const BusesLayout& layouts) const override;

    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return false; }
    bool isMidiEffect() const override { return false; }

    // The processor alone has no window: the plug-in (SferavoxPlugin) adds the
    // editor, so that the renderer and the processor tests run without one.
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }

    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram(int) override {}
    const juce::String getProgramName(int) override { return "Default"; }
    void changeProgramName(int, const juce::String&) override {}

    void getStateInformation(juce::MemoryBlock& destData) override;
    void setStateInformation(const void* data, int sizeInBytes) override;

    // The VST3 wrapper asks these for interfaces beyond its own: both answer the
    // MIDI mapping of controllers 16, 17 and 18 (see Vst3MidiMapping), through
    // which a VST3 host delivers them as Yaw, Pitch and Roll.
    int32_t queryIEditController(const Steinberg::TUID iid, void** obj) override;
    int32_t queryIAudioProcessor(const Steinberg::TUID iid, void** obj) override;

    //==============================================================================
    // Index-based parameter access. Indices outside 0..4 are ignored or answered
    // with 0 and empty text.
    JUCE_BEGIN_IGNORE_WARNINGS_GCC_LIKE("-Wdeprecated-declarations")
    int getNumParameters() override { return numParameters; }
    const juce::String getParameterName(int index) override;
    float getParameter(int index) override;
    const juce::String getParameterText(int index) override;
    float getParameterDefaultValue(int index) override;
    void setParameter(int index, float value) override;
    JUCE_END_IGNORE_WARNINGS_GCC_LIKE

    // setParameter followed by the notification of the host and listeners.
    void setParameterNotifyingHost(int index, float value);
    void beginParameterChangeGesture(int index);
    void endParameterChangeGesture(int index);

    // From ParameterTable: "" and 0 for an index outside 0..4.
    static const char* getParameterNameFor(int index);
    static float getParameterDefaultFor(int index);

    //==============================================================================
    // Filter selection. selectDecoderFilters loads the filters of the current
    // settings on the calling thread (never the audio thread) and may wait for a
    // design: a custom SOFA set is designed for every input order at its first
    // selection and kept (the order in use then picks among them on the audio
    // thread). A set that designs to silence at this rate is refused as a failed
    // read would be ("designs to silence") and the built-in filters play.
    void selectDecoderFilters();
    // The same selection on the design worker, for the window: it never waits for a
    // design from a SOFA set (or for one that another selection is running).
    // filterSetChanged is raised again when the new filters are staged.
    void requestDecoderFilters() noexcept { designWorker.request(); }
    // Returns once the selections handed to the design worker so far are loaded (and
    // filterSetChanged raised for them). Any thread but the audio thread; the
    // renderer calls it so that its first block plays the filters it chose.
    void waitForFilterSelections() { designWorker.waitUntilIdle(); }
    // 0..6 for a bus of a full order's field (4, 9, 16, 25, 36, 49, 64 channels),
    // alone or with the pair (6, 11, 18, 27, 38, 51, 66); 0 for others.
    static int inputOrderForChannelCount(int inputs);

    //==============================================================================
    // Head-locked stereo: a pair that reaches the ears unrotated and undecoded, left
    // to left and right to right, delayed by latencySamples so that it stays
    // aligned with the decoded field; gain applies to it, width, rotation and bass
    // boost do not. It comes from the last two channels of a main bus of 6, 11, 18,
    // 27, 38, 51 or 66 channels (discrete: the field's 4..64 ACN channels first), from the two
    // channels after the chosen order's field when that order is chosen with the
    // pair on a bus without a pair, and from the optional "Head-locked" input bus
    // while a host enables it (added to the main bus's pair when both carry one).
    //
    // The buses for a format: the ambisonic input (16 channels by default; LV2 has 64
    // ports, the seventh order's, of which a host may leave the upper ones silent),
    // and for VST3 the stereo "Head-locked" bus, disabled until the host enables it.
    // LV2 has no second bus: its wrapper enables every bus, which would change the
    // ports a host sees. The Standalone's input is 66 channels: seventh order and
    // the pair.
    // The pair's buffers and delay line are the audio thread's (prepareToPlay
    // clears the delay line).
    static BusesProperties busesFor(WrapperType format);
    static bool isHeadLockedLayout(int mainInputs) noexcept
    {
        for (int order = 1; order <= Ambisonics::maxOrder; ++order)
            if (mainInputs == Ambisonics::channelsForOrder(order) + 2)
                return true;
        return false;
    }
    // A full order's field: 4, 9, 16, 25, 36, 49 or 64 channels.
    static bool isFieldLayout(int channels) noexcept
    {
        for (int order = 1; order <= Ambisonics::maxOrder; ++order)
            if (channels == Ambisonics::channelsForOrder(order))
                return true;
        return false;
    }
    // The channels of the main bus that hold the field: all but the pair's on a
    // head-locked layout.
    static int fieldChannelsOf(int mainInputs) noexcept { return isHeadLockedLayout(mainInputs) ? mainInputs - 2 : mainInputs; }
    // The main bus's first pair channel for a bus of `mainInputs` channels and the
    // choice (order as inputOrder, whether the pair was chosen with it), or -1 for
    // none: automatic and "order + pair" take the last two channels of a head-locked
    // layout; "order + pair" on another bus the two after the order's field, if the
    // bus has them; an order alone never plays a pair.
    static int pairChannelFor(int mainInputs, int order, bool headLocked) noexcept;
    // The choice of the pair with the order (see chooseInputFormat); false while the
    // order is automatic. Any thread.
    bool isHeadLockedChosen() const noexcept { return headLockedChosen.load(std::memory_order_relaxed); }
    // The channels of the main input bus, and the pair that plays with the current
    // layout and choice (as pairChannelFor; -1 none) and whether the "Head-locked"
    // bus is enabled. Not the audio thread (it reads the layout).
    int getMainInputChannels() const;
    int getPairChannelInUse() const;
    bool isHeadLockedBusEnabled() const;

    // The input order -1 ("not chosen") is the automatic one, as is any value
    // outside 0..6 that a stored state may hold.
    static bool isAutomaticInputOrder(int order) noexcept { return order < 0 || order >= Ambisonics::maxOrder; }
    // The input order that plays, 0..6 for orders 1..7: the one chosen, or while the
    // choice is automatic, the one the audio thread follows. Any thread.
    int getInputOrderInUse() const noexcept;
    // An automatic order rises as soon as a higher order's channels carry signal and
    // falls only once every input channel has been exactly zero for this long (or
    // at prepareToPlay and reset).
    static constexpr double autoOrderHoldSeconds = 2.0;

    //==============================================================================
    // SOFA import. loadSofa reads the file into a fresh HRIR set, then at once
    // hands it whole to the engine (an empty one on failure, so the previous set
    // is gone) and sets the preset name (also for a failing read), the load info
    // and sofaLoaded. Returns 0 or -1. Loads run one at a time and the last one
    // asked for wins: a load that a newer one overtakes before it is done changes
    // nothing and returns -1. It never selects filters: the caller chooses the
    // source and selects.
    int loadSofa(const juce::String& path);
    juce::String getSofaPresetName() const;
    // Only the name; loadSofa sets it together with everything else.
    void setSofaPresetName(const juce::String& name);
    SofaLoadInfo getSofaLoadInfo() const;

    //==============================================================================
    // Companion-player link. The address may be set from any thread but the audio
    // thread; it is replaced whole.
    void setCompanionAddress(const juce::String& address);
    juce::String getCompanionAddress() const;
    const CompanionLink& getLink() const noexcept { return link; }

    //==============================================================================
    // Head tracker (OSC on its own UDP port). Off until enabled; any thread but the
    // audio thread. The convention and the inversions are set on the tracker.
    void setTrackerEnabled(bool shouldListen);
    bool isTrackerEnabled() const noexcept { return trackerEnabled.load(std::memory_order_relaxed); }
    // Ports outside 1..65535 are ignored.
    void setTrackerPort(int port);
    int getTrackerPort() const noexcept { return trackerPort.load(std::memory_order_relaxed); }
    TrackerInput& getTracker() noexcept { return tracker; }
    const TrackerInput& getTracker() const noexcept { return tracker; }

    //==============================================================================
    // Records the orientation that the link, the tracker and MIDI set while the host
    // plays (see HeadPathRecorder); never part of the state. The options panel
    // starts and stops it; the processor closes the file when it goes.
    HeadPathRecorder& getHeadPathRecorder() noexcept { return headPathRecorder; }

    //==============================================================================
    // What the window's controls (and the renderer's options) do, one call per
    // choice: the setting, then the filters for it and the flags that the window
    // and the audio thread watch. Never the audio thread.
    //
    // The input order from the options panel or the renderer: 0..6 for orders 1..7,
    // -1 for automatic, and whether the head-locked pair plays with that order
    // (see pairChannelFor): false turns off the pair of a head-locked layout, true
    // reads it (or the two channels after the field on another bus). With the
    // automatic order the layout decides and headLocked is ignored. The filters are
    // selected on the design worker.
    void chooseInputFormat(int order, bool headLocked = false);
    // A family of built-in filters (Stellhorn, Youtube360, Facebook360) from the
    // options panel; selected on the design worker.
    void chooseFilterFamily(int family);
    // The loaded SOFA set from the options panel, or the built-in
    // filters while none is loaded; selected on the design worker.
    void chooseLoadedSofa();
    // How custom sets are designed, from the options panel or a restored state: 0
    // magnitude least squares (the default), 1 classic. A custom set that plays is
    // designed anew on the design worker.
    void chooseCustomDesign(int choice);
    int getCustomDesignChoice() const noexcept { return (int) engine.getCustomDesign(); }
    // The decoder, from the options panel, the renderer or a restored state: the
    // linear one (the default) or the parametric one, which the engine plays for
    // first- and second-order input (third order stays linear). A value that is
    // neither is linear. A project setting like the filter family, not a parameter:
    // hosts never automate it.
    void chooseDecoder(DecoderMode mode);
    // Bass boost: 0 off, 1..3 for +3, +6 and +9 dB; anything else is off.
    void setBassBoost(int choice);
    // The window's view (0 the head, 1 the goniometer), kept for the next window.
    void chooseEditorView(int view) noexcept { editorView.store(view, std::memory_order_relaxed); }
    // The companion player's position is reported this many ms later ("Glimra sync").
    void setCompanionOffsetMs(int offsetMs) noexcept { companionOffsetMs.store(offsetMs, std::memory_order_relaxed); }
    // The knobs turned the head: the audio thread sends yaw and pitch to the player.
    void reportOrientationToCompanion() noexcept { sendOrientation.store(true, std::memory_order_relaxed); }
    // Loads the file (an empty path: none, see loadSofa), plays from `source` and
    // selects its filters at once, waiting for a design from the set. The drop
    // zone's loader thread; never the audio thread.
    void loadSofaAndChooseSource(const juce::String& path, HrirSource source);
    // No SOFA set and the built-in filters, as loadSofaAndChooseSource({},
    // HrirSource::BuiltIn). The message thread (the options panel's Clear).
    void clearCustomSofa();

    //==============================================================================
    // The MIDI controller that sets a parameter (ParameterTable); -1 for none or an
    // index outside 0..4. Any thread.
    static constexpr int getMidiControllerFor(int index) noexcept
    {
        return ParameterTable::isIndex(index) ? ParameterTable::entries[(size_t) index].midiController : -1;
    }

    //==============================================================================
    // What the window shows, copied whole; never the audio thread.
    ProcessorSnapshot getSnapshot() const;
    // The window takes these down before it reads what they guard; a change that
    // lands meanwhile raises them again. Any thread. takeGuiRefresh: the knobs, the
    // view or the order in use moved; takeFilterSetChanged: the set in use did.
    bool takeGuiRefresh() noexcept { return needsGuiRefresh.exchange(false, std::memory_order_acq_rel); }
    bool takeFilterSetChanged() noexcept { return filterSetChanged.exchange(false, std::memory_order_acq_rel); }
    // The window raises them itself when it opens or uncovers its controls.
    void raiseGuiRefresh() noexcept { needsGuiRefresh.store(true, std::memory_order_release); }
    void raiseFilterSetChanged() noexcept { filterSetChanged.store(true, std::memory_order_release); }

    // Counters and smoothing for the renderer and tests; any thread (the smoothing
    // and channel count are the audio thread's, exact between blocks).
    ProcessorDiagnostics getDiagnostics() const noexcept;
    // For reading only (tests inspect its staged filters, rotation and HRIR set).
    const BinauralEngine& getEngine() const noexcept { return engine; }

    //==============================================================================
    // The headphone correction on the two ears, after the head-locked pair and the
    // gain, before the output meters and the loudness measurement; it adds no
    // latency. A change crossfades over HeadphoneFilter::fadeSamples. The
    // correction must be designed for the prepared rate. False (the playing one
    // stays) for a correction HeadphoneFilter refuses.
    bool setHeadphoneEqualisation(const HeadphoneEqualisation& equalisation) { return headphoneFilter.load(equalisation); }
    void clearHeadphoneEqualisation() { headphoneFilter.clear(); }
    void setHeadphoneCorrectionBypassed(bool bypassed) noexcept { headphoneFilter.setBypassed(bypassed); }
    bool isHeadphoneCorrectionBypassed() const noexcept { return headphoneFilter.isBypassed(); }

    // A correction file by its name (.sofa, .wav, or a parametric or graphic text
    // preset), designed for the prepared rate and played. Empty on success;
    // otherwise the reason, and the correction playing stays (only the info's
    // failure reason changes).
    juce::String loadHeadphoneCorrection(const juce::String& path);
    // The same for a correction already read (a restore, the renderer).
    juce::String setHeadphoneCorrection(const HeadphoneCorrection& correction);
    // No correction ("None").
    void clearHeadphoneCorrection();
    // The correction as read (empty form: none), as the state stores it.
    HeadphoneCorrection getHeadphoneCorrection() const;
    HeadphoneCorrectionInfo getHeadphoneCorrectionInfo() const;

    //==============================================================================
    // Loudness and true peak of what leaves the processor: the stereo output after
    // gain, as the listener hears it (see ProcessorSnapshot for the readings, which
    // follow the audio every loudnessInterval seconds). Bypassed blocks are not
    // measured. prepareToPlay starts the measurement afresh at the new rate; the
    // host's reset() does not (a transport stop keeps the programme's integrated
    // value).
    static constexpr double loudnessInterval = 0.1;
    // Starts the measurement afresh: the readings show no value at once and the
    // audio thread measures into a fresh meter from its next block. Any thread but
    // the audio thread (it allocates the meter); the window's reset button.
    void resetLoudness();

private:
    bool trySelectDecoderFilters();
    void selectDecoderFiltersFor(int inputConfig);
    int followSignalOrder(int hostInputs, int n) noexcept;
    RateAdaptedTables::Table chooseBuiltInTable(int inputConfig) const;
    void setBassCoefficients(int sampleRate) noexcept;
    HrirSource chooseSource() const;
    void renderPiece(juce::AudioBuffer<float>& buffer, int start, int n, juce::MidiBuffer& midiMessages);
    void applyMidiControllers(juce::MidiBuffer& midiMessages);
    void applyBassBoost(float* const* channels, int n);
    void applyGain(float* const* channels, int n);
    void feedLissajous(const juce::AudioBuffer<float>& buffer, int start, int n);
    void performLinkWork();
    void datagramReceived(const unsigned char* data, int size, const juce::String& senderAddress) override;
    void copyInputReplacingNonFinite(const juce::AudioBuffer<float>& buffer, int start, int n, int used) noexcept;
    bool silenceIfNotFinite(float* const* outputs, int n) noexcept;
    void copyHeadLockedPair(const juce::AudioBuffer<float>& buffer, int start, int n, int mainInputs, int order) noexcept;
    void addHeadLockedPair(float* const* outputs, int n) noexcept;
    void clearHeadLockedDelay() noexcept;
    void applyStateEntry(const juce::String& key, const juce::String& text, bool& selectFilters);
    void notifyHostOfParameterValues();
    void updateTrackerSocket();
    void applyTrackerOrientation(const HeadOrientation::Angles& knobDegrees);
    void tellRecorderTheTransport() noexcept;
    void measureLoudness(const float* left, const float* right, int n) noexcept;
    void startLoudnessMeasurement(double sampleRate);
    void freeLoudnessMeters() noexcept;
    juce::String applyHeadphoneCorrection(const HeadphoneCorrection& correction, int rate);
    void redesignHeadphoneCorrection(int rate);
    void restoreHeadphoneCorrection(const juce::String* text);
    void publishLoudness(const LoudnessMeter::Reading& reading) noexcept;

    friend class SferavoxParameter; // its value lives in parameterValues

    // Settings the state chunk stores (see ProcessorSnapshot for their values).
    std::atomic<int> editorView{ 0 };
    std::atomic<int> bassBoost{ 0 };
    std::atomic<int> filterFamily{ Stellhorn };
    std::atomic<int> hrirSource{ (int) HrirSource::BuiltIn };
    std::atomic<int> inputOrder{ -1 };
    std::atomic<bool> headLockedChosen{ false };
    std::atomic<int> companionOffsetMs{ 0 };
    std::atomic<int> decoderMode{ (int) DecoderMode::linear }; // handed to the engine too

    // The prepared rate and the SOFA set (sofaLoaded under sofaTextMutex when written).
    std::atomic<int> sampleRateHz{ 44100 };
    // False after a prepare at a rate outside 8..384 kHz: the nearest band's tables
    // play as they stand and the options say so.
    std::atomic<bool> rateSupported{ true };
    std::atomic<bool> sofaLoaded{ false };
    // The order the automatic choice follows; written by prepareToPlay and the audio
    // thread.
    std::atomic<int> playingInputOrder{ 0 };

    // Raised by one side, taken down by the other: the window's two (see
    // takeGuiRefresh), the chosen order for the audio thread, the orientation for
    // the link, and a design in progress for the drop zone.
    std::atomic<bool> needsGuiRefresh{ true };
    std::atomic<bool> filterSetChanged{ false };
    std::atomic<bool> inputOrderChanged{ false };
    std::atomic<bool> sendOrientation{ false };
    std::atomic<bool> designingFilters{ false };

    // Written by the audio thread.
    std::array<std::atomic<float>, maxInputChannels> inputMeters{};
    std::array<std::atomic<float>, 2> outputMeters{};
    std::array<std::atomic<float>, lissajousSize> lissajousX{};
    std::array<std::atomic<float>, lissajousSize> lissajousY{};
    std::atomic<float> lissajousPeak{ 0.0f };
    std::atomic<int> lissajousCount{ lissajousSize };
    std::atomic<long long> nonFiniteInputSamples{ 0 };
    std::atomic<int> nonFiniteOutputBlocks{ 0 };

    std::atomic<float> gainTarget{ 1.0f };
    float gainCurrent = 1.0f; // audio thread
    std::atomic<float> bassTarget{ 0.0f };
    float bassCurrent = 0.0f;                           // audio thread
    int numInputChannelsUsed = Ambisonics::tableChannels; // audio thread
    std::atomic<bool> linkActive{ false };

    BinauralEngine engine;
    HeadphoneFilter headphoneFilter; // its loads: any thread but the audio thread
    // The correction as read and as designed, for the state and the window.
    // Loads, clears and redesigns hold headphoneMutex throughout; never the audio thread.
    mutable std::mutex headphoneMutex;
    HeadphoneCorrection headphoneCorrection;     // form none: no correction
    HeadphoneEqualisation headphoneEqualisation; // as designed for headphoneRate
    int headphoneRate = 0;
    int headphoneFiltersLeftOut = 0;
    juce::String headphoneFailure;

    friend struct ProcessorTestAccess; // tests/support: the few states tests force

    // The processor applies ParameterTable's controllers to the MIDI it is handed
    // (LV2, Standalone); the VST3 plug-in's MIDI mapping names the same. Each controller's fine part (LSB) is the one 32 above it (48, 49,
    // 50), as MIDI pairs them. A fine part refines the value only after its coarse part on the same channel: (msb * 128 + lsb) / 16383.
    static constexpr int fineControllerOffset = 32;
    // Per channel and parameter, the last coarse part + 1 (0: none yet); audio thread.
    std::array<std::array<uint8_t, numParameters>, 16> midiCoarseParts{};

    std::array<std::atomic<float>, numParameters> parameterValues{};
    const int numOutputChannelsUsed = 2;
    float bassState[2] = { 0.0f, 0.0f }; // audio thread

    // Transport reporting to the player (performLinkWork).
    juce::AudioPlayHead::PositionInfo positionInfo; // audio thread
    int positionMs = 0;                             // audio thread
    std::atomic<bool> awaitingFirstPlay{ false };
    int startPositionMs = 0;         // audio thread
    int lastSentTransportState = -1; // audio thread

    // The link's socket and sender; the receive loop is this object's own thread.
    CompanionLink link;

    std::atomic<bool> trackerEnabled{ false };
    std::atomic<int> trackerPort{ TrackerInput::defaultPort };
    std::mutex trackerMutex; // never the audio thread: open and close of the tracker's port
    bool prepared = false;   // under trackerMutex
    TrackerInput tracker{ [this](const HeadOrientation::Angles& a) { applyTrackerOrientation(a); } };

    std::array<SferavoxParameter*, numParameters> parameterObjects{};
    bool selectionRetryPending = false; // audio thread
    // Samples since any input channel last carried signal; audio thread.
    // expiredSilence: longer than any hold.
    static constexpr int expiredSilence = 1 << 30;
    int wholeInputSilence = 0;
    // Raised by prepareToPlay, reset and a chosen order: the automatic order starts
    // from the lowest with the next block that follows it.
    std::atomic<bool> restartAutomaticOrder{ true };
    // Bit patterns of the block's peaks (see copyInputReplacingNonFinite); audio thread.
    std::array<int32_t, maxInputChannels> inputPeakBits{};
    std::array<int32_t, 2> outputPeakBits{};
    // The field's channels of the layout x 8192 (16 until a wider layout is
    // prepared); sized by the constructor and prepareToPlay, never the audio thread,
    // which reads only the channels it holds.
    juce::AudioBuffer<float> inputBuffers;

    // The head-locked pair of the piece being rendered, and its delay line (a ring
    // of latencySamples per ear); allocated once, audio thread after prepareToPlay.
    juce::AudioBuffer<float> pairBuffers; // 2 x 8192
    juce::AudioBuffer<float> pairDelay;   // 2 x latencySamples
    int pairDelayPosition = 0;
    bool pairPlaying = false;   // the piece has a pair
    bool pairDelayQuiet = true; // the delay line holds only zeros
    int pairDelaySilence = 0;   // samples since the pair stopped

    // The built-in tables for the prepared rate; rewritten by prepareToPlay under
    // rateTablesMutex, which selections off the audio thread take too.
    RateAdaptedTables rateTables;
    std::mutex rateTablesMutex;
    // Bass boost's one-pole low-pass and the smoothing of its amount, per sample
    // at the prepared rate; audio thread (set by prepareToPlay).
    double bassPole = 0.99, bassInput = 0.01, bassSmoothing = 0.995, bassStep = 0.005;

    std::mutex sofaLoadMutex;                // loaders only: held for a whole load or custom selection
    std::atomic<unsigned> sofaRequests{ 0 }; // loads asked for so far
    mutable std::mutex sofaTextMutex;        // non-audio threads only
    juce::String sofaPresetName;
    SofaLoadInfo sofaLoadInfo;

    // Its thread reads the knobs: declared after them, so that it stops first.
    HeadPathRecorder headPathRecorder{ [this]
                                       {
                                           const auto degrees = [this](int index) { return ((double) getParameter(index) - 0.5) * 360.0; };
                                           return HeadPathRecorder::Degrees{ degrees(yawIndex), degrees(pitchIndex), degrees(rollIndex) };
                                       } };

    // The loudness meters. A meter allocates when it is prepared, so the audio
    // thread never makes one: prepareToPlay and resetLoudness prepare a fresh meter
    // on their own thread and hand it over through freshLoudnessMeter with one
    // atomic exchange (replacing, and freeing, one not taken up yet). At its next
    // block the audio thread takes it up and hands the meter it leaves back through
    // retiredLoudnessMeter; the next handover (or the destructor) takes that back
    // and frees it on its own thread. The audio thread takes a fresh meter only
    // while the slot back is empty, and every handover empties it first, so the
    // slot never holds two. Handovers are serialised by loudnessHandOverMutex,
    // which the audio thread never takes. The engine passes its banks the same way.
    // The readings in LUFS and dBTP (-inf: no value) are written by the audio
    // thread and by the handovers.
    LoudnessMeter* loudnessMeter = nullptr;                      // audio thread
    std::atomic<LoudnessMeter*> freshLoudnessMeter{ nullptr };   // to the audio thread
    std::atomic<LoudnessMeter*> retiredLoudnessMeter{ nullptr }; // back from it
    std::mutex loudnessHandOverMutex;                            // never the audio thread
    int samplesSinceLoudnessReading = 0;                         // audio thread
    std::atomic<float> momentaryLufs{ -std::numeric_limits<float>::infinity() };
    std::atomic<float> shortTermLufs{ -std::numeric_limits<float>::infinity() };
    std::atomic<float> integratedLufs{ -std::numeric_limits<float>::infinity() };
    std::atomic<float> maxTruePeakDbtp{ -std::numeric_limits<float>::infinity() };

    // Runs the selections that the audio thread asks for with the custom source.
    // Declared last so that it stops before anything it uses goes.
    FilterDesignWorker designWorker{ [this]
                                     {
                                         selectDecoderFilters();
                                         filterSetChanged.store(true, std::memory_order_release);
                                     } };

    JUCE_DECLARE_WEAK_REFERENCEABLE(SferavoxProcessor)
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(SferavoxProcessor)
};

// Level of a block peak for the meters: -60..+10 dB mapped to 0..1, rising at once
// and falling by a tenth of the gap per block.
float meterLevelFromPeak(float peak);
float meterBallistics(float stored, float level);
