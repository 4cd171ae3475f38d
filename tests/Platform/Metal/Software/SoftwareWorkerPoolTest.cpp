// The software device's worker pool: every task runs exactly once, on a worker it may index by.

#include "Platform/Metal/Software/SoftwareWorkerPool.h"

#include <atomic>
#include <gtest/gtest.h>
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
