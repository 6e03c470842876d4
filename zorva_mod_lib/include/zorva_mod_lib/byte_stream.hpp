// Byte streams. The rewrites read a source of bytes and write a sink of
// bytes; the library's file operations feed them files, tests and fuzzers
// feed them memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace zorva {

using bytes = std::vector<std::uint8_t>;
using byte_view = std::span<const std::uint8_t>;

// A source of bytes read by position.
//
// read_at() must be safe to call from several threads at once, on one
// object: the library does that. The install run reads root.rdb's backup
// on one thread while another fingerprints it, and a walk's read-ahead reads
// the next block on a thread of its own while the walk reads elsewhere in
// the same source. An implementation therefore keeps no position or other
// state that a read changes: a file is read with positional reads (pread on
// POSIX, ReadFile with the offset in an OVERLAPPED on Windows), memory is
// only read. size() and name() are only read, and must be as safe.
class byte_source {
public:
    virtual ~byte_source() = default;
    virtual std::uint64_t size() const = 0;
    // Reads up to into.size() bytes at `offset`; fewer only at the end.
    // Refuses (throws) when the system cannot read. Safe to call from
    // several threads at once (see above).
    virtual std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> into) const = 0;
    // A name for messages (a file name, or a label for memory).
    virtual std::string name() const = 0;
};

class byte_sink {
public:
    virtual ~byte_sink() = default;
    virtual void write(byte_view data) = 0;
    // The pieces one after the other, as write() of each would write them; a
    // sink that hands bytes to the system may hand them all in one call.
    virtual void write_pieces(std::span<const byte_view> pieces) {
        for (const byte_view piece : pieces) write(piece);
    }
};

class memory_source final : public byte_source {
public:
    memory_source(byte_view data, std::string name) : data_(data), name_(std::move(name)) {}
    // It reads the bytes where they are: bytes that end with the statement
    // that gives them would be read after they are gone.
    memory_source(bytes&& data, std::string name) = delete;
    std::uint64_t size() const override { return data_.size(); }
    std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> into) const override;
    std::string name() const override { return name_; }

private:
    byte_view data_;
    std::string name_;
};

class memory_sink final : public byte_sink {
public:
    void write(byte_view data) override { data_.insert(data_.end(), data.begin(), data.end()); }
    // Room for `size` bytes in all, when the caller knows how many will come.
    void reserve(std::size_t size) { data_.reserve(size); }
    const bytes& data() const { return data_; }

private:
    bytes data_;
};

// A source read under another name: a file read from a temporary copy, or in
// place of the file it stands for, named as that file in messages.
class renamed_source final : public byte_source {
public:
    renamed_source(const byte_source& inner, std::string name) : inner_(inner), name_(std::move(name)) {}
    std::uint64_t size() const override { return inner_.size(); }
    std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> into) const override {
        return inner_.read_at(offset, into);
    }
    std::string name() const override { return name_; }

private:
    const byte_source& inner_;
    std::string name_;
};

}  // namespace zorva
