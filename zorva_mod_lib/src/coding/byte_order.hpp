// Little-endian loads and stores over byte buffers. Every format of the data
// set is little-endian with packed fields; all byte-order work happens here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace zorva::detail {

// Builds integers from single bytes and takes them apart again, lowest byte first, so the result
// depends on neither the host's byte order nor the pointer's alignment. The wider and signed loads
// are made from the narrower ones, and the appending forms encode into a small local array first.
// The pointer forms check no length: the caller must provide 2, 4 or 8 bytes.
inline std::uint16_t decode_u16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

inline std::uint32_t decode_u32(const std::uint8_t* p) {
    // Each byte is widened before its shift; a plain byte promotes to signed int, where 0x80
    // shifted by 24 would reach the sign bit.
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline std::uint64_t decode_u64(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(decode_u32(p)) | (static_cast<std::uint64_t>(decode_u32(p + 4)) << 32);
}

// Bytes ff ff load as 0xffff and become -1.
inline std::int16_t decode_i16(const std::uint8_t* p) { return static_cast<std::int16_t>(decode_u16(p)); }

inline void encode_u16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

inline void encode_u32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline void encode_u64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline void encode_i16(std::uint8_t* p, std::int16_t v) { encode_u16(p, static_cast<std::uint16_t>(v)); }

// Appending forms, for records built by packing fields into a growing buffer.
inline void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    std::uint8_t b[2];
    encode_u16(b, v);
    out.insert(out.end(), b, b + 2);
}

inline void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    std::uint8_t b[4];
    encode_u32(b, v);
    out.insert(out.end(), b, b + 4);
}

inline void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    std::uint8_t b[8];
    encode_u64(b, v);
    out.insert(out.end(), b, b + 8);
}

inline void put_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> data) {
    out.insert(out.end(), data.begin(), data.end());
}

}  // namespace zorva::detail
