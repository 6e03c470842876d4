// Declarations shared between the library's source files, not part of its interface.
#pragma once

#include "zorva_mod_lib/zorva_mod_lib.hpp"

#include <functional>

namespace zorva::detail {

// create_rdb_idrk with the text that names the metadata in messages
// (for example "a.zorvamod.json: files[2]").
// The text is made only when a message needs it: the package scan builds
// thousands of entries, and almost never fails.
bytes create_rdb_idrk_named(std::uint64_t filesize, const file_metadata& metadata, std::int64_t fdata_index,
                            std::uint64_t fdata_offset, const std::function<std::string()>& context);

// A value as read, for messages: its JSON text, cut after 200 characters. A
// value nested more than 64 levels deep is named by its kind only: writing
// it out recurses once per level, and a hostile description must not be
// able to exhaust the stack through an error message.
std::string describe_json_value(const json& value);

// create_fdata_idrk with the text that names the metadata in messages.
bytes create_fdata_idrk_named(byte_view filedata, const file_metadata& metadata, const std::string& context);

}  // namespace zorva::detail
