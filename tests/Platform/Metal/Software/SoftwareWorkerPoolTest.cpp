// The software device's worker pool: every task runs exactly once, on a worker it may index by;
// phases follow each other; and the worker count a device starts with.

#include "Platform/Metal/Software/SoftwareWorkerPool.h"

#include "Platform/Metal/Software/MTLDeviceSoftware.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <gtest/gtest.h>
#include <mutex>
#include <new>
#include <sched.h>
#include <set>
#include <string>
#include <thread>
#include <vector>

TEST(SoftwareWorkerPool, RunsEveryTaskExactlyOnceWhateverTheCounts) {
    for (unsigned workers : {1u, 2u, 7u}) {
        SoftwareWorkerPool pool(workers);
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

TEST(SoftwareWorkerPool, PhasesRunInOrderEachOnNoMoreWorkersThanItAllows) {
    // Each task of a phase reads what every task of the phase before wrote, as a pass samples the
    // target of the pass before it; an empty phase and phases of one worker sit among wide ones.
    struct Shape {
        std::size_t tasks;
        unsigned workers;
    };
    const std::vector<Shape> shapes = {{64, 8}, {0, 8}, {5, 1}, {300, 3}, {1, 8}, {200, 8}, {40, 2}};
    for (unsigned poolWorkers : {1u, 4u, 8u}) {
        SoftwareWorkerPool pool(poolWorkers);
        for (int round = 0; round < 20; ++round) {
            std::vector<std::vector<int>> written(shapes.size());
            std::vector<std::mutex> mutexes(shapes.size());
            std::vector<std::set<unsigned>> workersSeen(shapes.size());
            std::atomic<int> faults{0};
            std::vector<SoftwareWorkerPool::Phase> phases;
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

TEST(SoftwareWorkerPool, ATaskThatThrowsOnAnyWorkerEndsTheRunAndTheCallerGetsTheException) {
    // A shader short of memory throws from whichever thread runs its band. Thrown on a worker's
    // thread, the exception would end the process; the caller must get it instead, with the rest of
    // the run (this phase's later tasks and every later phase) left undone, and the pool must go on
    // working for the next run.
    for (unsigned poolWorkers : {1u, 4u}) {
        SoftwareWorkerPool pool(poolWorkers);
        for (std::size_t thrower : {std::size_t{0}, std::size_t{37}, std::size_t{199}}) {
            std::atomic<int> laterPhaseRuns{0};
            std::atomic<int> runs{0};
            const std::vector<SoftwareWorkerPool::Phase> phases = {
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

TEST(SoftwareWorkerPool, ReadsTheCpusACgroupQuotaGrants) {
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
        EXPECT_EQ(SoftwareWorkerPool::cpusGrantedByCpuMax(c.line), c.cpus) << '"' << c.line << '"';
    }
}

TEST(SoftwareWorkerPool, CountsOnlyTheCpusTheAffinityAllows) {
    const unsigned all = SoftwareWorkerPool::availableCPUs();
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
            narrowed = SoftwareWorkerPool::availableCPUs();
        }
    }).join();
    EXPECT_EQ(narrowed, 1u);
    EXPECT_LE(all, static_cast<unsigned>(CPU_COUNT(&allowed)));
}

TEST(SoftwareWorkerPool, TheEnvironmentSetsTheDefaultCountWhenItHoldsAWholeNumber) {
    const unsigned machine = SoftwareWorkerPool::availableCPUs();
    const struct {
        const char* value;
        unsigned count;
    } cases[] = {{"3", 3}, {"1", 1}, {"0", machine}, {"two", machine}, {"", machine}, {"4 ", machine}};
    for (const auto& c : cases) {
        setenv("KQ_SOFTWARE_THREADS", c.value, 1);
        EXPECT_EQ(SoftwareWorkerPool::defaultWorkerCount(), c.count) << '"' << c.value << '"';
    }
    unsetenv("KQ_SOFTWARE_THREADS");
    EXPECT_EQ(SoftwareWorkerPool::defaultWorkerCount(), machine);
}

TEST(SoftwareWorkerPool, AHostSetsTheCountOfDevicesMadeAfterwards) {
    setenv("KQ_SOFTWARE_THREADS", "3", 1);
    EXPECT_EQ(MTLDeviceSoftware::create()->workerCount(), 3u);
    MTLSetSoftwareDeviceWorkerCount(2);
    EXPECT_EQ(MTLDeviceSoftware::create()->workerCount(), 2u);
    EXPECT_EQ(MTLDeviceSoftware::create(5)->workerCount(), 5u) << "a count given to the device itself wins";
    MTLSetSoftwareDeviceWorkerCount(0);
    EXPECT_EQ(MTLDeviceSoftware::create()->workerCount(), 3u);
    unsetenv("KQ_SOFTWARE_THREADS");
}
