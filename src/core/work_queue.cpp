/*
 * Runs posted tasks on detached threads that are started on demand and share one mutex-guarded
 * state. A post either queues its task, waking an idle worker or starting another if needed, or
 * refuses it and logs at a limited rate. Workers take tasks from the front, run them unlocked and
 * leave after an idle spell. Each thread co-owns the state, so it can outlive the queue object;
 * the destructor either waits for the workers or leaves them to finish.
 */
#include "core/work_queue.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <system_error>
#include <optional>
#include <thread>
#include <utility>

#include "common/rate_limit.h"

namespace kivo {

struct WorkQueue::State {
    explicit State(Options o) : options(std::move(o)) {
        // With zero workers no thread would ever start, and accepted tasks would sit forever.
        if (options.workers == 0) options.workers = 1;
        if (!options.log) options.log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
    }

    Options options;
    std::mutex mutex;
    std::condition_variable wake;  // a task came, or the end
    std::condition_variable gone;  // a worker ended
    std::deque<std::function<void()>> tasks;
    std::size_t workers = 0;  // threads alive
    std::size_t idle = 0;     // of them, waiting for a task
    std::size_t running = 0;  // tasks taken and not yet finished
    bool ending = false;
    RateLimit dropLines{1, std::chrono::seconds(10)};
};

WorkQueue::WorkQueue(Options options) : state_(std::make_shared<State>(std::move(options))) {}

WorkQueue::~WorkQueue() {
    std::deque<std::function<void()>> dropped;  // destroyed outside the lock
    std::unique_lock lock(state_->mutex);
    state_->ending = true;
    if (state_->options.atEnd == AtEnd::DropWaiting) {
        dropped.swap(state_->tasks);
        state_->wake.notify_all();
        return;
    }
    state_->wake.notify_all();
    state_->gone.wait(lock, [this] { return state_->workers == 0; });
    dropped.swap(state_->tasks);  // none, unless no worker could be started
}

bool WorkQueue::post(std::function<void()> task) {
    std::unique_lock lock(state_->mutex);
    State& s = *state_;
    if (s.ending) return false;
    // Running tasks count towards the bound too: 1 worker and 64 waiting admit 65 unfinished
    // tasks, and the next is refused.
    const std::size_t bound = s.options.waiting ? s.options.workers + *s.options.waiting : SIZE_MAX;
    bool taken = s.tasks.size() + s.running < bound;
    if (taken) {
        s.tasks.push_back(std::move(task));
        // Idle workers already notified but not yet awake still count as idle, so the line's
        // length is compared: with one idle worker, a second quick post makes 2 > 1 and starts
        // another thread.
        if (s.tasks.size() <= s.idle) {
            s.wake.notify_one();
        } else if (s.workers < s.options.workers) {
            try {
                std::thread([state = state_] { work(state); }).detach();
                // The new thread blocks on the mutex held here, so it cannot lower the count
                // before this raises it.
                ++s.workers;
            } catch (const std::system_error&) {
                // No thread to be had: a worker there is takes it later;
                // without one it cannot run.
                if (s.workers == 0) {
                    task = std::move(s.tasks.back());
                    s.tasks.pop_back();
                    taken = false;
                }
            }
        }
    }
    if (taken) return true;
    std::optional<RateLimit::Pass> pass = s.dropLines.take(RateLimit::Clock::now());
    std::string line;
    if (pass) {
        line = s.options.name + ": " + std::to_string(s.running + s.tasks.size()) +
               " running or waiting, so a new one was dropped";
        if (pass->suppressed) line += " (and " + std::to_string(pass->suppressed) + " more since the last such line)";
    }
    const auto log = s.options.log;
    lock.unlock();
    // Destroyed after unlocking, since the destructors of what the task captured may call back
    // into this queue.
    task = nullptr;
    if (pass) log(line);
    return false;
}

void WorkQueue::work(const std::shared_ptr<State>& state) {
    State& s = *state;
    std::unique_lock lock(s.mutex);
    for (;;) {
        if (s.tasks.empty()) {
            // Checked only once the line is empty, so tasks left in it at the end still run.
            if (s.ending) break;
            ++s.idle;
            const bool woken = s.wake.wait_for(lock, s.options.idle, [&] { return !s.tasks.empty() || s.ending; });
            --s.idle;
            // The lock stays held from here until the worker is uncounted, so no post can rely on
            // one that is leaving.
            if (!woken) break;
            continue;
        }
        std::function<void()> task = std::move(s.tasks.front());
        s.tasks.pop_front();
        ++s.running;
        lock.unlock();
        task();
        // Captures are released unlocked and before the task stops counting as running.
        task = nullptr;
        lock.lock();
        --s.running;
    }
    --s.workers;
    s.gone.notify_all();
}

}  // namespace kivo
