/*
 * Builds binary records for the tests out of plain byte vectors, with no padding or host byte
 * order creeping in. Integers go through one little-endian appender, and the entry builders share
 * one 48-byte header writer. Size fields are worked out before or beside the bytes they describe,
 * so a change to a layout must change both. Finished entries can then be joined into a package or
 * an archive index, which copy them unchanged.
 */
#include "support/fixtures.hpp"

#include <algorithm>

namespace zorva::test {

namespace {

// Shifts out the lowest byte first, so the result doesn't depend on the host's byte order: 0x0401
// in two bytes gives 01 04. Bytes of `value` above `size` are dropped silently.
void append_le(bytes& out, std::uint64_t value, int size) {
    for (int i = 0; i < size; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void append_text(bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

}  // namespace

void append_u16(bytes& out, std::uint16_t value) { append_le(out, value, 2); }
void append_u32(bytes& out, std::uint32_t value) { append_le(out, value, 4); }
void append_u64(bytes& out, std::uint64_t value) { append_le(out, value, 8); }

bytes entry_header_bytes(const entry_header_fields& fields) {
    bytes out;
    append_text(out, "IDRK0000");
    append_u64(out, fields.entry_size);
    append_u64(out, fields.second_size);
    append_u64(out, fields.third_size);
    append_u32(out, fields.entry_type);
    append_u32(out, fields.name_hash);
    append_u32(out, fields.tkid_hash);
    append_u32(out, fields.flags);
    return out;
}

bytes make_package(const std::vector<bytes>& parts) {
    // Starts at 16 for the package header itself: 8 bytes of text and two u32 fields.
    std::uint64_t total = 16;
    for (const auto& p : parts) total += p.size();
    bytes out;
    append_text(out, "PDRK0000");
    append_u32(out, 16);
    append_u32(out, static_cast<std::uint32_t>(total));
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

bytes make_game_rdb_entry(std::uint32_t name_hash, std::uint64_t entry_size, bool fill, std::uint8_t pattern) {
    bytes entry = entry_header_bytes({.entry_size = entry_size,
                                      .second_size = 7,
                                      .third_size = 1234,
                                      .name_hash = name_hash,
                                      .tkid_hash = 0x0bd05b27,
                                      .flags = 0x11});
    // Starts at 48 because the header fills bytes 0 to 47. Each byte depends on its offset, modulo
    // 256, so with pattern 0x5a the first one is 0x8a.
    for (std::uint64_t i = 48; i < entry_size; ++i) entry.push_back(static_cast<std::uint8_t>(pattern + i));
    // The fill isn't counted in the header: an `entry_size` of 61 gives 64 bytes that still
    // declare 61.
    if (fill)
        while (entry.size() % 4 != 0) entry.push_back(0);
    return entry;
}

bytes make_game_rdb_entry_in_package(const game_file_entry& fields) {
    // The header takes 48 bytes and the locator 16, yet 61 is declared: the last three zero bytes
    // lie past `entry_size`, as fill to 64.
    bytes entry = entry_header_bytes({.entry_size = 61 + fields.extra.size(),
                                      .second_size = 7,
                                      .third_size = fields.file_size,
                                      .name_hash = fields.name_hash,
                                      .tkid_hash = fields.tkid_hash,
                                      .flags = 0x11});
    entry.insert(entry.end(), fields.extra.begin(), fields.extra.end());
    append_u16(entry, 0x0401);
    append_u32(entry, fields.package_offset);
    append_u32(entry, fields.package_entry_size);
    append_u16(entry, fields.package_number);
    append_u32(entry, 0);
    return entry;
}

bytes make_stored_zlib_stream(const bytes& data) {
    // The third byte opens the deflate block: final bit set, type stored.
    bytes out{0x78, 0x01, 0x01};
    append_u16(out, static_cast<std::uint16_t>(data.size()));
    // A stored block repeats its length as a one's complement, which inflaters check.
    append_u16(out, static_cast<std::uint16_t>(~data.size()));
    out.insert(out.end(), data.begin(), data.end());
    std::uint32_t a = 1, b = 0;
    for (std::uint8_t byte : data) {
        // Reducing at every step keeps both sums below 65521, so each fits its 16-bit half.
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    const std::uint32_t adler = (b << 16) | a;
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(adler >> shift));
    return out;
}

bytes make_compressed_package_entry(const bytes& content, std::uint32_t name_hash, std::uint32_t tkid_hash,
                                    const bytes& metadata, std::size_t piece, bytes (*compress)(const bytes&),
                                    std::uint8_t filler) {
    bytes chunks;
    // `piece` must be above 0 or the loop never advances. Content of 5000 bytes with the default
    // piece gives chunks of 4096 and 904; empty content gives none.
    for (std::size_t at = 0; at < content.size(); at += piece) {
        const auto end = content.begin() + static_cast<std::ptrdiff_t>(std::min(content.size(), at + piece));
        const bytes stream = compress(bytes(content.begin() + static_cast<std::ptrdiff_t>(at), end));
        // The compressed piece must fit in 16 bits; the stored form adds 11 bytes to it.
        append_u16(chunks, static_cast<std::uint16_t>(stream.size()));
        chunks.insert(chunks.end(), 8, filler);
        chunks.insert(chunks.end(), stream.begin(), stream.end());
    }
    bytes entry = entry_header_bytes({.entry_size = 48 + metadata.size() + chunks.size(),
                                      .second_size = chunks.size(),
                                      .third_size = content.size(),
                                      .name_hash = name_hash,
                                      .tkid_hash = tkid_hash});
    entry.insert(entry.end(), metadata.begin(), metadata.end());
    entry.insert(entry.end(), chunks.begin(), chunks.end());
    return entry;
}

bytes make_rdb(const std::vector<bytes>& entries) {
    bytes rdb;
    for (int i = 0; i < 32; ++i) rdb.push_back(static_cast<std::uint8_t>(0xa0 + i));
    // No fill is added between entries, so any alignment must already be in them.
    for (const auto& e : entries) rdb.insert(rdb.end(), e.begin(), e.end());
    return rdb;
}

bytes make_rdx(const std::vector<std::pair<int, std::uint32_t>>& records) {
    bytes rdx;
    for (auto [number, hash] : records) {
        append_u16(rdx, static_cast<std::uint16_t>(number));
        append_u16(rdx, 0xffff);
        append_u32(rdx, hash);
    }
    return rdx;
}

}  // namespace zorva::test
