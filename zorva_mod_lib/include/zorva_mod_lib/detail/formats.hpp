// What the library shares with its own tools, tests, fuzzers and benchmarks,
// and no one else should call: the streamed twins of the library's
// operations over files, the numbering of new packages, and the checks that
// judge an index file by its form. These change with the library; a program
// of its own uses zorva_mod_lib.hpp, mod_maker.hpp or dataset.hpp. All of it
// is in namespace zorva::detail, outside the library's interface.
#pragma once

#include "zorva_mod_lib/formats.hpp"

namespace zorva::detail {

// A value as read, converted to a field of range 0 to `max`. Refuses a
// missing value, a value that is not an integer, and one out of range; the
// message names `what` (for example `a.zorvamod.json: files[3].tkid_hash`).
std::uint64_t to_field_value(const std::optional<listed_value>& value, std::uint64_t max, const std::string& what);

// Copies the archive index from `backup` to `out`, swapping every entry whose
// name hash is a key of `replacements` for the key's bytes. Refuses what the
// walker refuses.
void rewrite_rdb(const byte_source& backup, byte_sink& out, const idrk_struct& replacements);

// The numbers the package index gives `count` new packages after the records
// of `backup`: the last record's number plus 1, 2, ... Refuses a backup whose
// length is not a multiple of 8, a backup with no record when count > 0, and
// a number beyond 32767.
std::vector<int> number_new_packages(byte_view backup, std::size_t count, const std::string& backup_name);

// Writes the backup's bytes followed by one record per hash to `out` and
// returns the numbers assigned. Refuses what number_new_packages refuses and
// a hash outside u32, before writing.
std::vector<int> rewrite_rdx(byte_view backup, std::span<const std::int64_t> new_fdata_list, byte_sink& out,
                             const std::string& backup_name);

// Walks a package and builds, for every entry whose name hash the description
// lists, the archive-index entry that points at it. Refuses what the walker
// refuses and listed metadata that cannot be built.
idrk_struct scan_fdata(const byte_source& package, const mod_data& mod, std::int64_t fdata_index);

// Does an index file still derive from its backup? An install run writes
// root.rdx as its backup plus whole records, and root.rdb as its backup with
// some entries swapped for entries of the form this library builds. Anything
// else means the files were replaced behind the backups' back, typically by a
// game update. Empty when `current` derives from `backup`; otherwise what
// differs, in words.
std::string find_rdx_mismatch(byte_view backup, byte_view current);
// A changed entry must point at one of `own_packages` (sorted ascending): the
// numbers of the records this tool appended to the package index. A package
// the game has is never the target of an entry this tool builds.
std::string find_rdb_mismatch(const byte_source& backup, const byte_source& current, std::span<const int> own_packages);

}  // namespace zorva::detail
