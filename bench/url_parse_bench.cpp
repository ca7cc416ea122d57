// Parses every input of the WPT URL test data (against its base) over and
// over for about two seconds and reports parses per second and MB/s. As a
// baseline measured in the same run it times copying and lower-casing the
// same inputs, and prints how many times slower parsing is.
//
//   url_parse_bench [folder with urltestdata.json]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/url.h"

namespace {

struct Case {
    std::string input;
    std::optional<kivo::Url> base;
};

using Clock = std::chrono::steady_clock;

struct Timing {
    double seconds = 0;
    long rounds = 0;
    std::size_t sink = 0;  // keeps the work from being optimised away
};

template <class Work>
Timing runFor(double seconds, Work work) {
    Timing t;
    const auto start = Clock::now();
    do {
        t.sink += work();
        ++t.rounds;
        t.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    } while (t.seconds < seconds);
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string folder = argc > 1 ? argv[1] : KIVO_SOURCE_DIR "/../shared/testdata/wpt";
    std::ifstream in(folder + "/urltestdata.json");
    if (!in) {
        std::fprintf(stderr, "cannot read %s/urltestdata.json\n", folder.c_str());
        return 1;
    }
    nlohmann::json data;
    try {
        data = nlohmann::json::parse(in);
    } catch (const nlohmann::json::exception& e) {
        std::fprintf(stderr, "urltestdata.json: %s\n", e.what());
        return 1;
    }

    std::vector<Case> cases;
    std::size_t bytes = 0;
    for (const auto& test : data) {
        if (!test.is_object()) continue;
        Case c{test["input"].get<std::string>(), std::nullopt};
        if (test["base"].is_string()) {
            auto base = kivo::Url::parse(test["base"].get<std::string>());
            if (!base) continue;
            c.base = std::move(*base);
        }
        bytes += c.input.size();
        cases.push_back(std::move(c));
    }

    const Timing parse = runFor(2.0, [&] {
        std::size_t ok = 0;
        for (const auto& c : cases) ok += kivo::Url::parse(c.input, c.base ? &*c.base : nullptr).ok();
        return ok;
    });
    const Timing baseline = runFor(1.0, [&] {
        std::size_t total = 0;
        for (const auto& c : cases) {
            std::string copy = c.input;
            std::transform(copy.begin(), copy.end(), copy.begin(),
                           [](char ch) { return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch + 32) : ch; });
            total += copy.size() + static_cast<unsigned char>(copy.empty() ? 0 : copy[0]);
        }
        return total;
    });

    const double perParse = parse.seconds / (static_cast<double>(parse.rounds) * cases.size());
    const double perBaseline = baseline.seconds / (static_cast<double>(baseline.rounds) * cases.size());
    std::printf("inputs:            %zu (%zu bytes)\n", cases.size(), bytes);
    std::printf("parse:             %.0f parses/s, %.1f MB/s, %.0f ns per parse (%ld rounds)\n", 1.0 / perParse,
                bytes * parse.rounds / parse.seconds / 1e6, perParse * 1e9, parse.rounds);
    std::printf("baseline (copy + lower-case): %.0f inputs/s, %.1f MB/s, %.0f ns per input\n", 1.0 / perBaseline,
                bytes * baseline.rounds / baseline.seconds / 1e6, perBaseline * 1e9);
    std::printf("ratio parse/baseline: %.1f\n", perParse / perBaseline);
    return (parse.sink + baseline.sink) == 0;  // never true; uses the sinks
}
