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

void FilterDesignWorker::waitUntilIdle()
{
    // A request raised without the lock is taken under it (run), so the worker is
    // idle exactly when neither flag is up; it notifies after every job.
    std::unique_lock<std::mutex> lock(mutex);
    idleSignal.wait(lock, [this] { return stopping || (! running && ! requested.load(std::memory_order_acquire)); });
}

void FilterDesignWorker::run()
{
    std::unique_lock<std::mutex> lock(mutex);
    while (! stopping)
    {
        if (requested.exchange(false, std::memory_order_acq_rel))
        {
            running = true;
            lock.unlock();
            job();
            completed.fetch_add(1, std::memory_order_acq_rel);
            lock.lock();
            running = false;
            idleSignal.notify_all();
            continue;
        }
        stopSignal.wait_for(lock, std::chrono::milliseconds(pollIntervalMs), [this] { return stopping; });
    }
}
