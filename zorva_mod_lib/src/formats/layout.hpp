// The layout of the data set's formats, in one place: the readers and the
// writers of every record include this header. All fields are little-endian
// and packed.
#pragma once

#include "zorva_mod_lib/formats.hpp"

#include <cstddef>
#include <cstdint>

namespace zorva::layout {

// Entry header (48 bytes; packages and archive index alike).
inline constexpr std::size_t magic_size = 8;        // "IDRK0000"; the archive-index walk checks the first 4
inline constexpr std::size_t rdb_magic_size = 4;    // "IDRK": what the archive-index walk checks
inline constexpr std::size_t entry_size_at = 8;     // u64 whole entry, header included
inline constexpr std::size_t second_size_at = 16;   // u64 cmp_size in a package, string_size in the archive index
inline constexpr std::size_t third_size_at = 24;    // u64 unc_size in a package, file_size in the archive index
inline constexpr std::size_t entry_type_at = 32;    // u32, written as 0
inline constexpr std::size_t name_hash_at = 36;     // u32
inline constexpr std::size_t tkid_hash_at = 40;     // u32
inline constexpr std::size_t flags_at = 44;         // u32: 0 in a package, 131072 in a built archive-index entry

// Archive index (root.rdb).
inline constexpr std::size_t rdb_header_size = zorva::rdb_header_size;  // opaque file header, carried over unchanged
inline constexpr std::uint64_t rdb_alignment = 4;             // entries start on 4-byte strides
inline constexpr std::uint32_t rdb_idrk_flags = 0x00020000;   // flags of a built archive-index entry
inline constexpr std::uint16_t rdb_locator_lead = 0x0401;     // first word of a package locator
inline constexpr std::size_t rdb_locator_size = zorva::package_locator_size;  // lead u16, offset u32, size u32, number u16, closing u32
inline constexpr std::size_t rdb_locator_read = 12;           // the locator up to its closing word: always inside the stride
inline constexpr std::size_t rdb_declared_extra = 13;         // built entry_size = 48 + E + 13: 3 short of the bytes written

// Package index (root.rdx).
inline constexpr std::size_t rdx_record_size = zorva::rdx_record_size;  // i16 number, i16 marker, u32 package hash
inline constexpr std::int16_t rdx_appended_marker = zorva::rdx_appended_marker;  // marker of every record this tool appends
inline constexpr int rdx_max_number = 32767;                  // numbers are i16 in the record

// Package (0x????????.fdata).
inline constexpr std::size_t fdata_header_size = zorva::fdata_header_size;  // "PDRK0000", u32 header length, u32 total size
inline constexpr std::uint32_t fdata_header_length = 16;      // the header length as written
inline constexpr std::uint64_t fdata_max_size = 0xffffffffu;  // the total size is a u32
inline constexpr std::size_t fdata_search_step = 4;           // the scan searches for a magic in steps of 4 bytes

// Chunk of a compressed payload.
inline constexpr std::size_t chunk_header_size = zorva::chunk_header_size;  // u16 zsize, u64 not interpreted
inline constexpr std::size_t chunk_data_max = 0xffff;         // zsize is a u16

}  // namespace zorva::layout
