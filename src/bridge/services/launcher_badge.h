// The count on the desktop launcher's entry for the application, as the
// window service's set_badge_count shows it. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kivo {

// Shows `count` on the desktop launcher's entry for `desktopId`, or hides the
// count when there is none.
using LauncherBadge = std::function<void(const std::string& desktopId, std::optional<std::int64_t> count)>;

// The badge through libunity's launcher entry when the library is installed;
// without it, setting the badge does nothing.
LauncherBadge unityLauncherBadge();

}  // namespace kivo
