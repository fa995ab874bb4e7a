// A JACK test client for the Standalone's JACK ports. It plays a burst of noise
// into the W input (in_1) of the given client and records that client's two
// outputs (out_1, out_2) in the same cycles, then checks what came out: every
// sample finite, silence until the burst can have passed the plug-in's latency,
// the burst's sound arriving that many samples later (within a tolerance) in both
// ears, and silence again some time after the burst.
//
// usage: sferavox-jack-probe <client name> <latency in samples>
//
// The server is the one JACK_DEFAULT_SERVER names; the probe never starts one. It
// runs as two clients, a player and a recorder, so that the graph player -> plug-in
// -> recorder has no cycle and both see the same frame times. Exits 0 when every
// check holds, 1 when one fails, 2 when the JACK side could not be set up (no
// server, no such ports) or the recording did not finish in time.

#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace
{
struct Probe
{
    jack_client_t* player = nullptr;
    jack_client_t* recorder = nullptr;
    jack_port_t* out = nullptr;
    jack_port_t* in[2] = { nullptr, nullptr };

    std::vector<float> burst;            // played from armFrame on
    std::vector<float> recorded[2];      // frames recordStart .. recordStart + size
    std::atomic<int64_t> armFrame{ -1 }; // -1: not armed yet
    int64_t recordStart = 0;             // set before arming
    std::atomic<int64_t> recordedUpTo{ 0 };
    std::atomic<int> xruns{ 0 };
    std::atomic<bool> shutDown{ false };
};

// Frame differences within a run are far below 2^31 samples; the 32-bit frame
// counter's wrap is taken care of by the signed difference.
int64_t framesBetween(jack_nframes_t from, jack_nframes_t to)
{
    return (int64_t) (int32_t) (to - from);
}

int playerProcess(jack_nframes_t n, void* arg)
{
    auto& p = *static_cast<Probe*>(arg);
    auto* out = static_cast<float*>(jack_port_get_buffer(p.out, n));
    std::fill(out, out + n, 0.0f);
    const int64_t arm = p.armFrame.load(std::memory_order_acquire);
    if (arm < 0)
        return 0;
    const jack_nframes_t start = jack_last_frame_time(p.player);
    const int64_t offset = framesBetween((jack_nframes_t) arm, start); // frame of out[0], from the arm frame
    for (jack_nframes_t i = 0; i < n; ++i)
    {
        const int64_t k = offset + (int64_t) i;
        if (k >= 0 && k < (int64_t) p.burst.size())
            out[i] = p.burst[(size_t) k];
    }
    return 0;
}

int recorderProcess(jack_nframes_t n, void* arg)
{
    auto& p = *static_cast<Probe*>(arg);
    const int64_t arm = p.armFrame.load(std::memory_order_acquire);
    if (arm < 0)
        return 0;
    const jack_nframes_t start = jack_last_frame_time(p.recorder);
    const int64_t offset = framesBetween((jack_nframes_t) arm, start) - p.recordStart; // index of in[0] in the recording
    const int64_t size = (int64_t) p.recorded[0].size();
    for (int e = 0; e < 2; ++e)
    {
        const auto* in = static_cast<const float*>(jack_port_get_buffer(p.in[e], n));
        for (jack_nframes_t i = 0; i < n; ++i)
        {
            const int64_t k = offset + (int64_t) i;
            if (k >= 0 && k < size)
                p.recorded[e][(size_t) k] = in[i];
        }
    }
    const int64_t done = std::min(size, offset + (int64_t) n);
    if (done > p.recordedUpTo.load(std::memory_order_relaxed))
        p.recordedUpTo.store(done, std::memory_order_release);
    return 0;
}

int xrun(void* arg)
{
    static_cast<Probe*>(arg)->xruns.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

void shutdown(void* arg)
{
    static_cast<Probe*>(arg)->shutDown.store(true);
}

jack_client_t* open(const char* name)
{
    jack_status_t status{};
    auto* client = jack_client_open(name, JackNoStartServer, &status);
    if (client == nullptr)
        std::fprintf(stderr, "probe: cannot open JACK client %s (status 0x%x)\n", name, (unsigned) status);
    return client;
}

bool connect(jack_client_t* client, const std::string& from, const std::string& to)
{
    const int error = jack_connect(client, from.c_str(), to.c_str());
    if (error != 0 && error != EEXIST)
    {
        std::fprintf(stderr, "probe: cannot connect %s -> %s (%d)\n", from.c_str(), to.c_str(), error);
        return false;
    }
    return true;
}

double rms(const std::vector<float>& x, int64_t from, int64_t to)
{
    double sum = 0.0;
    for (int64_t k = from; k < to; ++k)
        sum += (double) x[(size_t) k] * x[(size_t) k];
    return to > from ? std::sqrt(sum / (double) (to - from)) : 0.0;
}

float peak(const std::vector<float>& x, int64_t from, int64_t to)
{
    float m = 0.0f;
    for (int64_t k = from; k < to; ++k)
        m = std::max(m, std::abs(x[(size_t) k]));
    return m;
}

int run(const std::string& target, int latency)
{
    Probe p;
    p.player = open("sferavox-probe-player");
    p.recorder = open("sferavox-probe-recorder");
    if (p.player == nullptr || p.recorder == nullptr)
        return 2;

    const auto rate = (int64_t) jack_get_sample_rate(p.player);
    // Half a second of white noise on W; a quarter second recorded before it and
    // a second and a quarter from its start.
    p.burst.resize((size_t) (rate / 2));
    uint32_t seed = 12345;
    for (auto& v : p.burst)
    {
        seed = seed * 1664525u + 1013904223u;
        v = 0.25f * ((float) (seed >> 8) / 8388608.0f - 1.0f);
    }
    p.recordStart = -rate / 4;
    for (auto& r : p.recorded)
        r.assign((size_t) (rate / 4 + rate + rate / 4), 0.0f);

    p.out = jack_port_register(p.player, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    p.in[0] = jack_port_register(p.recorder, "in_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    p.in[1] = jack_port_register(p.recorder, "in_2", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    if (p.out == nullptr || p.in[0] == nullptr || p.in[1] == nullptr)
    {
        std::fprintf(stderr, "probe: cannot register ports\n");
        return 2;
    }
    for (auto* client : { p.player, p.recorder })
    {
        jack_set_xrun_callback(client, xrun, &p);
        jack_on_shutdown(client, shutdown, &p);
    }
    jack_set_process_callback(p.player, playerProcess, &p);
    jack_set_process_callback(p.recorder, recorderProcess, &p);
    if (jack_activate(p.player) != 0 || jack_activate(p.recorder) != 0)
    {
        std::fprintf(stderr, "probe: cannot activate\n");
        return 2;
    }

    const std::string player = jack_get_client_name(p.player);
    const std::string recorder = jack_get_client_name(p.recorder);
    if (! connect(p.player, player + ":out", target + ":in_1") || ! connect(p.recorder, target + ":out_1", recorder + ":in_1") ||
        ! connect(p.recorder, target + ":out_2", recorder + ":in_2"))
        return 2;

    // Half a second ahead: the connections are in the graph by then.
    p.armFrame.store((int64_t) (jack_nframes_t) (jack_frame_time(p.player) + (jack_nframes_t) (rate / 2)), std::memory_order_release);

    // The run lasts about 2 s of audio; a loaded machine gets 20 s.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (p.recordedUpTo.load(std::memory_order_acquire) < (int64_t) p.recorded[0].size() && ! p.shutDown.load() &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool complete = p.recordedUpTo.load(std::memory_order_acquire) >= (int64_t) p.recorded[0].size();

    jack_deactivate(p.recorder);
    jack_deactivate(p.player);
    jack_client_close(p.recorder);
    jack_client_close(p.player);
    if (! complete)
    {
        std::fprintf(stderr, "probe: the recording did not finish (%lld of %zu frames)%s\n", (long long) p.recordedUpTo.load(),
                     p.recorded[0].size(), p.shutDown.load() ? ", the server shut down" : "");
        return 2;
    }

    // Indices into the recording: the burst starts at `zero` and ends half a
    // second later.
    const int64_t zero = -p.recordStart;
    const int64_t size = (int64_t) p.recorded[0].size();
    const int64_t burstEnd = zero + (int64_t) p.burst.size();
    bool ok = true;
    const auto fail = [&ok](const char* what, double value)
    {
        std::printf("FAIL: %s (%g)\n", what, value);
        ok = false;
    };

    long long nonFinite = 0;
    for (const auto& r : p.recorded)
        for (const float v : r)
            nonFinite += std::isfinite(v) ? 0 : 1;
    if (nonFinite > 0)
        fail("samples that are not finite", (double) nonFinite);
    if (! ok)
        return 1;

    float loudest = 0.0f;
    for (const auto& r : p.recorded)
        loudest = std::max(loudest, peak(r, 0, size));

    // The first sample of either ear above 1 % of the loudest, from the burst's start.
    int64_t onset = -1;
    for (int64_t k = 0; k < size && onset < 0; ++k)
        for (const auto& r : p.recorded)
            if (std::abs(r[(size_t) k]) > 0.01f * loudest)
                onset = k;
    const int64_t delay = onset - zero;

    const float before = std::max(peak(p.recorded[0], 0, zero + latency / 2), peak(p.recorded[1], 0, zero + latency / 2));
    // Steady part of the burst, after the latency and the filters' onset.
    const int64_t steadyFrom = zero + latency + rate / 20;
    const int64_t steadyTo = burstEnd;
    const double left = rms(p.recorded[0], steadyFrom, steadyTo);
    const double right = rms(p.recorded[1], steadyFrom, steadyTo);
    // A quarter second after the burst's end has passed the latency.
    const int64_t quietFrom = burstEnd + latency + rate / 4;
    const double after = std::max(rms(p.recorded[0], quietFrom, size), rms(p.recorded[1], quietFrom, size));

    std::printf("probe: %lld Hz, loudest %.4f, onset %lld samples after the burst's start, rms left %.4f right %.4f, "
                "before %.2g, after %.2g, %d xruns\n",
                (long long) rate, (double) loudest, (long long) delay, left, right, (double) before, after, p.xruns.load());

    // Silence there but for the FFT convolution's rounding, 80 dB down.
    if (before > 1e-4f * loudest)
        fail("sound before the burst could have passed the latency", before);
    if (! (left > 0.005 && right > 0.005))
        fail("the burst did not come out of both ears", std::min(left, right));
    // The decoder's filters spread the onset a little around the reported latency.
    if (onset < 0 || delay < latency / 2 || delay > latency + latency / 2)
        fail("the burst arrived at the wrong time", (double) delay);
    if (! (after < 0.01 * std::min(left, right)))
        fail("the sound did not end after the burst", after);
    return ok ? 0 : 1;
}
} // namespace

int main(int argc, char** argv)
{
    if (argc != 3)
    {
        std::fprintf(stderr, "usage: %s <client name> <latency in samples>\n", argv[0]);
        return 2;
    }
    return run(argv[1], std::atoi(argv[2]));
}
