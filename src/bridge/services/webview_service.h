// The "webview" service: the page's web views and where they sit in their
// windows. Each window of this shell holds one web view with its label.
#pragma once

#include "core/service.h"

namespace kivo {

class WebviewService : public Service {
public:
    WebviewService();
};

}  // namespace kivo
