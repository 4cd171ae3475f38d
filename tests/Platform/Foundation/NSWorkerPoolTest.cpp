// The worker pool the software device and the window share: every task runs exactly once, on a worker it may
// index by; phases follow each other; and the worker count a device starts with.

#include "Platform/Foundation/NSWorkerPool.h"

#include "Platform/Metal/Software/MTLDeviceSoftware.h"
#include "Support/KQTestWaiting.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <new>
#include <sched.h>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Whether every one of `tasks` tasks ran exactly once, each on a worker below the pool's count.
bool runsEachTaskOnce(NSWorkerPool& pool, std::size_t tasks) {
    std::vector<std::atomic<int>> runs(tasks);
    std::atomic<bool> workerInRange{true};
    pool.run(tasks, [&](std::size_t task, unsigned worker) {
        runs[task].fetch_add(1);
        if (worker >= pool.workerCount()) {
            workerInRange = false;
        }
    });
    return workerInRange &&
           std::all_of(runs.begin(), runs.end(), [](const auto& r) { return r.load() == 1; });
}

unsigned threadsOfThisProcess() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Threads:", 0) == 0) {
            return unsigned(std::stoul(line.substr(8)));
        }
    }
    return 0;
}

} // namespace

TEST(NSWorkerPool, RunsEveryTaskExactlyOnceWhateverTheCounts) {
    for (unsigned workers : {1u, 2u, 7u}) {
        NSWorkerPool pool(workers);
        EXPECT_EQ(pool.workerCount(), workers);
        // Fewer tasks than workers, as many, and many more; runs follow each other on one pool.
        for (std::size_t tasks :
             {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{500}}) {
            std::vector<std::atomic<int>> runs(tasks);
            std::atomic<bool> workerInRange{true};
            pool.run(tasks, [&](std::size_t task, unsigned worker) {
                runs[task].fetch_add(1);
                if (worker >= workers) {
                    workerInRange = false;
                }
            });
            for (std::size_t t = 0; t < tasks; ++t) {
                ASSERT_EQ(runs[t].load(), 1) << workers << " workers, task " << t << " of " << tasks;
            }
            EXPECT_TRUE(workerInRange) << workers << " workers, " << tasks << " tasks";
        }
    }
}

TEST(NSWorkerPool, PhasesRunInOrderEachOnNoMoreWorkersThanItAllows) {
    // Each task of a phase reads what every task of the phase before wrote, as a pass samples the
    // target of the pass before it; an empty phase and phases of one worker sit among wide ones.
    struct Shape {
        std::size_t tasks;
        unsigned workers;
    };
    const std::vector<Shape> shapes = {{64, 8}, {0, 8}, {5, 1}, {300, 3}, {1, 8}, {200, 8}, {40, 2}};
    for (unsigned poolWorkers : {1u, 4u, 8u}) {
        NSWorkerPool pool(poolWorkers);
        for (int round = 0; round < 20; ++round) {
            std::vector<std::vector<int>> written(shapes.size());
            std::vector<std::mutex> mutexes(shapes.size());
            std::vector<std::set<unsigned>> workersSeen(shapes.size());
            std::atomic<int> faults{0};
            std::vector<NSWorkerPool::Phase> phases;
            for (std::size_t p = 0; p < shapes.size(); ++p) {
                written[p].assign(shapes[p].tasks, 0);
                phases.push_back(
                    {shapes[p].tasks, shapes[p].workers, [&, p](std::size_t task, unsigned worker) {
                         // Every earlier phase is complete.
                         for (std::size_t q = 0; q < p; ++q) {
                             for (int value : written[q]) {
                                 if (value != 1) {
                                     ++faults;
                                 }
                             }
                         }
                         ++written[p][task];
                         std::lock_guard lock(mutexes[p]);
                         workersSeen[p].insert(worker);
                     }});
            }
            pool.run(phases);
            ASSERT_EQ(faults.load(), 0) << poolWorkers << " workers, round " << round;
            for (std::size_t p = 0; p < shapes.size(); ++p) {
                ASSERT_EQ(written[p], std::vector<int>(shapes[p].tasks, 1)) << "phase " << p;
                EXPECT_LE(workersSeen[p].size(), std::min(shapes[p].workers, poolWorkers)) << "phase " << p;
            }
        }
    }
}

TEST(NSWorkerPool, ARunThatWantsEveryWorkerGetsEachOfThemRunAfterRun) {
    // Each task waits until as many tasks as the phase allows workers have started: it completes only
    // when that many workers joined, which the wake-ups passed on from worker to worker must reach.
    // Runs of different widths follow each other, and a run of one phase after one of many. With a
    // linger, workers still awake from the run before take places without a wake-up, and the others
    // must still be woken for the places they leave, also after a prewake of fewer than are wanted.
    for (const std::chrono::microseconds linger : {0us, 200us}) {
        for (unsigned poolWorkers : {2u, 5u, 15u}) {
            NSWorkerPool pool(poolWorkers, linger);
            for (int round = 0; round < 30; ++round) {
                if (round % 4 == 1) {
                    pool.prewake(static_cast<unsigned>(round) % poolWorkers);
                }
                const unsigned wanted = 1 + static_cast<unsigned>(round) % poolWorkers;
                std::atomic<unsigned> started{0};
                std::atomic<bool> allJoined{true};
                std::mutex mutex;
                std::set<unsigned> workersSeen;
                const auto task = [&](std::size_t, unsigned worker) {
                    {
                        std::lock_guard lock(mutex);
                        workersSeen.insert(worker);
                    }
                    started.fetch_add(1);
                    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                    while (started.load() < wanted) {
                        if (std::chrono::steady_clock::now() > deadline) {
                            allJoined = false;
                            return;
                        }
                        std::this_thread::yield();
                    }
                };
                std::vector<NSWorkerPool::Phase> phases{{wanted, wanted, task}};
                if (round % 3 == 0) {
                    phases.push_back({1, 1, [](std::size_t, unsigned) {
                                      }});
                }
                pool.run(phases);
                ASSERT_TRUE(allJoined) << wanted << " of " << poolWorkers << " workers, round " << round
                                       << ", linger " << linger.count() << " us";
                EXPECT_EQ(workersSeen.size(), wanted) << poolWorkers << " workers, round " << round;
            }
        }
    }
}

TEST(NSWorkerPool, ALingeringPoolSleepsSoonAfterItsLastRunOrPrewakeAndThenUsesNoProcessorTime) {
    for (unsigned poolWorkers : {2u, 8u}) {
        NSWorkerPool pool(poolWorkers, 200us);
        const unsigned helpers = poolWorkers - 1;
        for (int round = 0; round < 50; ++round) {
            ASSERT_TRUE(runsEachTaskOnce(pool, 64));
        }
        ASSERT_TRUE(KQTestWaiting::eventually([&] { return pool.sleepingWorkers() == helpers; }))
            << poolWorkers << " workers: " << pool.sleepingWorkers() << " asleep after the last run";
        // Asleep, they take no processor time: one worker still spinning would take it all.
        const auto before = KQTestWaiting::processorTime();
        std::this_thread::sleep_for(200ms);
        EXPECT_LT(KQTestWaiting::processorTime() - before, 50ms) << poolWorkers << " workers";

        // A prewake wakes the workers asked for, the calling thread waking one and those woken the rest;
        // with no run after it they go back to sleep.
        const std::uint64_t wokenBefore = pool.wakeUps();
        pool.prewake(helpers);
        EXPECT_TRUE(KQTestWaiting::eventually([&] { return pool.wakeUps() >= wokenBefore + helpers; }))
            << poolWorkers << " workers: " << pool.wakeUps() - wokenBefore << " woken";
        EXPECT_TRUE(KQTestWaiting::eventually([&] { return pool.sleepingWorkers() == helpers; }))
            << poolWorkers << " workers after the prewake";
        ASSERT_TRUE(runsEachTaskOnce(pool, 64)) << "a run after a prewake";
    }
}

TEST(NSWorkerPool, APoolOfOneOrWithoutALingerIgnoresAPrewake) {
    NSWorkerPool alone(1, 200us);
    alone.prewake(4);
    EXPECT_EQ(alone.wakeUps(), 0u);
    EXPECT_TRUE(runsEachTaskOnce(alone, 10));

    // Fresh, so that no wake-up of a run is still on its way.
    NSWorkerPool sleepy(4);
    ASSERT_TRUE(KQTestWaiting::eventually([&] { return sleepy.sleepingWorkers() == 3; }));
    sleepy.prewake(3);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(sleepy.wakeUps(), 0u) << "a prewake woke a worker that would sleep again at once";
    EXPECT_EQ(sleepy.sleepingWorkers(), 3u);
}

TEST(NSWorkerPool, PrewakesFromAnotherThreadLeaveEveryRunWhole) {
    // A command buffer made on one thread while another commits: the prewake lands in the middle of
    // runs, between their phases and while they withdraw their places.
    for (const std::chrono::microseconds linger : {0us, 50us, 200us}) {
        NSWorkerPool pool(6, linger);
        std::atomic<bool> done{false};
        std::thread prewaking([&] {
            for (unsigned i = 0; !done.load(); ++i) {
                pool.prewake(1 + i % 5);
                std::this_thread::sleep_for(std::chrono::microseconds(i % 3 == 0 ? 0 : 30));
            }
        });
        for (int round = 0; round < 300; ++round) {
            ASSERT_TRUE(runsEachTaskOnce(pool, static_cast<std::size_t>(round % 40)))
                << "linger " << linger.count() << " us, round " << round;
        }
        done = true;
        prewaking.join();
    }
}

TEST(NSWorkerPool, AThreadTheSystemRefusesLeavesThePoolOnTheWorkersItStarted) {
    const struct {
        const char* name;
        unsigned failingStart; // which thread start fails, 1 for the first; 0 for none
        unsigned workers;
        const char* failure;
    } cases[] = {
        {"the first thread refused: the caller alone", 1, 1,
         "the system refused to start worker thread 2 of 6 (thread limit reached (test switch): Resource "
         "temporarily unavailable), so the work runs on 1 thread"},
        {"the third thread refused", 3, 3,
         "the system refused to start worker thread 4 of 6 (thread limit reached (test switch): Resource "
         "temporarily unavailable), so the work runs on 3 threads"},
        {"a refusal beyond the pool's threads", 6, 6, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NSWorkerPool::failThreadStartForTesting(c.failingStart);
        {
            NSWorkerPool pool(6);
            EXPECT_EQ(pool.workerCount(), c.workers);
            EXPECT_EQ(pool.startFailure(), c.failure);
            for (std::size_t tasks : {std::size_t{1}, std::size_t{5}, std::size_t{300}}) {
                EXPECT_TRUE(runsEachTaskOnce(pool, tasks)) << tasks << " tasks";
            }
        }
        NSWorkerPool::failThreadStartForTesting(0);
    }
    NSWorkerPool pool(3);
    EXPECT_EQ(pool.workerCount(), 3u) << "the switch fails one start only";
}

TEST(NSWorkerPool, AProcessAtItsThreadLimitGetsAPoolOfTheThreadsLeft) {
    // The limit counts a user's threads, and root is above it: a child of its own unused user, with
    // room for two more threads, asks for eight workers.
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        constexpr uid_t kUnusedUser = 61234;
        if (setgid(kUnusedUser) != 0 || setuid(kUnusedUser) != 0) {
            _exit(10);
        }
        const rlim_t room = threadsOfThisProcess() + 2;
        const rlimit limit{room, room};
        if (setrlimit(RLIMIT_NPROC, &limit) != 0) {
            _exit(11);
        }
        // Two threads of room, though a sanitizer's own thread may take one of them.
        NSWorkerPool pool(8);
        const unsigned got = pool.workerCount();
        if (got < 2 || got > 3) {
            _exit(20 + int(std::min(got, 9u)));
        }
        const std::string told =
            "worker thread " + std::to_string(got + 1) + " of 8 (Resource temporarily unavailable)";
        if (pool.startFailure().find(told) == std::string::npos) {
            _exit(12);
        }
        _exit(runsEachTaskOnce(pool, 500) ? 0 : 13);
    }
    // A pool that cannot cope ends its child by std::terminate, which may hang on the way out.
    int status = 0;
    pid_t ended = 0;
    for (int wait = 0; wait < 300 && ended == 0; ++wait) {
        ended = waitpid(child, &status, WNOHANG);
        if (ended == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    if (ended == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the child did not end within 30 s";
    }
    ASSERT_EQ(ended, child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) == 10) {
        GTEST_SKIP() << "this process may not change its user, so it cannot be put under a thread limit";
    }
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "1x: no user or limit; 12: the failure was not told; 13: tasks lost; "
           "2n: the pool had n workers instead of 2 or 3";
}

TEST(NSWorkerPool, ATaskThatThrowsOnAnyWorkerEndsTheRunAndTheCallerGetsTheException) {
    // A shader short of memory throws from whichever thread runs its band. Thrown on a worker's
    // thread, the exception would end the process; the caller must get it instead, with the rest of
    // the run (this phase's later tasks and every later phase) left undone, and the pool must go on
    // working for the next run.
    for (unsigned poolWorkers : {1u, 4u}) {
        NSWorkerPool pool(poolWorkers);
        for (std::size_t thrower : {std::size_t{0}, std::size_t{37}, std::size_t{199}}) {
            std::atomic<int> laterPhaseRuns{0};
            std::atomic<int> runs{0};
            const std::vector<NSWorkerPool::Phase> phases = {
                {200, poolWorkers,
                 [&](std::size_t task, unsigned) {
                     runs.fetch_add(1);
                     if (task == thrower) {
                         throw std::bad_alloc();
                     }
                     // Slow enough that the other workers are still taking tasks when one throws.
                     std::this_thread::sleep_for(std::chrono::microseconds(50));
                 }},
                {50, poolWorkers,
                 [&](std::size_t, unsigned) {
                     laterPhaseRuns.fetch_add(1);
                 }},
            };
            EXPECT_THROW(pool.run(phases), std::bad_alloc) << poolWorkers << " workers, task " << thrower;
            EXPECT_EQ(laterPhaseRuns.load(), 0) << "a phase after the failure ran";
            if (thrower == 0 && poolWorkers == 1) {
                EXPECT_EQ(runs.load(), 1) << "tasks after the failure ran";
            }
            std::atomic<int> next{0};
            pool.run(100, [&](std::size_t, unsigned) { next.fetch_add(1); });
            EXPECT_EQ(next.load(), 100) << "the pool did not recover";
        }
    }
}

TEST(NSWorkerPool, ReadsTheCpusACgroupQuotaGrants) {
    const struct {
        const char* line;
        unsigned cpus;
    } cases[] = {
        {"max 100000\n", 0},
        {"200000 100000\n", 2},
        {"150000 100000", 2},
        {"50000 100000", 1},
        {"100000 0", 0},
        {"0 100000", 0},
        {"", 0},
        {"max", 0},
        {"12x 100000", 0},
        {"-5 100000", 0},
        {"100000 100000 7", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NSWorkerPool::cpusGrantedByCpuMax(c.line), c.cpus) << '"' << c.line << '"';
    }
}

TEST(NSWorkerPool, CountsOnlyTheCpusTheAffinityAllows) {
    const unsigned all = NSWorkerPool::availableCPUs();
    ASSERT_GE(all, 1u);
    cpu_set_t allowed;
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int first = 0;
    while (!CPU_ISSET(first, &allowed)) {
        ++first;
    }
    // The affinity is a thread's own, so a thread narrowed to one CPU leaves the test's alone.
    unsigned narrowed = 0;
    std::thread([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        if (sched_setaffinity(0, sizeof one, &one) == 0) {
            narrowed = NSWorkerPool::availableCPUs();
        }
    }).join();
    EXPECT_EQ(narrowed, 1u);
    EXPECT_LE(all, static_cast<unsigned>(CPU_COUNT(&allowed)));
}

TEST(NSWorkerPool, TheEnvironmentSetsTheDefaultCountWhenItHoldsAWholeNumber) {
    const unsigned machine = NSWorkerPool::availableCPUs();
    const struct {
        const char* value;
        unsigned count;
    } cases[] = {{"3", 3}, {"1", 1}, {"0", machine}, {"two", machine}, {"", machine}, {"4 ", machine}};
    for (const auto& c : cases) {
        setenv("KQ_SOFTWARE_THREADS", c.value, 1);
        EXPECT_EQ(NSWorkerPool::defaultWorkerCount(), c.count) << '"' << c.value << '"';
    }
    unsetenv("KQ_SOFTWARE_THREADS");
    EXPECT_EQ(NSWorkerPool::defaultWorkerCount(), machine);
}

TEST(NSWorkerPool, AHostSetsTheCountOfDevicesMadeAfterwards) {
    setenv("KQ_SOFTWARE_THREADS", "3", 1);
    EXPECT_EQ(MTLDeviceSoftware::create()->workerCount(), 3u);
    MTLSetSoftwareDeviceWorkerCount(2);
    EXPECT_EQ(MTLDeviceSoftware::create()->workerCount(), 2u);
    EXPECT_EQ(MTLDeviceSoftware::create(5)->workerCount(), 5u) << "a count given to the device itself wins";
    MTLSetSoftwareDeviceWorkerCount(0);
    EXPECT_EQ(MTLDeviceSoftware::create()->workerCount(), 3u);
    unsetenv("KQ_SOFTWARE_THREADS");
}
