// The archive index root.rdb: a 32-byte header carried over unchanged, then
// entries, each occupying its entry_size rounded up to a multiple of 4.
#include "coding.hpp"
#include "file_system.hpp"
#include "format.hpp"
#include "internal.hpp"
#include "key_filter.hpp"
#include "window_reader.hpp"

#include <cstring>

namespace zorva {
namespace {

constexpr std::size_t window_size = std::size_t{1} << 20;


// to_field_value that makes the message's text only when the value fails.
std::uint64_t checked_field(const std::optional<json>& value, std::uint64_t max,
                            const std::function<std::string()>& context, const char* key) {
    if (value && value->is_number_unsigned()) {
        const auto v = value->get<std::uint64_t>();
        if (v <= max) return v;
    } else if (value && value->is_number_integer()) {
        const auto v = value->get<std::int64_t>();
        if (v >= 0 && static_cast<std::uint64_t>(v) <= max) return static_cast<std::uint64_t>(v);
    }
    return to_field_value(value, max, context() + "." + key);  // throws
}

}  // namespace

namespace detail {

bytes create_rdb_idrk_named(std::uint64_t filesize, const file_metadata& metadata, std::int64_t fdata_index,
                            std::uint64_t fdata_offset, const std::function<std::string()>& context) {
    constexpr std::uint64_t u32_max = 0xffffffffu;
    const std::uint64_t extra = metadata.r_extradata.size();
    idrk_header header;
    header.magic = idrk_magic;
    header.entry_size = idrk_header_size + extra + layout::rdb_declared_extra;
    header.second_size = checked_field(metadata.string_size, UINT64_MAX, context, "string_size");
    header.third_size = filesize;
    header.name_hash = static_cast<std::uint32_t>(checked_field(metadata.name_hash, u32_max, context, "name_hash"));
    header.tkid_hash = static_cast<std::uint32_t>(checked_field(metadata.tkid_hash, u32_max, context, "tkid_hash"));
    header.flags = rdb_idrk_flags;

    if (fdata_index < 0 || fdata_index > 0xffff)
        throw error(context() + ": package number " + std::to_string(fdata_index) + " is outside 0 to 65535");
    if (fdata_offset > u32_max)
        throw error(context() + ": package offset " + std::to_string(fdata_offset) + " is outside 0 to 4294967295");
    const std::uint64_t head = idrk_header_size + extra;
    if (filesize > u32_max || head + filesize > u32_max)
        throw error(context() + ": package entry size 48 + " + std::to_string(extra) + " + " + std::to_string(filesize) +
                    " is outside 0 to 4294967295");

    bytes entry;
    entry.reserve(head + layout::rdb_locator_size + 3);
    auto packed = pack_idrk_header(header);
    put_bytes(entry, packed);
    put_bytes(entry, metadata.r_extradata);
    put_u16(entry, rdb_locator_lead);
    put_u32(entry, static_cast<std::uint32_t>(fdata_offset));
    put_u32(entry, static_cast<std::uint32_t>(head + filesize));
    put_u16(entry, static_cast<std::uint16_t>(fdata_index));
    put_u32(entry, 0);
    // The declared size is 3 bytes short of what was packed; every byte from
    // there on is zero. Cutting or padding to the declared size rounded up to
    // the stride keeps the walk's alignment for extra data of any length and
    // gives exactly the packed bytes when the extra data is a multiple of 4.
    entry.resize((header.entry_size + 3) & ~std::uint64_t{3}, 0);
    return entry;
}

}  // namespace detail

bytes create_rdb_idrk(std::uint64_t filesize, const file_metadata& metadata, std::int64_t fdata_index,
                      std::uint64_t fdata_offset) {
    return detail::create_rdb_idrk_named(filesize, metadata, fdata_index, fdata_offset, [] { return std::string("file_metadata"); });
}

void rewrite_rdb(const byte_source& backup, byte_sink& out, const idrk_struct& replacements) {
    window_reader window(backup, window_size, window_size);
    const std::uint64_t size = window.size();
    const key_filter filter(replacements);

    // Bytes [run_start, upto) of the backup are copied unchanged; they are
    // written in runs straight from the window, not entry by entry.
    std::uint64_t run_start = 0;
    auto copy_run = [&](std::uint64_t upto) {
        while (run_start < upto) {
            auto piece = window.view_from(run_start);
            if (piece.empty()) break;
            auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), upto - run_start));
            out.write(piece.first(n));
            run_start += n;
        }
    };

    std::uint64_t pos = std::min<std::uint64_t>(rdb_header_size, size);
    while (pos < size) {
        if (!window.holds(pos, idrk_header_size)) copy_run(pos);
        auto raw = window.view(pos, idrk_header_size);
        if (raw.size() < 4 || std::memcmp(raw.data(), idrk_magic.data(), 4) != 0)
            throw error(backup.name() + ": entry at offset " + std::to_string(pos) + " does not begin with \"IDRK\"");
        if (raw.size() < idrk_header_size)
            throw error(backup.name() + ": entry at offset " + std::to_string(pos) + ": header cut short by the end of the file (" +
                        std::to_string(raw.size()) + " of 48 bytes)");
        const std::uint64_t entry_size = decode_u64(raw.data() + layout::entry_size_at);
        const std::uint32_t name_hash = decode_u32(raw.data() + layout::name_hash_at);
        if (entry_size == 0)
            throw error(backup.name() + ": entry at offset " + std::to_string(pos) + " has entry_size 0");

        // Positions never wrap: an entry that claims more than is left ends the walk.
        const std::uint64_t left = size - pos;
        const std::uint64_t next =
            entry_size >= left ? size : std::min(size, pos + ((entry_size + 3) & ~std::uint64_t{3}));

        if (filter.may_hold(name_hash)) {
            if (auto found = replacements.find(name_hash); found != replacements.end()) {
                copy_run(pos);
                out.write(found->second);
                run_start = next;
            }
        }
        pos = next;
    }
    copy_run(size);
}

void replace_files_in_rdb(const std::filesystem::path& rdb_file, const idrk_struct& replacements) {
    auto backup_path = ensure_backup(rdb_file);
    file_source backup(backup_path);
    atomic_file output(rdb_file, backup_path);
    rewrite_rdb(backup, output, replacements);
    output.replace();
}

}  // namespace zorva
