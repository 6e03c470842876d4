// Reading one entry back out of a package: the entry header, the metadata
// (entry_size - cmp_size - 48 bytes) and the payload. A payload whose
// cmp_size equals its unc_size is stored as is; any other is a run of chunks,
// each a u16 zsize, a u64 not interpreted and zsize bytes that begin with one
// zlib stream, inflated until the content reaches unc_size.
#include "../coding/byte_order.hpp"
#include "../coding/cursor.hpp"
#include "../coding/read_window.hpp"
#include "entry_header.hpp"
#include "inflate.hpp"
#include "internal.hpp"
#include "layout.hpp"
#include "zorva_mod_lib/formats.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

namespace zorva {
namespace {

using detail::saturating_add;
using detail::saturating_mul;
constexpr std::size_t magic_size = layout::magic_size;
// Payloads are read through one reused window of this size.
constexpr std::size_t payload_window_size = std::size_t{1} << 20;

// The bytes found where the magic should be, for messages: printable ASCII as
// is, any other byte as \xNN.
std::string describe_found_magic(byte_view found) {
    if (found.size() < magic_size)
        return "only " + std::to_string(found.size()) + " bytes before the end of the file";
    static constexpr char digits[] = "0123456789abcdef";
    std::string text = "\"";
    for (std::uint8_t b : found.first(magic_size)) {
        if (b >= 0x20 && b < 0x7f && b != '"' && b != '\\') {
            text += static_cast<char>(b);
        } else {
            text += "\\x";
            text += digits[b >> 4];
            text += digits[b & 15];
        }
    }
    return text + "\"";
}

// Reads up to `count` bytes at `offset`; the caller has cut `count` to the
// bytes the source holds there, so the buffer never exceeds the file.
bytes read_present(const byte_source& source, std::uint64_t offset, std::uint64_t count) {
    if (count == 0) return {};
    bytes data(static_cast<std::size_t>(count));
    data.resize(source.read_at(offset, data));
    return data;
}

// The chunks from `payload_at`, within [payload_at, payload_end), each
// inflated by `inflate(data, made)` (which returns the bytes it made of the
// stream, or nothing for a stream cut short or damaged) until `unc_size`
// bytes are made. `where` names the entry in messages. One loop for the
// reader that holds the content and the one that streams it.
template <class Inflate>
std::uint64_t inflate_chunks_with(const byte_source& package, std::uint64_t payload_at, std::uint64_t payload_end,
                                  std::uint64_t unc_size, const std::string& where, Inflate&& inflate) {
    // The window never exceeds the payload by much: a short payload in a long
    // file costs a small buffer. It holds at least one whole chunk.
    constexpr std::size_t whole_chunk = layout::chunk_header_size + layout::chunk_data_max;
    const auto capacity = static_cast<std::size_t>(
        std::min<std::uint64_t>(payload_window_size, std::max<std::uint64_t>(payload_end - payload_at, whole_chunk)));
    detail::read_window window(package, capacity, capacity);
    // The bytes [pos, pos + n), cut at the payload's end.
    const auto payload = [&](std::uint64_t pos, std::size_t n) -> byte_view {
        if (pos >= payload_end) return {};
        return window.view(pos, static_cast<std::size_t>(std::min<std::uint64_t>(n, payload_end - pos)));
    };
    std::uint64_t made = 0;
    std::uint64_t pos = payload_at;
    while (made < unc_size) {
        const auto chunk = [&] { return where + ": chunk at offset " + std::to_string(pos); };
        const byte_view head = payload(pos, layout::chunk_header_size);
        if (head.empty())
            throw error(error_kind::damaged_file, chunk() + ": the payload ends here with " + std::to_string(made) + " of unc_size " +
                        std::to_string(unc_size) + " bytes inflated");
        if (head.size() < layout::chunk_header_size)
            throw error(error_kind::damaged_file, chunk() + ": chunk header cut short (" + std::to_string(head.size()) + " of " +
                        std::to_string(layout::chunk_header_size) + " bytes)");
        const std::uint16_t zsize = decode_chunk_header(head.first<layout::chunk_header_size>()).zsize;
        const byte_view data = payload(pos + layout::chunk_header_size, zsize);
        const std::optional<std::uint64_t> inflated = inflate(data, made);
        if (!inflated) {
            std::string detail = "zsize " + std::to_string(zsize);
            if (data.size() < zsize)
                detail += ", of which " + std::to_string(data.size()) + " lie before the payload's end";
            throw error(error_kind::damaged_file, chunk() + ": zlib stream cut short or damaged (" + detail + ")");
        }
        made += *inflated;
        pos += layout::chunk_header_size + zsize;
    }
    return made;
}

// Inflates the chunks into memory, the content held whole.
bytes inflate_chunks(const byte_source& package, std::uint64_t payload_at, std::uint64_t payload_end,
                     std::uint64_t unc_size, const std::string& where, void (*prepare_content)(void*, std::size_t)) {
    bytes out;
    if (unc_size == 0) return out;
    // The reservation follows the payload's bytes, never a header's sizes
    // alone: a damaged entry may claim up to 1032 times its payload, and a
    // run of damaged chunks must not cost that much memory before it fails.
    // Ordinary contents compress far less than 16 to 1 and fit at once;
    // others grow the vector as they inflate.
    constexpr std::uint64_t reserve_ratio = 16;
    out.reserve(static_cast<std::size_t>(
        std::min({unc_size, saturating_mul(reserve_ratio, payload_end - payload_at),
                  static_cast<std::uint64_t>(out.max_size())})));
    // Fresh memory costs a page fault per 4 KiB at first touch; huge pages
    // cut that for large contents.
    if (prepare_content && out.capacity() >= (std::size_t{4} << 20)) prepare_content(out.data(), out.capacity());
    zlib_inflater inflater;
    // out holds scratch room past the content made so far.
    const std::uint64_t made =
        inflate_chunks_with(package, payload_at, payload_end, unc_size, where, [&](byte_view data, std::uint64_t so_far) {
            const auto at = static_cast<std::size_t>(so_far);
            const auto n = inflater.inflate_zlib_stream(data, out, at, static_cast<std::size_t>(unc_size - so_far));
            return n ? std::optional<std::uint64_t>(*n) : std::nullopt;
        });
    out.resize(static_cast<std::size_t>(made));
    return out;
}

// A compressed entry's unc_size more than deflate can make of the bytes left
// in the file is refused before anything is inflated.
void refuse_impossible_unc_size(const std::string& where, std::uint64_t unc_size, std::uint64_t left) {
    if (unc_size > saturating_mul(max_inflate_ratio, left))
        throw error(error_kind::damaged_file, where + ": unc_size " + std::to_string(unc_size) + " is more than " +
                    std::to_string(max_inflate_ratio) + " times the " + std::to_string(left) +
                    " bytes left in the file after the metadata");
}

}  // namespace

std::array<std::uint8_t, chunk_header_size> encode_chunk_header(const chunk_header& header) {
    std::array<std::uint8_t, chunk_header_size> raw{};
    detail::encode_u16(raw.data(), header.zsize);
    detail::encode_u64(raw.data() + 2, header.unused);
    return raw;
}

chunk_header decode_chunk_header(std::span<const std::uint8_t, chunk_header_size> raw) {
    return {detail::decode_u16(raw.data()), detail::decode_u64(raw.data() + 2)};
}

namespace detail {

error negative_metadata_length(const std::string& where, const idrk_header& header) {
    return error(error_kind::damaged_file, where + ": entry_size " + std::to_string(header.entry_size) +
                                               " is less than cmp_size " + std::to_string(header.cmp_size()) +
                                               " + 48, so the metadata length would be negative");
}

package_entry_layout require_entry_layout(const byte_source& source, const package_entry_info& entry) {
    const std::optional<package_entry_layout> layout = lay_out_package_entry(entry.header);
    if (!layout) throw negative_metadata_length(source.name() + ": entry at offset " + std::to_string(entry.offset), entry.header);
    return *layout;
}

error entry_cut_short(const byte_source& source, const package_entry_info& entry, std::uint64_t present) {
    return error(error_kind::damaged_file, source.name() + ": entry at offset " + std::to_string(entry.offset) +
                 ": cut short by the end of the file (" + std::to_string(present) + " of " +
                 std::to_string(entry.header.unc_size()) + " content bytes)");
}

error metadata_cut_short(const byte_source& source, const package_entry_info& entry, std::uint64_t present) {
    return error(error_kind::damaged_file, source.name() + ": entry at offset " + std::to_string(entry.offset) +
                 ": metadata cut short by the end of the file (" + std::to_string(present) + " of " +
                 std::to_string(entry.metadata_size()) + " metadata bytes)");
}

}  // namespace detail

namespace {

// The metadata bytes of `entry`, whose parts lie as `layout` says. The whole
// header was read, so its end lies within the file. Refuses metadata cut
// short by the end of the file, before anything is allocated for it.
bytes read_entry_metadata(const byte_source& source, const package_entry_info& entry, const package_entry_layout& layout) {
    const std::uint64_t size = source.size();
    const std::uint64_t metadata_at = layout.metadata_at(entry.offset);
    if (layout.metadata_size > size - metadata_at) throw detail::metadata_cut_short(source, entry, size - metadata_at);
    bytes metadata = read_present(source, metadata_at, layout.metadata_size);
    if (metadata.size() != layout.metadata_size) throw detail::metadata_cut_short(source, entry, metadata.size());
    return metadata;
}

}  // namespace

namespace detail {

// A stored entry's content copied to `out` through `piece`, without holding
// the content: the same bytes read_fdata_entry gives, and the same refusals.
// Returns the entry's metadata bytes.
bytes copy_stored_entry(const byte_source& source, const package_entry_info& entry, byte_sink& out, bytes& piece) {
    const package_entry_layout layout = require_entry_layout(source, entry);
    bytes metadata = read_entry_metadata(source, entry, layout);
    const std::uint64_t content_size = entry.header.unc_size();
    const std::uint64_t content_at = layout.payload_at(entry.offset);
    const std::uint64_t size = source.size();
    if (content_size > size - content_at) throw entry_cut_short(source, entry, size - content_at);
    for (std::uint64_t done = 0; done < content_size;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), content_size - done));
        const std::size_t got = source.read_at(content_at + done, std::span<std::uint8_t>(piece.data(), want));
        if (got == 0) throw entry_cut_short(source, entry, done);
        out.write(byte_view(piece.data(), got));
        done += got;
    }
    return metadata;
}

}  // namespace detail

fdata_entry_head read_fdata_entry_head(const byte_source& package, std::uint64_t offset) {
    const std::uint64_t size = package.size();
    std::array<std::uint8_t, idrk_header_size> raw{};
    const std::size_t got = offset < size ? package.read_at(offset, raw) : 0;
    const byte_view found(raw.data(), got);
    const auto where = [&] { return package.name() + ": entry at offset " + std::to_string(offset); };
    if (got < magic_size || !std::equal(idrk_magic.begin(), idrk_magic.end(), raw.begin()))
        throw error(error_kind::damaged_file, where() + ": expected \"IDRK0000\", found " + describe_found_magic(found));
    if (got < idrk_header_size)
        throw error(error_kind::damaged_file, where() + ": header cut short by the end of the file (" + std::to_string(got) + " of " +
                    std::to_string(idrk_header_size) + " bytes)");
    fdata_entry_head head;
    head.offset = offset;
    head.header = detail::decode_entry_header(raw);
    const std::optional<package_entry_layout> layout = lay_out_package_entry(head.header);
    if (!layout) throw detail::negative_metadata_length(where(), head.header);
    head.layout = *layout;
    head.whole = head.header.entry_size <= size - offset;  // offset < size: the header was read
    return head;
}

bytes read_fdata_entry_metadata(const byte_source& package, const fdata_entry_head& head) {
    return read_entry_metadata(package, {head.offset, head.header}, head.layout);
}

fdata_file read_fdata_entry(const byte_source& package, std::uint64_t offset,
                            void (*prepare_content)(void* data, std::size_t size)) {
    const std::string where = package.name() + ": entry at offset " + std::to_string(offset);
    const std::uint64_t size = package.size();
    const fdata_entry_head head = read_fdata_entry_head(package, offset);
    const idrk_header& header = head.header;
    const package_entry_layout& layout = head.layout;
    const std::uint64_t cmp_size = header.cmp_size();
    const std::uint64_t unc_size = header.unc_size();

    // Metadata and payload cut short by the end of the file yield the bytes
    // that are there.
    fdata_file entry;
    const std::uint64_t metadata_at = layout.metadata_at(offset);  // within the file: the header was read whole
    const std::uint64_t metadata_size = layout.metadata_size;
    const std::uint64_t metadata_present = std::min(metadata_size, size - metadata_at);
    entry.f_metadata = read_present(package, metadata_at, metadata_present);
    const std::uint64_t payload_at = metadata_at + metadata_present;
    const std::uint64_t left = size - payload_at;

    if (cmp_size == unc_size) {
        // After cut-short metadata nothing is left: the payload comes back empty.
        entry.unc_data = read_present(package, payload_at, std::min(unc_size, left));
    } else {
        refuse_impossible_unc_size(where, unc_size, left);
        // The chunks end with the entry (or the file): the next entry's bytes
        // are never read as chunks.
        const std::uint64_t payload_end = std::min(saturating_add(offset, header.entry_size), size);
        entry.unc_data = inflate_chunks(package, payload_at, payload_end, unc_size, where, prepare_content);
    }
    entry.filename = make_fdata_entry_filename(header.name_hash, header.tkid_hash);
    entry.header = header;
    entry.whole = head.whole;
    return entry;
}

fdata_entry_read read_fdata_entry_to(const byte_source& package, std::uint64_t offset, byte_sink& content) {
    return read_fdata_entry_to(package, read_fdata_entry_head(package, offset), content);
}

fdata_entry_read read_fdata_entry_to(const byte_source& package, const fdata_entry_head& head, byte_sink& content) {
    const std::uint64_t offset = head.offset;
    const idrk_header& header = head.header;
    const package_entry_layout& layout = head.layout;
    const std::string where = package.name() + ": entry at offset " + std::to_string(offset);
    const package_entry_info info{offset, header};
    const std::uint64_t size = package.size();
    fdata_entry_read entry;
    entry.header = header;
    entry.whole = head.whole;
    if (!info.compressed()) {
        // One reused piece of at most 1 MiB, never more than the content.
        bytes piece(static_cast<std::size_t>(std::clamp<std::uint64_t>(header.unc_size(), 1, payload_window_size)));
        entry.f_metadata = detail::copy_stored_entry(package, info, content, piece);
        entry.size = header.unc_size();
        return entry;
    }
    entry.f_metadata = read_entry_metadata(package, info, layout);
    const std::uint64_t payload_at = layout.payload_at(offset);
    const std::uint64_t unc_size = header.unc_size();
    refuse_impossible_unc_size(where, unc_size, size - payload_at);
    const std::uint64_t payload_end = std::min(saturating_add(offset, header.entry_size), size);
    if (unc_size == 0) return entry;
    zlib_inflater inflater;
    entry.size = inflate_chunks_with(package, payload_at, payload_end, unc_size, where, [&](byte_view data, std::uint64_t made) {
        return inflater.inflate_zlib_stream_to(
            data, content, static_cast<std::size_t>(std::min<std::uint64_t>(unc_size - made, SIZE_MAX)));
    });
    return entry;
}

}  // namespace zorva
