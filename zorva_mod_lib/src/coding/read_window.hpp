// A reused window over a byte source. Readers walk their entries through it
// so that many small entries cost one read of a block, not one read each.
#pragma once

#include "../threads/worker.hpp"
#include "zorva_mod_lib/byte_stream.hpp"

#include <cstdint>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

namespace zorva::detail {

// What is done to a fresh window buffer before its first fill. The file layer
// installs its hint that makes the pages present in one call (a first touch
// of fresh memory costs a page fault per 4 KiB); this layer knows no
// platform, and without a hint the pages come at their first touch.
using fresh_buffer_hint = void (*)(void* data, std::size_t size) noexcept;
inline std::atomic<fresh_buffer_hint> fresh_window_buffer_hint{nullptr};

// The buffers of the last windows closed on this thread, kept for the next
// ones: fresh memory costs a page fault per 4 KiB at its first touch, and
// walks come one after another (a package after a package, a test input
// after a test input). Two are kept: a window that reads ahead uses two.
struct spare_window_buffer {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0;
};

class spare_window_buffers {
public:
    // A kept buffer of at least `size` bytes (its size in `size`), or a new one.
    std::unique_ptr<std::uint8_t[]> take(std::size_t& size) {
        for (auto& spare : spares_) {
            if (spare.data && spare.size >= size) {
                size = spare.size;
                spare.size = 0;
                return std::move(spare.data);
            }
        }
        auto fresh = std::make_unique_for_overwrite<std::uint8_t[]>(size);
        if (const auto hint = fresh_window_buffer_hint.load(std::memory_order_relaxed)) hint(fresh.get(), size);
        return fresh;
    }

    // Keeps `data` in place of the smallest kept buffer, if it is larger.
    void give(std::unique_ptr<std::uint8_t[]> data, std::size_t size) {
        if (!data) return;
        auto& smallest = spares_[0].size <= spares_[1].size ? spares_[0] : spares_[1];
        if (size > smallest.size) {
            smallest.data = std::move(data);
            smallest.size = size;
        }
    }

private:
    spare_window_buffer spares_[2];
};

inline spare_window_buffers& spare_windows() {
    thread_local spare_window_buffers spares;
    return spares;
}

// Reads the block that follows a window on a thread of its own, while the
// walk works through the window: for a long file read from start to end, the
// copy out of the system's cache then costs the walk nothing. One read is
// under way at a time; what it throws is kept for the walk, which meets it
// only if it comes to need those bytes.
//
// What belongs to which thread (see threads/worker.hpp for the rules): the
// reader is its walk's. `state_`, `stop_`, the request (`pos_`, `into_`,
// `size_`) and the answer (`got_`, `failure_`) are read and written under
// `mutex_`; the walk reads pos_ without it, but only the walk writes it.
// The buffer is the reader thread's from start() until finish() returns,
// the walk's otherwise. `busy_` is the walk's alone.
class block_reader {
public:
    // `buffer_size`: the least its buffer must hold.
    block_reader(const byte_source& source, std::size_t buffer_size) : source_(source), buffer_size_(buffer_size) {}

    // On the walk's thread, which the buffer goes back to.
    ~block_reader() {
        if (worker_.running()) {
            {
                std::lock_guard lock(mutex_);
                stop_ = true;
            }
            changed_.notify_all();
            (void)worker_.join();  // run() keeps its failures in failure_
        }
        spare_windows().give(std::move(buffer_), buffer_size_);
    }

    block_reader(const block_reader&) = delete;
    block_reader& operator=(const block_reader&) = delete;

    // Starts reading `size` bytes at `pos` into the reader's buffer, from
    // `into` bytes on; false when no thread could be had (the walk then reads
    // for itself). Only when nothing is under way.
    bool start(std::uint64_t pos, std::size_t into, std::size_t size) {
        if (!buffer_) buffer_ = spare_windows().take(buffer_size_);
        if (!worker_.running() && !worker_.start([this] { run(); })) return false;
        {
            std::lock_guard lock(mutex_);
            pos_ = pos;
            into_ = into;
            size_ = size;
            got_ = 0;
            failure_ = nullptr;
            state_ = state::requested;
        }
        changed_.notify_all();
        busy_ = true;
        return true;
    }

    bool busy() const { return busy_; }
    std::uint64_t pos() const { return pos_; }

    // Waits for the read under way; its failure, if any, is thrown when
    // `rethrow`. Returns how many bytes it read.
    std::size_t finish(bool rethrow) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return state_ != state::requested; });
        state_ = state::idle;
        busy_ = false;
        if (failure_ && rethrow) std::rethrow_exception(std::exchange(failure_, nullptr));
        return got_;
    }

    // Exchanges buffers (and their sizes) with the window, after finish().
    void swap_buffer(std::unique_ptr<std::uint8_t[]>& other, std::size_t& other_size) {
        buffer_.swap(other);
        std::swap(buffer_size_, other_size);
    }

private:
    enum class state { idle, requested, done };

    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return stop_ || state_ == state::requested; });
            // A read that was asked for is made even when the window goes
            // away first: a run then makes the same reads whatever the timing
            // of its threads.
            if (state_ != state::requested) return;
            const std::uint64_t pos = pos_;
            const std::span<std::uint8_t> into(buffer_.get() + into_, size_);
            lock.unlock();
            std::size_t got = 0;
            std::exception_ptr failure;
            try {
                got = source_.read_at(pos, into);
            } catch (...) {
                failure = std::current_exception();
            }
            lock.lock();
            got_ = got;
            failure_ = failure;
            state_ = state::done;
            changed_.notify_all();
        }
    }

    const byte_source& source_;
    std::size_t buffer_size_;  // at least what was asked for (a kept buffer may be larger)
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false;
    state state_ = state::idle;
    bool busy_ = false;  // a read was started and not finished (the walk's own view)
    std::uint64_t pos_ = 0;
    std::size_t into_ = 0;
    std::size_t size_ = 0;
    std::size_t got_ = 0;
    std::exception_ptr failure_;
    detail::worker worker_;  // last: joined before anything its thread uses goes
};

class read_window {
public:
    // `capacity`: the most a refill reads. `jump_read`: what a refill reads
    // when the walk jumped far past the window (a large payload stepped
    // over), so that stepping over payloads never reads them.
    // `read_ahead`: while the walk goes on block after block, the next block
    // is read on another thread (for long files walked from start to end).
    // The window is never larger than the source: a small file costs a small buffer.
    read_window(const byte_source& source, std::size_t capacity, std::size_t jump_read, bool read_ahead = false)
        : source_(source),
          size_(source.size()),
          capacity_(static_cast<std::size_t>(std::min<std::uint64_t>(capacity, size_))),
          jump_read_(std::min(jump_read, capacity_)),
          slack_(read_ahead && size_ > capacity_ ? std::min(carried_most, capacity_) : 0) {
        buffer_size_ = slack_ + capacity_;
        buffer_ = spare_windows().take(buffer_size_);
        data_ = buffer_.get() + slack_;
        if (slack_ > 0) ahead_ = std::make_unique<block_reader>(source, slack_ + capacity_);
    }

    ~read_window() {
        ahead_.reset();  // waits for a read under way
        spare_windows().give(std::move(buffer_), buffer_size_);
    }

    read_window(const read_window&) = delete;
    read_window& operator=(const read_window&) = delete;

    std::uint64_t size() const { return size_; }
    const byte_source& source() const { return source_; }
    std::uint64_t window_end() const { return base_ + filled_; }

    // True when [pos, pos + n) lies in the window.
    bool holds(std::uint64_t pos, std::size_t n) const {
        return pos >= base_ && pos - base_ <= filled_ && filled_ - (pos - base_) >= n;
    }

    // The bytes [pos, pos + n), or as many of them as the source has; n must
    // not exceed the capacity. Refills the window from `pos` when needed.
    byte_view view(std::uint64_t pos, std::size_t n) {
        if (pos >= size_) return {};
        n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - pos));
        if (!holds(pos, n)) refill(pos, n);
        return byte_view(data_ + (pos - base_), n);
    }

    // The bytes from `pos` to the end of the window, refilling when `pos` is
    // outside it; empty at the end of the source.
    byte_view view_from(std::uint64_t pos) {
        if (pos >= size_) return {};
        if (!holds(pos, 1)) refill(pos, 1);
        return byte_view(data_ + (pos - base_), filled_ - static_cast<std::size_t>(pos - base_));
    }

private:
    // The most bytes at a window's end that a read-ahead window carries over
    // to the next (an entry that begins in one block and ends in the next).
    static constexpr std::size_t carried_most = 64 * 1024;

    void refill(std::uint64_t pos, std::size_t need) {
        const std::uint64_t end = base_ + filled_;
        // Only a walk that goes on from where the window ended (not one that
        // jumps over payloads) has its next block read ahead.
        const bool goes_on = (pos >= base_ && pos <= end) || filled_ == 0;
        if (ahead_ && ahead_->busy() && take_ahead(pos, need, end)) return;
        // A walk that goes on where the window ends reads whole blocks; one
        // that jumped reads a little, enough for the header it looks for.
        const bool sequential = pos >= base_ && pos <= end + capacity_;
        const std::size_t want = std::max(need, sequential ? capacity_ : jump_read_);
        base_ = pos;
        data_ = buffer_.get() + slack_;
        filled_ = 0;  // stays empty if the read throws
        filled_ = source_.read_at(pos, std::span<std::uint8_t>(data_, want));
        if (ahead_ && goes_on) read_next();
    }

    // Moves the window onto the block read ahead, carrying over the bytes
    // from `pos` to the old window's end. False when that block does not
    // serve (the walk jumped, or carries too much): the walk reads for itself.
    bool take_ahead(std::uint64_t pos, std::size_t need, std::uint64_t end) {
        const std::uint64_t next = ahead_->pos();
        const bool carries = pos >= base_ && pos <= end && next == end && end - pos <= slack_;
        const bool inside = pos >= next && pos < next + capacity_;
        const std::size_t got = ahead_->finish(carries || inside);
        if (!carries && !inside) return false;
        const std::size_t carried = carries ? static_cast<std::size_t>(end - pos) : 0;
        std::uint8_t* const old_data = data_ + (carries ? static_cast<std::size_t>(pos - base_) : 0);
        ahead_->swap_buffer(buffer_, buffer_size_);
        // The old buffer is now the reader's, and nothing reads into it until
        // read_next() below: the carried bytes can still be copied from it.
        std::uint8_t* const block = buffer_.get() + slack_;
        if (carried > 0) std::memcpy(block - carried, old_data, carried);
        if (carries) {
            base_ = pos;
            data_ = block - carried;
            filled_ = carried + got;
        } else {
            base_ = next;
            data_ = block;
            filled_ = got;
        }
        if (!holds(pos, need)) {
            // Cut short (the source shrank under the walk): read for itself.
            return false;
        }
        read_next();
        return true;
    }

    void read_next() {
        const std::uint64_t next = base_ + filled_;
        if (next >= size_) return;
        const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(capacity_, size_ - next));
        if (!ahead_->start(next, slack_, size)) ahead_.reset();  // no thread to be had: this window reads for itself
    }

    const byte_source& source_;
    std::uint64_t size_;
    std::size_t capacity_;
    std::size_t jump_read_;
    std::size_t slack_;                       // room before a block for bytes carried over; 0 without read-ahead
    std::unique_ptr<std::uint8_t[]> buffer_;  // not zeroed: pages are first touched by the reads
    std::size_t buffer_size_ = 0;              // at least slack_ + capacity_ (a spare may be larger)
    std::uint8_t* data_ = nullptr;             // the byte at base_
    std::uint64_t base_ = 0;
    std::size_t filled_ = 0;
    std::unique_ptr<block_reader> ahead_;
};

}  // namespace zorva::detail
