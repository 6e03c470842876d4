// What every benchmark figure needs: wall-clock timing, child processes with
// their peak memory, runs of ours and a baseline interleaved, the files the
// figures compare, and the result table.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <zorva_mod_lib/byte_stream.hpp>

namespace zorva_bench {

namespace fs = std::filesystem;

using clock_type = std::chrono::steady_clock;

inline double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

// Progress and single runs: one line to stderr, flushed.
void log(const std::string& text);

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

// The peak memory (KiB) of `argv` run through zorva_bench_peak, the largest of
// `runs` runs. `scratch` receives the launcher's report. An exit status
// above `highest_status` fails (check exits 1 when it finds problems).
long peak_rss_kib(const std::vector<std::string>& argv, const fs::path& scratch, int runs, int highest_status = 0);

// The bar of the rewrites: `cat FROM > TO && sync TO`, a durable copy; its
// wall-clock seconds.
double durable_copy(const fs::path& from, const fs::path& to);

// A whole file read through stdio into a fresh buffer, and two files compared
// byte for byte. These stand apart from the library on purpose: the figures
// check the library's output with them.
zorva::bytes read_whole(const fs::path& path);
bool same_contents(const fs::path& a, const fs::path& b);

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
std::string fixed(double value, int digits);      // "%.*f"
std::string with_commas(std::uint64_t n);         // "1,000,000"

// "  run 3: ours 1.24 s, baseline 1.02 s"
std::string run_line(int run, double ours, double baseline);
// "  best/worst: ours ... / ..., baseline ... / ..."
std::string spread(const best_of& ours, const best_of& baseline);

// Runs `ours` and `baseline` `runs` times each, interleaved (the order swaps
// every run), after one warm-up of each that is not counted. Each callable
// returns the seconds it measured.
template <typename Ours, typename Baseline>
std::pair<best_of, best_of> interleave(int runs, Ours&& ours, Baseline&& baseline) {
    best_of o, b;
    for (int r = -1; r < runs; ++r) {
        double to = 0, tb = 0;
        if (r % 2 == 0) {
            to = ours();
            tb = baseline();
        } else {
            tb = baseline();
            to = ours();
        }
        if (r < 0) continue;
        o.add(to);
        b.add(tb);
        log(run_line(r + 1, to, tb));
    }
    return {o, b};
}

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

// The folder of one benchmark run, made inside `base`; removed with
// everything in it at the end unless `keep`.
class work_folder {
public:
    work_folder(const fs::path& base, bool keep);
    ~work_folder();
    work_folder(const work_folder&) = delete;
    work_folder& operator=(const work_folder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
    bool keep_;
};

}  // namespace zorva_bench
