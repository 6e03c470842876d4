// zorva_mod_lib: reads and writes the formats of a packed data set.
//
//   root.rdb            archive index: one entry per file of the data set
//   root.rdx            package index: numbered packages
//   0x????????.fdata    packages: entries that carry file contents
//   *.zorvamod.json     mod descriptions
//
// Every failure is reported as zorva::error, whose message names the file,
// the offset or key, and what was expected.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zorva {

// The library's one exception type.
class error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using bytes = std::vector<std::uint8_t>;
using byte_view = std::span<const std::uint8_t>;
using json = nlohmann::json;

// ---------------------------------------------------------------------------
// Entry header: the 48 bytes that open every entry, in packages and in the
// archive index alike.

inline constexpr std::size_t idrk_header_size = 48;

struct idrk_header {
    std::array<std::uint8_t, 8> magic{};  // "IDRK0000" as written
    std::uint64_t entry_size = 0;         // whole entry, header included
    std::uint64_t second_size = 0;        // cmp_size in a package, string_size in the archive index
    std::uint64_t third_size = 0;         // unc_size in a package, file_size in the archive index
    std::uint32_t entry_type = 0;
    std::uint32_t name_hash = 0;
    std::uint32_t tkid_hash = 0;
    std::uint32_t flags = 0;
};

// The 8-byte magic every writer emits; in the archive index the last four
// bytes double as the u32 `version` 0x30303030.
inline constexpr std::array<std::uint8_t, 8> idrk_magic{'I', 'D', 'R', 'K', '0', '0', '0', '0'};

// Packs the fields in order, little-endian.
std::array<std::uint8_t, idrk_header_size> pack_idrk_header(const idrk_header& header);
// Splits 48 bytes into the fields; checks nothing.
idrk_header unpack_idrk_header(std::span<const std::uint8_t, idrk_header_size> raw);
// The u32 that follows "IDRK" in an archive-index entry.
std::uint32_t read_idrk_version(const idrk_header& header);

// ---------------------------------------------------------------------------
// Mod descriptions. Values are kept as read: integers keep their full JSON
// value and are checked against a field's range only where they are used.

struct file_metadata {
    std::optional<json> name_hash;    // u32 where used
    std::optional<json> tkid_hash;    // u32 where used
    std::optional<json> string_size;  // u64 where used
    bytes f_extradata;                // follows the header of the package entry
    bytes r_extradata;                // follows the header of the archive-index entry
    json other = json::object();      // any further keys, as read
};

struct mod_data {
    std::filesystem::path source;  // the description's file name, for messages; may be empty
    std::optional<json> fdata_hash;
    std::vector<file_metadata> files;
    json other = json::object();  // any further keys, as read
};

// Reads and decodes one "*.zorvamod.json".
mod_data read_decode_mod_json(const std::filesystem::path& mod_json_filename);
// The same decoding over bytes already in memory; `source` names them in messages.
mod_data decode_mod_json(byte_view raw, const std::filesystem::path& source);

// Base64 (standard alphabet, "=" padding), leniently: non-ASCII fails, other
// characters outside the alphabet are skipped, decoding ends at the "=" that
// completes a group, a stray "=" is skipped, a text ending inside a group fails.
bytes decode_base64_lenient(std::string_view text);

// Chooses the text encoding of a description from its first bytes (UTF-32 and
// UTF-16 in either byte order, with or without a mark, else UTF-8), checks that
// the text is valid in it, and returns the text as UTF-8 without a mark.
std::string decode_text_to_utf8(byte_view raw);

// Checked conversion of a value as read to a field of the given range; the
// message names `what` (for example `a.zorvamod.json: files[3].tkid_hash`).
std::uint64_t to_field_value(const std::optional<json>& value, std::uint64_t max, const std::string& what);

// ---------------------------------------------------------------------------
// Shared helpers.

// Lowercase hex digits, padded with "0" to at least eight.
std::string format_hash_hex(std::uint64_t hash);
// "0x" + format_hash_hex(hash) + ".fdata"
std::filesystem::path make_fdata_filename(std::uint64_t fdata_hash);

// Name hash -> the complete bytes of one archive-index entry.
using idrk_struct = std::map<std::uint32_t, bytes>;

// ---------------------------------------------------------------------------
// Byte streams. The rewrites are transformations from a source of bytes to a
// sink of bytes; the file-system layer feeds them files, tests and fuzzers
// feed them memory.

class byte_source {
public:
    virtual ~byte_source() = default;
    virtual std::uint64_t size() const = 0;
    // Reads up to into.size() bytes at `offset`; fewer only at the end.
    virtual std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> into) const = 0;
    // A name for messages (a file name, or a label for memory).
    virtual std::string name() const = 0;
};

class byte_sink {
public:
    virtual ~byte_sink() = default;
    virtual void write(byte_view data) = 0;
};

class memory_source final : public byte_source {
public:
    memory_source(byte_view data, std::string name) : data_(data), name_(std::move(name)) {}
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
    const bytes& data() const { return data_; }

private:
    bytes data_;
};

// An open file read by position. The file stays open for the object's life.
class file_source final : public byte_source {
public:
    explicit file_source(const std::filesystem::path& path);
    ~file_source() override;
    file_source(const file_source&) = delete;
    file_source& operator=(const file_source&) = delete;
    std::uint64_t size() const override { return size_; }
    std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> into) const override;
    std::string name() const override { return name_; }

private:
    std::intptr_t handle_;
    std::uint64_t size_ = 0;
    std::string name_;
};

// A new file that replaces `target` only when committed: bytes go to a
// temporary file created exclusively in the target's folder; commit() flushes
// it to disk, replace() renames it over the target. Destroyed before
// replace(), it removes the temporary file and leaves the target alone.
class atomic_file final : public byte_sink {
public:
    // `mode_from`: the file whose permission bits the new file takes (the
    // target when it exists, else this one); may be empty.
    explicit atomic_file(const std::filesystem::path& target, const std::filesystem::path& mode_from = {});
    ~atomic_file() override;
    atomic_file(const atomic_file&) = delete;
    atomic_file& operator=(const atomic_file&) = delete;
    void write(byte_view data) override;
    void commit();   // flush and sync; the target is still untouched
    void replace();  // commit() if needed, then rename over the target
    const std::filesystem::path& target() const { return target_; }

private:
    void flush_buffer();
    std::filesystem::path target_;
    std::filesystem::path temporary_;
    std::intptr_t handle_;
    bytes buffer_;
    bool committed_ = false;
    bool replaced_ = false;
};

// Backup rule: when `index_file` + ".original" is absent, copy the index file
// there, keeping its times and permission bits (through a temporary name, so
// that a partial copy never stands under the backup's name). Returns the
// backup's path. Fails when neither file exists.
std::filesystem::path ensure_backup(const std::filesystem::path& index_file);

// The path of the running executable (a link's target on Linux).
std::filesystem::path current_executable_path();

// True when a file name matches "*.zorvamod.json": exactly on Linux, ignoring
// letter case on Windows; a name that begins with "." never matches.
bool matches_mod_json_pattern(const std::filesystem::path& filename);

// The entries of `folder` whose names match "*.zorvamod.json", in the order
// the listing yields them (not sorted), as paths inside `folder`.
std::vector<std::filesystem::path> list_mod_json_files(const std::filesystem::path& folder);

// ---------------------------------------------------------------------------
// Archive index (root.rdb).

inline constexpr std::size_t rdb_header_size = 32;
inline constexpr std::uint32_t rdb_idrk_flags = 0x00020000;
inline constexpr std::uint16_t rdb_locator_lead = 0x0401;

// A new archive-index entry that points at a file stored in a package.
bytes create_rdb_idrk(std::uint64_t filesize, const file_metadata& metadata, std::int64_t fdata_index = 0,
                      std::uint64_t fdata_offset = 16);

// Copies the archive index from `backup` to `out`, swapping every entry whose
// name hash is a key of `replacements` for the key's bytes.
void rewrite_rdb(const byte_source& backup, byte_sink& out, const idrk_struct& replacements);

// Applies the backup rule to `rdb_file` and rewrites it from the backup.
void replace_files_in_rdb(const std::filesystem::path& rdb_file, const idrk_struct& replacements);

// ---------------------------------------------------------------------------
// Package index (root.rdx).

inline constexpr std::size_t rdx_record_size = 8;

// Writes the backup's bytes followed by one record per hash to `out` and
// returns the numbers assigned.
std::vector<int> rewrite_rdx(byte_view backup, std::span<const std::int64_t> new_fdata_list, byte_sink& out,
                             const std::string& backup_name);

// Applies the backup rule to `rdx_file` and rewrites it with the new records.
std::vector<int> append_rdx(std::span<const std::int64_t> new_fdata_list,
                            const std::filesystem::path& rdx_file = "root.rdx");

// ---------------------------------------------------------------------------
// Packages (0x????????.fdata): a 16-byte header ("PDRK0000", u32 16, u32 total
// size) and entries, each an entry header, metadata and a payload.

inline constexpr std::array<std::uint8_t, 8> fdata_magic{'P', 'D', 'R', 'K', '0', '0', '0', '0'};

// The 16 bytes of an empty package.
bytes create_empty_fdata();
// One uncompressed package entry: header, f_extradata, content.
bytes create_fdata_idrk(byte_view filedata, const file_metadata& metadata);
// A new package: rebuilt header, the old entries unchanged, the new entry last.
bytes append_to_fdata(byte_view fdata, byte_view filedata, const file_metadata& metadata);
// Writes the package under its package file name in `folder` (default: the
// working directory), replacing a file of that name atomically.
void write_fdata(byte_view fdata, std::int64_t fdata_hash, const std::filesystem::path& folder = {});

// Walks a package and builds, for every entry whose name hash the description
// lists, the archive-index entry that points at it.
idrk_struct scan_fdata(const byte_source& package, const mod_data& mod, std::int64_t fdata_index);
// The same over the package file of the description's "fdata_hash" in
// `folder` (default: the working directory).
idrk_struct read_fdata_for_rbd_insertion(const mod_data& mod, std::int64_t fdata_index,
                                         const std::filesystem::path& folder = {});

// One entry read back out of a package.
struct fdata_file {
    bytes unc_data;        // the content, inflated where the payload is chunk-compressed
    bytes f_metadata;      // the bytes between the header and the payload
    std::string filename;  // "0x" + hash hex form of the name hash + "." + extension of the type hash
};

// Reads the entry whose magic stands at `offset` of the package `fdata_filename`.
fdata_file read_fdata_file(const std::filesystem::path& fdata_filename, std::uint64_t offset);
// The same over any byte source.
fdata_file read_fdata_entry(const byte_source& package, std::uint64_t offset);

// The file-name extension of a type hash: the type table's entry, else "0x"
// and the hash's lowercase hex digits without leading zeros.
std::string find_tkid_extension(std::uint32_t tkid_hash);
// The type table in order, one row per type hash; several hashes share an extension.
std::span<const std::pair<std::uint32_t, std::string_view>> list_tkid_extensions();
// "0x" + format_hash_hex(name_hash) + "." + find_tkid_extension(tkid_hash)
std::string make_fdata_entry_filename(std::uint32_t name_hash, std::uint32_t tkid_hash);

// ---------------------------------------------------------------------------
// Does an index file still derive from its backup? Every install run writes
// root.rdx as its backup plus whole records, and root.rdb as its backup with
// some entries swapped for entries of the form this library builds. Anything
// else means the files were replaced behind the backups' back, typically by a
// game update, and rebuilding from the old backups would undo that update.

// Empty when `current` derives from `backup`; otherwise what differs.
std::string find_rdx_mismatch(byte_view backup, byte_view current);
std::string find_rdb_mismatch(const byte_source& backup, const byte_source& current);

enum class backup_state {
    no_backup,     // no backup copy yet: the next run makes one from the index file
    missing_file,  // the backup exists, the index file does not: it is rebuilt from the backup
    untouched,     // the index file equals its backup
    modded,        // the index file derives from its backup, with mods installed
    updated,       // the index file no longer derives from its backup
};

// A short description of a state, for people ("mods installed").
std::string_view describe_backup_state(backup_state state);

struct index_file_check {
    backup_state state = backup_state::no_backup;
    std::string detail;  // for `updated`: what differs
};

struct backup_check {
    index_file_check rdx;
    index_file_check rdb;
};

// Compares root.rdx and root.rdb of `folder` with their backups.
backup_check check_backups(const std::filesystem::path& folder);

// Fails, with a message that says what was found and what to do, when either
// index file of `folder` no longer derives from its backup.
void require_backups_match(const std::filesystem::path& folder);

// ---------------------------------------------------------------------------
// The install run: every mod whose description lies in `folder` is installed.
// Everything is computed first (descriptions, package numbers, package scans,
// both new index files written to temporary files); only then are root.rdx
// and root.rdb replaced. A run that fails leaves both index files as they were.
void install_mods(const std::filesystem::path& folder);

}  // namespace zorva

#include "zorva_mod_lib/query.hpp"
