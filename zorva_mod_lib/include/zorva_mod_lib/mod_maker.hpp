// For mod makers: building a package and its description, reading its
// entries back, and taking packages apart into folders and building them from
// folders. The single operations of the library interface (create_empty_fdata,
// append_to_fdata, write_fdata, read_fdata_file) are in zorva_mod_lib.hpp;
// this header adds what a maker's program needs around them. A file's
// metadata is the file_metadata of zorva_mod_lib.hpp, its fields set from
// integers.
#pragma once

#include "zorva_mod_lib/formats.hpp"

#include <functional>

namespace zorva {

// ---------------------------------------------------------------------------
// Descriptions and entries.

// The text of a description, as the tools write it: "fdata_hash", then
// "files" with one element per file (name_hash, tkid_hash, string_size,
// f_extradata and r_extradata in Base64), indented by two spaces, one
// newline at the end. read_decode_mod_json reads it back. Refuses a file
// whose name_hash or tkid_hash is missing or not an integer from 0 to
// 4294967295, or whose string_size is missing or not an integer from 0 up;
// the message names the element ("files[2].string_size: missing").
std::string encode_mod_json(std::uint32_t fdata_hash, std::span<const file_metadata> files);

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
// the header's u32 (compute_package_size), naming the file that takes it over
// (find_entry_over_package_limit).
// Each file streams through one reused buffer of at most 1 MiB.
void write_package(byte_sink& out, std::span<const package_input> files);

// package_entry_size and compute_package_size, the size rule, are in formats.hpp.

struct pack_options {
    std::filesystem::path folder;                 // the files to pack
    std::optional<std::uint32_t> fdata_hash;      // the package's hash; absent: one is chosen
    std::filesystem::path out;                    // where the package and description go; empty: the working directory
    std::optional<std::filesystem::path> dataset; // the archive and package index asked (read, never written); else the working directory's
    std::string name;                             // of the description; empty: the folder's name
    bool overwrite = false;                       // replace this description and the package it names
    std::vector<std::string> exclude;             // globs on file names ("*" any run, "?" one character) left out
    bool follow_symlinks = false;                 // pack what links leading out of the folder point at
    bool changed_only = false;                    // leave out the files identical to the game's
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
    // The files identical to the game's entries of their name hashes; left
    // out of the package with `changed_only`, packed otherwise.
    std::vector<std::string> identical;
    bool identical_left_out = false;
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
// A manifest.json element whose file the folder no longer holds (deleted by
// the maker) is left out, with a warning naming it. Where the archive index
// at hand gives a file's game entry, that entry is read through the data
// set's package index (root.rdx.original, else root.rdx): its metadata bytes
// (f_extradata) are the file's when manifest.json gives none, and its
// content is compared with the file's (by size, then bytes, streamed): the
// identical files are named in `identical` and a warning, and left out with
// `changed_only` (refused when none is left). A file whose metadata bytes
// neither manifest.json nor a game entry gives is packed with none, and a
// warning names it.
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

// A starter folder for a new mod: `out`/NAME (`out` empty: the working
// directory) made, holding an empty manifest.json ({"files": []}) and
// .README.txt, a short text of what goes where (pack skips it: its name
// starts with "."). NAME is refused as pack refuses a description's name,
// and so is a folder of that name that already holds anything. Returns the
// folder made.
inline constexpr std::string_view starter_text_filename = ".README.txt";
std::filesystem::path create_mod_folder(const std::string& name, const std::filesystem::path& out);

// ---------------------------------------------------------------------------
// Files of a data set extracted by name hash.

struct extract_options {
    std::filesystem::path dataset;  // the data set's folder; empty: the working directory
    std::filesystem::path out;      // where the files go (made when missing); empty: the working directory
    // Read root.rdb.original and root.rdx.original, the untouched game's
    // files, rather than root.rdb and root.rdx (which point installed mods'
    // files into their packages).
    bool original = false;
    bool overwrite = false;  // replace a file already in `out`
    // Called while the archive index is searched (`searching`: bytes of it
    // walked of its size) and while files are extracted (bytes of their
    // package entries read of all of theirs).
    std::function<void(bool searching, std::uint64_t done, std::uint64_t total)> progress;
};

// Why one file could not be extracted, with the file it concerns and what to do.
struct extract_failure {
    error_kind kind = error_kind::io;
    std::string message;
    std::filesystem::path file;
    std::string next_step;
};

struct extracted_file {
    std::uint32_t name_hash = 0;
    std::filesystem::path package;  // its package file, once the index files told it; else empty
    std::uint64_t offset = 0;       // of its entry in the package
    std::filesystem::path written;  // the file written into `out`; empty when it failed
    std::uint64_t size = 0;         // of its content
    bool compressed = false;        // its package entry was chunk-compressed
    std::optional<extract_failure> failure;
    // What pack needs to build the same entries again, as manifest.json
    // keeps it: the package entry's type hash, metadata bytes and payload
    // size, and the archive-index entry's string size and extra data (absent
    // for an entry whose extra data cannot be told).
    std::uint32_t tkid_hash = 0;
    bytes f_extradata;
    std::uint64_t stored_size = 0;
    std::uint64_t string_size = 0;
    std::optional<bytes> r_extradata;
};

// The archive index an extraction reads: root.rdb, or root.rdb.original with
// `original`; and the package index beside it.
std::filesystem::path extract_archive_index(const extract_options& options);
std::filesystem::path extract_package_index(const extract_options& options);
// The manifest.json an extraction writes into `out`.
std::filesystem::path extract_manifest(const extract_options& options);

// Which files of a data set to extract, besides those named by hash: every
// file of one type (an extension of the type table, or "0x" and the type
// hash's digits), of one of the game's packages (by package hash), or of both.
struct dataset_selection {
    std::optional<std::string> type;
    std::optional<std::uint32_t> package;
};
// The name hashes of the entries of the archive index extract_files reads
// that the selection takes, in index order, each once. Refuses a type the
// type table does not know, a package hash the package index does not hold,
// and a selection that takes no file (naming what it looked for).
std::vector<std::uint32_t> select_dataset_files(const dataset_selection& which, const extract_options& options);

// Extracts the files of `name_hashes` (each once, in the order given) out of
// the data set: finds each one's entry in the archive index (one pass, which
// stops once all are found; the first entry of a hash counts), follows its
// package locator through the package index to the package file, reads the
// entry (inflating a compressed one) and writes the content into `out` under
// make_fdata_entry_filename's name, each file to a temporary file renamed
// over its name once whole. A hash that fails (not listed, no locator, a
// package number the package index lacks, a missing package, a damaged or
// cut-short entry, an entry of another name hash, a file already in `out`
// without `overwrite`) gets its failure and the others are still extracted.
// Each entry streams from its package to its file (read_fdata_entry_to):
// the memory follows one chunk, never the file's size. Then merges what
// pack needs of each file written into out/manifest.json (merge_manifest:
// an element for a file of the same name is replaced, the others kept), so
// that packing the folder keeps each entry's metadata. Refuses, writing
// nothing, missing or damaged index files, an `out` that is a file, and a
// manifest.json there that cannot be read; and stops at the first write
// into `out` that fails (a folder that cannot be made or written, a full
// drive): that is the whole extraction's failure, not a file's.
std::vector<extracted_file> extract_files(std::span<const std::uint32_t> name_hashes, const extract_options& options);

// ---------------------------------------------------------------------------
// Mods checked before they are installed.

// What can be wrong with a mod, as an install run (or the game) would meet it.
enum class mod_problem_kind {
    description_name,           // the file name does not match "*.zorvamod.json": the installer never reads it
    description,                // the description cannot be read or decoded
    package_hash,               // "fdata_hash" missing or not an integer from 0 to 4294967295
    package_missing,            // no package file beside the description
    not_a_package,              // the package file does not begin with the package header
    damaged_package,            // the walk through the package's entries fails
    game_package,               // the game's package index lists the package hash already
    shared_package,             // another description names the same package hash
    package_index_unreadable,   // the data set's package index cannot be read
    archive_index_unreadable,   // the data set's archive index cannot be read
    file_metadata,              // a listed file's name_hash, tkid_hash or string_size is missing or out of range, or its entry cannot be built
    file_listed_twice,          // a name hash listed again: the installer uses the first listing
    file_not_in_package,        // the package holds no entry of a listed name hash
    file_not_in_archive_index,  // the game's archive index does not list the name hash: the installer ignores the file
    type_mismatch,              // the listed tkid_hash differs from the archive index entry's
    changes_no_file,            // no listed file is both in the package and in the archive index: installing it changes nothing
};

// The identifier of a kind ("file_not_in_package", ...), as programs print it.
std::string_view name_mod_problem_kind(mod_problem_kind kind);

struct mod_problem {
    mod_problem_kind kind = mod_problem_kind::description;
    std::filesystem::path file;  // the file it concerns
    std::string message;
    std::string next_step;
};

struct checked_mod {
    std::filesystem::path description;  // as given
    std::optional<std::uint32_t> fdata_hash;
    std::filesystem::path package;  // beside the description; empty without a hash
    std::size_t files = 0;          // listed in "files"
    std::vector<mod_problem> problems;
    bool ok() const { return problems.empty(); }
};

// Everything an install run over `dataset` would find wrong with these mods,
// without writing anything: each description decodes and matches the
// installer's pattern; its package (looked for beside the description, where
// it must lie when both are put into the data set) exists, begins with the
// package header and can be walked; its package hash is not one the game's
// package index (root.rdx.original, else root.rdx) lists nor another
// description's (those in `dataset`, disabled ones too, and the others
// given); every listed file has its fields in range, is listed once, is in
// the package (and its archive-index entry can be built), is listed by the
// game's archive index (root.rdb.original, else root.rdb; one pass for all
// the mods) with the same type hash. Fails only where the data set's folder
// cannot be listed.
std::vector<checked_mod> check_mods(std::span<const std::filesystem::path> descriptions,
                                    const std::filesystem::path& dataset);

}  // namespace zorva
