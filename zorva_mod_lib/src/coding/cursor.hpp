// The one bounds-checked cursor over untrusted bytes. Every field of a file is
// read through it: a read past the end throws the library's error naming the
// bytes, the absolute offset and the field, and sizes taken from the input are
// checked for overflow before they are added or allocated.
#pragma once

#include "byte_order.hpp"

#include "zorva_mod_lib/byte_stream.hpp"
#include "zorva_mod_lib/error.hpp"

#include <limits>
#include <string>
#include <string_view>

namespace zorva::detail {

class cursor {
public:
    // `data`: the bytes; `name`: what they are, for messages ("root.rdb");
    // `base`: the offset of data[0] in its file.
    cursor(byte_view data, std::string_view name, std::uint64_t base = 0)
        : data_(data), name_(name), base_(base) {}

    std::uint16_t read_u16(std::string_view field) { return decode_u16(take(2, field)); }
    std::uint32_t read_u32(std::string_view field) { return decode_u32(take(4, field)); }
    std::uint64_t read_u64(std::string_view field) { return decode_u64(take(8, field)); }
    std::int16_t read_i16(std::string_view field) { return decode_i16(take(2, field)); }

    // The next n bytes.
    byte_view bytes(std::uint64_t n, std::string_view field) {
        const std::uint8_t* at = take(n, field);
        return byte_view(at, static_cast<std::size_t>(n));
    }
    void skip(std::uint64_t n, std::string_view field) { take(n, field); }

    // The absolute offset of the next byte, and the bytes left.
    std::uint64_t offset() const { return base_ + pos_; }
    std::uint64_t left() const { return data_.size() - pos_; }
    bool at_end() const { return pos_ == data_.size(); }

private:
    // Small enough to inline at every read; the message is made out of line.
    const std::uint8_t* take(std::uint64_t n, std::string_view field) {
        if (n > left()) [[unlikely]]
            cut_short(n, field);
        const std::uint8_t* at = data_.data() + pos_;
        pos_ += static_cast<std::size_t>(n);
        return at;
    }

    [[noreturn, gnu::cold, gnu::noinline]] void cut_short(std::uint64_t n, std::string_view field) const {
        throw error(error_kind::damaged_file, std::string(name_) + ": offset " + std::to_string(offset()) + ": " +
                                                  std::string(field) + " cut short by the end of the data (" +
                                                  std::to_string(left()) + " of " + std::to_string(n) + " bytes)");
    }

    byte_view data_;
    std::string_view name_;
    std::uint64_t base_;
    std::size_t pos_ = 0;
};

// Sizes from the input, combined without wrap-around.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    return a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a ? std::numeric_limits<std::uint64_t>::max()
                                                                        : a * b;
}

// `n` rounded up to a multiple of 4, without wrap-around (saturates).
inline std::uint64_t round_up_4(std::uint64_t n) { return n > std::numeric_limits<std::uint64_t>::max() - 3 ? n : (n + 3) & ~std::uint64_t{3}; }

}  // namespace zorva::detail
