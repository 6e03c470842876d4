/*
 * Each update passes two time gates before it rewrites the line in place, and shown_ tells end()
 * whether there is a line to finish.
 */
#include <zorva_console/progress.hpp>

#include <utility>

namespace zorva::console {

progress_line::progress_line(std::string prefix, bool wanted, std::FILE* out, clock::time_point start)
    : prefix_(std::move(prefix)), wanted_(wanted), out_(out), start_(start) {}

progress_line::~progress_line() { end(); }

void progress_line::update(std::uint64_t done, std::uint64_t total, clock::time_point now) {
    if (!wanted_) return;
    // Holds for the final update too: 100 MB done in 0.6 s prints nothing.
    if (now - start_ < std::chrono::seconds(1) && total < large_work) return;
    if (shown_ && now - last_ < std::chrono::milliseconds(200) && done < total) return;
    last_ = now;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    const double mb = 1e6;
    // "\r" does not erase, so the trailing spaces cover up to three characters left over from a
    // longer line.
    std::fprintf(out_, "\r%s: %.1f of %.1f MB (%.0f MB/s)%s   ", prefix_.c_str(), static_cast<double>(done) / mb,
                 static_cast<double>(total) / mb, seconds > 0 ? static_cast<double>(done) / mb / seconds : 0.0,
                 done >= total ? ", flushing to disk" : "");
    std::fflush(out_);
    shown_ = true;
}

void progress_line::end() {
    if (shown_) {
        std::fputc('\n', out_);
        std::fflush(out_);
    }
    // Keeps the destructor from printing a second newline after an explicit end().
    shown_ = false;
}

}  // namespace zorva::console
