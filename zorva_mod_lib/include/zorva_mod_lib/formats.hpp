// The data set's formats as pure transformations: bytes in, bytes out, never
// the disk. For tools, fuzzers and mod makers' programs: the byte streams, the
// record codecs, one walker per container, the rewrites and the checks, the
// type table and the text codings of descriptions.
#pragma once

#include "zorva_mod_lib/byte_stream.hpp"
#include "zorva_mod_lib/zorva_mod_lib.hpp"

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace zorva {

struct file_fingerprint;  // dataset.hpp

// ---------------------------------------------------------------------------
// Names.

// Lowercase hex digits, padded with "0" to at least eight.
std::string format_hash_hex(std::uint64_t hash);
// A hash as people read it in messages and tables: "0x" + format_hash_hex(hash).
std::string format_hash(std::uint64_t hash);
// "0x" + format_hash_hex(hash) + ".fdata"
std::filesystem::path make_fdata_filename(std::uint64_t fdata_hash);
// The package hash of a package file's name ("0x" + eight hex digits +
// ".fdata", digits in either case); absent for any other name.
std::optional<std::uint32_t> parse_fdata_filename(const std::filesystem::path& filename);
// A hash as people write it: decimal, or "0x" and hex digits (either
// case); absent for anything else and for values above 0xffffffff.
std::optional<std::uint32_t> parse_hash_text(std::string_view text);
// utf8_name and path_from_utf8 (error.hpp) give a path as UTF-8 text and
// back; shown_name and shown_text (error.hpp) give a name as messages show it.

// The order in which Windows lists a folder on NTFS, which the install run
// takes descriptions in on every system. Compares two names given as UTF-8
// by their UTF-16 code units, each upper-cased by upper_case_utf16 first;
// names equal that way are ordered by their bytes. A byte that is not part of
// valid UTF-8 counts as the code unit 0xdc00 + byte. Negative when `a` comes
// first, 0 for equal names, positive when `b` does.
int compare_names_in_listing_order(std::string_view a, std::string_view b);
// The upper case of a UTF-16 code unit where it is one code unit (a simple
// case mapping over ASCII, Latin-1, Latin Extended-A, Greek and Cyrillic);
// any other code unit, and one whose upper case is longer (ß), as it is.
char16_t upper_case_utf16(char16_t c);

// The type table: type hash -> file-name extension; several hashes share an
// extension. In table order.
std::span<const std::pair<std::uint32_t, std::string_view>> list_tkid_extensions();
// The extension of a type hash: the table's, else "0x" and the hash's
// lowercase hex digits without leading zeros.
std::string find_tkid_extension(std::uint32_t tkid_hash);
// The type table read backwards: the hashes whose extension is `extension`
// (ignoring ASCII letter case), in table order, or for "0x" and one to eight
// hex digits that number. Empty for anything else.
std::vector<std::uint32_t> find_tkid_hashes(std::string_view extension);
// "0x" + format_hash_hex(name_hash) + "." + find_tkid_extension(tkid_hash)
std::string make_fdata_entry_filename(std::uint32_t name_hash, std::uint32_t tkid_hash);
// The same name written into `name` (its text replaced), with the type's
// extension given: a listing looks each type up once and names millions of
// entries through one reused string.
void write_fdata_entry_filename(std::string& name, std::uint32_t name_hash, std::string_view extension);
// format_hash of a u32 into `text`, which the view returned shows.
std::string_view write_hash(std::uint32_t hash, std::array<char, 10>& text);

// The three binary files of a data set. A package begins with "PDRK0000";
// an archive index has its first entry's "IDRK" after its 32-byte header
// (one of the header alone holds no entry: a root.rdb* of exactly 32 bytes);
// the package index has no magic, and is told by its name (root.rdx* or
// *.rdx, of whole 8-byte records) or by its shape (two or more records whose
// numbers count up by one from 0 or more; the first 4096 are looked at).
enum class data_file_kind { package, archive_index, package_index };
// "package", "archive index", "package index".
std::string_view name_data_file_kind(data_file_kind kind);
// The kind of the file `filename` whose bytes `source` gives; absent for a
// file of none of the three forms.
std::optional<data_file_kind> tell_data_file_kind(const std::filesystem::path& filename, const byte_source& source);

// The parts of a name of make_fdata_entry_filename's form, with an optional
// copy number before the extension: "0x" + eight hex digits (either case),
// optionally "." + decimal copy number, then "." + extension (no further
// dots). Absent for any other name.
struct entry_file_name {
    std::uint32_t name_hash = 0;
    unsigned copy = 0;      // 0 for the plain name, N for "0x00001234.N.g1t"
    std::string extension;  // as written
};
std::optional<entry_file_name> parse_entry_file_name(std::string_view filename);

// ---------------------------------------------------------------------------
// Record codecs.

// The archive index's file header, carried over unchanged by every rewrite.
inline constexpr std::size_t rdb_header_size = 32;

// The entry header, fields in order, little-endian. Decoding checks nothing.
std::array<std::uint8_t, idrk_header_size> pack_idrk_header(const idrk_header& header);
idrk_header unpack_idrk_header(std::span<const std::uint8_t, idrk_header_size> raw);
// The u32 that follows "IDRK" in an archive-index entry.
std::uint32_t read_idrk_version(const idrk_header& header);

// Where an archive-index entry of the form create_rdb_idrk builds finds its
// file: the last 16 bytes of such an entry (lead word 1025, offset, package
// entry size, package number, closing word 0).
struct package_locator {
    std::uint32_t offset = 0;      // of the entry in its package
    std::uint32_t entry_size = 0;  // of the entry in its package
    std::uint16_t number = 0;      // the package's number in the package index
};
inline constexpr std::size_t package_locator_size = 16;
std::array<std::uint8_t, package_locator_size> encode_package_locator(const package_locator& locator);
// The locator in `raw` (its first 12 bytes: the closing word is not read, as
// a built entry's stride may end before it). Absent when `raw` is shorter or
// does not begin with the lead word.
std::optional<package_locator> decode_package_locator(byte_view raw);
// Where the locator of a built entry with this entry_size stands, counted from
// the entry's magic (after the header and the extra data); absent when
// entry_size is too small for a built entry.
std::optional<std::uint64_t> locate_package_locator(std::uint64_t entry_size);

// The locator of an archive-index entry, given the bytes the entry occupies
// (from its magic to the next entry), when the entry has exactly the form
// create_rdb_idrk builds: "IDRK0000", entry_type 0, flags 131072, entry_size
// 61 + E, the locator after the E bytes of extra data with its package entry
// size 48 + E + file_size, and zeros after it. Absent for any other entry:
// this is the one definition of "an entry this tool builds".
std::optional<package_locator> decode_built_rdb_idrk(byte_view entry);

// The package file's header: "PDRK0000", u32 header length, u32 total size.
struct fdata_header {
    std::uint32_t header_length = 16;  // as written; readers do not rely on it
    std::uint32_t total_size = 0;      // the package's bytes, header included
};
inline constexpr std::size_t fdata_header_size = 16;
std::array<std::uint8_t, fdata_header_size> encode_fdata_header(const fdata_header& header);
// Absent when `raw` is shorter than the header or does not begin with the
// package magic: then it is not a package.
std::optional<fdata_header> decode_fdata_header(byte_view raw);
// decode_fdata_header of the first bytes of `package`.
std::optional<fdata_header> read_fdata_header(const byte_source& package);

// The header of one chunk of a compressed payload: u16 zsize (the zlib
// stream's bytes that follow), then 8 bytes that readers do not interpret.
struct chunk_header {
    std::uint16_t zsize = 0;
    std::uint64_t unused = 0;
};
inline constexpr std::size_t chunk_header_size = 10;
std::array<std::uint8_t, chunk_header_size> encode_chunk_header(const chunk_header& header);
chunk_header decode_chunk_header(std::span<const std::uint8_t, chunk_header_size> raw);

// Where the parts of a package entry lie, from its header: `metadata_size`
// bytes after the 48-byte header, then the payload of cmp_size bytes. Absent
// when entry_size is less than cmp_size + 48 (the metadata length would be
// negative): such an entry cannot be read.
struct package_entry_layout {
    std::uint64_t metadata_size = 0;
    std::uint64_t payload_size = 0;  // cmp_size
    std::uint64_t metadata_at(std::uint64_t entry_offset) const { return entry_offset + idrk_header_size; }
    std::uint64_t payload_at(std::uint64_t entry_offset) const { return metadata_at(entry_offset) + metadata_size; }
};
std::optional<package_entry_layout> lay_out_package_entry(const idrk_header& header);

// The sizes of one stored entry's parts.
struct package_entry_size {
    std::uint64_t metadata = 0;  // f_extradata
    std::uint64_t content = 0;
};
// The one size rule of a package of stored entries: 16, the bytes of the
// entries carried over from another package (`carried`), and 48 + metadata
// + content per new entry; UINT64_MAX when the sum would not fit 64 bits. A
// package holds it only when it is at most 4294967295.
std::uint64_t compute_package_size(std::span<const package_entry_size> entries, std::uint64_t carried = 0);
// By the same rule, the first of `entries` that ends beyond 4294967295 bytes
// into the package (16, `carried`, then the entries in order): the one that
// takes the total over what the header's u32 holds. Absent when every entry
// ends within it.
std::optional<std::size_t> find_entry_over_package_limit(std::span<const package_entry_size> entries,
                                                         std::uint64_t carried = 0);

// The one package writer. A package written as its parts arrive: the
// header, with the total size given first (compute_package_size), then
// entries carried over unchanged, then stored entries, each an entry header
// and metadata as create_fdata_idrk builds them followed by its content in
// pieces of any size. Nothing is held: a package of any size streams through.
// Refuses a total above 4294967295 (before writing anything), an entry whose
// hashes do not fit a u32 (the message names `context`), content beyond the
// entry's announced size, and, at finish(), bytes that fall short of an
// entry's content or of the total.
class fdata_writer {
public:
    fdata_writer(byte_sink& out, std::uint64_t total_size);
    // Entries of another package, byte for byte.
    void carry_entries(byte_view entries);
    void begin_entry(const file_metadata& metadata, std::uint64_t content_size, const std::string& context);
    void write_content(byte_view piece);
    void finish();
    std::uint64_t written() const { return written_; }
    std::uint64_t total_size() const { return total_; }

private:
    void make_room(std::uint64_t count);
    byte_sink& out_;
    std::uint64_t total_;
    std::uint64_t written_ = 0;
    std::uint64_t content_left_ = 0;
};


// ---------------------------------------------------------------------------
// Descriptions: text encodings, lenient Base64, JSON.

// Chooses the text encoding of a description from its first bytes (UTF-32 and
// UTF-16 in either byte order, with or without a mark, else UTF-8), and
// returns the text as UTF-8 without a mark. Refuses text invalid in it.
std::string decode_text_to_utf8(byte_view raw);

// Base64 (standard alphabet, "=" padding), leniently: non-ASCII fails, other
// characters outside the alphabet are skipped, decoding ends at the "=" that
// completes a group, a stray "=" is skipped, a text ending inside a group fails.
bytes decode_base64_lenient(std::string_view text);
// Standard Base64, "=" padding, no line breaks.
std::string encode_base64(byte_view data);

// manifest.json, which unpacking writes beside a package's files for what a
// file name cannot keep: {"package": the package's file name, "files": [one
// element per line, in package order]}. Written in three parts so that a
// package of many entries streams out without being held.
struct manifest_element {
    std::string file;          // the unpacked file's name
    std::uint32_t name_hash = 0;
    std::uint32_t tkid_hash = 0;
    std::uint64_t offset = 0;  // of its entry in the package
    bytes f_extradata;         // its metadata bytes (Base64 in the text)
    bool compressed = false;
    std::uint64_t stored_size = 0;  // the payload's bytes in the package
    // From the file's archive-index entry, where one was read (extraction
    // out of a data set); written after tkid_hash when present.
    std::optional<std::uint64_t> string_size;
    std::optional<bytes> r_extradata;
};
std::string encode_manifest_head(std::string_view package_name);
// `first`: the first element of "files" (no comma before it).
std::string encode_manifest_element(const manifest_element& element, bool first);
// `empty`: no element was written.
std::string encode_manifest_tail(bool empty);

// What manifest.json says of one file, read back. A manifest may have been
// edited by hand: every field but "file" may be missing (or null), and is
// then absent here.
struct manifest_entry {
    std::string file;
    std::string context;  // "NAME: files[3]", for messages about this element
    std::optional<std::uint32_t> name_hash;
    std::optional<std::uint32_t> tkid_hash;
    std::optional<std::uint64_t> string_size;
    std::optional<bytes> f_extradata;
    std::optional<bytes> r_extradata;
    bool compressed = false;  // true only for the JSON value true
    std::optional<std::uint64_t> stored_size;
};
// The elements of "files", in order, from manifest.json's text (UTF-8);
// `name` names the file in messages. Refuses text that is not JSON, a
// "files" that is not an array, an element that is not an object or has no
// "file" string, a field out of its range or of another type (an integer
// field that is not an integer, an extra data field that is not lenient
// Base64), and one file named twice.
std::vector<manifest_entry> decode_manifest(std::string_view text, const std::string& name);

// manifest.json's text with `added` in it: the elements of `existing` (a
// manifest's text; empty for none) that name no file of `added`, as they
// stand and in their order, then `added` in theirs; "package" as `existing`
// gives it, else none. Refuses an `existing` that decode_manifest refuses.
std::string merge_manifest(std::string_view existing, const std::string& name, std::span<const manifest_element> added);

// A description is a few hundred bytes per listed file. One larger than
// this, or with arrays and objects nested deeper than this (a description
// needs three levels), is refused before it is read whole or built: a
// downloaded file must not be able to take the player's memory.
inline constexpr std::uint64_t max_mod_json_size = std::uint64_t{64} << 20;  // 64 MiB
inline constexpr std::size_t max_mod_json_depth = 64;

// read_decode_mod_json over bytes already in memory; `source` names them.
// Refuses what read_decode_mod_json refuses, the size and depth limits above
// included.
mod_data decode_mod_json(byte_view raw, const std::filesystem::path& source);

// ---------------------------------------------------------------------------
// Walkers: one per container. Each steps through its container header by
// header through a reused window (payloads are stepped over, not read) and
// hands out each entry; a walk fails where the install run would.

namespace detail {
class read_window;
}

// Whether `head`, the first bytes of a file, begin an archive index: its
// first entry's "IDRK" after the 32-byte file header.
bool begins_archive_index(byte_view head);

// One entry of an archive index.
struct archive_index_entry {
    std::uint64_t offset = 0;  // where its "IDRK" stands
    std::uint64_t next = 0;    // where the next entry starts: offset + entry_size rounded up to 4, at most the file's end
    idrk_header header;        // string_size(), file_size()
    // Set when the entry has the form this tool builds (decode_built_rdb_idrk).
    std::optional<package_locator> locator;
};

// The archive index: a 32-byte header, then entries one after the other at
// entry_size rounded up to a multiple of 4. Refuses an entry that does not
// begin with "IDRK", a header cut short by the end of the file, and
// entry_size 0.
class archive_index_walker {
public:
    // `with_locators`: decode the locator of every entry of the built form
    // (a walk that needs none saves the work).
    explicit archive_index_walker(const byte_source& index, bool with_locators = true);
    ~archive_index_walker();
    archive_index_walker(const archive_index_walker&) = delete;
    archive_index_walker& operator=(const archive_index_walker&) = delete;

    // The next entry; false after the last.
    bool next(archive_index_entry& entry);
    // Writes bytes [from, to) of the index to `out`, in window-sized pieces.
    void copy(std::uint64_t from, std::uint64_t to, byte_sink& out);

    // Copying through: every byte the walk passes over goes to `out`, except
    // the entries replaced, in the pieces of a window (its unchanged runs and
    // the replacing entries) handed over together before the window moves
    // on. Call copy_through() before the first next(), replace() with the
    // entry next() just gave, and finish_copy() after the last.
    void copy_through(byte_sink& out);
    void replace(const archive_index_entry& entry, byte_view with);
    void finish_copy();
    // The bytes [pos, pos + n) (n at most 64 KiB), fewer at the end of the
    // file; valid until the next call on this walker. Bytes being copied
    // through are written before the window moves.
    byte_view view(std::uint64_t pos, std::size_t n);
    std::uint64_t size() const { return size_; }
    const byte_source& source() const { return source_; }

    // The index file's fingerprint (size and XXH3-128, as an install record
    // keeps it), taken from the bytes the walk reads: call
    // fingerprint_as_read() before the first next(), finish_fingerprint()
    // after the last; bytes the walk did not read are read then.
    void fingerprint_as_read();
    file_fingerprint finish_fingerprint();

private:
    byte_view fetch(std::uint64_t pos, std::size_t n);
    void flush_copy(std::uint64_t pos);
    void gather(std::uint64_t from, std::uint64_t to);
    void write_gathered();

    const byte_source& source_;
    bool with_locators_;
    std::uint64_t size_;
    std::unique_ptr<detail::read_window> window_;
    std::uint64_t pos_;
    byte_sink* copy_out_ = nullptr;
    std::uint64_t run_start_ = 0;
    // The pieces gathered in the window so far: runs of the window, and the
    // replacing entries, copied into `replacing_` so that the caller's bytes
    // need not outlive replace().
    struct gathered_piece {
        const std::uint8_t* run;  // in the window; null for the next replacing entry
        std::size_t size;
    };
    std::vector<gathered_piece> gathered_;
    bytes replacing_;
    std::vector<byte_view> pieces_;  // handed over, reused
};

// One entry of a package.
struct package_entry_info {
    std::uint64_t offset = 0;  // where its "IDRK0000" stands
    idrk_header header;        // cmp_size(), unc_size()
    // entry_size - cmp_size - 48, the bytes between the header and the payload;
    // 0 when the sizes contradict each other (the entry reader refuses those).
    std::uint64_t metadata_size() const;
    // The payload is chunk-compressed (cmp_size differs from unc_size).
    bool compressed() const { return header.cmp_size() != header.unc_size(); }
};

// A package: from offset 16, each entry found by searching in steps of 4
// bytes for "IDRK0000", the next search starting entry_size bytes on.
// Refuses a search that reaches the end of the file, a header cut short, and
// entry_size 0.
class package_walker {
public:
    explicit package_walker(const byte_source& package);
    ~package_walker();
    package_walker(const package_walker&) = delete;
    package_walker& operator=(const package_walker&) = delete;

    // The next entry; false after the last.
    bool next(package_entry_info& entry);
    std::uint64_t size() const { return size_; }

private:
    const byte_source& source_;
    std::uint64_t size_;
    std::unique_ptr<detail::read_window> window_;
    std::uint64_t pos_;
};

// Calls visit(entry) for every entry in file order. A visitor that returns
// bool stops the walk by returning false.
template <class Walker, class Entry, class Visit>
void walk_entries(Walker& walker, Visit&& visit) {
    Entry entry;
    while (walker.next(entry)) {
        if constexpr (std::is_same_v<decltype(visit(entry)), bool>) {
            if (!visit(entry)) return;
        } else {
            visit(entry);
        }
    }
}

template <class Visit>
void walk_archive_index(const byte_source& index, Visit&& visit) {
    archive_index_walker walker(index);
    walk_entries<archive_index_walker, archive_index_entry>(walker, std::forward<Visit>(visit));
}

template <class Visit>
void walk_package(const byte_source& package, Visit&& visit) {
    package_walker walker(package);
    walk_entries<package_walker, package_entry_info>(walker, std::forward<Visit>(visit));
}

// Where the file of an archive-index entry that `walker` just gave lies: the
// locator of the built form where the entry has it (entry.locator), else the
// locator at locate_package_locator(entry_size) when it begins with the lead
// word. The game's own entries end in a locator too, but one for a
// compressed file gives the stored entry's size, not 48 + E + file_size, so
// the built form's check does not take it. Absent for an entry without one.
std::optional<package_locator> read_package_locator(archive_index_walker& walker, const archive_index_entry& entry);

// One pass over an archive index for the entries of a few name hashes: calls
// found(walker, entry) for the first entry of each of `name_hashes`, in index
// order, and stops once every hash was found, so only a hash the index does
// not list costs a walk to its end. `progress`, when set, is called now and
// then with how far the walk has come (bytes of the index). Refuses what the
// walker refuses on the way.
void find_archive_index_entries(const byte_source& index, std::span<const std::uint32_t> name_hashes,
                                const std::function<void(archive_index_walker&, const archive_index_entry&)>& found,
                                const std::function<void(std::uint64_t offset)>& progress = {});

// ---------------------------------------------------------------------------
// The package index's records.

// One record of the package index.
struct rdx_record {
    std::int16_t number = 0;       // the package number
    std::int16_t marker = 0;       // rdx_appended_marker in every record this tool appends
    std::uint32_t fdata_hash = 0;  // the package hash, which names the package file
    bool operator==(const rdx_record&) const = default;
};
inline constexpr std::size_t rdx_record_size = 8;
inline constexpr std::int16_t rdx_appended_marker = -1;
std::array<std::uint8_t, rdx_record_size> encode_rdx_record(const rdx_record& record);
rdx_record decode_rdx_record(std::span<const std::uint8_t, rdx_record_size> raw);
// The number of whole records in a package index of `size` bytes.
inline std::uint64_t count_rdx_records(std::uint64_t size) { return size / rdx_record_size; }
// Whether a package index of `size` bytes is whole records, no tail after them.
inline bool holds_whole_rdx_records(std::uint64_t size) { return size % rdx_record_size == 0; }
// The whole records of a package index: `index` without a tail shorter than a record.
inline byte_view whole_rdx_records(byte_view index) { return index.first(index.size() - index.size() % rdx_record_size); }

// The records of a package index. Refuses a length that is not a multiple of
// the 8-byte record.
std::vector<rdx_record> decode_rdx_records(byte_view index, const std::string& name);

// Calls visit(offset, record) for every record of the package index `index`,
// in file order, reading it in pieces of whole records rather than whole.
// Refuses, before visiting any, a length that is not a multiple of the
// 8-byte record, and a file that ends early while it is read.
void walk_package_index(const byte_source& index,
                        const std::function<void(std::uint64_t offset, const rdx_record& record)>& visit);

// The number of the first record of the package index that holds
// `fdata_hash`; absent when none does. A tail shorter than a record is ignored.
std::optional<int> find_rdx_package(byte_view index, std::uint32_t fdata_hash);
// The package hash of the first record of the package index numbered
// `number`; absent when none is. A tail shorter than a record is ignored.
std::optional<std::uint32_t> find_rdx_package_hash(byte_view index, int number);


// read_fdata_file over any byte source. `prepare_content`, when given, is
// called on a large content buffer before it is filled (the file layer asks
// for huge pages there).
fdata_file read_fdata_entry(const byte_source& package, std::uint64_t offset,
                            void (*prepare_content)(void* data, std::size_t size) = nullptr);

// The header of the package entry at `offset`, read once, and where the
// entry's parts lie. Refuses bytes at `offset` other than "IDRK0000", a
// header cut short by the end of the file, and an entry_size less than
// cmp_size + 48 (the metadata length would be negative).
struct fdata_entry_head {
    std::uint64_t offset = 0;
    idrk_header header;
    package_entry_layout layout;
    // Every one of the entry's entry_size bytes lies within the file.
    bool whole = false;
};
fdata_entry_head read_fdata_entry_head(const byte_source& package, std::uint64_t offset);
// The metadata bytes (f_extradata) of the entry whose head is `head`, as
// read_fdata_entry_to gives them, without its content. Refuses metadata cut
// short by the end of the file.
bytes read_fdata_entry_metadata(const byte_source& package, const fdata_entry_head& head);

// An entry read with its content streamed rather than held.
struct fdata_entry_read {
    idrk_header header;
    bytes f_metadata;        // the bytes between the header and the payload
    std::uint64_t size = 0;  // of the content handed over
    bool whole = false;      // as fdata_entry_head gives it
};
// The entry at `offset` as read_fdata_entry reads it, its content handed to
// `content` as it is read or inflated, chunk by chunk, never held whole: the
// memory follows one chunk's inflated bytes (at most 64 MiB, and 256 KiB in
// a build on zlib), whatever unc_size declares. Refuses what
// read_fdata_entry refuses and, where that gives what is there, metadata or
// a stored content cut short by the end of the file. `content` may have
// received part of the content when it refuses.
fdata_entry_read read_fdata_entry_to(const byte_source& package, std::uint64_t offset, byte_sink& content);
// The same with the head already read (read_fdata_entry_head): a caller that
// needs the header before it knows where the content goes reads it once.
fdata_entry_read read_fdata_entry_to(const byte_source& package, const fdata_entry_head& head, byte_sink& content);


}  // namespace zorva
