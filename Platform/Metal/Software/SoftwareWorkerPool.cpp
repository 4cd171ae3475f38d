/*
 * Shares one run's task numbers among the calling thread and parked helper threads. run publishes
 * the task and its count under the mutex, wakes the helpers and then claims numbers beside them
 * from one atomic counter. It returns only when each helper it counted in has finished, so no
 * thread still reads the caller's task afterwards.
 */
#include "Platform/Metal/Software/SoftwareWorkerPool.h"

#include <algorithm>

SoftwareWorkerPool::SoftwareWorkerPool(unsigned workerCount) {
    for (unsigned worker = 1; worker < workerCount; ++worker) {
        threads_.emplace_back([this, worker] { workerLoop(worker); });
    }
}

SoftwareWorkerPool::~SoftwareWorkerPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) {
        thread.join();
    }
}

void SoftwareWorkerPool::drain(unsigned worker) {
    for (;;) {
        // Relaxed order is enough: the counter only hands out distinct numbers, and helpers see
        // the task and its count through the mutex.
        const std::size_t index = nextTask_.fetch_add(1, std::memory_order_relaxed);
        if (index >= taskCount_) {
            return;
        }
        (*task_)(index, worker);
    }
}

void SoftwareWorkerPool::run(std::size_t taskCount, const Task& task) {
    if (taskCount == 0) {
        return;
    }
    // The caller works too: 3 tasks on a pool with 7 threads wake 2 helpers, and 1 task wakes none
    // and runs inline.
    const auto helpers = static_cast<unsigned>(std::min<std::size_t>(threads_.size(), taskCount - 1));
    if (helpers == 0) {
        for (std::size_t index = 0; index < taskCount; ++index) {
            task(index, 0);
        }
        return;
    }
    {
        std::lock_guard lock(mutex_);
        task_ = &task;
        taskCount_ = taskCount;
        nextTask_.store(0, std::memory_order_relaxed);
        slots_ = helpers;
        busyWorkers_ = helpers;
    }
    for (unsigned i = 0; i < helpers; ++i) {
        wake_.notify_one();
    }
    drain(0);
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return busyWorkers_ == 0; });
    task_ = nullptr;
}

void SoftwareWorkerPool::workerLoop(unsigned worker) {
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || slots_ > 0; });
            if (stopping_) {
                return;
            }
            --slots_;
        }
        drain(worker);
        std::lock_guard lock(mutex_);
        if (--busyWorkers_ == 0) {
            done_.notify_one();
        }
    }
}
