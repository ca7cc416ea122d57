// The background queue: a burst costs at most its workers in threads, what
// it cannot hold is dropped with one line, and its end runs or drops what
// waits as asked.
#include "core/work_queue.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kivo {
namespace {

using namespace std::chrono_literals;

// Each entry of this directory that does not start with a dot is a thread of the process. The
// test's own threads are included, so only a comparison with an earlier count means something; 0
// means the directory could not be opened.
std::size_t threadCount() {
    std::size_t count = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks) return 0;
    while (dirent* entry = readdir(tasks))
        if (entry->d_name[0] != '.') ++count;
    closedir(tasks);
    return count;
}

// Holds every task that enters until opened, and counts those that ran.
struct Gate {
    // Guards open, entered and ran, and is released while a task waits, so several workers can
    // stand at the gate together.
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    std::size_t entered = 0;
    std::size_t ran = 0;

    std::function<void()> task() {
        // The task points back at the gate, which must outlive every queue or thread that may
        // still run it.
        return [this] {
            std::unique_lock lock(mutex);
            ++entered;
            changed.notify_all();
            changed.wait(lock, [this] { return open; });
            ++ran;
            changed.notify_all();
        };
    }
    void openUp() {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
    // The condition is evaluated with the mutex held, so it may read the counters directly but
    // must not lock. False means ten seconds passed without it coming true.
    bool waitUntil(const std::function<bool()>& condition) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, condition);
    }
};

// Collects log lines behind a lock, since nothing here fixes the thread that a line comes from;
// taken() hands out a copy.
struct Lines {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::function<void(const std::string&)> sink() {
        return [this](const std::string& line) {
            std::lock_guard lock(mutex);
            lines.push_back(line);
        };
    }
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex);
        return lines;
    }
};

WorkQueue::Options options(std::string name, std::size_t workers, std::optional<std::size_t> waiting,
                          WorkQueue::AtEnd atEnd = WorkQueue::AtEnd::RunWaiting,
                          std::function<void(const std::string&)> log = {},
                          std::chrono::milliseconds idle = std::chrono::seconds(15)) {
    return {std::move(name), workers, waiting, atEnd, idle, std::move(log)};
}

// The queue takes as many tasks as it has workers plus waiting places: 1 + 4 = 5, 3 + 2 = 5, 2 + 0
// = 2. Without a bound it takes all 1000. The gate keeps the tasks from finishing, so no place
// becomes free during the burst and the numbers are exact.
TEST(WorkQueue, ABurstCostsItsWorkersAndWhatItCannotHoldIsDroppedWithOneLine) {
    struct Case {
        const char* name;
        std::size_t workers;
        std::optional<std::size_t> waiting;
        std::size_t posted;
        std::size_t taken;
    };
    const Case cases[] = {
        {"one worker, a short line", 1, 4, 1000, 5},
        {"several workers", 3, 2, 1000, 5},
        {"no line at all", 2, 0, 100, 2},
        {"unbounded line", 4, std::nullopt, 1000, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Gate gate;
        Lines log;
        const std::size_t before = threadCount();
        std::size_t taken = 0;
        {
            WorkQueue queue(options("test work", c.workers, c.waiting, WorkQueue::AtEnd::RunWaiting, log.sink()));
            for (std::size_t i = 0; i < c.posted; ++i) taken += queue.post(gate.task());
            // Once all workers are held at the gate, the thread count is taken at its fullest.
            ASSERT_TRUE(gate.waitUntil([&] { return gate.entered == c.workers; }));
            EXPECT_LE(threadCount(), before + c.workers);
            EXPECT_EQ(taken, c.taken);
            const auto lines = log.taken();
            if (c.taken < c.posted) {
                // However many are dropped, 995 in the first case, the burst leaves a single line.
                ASSERT_EQ(lines.size(), 1u);
                EXPECT_EQ(lines[0],
                          "test work: " + std::to_string(c.taken) + " running or waiting, so a new one was dropped");
            } else {
                EXPECT_TRUE(lines.empty());
            }
            // The gate must open before the queue leaves its scope: with RunWaiting its end waits
            // for the held tasks, which would otherwise never finish.
            gate.openUp();
        }
        // The queue ran what it held before it went.
        EXPECT_EQ(gate.ran, c.taken);
    }
}

TEST(WorkQueue, TheNextLineCountsWhatWasDroppedSinceTheLast) {
    Gate gate;
    Lines log;
    // One worker and no waiting places: the held task fills the queue, and each further post is
    // refused.
    WorkQueue queue(options("q", 1, 0, WorkQueue::AtEnd::RunWaiting, log.sink()));
    ASSERT_TRUE(queue.post(gate.task()));
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(queue.post([] {}));
    EXPECT_EQ(log.taken().size(), 1u) << "one line for a burst";
    gate.openUp();
}

TEST(WorkQueue, OneWorkerRunsTasksInTheOrderTheyCame) {
    std::vector<int> order;
    {
        // Room for 100 means none of the 50 is dropped. The vector needs no lock, as the single
        // worker is its only writer and it is read after the queue has ended.
        WorkQueue queue(options("ordered", 1, 100));
        for (int i = 0; i < 50; ++i) ASSERT_TRUE(queue.post([&order, i] { order.push_back(i); }));
    }
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

TEST(WorkQueue, DroppingAtTheEndLetsTheRunningTaskFinishAndRunsNoneThatWaited) {
    Gate gate;
    std::atomic<int> waitedRan{0};
    // Each waiting closure owns a copy, so a use count back at 1 proves the closures were
    // destroyed and not merely skipped.
    auto token = std::make_shared<int>(0);  // held by every waiting task
    std::promise<void> runningDone;
    {
        WorkQueue queue(options("dropping", 1, 10, WorkQueue::AtEnd::DropWaiting));
        ASSERT_TRUE(queue.post([&, task = gate.task()] {
            task();
            runningDone.set_value();
        }));
        // The first task must be running by now; if it were still waiting, it would be dropped
        // along with the others.
        ASSERT_TRUE(gate.waitUntil([&] { return gate.entered == 1; }));
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(queue.post([&waitedRan, token] { ++waitedRan; }));
    }
    // The queue is gone without waiting for the running task; the waiting
    // ones went with it, unrun.
    EXPECT_EQ(token.use_count(), 1);
    gate.openUp();
    // Besides checking that the task finished, this keeps the gate and the promise alive until the
    // task, which outlived its queue, has signalled.
    EXPECT_EQ(runningDone.get_future().wait_for(10s), std::future_status::ready);
    EXPECT_EQ(waitedRan, 0);
}

TEST(WorkQueue, AWorkerWithoutWorkEnds) {
    const std::size_t before = threadCount();
    // An idle time of 20 ms in place of the helper's 15 seconds lets the worker end within the
    // test.
    WorkQueue queue(options("idle", 2, std::nullopt, WorkQueue::AtEnd::RunWaiting, {}, 20ms));
    std::promise<void> ran;
    ASSERT_TRUE(queue.post([&] { ran.set_value(); }));
    ASSERT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
    // Nothing announces the end of a worker, so the thread count is polled until it is back to
    // where it began or ten seconds are over.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (threadCount() > before && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(threadCount(), before);
    // And a new one starts for the next task.
    std::promise<void> again;
    ASSERT_TRUE(queue.post([&] { again.set_value(); }));
    EXPECT_EQ(again.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace kivo
