// Fingerprints of whole files: size and XXH3-128 of the bytes, computed as
// the bytes stream past. The install record keeps them to know, later,
// whether an index file or a backup is still what this tool wrote or read.
#pragma once

#include "zorva_mod_lib/byte_stream.hpp"
#include "zorva_mod_lib/file_fingerprint.hpp"

#include <memory>
#include <mutex>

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


// A source that fingerprints the bytes its readers take from `inner`, in
// order, as they are read: a pass that reads a file from start to end (on one
// thread or with a read-ahead thread) gives its fingerprint without a second
// read. Bytes a reader jumps over, or leaves at the end, are read once by
// fingerprint(). Reads may come from several threads.
class fingerprinting_source final : public byte_source {
public:
    explicit fingerprinting_source(const byte_source& inner) : inner_(inner) {}
    std::uint64_t size() const override { return inner_.size(); }
    std::string name() const override { return inner_.name(); }
    std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> into) const override;
    // The fingerprint of the whole source, reading what no reader took.
    file_fingerprint fingerprint() const;

private:
    const byte_source& inner_;
    mutable std::mutex lock_;
    mutable fingerprint_builder builder_;
    mutable std::uint64_t hashed_ = 0;  // the bytes before this are in builder_
};

}  // namespace zorva::detail
