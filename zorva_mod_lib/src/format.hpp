// Layout constants shared by the readers and writers of the data set's formats.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zorva::layout {

// Entry header (packages and archive index).
inline constexpr std::size_t entry_size_at = 8;    // u64 whole entry, header included
inline constexpr std::size_t second_size_at = 16;  // u64 cmp_size / string_size
inline constexpr std::size_t third_size_at = 24;   // u64 unc_size / file_size
inline constexpr std::size_t entry_type_at = 32;   // u32, written as 0
inline constexpr std::size_t name_hash_at = 36;    // u32
inline constexpr std::size_t tkid_hash_at = 40;    // u32
inline constexpr std::size_t flags_at = 44;        // u32

// Archive-index entry built by this system: header, extra data, then this
// locator. Its entry_size says 3 bytes less than the bytes written, so the
// zeros of the closing word double as alignment fill.
inline constexpr std::size_t rdb_locator_size = 16;   // lead u16, offset u32, size u32, index u16, closing u32
inline constexpr std::size_t rdb_declared_extra = 13; // entry_size = 48 + E + 13
inline constexpr std::uint64_t rdb_alignment = 4;     // entries start on 4-byte strides

// Package file header: "PDRK0000", u32 header length (16), u32 total size.
inline constexpr std::size_t fdata_header_size = 16;
inline constexpr std::uint32_t fdata_header_length = 16;

// Chunk header of a compressed payload: u16 zsize, u64 not interpreted.
inline constexpr std::size_t chunk_header_size = 10;

// Package index record: i16 number, i16 marker (-1 when appended), u32 hash.
inline constexpr std::size_t rdx_record_size = 8;

}  // namespace zorva::layout
