#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

// A background thread that runs one job (a filter selection that may design a
// set from an HRIR set, which takes milliseconds to a second) whenever it has
// been requested, so that the audio thread can ask for it without waiting,
// allocating or locking.
//
// Threads:
//  - request() may be called from any thread, the audio thread included: it only
//    raises an atomic flag.
//  - The worker polls that flag every pollIntervalMs and runs the job on its own
//    thread; requests that arrive while the job runs make it run once more.
//  - waitUntilIdle() blocks its caller (never the audio thread) until no request
//    is pending and no job runs.
//  - The constructor starts the thread and the destructor stops it, waiting for a
//    job in progress; neither may run on the audio thread.
class FilterDesignWorker
{
public:
    static constexpr int pollIntervalMs = 5;

    explicit FilterDesignWorker(std::function<void()> job);
    ~FilterDesignWorker();
    FilterDesignWorker(const FilterDesignWorker&) = delete;
    FilterDesignWorker& operator=(const FilterDesignWorker&) = delete;

    void request() noexcept { requested.store(true, std::memory_order_release); }

    // Returns once every request made before the call has been run; a caller that
    // must see the job's result (an offline render) waits here instead of polling.
    void waitUntilIdle();

    // How many times the job has finished.
    int getCompletedJobs() const noexcept { return completed.load(std::memory_order_acquire); }

private:
    void run();

    std::function<void()> job;
    std::atomic<bool> requested{ false };
    std::atomic<int> completed{ 0 };
    std::mutex mutex; // guards stopping; never taken by request()
    std::condition_variable stopSignal;
    std::condition_variable idleSignal;
    bool stopping = false;
    bool running = false; // under mutex
    std::thread thread;
};
