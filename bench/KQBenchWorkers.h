#pragma once
// A fixed set of threads for the benchmarks that run another library over row bands: started once,
// outside the timed loop, so that a measured frame pays for handing out work and not for starting
// threads, as the software device's own pool does. The calling thread takes part in the work.
//
// Owned by one benchmark; run is called from one thread at a time.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class KQBenchWorkers {
public:
    explicit KQBenchWorkers(unsigned count);
    KQBenchWorkers(const KQBenchWorkers&) = delete;
    KQBenchWorkers& operator=(const KQBenchWorkers&) = delete;
    ~KQBenchWorkers();

    unsigned count() const { return static_cast<unsigned>(threads_.size()) + 1; }

    // Runs task(0) .. task(taskCount - 1), each once, and returns when all are done.
    void run(std::size_t taskCount, const std::function<void(std::size_t)>& task);

private:
    void loop();
    // Takes tasks until none is left; called with the lock held, answers with it held.
    void drain(std::unique_lock<std::mutex>& lock);

    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    const std::function<void(std::size_t)>* task_ = nullptr;
    std::size_t taskCount_ = 0;
    std::size_t nextTask_ = 0;
    std::size_t running_ = 0;
    std::size_t generation_ = 0;
    bool stopping_ = false;
};
