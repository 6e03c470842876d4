// The 48-byte entry header shared by package entries and archive-index
// entries: magic, entry_size, two sizes whose meaning depends on the
// container, entry_type, name hash, type hash, flags.
#include "../coding/byte_order.hpp"
#include "entry_header.hpp"
#include "layout.hpp"
#include "zorva_mod_lib/formats.hpp"

#include <algorithm>

namespace zorva {

std::array<std::uint8_t, idrk_header_size> pack_idrk_header(const idrk_header& header) {
    std::array<std::uint8_t, idrk_header_size> raw{};
    std::copy(header.magic.begin(), header.magic.end(), raw.begin());
    detail::encode_u64(raw.data() + layout::entry_size_at, header.entry_size);
    detail::encode_u64(raw.data() + layout::second_size_at, header.second_size);
    detail::encode_u64(raw.data() + layout::third_size_at, header.third_size);
    detail::encode_u32(raw.data() + layout::entry_type_at, header.entry_type);
    detail::encode_u32(raw.data() + layout::name_hash_at, header.name_hash);
    detail::encode_u32(raw.data() + layout::tkid_hash_at, header.tkid_hash);
    detail::encode_u32(raw.data() + layout::flags_at, header.flags);
    return raw;
}

idrk_header unpack_idrk_header(std::span<const std::uint8_t, idrk_header_size> raw) {
    return detail::decode_entry_header(raw);
}

std::uint32_t read_idrk_version(const idrk_header& header) {
    return detail::decode_u32(header.magic.data() + layout::rdb_magic_size);
}

}  // namespace zorva
