// The thread that flushes a large new file's data to disk while the rest of
// the file is still being written (started by atomic_file::wrote_out in
// file_system_posix.cpp). Seen by every file that makes or destroys an
// atomic file.
#pragma once

#include "../threads/worker.hpp"
#include "file_system.hpp"

#include <condition_variable>
#include <mutex>

namespace zorva {

// Flushes the file's data so far, again and again, on a thread of its own:
// each time the writer says that more has been written, once the flush in
// progress is done. Making a file durable costs time in proportion to what
// is still unflushed when the flush starts (on some disks even after the
// data has reached them: their own cache is flushed then), so a commit that
// comes after these flushes has only the last part left.
//
// A flush that fails ends the flushes, and its error is what stop() gives:
// the system may report a failed flush only once, so the final flush alone
// could report success over data that never reached the disk.
//
// What belongs to which thread (see threads/worker.hpp for the rules): the
// flusher is its atomic file's, and is used by whichever thread writes the
// file's data at the time (the caller's, or the background writer's while
// that holds a buffer). `requested_`, `flushed_`, `stop_` and `error_` are
// read and written under `mutex_`. The file's handle is shared: the flusher
// thread only flushes it, and the file is closed only after stop().
class files::atomic_file::early_flusher {
public:
    // `flush_data`: flushes the data of the file open as `handle`; returns 0,
    // or the system's error code.
    using flush_function = int (*)(std::intptr_t handle) noexcept;

    // started() tells whether a thread could be had.
    early_flusher(flush_function flush_data, std::intptr_t handle) : flush_data_(flush_data), handle_(handle) {
        worker_.start([this] { run(); });
    }

    ~early_flusher() { stop(); }

    bool started() const { return worker_.running(); }

    early_flusher(const early_flusher&) = delete;
    early_flusher& operator=(const early_flusher&) = delete;

    // The file now holds `bytes` bytes: they are flushed next.
    void written(std::uint64_t bytes) {
        {
            std::lock_guard lock(mutex_);
            requested_ = bytes;
        }
        changed_.notify_all();
    }

    // Waits for the flush in progress and ends the thread; returns the error
    // code of the flush that failed, or 0.
    int stop() noexcept {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        // run() throws nothing of its own; a failure of its lock means the
        // flushes stopped, and says nothing of the data: the commit's own
        // flush covers all of it and reports what it meets.
        (void)worker_.join();
        return error_;  // the worker's writes are this thread's after the join
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return stop_ || requested_ > flushed_; });
            if (stop_) return;
            const std::uint64_t target = requested_;
            lock.unlock();
            const int code = flush_data_(handle_);
            lock.lock();
            flushed_ = target;
            if (code != 0) {
                error_ = code;
                return;
            }
        }
    }

    flush_function flush_data_;
    std::intptr_t handle_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t requested_ = 0;
    std::uint64_t flushed_ = 0;
    bool stop_ = false;
    int error_ = 0;
    detail::worker worker_;  // last: joined before anything its thread uses goes
};

}  // namespace zorva
