#include "harness.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace zorva_bench {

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
    const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error(argv[0] + ": cannot start: " + std::strerror(spawned));

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throw std::runtime_error(argv[0] + ": cannot wait for it: " + std::strerror(errno));
    }
    run.seconds = seconds_since(start);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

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
    for (auto w : width) text += std::string(w + 2, '-') + "|";
    text += "\n";
    for (const auto& r : rows_) line(r);
    return text;
}

}  // namespace zorva_bench
