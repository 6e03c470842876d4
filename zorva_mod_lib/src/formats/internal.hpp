// Declarations shared between the format files, not part of the interface.
#pragma once

#include "../coding/key_table.hpp"
#include "zorva_mod_lib/detail/formats.hpp"
#include "zorva_mod_lib/file_fingerprint.hpp"

#include <functional>
#include <vector>

#include <nlohmann/json.hpp>

namespace zorva {
// The JSON library is the library's own business: no public header names it.
using json = nlohmann::json;
}  // namespace zorva

namespace zorva::detail {

// create_rdb_idrk with the text that names the metadata in messages
// (for example "a.zorvamod.json: files[2]").
// The text is made only when a message needs it: the package scan builds
// thousands of entries, and almost never fails.
bytes create_rdb_idrk_named(std::uint64_t filesize, const file_metadata& metadata, std::int64_t fdata_index,
                            std::uint64_t fdata_offset, const std::function<std::string()>& context);

// create_fdata_idrk with the text that names the metadata in messages.
bytes create_fdata_idrk_named(byte_view filedata, const file_metadata& metadata, const std::string& context);
// The entry header and metadata of a stored package entry whose content of
// `content_size` bytes follows: what a writer that streams the content emits first.
bytes create_fdata_idrk_head_named(std::uint64_t content_size, const file_metadata& metadata, const std::string& context);

// The one rule by which a JSON value is a field's integer: a JSON integer
// from 0 to `max`. Absent for anything else (a float, even 34.0, a string,
// a negative or larger integer).
inline std::optional<std::uint64_t> integer_within(const json& value, std::uint64_t max) {
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        if (v <= max) return v;
    } else if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v >= 0 && static_cast<std::uint64_t>(v) <= max) return static_cast<std::uint64_t>(v);
    }
    return std::nullopt;
}
// The same rule for a value listed in a description.
inline std::optional<std::uint64_t> integer_within(const listed_value& value, std::uint64_t max) {
    return value.within(max);
}

// A value as read, for messages: its JSON text, cut after 200 characters. A
// value nested more than 64 levels deep is named by its kind only: writing
// it out recurses once per level, and a hostile description must not be
// able to exhaust the stack through an error message.
std::string describe_json_value(const json& value);

// A description's text (UTF-8) in the form tools write, read straight from
// the text: true, with `mod` filled in, when the text is JSON that
// decode_mod_json_events takes and its kept values have that form, whatever
// other keys hold (decode_mod_json_events would give the same values); false
// otherwise, with `mod` partly filled in.
bool decode_plain_mod_json(std::string_view text, mod_data& mod);
// A description's text (UTF-8), any form, read from the parser's events:
// only what the system uses is kept; says what is wrong with a text it refuses.
mod_data decode_mod_json_events(std::string_view text, const std::filesystem::path& source);

// decode_text_to_utf8 without a copy where the text is UTF-8 already: a view
// of `raw` then (the mark dropped), else of `decoded`, which receives the text.
std::string_view view_text_as_utf8(byte_view raw, std::string& decoded);

// to_field_value over a value of manifest.json, by the same rule.
std::uint64_t json_field_value(const json& value, std::uint64_t max, const std::string& what);

// The extra data of an archive-index entry of the built form that `walker`
// just gave: the bytes between its 48-byte header and its package locator.
// Absent for an entry of any other form.
std::optional<bytes> archive_index_extra_data(archive_index_walker& walker, const archive_index_entry& entry);

// The refusal of a package entry whose entry_size is less than cmp_size + 48
// (lay_out_package_entry gives no layout); `where` names the entry.
error negative_metadata_length(const std::string& where, const idrk_header& header);
// Where the parts of an entry the package walker gave lie; refuses, naming
// the entry, one whose sizes give no layout (negative_metadata_length).
package_entry_layout require_entry_layout(const byte_source& source, const package_entry_info& entry);

// The refusal of a stored package entry whose content the file's end cuts
// short, after `present` of its unc_size bytes.
error entry_cut_short(const byte_source& source, const package_entry_info& entry, std::uint64_t present);
// The same for its metadata, after `present` of its bytes.
error metadata_cut_short(const byte_source& source, const package_entry_info& entry, std::uint64_t present);
// A stored entry's content copied to `out` through `piece` (at least one
// byte), without holding the content: the same bytes read_fdata_entry gives,
// and the same refusals. Returns the entry's metadata bytes.
bytes copy_stored_entry(const byte_source& source, const package_entry_info& entry, byte_sink& out, bytes& piece);

// The name of a description in messages: its file name, or "mod_data" for one
// built in memory.
std::string description_name(const mod_data& mod);

// The entries a rewrite puts in place of the backup's, by name hash. The walk
// looks up every entry of the index, and most are not here: a flat table with
// a bit filter in front answers those with one word read, where a tree would
// cost a chase down a dozen nodes. It refers to the entries' bytes, which
// must outlive it.
class replacement_table {
public:
    replacement_table() : replacement_table(std::size_t{0}) {}
    // Room for at most `expected` name hashes.
    explicit replacement_table(std::size_t expected) : keys_(expected) { entries_.reserve(expected); }
    explicit replacement_table(const idrk_struct& entries) : replacement_table(entries.size()) {
        for (const auto& [hash, entry] : entries) add(hash, entry);
    }

    // Adds `entry` for `name_hash` unless the hash has one already (the first stays).
    void add(std::uint32_t name_hash, byte_view entry) {
        keys_.try_add(name_hash, static_cast<std::uint32_t>(entries_.size()));
        entries_.push_back(entry);
        hashes_.push_back(name_hash);
    }

    // The entry for `name_hash`, or null. With track_use(), the entry found
    // is marked as used.
    const byte_view* find(std::uint32_t name_hash) const {
        const auto at = keys_.find(name_hash);
        if (!at) return nullptr;
        if (!used_.empty()) used_[*at] = 1;
        return &entries_[*at];
    }

    // From now on find() marks what it finds: afterwards used(i) tells whether
    // the entry of the i-th add() was found (a rewrite put it in place). Only
    // hits are marked, so the walk's cost stays that of its misses.
    void track_use() { used_.assign(entries_.size(), 0); }
    bool used(std::size_t i) const { return i < used_.size() && used_[i] != 0; }

    // The fingerprint of the entries the table gives (the first added for
    // each name hash) for which keep(name_hash, i) holds, i being the index of
    // their add(): in ascending order of name hash, each as its name hash (4
    // bytes), its length (8 bytes, both little-endian) and its bytes. Two
    // rewrites of one backup write the same file exactly when the entries
    // they put in place (those of the name hashes the backup holds) have the
    // same fingerprint.
    template <class Keep>
    file_fingerprint fingerprint_entries(Keep&& keep) const {
        return fingerprint_entries(in_name_hash_order(), keep);
    }
    // The same, with the order of in_name_hash_order() made beforehand.
    template <class Keep>
    file_fingerprint fingerprint_entries(std::span<const std::uint32_t> order, Keep&& keep) const {
        std::vector<std::uint32_t> kept;
        kept.reserve(order.size());
        for (const std::uint32_t i : order)
            if (keep(hashes_[i], std::size_t{i})) kept.push_back(i);
        return fingerprint_in_order(kept);
    }
    // The index of each entry the table gives (the first added for its name
    // hash), in ascending order of name hash.
    std::vector<std::uint32_t> in_name_hash_order() const;

private:
    file_fingerprint fingerprint_in_order(std::span<const std::uint32_t> kept) const;

    key_table keys_;
    std::vector<byte_view> entries_;  // by the value stored in keys_ (a hash added twice leaves an unused one)
    std::vector<std::uint32_t> hashes_;  // the name hash of each add(), by the same index
    mutable std::vector<std::uint8_t> used_;  // by the same index; one thread walks with the table
};

// The one walk of an archive index against its backup. Copies `backup` to
// `out` (when given) with the entries whose name hashes `replacements` holds
// swapped, and checks in the same pass that `current` (when given) derives
// from `backup`: a changed entry must point at one of `own_packages` (sorted:
// the numbers this tool appended to the package index). Returns what
// differs, or empty; the comparison ends at the first difference, and so
// does the walk unless `visit` is given. `identical`: current equals backup
// byte for byte. `visit`, when given, sees each entry of the backup as the
// walk passes it: every entry, a difference or not (the walk then goes on
// through the backup alone, copying to `out` still). `backup_print`, where
// given, receives the backup's fingerprint, taken from the bytes the walk
// reads, when the walk reaches the end. Refuses a damaged backup.
std::string walk_rdb_with_backup(const byte_source& backup, const byte_source* current,
                                 std::span<const int> own_packages, byte_sink* out,
                                 const replacement_table& replacements, bool& identical,
                                 file_fingerprint* backup_print = nullptr,
                                 const std::function<void(const archive_index_entry&)>& visit = {});

}  // namespace zorva::detail
