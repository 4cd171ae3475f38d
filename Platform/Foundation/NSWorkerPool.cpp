#include "Platform/Foundation/NSWorkerPool.h"

#include "Platform/Foundation/NSAllocation.h"
#include "Platform/Foundation/NSSpinPause.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <linux/futex.h>
#include <sched.h>
#include <string>
#include <sys/syscall.h>
#include <system_error>
#include <unistd.h>

namespace {

// How often a worker looks for the next phase before it sleeps. Phases of one run follow each other
// within a band's time, so a short look usually finds it and saves a sleep and a wake-up; longer than
// this, the worker would only take a core that another process could use.
constexpr int kPhaseSpinChecks = 2000;

// The kernel's futex on the phase number, used directly: the standard library's atomic wait would
// leave an instance of its own template among the library's exported symbols.
void futexWait(std::atomic<std::uint32_t>& word, std::uint32_t value) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr,
            0);
}

void futexWake(std::atomic<std::uint32_t>& word, int count) {
    syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr,
            0);
}

void futexWakeAll(std::atomic<std::uint32_t>& word) {
    futexWake(word, INT_MAX);
}

// A worker that takes a place in a run wakes this many more while places are left, so that the
// wake-ups spread over the workers as a tree instead of queueing on the calling thread, which would
// otherwise pay a system call per worker before it starts its own share (14 of them took 150-170 us
// on this machine's virtual CPUs, where a wake-up is an interprocessor interrupt through the host).
constexpr unsigned kWakesPerWorker = 2;

// A lingering worker reads the clock once in this many looks at the run serial.
constexpr unsigned kLooksPerClockRead = 16;

std::atomic<unsigned> threadStartsUntilFailure{0}; // 0: none armed

bool parseCount(std::string_view text, unsigned long long& value) {
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value);
    return result.ec == std::errc{} && result.ptr == end;
}

} // namespace

NSWorkerPool::NSWorkerPool(unsigned workerCount, std::chrono::microseconds linger)
    : linger_(workerCount > 1 ? std::max(linger, std::chrono::microseconds{0})
                              : std::chrono::microseconds{0}) {
    if (workerCount > 1) {
        threads_.reserve(workerCount - 1);
    }
    // Workers stay numbered 1 .. n without gaps: the first thread refused ends the start.
    for (unsigned worker = 1; worker < workerCount && startWorker(worker, workerCount); ++worker) {
    }
    helperThreads_.store(static_cast<unsigned>(threads_.size()));
}

bool NSWorkerPool::startWorker(unsigned worker, unsigned asked) {
    char why[160] = "";
    try {
        unsigned armed = threadStartsUntilFailure.load(std::memory_order_relaxed);
        while (armed != 0 &&
               !threadStartsUntilFailure.compare_exchange_weak(armed, armed - 1, std::memory_order_relaxed)) {
        }
        if (armed == 1) {
            throw std::system_error(EAGAIN, std::generic_category(), "thread limit reached (test switch)");
        }
        threads_.emplace_back([this, worker] { workerLoop(worker); });
        return true;
    } catch (const std::system_error& error) {
        std::snprintf(why, sizeof why, "%s", error.what());
    } catch (const std::bad_alloc&) {
        // A thread's start also allocates; the workers already running must not be left unjoined.
        std::snprintf(why, sizeof why, "%s", "out of memory");
    }
    try {
        startFailure_ = "the system refused to start worker thread " + std::to_string(worker + 1) + " of " +
                        std::to_string(asked) + " (" + std::string(why) + "), so the work runs on " +
                        std::to_string(worker) + (worker == 1 ? " thread" : " threads");
    } catch (const std::bad_alloc&) {
        startFailure_.clear(); // the count still says it
    }
    return false;
}

void NSWorkerPool::failThreadStartForTesting(unsigned nth) {
    threadStartsUntilFailure.store(nth, std::memory_order_relaxed);
}

NSWorkerPool::~NSWorkerPool() {
    stopping_.store(true);
    runSerial_.fetch_add(1);
    futexWakeAll(runSerial_);
    for (auto& thread : threads_) {
        thread.join();
    }
}

void NSWorkerPool::run(std::size_t taskCount, const Task& task) {
    run(std::vector<Phase>{Phase{taskCount, workerCount(), task}});
}

void NSWorkerPool::run(const std::vector<Phase>& phases) {
    std::size_t widest = 1;
    for (const Phase& phase : phases) {
        widest = std::max(widest, std::min<std::size_t>(std::max(phase.workers, 1u), phase.taskCount));
    }
    const auto helpers = static_cast<unsigned>(std::min(threads_.size(), widest - 1));
    if (linger_.count() > 0) {
        // Lingering after this run pays only where runs follow each other closely: a run that comes
        // long after the last one (a frame a display refresh after the one before) would find every
        // lingering worker asleep again, and each would have spun the whole linger for nothing.
        const auto now = std::chrono::steady_clock::now();
        lingerAfterRun_.store(now - lastRunEnd_ < linger_, std::memory_order_relaxed);
        // The prewakes so far announced this run: a worker woken for it that comes too late has no
        // other run to wait for.
        prewakesTaken_.store(prewakeSerial_.load());
    }
    if (helpers == 0) {
        // On the calling thread alone a throw ends the run by itself.
        for (const Phase& phase : phases) {
            for (std::size_t index = 0; index < phase.taskCount; ++index) {
                phase.task(index, 0);
            }
        }
        return;
    }
    // No worker holds a place now (the last run waited for every one), so the run's state is the
    // caller's until the places are offered.
    if (progressCapacity_ < phases.size()) {
        NSWillAllocate(sizeof(PhaseProgress) * phases.size());
        progress_ = std::make_unique<PhaseProgress[]>(phases.size());
        progressCapacity_ = phases.size();
    }
    for (std::size_t p = 0; p < phases.size(); ++p) {
        progress_[p].next.store(0, std::memory_order_relaxed);
        progress_[p].finished.store(0, std::memory_order_relaxed);
    }
    phases_ = &phases;
    phase_.store(0, std::memory_order_relaxed);
    helpers_ = helpers;
    failed_.store(false, std::memory_order_relaxed);
    failure_ = nullptr;
    slots_.store(helpers);
    runSerial_.fetch_add(1);
    // Workers still lingering from the run before, or woken by a prewake, take places without a
    // wake-up: the calling thread pays a system call only for places they leave.
    if (const unsigned awake = awakeIdle(); awake < helpers) {
        if (const unsigned wakes = std::min(helpers - awake, wakesPaidFor(0)); wakes > 0) {
            wakeIdle(wakes);
        }
    }
    takePart(0, 0);
    // Every phase has finished. A worker that has not taken its place yet has nothing left to do, and
    // on a busy machine it may not run for a while: its place is withdrawn instead of waited for, and
    // only the workers in the run, which read the caller's phases, are waited for.
    slots_.store(0);
    for (int check = 0;; ++check) {
        const std::uint32_t busy = busyWorkers_.load();
        if (busy == 0) {
            break;
        }
        if (check < kPhaseSpinChecks) {
            NSSpinPause();
        } else {
            futexWait(busyWorkers_, busy);
        }
    }
    phases_ = nullptr;
    if (linger_.count() > 0) {
        lastRunEnd_ = std::chrono::steady_clock::now();
    }
    if (failure_) {
        std::exception_ptr failure = std::move(failure_);
        failure_ = nullptr;
        std::rethrow_exception(failure);
    }
}

void NSWorkerPool::runTask(const Phase& phase, std::size_t index, unsigned worker) {
    if (failed_.load(std::memory_order_relaxed)) {
        return;
    }
    try {
        phase.task(index, worker);
    } catch (...) {
        // Thrown on a worker's thread it would end the process; the caller decides instead.
        std::lock_guard lock(mutex_);
        if (!failure_) {
            failure_ = std::current_exception();
        }
        failed_.store(true, std::memory_order_relaxed);
    }
}

void NSWorkerPool::takePart(unsigned worker, unsigned slot) {
    const std::vector<Phase>& phases = *phases_;
    for (;;) {
        const std::uint32_t p = phase_.load(std::memory_order_acquire);
        if (p >= phases.size()) {
            return;
        }
        const Phase& phase = phases[p];
        PhaseProgress& progress = progress_[p];
        if (phase.taskCount == 0) {
            // Nobody finishes a task of an empty phase, so the caller moves past it.
            if (slot == 0) {
                advance(p);
            }
        } else if (slot < std::max(phase.workers, 1u)) {
            for (;;) {
                const std::size_t index = progress.next.fetch_add(1, std::memory_order_relaxed);
                if (index >= phase.taskCount) {
                    break;
                }
                runTask(phase, index, worker);
                // The last task to finish hands every phase's writes on to the next phase's readers.
                if (progress.finished.fetch_add(1, std::memory_order_acq_rel) + 1 == phase.taskCount) {
                    advance(p);
                }
            }
        }
        if (slot != 0 && p + 1 == phases.size()) {
            // Every task of the last phase is taken: a helper has nothing more to do in this run,
            // and leaving now spares the caller waiting for it to wake from the phase's end.
            return;
        }
        for (int check = 0; check < kPhaseSpinChecks && phase_.load(std::memory_order_acquire) == p;
             ++check) {
            NSSpinPause();
        }
        // A sleeper counts itself before the kernel compares the phase, and the phase moves on before
        // the sleepers are counted, so either the sleeper sees the new phase or its waker sees it.
        sleepers_.fetch_add(1);
        while (phase_.load() == p) {
            futexWait(phase_, p);
        }
        sleepers_.fetch_sub(1);
    }
}

unsigned NSWorkerPool::wakesPaidFor(unsigned joined) const {
    // A worker woken now joins a task's time or more later, by when every helper already in the run has
    // taken another task: only the tasks beyond those pay for a wake-up. A helper woken for nothing would
    // cost the committing thread its wake-up and the machine a core for its spin.
    const std::vector<Phase>& phases = *phases_;
    const std::uint32_t p = phase_.load(std::memory_order_acquire);
    std::size_t untaken = 0;
    for (std::size_t q = p; q < phases.size(); ++q) {
        const std::size_t taken = q == p ? progress_[q].next.load(std::memory_order_relaxed) : 0;
        untaken += phases[q].taskCount - std::min(taken, phases[q].taskCount);
    }
    // The caller is not counted: it may still be setting up, and a run whose tasks wait for each other
    // (a test's) needs a worker for each of them.
    return untaken > joined ? static_cast<unsigned>(std::min<std::size_t>(untaken - joined, kWakesPerWorker))
                            : 0;
}

void NSWorkerPool::advance(std::uint32_t finished) {
    phase_.store(finished + 1);
    if (sleepers_.load() > 0) {
        futexWakeAll(phase_);
    }
}

void NSWorkerPool::workerLoop(unsigned worker) {
    std::uint32_t seen = runSerial_.load();
    bool linger = false; // a new worker sleeps at once: no run is coming yet
    for (;;) {
        if (stopping_.load()) {
            return;
        }
        // Counted busy before it looks for a place, so that the caller, which withdraws the places
        // before it waits for the busy count, either sees this worker or is seen to have withdrawn.
        busyWorkers_.fetch_add(1);
        unsigned left = slots_.load();
        while (left > 0 && !slots_.compare_exchange_weak(left, left - 1)) {
        }
        if (left > 0) {
            // Workers awake but not yet in the run (lingering, or woken by a prewake) will take places
            // of their own; only the places beyond them are worth a wake-up.
            const unsigned joined = helpers_ - left + 1;
            const unsigned awake = awakeIdle();
            const unsigned coming = awake > joined ? awake - joined : 0;
            if (left - 1 > coming) {
                if (const unsigned more = std::min(left - 1 - coming, wakesPaidFor(joined)); more > 0) {
                    wakeIdle(more);
                }
            }
            takePart(worker, joined);
        }
        if (busyWorkers_.fetch_sub(1) == 1) {
            futexWake(busyWorkers_, 1);
        }
        if (left > 0) {
            linger = lingerAfterRun_.load(std::memory_order_relaxed);
            continue; // the caller may already offer the next run's places
        }
        const bool slept = awaitRunSerial(seen, linger);
        seen = runSerial_.load();
        // Woken for a run it came too late for (its places were taken or withdrawn), a worker lingers
        // only as the workers of that run do; announced by a prewake, the run is still to come.
        const bool prewoken = prewakeSerial_.load() != prewakesTaken_.load();
        linger = prewoken || lingerAfterRun_.load(std::memory_order_relaxed);
        if (slept && prewoken && slots_.load() == 0) {
            // Woken by a prewake: the run is still being recorded. The wake-ups spread as a tree, so
            // that the thread that asked paid for one.
            const unsigned wanted = prewakeWanted_.load();
            if (const unsigned awake = awakeIdle(); awake < wanted) {
                wakeIdle(std::min(wanted - awake, kWakesPerWorker));
            }
        }
    }
}

bool NSWorkerPool::awaitRunSerial(std::uint32_t seen, bool linger) {
    if (linger && linger_.count() > 0) {
        // Pausing keeps the core for a run that starts within a few tens of microseconds; past a
        // quarter of the linger the worker gives the core to whatever else is ready between looks, which
        // on a machine with fewer cores than threads (a small CI runner) is the thread recording the run.
        using Clock = std::chrono::steady_clock;
        const Clock::time_point start = Clock::now();
        const Clock::time_point yieldFrom = start + linger_ / 4;
        const Clock::time_point until = start + linger_;
        bool yielding = false;
        for (unsigned look = 1;; ++look) {
            if (runSerial_.load(std::memory_order_acquire) != seen ||
                stopping_.load(std::memory_order_relaxed)) {
                return false;
            }
            // A look costs a few nanoseconds, the clock some tens: it is read every few looks.
            if (yielding || look % kLooksPerClockRead == 0) {
                const Clock::time_point now = Clock::now();
                if (now >= until) {
                    break;
                }
                yielding = now >= yieldFrom;
            }
            if (yielding) {
                std::this_thread::yield();
            } else {
                NSSpinPause();
            }
        }
    }
    idleSleepers_.fetch_add(1);
    bool slept = false;
    while (runSerial_.load() == seen && !stopping_.load()) {
        futexWait(runSerial_, seen);
        slept = true;
    }
    idleSleepers_.fetch_sub(1);
    if (slept) {
        wakeUps_.fetch_add(1, std::memory_order_relaxed);
    }
    return slept;
}

unsigned NSWorkerPool::awakeIdle() const {
    const unsigned helpers = helperThreads_.load(std::memory_order_relaxed);
    const auto sleeping = static_cast<unsigned>(std::max(idleSleepers_.load(), 0));
    return helpers > sleeping ? helpers - sleeping : 0;
}

void NSWorkerPool::wakeIdle(unsigned count) {
    if (count > 0 && idleSleepers_.load() > 0) {
        futexWake(runSerial_, static_cast<int>(count));
    }
}

void NSWorkerPool::prewake(unsigned helpers) {
    helpers = std::min(helpers, helperThreads_.load(std::memory_order_relaxed));
    // Only while runs follow each other closely: for a run long after the last one, waking its workers
    // while it is recorded cost more processor time than the run took, and on a busy machine the
    // workers woken then competed with the recording thread for the cores rather than saving it time.
    if (helpers == 0 || linger_.count() == 0 || !lingerAfterRun_.load(std::memory_order_relaxed)) {
        return;
    }
    prewakeWanted_.store(helpers);
    prewakeSerial_.fetch_add(1);
    // Workers lingering see the serial move and linger again, for the run to come.
    runSerial_.fetch_add(1);
    if (awakeIdle() < helpers) {
        wakeIdle(1);
    }
}

unsigned NSWorkerPool::cpusGrantedByCpuMax(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) {
        line.remove_suffix(1);
    }
    const std::size_t space = line.find(' ');
    unsigned long long quota = 0;
    unsigned long long period = 0;
    if (space == std::string_view::npos || !parseCount(line.substr(0, space), quota) ||
        !parseCount(line.substr(space + 1), period) || period == 0 || quota == 0) {
        return 0;
    }
    const unsigned long long cpus = quota / period + (quota % period != 0 ? 1 : 0);
    return static_cast<unsigned>(std::min<unsigned long long>(cpus, 1u << 16));
}

unsigned NSWorkerPool::availableCPUs() {
    unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        cpus = static_cast<unsigned>(CPU_COUNT(&set));
    }
    // A cgroup v2 process has one line "0::/its/path"; every cgroup on the way up may cap it.
    std::ifstream membership("/proc/self/cgroup");
    std::string line;
    std::string path;
    while (std::getline(membership, line)) {
        if (line.rfind("0::", 0) == 0) {
            path = line.substr(3);
        }
    }
    if (path.empty() || path[0] != '/') {
        return cpus;
    }
    for (;;) {
        std::ifstream limit("/sys/fs/cgroup" + (path == "/" ? std::string() : path) + "/cpu.max");
        std::string quota;
        if (limit && std::getline(limit, quota)) {
            if (const unsigned granted = cpusGrantedByCpuMax(quota); granted > 0) {
                cpus = std::min(cpus, granted);
            }
        }
        if (path == "/") {
            break;
        }
        const std::size_t slash = path.rfind('/');
        path = slash == 0 ? std::string("/") : path.substr(0, slash);
    }
    return std::max(1u, cpus);
}

unsigned NSWorkerPool::defaultWorkerCount() {
    unsigned long long requested = 0;
    if (const char* value = std::getenv("KQ_SOFTWARE_THREADS");
        value && parseCount(value, requested) && requested >= 1) {
        return static_cast<unsigned>(std::min<unsigned long long>(requested, 1u << 16));
    }
    return availableCPUs();
}
