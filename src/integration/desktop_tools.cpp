#include "integration/desktop_tools.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/child_process.h"
#include "core/fatal.h"
#include "core/main_thread.h"
#include "core/work_queue.h"
#include "common/user_dirs.h"

namespace kivo {

namespace {

// Started with our standard streams, so that what a tool complains about
// lands where ours does; waited for, its exit status not looked at.
Status spawnAndWait(const std::vector<std::string>& command) {
    ChildRun run;
    run.in = run.out = run.err = ChildStream::Inherit;
    auto ran = runChild(command, run);
    if (!ran) return std::move(ran).takeError();
    return {};
}

// One worker for the whole process keeps every registration's commands in
// the order they were queued. None is ever dropped: a registration missing
// a step would be left half done.
class ToolQueue {
public:
    void push(std::vector<std::vector<std::string>> commands) {
        std::lock_guard lock(mutex_);  // one registration's commands stay together
        pending_ += commands.size();
        for (auto& command : commands) (void)work_.post([this, command = std::move(command)] { run(command); });
    }

    void waitUntilIdle(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        idle_.wait_for(lock, limit, [this] { return pending_ == 0; });
    }

private:
    void run(const std::vector<std::string>& command) {
        auto ran = spawnAndWait(command);
        {
            std::lock_guard lock(mutex_);
            --pending_;
        }
        idle_.notify_all();
        if (!ran) {
            // The program was there when the setup step checked; it is
            // gone now. Fail exactly as a failed start during setup does.
            const std::string message = "Failed to setup app: error encountered during setup hook: " + ran.error();
            postToMain([message] { fatal(message); });
        }
    }

    std::mutex mutex_;
    std::condition_variable idle_;
    std::size_t pending_ = 0;
    WorkQueue work_{{"desktop database tools", 1, std::nullopt, WorkQueue::AtEnd::DropWaiting,
                     std::chrono::seconds(15), {}}};
};

ToolQueue& toolQueue() {
    // Never destroyed: the worker may still be waiting for a child at exit.
    static ToolQueue* queue = new ToolQueue();
    return *queue;
}

}  // namespace

Status checkProgramStarts(const std::string& program) {
    if (program.find('/') != std::string::npos)
        return access(program.c_str(), X_OK) == 0 ? Status{} : Status(makeError(std::strerror(errno)));
    const char* pathVariable = std::getenv("PATH");
    const std::string path = pathVariable ? pathVariable : "/bin:/usr/bin";
    int error = ENOENT;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find(':', start);
        if (end == std::string::npos) end = path.size();
        const std::string directory = end == start ? "." : path.substr(start, end - start);
        const std::string candidate = joinPath(directory, program);
        struct stat info{};
        if (stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
            if (access(candidate.c_str(), X_OK) == 0) return {};
            error = EACCES;
        }
        start = end + 1;
    }
    return makeError(std::strerror(error));
}

void runDesktopToolsInOrder(std::vector<std::vector<std::string>> commands) { toolQueue().push(std::move(commands)); }

void waitForDesktopTools(std::chrono::milliseconds limit) { toolQueue().waitUntilIdle(limit); }

}  // namespace kivo
