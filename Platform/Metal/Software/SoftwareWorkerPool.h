#pragma once
// A fixed set of worker threads that runs numbered tasks in parallel.
//
// Owned by the software device; run is called from one thread at a time (the device serialises its
// commits) and takes part in the work itself, so a pool of one worker starts no thread. A run of few
// tasks wakes only as many workers as it can use.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class SoftwareWorkerPool {
public:
    // A task gets its number and the number of the worker running it (0 .. workerCount - 1), which
    // indexes per-worker scratch memory.
    using Task = std::function<void(std::size_t task, unsigned worker)>;

    explicit SoftwareWorkerPool(unsigned workerCount);
    SoftwareWorkerPool(const SoftwareWorkerPool&) = delete;
    SoftwareWorkerPool& operator=(const SoftwareWorkerPool&) = delete;
    ~SoftwareWorkerPool();

    unsigned workerCount() const { return static_cast<unsigned>(threads_.size()) + 1; }

    // Runs task(0) .. task(taskCount - 1), each once, and returns when all are done.
    void run(std::size_t taskCount, const Task& task);

private:
    void workerLoop(unsigned worker);
    void drain(unsigned worker);

    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    const Task* task_ = nullptr;
    std::size_t taskCount_ = 0;
    std::atomic<std::size_t> nextTask_{0};
    unsigned slots_ = 0;       // workers still wanted for the current run
    unsigned busyWorkers_ = 0; // workers that took a slot and have not finished
    bool stopping_ = false;
};
