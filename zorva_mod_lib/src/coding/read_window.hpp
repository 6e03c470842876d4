// A reused window over a byte source. Readers walk their entries through it
// so that many small entries cost one read of a block, not one read each.
#pragma once

#include "../threads/worker.hpp"
#include "fingerprint.hpp"
#include "zorva_mod_lib/byte_stream.hpp"
#include "zorva_mod_lib/error.hpp"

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
// after a test input). Three are kept: a window that reads ahead uses three.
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
        auto* smallest = &spares_[0];
        for (auto& spare : spares_)
            if (spare.size < smallest->size) smallest = &spare;
        if (size > smallest->size) {
            smallest->data = std::move(data);
            smallest->size = size;
        }
    }

private:
    spare_window_buffer spares_[3];
};

inline spare_window_buffers& spare_windows() {
    thread_local spare_window_buffers spares;
    return spares;
}

// The fingerprint of a window, as its readers ahead add their blocks to it:
// each in its turn, in the order the readers were started, and only where
// its block follows the bytes added so far (else the walk adds the bytes).
// `print` and the turns are read and written under `mutex`; the builder is
// used by the reader whose turn it is, and by the walk only while no read
// ahead is under way.
struct print_turns {
    std::mutex mutex;
    std::condition_variable changed;
    fingerprint_builder* print = nullptr;
    std::uint64_t printed = 0;    // the end of the bytes added
    std::uint64_t next_turn = 0;  // the turn of the reader that adds next
};

// Reads a block ahead of a window on a thread of its own, while the walk
// works through the window. A window keeps two of them, reading the two
// blocks that follow it at once: the copy out of the system's cache is the
// slowest step of a walk over a long file (where measured, it took twice as
// long as the walk itself), and two copies side by side keep up with the
// walk. One read is
// under way at a time; what it throws is kept for the walk, which meets it
// only if it comes to need those bytes. A window that fingerprints its
// source has its readers add their blocks too (print_turns), on their own
// threads: the hashing then costs the walk nothing either.
//
// What belongs to which thread (see threads/worker.hpp for the rules): the
// reader is its walk's. `state_`, `stop_`, the request (`pos_`, `into_`,
// `size_`, `turns_`, `turn_`) and the answer (`got_`, `failure_`) are read
// and written under `mutex_`; the walk reads pos_ without it, but only the
// walk writes it.
// `state_` and `stop_` are atomics so that each side can wait for the other
// briefly before it sleeps (a hand-over comes every few tens of
// microseconds); what is decided from them is decided again under the mutex.
// The buffer is the reader thread's from start() until finish() returns, the
// walk's otherwise. `busy_` is the walk's alone.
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
    // for itself). Only when nothing is under way. `turns`, where given: the
    // block is added to that fingerprint in turn `turn`, the reader's place
    // in the order of the reads started.
    bool start(std::uint64_t pos, std::size_t into, std::size_t size, print_turns* turns = nullptr,
               std::uint64_t turn = 0) {
        if (!buffer_) buffer_ = spare_windows().take(buffer_size_);
        if (!worker_.running() && !worker_.start([this] { run(); })) return false;
        {
            std::lock_guard lock(mutex_);
            pos_ = pos;
            into_ = into;
            size_ = size;
            turns_ = turns;
            turn_ = turn;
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
        (void)wait_briefly([&] { return state_.load(std::memory_order_relaxed) != state::requested; });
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

    // Waits for the reader's turn, adds `block` (read at `pos`) to the
    // fingerprint where it follows the bytes added so far, and passes the
    // turn on. The readers started before it always take their turns: a read
    // asked for is made even when its window goes away.
    static void add_in_turn(print_turns& turns, std::uint64_t turn, std::uint64_t pos, byte_view block) {
        std::unique_lock lock(turns.mutex);
        turns.changed.wait(lock, [&] { return turns.next_turn == turn; });
        if (turns.printed == pos && !block.empty()) {
            // The turn keeps every other hand off the builder.
            lock.unlock();
            turns.print->add(block);
            lock.lock();
            turns.printed = pos + block.size();
        }
        ++turns.next_turn;
        lock.unlock();
        turns.changed.notify_all();
    }

    void run() {
        for (;;) {
            (void)wait_briefly([&] {
                return stop_.load(std::memory_order_relaxed) || state_.load(std::memory_order_relaxed) == state::requested;
            });
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return stop_ || state_ == state::requested; });
            // A read that was asked for is made even when the window goes
            // away first: a run then makes the same reads whatever the timing
            // of its threads.
            if (state_ != state::requested) return;
            const std::uint64_t pos = pos_;
            const std::span<std::uint8_t> into(buffer_.get() + into_, size_);
            print_turns* const turns = turns_;
            const std::uint64_t turn = turn_;
            lock.unlock();
            std::size_t got = 0;
            std::exception_ptr failure;
            try {
                got = source_.read_at(pos, into);
            } catch (...) {
                failure = std::current_exception();
            }
            if (turns) add_in_turn(*turns, turn, pos, byte_view(into.data(), got));
            lock.lock();
            got_ = got;
            failure_ = failure;
            state_ = state::done;
            lock.unlock();
            changed_.notify_all();
        }
    }

    const byte_source& source_;
    std::size_t buffer_size_;  // at least what was asked for (a kept buffer may be larger)
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::atomic<bool> stop_{false};
    std::atomic<state> state_{state::idle};
    bool busy_ = false;  // a read was started and not finished (the walk's own view)
    std::uint64_t pos_ = 0;
    std::size_t into_ = 0;
    std::size_t size_ = 0;
    print_turns* turns_ = nullptr;
    std::uint64_t turn_ = 0;
    std::size_t got_ = 0;
    std::exception_ptr failure_;
    detail::worker worker_;  // last: joined before anything its thread uses goes
};

class read_window {
public:
    // `capacity`: the most a refill reads. `jump_read`: what a refill reads
    // when the walk jumped far past the window (a large payload stepped
    // over), so that stepping over payloads never reads them.
    // `read_ahead`: while the walk goes on block after block, the next two
    // blocks are read on other threads (for long files walked from start to
    // end).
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
        if (slack_ > 0) {
            for (auto& reader : ahead_) reader = std::make_unique<block_reader>(source, slack_ + capacity_);
        }
    }

    ~read_window() {
        for (auto& reader : ahead_) reader.reset();  // each waits for a read under way
        if (aside_) {
            aside_->stop = true;
            (void)aside_->thread.join();  // a fingerprint no one asked for: its failure does not count
        }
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
    // The bytes in the window are shown inline; only a refill is a call
    // (walks view a header per entry, and a call each cost them about a
    // tenth of their time).
    byte_view view(std::uint64_t pos, std::size_t n) {
        if (holds(pos, n)) [[likely]]
            return byte_view(data_ + (pos - base_), n);
        return view_refilled(pos, n);
    }

    // The bytes from `pos` to the end of the window, refilling when `pos` is
    // outside it; empty at the end of the source.
    byte_view view_from(std::uint64_t pos) {
        if (pos >= size_) return {};
        if (!holds(pos, 1)) refill(pos, 1);
        return byte_view(data_ + (pos - base_), filled_ - static_cast<std::size_t>(pos - base_));
    }

    // Fingerprints the source's bytes [0, size()) as the walk reads them, so
    // that a walk over the whole file gives its fingerprint without a second
    // read: each block the window reads is added where it follows the bytes
    // added so far (a block read ahead is added on its reader's thread).
    // Bytes the walk leaves unread (jumped over, or after where it stops) are
    // read for the fingerprint alone, a jump's when the walk lands, the rest
    // at finish_fingerprint(). Before the first view.
    void fingerprint_as_read() {
        print_ = std::make_unique<fingerprint_builder>();
        turns_.print = print_.get();
    }

    // For a walk that stops reading long before the end (a comparison that
    // met a difference): the bytes not yet fingerprinted are read and added
    // on a thread of their own, while the caller goes on. The window no longer
    // fingerprints what it reads after this.
    void fingerprint_rest_aside() {
        if (!print_ || aside_) return;
        settle_ahead();
        if (size_ - printed_ <= capacity_) return;  // little left: finish_fingerprint() reads it
        auto rest = std::make_unique<rest_printer>();
        rest->print = std::move(print_);
        const bool started = rest->thread.start([this, from = printed_, print = rest->print.get(), stop = &rest->stop] {
            std::size_t size = capacity_;
            auto buffer = spare_windows().take(size);
            add_range(source_, from, size_, std::span<std::uint8_t>(buffer.get(), size), *print, stop);
            spare_windows().give(std::move(buffer), size);
        });
        if (started) {
            aside_ = std::move(rest);
        } else {
            print_ = std::move(rest->print);  // no thread to be had: finish_fingerprint() reads it
        }
    }

    // The fingerprint of the whole source, as fingerprint_file() would give
    // it: the bytes not yet added are read now, through the window's buffer
    // (views taken before are no longer valid). Throws when the source gives
    // fewer bytes than its size, or a read fails. Once, after
    // fingerprint_as_read().
    file_fingerprint finish_fingerprint() {
        if (aside_) {
            const std::exception_ptr failure = aside_->thread.join();
            const file_fingerprint print = aside_->print->finish();
            aside_.reset();
            if (failure) std::rethrow_exception(failure);
            return print;
        }
        settle_ahead();
        filled_ = 0;  // the window's bytes are overwritten below
        add_range(source_, printed_, size_, std::span<std::uint8_t>(buffer_.get() + slack_, capacity_), *print_, nullptr);
        printed_ = size_;
        return print_->finish();
    }

private:
    // view() where the window does not hold the bytes: clamped to the
    // source's end, refilled.
    [[gnu::noinline]] byte_view view_refilled(std::uint64_t pos, std::size_t n) {
        if (pos >= size_) return {};
        n = static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - pos));
        if (!holds(pos, n)) refill(pos, n);
        return byte_view(data_ + (pos - base_), n);
    }

    // The fingerprint of the rest of the source, made on a thread of its
    // own. `print` is that thread's from its start until the join; `stop`
    // asks it to end early (the window goes away without asking for it).
    // The worker is last: joined before the rest goes.
    struct rest_printer {
        std::unique_ptr<fingerprint_builder> print;
        std::atomic<bool> stop{false};
        detail::worker thread;
    };

    // Adds the source's bytes [from, to) to `print`, read through `buffer`.
    static void add_range(const byte_source& source, std::uint64_t from, std::uint64_t to, std::span<std::uint8_t> buffer,
                          fingerprint_builder& print, const std::atomic<bool>* stop) {
        while (from < to) {
            if (stop && stop->load(std::memory_order_relaxed)) return;
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), to - from));
            const std::size_t got = source.read_at(from, buffer.first(n));
            if (got == 0) throw error(error_kind::io, source.name() + ": the file ended early while reading it");
            print.add(byte_view(buffer.data(), got));
            from += got;
        }
    }

    bool reading_ahead() const {
        for (const auto& reader : ahead_)
            if (reader && reader->busy()) return true;
        return false;
    }

    // Waits for the reads ahead under way, taking what they added to the
    // fingerprint; their blocks stay unused.
    void settle_ahead() {
        for (auto& reader : ahead_)
            if (reader && reader->busy()) (void)reader->finish(false);
        take_printed();
    }

    // The end of the bytes the readers added to the fingerprint, now the
    // walk's. Both only grow: the walk adds bytes only while no reader is
    // under way, and the readers go on from where the walk left off.
    void take_printed() {
        if (!print_) return;
        const std::lock_guard lock(turns_.mutex);
        printed_ = std::max(printed_, turns_.printed);
    }

    // Adds the window's bytes past those fingerprinted so far.
    void print_window() {
        const std::uint64_t end = base_ + filled_;
        if (!print_ || base_ > printed_ || end <= printed_) return;
        print_->add(byte_view(data_ + (printed_ - base_), static_cast<std::size_t>(end - printed_)));
        printed_ = end;
    }
    // The most bytes at a window's end that a read-ahead window carries over
    // to the next (an entry that begins in one block and ends in the next).
    static constexpr std::size_t carried_most = 64 * 1024;

    void refill(std::uint64_t pos, std::size_t need) {
        const std::uint64_t end = base_ + filled_;
        // Only a walk that goes on from where the window ended (not one that
        // jumps over payloads) has its next blocks read ahead.
        const bool goes_on = (pos >= base_ && pos <= end) || filled_ == 0;
        if (take_ahead(pos, need, end)) return;
        settle_ahead();  // blocks read ahead that do not serve are dropped
        // A walk that goes on where the window ends reads whole blocks; one
        // that jumped reads a little, enough for the header it looks for.
        const bool sequential = pos >= base_ && pos <= end + capacity_;
        const std::size_t want = std::max(need, sequential ? capacity_ : jump_read_);
        base_ = pos;
        data_ = buffer_.get() + slack_;
        filled_ = 0;  // stays empty if the read throws
        if (print_ && pos > printed_) {
            // The bytes jumped over, read for the fingerprint alone.
            add_range(source_, printed_, pos, std::span<std::uint8_t>(data_, capacity_), *print_, nullptr);
            printed_ = pos;
        }
        filled_ = source_.read_at(pos, std::span<std::uint8_t>(data_, want));
        print_window();
        if (ahead_[first_] && goes_on) read_next();
    }

    // Moves the window onto the block read ahead right after it, carrying
    // over the bytes from `pos` to the old window's end. False when there is
    // none, or it does not serve (the walk jumped, or carries too much): the
    // walk reads for itself.
    bool take_ahead(std::uint64_t pos, std::size_t need, std::uint64_t end) {
        block_reader* const near = ahead_[first_].get();
        if (!near || !near->busy()) return false;
        const std::uint64_t next = near->pos();
        const bool carries = pos >= base_ && pos <= end && next == end && end - pos <= slack_;
        const bool inside = pos >= next && pos < next + capacity_;
        const std::size_t got = near->finish(carries || inside);
        take_printed();
        if (!carries && !inside) return false;
        const std::size_t carried = carries ? static_cast<std::size_t>(end - pos) : 0;
        std::uint8_t* const old_data = data_ + (carries ? static_cast<std::size_t>(pos - base_) : 0);
        near->swap_buffer(buffer_, buffer_size_);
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
        if (print_ && printed_ < base_ + filled_) {
            // Its reader did not add the block (it did not follow): the walk
            // does, once no read ahead is under way (the other's block is
            // dropped).
            settle_ahead();
            print_window();
        }
        if (!holds(pos, need)) {
            // Cut short (the source shrank under the walk): read for itself.
            return false;
        }
        // The other reader holds the block that follows now; this one reads
        // the block after it.
        first_ ^= 1;
        read_next();
        return true;
    }

    // Starts the readers that are idle on the two blocks after the window.
    void read_next() {
        std::uint64_t next = base_ + filled_;
        if (print_ && !reading_ahead()) {
            // The walk's fingerprint goes on from where the walk left it.
            const std::lock_guard lock(turns_.mutex);
            turns_.printed = printed_;
        }
        for (const int k : {first_, first_ ^ 1}) {
            block_reader* const reader = ahead_[k].get();
            if (!reader) return;
            if (reader->busy()) {
                next = reader->pos() + capacity_;
                continue;
            }
            if (next >= size_) return;
            const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(capacity_, size_ - next));
            if (!reader->start(next, slack_, size, print_ ? &turns_ : nullptr, turns_started_)) {
                // No thread to be had: this window reads for itself.
                settle_ahead();
                for (auto& r : ahead_) r.reset();
                return;
            }
            if (print_) ++turns_started_;
            next += size;
        }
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
    // The readers ahead: ahead_[first_] reads the block right after the
    // window, the other the block after that. Their fingerprint's turns come
    // first: they outlive the readers.
    print_turns turns_;
    std::uint64_t turns_started_ = 0;  // the turns given out
    std::unique_ptr<block_reader> ahead_[2];
    int first_ = 0;
    // Fingerprinting (fingerprint_as_read): the builder and the end of the
    // bytes added to it. The builder is the walk's except while reads ahead
    // are under way (print_turns) or the rest is added aside; printed_ is
    // the walk's copy, taken from turns_ whenever a read ahead ends.
    std::unique_ptr<fingerprint_builder> print_;
    std::uint64_t printed_ = 0;
    std::unique_ptr<rest_printer> aside_;
};

}  // namespace zorva::detail
