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

// find_rdb_mismatch that also tells whether the two files are identical.
std::string compare_rdb(const byte_source& backup, const byte_source& current, bool& identical);

}  // namespace zorva::detail
