// The thread an atomic file writes on once it has grown large (see
// background_from in file_system.cpp). Seen by every file that makes or
// destroys an atomic file.
#pragma once

#include "../threads/worker.hpp"
#include "file_system.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

namespace zorva {

// Writes the buffers it is handed, one at a time, on a thread of its own. A
// failure is kept and thrown to the caller at its next hand() or finish();
// nothing is written after it.
//
// What belongs to which thread (see threads/worker.hpp for the rules):
// - From hand() until the next hand() or finish() returns, a buffer is being
//   written: `buffer_` and the file's output state (atomic_file::write_out
//   and what it touches: the count of bytes written, the early flusher) are
//   the writer thread's. Otherwise they are the caller's: hand() and
//   finish() wait, under `mutex_`, until nothing is pending, and that wait
//   passes them back. The caller therefore writes to the file itself only
//   after finish().
// - `pending_`, `stop_` and `failure_` are read and written under `mutex_`.
class files::atomic_file::background_writer {
public:
    // `buffer_size`: what the file gathers before it hands a buffer over.
    // started() tells whether a thread could be had; without one the file
    // writes for itself.
    background_writer(atomic_file& file, std::size_t buffer_size) : file_(file) {
        // The file and this writer pass two buffers back and forth: both are
        // made whole now, with their pages present, so that neither grows
        // (a copy each time) nor faults its pages in one by one.
        reserve_present(buffer_, buffer_size);
        worker_.start([this] { run(); });
    }

    ~background_writer() {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        (void)worker_.join();  // run() keeps its failures in failure_
    }

    bool started() const { return worker_.running(); }

    background_writer(const background_writer&) = delete;
    background_writer& operator=(const background_writer&) = delete;

    // Takes the bytes of `full` to write, once the buffer handed before is
    // written, and gives that one back in `full`, empty.
    void hand(bytes& full) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !pending_; });
        rethrow();
        std::swap(full, buffer_);
        full.clear();
        pending_ = true;
        lock.unlock();
        changed_.notify_all();
    }

    // Waits until everything handed is written.
    void finish() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !pending_; });
        rethrow();
    }

private:
    void rethrow() {
        if (failure_) std::rethrow_exception(failure_);
    }

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return stop_ || pending_; });
            if (!pending_) return;
            if (!failure_) {
                lock.unlock();
                std::exception_ptr failure;
                try {
                    file_.write_out(buffer_.data(), buffer_.size());
                } catch (...) {
                    failure = std::current_exception();
                }
                lock.lock();
                failure_ = failure;
            }
            pending_ = false;
            changed_.notify_all();
        }
    }

    atomic_file& file_;
    bytes buffer_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool pending_ = false;
    bool stop_ = false;
    std::exception_ptr failure_;
    detail::worker worker_;  // last: joined before anything its thread uses goes
};

}  // namespace zorva
