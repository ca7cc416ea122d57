// Wire format 1 from a hostile page: the fuzzer's bytes are split into a
// method, a path, header lines and a body, and the parser must answer every
// combination without crashing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/transport/ipc_request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    // Layout: method \n path[?query] \n (name: value \n)* \n body
    auto take = [&input]() {
        const auto end = input.find('\n');
        std::string_view line = input.substr(0, end);
        input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
        return std::string(line);
    };
    kivo::IpcHttpRequest request;
    request.method = take();
    request.path = take();
    if (auto mark = request.path.find('?'); mark != std::string::npos) {
        request.query = request.path.substr(mark + 1);
        request.path.resize(mark);
    }
    while (!input.empty()) {
        std::string line = take();
        if (line.empty()) break;
        const auto colon = line.find(':');
        if (colon == std::string::npos) {
            request.headers.emplace_back(line, "");
        } else {
            std::string value = line.substr(colon + 1);
            if (!value.empty() && value.front() == ' ') value.erase(0, 1);
            request.headers.emplace_back(line.substr(0, colon), value);
        }
    }
    request.body = std::string(input);
    auto result = kivo::parseIpcRequest(request);
    if (auto* call = std::get_if<kivo::InvokeRequest>(&result)) {
        (void)kivo::replyForResponse(kivo::InvokeResponse::ok(call->command));
    }
    return 0;
}
