// zorva_mod_lib: reads and writes the formats of a packed data set.
//
//   root.rdb            archive index: one entry per file of the data set
//   root.rdx            package index: numbered packages
//   0x????????.fdata    packages: entries that carry file contents
//   *.zorvamod.json     mod descriptions
//
// This header holds the records, the library's operations over files, and
// the install run. Pure transformations over bytes, the walkers and the type
// table are in formats.hpp; what the data-set tools build on (plans,
// reports, packing and unpacking folders) is in dataset.hpp.
//
// Every failure is a zorva::error whose kind says what went wrong and whose
// message names the file, the offset or key, and what was expected.
#pragma once

#include "zorva_mod_lib/byte_stream.hpp"
#include "zorva_mod_lib/error.hpp"

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace zorva {

// ---------------------------------------------------------------------------
// Records.

inline constexpr std::size_t idrk_header_size = 48;

// The 48-byte header that opens every entry, in packages and in the archive
// index alike. Its second and third sizes mean different things in the two
// containers; the accessors name them.
struct idrk_header {
    std::array<std::uint8_t, 8> magic{};  // "IDRK0000" as written
    std::uint64_t entry_size = 0;         // whole entry, header included
    std::uint64_t second_size = 0;        // stored form: use cmp_size() or string_size()
    std::uint64_t third_size = 0;         // stored form: use unc_size() or file_size()
    std::uint32_t entry_type = 0;
    std::uint32_t name_hash = 0;
    std::uint32_t tkid_hash = 0;
    std::uint32_t flags = 0;

    // In a package entry: the stored payload's bytes, and the content's.
    std::uint64_t cmp_size() const { return second_size; }
    std::uint64_t unc_size() const { return third_size; }
    // In an archive-index entry: the string size, and the content's bytes.
    std::uint64_t string_size() const { return second_size; }
    std::uint64_t file_size() const { return third_size; }
};

// The 8-byte magic every writer emits; in the archive index the last four
// bytes double as the u32 `version` 0x30303030.
inline constexpr std::array<std::uint8_t, 8> idrk_magic{'I', 'D', 'R', 'K', '0', '0', '0', '0'};
// The magic of a package file's header.
inline constexpr std::array<std::uint8_t, 8> fdata_magic{'P', 'D', 'R', 'K', '0', '0', '0', '0'};

// A value that a description gives under a key whose integer goes into a
// field ("fdata_hash", "name_hash", "tkid_hash", "string_size"), kept as
// read: integers keep their full value and are checked against a field's
// range only where they are used. A value of any other kind keeps what the
// messages about it need: its kind, and the start of its JSON text.
class listed_value {
public:
    enum class kind : std::uint8_t {
        unsigned_integer,  // 0 to 2^64 - 1
        negative_integer,  // -2^63 to -1
        number,            // a number with a fraction or an exponent, such as 1.5 or 1e3
        beyond_double,     // a number beyond the range of a double, such as 1e400 (no integer)
        boolean,
        null,
        string,
        array,
        object,
    };

    // An integer, or with bool a boolean.
    template <std::integral T>
    listed_value(T value) {  // NOLINT: implicit, so that a field takes an integer as it is
        if constexpr (std::same_as<T, bool>) {
            kind_ = kind::boolean;
            bits_ = value ? 1 : 0;
        } else if constexpr (std::is_signed_v<T>) {
            kind_ = value < 0 ? kind::negative_integer : kind::unsigned_integer;
            bits_ = static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
        } else {
            bits_ = value;
        }
    }
    // A number that is no integer.
    static listed_value of_number(double value);
    static listed_value of_beyond_double(bool negative);
    static listed_value of_null();
    // A string; only its start is kept when it is long (cut() tells).
    static listed_value of_string(std::string_view text);
    // An array or an object by the start of its JSON text, `cut` when there was more.
    static listed_value of_structured(kind array_or_object, std::string json_text_start, bool cut);

    kind type() const { return kind_; }
    bool is_integer() const { return kind_ == kind::unsigned_integer || kind_ == kind::negative_integer; }
    // The one rule by which a value is a field's integer: an integer from 0
    // to `max`. Absent for anything else (a number with a fraction, even
    // 34.0, a string, a boolean, a negative or larger integer).
    std::optional<std::uint64_t> within(std::uint64_t max) const {
        if (kind_ == kind::unsigned_integer && bits_ <= max) return bits_;
        return std::nullopt;
    }
    std::optional<std::uint64_t> unsigned_value() const {
        return kind_ == kind::unsigned_integer ? std::optional<std::uint64_t>(bits_) : std::nullopt;
    }
    std::optional<std::int64_t> negative_value() const {
        return kind_ == kind::negative_integer ? std::optional<std::int64_t>(static_cast<std::int64_t>(bits_)) : std::nullopt;
    }
    std::optional<bool> boolean_value() const {
        return kind_ == kind::boolean ? std::optional<bool>(bits_ != 0) : std::nullopt;
    }
    // A string's text (its start when cut()); empty for other kinds.
    const std::string& string_value() const { return text_; }
    // A string, array or object of which only the start was kept.
    bool cut() const { return cut_; }

    // For messages: the JSON text of the value, cut after 200 characters
    // ("..." follows); a number beyond a double in words.
    std::string text() const;
    // "number", "string", "boolean", "null", "array" or "object".
    std::string_view type_name() const;

    friend bool operator==(const listed_value&, const listed_value&) = default;

private:
    listed_value() = default;

    kind kind_ = kind::unsigned_integer;
    std::uint64_t bits_ = 0;  // the integer (a negative one in two's complement), a boolean's 0 or 1
    std::string text_;        // a string's text, another number's or an array's or object's JSON text (its start)
    bool cut_ = false;
};

// One element of a description's "files": a file's metadata, as a
// description read gives it and as a maker's program sets it to build an
// entry or write a description (each field takes an integer as it is:
// `metadata.name_hash = 0x1234abcdu`). Values are kept as read and checked
// against a field's range only where an entry is built or a description
// written; a key the element lacks is absent. Other keys of the element are
// accepted and not kept.
struct file_metadata {
    std::optional<listed_value> name_hash;    // u32 where used
    std::optional<listed_value> tkid_hash;    // u32 where used
    std::optional<listed_value> string_size;  // u64 where used
    bytes f_extradata;                        // follows the header of the package entry
    bytes r_extradata;                        // follows the header of the archive-index entry
};

// One decoded mod description. Keys other than "fdata_hash" and "files" are
// accepted and not kept.
struct mod_data {
    std::filesystem::path source;  // the description's file name, for messages; may be empty
    std::optional<listed_value> fdata_hash;
    std::vector<file_metadata> files;
};

// Name hash -> the complete bytes of one archive-index entry.
using idrk_struct = std::map<std::uint32_t, bytes>;

// One entry read back out of a package.
struct fdata_file {
    bytes unc_data;        // the content, inflated where the payload is chunk-compressed
    bytes f_metadata;      // the bytes between the header and the payload
    std::string filename;  // "0x" + hash hex form of the name hash + "." + extension of the type hash
    idrk_header header;    // the entry's header, as read
    // Every one of the entry's entry_size bytes lies within the file; false
    // for an entry cut short by the end of the file, whose metadata and
    // content are the bytes that are there.
    bool whole = true;
};

// ---------------------------------------------------------------------------
// Operations over files. A relative file name is taken from the working
// directory; a `folder` argument, where there is one, replaces it.

// Reads and decodes one "*.zorvamod.json". Refuses a file that cannot be
// read, text invalid in its encoding, JSON that is malformed or not an object,
// a missing or malformed "files", and extra data that is not lenient Base64.
// Refuses, before reading it, a file larger than max_mod_json_size (64 MiB),
// and one nested deeper than max_mod_json_depth (64 levels).
mod_data read_decode_mod_json(const std::filesystem::path& mod_json_filename);

// A new archive-index entry that points at a file stored in a package.
// Refuses metadata that lacks string_size, name_hash or tkid_hash, and values
// outside their fields (package number 0 to 65535, offset and package entry
// size 0 to 4294967295).
bytes create_rdb_idrk(std::uint64_t filesize, const file_metadata& metadata, std::int64_t fdata_index = 0,
                      std::uint64_t fdata_offset = 16);

// One uncompressed package entry: header, f_extradata, content. Refuses
// metadata whose name_hash or tkid_hash is missing or not a u32.
bytes create_fdata_idrk(byte_view filedata, const file_metadata& metadata);

// The 16 bytes of an empty package.
bytes create_empty_fdata();

// A new package: rebuilt header, the old entries unchanged, the new entry
// last. Refuses what create_fdata_idrk refuses, and a package beyond 4 GiB.
bytes append_to_fdata(byte_view fdata, byte_view filedata, const file_metadata& metadata);

// Writes the package under its package file name in `folder` (default: the
// working directory), replacing a file of that name atomically. Refuses a
// negative hash.
void write_fdata(byte_view fdata, std::int64_t fdata_hash, const std::filesystem::path& folder = {});

// Applies the backup rule to `rdx_file` and rewrites it as its backup
// followed by one record per hash; returns the numbers assigned. Refuses a
// backup whose length is not a multiple of 8, a hash outside u32, and a
// number beyond 32767, before writing.
std::vector<int> append_rdx(std::span<const std::int64_t> new_fdata_list,
                            const std::filesystem::path& rdx_file = "root.rdx");

// Walks the package of the description's "fdata_hash" in `folder` and builds,
// for every entry whose name hash the description lists, the archive-index
// entry that points at it. Refuses a missing package, a damaged walk, and
// listed metadata that cannot be built.
idrk_struct read_fdata_for_rbd_insertion(const mod_data& mod, std::int64_t fdata_index,
                                         const std::filesystem::path& folder = {});

// Applies the backup rule to `rdb_file` and rewrites it from the backup with
// every entry whose name hash is a key swapped for the key's bytes. Refuses an
// entry that does not begin with "IDRK" or is cut short, before writing.
void replace_files_in_rdb(const std::filesystem::path& rdb_file, const idrk_struct& replacements);

// Reads the entry whose magic stands at `offset` of the package. Refuses a
// wrong magic, a cut-short header or chunk, a damaged zlib stream, and sizes
// that contradict each other or the file's length.
fdata_file read_fdata_file(const std::filesystem::path& fdata_filename, std::uint64_t offset);

// ---------------------------------------------------------------------------
// The install run, the backups' state, and putting the game back.

// The install run itself, install_mods, is in dataset.hpp with the record
// of what it did.

enum class backup_state {
    no_backup,       // no backup copy yet: the next run makes one from the index file
    missing_file,    // the backup exists, the index file does not: it is rebuilt from the backup
    untouched,       // the index file equals its backup
    modded,          // the index file derives from its backup, with mods installed
    updated,         // the index file no longer derives from its backup
    missing_backup,  // the install record says the backup was made, and it is gone
    linked_backup,   // the backup is a symbolic link, or the index file itself under a second name
    changed_backup,  // the backup's bytes are not those the install record took its fingerprint of
};

// A short description of a state, for people ("mods installed").
std::string_view describe_backup_state(backup_state state);

struct index_file_check {
    backup_state state = backup_state::no_backup;
    std::string detail;  // for `updated` and the backup's own problems: what was found
    // Whether the index file derives from its backup, so that a run may
    // rebuild it from there: no_backup, missing_file, untouched, modded.
    bool derives() const {
        return state == backup_state::no_backup || state == backup_state::missing_file ||
               state == backup_state::untouched || state == backup_state::modded;
    }
};

struct backup_check {
    index_file_check rdx;
    index_file_check rdb;
};

// The identifier of a state ("modded", "linked_backup"), as programs print it.
std::string_view name_backup_state(backup_state state);

// The state of both backups together: an identifier for programs
// ("none_yet", "untouched", "modded", "one_backup_missing", "game_updated",
// "backup_problem") and words for people ("mods installed"), from one table.
struct overall_backup_state {
    std::string_view id;
    std::string_view text;
};
overall_backup_state judge_overall_backup_state(const backup_check& check);

// Compares root.rdx and root.rdb of `folder` with their backups: by the
// install record's fingerprints where the folder holds a record this tool
// can trust, else by the form of what an install run writes (the backup's
// bytes, then records appended; entries of the built form that point at
// those records' packages). Refuses files that cannot be read.
backup_check check_backups(const std::filesystem::path& folder);

// Copies root.rdb.original over root.rdb and root.rdx.original over root.rdx
// (each through a temporary file renamed over its target, both written before
// either is replaced), and keeps the backups. Refuses, writing nothing, when
// either backup is missing, or when the index files no longer derive from the
// backups (a game update) unless `even_after_update`. An index file that
// already holds its backup's bytes is left as it is. Returns the index files
// it replaced (root.rdb before root.rdx); empty when both already held their
// backups' bytes and nothing was to do.
std::vector<std::filesystem::path> restore_backups(const std::filesystem::path& folder, bool even_after_update = false);

}  // namespace zorva
