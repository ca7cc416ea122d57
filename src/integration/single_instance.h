// One running instance per desktop session, guarded by a well-known name on
// the session bus. A later launch hands its command line and working
// directory to the running instance and exits with status 0.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/user_dirs.h"
#include "core/dbus_ptr.h"
#include "core/service.h"

namespace kivo {

// Runs in the first instance when a later launch hands over its command line.
// `activationToken` is the token the later launch's launcher gave it (empty
// when it had none, or it is of a version that does not pass one on): with
// it, a Wayland desktop lets the window come forward.
using SecondLaunchHandler = std::function<void(Host&, const std::vector<std::string>& argv, const std::string& cwd,
                                               const std::string& activationToken)>;

inline constexpr char kSingleInstanceInterface[] = "org.SingleInstance.DBus";

// The later launch calls this method first, with its activation token, then
// ExecuteCallback; a running instance without it answers UnknownMethod, which
// the later launch ignores, so versions with and without it hand over to
// each other.
inline constexpr char kActivationTokenMethod[] = "ActivationToken";
// At most this many bytes of token travel; a longer one is not a token.
// Real ones are a few dozen bytes. The bound keeps well inside the 4096 bytes
// of one Wayland message, which carries the token to the compositor: a
// message past that ends the program's connection to the display, and the
// program with it.
inline constexpr std::size_t kMaxActivationTokenSize = 1024;

// The activation token a launcher gave this process: XDG_ACTIVATION_TOKEN
// (xdg-activation, Wayland), else DESKTOP_STARTUP_ID (startup notification);
// empty when neither holds a token of valid UTF-8 within the size limit.
std::string launchActivationToken(const EnvLookup& env = processEnvironment());

// identifier + ".SingleInstance"
std::string singleInstanceBusName(const std::string& identifier);
// "." becomes "/", "-" becomes "_", with a leading "/".
std::string singleInstanceObjectPath(const std::string& busName);
// DBUS_SESSION_BUS_ADDRESS, else unix:path=$XDG_RUNTIME_DIR/bus, else
// unix:path=/run/user/<uid>/bus.
std::string sessionBusAddress(const EnvLookup& env = processEnvironment());
// A private connection to the bus at `address`, registered with it (the bus
// has answered Hello), which does not end the process when the bus goes.
// Null when either step fails. Blocks until the bus answers.
DBusConnectionPtr connectToSessionBus(const std::string& address);
// The same, with libdbus's error text ("name: message") when it fails.
Result<DBusConnectionPtr> openSessionBus(const std::string& address);

class SingleInstanceGuard : public Service {
public:
    // `beforeHandOver` runs in a second launch just before it hands over and
    // exits: what start-up built so far goes then, since the exit sequence
    // never runs in that process.
    SingleInstanceGuard(SecondLaunchHandler onSecondLaunch, std::function<void()> beforeHandOver = {});
    ~SingleInstanceGuard() override;

    // First instance: returns. Second launch: hands over and exits with 0.
    Status start(const nlohmann::json& section) override;
    void onEvent(const AppEvent& event) override;

    // Called by the bus dispatch for "ExecuteCallback".
    void handleExecuteCallback(const std::vector<std::string>& argv, const std::string& cwd);
    // Called by the bus dispatch for "ActivationToken": kept for the
    // ExecuteCallback that follows it.
    void handleActivationToken(const std::string& token);

private:
    void releaseName();
    // The dispatcher thread: serves calls until `wake` is written or the bus goes.
    static void serveBus(DBusConnection* connection, int busFd, int wake);

    SecondLaunchHandler handler_;
    std::function<void()> beforeHandOver_;
    DBusConnectionPtr connection_;  // closed in releaseName
    std::string busName_;
    std::string objectPath_;
    std::thread dispatcher_;
    int wakeDispatcher_ = -1;  // eventfd: written once to stop the dispatcher
    std::mutex handlerMutex_;  // one second launch at a time
    // The token of the later launch whose ExecuteCallback comes next (under handlerMutex_).
    std::string pendingToken_;
};

}  // namespace kivo
