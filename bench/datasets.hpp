// Generators of the benchmarks' data sets: an archive index and package index
// shaped like a real data set's, packages of many small entries, a sparse
// package of large entries, a set of mods, and a package holding one large
// chunk-compressed entry. Every generator is deterministic for a given seed.
// Below them, the data sets the figures share, at the figures' sizes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace zorva_bench {

namespace fs = std::filesystem;

// What the generated archive index holds, in file order.
struct archive_index_info {
    std::uint64_t file_size = 0;
    std::vector<std::uint32_t> name_hashes;  // distinct
    std::vector<std::uint8_t> occupied;      // bytes each entry occupies, divided by 4
};

// Writes an archive index of `entries` entries: the 32-byte header, then
// entries as the install run builds them (header, extra data of a mixed
// length, locator, cut or padded to entry_size rounded up to 4).
archive_index_info write_archive_index(const fs::path& path, std::uint32_t entries, std::uint64_t seed);

// Writes a package index of `records` records numbered 0, 1, ...; returns its size.
std::uint64_t write_package_index(const fs::path& path, int records, std::uint64_t seed);

struct package_info {
    fs::path file;         // the package
    fs::path description;  // its "*.zorvamod.json"
    std::uint32_t hash = 0;
    std::uint64_t entries = 0;
    std::uint64_t file_size = 0;
    std::uint64_t listed = 0;  // entries the description lists
};

// A package of `entries` small stored entries (header, 0 to 8 bytes of
// metadata, 0 to 24 bytes of content; now and then 4 to 16 bytes of fill)
// and a description that lists `listed` of them, spread over the package.
package_info write_small_package(const fs::path& folder, std::uint32_t hash, std::uint32_t entries,
                                 std::uint32_t listed, std::uint64_t seed);

// A sparse package of `entries` stored entries of `payload` bytes each: only
// the headers are written (pwrite at their offsets), the payloads are holes.
// Its description lists `listed` entries, all within the first 4 GiB (the
// archive index keeps a package offset in a u32). Fails when the file system has less
// than `min_free` bytes free.
package_info write_sparse_package(const fs::path& folder, std::uint32_t hash, std::uint32_t entries,
                                  std::uint64_t payload, std::uint32_t listed, std::uint64_t min_free,
                                  std::uint64_t seed);

struct mods_info {
    int mods = 0;
    int files_per_mod = 0;
    std::uint64_t replaced = 0;           // distinct name hashes replaced in the archive index
    std::uint64_t expected_rdb_size = 0;  // the archive index's size once every mod is installed
    std::uint64_t package_bytes = 0;      // all packages together
};

// Writes `mods` mods of `files_per_mod` files each into `folder`: a package
// of stored entries (64 bytes to 8 KiB of content) and its description. Each
// file replaces an entry of `index`; mods may replace the same entry, with
// extra data of the same length, so the result does not depend on the order
// the install run takes the mods in.
mods_info write_mods(const fs::path& folder, const archive_index_info& index, int mods, int files_per_mod,
                     std::uint64_t seed);

struct compressed_entry_info {
    fs::path file;
    std::uint64_t offset = 0;        // where the entry's header stands
    std::uint64_t content_size = 0;  // unc_size
    std::uint64_t payload_size = 0;  // cmp_size
    std::uint64_t file_size = 0;
    std::uint64_t chunks = 0;
    std::uint32_t content_crc = 0;  // CRC-32 of the content
};

// A package holding one entry of `content_size` bytes of text-like content,
// stored as chunks of `chunk_size` content bytes, each one zlib stream.
compressed_entry_info write_compressed_entry_package(const fs::path& folder, std::uint32_t hash,
                                                     std::uint64_t content_size, std::uint32_t chunk_size,
                                                     std::uint64_t seed);

// ---------------------------------------------------------------------------
// The figures' data sets. Each make_* generates its set in a folder of
// `work`, logs what it made and how long that took.

// The archive index of figures 1 and 4 and of the micro-figures, with the
// package index beside it (work/index).
inline constexpr std::uint32_t index_entries = 1'000'000;
inline constexpr int rdx_records = 300;
struct install_sets {
    fs::path index;  // the folder holding root.rdb and root.rdx
    archive_index_info info;
};
install_sets make_index(const fs::path& work);

// The mods of figure 4.
inline constexpr int mod_count = 200;
inline constexpr int mod_files = 50;
inline constexpr std::uint64_t mods_seed = 0x5eed0004;

// The package of many small entries of figure 2 (work/scan_a).
inline constexpr std::uint32_t scan_entries = 1'000'000;
inline constexpr std::uint32_t scan_listed = 10'000;
package_info make_scan_package(const fs::path& work);

// The package of figure 5: one 64 MiB entry of 64 KiB chunks (work/reader).
inline constexpr std::uint64_t reader_content = std::uint64_t{64} << 20;
inline constexpr std::uint32_t reader_chunk = 64 * 1024;
compressed_entry_info make_reader_package(const fs::path& work);

// The install tool's file name inside a data-set folder.
inline constexpr const char* tool_name = "zorva_mod_insert_into_rdb";

// A data-set folder for the install tool: links to the generated index files
// (the same files for every figure and its baseline), links named as their
// backups when `with_backups`, and a copy of the tool.
void lay_out_install_folder(const fs::path& folder, const fs::path& index_folder, const fs::path& tool,
                            bool with_backups);

}  // namespace zorva_bench
