#include "integration/desktop_tools.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "core/fatal.h"
#include "core/main_thread.h"
#include "common/user_dirs.h"

extern char** environ;

namespace kivo {

namespace {

Status spawnAndWait(const std::vector<std::string>& command) {
    std::vector<char*> argv;
    for (const auto& part : command) argv.push_back(const_cast<char*>(part.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int error = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    if (error != 0) return makeError(std::strerror(error));
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {};
}

// One worker for the whole process keeps every registration's commands in
// the order they were queued.
class ToolQueue {
public:
    void push(std::vector<std::vector<std::string>> commands) {
        std::lock_guard lock(mutex_);
        for (auto& command : commands) queue_.push_back(std::move(command));
        pending_ += commands.size();
        if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
        wake_.notify_one();
    }

    void waitUntilIdle(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        idle_.wait_for(lock, limit, [this] { return pending_ == 0; });
    }

private:
    [[noreturn]] void run() {
        for (;;) {
            std::vector<std::string> command;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return !queue_.empty(); });
                command = std::move(queue_.front());
                queue_.pop_front();
            }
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
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::size_t pending_ = 0;
    std::deque<std::vector<std::string>> queue_;
    std::thread worker_;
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
