// Records of the data set's formats built by hand, byte by byte, for the
// tests to compare the library's writers and readers with. Nothing here calls
// the library's encoders: a fault in one of them cannot hide in the fixture.
#pragma once

#include <zorva_mod_lib/zorva_mod_lib.hpp>

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace zorva::test {

// Little-endian fields appended to a buffer.
void append_u16(bytes& out, std::uint16_t value);
void append_u32(bytes& out, std::uint32_t value);
void append_u64(bytes& out, std::uint64_t value);

// The fields of a 48-byte entry header, in the order they are laid out.
struct entry_header_fields {
    std::uint64_t entry_size = 48;   // bytes 8..15
    std::uint64_t second_size = 0;   // bytes 16..23: cmp_size in a package, string_size in the archive index
    std::uint64_t third_size = 0;    // bytes 24..31: unc_size in a package, file_size in the archive index
    std::uint32_t entry_type = 0;    // bytes 32..35
    std::uint32_t name_hash = 0;     // bytes 36..39
    std::uint32_t tkid_hash = 0;     // bytes 40..43
    std::uint32_t flags = 0;         // bytes 44..47
};

// "IDRK0000" (bytes 0..7), then the fields.
bytes entry_header_bytes(const entry_header_fields& fields);

// A package: "PDRK0000", u32 header length 16, u32 total size (16 plus the
// parts' bytes), then the parts as given (entries, fill).
bytes make_package(const std::vector<bytes>& parts);

// An archive-index entry of the game's own kind: header (string size 7,
// file size 1234, type hash 0x0bd05b27, flags 0x11), the bytes up to
// `entry_size` counting up from `pattern`, and fill up to the 4-byte stride
// (left out when `fill` is false).
bytes make_game_rdb_entry(std::uint32_t name_hash, std::uint64_t entry_size, bool fill = true,
                          std::uint8_t pattern = 0x5a);

// An archive-index entry of the game's own kind that points into a package:
// header (entry_size 61 + extra's length, string size 7, flags 0x11), the
// extra bytes, then the package locator (lead word 0x0401, offset, package
// entry size, package number, closing word 0). `extra` a multiple of 4 long
// keeps the 4-byte stride.
struct game_file_entry {
    std::uint32_t name_hash = 0;
    std::uint32_t tkid_hash = 0x0bd05b27;
    std::uint64_t file_size = 0;
    std::uint16_t package_number = 0;
    std::uint32_t package_offset = 16;
    std::uint32_t package_entry_size = 0;
    bytes extra = {};
};
bytes make_game_rdb_entry_in_package(const game_file_entry& fields);

// A zlib stream (RFC 1950) that holds `data` (at most 65535 bytes) in one
// stored deflate block: header 78 01, the block, Adler-32 big-endian.
bytes make_stored_zlib_stream(const bytes& data);

// A chunk-compressed package entry: header (cmp_size the chunks' bytes,
// unc_size the content's), `metadata`, then one chunk per `piece` bytes of
// the content (u16 zsize, a u64 that readers skip, of bytes `filler`, then
// `compress` of the piece: by default make_stored_zlib_stream).
bytes make_compressed_package_entry(const bytes& content, std::uint32_t name_hash, std::uint32_t tkid_hash,
                                    const bytes& metadata = {}, std::size_t piece = 4096,
                                    bytes (*compress)(const bytes&) = make_stored_zlib_stream,
                                    std::uint8_t filler = 0);

// An archive index: a 32-byte file header of recognisable bytes (0xa0,
// 0xa1, ...) followed by the given entries.
bytes make_rdb(const std::vector<bytes>& entries);

// Package-index records (i16 number, i16 marker -1, u32 package hash).
bytes make_rdx(const std::vector<std::pair<int, std::uint32_t>>& records);

}  // namespace zorva::test
