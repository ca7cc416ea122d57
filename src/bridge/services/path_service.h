// The "path" service: path arithmetic for the page (common/path_text.h) and
// the well-known directories of the user and of this application, by the
// base directory numbers pages use (1 audio ... 23 template). Its page
// script gives the page this platform's separator and list delimiter.
//
// The directories come from the environment `env` reads and the
// xdg-user-dirs file (common/user_dirs.h); tests pass their own.
#pragma once

#include <string>

#include "common/user_dirs.h"
#include "core/service.h"

namespace kivo {

class PathService : public Service {
public:
    explicit PathService(EnvLookup env = processEnvironment());

    std::string pageScript() const override;

private:
    EnvLookup env_;
};

}  // namespace kivo
