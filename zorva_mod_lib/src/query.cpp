// Reading a data set's files for people and tools: Base64 out, the type table
// read backwards, entry file names parsed, and header-by-header walks over
// packages and archive indexes.
#include "coding.hpp"
#include "format.hpp"
#include "window_reader.hpp"

#include <cstring>

namespace zorva {
namespace {

// The walks read headers only: a small window that jumps over payloads for
// packages, a large one for the archive index, whose entries follow each
// other closely.
constexpr std::size_t package_window_size = 64 * 1024;
constexpr std::size_t package_jump_read = 512;
constexpr std::size_t index_window_size = std::size_t{1} << 20;

char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
    return true;
}

// Returns -1 for a character that is no hex digit, which callers must test before using the value
// as a digit.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = lower_ascii(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// "0x" + 1 to 8 hex digits (either case) as a number.
std::optional<std::uint32_t> parse_hex32(std::string_view text) {
    // The upper limit of 10 characters leaves at most eight digits, so the shifts below cannot
    // push a bit out of the 32-bit value.
    if (text.size() < 3 || text.size() > 10 || text[0] != '0' || lower_ascii(text[1]) != 'x') return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text.substr(2)) {
        const int digit = hex_value(c);
        if (digit < 0) return std::nullopt;
        // Each digit moves the earlier ones up by four bits: "0x1F" gives 1, then 1 * 16 + 15 =
        // 31.
        value = value << 4 | static_cast<std::uint32_t>(digit);
    }
    return value;
}

}  // namespace

std::string encode_base64(byte_view data) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    // Rounds up to whole groups of three, as padding fills the last one: 4 bytes need (4 + 2) / 3
    // * 4 = 8 characters.
    text.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const std::uint32_t bits = static_cast<std::uint32_t>(data[i]) << 16 | data[i + 1] << 8 | data[i + 2];
        // Takes six bits at a time from the top: the bytes of "Man" (0x4d616e) give 19, 22, 5 and
        // 46, hence "TWFu".
        for (int shift = 18; shift >= 0; shift -= 6) text += alphabet[(bits >> shift) & 63];
    }
    const std::size_t left = data.size() - i;
    // One byte left over makes two characters and "==", two make three and "=". The missing low
    // bits are zero, so "M" becomes "TQ==".
    if (left > 0) {
        std::uint32_t bits = static_cast<std::uint32_t>(data[i]) << 16;
        if (left == 2) bits |= static_cast<std::uint32_t>(data[i + 1]) << 8;
        text += alphabet[(bits >> 18) & 63];
        text += alphabet[(bits >> 12) & 63];
        text += left == 2 ? alphabet[(bits >> 6) & 63] : '=';
        text += '=';
    }
    return text;
}

// Several hashes can share one extension, so all matches are returned in table order: "mtl" gives
// 1364423323 and 3007350298.
std::vector<std::uint32_t> find_tkid_hashes(std::string_view extension) {
    std::vector<std::uint32_t> hashes;
    for (const auto& [hash, name] : list_tkid_extensions())
        if (equal_ignoring_case(name, extension)) hashes.push_back(hash);
    // A type outside the table is named by its hash in find_tkid_extension, so that form is
    // accepted back: "0x1f" gives 31. Any other unknown text returns an empty list.
    if (hashes.empty()) {
        if (auto value = parse_hex32(extension)) hashes.push_back(*value);
    }
    return hashes;
}

// Accepts a name with or without a copy number: "0x0000001f.2.g1m" gives name_hash 31, copy 2 and
// extension "g1m", while "0x0000001f.g1m" leaves copy at its default. The extension is not checked
// against the type table.
std::optional<entry_file_name> parse_entry_file_name(std::string_view filename) {
    // "0x" + exactly eight hex digits, then "."
    if (filename.size() < 12 || filename[10] != '.') return std::nullopt;
    const auto hash = parse_hex32(filename.substr(0, 10));
    if (!hash) return std::nullopt;
    entry_file_name parsed;
    parsed.name_hash = *hash;
    std::string_view rest = filename.substr(11);
    if (const auto dot = rest.find('.'); dot != std::string_view::npos) {
        const std::string_view copy = rest.substr(0, dot);
        // Nine digits at most keep the number within 999999999, which fits a 32-bit unsigned.
        // Refusing a leading zero rules out "0" and leaves each copy number a single spelling.
        if (copy.empty() || copy.size() > 9 || copy[0] == '0') return std::nullopt;
        for (char c : copy) {
            if (c < '0' || c > '9') return std::nullopt;
            parsed.copy = parsed.copy * 10 + static_cast<unsigned>(c - '0');
        }
        rest = rest.substr(dot + 1);
    }
    if (rest.empty() || rest.find('.') != std::string_view::npos) return std::nullopt;
    parsed.extension = std::string(rest);
    return parsed;
}

// Applies the same bounds as read_fdata_entry but answers 0 where that one throws. The tests come
// before the subtraction because unsigned values would wrap. With entry_size 200 and cmp_size 100
// the result is 52; the end of the file is not considered.
std::uint64_t package_entry_info::metadata_size() const {
    const std::uint64_t cmp_size = header.second_size;
    if (cmp_size > header.entry_size || header.entry_size - cmp_size < idrk_header_size) return 0;
    return header.entry_size - cmp_size - idrk_header_size;
}

// Entries are visited in file order as they are found, so visit may already have run for earlier
// entries when a later one throws. A package no longer than its file header yields no visits.
void walk_package(const byte_source& package, const std::function<void(const package_entry_info&)>& visit) {
    const std::string name = package.name();
    window_reader window(package, package_window_size, package_jump_read);
    const std::uint64_t size = window.size();
    std::uint64_t pos = layout::fdata_header_size;
    while (pos < size) {
        // Search on in steps of 4 bytes for the magic, as the package scan does.
        std::uint64_t offset = pos;
        auto raw = window.view(offset, idrk_magic.size());
        while (!(raw.size() == idrk_magic.size() && std::memcmp(raw.data(), idrk_magic.data(), idrk_magic.size()) == 0) &&
               offset + idrk_magic.size() < size) {
            offset += 4;
            raw = window.view(offset, idrk_magic.size());
        }
        // A search without a match stops with at most 8 bytes before the end, so this view comes
        // up short and the branch below throws. A full 48 bytes thus means that the magic was
        // found at offset.
        raw = window.view(offset, idrk_header_size);
        if (raw.size() < idrk_header_size) {
            // Tells a real entry whose header is cut off from a search that found nothing.
            if (raw.size() >= idrk_magic.size() && std::memcmp(raw.data(), idrk_magic.data(), idrk_magic.size()) == 0)
                throw error(name + ": entry at offset " + std::to_string(offset) +
                            ": header cut short by the end of the file (" + std::to_string(raw.size()) + " of 48 bytes)");
            throw error(name + ": no entry found from offset " + std::to_string(pos) +
                        " to the end of the file (searched for \"IDRK0000\" in steps of 4 bytes)");
        }
        package_entry_info entry;
        entry.offset = offset;
        entry.header = unpack_idrk_header(raw.first<idrk_header_size>());
        // A size of 0 would leave pos on the same entry and the loop would never end.
        if (entry.header.entry_size == 0)
            throw error(name + ": entry at offset " + std::to_string(offset) + " has entry_size 0");
        visit(entry);
        // Comparing with the bytes left, instead of adding first, avoids overflow on a huge
        // entry_size; an entry reaching past the end finishes the walk.
        pos = entry.header.entry_size >= size - offset ? size : offset + entry.header.entry_size;
    }
}

void walk_archive_index(const byte_source& index, const std::function<void(const archive_index_entry&)>& visit) {
    const std::string name = index.name();
    window_reader window(index, index_window_size, index_window_size);
    const std::uint64_t size = window.size();
    // An index shorter than its header starts at its own end and yields no entries.
    std::uint64_t pos = std::min<std::uint64_t>(rdb_header_size, size);
    while (pos < size) {
        auto raw = window.view(pos, idrk_header_size);
        // Unlike walk_package, this walk does not search: an entry must begin exactly where the
        // previous one led. Only the first four bytes are required here; the full magic matters
        // just for the locator.
        if (raw.size() < 4 || std::memcmp(raw.data(), idrk_magic.data(), 4) != 0)
            throw error(name + ": entry at offset " + std::to_string(pos) + " does not begin with \"IDRK\"");
        if (raw.size() < idrk_header_size)
            throw error(name + ": entry at offset " + std::to_string(pos) + ": header cut short by the end of the file (" +
                        std::to_string(raw.size()) + " of 48 bytes)");
        archive_index_entry entry;
        entry.offset = pos;
        entry.header = unpack_idrk_header(raw.first<idrk_header_size>());
        const std::uint64_t entry_size = entry.header.entry_size;
        if (entry_size == 0) throw error(name + ": entry at offset " + std::to_string(pos) + " has entry_size 0");
        const std::uint64_t left = size - pos;
        // Entries start on multiples of 4 bytes from each other: an entry_size of 61 moves on by
        // 64. The outer min covers a last entry whose rounding bytes are absent from the file.
        const std::uint64_t next =
            entry_size >= left ? size : std::min(size, pos + ((entry_size + 3) & ~std::uint64_t{3}));

        // The locator of an entry of the built form: lead word, offset, size,
        // number, all inside the bytes the entry occupies.
        const std::uint64_t fixed = idrk_header_size + layout::rdb_declared_extra;
        // Requiring entry_size to be at least fixed keeps the subtraction below from wrapping. An
        // entry failing any of these tests is still visited, without a locator being set.
        if (entry.header.magic == idrk_magic && entry.header.flags == rdb_idrk_flags && entry_size >= fixed) {
            const std::uint64_t extra = entry_size - fixed;
            const std::uint64_t locator_at = idrk_header_size + extra;
            constexpr std::size_t locator_read = 12;  // u16 lead, u32 offset, u32 size, u16 number
            // The distance to next includes the rounding bytes, so the locator may extend into
            // them but never into the following entry.
            if (next - pos >= locator_at + locator_read) {
                auto locator = window.view(pos + locator_at, locator_read);
                // The fields are packed without gaps, at 0, 2, 6 and 10, and are therefore decoded
                // one by one from the bytes.
                if (locator.size() == locator_read && decode_u16(locator.data()) == rdb_locator_lead)
                    entry.locator = package_locator{decode_u32(locator.data() + 2), decode_u32(locator.data() + 6),
                                                    decode_u16(locator.data() + 10)};
            }
        }
        visit(entry);
        pos = next;
    }
}

}  // namespace zorva
