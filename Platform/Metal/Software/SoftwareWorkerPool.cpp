#include "Platform/Metal/Software/SoftwareWorkerPool.h"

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
    if (threads_.empty() || taskCount == 1) {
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
        busyWorkers_ = static_cast<unsigned>(threads_.size());
        ++generation_;
    }
    wake_.notify_all();
    drain(0);
    std::unique_lock lock(mutex_);
    done_.wait(lock, [this] { return busyWorkers_ == 0; });
    task_ = nullptr;
}

void SoftwareWorkerPool::workerLoop(unsigned worker) {
    std::size_t seen = 0;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
            if (stopping_) {
                return;
            }
            seen = generation_;
        }
        drain(worker);
        std::lock_guard lock(mutex_);
        if (--busyWorkers_ == 0) {
            done_.notify_one();
        }
    }
}
