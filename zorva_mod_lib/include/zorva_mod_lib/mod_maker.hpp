// For mod makers: building a package and its description, reading its
// entries back, and taking packages apart into folders and building them from
// folders. The single operations of the library interface (create_empty_fdata,
// append_to_fdata, write_fdata, read_fdata_file) are in zorva_mod_lib.hpp;
// this header adds what a maker's program needs around them, with the
// description's fields as integers rather than JSON values.
#pragma once

#include "zorva_mod_lib/formats.hpp"

#include <functional>

namespace zorva {

// ---------------------------------------------------------------------------
// Descriptions and entries, with integers.

// One file of a mod, as its maker describes it.
struct mod_file {
    std::uint32_t name_hash = 0;
    std::uint32_t tkid_hash = 0;
    std::uint64_t string_size = 0;
    bytes f_extradata;  // follows the header of the package entry
    bytes r_extradata;  // follows the header of the archive-index entry

    // The same as the library's records hold it.
    file_metadata to_metadata() const;
};

// The text of a description, as the tools write it: "fdata_hash", then
// "files" with one element per file (name_hash, tkid_hash, string_size,
// f_extradata and r_extradata in Base64), indented by two spaces, one
// newline at the end. read_decode_mod_json reads it back.
std::string encode_mod_json(std::uint32_t fdata_hash, std::span<const mod_file> files);

// The offset of the first entry of `package` whose name hash is `name_hash`,
// for read_fdata_entry / read_fdata_file; absent when the package has none.
// Refuses what the package walk refuses.
std::optional<std::uint64_t> find_package_entry(const byte_source& package, std::uint32_t name_hash);

// ---------------------------------------------------------------------------
// Taking a package apart and building one from a folder.

inline constexpr std::string_view manifest_filename = "manifest.json";

// One file written by unpack_package.
struct unpacked_file {
    std::string filename;   // inside the folder
    std::uint64_t offset = 0;
    idrk_header header;     // of its package entry
    bytes f_extradata;      // its metadata bytes
    std::uint64_t size = 0; // of its content
};

struct unpack_progress {
    std::size_t entries_done = 0;
    std::size_t entries_total = 0;
    std::uint64_t offset = 0;        // how far into the package the entries done reach
    std::uint64_t package_size = 0;
};

// Writes every entry of `package` (stored or compressed; inflated) into
// `folder` (created when missing), under make_fdata_entry_filename's name; a
// second entry of the same name gets the copy number 1 ("0x00001234.1.g1t"),
// a third 2, and so on. Then writes folder/manifest.json:
//   {"package": file name, "files": [{"file", "name_hash", "tkid_hash",
//    "offset", "f_extradata" (Base64), "compressed", "stored_size" (the
//    payload's bytes in the package)}, ...]} in package order.
// Refuses a folder that already holds any file it would write unless
// `overwrite`. Returns the number of files written (the manifest aside).
// `on_file`, when set, is called with each file as it is written, in package
// order; they take their names only once all are written, and a run that
// fails leaves none of them. `progress`, when set, is called after every entry.
// Memory: the largest compressed entry, 1 MiB, and a name per entry.
std::size_t unpack_package(const std::filesystem::path& package, const std::filesystem::path& folder,
                           bool overwrite = false, const std::function<void(const unpacked_file&)>& on_file = {},
                           const std::function<void(const unpack_progress&)>& progress = {});

// A new package written entry by entry: the header (with the total size
// computed from the inputs first), then one stored entry per file as
// create_fdata_idrk builds it. The bytes equal those of append_to_fdata
// applied file after file to create_empty_fdata(), without holding the
// package in memory: one file's content at a time.
struct package_input {
    std::filesystem::path content;  // the file whose bytes the entry holds
    file_metadata metadata;         // name_hash, tkid_hash, f_extradata are used
};
// Refuses, before writing anything, a package whose total size would exceed
// the header's u32 (compute_package_size), naming the file that takes it over.
// Each file streams through one reused buffer of at most 1 MiB.
void write_package(byte_sink& out, std::span<const package_input> files);

// The sizes of one stored entry's parts.
struct package_entry_size {
    std::uint64_t metadata = 0;  // f_extradata
    std::uint64_t content = 0;
};
// The total size of a package of stored entries: 16 + the sum of 48 +
// metadata + content; UINT64_MAX when the sum would not fit 64 bits. A
// package holds it only when it is at most 4294967295.
std::uint64_t compute_package_size(std::span<const package_entry_size> entries);

struct pack_options {
    std::filesystem::path folder;                 // the files to pack
    std::optional<std::uint32_t> fdata_hash;      // the package's hash; absent: one is chosen
    std::filesystem::path out;                    // where the package and description go; empty: the working directory
    std::optional<std::filesystem::path> dataset; // the archive and package index asked (read, never written); else the working directory's
    std::string name;                             // of the description; empty: the folder's name
    bool overwrite = false;                       // replace this description and the package it names
    std::vector<std::string> exclude;             // globs on file names ("*" any run, "?" one character) left out
    bool follow_symlinks = false;                 // pack what links leading out of the folder point at
    // Called while the package is written: bytes written so far, and the
    // package's total size.
    std::function<void(std::uint64_t done, std::uint64_t total)> progress;
};

struct pack_result {
    std::filesystem::path package;      // written
    std::filesystem::path description;  // written
    std::uint32_t fdata_hash = 0;       // the package's hash, given or chosen
    bool fdata_hash_chosen = false;     // chosen: no --hash was given
    std::vector<std::string> files;     // packed, in package order
    std::vector<file_metadata> metadata;
    std::uint64_t package_size = 0;
    // What pack assumed and the install run will do differently from what the
    // maker may expect: a name hash the archive index does not list, defaults
    // taken without an archive index, entries unpacked from compressed ones.
    std::vector<std::string> warnings;
    // The files manifest.json marks as compressed in the package they were
    // unpacked from: the new package stores them uncompressed.
    struct {
        std::size_t files = 0;
        std::uint64_t stored_size = 0;  // their payloads in the unpacked package
        std::uint64_t size = 0;         // their contents, as the new package stores them
    } uncompressed;
};

// Builds a package from the regular files directly in `folder` and writes it
// with its description NAME.zorvamod.json listing every file into `out`.
// What goes in: the files named 0x<name hash>.<extension> and those
// manifest.json lists; hidden files (a name starting with ".") and files an
// `exclude` glob matches are left out; any other file is refused, naming it,
// and so are a subfolder and, unless `follow_symlinks`, a symbolic link that
// leads outside `folder`. The files named by manifest.json come first, in its
// order; the others follow sorted by name. Two files of one name hash are
// refused, naming both. The archive index at hand is the data set's
// (`dataset`), else the working directory's when it has one; pack only reads
// there. Per file:
//   name_hash   manifest "name_hash", else parsed from the file name;
//   tkid_hash   manifest "tkid_hash", else the extension's one type hash
//               (find_tkid_hashes), else the archive index entry of the same
//               name hash;
//   string_size manifest "string_size", else that archive index entry's, else 0;
//   r_extradata manifest (Base64), else that archive index entry's extra data
//               (the bytes between its header and its package locator), else empty;
//   f_extradata manifest (Base64), else empty.
// Warns (pack_result::warnings) of a name hash the archive index does not
// list (the installer ignores that file), of an extension whose type is not
// the one the archive index lists for the name hash, of an extension the
// type table does not know, of the defaults taken without an archive index,
// and of files unpacked from compressed entries.
// Without `fdata_hash`, chooses one that no package index, package file or
// other description in `out` or the data set's folder uses: the one this
// description names already where it is free, else the first free one from
// a hash of the description's name on.
// Refuses: `out` at or inside `folder`; a package hash that the game's
// package index (root.rdx.original where it exists, else root.rdx) of `out`
// or the data set holds, or that another description there names (NAME's
// disabled form is this mod's own); an existing package that the
// description NAME.zorvamod.json in `out` does not name, even with
// `overwrite`; an existing package or description without `overwrite`; and a
// package of more than 4294967295 bytes. Nothing is written when it fails:
// the package streams to a temporary file that replaces the target only once
// complete.
pack_result pack_folder(const pack_options& options);

}  // namespace zorva
