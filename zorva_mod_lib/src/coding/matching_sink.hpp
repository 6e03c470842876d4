// A sink that writes nothing: it compares what it is given with a byte
// source from its start, through a reused window, until the first
// difference. It tells whether a rewrite would give a file's bytes again
// without writing them anywhere.
#pragma once

#include "read_window.hpp"

#include <cstring>

namespace zorva::detail {

class matching_sink final : public byte_sink {
public:
    static constexpr std::size_t window_size = std::size_t{1} << 20;

    // `fingerprint`: the source's fingerprint is taken from the bytes the
    // comparison reads (fingerprint()); after a difference, the rest of the
    // source is read for it on another thread.
    explicit matching_sink(const byte_source& against, bool fingerprint = false)
        : against_(against), window_(against, window_size, window_size, /*read_ahead=*/true) {
        if (fingerprint) window_.fingerprint_as_read();
    }

    void write(byte_view data) override { match(data); }

    // Compares `data`, the bytes that follow those given so far; returns how
    // many of its leading bytes are known to match (a piece that differs
    // counts as none). Nothing is compared after the first difference.
    std::size_t match(byte_view data) {
        std::size_t done = 0;
        while (!diverged_ && done < data.size()) {
            const byte_view have = window_.view_from(matched_);
            const std::size_t n = std::min(have.size(), data.size() - done);
            if (n == 0 || std::memcmp(have.data(), data.data() + done, n) != 0) {
                diverged_ = true;
                window_.fingerprint_rest_aside();
                break;
            }
            matched_ += n;
            done += n;
        }
        return done;
    }

    bool diverged() const { return diverged_; }
    // The length of the source's leading bytes that the given bytes matched.
    std::uint64_t matched() const { return matched_; }
    // Everything given matched, and the source has no more bytes.
    bool equal() const { return !diverged_ && matched_ == against_.size(); }
    // The source's bytes from `pos` to the end of the window (for copying
    // the matched bytes elsewhere).
    byte_view source_bytes(std::uint64_t pos) { return window_.view_from(pos); }
    const byte_source& source() const { return against_; }
    // The source's fingerprint (made with `fingerprint`), reading what the
    // comparison left unread. Once, after the last write and the last
    // source_bytes().
    file_fingerprint fingerprint() { return window_.finish_fingerprint(); }

private:
    const byte_source& against_;
    read_window window_;
    std::uint64_t matched_ = 0;
    bool diverged_ = false;
};

}  // namespace zorva::detail
