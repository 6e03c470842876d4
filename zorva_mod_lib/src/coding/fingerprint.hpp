// Fingerprints of whole files: size and XXH3-128 of the bytes, computed as
// the bytes stream past. The install record keeps them to know, later,
// whether an index file or a backup is still what this tool wrote or read.
#pragma once

#include "zorva_mod_lib/byte_stream.hpp"
#include "zorva_mod_lib/file_fingerprint.hpp"

#include <memory>

namespace zorva::detail {

// Feeds bytes in order and gives their fingerprint. Not for sharing between
// threads; one builder per stream.
class fingerprint_builder {
public:
    fingerprint_builder();
    ~fingerprint_builder();
    fingerprint_builder(fingerprint_builder&&) noexcept;
    fingerprint_builder& operator=(fingerprint_builder&&) noexcept;
    void add(byte_view data);
    // The fingerprint of the bytes added so far (more may be added after).
    file_fingerprint finish() const;

private:
    struct state;
    std::unique_ptr<state> state_;
    std::uint64_t size_ = 0;
};

// The fingerprint of bytes in memory.
file_fingerprint fingerprint_of(byte_view data);

// A sink that fingerprints what passes through it on the way to `inner`
// (which may be null: then it only fingerprints).
class fingerprinting_sink final : public byte_sink {
public:
    explicit fingerprinting_sink(byte_sink* inner) : inner_(inner) {}
    void write(byte_view data) override {
        builder_.add(data);
        if (inner_) inner_->write(data);
    }
    void write_pieces(std::span<const byte_view> pieces) override {
        for (const byte_view piece : pieces) builder_.add(piece);
        if (inner_) inner_->write_pieces(pieces);
    }
    file_fingerprint fingerprint() const { return builder_.finish(); }

private:
    byte_sink* inner_;
    fingerprint_builder builder_;
};

}  // namespace zorva::detail
