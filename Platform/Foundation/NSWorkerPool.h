#pragma once
// A fixed set of worker threads that runs numbered tasks in parallel, in phases that follow each other.
//
// Shared by the layers that need parallel CPU work: the software device owns one for its passes, a
// window one for its composites, and neither knows the other. run is called from one thread at a
// time (its owner serialises its work) and takes part in the work itself, so a pool of one
// worker starts no thread. A run wakes only as many workers as its widest phase can use, once for all
// its phases: the caller wakes two and each worker that joins wakes two more while places are left and
// the tasks not yet taken outnumber the workers already in the run, so the caller starts on its own
// share at once and no worker is woken to find nothing left; between phases the workers wait a moment for the
// next one instead of going back to sleep. A task that throws (a shader short of memory for its scratch) ends
// the run: the tasks not yet started are skipped, and run rethrows the first exception on the calling thread
// once every worker is out.
//
// A thread the system will not start (its thread limit reached) leaves the pool with the workers it
// has started, the calling thread at least; workerCount() and startFailure() say so.
//
// A pool made with a linger keeps a worker awake for that long after a prewake, and after it leaves a
// run that followed the run before within the linger, before it sleeps: it looks for the next run's
// places, pausing between looks and then giving its core away between them, so that a run that follows
// closely (the next frame's, or the one a prewake announced) finds it running instead of paying a
// wake-up that takes longer than a small run's work. Past the linger it sleeps, so an idle process
// uses no processor time. A pool without a linger (the start) sleeps at once, and a prewake does
// nothing on it.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

class NSWorkerPool {
public:
    // A task gets its number and the number of the worker running it (0 .. workerCount - 1), which
    // indexes per-worker scratch memory.
    using Task = std::function<void(std::size_t task, unsigned worker)>;

    // Tasks that may run in parallel. Every task of a phase has finished before any task of the next
    // one starts, so a phase may read what earlier ones wrote. At most `workers` workers take its tasks.
    struct Phase {
        std::size_t taskCount = 0;
        unsigned workers = 1;
        Task task;
    };

    explicit NSWorkerPool(unsigned workerCount, std::chrono::microseconds linger = {});
    NSWorkerPool(const NSWorkerPool&) = delete;
    NSWorkerPool& operator=(const NSWorkerPool&) = delete;
    ~NSWorkerPool();

    // The workers the pool runs on, the calling thread included: fewer than asked for when the
    // system refused a thread.
    unsigned workerCount() const { return static_cast<unsigned>(threads_.size()) + 1; }
    // Why the pool has fewer workers than it was asked for, in words; empty when it has them all.
    const std::string& startFailure() const { return startFailure_; }

    // Runs task(0) .. task(taskCount - 1), each once, on every worker, and returns when all are done.
    // Both runs throw std::bad_alloc while setting up before any task has started, so that a caller
    // can then do the work itself; past that they throw only what a task threw (see below).
    void run(std::size_t taskCount, const Task& task);
    // Runs the phases in order, each task once, and returns when the last has finished. When a task
    // throws, the tasks that have not started do not run and the first exception is rethrown here.
    void run(const std::vector<Phase>& phases);

    // Wakes up to `helpers` workers for a run that is about to start (its work is being recorded), so
    // that they are running by the time it offers its places: workers still lingering stay awake for
    // it, the caller wakes one more where too few are, and each worker that wakes for it wakes more
    // until that many are awake. They linger for the run, then sleep. Only while runs follow each other
    // closely (the latest came within the linger of the one before); any thread may call it at any
    // time; it does nothing on a pool without a linger or without workers.
    void prewake(unsigned helpers);
    // Workers asleep now (or about to be), waiting for a run: all but the calling thread once the pool
    // has been idle for its linger. For tests that the pool goes quiet.
    unsigned sleepingWorkers() const { return static_cast<unsigned>(idleSleepers_.load()); }
    // Whether the workers of the latest run stay awake after it and a prewake wakes any: it came
    // within the linger of the run before.
    bool lingersAfterRuns() const { return lingerAfterRun_.load(std::memory_order_relaxed); }
    // Times a worker has gone to sleep waiting for a run, and been woken from it, so far.
    std::uint64_t wakeUps() const { return wakeUps_.load(std::memory_order_relaxed); }

    // The CPUs this process may run on: those its affinity allows, fewer when its cgroup's CPU quota
    // (cpu.max, here and in every cgroup above it) grants less; at least 1.
    static unsigned availableCPUs();
    // The CPUs a cgroup v2 cpu.max line ("quota period", or "max period") grants, rounded up; 0 for
    // no limit or a line that says nothing usable.
    static unsigned cpusGrantedByCpuMax(std::string_view line);
    // The count a device starts with unless its host says otherwise: KQ_SOFTWARE_THREADS when it holds
    // a whole number from 1 up, else availableCPUs().
    static unsigned defaultWorkerCount();

    // The nth thread any pool starts from now (1 for the next) fails as a thread limit would make it
    // fail, once; 0 turns the switch off. Process-wide.
    static void failThreadStartForTesting(unsigned nth);

private:
    struct alignas(64) PhaseProgress {
        std::atomic<std::size_t> next{0};
        std::atomic<std::size_t> finished{0};
    };

    bool startWorker(unsigned worker, unsigned asked);
    void workerLoop(unsigned worker);
    void takePart(unsigned worker, unsigned slot);
    void advance(std::uint32_t finished); // moves on from phase `finished`, waking those that sleep
    // Waits for runSerial_ to move on from `seen`: lingering first when `linger` (pausing, then
    // yielding), then asleep. Answers whether it slept.
    bool awaitRunSerial(std::uint32_t seen, bool linger);
    // Wakes up to `count` of the workers asleep between runs.
    void wakeIdle(unsigned count);
    // Workers awake between runs that will look at the places now offered before they sleep.
    unsigned awakeIdle() const;
    // How many more workers (up to the wake-up tree's fan-out) the tasks not yet taken pay for, with
    // `joined` helpers already in the run.
    unsigned wakesPaidFor(unsigned joined) const;
    // Runs one task, keeping what it throws instead of letting it end the worker's thread.
    void runTask(const Phase& phase, std::size_t index, unsigned worker);

    std::vector<std::thread> threads_;
    std::string startFailure_;
    std::mutex mutex_; // around failure_
    const std::vector<Phase>* phases_ = nullptr;
    std::unique_ptr<PhaseProgress[]> progress_;
    std::size_t progressCapacity_ = 0;
    std::atomic<std::uint32_t> phase_{0}; // the phase now running; phases_->size() once all are done
    std::atomic<int> sleepers_{0};        // workers asleep on phase_, or about to be
    // Idle workers sleep on runSerial_, which every run and the destructor move on. A run offers
    // places 1 .. helpers_ through slots_ (the places left, withdrawn once the last phase is done);
    // busyWorkers_ counts the workers looking for a place or holding one, whom the caller waits for.
    std::atomic<std::uint32_t> runSerial_{0};
    std::atomic<unsigned> slots_{0};
    std::atomic<std::uint32_t> busyWorkers_{0};
    unsigned helpers_ = 0; // written before the places are offered
    const std::chrono::microseconds linger_;
    // idleSleepers_ counts the workers asleep on runSerial_ (or about to be): a worker counts itself
    // before the kernel compares the serial, and a waker moves the serial on before it reads the count,
    // so either the sleeper sees the new serial or its waker sees the sleeper. prewakeWanted_ is how
    // many a prewake wants awake; wakeUps_ counts the workers woken.
    std::atomic<int> idleSleepers_{0};
    std::atomic<unsigned> prewakeWanted_{0};
    // Moved on by every prewake; prewakesTaken_ is where it stood when the latest run started.
    std::atomic<std::uint32_t> prewakeSerial_{0};
    std::atomic<std::uint32_t> prewakesTaken_{0};
    std::atomic<std::uint64_t> wakeUps_{0};
    std::atomic<unsigned> helperThreads_{0}; // threads_.size(), once they are all started
    // Whether the workers of this run linger after it: only when it followed the last one within the
    // linger. lastRunEnd_ is the caller's alone.
    std::atomic<bool> lingerAfterRun_{false};
    std::chrono::steady_clock::time_point lastRunEnd_{};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> failed_{false}; // a task of this run threw; the rest are skipped
    std::exception_ptr failure_;      // the first thing thrown, under mutex_
};
