// Benchmark baseline only: linked into kivo-desktop-bench-unconfined in
// place of src/app/web_sandbox.cpp, so that bench/sandbox_bench.py measures
// the same shell with the engine's web processes left as the engine starts
// them by default: unconfined, with the cache folder it would pick itself.
#include "app/web_sandbox.h"

namespace kivo {

void prepareWebProcessSandbox(const std::string&) {}

void confineWebProcesses(WebKitWebContext*) {}

}  // namespace kivo
