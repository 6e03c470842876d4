// Shared by the fuzz targets and the seed maker: a reader that takes fields
// off the front of a fuzz input (running out of input yields zeros, so every
// input is usable), the matching writer that builds seeds, and the checks
// that turn a broken property into a crash libFuzzer reports.
#pragma once

#include <zorva_mod_lib/dataset.hpp>
#include <zorva_mod_lib/detail/formats.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

namespace zorva::fuzz {

class input_reader {
public:
    input_reader(const std::uint8_t* data, std::size_t size) : rest_(data, size) {}

    std::uint8_t u8() {
        if (rest_.empty()) return 0;
        std::uint8_t v = rest_[0];
        rest_ = rest_.subspan(1);
        return v;
    }
    std::uint16_t u16() { return static_cast<std::uint16_t>(u8() | (u8() << 8)); }
    std::uint32_t u32() {
        std::uint32_t v = u16();
        return v | (static_cast<std::uint32_t>(u16()) << 16);
    }
    // Up to n bytes (fewer when the input runs out).
    byte_view take(std::size_t n) {
        n = std::min(n, rest_.size());
        auto v = rest_.first(n);
        rest_ = rest_.subspan(n);
        return v;
    }
    byte_view rest() const { return rest_; }

private:
    byte_view rest_;
};

// Builds an input that input_reader takes apart field by field.
class input_writer {
public:
    input_writer& u8(std::uint8_t v) {
        data_.push_back(v);
        return *this;
    }
    input_writer& u16(std::uint16_t v) { return u8(static_cast<std::uint8_t>(v)).u8(static_cast<std::uint8_t>(v >> 8)); }
    input_writer& u32(std::uint32_t v) { return u16(static_cast<std::uint16_t>(v)).u16(static_cast<std::uint16_t>(v >> 16)); }
    input_writer& raw(byte_view b) {
        data_.insert(data_.end(), b.begin(), b.end());
        return *this;
    }
    const bytes& data() const { return data_; }

private:
    bytes data_;
};

// Standard Base64 with "=" padding: the canonical form the lenient decoder
// must always accept.
inline std::string encode_base64(byte_view data) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const std::uint32_t v = std::uint32_t{data[i]} << 16 | std::uint32_t{data[i + 1]} << 8 | data[i + 2];
        for (int k = 3; k >= 0; --k) text += alphabet[(v >> (6 * k)) & 63];
    }
    if (data.size() - i == 1) {
        const std::uint32_t v = std::uint32_t{data[i]} << 16;
        text += alphabet[v >> 18];
        text += alphabet[(v >> 12) & 63];
        text += "==";
    } else if (data.size() - i == 2) {
        const std::uint32_t v = std::uint32_t{data[i]} << 16 | std::uint32_t{data[i + 1]} << 8;
        text += alphabet[v >> 18];
        text += alphabet[(v >> 12) & 63];
        text += alphabet[(v >> 6) & 63];
        text += '=';
    }
    return text;
}

// A broken property: printed, then abort() so that libFuzzer saves the input.
[[noreturn]] inline void property_failed(const char* what, const char* file, int line) {
    std::fprintf(stderr, "property failed at %s:%d: %s\n", file, line, what);
    std::abort();
}

}  // namespace zorva::fuzz

#define ZORVA_FUZZ_CHECK(condition) \
    ((condition) ? (void)0 : ::zorva::fuzz::property_failed(#condition, __FILE__, __LINE__))
