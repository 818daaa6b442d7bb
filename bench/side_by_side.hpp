// Ours beside a reference in one run: each round runs every contender once, in turn, so a change of the machine's
// load falls on all of them alike. The counters are each contender's median in milliseconds and the first one's
// ratio to the last one's (the reference).
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"

struct Contender {
    std::string name;
    std::function<void()> prepare;  // untimed, before each run
    // Timed; an error text ends the bench.
    std::function<std::optional<std::string>()> run;
};

// Turns::Alternate runs the contenders backwards every other round, for contenders that share a cache: whoever
// runs the round's work first finds it cold, and this way the first and the last take that turn alike.
enum class Turns { Forward, Alternate };

inline void side_by_side(benchmark::State& state, int rounds, const std::vector<Contender>& contenders,
                         Turns turns = Turns::Forward) {
    std::vector<std::vector<double>> ms(contenders.size());
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round)
            for (std::size_t turn = 0; turn < contenders.size(); ++turn) {
                const bool backwards = turns == Turns::Alternate && round % 2 == 1;
                const std::size_t i = backwards ? contenders.size() - 1 - turn : turn;
                if (contenders[i].prepare) contenders[i].prepare();
                const auto start = std::chrono::steady_clock::now();
                auto failed = contenders[i].run();
                ms[i].push_back(
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
                if (failed) {
                    state.SkipWithError((contenders[i].name + ": " + *failed).c_str());
                    return;
                }
            }
    }
    std::vector<double> medians;
    for (std::size_t i = 0; i < contenders.size(); ++i) {
        std::sort(ms[i].begin(), ms[i].end());
        medians.push_back(ms[i][ms[i].size() / 2]);
        state.counters[contenders[i].name + "_ms"] = medians.back();
    }
    state.counters["ratio"] = medians.front() / medians.back();
}

// Runs a program to its end with its output thrown away: an error text unless it succeeded.
inline std::optional<std::string> run_quietly(const std::string& program, std::vector<std::string> args) {
    support::process::Options options;
    options.program = program;
    options.args = std::move(args);
    options.out = support::process::Stdio::Null;
    options.err = support::process::Stdio::Inherit;
    auto child = support::process::spawn(options);
    if (!child) return child.error().message();
    auto exit = child->wait();
    if (!exit) return exit.error().message();
    if (!exit->success()) return program + " failed";
    return std::nullopt;
}
