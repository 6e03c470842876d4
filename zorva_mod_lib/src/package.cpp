// Packages: a 16-byte header ("PDRK0000", u32 header length 16, u32 total
// size) followed by entries. Each entry is an entry header, metadata
// (entry_size - cmp_size - 48 bytes) and a payload of cmp_size bytes.
#include "coding.hpp"
#include "file_system.hpp"
#include "format.hpp"
#include "internal.hpp"
#include "key_filter.hpp"
#include "window_reader.hpp"

#include <cstring>
#include <unordered_map>

namespace zorva {
namespace {

constexpr std::uint64_t u32_max = 0xffffffffu;

// Headers are read through a small window: entries that follow each other
// closely share one read, and a large payload is jumped over with a read of
// just the next header's neighbourhood.
constexpr std::size_t scan_window_size = 64 * 1024;
constexpr std::size_t scan_jump_read = 512;

// The package header: magic, header length, total size.
std::array<std::uint8_t, layout::fdata_header_size> pack_fdata_header(std::uint32_t total_size) {
    std::array<std::uint8_t, layout::fdata_header_size> header{};
    std::copy(fdata_magic.begin(), fdata_magic.end(), header.begin());
    encode_u32(header.data() + 8, layout::fdata_header_length);
    encode_u32(header.data() + 12, total_size);
    return header;
}

}  // namespace

namespace detail {

bytes create_fdata_idrk_named(byte_view filedata, const file_metadata& metadata, const std::string& context) {
    idrk_header header;
    header.magic = idrk_magic;
    header.entry_size = idrk_header_size + metadata.f_extradata.size() + filedata.size();
    header.second_size = filedata.size();
    header.third_size = filedata.size();
    header.name_hash = static_cast<std::uint32_t>(to_field_value(metadata.name_hash, u32_max, context + ".name_hash"));
    header.tkid_hash = static_cast<std::uint32_t>(to_field_value(metadata.tkid_hash, u32_max, context + ".tkid_hash"));
    bytes entry;
    entry.reserve(header.entry_size);
    put_bytes(entry, pack_idrk_header(header));
    put_bytes(entry, metadata.f_extradata);
    put_bytes(entry, filedata);
    return entry;
}

}  // namespace detail

bytes create_empty_fdata() {
    const auto header = pack_fdata_header(layout::fdata_header_size);
    return bytes(header.begin(), header.end());
}

bytes create_fdata_idrk(byte_view filedata, const file_metadata& metadata) {
    return detail::create_fdata_idrk_named(filedata, metadata, "file_metadata");
}

bytes append_to_fdata(byte_view fdata, byte_view filedata, const file_metadata& metadata) {
    const bytes entry = create_fdata_idrk(filedata, metadata);
    // The old header is not read: it is rebuilt from the lengths.
    const byte_view existing =
        fdata.size() > layout::fdata_header_size ? fdata.subspan(layout::fdata_header_size) : byte_view{};
    const std::uint64_t total = layout::fdata_header_size + existing.size() + entry.size();
    if (total > u32_max)
        throw error("package of " + std::to_string(total) + " bytes cannot be built: its total size exceeds 4294967295");
    const auto header = pack_fdata_header(static_cast<std::uint32_t>(total));
    bytes result(header.begin(), header.end());
    result.reserve(total);
    put_bytes(result, existing);
    put_bytes(result, entry);
    return result;
}

void write_fdata(byte_view fdata, std::int64_t fdata_hash, const std::filesystem::path& folder) {
    if (fdata_hash < 0)
        throw error("package hash " + std::to_string(fdata_hash) + " is negative and names no package file");
    atomic_file output(platform::join_folder(folder, make_fdata_filename(static_cast<std::uint64_t>(fdata_hash))));
    output.write(fdata);
    output.replace();
}

idrk_struct scan_fdata(const byte_source& package, const mod_data& mod, std::int64_t fdata_index) {
    const std::string name = package.name();
    const std::string description = mod.source.empty() ? "mod_data" : platform::display_name(mod.source);

    // Name hash -> the first element of "files" that lists it. An element
    // whose "name_hash" is not a u32 integer matches no entry; one without
    // "name_hash", or with true or false, fails once there is an entry to compare.
    std::unordered_map<std::uint32_t, std::size_t> listed;
    std::string unusable;
    for (std::size_t i = 0; i < mod.files.size(); ++i) {
        const auto& value = mod.files[i].name_hash;
        const std::string context = description + ": files[" + std::to_string(i) + "].name_hash";
        if (!value) {
            if (unusable.empty()) unusable = context + ": missing";
            continue;
        }
        if (value->is_boolean()) {
            if (unusable.empty()) unusable = context + ": expected an integer, found " + value->dump();
            continue;
        }
        std::uint64_t hash = 0;
        if (value->is_number_unsigned()) {
            hash = value->get<std::uint64_t>();
        } else if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
            hash = static_cast<std::uint64_t>(value->get<std::int64_t>());
        } else {
            continue;
        }
        if (hash <= u32_max) listed.try_emplace(static_cast<std::uint32_t>(hash), i);
    }

    const key_filter filter(listed);
    window_reader window(package, scan_window_size, scan_jump_read);
    const std::uint64_t size = window.size();
    idrk_struct found;
    std::uint64_t pos = layout::fdata_header_size;
    while (pos < size) {
        // Search on in steps of 4 bytes for the magic; fill whose length is a
        // multiple of 4 is stepped over, any other hides the entry behind it.
        std::uint64_t offset = pos;
        auto raw = window.view(offset, 8);
        while (!(raw.size() == 8 && std::memcmp(raw.data(), idrk_magic.data(), 8) == 0) && offset + 8 < size) {
            offset += 4;
            raw = window.view(offset, 8);
        }
        raw = window.view(offset, idrk_header_size);
        if (raw.size() < idrk_header_size) {
            if (raw.size() >= 8 && std::memcmp(raw.data(), idrk_magic.data(), 8) == 0)
                throw error(name + ": entry at offset " + std::to_string(offset) +
                            ": header cut short by the end of the file (" + std::to_string(raw.size()) + " of 48 bytes)");
            throw error(name + ": no entry found from offset " + std::to_string(pos) +
                        " to the end of the file (searched for \"IDRK0000\" in steps of 4 bytes)");
        }
        const std::uint64_t entry_size = decode_u64(raw.data() + layout::entry_size_at);
        const std::uint64_t unc_size = decode_u64(raw.data() + layout::third_size_at);
        const std::uint32_t name_hash = decode_u32(raw.data() + layout::name_hash_at);
        if (entry_size == 0)
            throw error(name + ": entry at offset " + std::to_string(offset) + " has entry_size 0");

        if (!unusable.empty()) throw error(unusable);
        if (!filter.may_hold(name_hash)) {
            // Not listed: by far the most common case in a large package.
        } else if (auto it = listed.find(name_hash); it != listed.end()) {
            const std::size_t index = it->second;
            auto context = [&] { return description + ": files[" + std::to_string(index) + "]"; };
            found.insert_or_assign(name_hash, detail::create_rdb_idrk_named(unc_size, mod.files[index], fdata_index,
                                                                            offset, context));
        }
        pos = entry_size >= size - offset ? size : offset + entry_size;
    }
    return found;
}

idrk_struct read_fdata_for_rbd_insertion(const mod_data& mod, std::int64_t fdata_index,
                                         const std::filesystem::path& folder) {
    const std::string description = mod.source.empty() ? "mod_data" : platform::display_name(mod.source);
    const auto hash = to_field_value(mod.fdata_hash, u32_max, description + ": fdata_hash");
    const auto path = platform::join_folder(folder, make_fdata_filename(hash));
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
        throw error(description + ": its package " + platform::display_name(path.filename()) + " is missing");
    file_source package(path);
    return scan_fdata(package, mod, fdata_index);
}

}  // namespace zorva
