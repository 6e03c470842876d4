/*
 * Runs and times child processes for the figures, and turns the timings into the log lines and the
 * table they report. Most helpers that start a process go through one spawn-and-wait function,
 * which hands back the exit code instead of judging it, so its callers decide what counts as
 * failure and throw. Timings stay plain seconds and sizes plain bytes until the format functions
 * make text of them. The table measures its columns over the stored rows before it prints any, and
 * the scratch folder lives as long as the object that made it.
 */
#include "harness.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

// POSIX leaves this declaration to the program; passing it on gives children the bench's own
// environment.
extern char** environ;

namespace zorva_bench {

void log(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
}

// The time covers the spawn, the program's whole run and the wait for its end. argv needs at least
// the program's name, which is looked up in PATH. With an empty stdout_path the child writes to
// the bench's own standard output.
child_run run_child(const std::vector<std::string>& argv, const std::string& stdout_path) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));  // posix_spawn only reads them
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!stdout_path.empty())
        posix_spawn_file_actions_addopen(&actions, 1, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

    child_run run;
    const auto start = clock_type::now();
    pid_t pid = 0;
    // posix_spawnp returns the error number instead of setting errno, so the message below is
    // built from the return value.
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error(argv[0] + ": cannot start: " + std::strerror(spawned));

    int status = 0;
    // A signal can interrupt the wait while the child still runs, so EINTR waits again.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw std::runtime_error(argv[0] + ": cannot wait for it: " + std::strerror(errno));
    }
    run.seconds = seconds_since(start);
    // A child ended by a signal has no exit status; -1 makes it fail the callers' checks against
    // 0.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// The launcher's standard output goes to scratch and must start with two numbers, the peak and the
// command's status, so argv must not print there ahead of them. The highest peak of the runs
// counts; scratch is truncated by each run and left behind.
long peak_rss_kib(const std::vector<std::string>& argv, const fs::path& scratch, int runs, int highest_status) {
    long peak = 0;
    for (int r = 0; r < runs; ++r) {
        std::vector<std::string> command{ZORVA_BENCH_PEAK};
        command.insert(command.end(), argv.begin(), argv.end());
        const auto run = run_child(command, scratch.string());
        long rss = 0;
        int status = -1;
        std::FILE* f = std::fopen(scratch.c_str(), "r");
        const bool read = f != nullptr && std::fscanf(f, "%ld %d", &rss, &status) == 2;
        if (f != nullptr) std::fclose(f);
        // The exit code is the launcher's, the status the measured command's: one up to
        // highest_status is accepted, and -1 means none was read.
        if (run.exit_code != 0 || !read || status < 0 || status > highest_status)
            throw std::runtime_error(argv[0] + ": failed under zorva_bench_peak (status " + std::to_string(status) + ")");
        peak = std::max(peak, rss);
    }
    return peak;
}

// The time includes starting both cat and sync, so the copy counts as done only once sync has
// returned.
double durable_copy(const fs::path& from, const fs::path& to) {
    const auto start = clock_type::now();
    const auto cat = run_child({"cat", from.string()}, to.string());
    if (cat.exit_code != 0) throw std::runtime_error("cat " + from.string() + ": exit status " + std::to_string(cat.exit_code));
    const auto sync = run_child({"sync", to.string()});
    if (sync.exit_code != 0) throw std::runtime_error("sync " + to.string() + ": exit status " + std::to_string(sync.exit_code));
    return seconds_since(start);
}

// The size is taken before reading: a file that shrinks meanwhile throws, and bytes appended later
// are not read.
zorva::bytes read_whole(const fs::path& path) {
    zorva::bytes data(fs::file_size(path));
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) throw std::runtime_error(path.string() + ": cannot open");
    const std::size_t got = std::fread(data.data(), 1, data.size(), f);
    std::fclose(f);
    if (got != data.size()) throw std::runtime_error(path.string() + ": cannot read it whole");
    return data;
}

// Differing sizes settle it without reading; otherwise both files are held in memory at once.
bool same_contents(const fs::path& a, const fs::path& b) {
    if (fs::file_size(a) != fs::file_size(b)) return false;
    return read_whole(a) == read_whole(b);
}

// The unit is chosen before rounding: 0.0123 gives "12.3 ms", and 0.99996 gives "1000.0 ms", not
// "1.00 s".
std::string format_seconds(double seconds) {
    char text[32];
    if (seconds >= 10)
        std::snprintf(text, sizeof text, "%.1f s", seconds);
    else if (seconds >= 1)
        std::snprintf(text, sizeof text, "%.2f s", seconds);
    else if (seconds >= 1e-3)
        std::snprintf(text, sizeof text, "%.1f ms", seconds * 1e3);
    else
        std::snprintf(text, sizeof text, "%.2f us", seconds * 1e6);
    return text;
}

std::string format_mib(double bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", bytes / (1024.0 * 1024.0));
    return text;
}

std::string format_ratio(double ratio) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2fx", ratio);
    return text;
}

std::string fixed(double value, int digits) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", digits, value);
    return text;
}

std::string with_commas(std::uint64_t n) {
    const std::string digits = std::to_string(n);
    std::string text;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in wherever a multiple of three digits remains: 1234567 gets one with 6
        // left and one with 3 left, giving 1,234,567.
        if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
        text += digits[i];
    }
    return text;
}

std::string run_line(int run, double ours, double baseline) {
    return "  run " + std::to_string(run) + ": ours " + format_seconds(ours) + ", baseline " + format_seconds(baseline);
}

std::string spread(const best_of& ours, const best_of& baseline) {
    return "  best/worst: ours " + format_seconds(ours.best) + " / " + format_seconds(ours.worst) + ", baseline " +
           format_seconds(baseline.best) + " / " + format_seconds(baseline.worst);
}

// Only the exact text "FAIL" counts against the table, so "info" rows and an empty table pass.
bool result_table::all_pass() const {
    return std::none_of(rows_.begin(), rows_.end(), [](const row& r) { return r.result == "FAIL"; });
}

std::string result_table::render() const {
    const row heading{"figure", "ours", "baseline", "ratio", "target", "result"};
    std::size_t width[6] = {};
    auto widen = [&](const row& r) {
        const std::string* cells[6] = {&r.figure, &r.ours, &r.baseline, &r.ratio, &r.target, &r.result};
        for (int i = 0; i < 6; ++i) width[i] = std::max(width[i], cells[i]->size());
    };
    widen(heading);
    for (const auto& r : rows_) widen(r);

    std::string text;
    auto line = [&](const row& r) {
        const std::string* cells[6] = {&r.figure, &r.ours, &r.baseline, &r.ratio, &r.target, &r.result};
        text += "|";
        for (int i = 0; i < 6; ++i) {
            // The figure and target columns read left to right; numbers line up on the right.
            const bool left = i == 0 || i == 4 || i == 5;
            // Cannot wrap below zero, since widen has seen the heading and every row.
            const std::string pad(width[i] - cells[i]->size(), ' ');
            text += ' ';
            text += left ? *cells[i] : pad;
            text += left ? pad : *cells[i];
            text += " |";
        }
        text += "\n";
    };
    line(heading);
    text += "|";
    // Two more dashes than the width, for the space on either side of a cell.
    for (auto w : width) text += std::string(w + 2, '-') + "|";
    text += "\n";
    for (const auto& r : rows_) line(r);
    return text;
}

work_folder::work_folder(const fs::path& base, bool keep) : keep_(keep) {
    std::string pattern = (base / "zorva-bench-XXXXXX").string();
    // mkdtemp overwrites the six X's in place, so pattern holds the real folder name afterwards.
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error(base.string() + ": cannot create a folder in it: " + std::strerror(errno));
    path_ = pattern;
}

work_folder::~work_folder() {
    if (keep_) {
        log("kept the data sets in " + path_.string());
        return;
    }
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of the destructor, which would
    // end the program.
    fs::remove_all(path_, ec);
}

}  // namespace zorva_bench
