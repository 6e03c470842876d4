// The entry header's decoder, inline for the walkers: they decode one header
// per entry, and a call per field would cost more than the walk itself.
#pragma once

#include "../coding/cursor.hpp"
#include "layout.hpp"

#include <algorithm>

namespace zorva::detail {

// Splits the 48 bytes into the fields. The span holds all of them, so no
// read below can fail, and the compiler drops the cursor's checks.
[[gnu::always_inline]] inline idrk_header decode_entry_header(std::span<const std::uint8_t, idrk_header_size> raw) {
    cursor in(raw, "entry header");
    idrk_header header;
    const byte_view magic = in.bytes(layout::magic_size, "magic");
    std::copy(magic.begin(), magic.end(), header.magic.begin());
    header.entry_size = in.read_u64("entry_size");
    header.second_size = in.read_u64("second size");
    header.third_size = in.read_u64("third size");
    header.entry_type = in.read_u32("entry_type");
    header.name_hash = in.read_u32("name_hash");
    header.tkid_hash = in.read_u32("tkid_hash");
    header.flags = in.read_u32("flags");
    return header;
}

}  // namespace zorva::detail
