// The 48-byte entry header shared by package entries and archive-index entries.
#include "coding.hpp"
#include "format.hpp"
#include "zorva_mod_lib/zorva_mod_lib.hpp"

#include <algorithm>

namespace zorva {

// Each field goes to its own layout offset, so the order of these calls doesn't matter. The array
// starts zeroed, which leaves any byte that no field covers at zero. The magic is copied whole,
// and so carries the version that read_idrk_version() takes from it.
std::array<std::uint8_t, idrk_header_size> pack_idrk_header(const idrk_header& header) {
    std::array<std::uint8_t, idrk_header_size> raw{};
    std::copy(header.magic.begin(), header.magic.end(), raw.begin());
    encode_u64(raw.data() + layout::entry_size_at, header.entry_size);
    encode_u64(raw.data() + layout::second_size_at, header.second_size);
    encode_u64(raw.data() + layout::third_size_at, header.third_size);
    encode_u32(raw.data() + layout::entry_type_at, header.entry_type);
    encode_u32(raw.data() + layout::name_hash_at, header.name_hash);
    encode_u32(raw.data() + layout::tkid_hash_at, header.tkid_hash);
    encode_u32(raw.data() + layout::flags_at, header.flags);
    return raw;
}

// The inverse of pack_idrk_header(), using the same offsets; a change to one must be made in both.
// The span's fixed extent settles the length at compile time, but the values are taken as they
// stand: neither magic nor sizes are compared with anything here.
idrk_header unpack_idrk_header(std::span<const std::uint8_t, idrk_header_size> raw) {
    idrk_header header;
    std::copy_n(raw.begin(), header.magic.size(), header.magic.begin());
    header.entry_size = decode_u64(raw.data() + layout::entry_size_at);
    header.second_size = decode_u64(raw.data() + layout::second_size_at);
    header.third_size = decode_u64(raw.data() + layout::third_size_at);
    header.entry_type = decode_u32(raw.data() + layout::entry_type_at);
    header.name_hash = decode_u32(raw.data() + layout::name_hash_at);
    header.tkid_hash = decode_u32(raw.data() + layout::tkid_hash_at);
    header.flags = decode_u32(raw.data() + layout::flags_at);
    return header;
}

// The version is held in the magic field itself, from its fifth byte on, and is decoded on demand.
std::uint32_t read_idrk_version(const idrk_header& header) { return decode_u32(header.magic.data() + 4); }

}  // namespace zorva
