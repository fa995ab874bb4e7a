/*
 * A polling loop holds the mutex except while it waits or runs the job, so the destructor can
 * raise its flag mid-job.
 */
#include "processor/FilterDesignWorker.h"

#include <chrono>

FilterDesignWorker::FilterDesignWorker(std::function<void()> jobToRun) : job(std::move(jobToRun))
{
    thread = std::thread([this] { run(); });
}

FilterDesignWorker::~FilterDesignWorker()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    stopSignal.notify_one();
    thread.join();
}

void FilterDesignWorker::run()
{
    std::unique_lock<std::mutex> lock(mutex);
    while (! stopping)
    {
        // Cleared before the job starts, so a request made during it survives for the next pass.
        if (requested.exchange(false, std::memory_order_acq_rel))
        {
            lock.unlock();
            job();
            completed.fetch_add(1, std::memory_order_acq_rel);
            lock.lock();
            continue;
        }
        // Only stopping ends this wait early; a request is seen after the timeout.
        stopSignal.wait_for(lock, std::chrono::milliseconds(pollIntervalMs), [this] { return stopping; });
    }
}
