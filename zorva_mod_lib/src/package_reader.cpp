// Reading one entry back out of a package: the entry header, the metadata
// (entry_size - cmp_size - 48 bytes) and the payload. A payload whose
// cmp_size equals its unc_size is stored as is; any other is a run of chunks,
// each a u16 zsize, a u64 not interpreted and zsize bytes that begin with one
// zlib stream, inflated until the content reaches unc_size.
#include "zorva_mod_lib/zorva_mod_lib.hpp"

#include "coding.hpp"
#include "format.hpp"
#include "file_system.hpp"
#include "inflate.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

namespace zorva {
namespace {

// Type hash -> file-name extension.
constexpr std::array<std::pair<std::uint32_t, std::string_view>, 47> tkid_table{{
    {198204199u, "mit"},         {221529933u, "srst"},        {392252149u, "g1mx"},
    {534555200u, "kidstask"},    {547791035u, "kidsobjdb"},   {666653879u, "rigbin"},
    {1291911852u, "g1em"},       {1326895343u, "kts"},        {1364423323u, "mtl"},
    {1416858742u, "g1co"},       {1436133969u, "kscl"},       {1446764273u, "g1m"},
    {1457053402u, "sid"},        {1547588668u, "swg"},        {1873352305u, "g1a"},
    {1970489312u, "bpo"},        {2020461956u, "g1n"},        {2043094210u, "g1p"},
    {2077042591u, "g1s"},        {2629018806u, "oidex"},      {2686968939u, "mov"},
    {2832762214u, "g1cox"},      {2948515340u, "g1t"},        {2962740255u, "g1e"},
    {2963359028u, "sgcbin"},     {2976059217u, "kidsrender"}, {3151208237u, "srsa"},
    {3153704093u, "grp"},        {3189001080u, "ktid"},       {3211481799u, "name"},
    {3623124913u, "efpl"},       {3687543977u, "oid"},        {4060996663u, "texinfo"},
    {448006888u, "oid"},         {1458562140u, "grp"},        {3869492155u, "oidex"},
    {2386143799u, "ktid"},       {3007350298u, "mtl"},        {3980460688u, "kts"},
    {2190760516u, "lsqtree"},    {4046996975u, "sclshape"},   {1529442556u, "ktf2"},
    {850170883u, "g1fpose"},     {322776123u, "sid"},         {734792706u, "g1frani"},
    {1841131174u, "mit"},        {442695933u, "g1es"},
}};

constexpr std::size_t magic_size = 8;
constexpr std::size_t chunk_data_max = 0xffff;  // zsize is a u16
constexpr std::size_t payload_buffer_size = layout::chunk_header_size + chunk_data_max;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    return a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a ? std::numeric_limits<std::uint64_t>::max()
                                                                        : a * b;
}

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

// Forward-only reader of a compressed payload through one buffer that holds a
// whole chunk: each refill keeps the unread bytes and reads on from where the
// last read ended, never past the payload's end.
class payload_reader {
public:
    payload_reader(const byte_source& source, std::uint64_t begin, std::uint64_t end)
        : source_(source),
          end_(end),
          buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(payload_buffer_size)),
          base_(begin) {}

    // The bytes [pos, pos + n), cut at the payload's end; n is at most the
    // buffer's size and `pos` never lies before the previous call's.
    byte_view view(std::uint64_t pos, std::size_t n) {
        if (pos >= end_) return {};
        n = static_cast<std::size_t>(std::min<std::uint64_t>(n, end_ - pos));
        const std::uint64_t skip = pos - base_;
        if (skip >= filled_) {
            filled_ = 0;
        } else if (filled_ - skip < n) {
            std::memmove(buffer_.get(), buffer_.get() + skip, filled_ - static_cast<std::size_t>(skip));
            filled_ -= static_cast<std::size_t>(skip);
        } else {
            return byte_view(buffer_.get() + skip, n);
        }
        base_ = pos;
        if (filled_ < n) {
            const std::uint64_t read_from = base_ + filled_;
            const auto want = static_cast<std::size_t>(
                std::min<std::uint64_t>(payload_buffer_size - filled_, end_ - read_from));
            filled_ += source_.read_at(read_from, std::span<std::uint8_t>(buffer_.get() + filled_, want));
        }
        return byte_view(buffer_.get(), std::min(n, filled_));
    }

private:
    const byte_source& source_;
    std::uint64_t end_;
    std::unique_ptr<std::uint8_t[]> buffer_;
    std::uint64_t base_;  // the offset of buffer_[0]
    std::size_t filled_ = 0;
};

// Inflates the chunks from `payload_at` until `unc_size` bytes are made,
// within [payload_at, payload_end). `where` names the entry in messages.
bytes inflate_chunks(const byte_source& package, std::uint64_t payload_at, std::uint64_t payload_end,
                     std::uint64_t unc_size, const std::string& where) {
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
    if (out.capacity() >= (std::size_t{4} << 20)) platform::advise_huge_pages(out.data(), out.capacity());
    zlib_inflater inflater;
    payload_reader reader(package, payload_at, payload_end);
    std::size_t made = 0;  // out holds scratch room past the content made so far
    std::uint64_t pos = payload_at;
    while (made < unc_size) {
        const auto chunk = [&] { return where + ": chunk at offset " + std::to_string(pos); };
        const byte_view head = reader.view(pos, layout::chunk_header_size);
        if (head.empty())
            throw error(chunk() + ": the payload ends here with " + std::to_string(made) + " of unc_size " +
                        std::to_string(unc_size) + " bytes inflated");
        if (head.size() < layout::chunk_header_size)
            throw error(chunk() + ": chunk header cut short (" + std::to_string(head.size()) + " of " +
                        std::to_string(layout::chunk_header_size) + " bytes)");
        const std::uint16_t zsize = decode_u16(head.data());
        const byte_view data = reader.view(pos + layout::chunk_header_size, zsize);
        const auto inflated = inflater.inflate_zlib_stream(data, out, made, static_cast<std::size_t>(unc_size - made));
        if (!inflated) {
            std::string detail = "zsize " + std::to_string(zsize);
            if (data.size() < zsize)
                detail += ", of which " + std::to_string(data.size()) + " lie before the payload's end";
            throw error(chunk() + ": zlib stream cut short or damaged (" + detail + ")");
        }
        made += *inflated;
        pos += layout::chunk_header_size + zsize;
    }
    out.resize(made);
    return out;
}

}  // namespace

std::span<const std::pair<std::uint32_t, std::string_view>> list_tkid_extensions() { return tkid_table; }

std::string find_tkid_extension(std::uint32_t tkid_hash) {
    for (const auto& [hash, extension] : tkid_table) {
        if (hash == tkid_hash) return std::string(extension);
    }
    char text[16];
    const int length = std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(tkid_hash));
    return std::string(text, static_cast<std::size_t>(length));
}

std::string make_fdata_entry_filename(std::uint32_t name_hash, std::uint32_t tkid_hash) {
    return "0x" + format_hash_hex(name_hash) + "." + find_tkid_extension(tkid_hash);
}

fdata_file read_fdata_entry(const byte_source& package, std::uint64_t offset) {
    const std::string where = package.name() + ": entry at offset " + std::to_string(offset);
    const std::uint64_t size = package.size();

    std::array<std::uint8_t, idrk_header_size> raw{};
    const std::size_t got = offset < size ? package.read_at(offset, raw) : 0;
    const byte_view found(raw.data(), got);
    if (got < magic_size || !std::equal(idrk_magic.begin(), idrk_magic.end(), raw.begin()))
        throw error(where + ": expected \"IDRK0000\", found " + describe_found_magic(found));
    if (got < idrk_header_size)
        throw error(where + ": header cut short by the end of the file (" + std::to_string(got) + " of " +
                    std::to_string(idrk_header_size) + " bytes)");
    const idrk_header header = unpack_idrk_header(raw);
    const std::uint64_t cmp_size = header.second_size;
    const std::uint64_t unc_size = header.third_size;
    if (cmp_size > header.entry_size || header.entry_size - cmp_size < idrk_header_size)
        throw error(where + ": entry_size " + std::to_string(header.entry_size) + " is less than cmp_size " +
                    std::to_string(cmp_size) + " + 48, so the metadata length would be negative");

    // Metadata and payload cut short by the end of the file yield the bytes
    // that are there.
    fdata_file entry;
    const std::uint64_t metadata_at = offset + idrk_header_size;  // within the file: the header was read whole
    const std::uint64_t metadata_size = header.entry_size - cmp_size - idrk_header_size;
    const std::uint64_t metadata_present = std::min(metadata_size, size - metadata_at);
    entry.f_metadata = read_present(package, metadata_at, metadata_present);
    const std::uint64_t payload_at = metadata_at + metadata_present;
    const std::uint64_t left = size - payload_at;

    if (cmp_size == unc_size) {
        // After cut-short metadata nothing is left: the payload comes back empty.
        entry.unc_data = read_present(package, payload_at, std::min(unc_size, left));
    } else {
        if (unc_size > saturating_mul(max_inflate_ratio, left))
            throw error(where + ": unc_size " + std::to_string(unc_size) + " is more than " +
                        std::to_string(max_inflate_ratio) + " times the " + std::to_string(left) +
                        " bytes left in the file after the metadata");
        // The chunks end with the entry (or the file): the next entry's bytes
        // are never read as chunks.
        const std::uint64_t payload_end = std::min(saturating_add(offset, header.entry_size), size);
        entry.unc_data = inflate_chunks(package, payload_at, payload_end, unc_size, where);
    }
    entry.filename = make_fdata_entry_filename(header.name_hash, header.tkid_hash);
    return entry;
}

fdata_file read_fdata_file(const std::filesystem::path& fdata_filename, std::uint64_t offset) {
    const file_source package(fdata_filename);
    return read_fdata_entry(package, offset);
}

}  // namespace zorva
