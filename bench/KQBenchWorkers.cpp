/*
 * Shares out numbered tasks under one mutex, which is released only while a task runs. run
 * publishes the tasks, wakes the threads and drains alongside them; loop sleeps until the
 * generation changes or the destructor stops it.
 */
#include "bench/KQBenchWorkers.h"

KQBenchWorkers::KQBenchWorkers(unsigned count) {
    for (unsigned i = 1; i < count; ++i) {
        threads_.emplace_back([this] { loop(); });
    }
}

KQBenchWorkers::~KQBenchWorkers() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) {
        thread.join();
    }
}

void KQBenchWorkers::run(std::size_t taskCount, const std::function<void(std::size_t)>& task) {
    std::unique_lock lock(mutex_);
    task_ = &task;
    taskCount_ = taskCount;
    nextTask_ = 0;
    ++generation_;
    wake_.notify_all();
    drain(lock);
    // An empty queue is not enough, as other threads may still be inside their last task.
    done_.wait(lock, [this] { return nextTask_ >= taskCount_ && running_ == 0; });
    // A thread that wakes late finds null here and never touches the caller's expired function.
    task_ = nullptr;
}

void KQBenchWorkers::loop() {
    std::unique_lock lock(mutex_);
    std::size_t seen = 0;
    while (true) {
        wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
        if (stopping_) {
            return;
        }
        seen = generation_;
        drain(lock);
    }
}

void KQBenchWorkers::drain(std::unique_lock<std::mutex>& lock) {
    while (task_ && nextTask_ < taskCount_) {
        const std::size_t index = nextTask_++;
        const auto* task = task_;
        ++running_;
        lock.unlock();
        (*task)(index);
        lock.lock();
        --running_;
    }
    if (running_ == 0) {
        done_.notify_all();
    }
}
