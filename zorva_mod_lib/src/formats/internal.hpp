// Declarations shared between the format files, not part of the interface.
#pragma once

#include "zorva_mod_lib/formats.hpp"

#include <functional>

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

// A value as read, for messages: its JSON text, cut after 200 characters. A
// value nested more than 64 levels deep is named by its kind only: writing
// it out recurses once per level, and a hostile description must not be
// able to exhaust the stack through an error message.
std::string describe_json_value(const json& value);

// The package header: magic, header length, total size.
std::array<std::uint8_t, 16> encode_fdata_header(std::uint32_t total_size);

// The name of a description in messages: its file name, or "mod_data" for one
// built in memory.
std::string description_name(const mod_data& mod);

// The one walk of an archive index against its backup. Copies `backup` to
// `out` (when given) with the entries whose name hashes `replacements` holds
// swapped, and checks in the same pass that `current` (when given) derives
// from `backup`: a changed entry must point at a package numbered from
// `first_own_package` on (the numbers this tool appends after the backup's
// package index). Returns what differs, or empty; stops at the first one.
// `identical`: current equals backup byte for byte. Refuses a damaged backup.
std::string walk_rdb_with_backup(const byte_source& backup, const byte_source* current,
                                 int first_own_package, byte_sink* out, const idrk_struct& replacements,
                                 bool& identical);

}  // namespace zorva::detail
