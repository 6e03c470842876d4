// A reused window over a byte source. Readers walk their entries through it
// so that many small entries cost one read of a block, not one read each.
#pragma once

#include "zorva_mod_lib/byte_stream.hpp"

#include <cstdint>

#include <algorithm>
#include <memory>

namespace zorva::detail {

// The buffer of the last window closed on this thread, kept for the next
// one: fresh memory costs a page fault per 4 KiB at its first touch, and
// walks come one after another (a package after a package, a test input
// after a test input).
struct spare_window_buffer {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0;
};

inline spare_window_buffer& spare_window() {
    thread_local spare_window_buffer spare;
    return spare;
}

class read_window {
public:
    // `capacity`: the most a refill reads. `jump_read`: what a refill reads
    // when the walk jumped far past the window (a large payload stepped
    // over), so that stepping over payloads never reads them.
    // The window is never larger than the source: a small file costs a small buffer.
    read_window(const byte_source& source, std::size_t capacity, std::size_t jump_read)
        : source_(source),
          size_(source.size()),
          capacity_(static_cast<std::size_t>(std::min<std::uint64_t>(capacity, size_))),
          jump_read_(std::min(jump_read, capacity_)) {
        spare_window_buffer& spare = spare_window();
        if (spare.data && spare.size >= capacity_) {
            buffer_ = std::move(spare.data);
            buffer_size_ = spare.size;
            spare.size = 0;
        } else {
            buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(capacity_);
            buffer_size_ = capacity_;
        }
    }

    ~read_window() {
        spare_window_buffer& spare = spare_window();
        if (buffer_ && buffer_size_ > spare.size) {
            spare.data = std::move(buffer_);
            spare.size = buffer_size_;
        }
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
        return byte_view(buffer_.get() + (pos - base_), n);
    }

    // The bytes from `pos` to the end of the window, refilling when `pos` is
    // outside it; empty at the end of the source.
    byte_view view_from(std::uint64_t pos) {
        if (pos >= size_) return {};
        if (!holds(pos, 1)) refill(pos, 1);
        return byte_view(buffer_.get() + (pos - base_), filled_ - static_cast<std::size_t>(pos - base_));
    }

private:
    void refill(std::uint64_t pos, std::size_t need) {
        // A walk that goes on where the window ends reads whole blocks; one
        // that jumped reads a little, enough for the header it looks for.
        bool sequential = pos >= base_ && pos <= base_ + filled_ + capacity_;
        std::size_t want = std::max(need, sequential ? capacity_ : jump_read_);
        base_ = pos;
        filled_ = source_.read_at(pos, std::span<std::uint8_t>(buffer_.get(), want));
    }

    const byte_source& source_;
    std::uint64_t size_;
    std::size_t capacity_;
    std::size_t jump_read_;
    std::unique_ptr<std::uint8_t[]> buffer_;  // not zeroed: pages are first touched by the reads
    std::size_t buffer_size_ = 0;              // at least capacity_ (a spare may be larger)
    std::uint64_t base_ = 0;
    std::size_t filled_ = 0;
};

}  // namespace zorva::detail
