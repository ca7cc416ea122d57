// Work that leaves the main thread: a bounded number of worker threads and a
// bounded (or, for work that must never be lost, unbounded) line of tasks
// waiting for one. Whatever a page or the desktop asks for in a burst, the
// process gets at most `workers` threads from a queue; the tasks it cannot
// hold are dropped, and one line on standard error says so, at most every
// ten seconds with the count of those dropped in between.
//
// Workers start as tasks come and end after a while without work. Any
// thread may post; tasks run in the order they were posted, and with one
// worker one after the other.
//
//   WorkQueue launches({"link launches", 1, 64});
//   if (!launches.post([url] { open(url); })) { /* dropped; already logged */ }
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kivo {

class WorkQueue {
public:
    enum class AtEnd {
        RunWaiting,   // the destructor runs what waits and returns when all is done
        DropWaiting,  // the destructor drops what waits; running tasks finish on their own
    };

    struct Options {
        std::string name;                       // for the log line
        std::size_t workers = 1;                // at least 1
        std::optional<std::size_t> waiting;     // tasks held while every worker is busy; none: no bound
        AtEnd atEnd = AtEnd::RunWaiting;
        std::chrono::milliseconds idle = std::chrono::seconds(15);  // a worker without work this long ends
        std::function<void(const std::string& line)> log;           // default: standard error
    };

    explicit WorkQueue(Options options);
    ~WorkQueue();
    WorkQueue(const WorkQueue&) = delete;
    WorkQueue& operator=(const WorkQueue&) = delete;

    // Queues `task`; false when the queue is full and the task was dropped.
    bool post(std::function<void()> task);

private:
    struct State;
    // A worker holds the state, not the queue: with AtEnd::DropWaiting the
    // queue may go while a task still runs.
    static void work(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
};

}  // namespace kivo
