// What every benchmark figure needs: wall-clock timing, child processes with
// their peak memory, and the result table.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace zorva_bench {

using clock_type = std::chrono::steady_clock;

inline double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// One finished child process. Its peak memory is not kept: on Linux a child
// started from this (large) process reports this process's peak as well;
// zorva_bench_peak measures a command's own.
struct child_run {
    double seconds = 0;  // wall clock from spawn to reaped
    int exit_code = -1;  // -1 when it did not exit normally
};

// Runs argv (argv[0] a path, or a name looked up in PATH) and waits for it.
// `stdout_path`: when not empty, the child's standard output goes to this
// file, created or truncated (as the shell's ">" does).
child_run run_child(const std::vector<std::string>& argv, const std::string& stdout_path = {});

// The best (least) and worst of a figure's runs.
struct best_of {
    double best = 0;
    double worst = 0;
    int runs = 0;
    void add(double value) {
        best = runs == 0 ? value : std::min(best, value);
        worst = runs == 0 ? value : std::max(worst, value);
        ++runs;
    }
};

std::string format_seconds(double seconds);      // "412.3 ms", "1.24 s", "85 us"
std::string format_mib(double bytes);             // "27.4 MiB"
std::string format_ratio(double ratio);           // "1.23x"

// The result table: figure, ours, baseline, ratio, target, result.
class result_table {
public:
    struct row {
        std::string figure, ours, baseline, ratio, target, result;
    };
    void add(row r) { rows_.push_back(std::move(r)); }
    // A row judged against a target: "pass" or "FAIL".
    void add_judged(std::string figure, std::string ours, std::string baseline, std::string ratio, std::string target,
                    bool pass) {
        add({std::move(figure), std::move(ours), std::move(baseline), std::move(ratio), std::move(target),
             pass ? "pass" : "FAIL"});
    }
    bool all_pass() const;
    std::string render() const;

private:
    std::vector<row> rows_;
};

}  // namespace zorva_bench
