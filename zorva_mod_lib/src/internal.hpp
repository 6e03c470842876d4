// Declarations shared between the library's source files, not part of its interface.
#pragma once

#include "zorva_mod_lib/zorva_mod_lib.hpp"

namespace zorva::detail {

// create_rdb_idrk with the text that names the metadata in messages
// (for example "a.zorvamod.json: files[2]").
bytes create_rdb_idrk_named(std::uint64_t filesize, const file_metadata& metadata, std::int64_t fdata_index,
                            std::uint64_t fdata_offset, const std::string& context);

// create_fdata_idrk with the text that names the metadata in messages.
bytes create_fdata_idrk_named(byte_view filedata, const file_metadata& metadata, const std::string& context);

}  // namespace zorva::detail
