// Progress of long work: bytes done of the total and the rate, on one line of
// a stream (the error stream) rewritten in place. Only where it is wanted (a
// terminal, never under --json), and only for work of about a second or
// more: once it has run for a second, or from the start when it is large
// enough to take that long. The last update says that the files are being
// flushed to disk, which can take as long again.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace zorva::console {

class progress_line {
public:
    using clock = std::chrono::steady_clock;
    // Work of this many bytes takes about a second to write and flush: its
    // progress shows from the start.
    static constexpr std::uint64_t large_work = std::uint64_t{256} << 20;

    // `prefix`: what the line starts with ("zorva_mod: unpacking").
    // `wanted`: false shows nothing at all. `start`: when the work began.
    progress_line(std::string prefix, bool wanted, std::FILE* out = stderr, clock::time_point start = clock::now());
    ~progress_line();
    progress_line(const progress_line&) = delete;
    progress_line& operator=(const progress_line&) = delete;

    // `done` of `total` bytes, at `now`; shown at most five times a second,
    // and always when the work is done.
    void update(std::uint64_t done, std::uint64_t total, clock::time_point now = clock::now());
    // Ends the line, if one was shown.
    void end();

private:
    std::string prefix_;
    bool wanted_;
    std::FILE* out_;
    clock::time_point start_;
    clock::time_point last_{};
    bool shown_ = false;
};

}  // namespace zorva::console
