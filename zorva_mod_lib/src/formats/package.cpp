// Packages: a 16-byte header ("PDRK0000", u32 header length 16, u32 total
// size) followed by entries. Each entry is an entry header, metadata
// (entry_size - cmp_size - 48 bytes) and a payload of cmp_size bytes.
#include "../coding/byte_order.hpp"
#include "../coding/cursor.hpp"
#include "../coding/key_table.hpp"
#include "../coding/read_window.hpp"
#include "entry_header.hpp"
#include "internal.hpp"
#include "zorva_mod_lib/mod_maker.hpp"
#include "layout.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

namespace zorva {
namespace {

constexpr std::uint64_t u32_max = 0xffffffffu;

// Headers are read through a window: entries that follow each other closely
// share one read, and a large payload is jumped over with a read of just the
// next header's neighbourhood. In the scan, a package of small entries has
// its next block read ahead on another thread while one is walked; a window
// of 256 KiB keeps both blocks in the second-level cache.
constexpr std::size_t scan_window_size = 256 * 1024;
constexpr std::size_t scan_jump_read = 512;

}  // namespace

namespace detail {

std::string description_name(const mod_data& mod) { return mod.source.empty() ? "mod_data" : shown_name(mod.source); }

bytes create_fdata_idrk_head_named(std::uint64_t content_size, const file_metadata& metadata, const std::string& context) {
    idrk_header header;
    header.magic = idrk_magic;
    header.entry_size = idrk_header_size + metadata.f_extradata.size() + content_size;
    header.second_size = content_size;
    header.third_size = content_size;
    header.name_hash = static_cast<std::uint32_t>(to_field_value(metadata.name_hash, u32_max, context + ".name_hash"));
    header.tkid_hash = static_cast<std::uint32_t>(to_field_value(metadata.tkid_hash, u32_max, context + ".tkid_hash"));
    bytes head;
    head.reserve(idrk_header_size + metadata.f_extradata.size());
    detail::put_bytes(head, pack_idrk_header(header));
    detail::put_bytes(head, metadata.f_extradata);
    return head;
}

bytes create_fdata_idrk_named(byte_view filedata, const file_metadata& metadata, const std::string& context) {
    bytes entry = create_fdata_idrk_head_named(filedata.size(), metadata, context);
    entry.reserve(entry.size() + filedata.size());
    detail::put_bytes(entry, filedata);
    return entry;
}

}  // namespace detail

bytes create_empty_fdata() {
    const auto header = encode_fdata_header({layout::fdata_header_length, layout::fdata_header_length});
    return bytes(header.begin(), header.end());
}

bytes create_fdata_idrk(byte_view filedata, const file_metadata& metadata) {
    return detail::create_fdata_idrk_named(filedata, metadata, "file_metadata");
}

bytes append_to_fdata(byte_view fdata, byte_view filedata, const file_metadata& metadata) {
    // The old header is not read: it is rebuilt from the lengths.
    const byte_view existing =
        fdata.size() > layout::fdata_header_size ? fdata.subspan(layout::fdata_header_size) : byte_view{};
    const package_entry_size added{metadata.f_extradata.size(), filedata.size()};
    const std::uint64_t total = compute_package_size({&added, 1}, existing.size());
    memory_sink result;
    if (total <= layout::fdata_max_size) result.reserve(static_cast<std::size_t>(total));
    fdata_writer writer(result, total);
    writer.carry_entries(existing);
    writer.begin_entry(metadata, filedata.size(), "file_metadata");
    writer.write_content(filedata);
    writer.finish();
    return result.data();
}

namespace {

// The package's size up to the end of `entry`, from its size up to the
// entry's start. The sums saturate rather than wrap: a size only has to be
// compared with the u32 limit, never to fall below it.
std::uint64_t add_entry_size(std::uint64_t total, const package_entry_size& entry) {
    for (const std::uint64_t part : {std::uint64_t{idrk_header_size}, entry.metadata, entry.content})
        total = detail::saturating_add(total, part);
    return total;
}

}  // namespace

std::uint64_t compute_package_size(std::span<const package_entry_size> entries, std::uint64_t carried) {
    std::uint64_t total = detail::saturating_add(layout::fdata_header_size, carried);
    for (const auto& entry : entries) total = add_entry_size(total, entry);
    return total;
}

std::optional<std::size_t> find_entry_over_package_limit(std::span<const package_entry_size> entries,
                                                         std::uint64_t carried) {
    std::uint64_t total = detail::saturating_add(layout::fdata_header_size, carried);
    for (std::size_t i = 0; i < entries.size(); ++i) {
        total = add_entry_size(total, entries[i]);
        if (total > layout::fdata_max_size) return i;
    }
    return std::nullopt;
}

// ---------------------------------------------------------------------------
// The writer.

fdata_writer::fdata_writer(byte_sink& out, std::uint64_t total_size) : out_(out), total_(total_size) {
    if (total_size > layout::fdata_max_size)
        throw error(error_kind::usage, "package of " + std::to_string(total_size) +
                                           " bytes cannot be built: its total size exceeds 4294967295");
    if (total_size < layout::fdata_header_size)
        throw error(error_kind::usage, "package of " + std::to_string(total_size) +
                                           " bytes cannot be built: the package header alone takes 16");
    out_.write(encode_fdata_header({layout::fdata_header_length, static_cast<std::uint32_t>(total_size)}));
    written_ = layout::fdata_header_size;
}

void fdata_writer::make_room(std::uint64_t count) {
    if (count > total_ - written_)
        throw error(error_kind::usage, "package of " + std::to_string(total_) + " bytes: " + std::to_string(count) +
                                           " more bytes at offset " + std::to_string(written_) + " would exceed its total size");
}

void fdata_writer::carry_entries(byte_view entries) {
    if (content_left_ != 0)
        throw error(error_kind::usage, "entries carried over at offset " + std::to_string(written_) + ": " +
                                           std::to_string(content_left_) + " content bytes of the entry before are still to come");
    make_room(entries.size());
    out_.write(entries);
    written_ += entries.size();
}

void fdata_writer::begin_entry(const file_metadata& metadata, std::uint64_t content_size, const std::string& context) {
    if (content_left_ != 0)
        throw error(error_kind::usage, context + ": a package entry begins while " + std::to_string(content_left_) +
                                           " content bytes of the one before are still to come");
    const bytes head = detail::create_fdata_idrk_head_named(content_size, metadata, context);
    const std::uint64_t room = total_ - written_;
    if (content_size > room || head.size() > room - content_size)
        throw error(error_kind::usage, context + ": package of " + std::to_string(total_) + " bytes: an entry of " +
                                           std::to_string(head.size()) + " header and metadata bytes and " +
                                           std::to_string(content_size) + " content bytes at offset " +
                                           std::to_string(written_) + " would exceed its total size");
    out_.write(head);
    written_ += head.size();
    content_left_ = content_size;
}

void fdata_writer::write_content(byte_view piece) {
    if (piece.size() > content_left_)
        throw error(error_kind::usage, "package entry content at offset " + std::to_string(written_) + ": " +
                                           std::to_string(piece.size()) + " bytes given where " +
                                           std::to_string(content_left_) + " were announced");
    out_.write(piece);
    written_ += piece.size();
    content_left_ -= piece.size();
}

void fdata_writer::finish() {
    if (content_left_ != 0 || written_ != total_)
        throw error(error_kind::usage, "package of " + std::to_string(total_) + " bytes ended after " +
                                           std::to_string(written_) + " (" + std::to_string(content_left_) +
                                           " content bytes of its last entry missing)");
}

// ---------------------------------------------------------------------------
// The walk.

package_walker::package_walker(const byte_source& package)
    : source_(package),
      size_(package.size()),
      window_(std::make_unique<detail::read_window>(package, scan_window_size, scan_jump_read)),
      pos_(layout::fdata_header_size) {}

package_walker::~package_walker() = default;

namespace {

// The step's refusals, out of the way of the loop that rarely takes them.
[[noreturn, gnu::cold, gnu::noinline]] void refuse_step(const byte_source& source, std::uint64_t pos,
                                                       std::uint64_t offset, std::size_t got, bool magic) {
    if (magic)
        throw error(error_kind::damaged_file, source.name() + ": entry at offset " + std::to_string(offset) +
                                                  ": header cut short by the end of the file (" +
                                                  std::to_string(got) + " of 48 bytes)");
    throw error(error_kind::damaged_file, source.name() + ": no entry found from offset " + std::to_string(pos) +
                                              " to the end of the file (searched for \"IDRK0000\" in steps of 4 bytes)");
}

[[noreturn, gnu::cold, gnu::noinline]] void refuse_empty(const byte_source& source, std::uint64_t offset) {
    throw error(error_kind::damaged_file,
                source.name() + ": entry at offset " + std::to_string(offset) + " has entry_size 0");
}

[[noreturn, gnu::cold, gnu::noinline]] void refuse_unreadable(const byte_source& source, const package_entry_info& entry) {
    throw detail::negative_metadata_length(source.name() + ": entry at offset " + std::to_string(entry.offset), entry.header);
}

[[noreturn, gnu::cold, gnu::noinline]] void refuse_unusable(const std::string& unusable) {
    throw error(error_kind::description, unusable);
}

// One step of the package walk: the entry at or after `pos`, found by
// searching in steps of 4 bytes for the magic; `pos` moves past it. The
// walker and the scan both step with it, so the walk is written once and the
// scan's loop keeps it inline.
[[gnu::always_inline]] inline bool step_package(detail::read_window& window, const byte_source& source,
                                                std::uint64_t size, std::uint64_t& pos, package_entry_info& entry) {
    if (pos >= size) return false;
    // Fill whose length is a multiple of 4 is stepped over, any other hides
    // the entry behind it.
    const auto is_magic = [](byte_view raw) {
        return raw.size() >= layout::magic_size && std::memcmp(raw.data(), idrk_magic.data(), layout::magic_size) == 0;
    };
    std::uint64_t offset = pos;
    byte_view raw = window.view(offset, idrk_header_size);
    if (!is_magic(raw)) [[unlikely]] {
        while (!is_magic(raw) && offset + layout::magic_size < size) {
            offset += layout::fdata_search_step;
            raw = window.view(offset, layout::magic_size);
        }
        if (raw.size() < idrk_header_size) raw = window.view(offset, idrk_header_size);
    }
    if (raw.size() < idrk_header_size) [[unlikely]]
        refuse_step(source, pos, offset, raw.size(), is_magic(raw));
    entry.offset = offset;
    entry.header = detail::decode_entry_header(raw.first<idrk_header_size>());
    if (entry.header.entry_size == 0) [[unlikely]]
        refuse_empty(source, offset);
    // Positions never wrap: an entry that claims more than is left ends the walk.
    pos = entry.header.entry_size >= size - offset ? size : offset + entry.header.entry_size;
    return true;
}

// A package begins with its 16-byte header: "PDRK0000", the header length
// and the total size. A file that is shorter, that begins otherwise (an error
// page saved under the package's name, say) or that is shorter than the
// total size its header gives (a download cut short) is not a package: the
// scan refuses it rather than find none of the listed files in it.
void require_package_header(detail::read_window& window, const byte_source& source, std::uint64_t size) {
    const byte_view raw = window.view(0, layout::fdata_header_size);
    if (raw.size() < layout::fdata_header_size)
        throw error(error_kind::damaged_file, source.name() + ": not a package: " + std::to_string(size) +
                                                  " bytes, shorter than the 16-byte package header");
    const auto header = decode_fdata_header(raw);
    if (!header)
        throw error(error_kind::damaged_file, source.name() + ": not a package: it does not begin with \"PDRK0000\"");
    if (header->total_size > size)
        throw error(error_kind::damaged_file, source.name() + ": cut short: its header gives " +
                                                  std::to_string(header->total_size) + " bytes, the file has " +
                                                  std::to_string(size));
}

}  // namespace

bool package_walker::next(package_entry_info& entry) { return step_package(*window_, source_, size_, pos_, entry); }

std::uint64_t package_entry_info::metadata_size() const {
    const auto layout = lay_out_package_entry(header);
    return layout ? layout->metadata_size : 0;
}

// ---------------------------------------------------------------------------
// The package header and the entry's layout.

std::array<std::uint8_t, fdata_header_size> encode_fdata_header(const fdata_header& header) {
    std::array<std::uint8_t, fdata_header_size> raw{};
    std::copy(fdata_magic.begin(), fdata_magic.end(), raw.begin());
    detail::encode_u32(raw.data() + layout::magic_size, header.header_length);
    detail::encode_u32(raw.data() + layout::magic_size + 4, header.total_size);
    return raw;
}

std::optional<fdata_header> decode_fdata_header(byte_view raw) {
    if (raw.size() < fdata_header_size || !std::equal(fdata_magic.begin(), fdata_magic.end(), raw.begin()))
        return std::nullopt;
    fdata_header header;
    header.header_length = detail::decode_u32(raw.data() + layout::magic_size);
    header.total_size = detail::decode_u32(raw.data() + layout::magic_size + 4);
    return header;
}

std::optional<fdata_header> read_fdata_header(const byte_source& package) {
    std::array<std::uint8_t, fdata_header_size> raw{};
    const std::size_t got = package.read_at(0, raw);
    return decode_fdata_header(byte_view(raw).first(got));
}

std::optional<package_entry_layout> lay_out_package_entry(const idrk_header& header) {
    const std::uint64_t cmp_size = header.cmp_size();
    if (cmp_size > header.entry_size || header.entry_size - cmp_size < idrk_header_size) return std::nullopt;
    return package_entry_layout{header.entry_size - cmp_size - idrk_header_size, cmp_size};
}

// ---------------------------------------------------------------------------
// The scan.

idrk_struct detail::scan_fdata(const byte_source& package, const mod_data& mod, std::int64_t fdata_index) {
    const std::string description = detail::description_name(mod);

    // Name hash -> the first element of "files" that lists it. An element
    // whose "name_hash" is not a u32 integer matches no entry; one without
    // "name_hash", or with true or false, fails once there is an entry to compare.
    detail::key_table listed(mod.files.size());
    std::size_t listed_count = 0;
    std::string unusable;
    for (std::size_t i = 0; i < mod.files.size(); ++i) {
        const auto& value = mod.files[i].name_hash;
        const auto context = [&] { return description + ": files[" + std::to_string(i) + "].name_hash"; };
        if (!value) {
            if (unusable.empty()) unusable = context() + ": missing";
            continue;
        }
        if (value->type() == listed_value::kind::boolean) {
            if (unusable.empty()) unusable = context() + ": expected an integer, found " + value->text();
            continue;
        }
        const std::optional<std::uint64_t> hash = value->within(u32_max);
        if (!hash) continue;
        listed.try_add(static_cast<std::uint32_t>(*hash), static_cast<std::uint32_t>(i));
        ++listed_count;
    }

    detail::read_window window(package, scan_window_size, scan_jump_read, /*read_ahead=*/true);
    const std::uint64_t size = window.size();
    require_package_header(window, package, size);
    std::uint64_t pos = layout::fdata_header_size;
    // The scan only notes where each listed file's entry is; the records are
    // built afterwards, in name-hash order, straight into the map. Building
    // them in the loop, and a tree insert per hit, would cost cache misses in
    // the description and down the tree, which the streaming scan keeps
    // pushing out of the cache. One slot per element of "files", indexed by
    // the element that lists the name hash: a later entry of the same name
    // hash overwrites the slot (the last one wins), so the memory follows the
    // description, never the number of entries in the package. The slot
    // keeps the name hash too: ordering the slots then reads neither the
    // description nor the package again.
    struct hit {
        std::uint64_t offset = 0;
        std::uint64_t unc_size = 0;
        std::uint32_t name_hash = 0;
        bool found = false;
    };
    std::vector<hit> hits(listed_count == 0 ? 0 : mod.files.size());
    package_entry_info entry;
    while (step_package(window, package, size, pos, entry)) {
        if (!unusable.empty()) [[unlikely]]
            refuse_unusable(unusable);
        const auto listed_at = listed.find(entry.header.name_hash);
        if (!listed_at) continue;  // not listed: by far the most common case in a large package
        // An entry whose entry_size is less than cmp_size + 48 cannot be
        // read (the entry reader refuses it): the installer does not point
        // the game at it.
        if (!lay_out_package_entry(entry.header)) [[unlikely]]
            refuse_unreadable(package, entry);
        hits[*listed_at] = hit{entry.offset, entry.header.unc_size(), entry.header.name_hash, true};
    }
    struct found_file {
        std::uint32_t name_hash;
        std::uint32_t index;  // in "files"
    };
    std::vector<found_file> order;
    order.reserve(listed_count);
    for (std::size_t i = 0; i < hits.size(); ++i)
        if (hits[i].found) order.push_back({hits[i].name_hash, static_cast<std::uint32_t>(i)});
    std::sort(order.begin(), order.end(), [](const found_file& a, const found_file& b) { return a.name_hash < b.name_hash; });
    idrk_struct found;
    for (const found_file& f : order) {
        const hit& h = hits[f.index];
        auto context = [&] { return description + ": files[" + std::to_string(f.index) + "]"; };
        found.emplace_hint(found.end(), f.name_hash,
                           detail::create_rdb_idrk_named(h.unc_size, mod.files[f.index], fdata_index, h.offset, context));
    }
    return found;
}

std::optional<std::uint64_t> find_package_entry(const byte_source& package, std::uint32_t name_hash) {
    std::optional<std::uint64_t> found;
    walk_package(package, [&](const package_entry_info& entry) {
        if (entry.header.name_hash != name_hash) return true;
        found = entry.offset;
        return false;
    });
    return found;
}

}  // namespace zorva
