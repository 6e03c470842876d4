// Does root.rdb still derive from its backup? Both files are walked side by
// side with the walker the rewrite uses, in the same pass as the rewrite: the
// backup's header, then each entry of the backup either unchanged or swapped
// for an entry of the form this tool builds, with the same name hash, that
// points at a package numbered after the backup's package index (one that
// this tool appends). A game's own entries have the built form too: only the
// package number tells them apart.
#include "../coding/key_filter.hpp"
#include "../coding/read_window.hpp"
#include "../coding/cursor.hpp"
#include "internal.hpp"
#include "layout.hpp"

#include <algorithm>
#include <cstring>

namespace zorva {
namespace {

constexpr std::size_t compare_piece = 64 * 1024;

std::string hex(std::uint32_t v) { return "0x" + format_hash_hex(v); }

bool equal_ranges(archive_index_walker& a, std::uint64_t a_pos, archive_index_walker& b, std::uint64_t b_pos,
                  std::uint64_t length) {
    while (length > 0) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length, compare_piece));
        // The two walkers have separate windows; a view is valid until the
        // next call on the same walker.
        const byte_view left = a.view(a_pos, n);
        const byte_view right = b.view(b_pos, n);
        if (left.size() != n || right.size() != n || std::memcmp(left.data(), right.data(), n) != 0) return false;
        a_pos += n;
        b_pos += n;
        length -= n;
    }
    return true;
}

}  // namespace

std::string find_rdb_mismatch(const byte_source& backup, const byte_source& current, int first_own_package) {
    bool identical = false;
    return detail::walk_rdb_with_backup(backup, &current, first_own_package, nullptr, {}, identical);
}

std::string detail::walk_rdb_with_backup(const byte_source& backup, const byte_source* current,
                                         int first_own_package, byte_sink* out,
                                         const idrk_struct& replacements, bool& identical) {
    identical = false;
    // Locators are decoded only for the entries that differ.
    archive_index_walker old_file(backup, false);
    std::optional<archive_index_walker> new_file;
    if (current) new_file.emplace(*current, false);
    if (out) old_file.copy_through(*out);
    const key_filter filter(replacements);
    const auto ours = [&](int number) { return number >= first_own_package; };

    if (new_file) {
        const std::uint64_t header = std::min<std::uint64_t>(layout::rdb_header_size, old_file.size());
        if (new_file->size() < header || !equal_ranges(old_file, 0, *new_file, 0, header))
            return "its 32-byte header differs from the backup's";
        if (old_file.size() <= layout::rdb_header_size && new_file->size() != old_file.size())
            return "its length differs from the backup's";
    }
    // The current file is read at the positions the backup's walk gives it,
    // never walked by its own headers: where entries overlap (an entry_size
    // below 48), a replaced entry changes the header of the one before it.
    bool all_same = true;
    std::uint64_t index = 0;
    std::uint64_t at = std::min<std::uint64_t>(layout::rdb_header_size, old_file.size());  // in the current file
    archive_index_entry old_entry;
    while (old_file.next(old_entry)) {  // a damaged backup fails the walk, as the rewrite must
        if (new_file) {
            const std::uint64_t stride = old_entry.next - old_entry.offset;
            const std::uint64_t left = new_file->size() - std::min(at, new_file->size());
            if (left == 0) return "it ends after " + std::to_string(index) + " entries, where the backup has more";
            const bool same = stride <= left && equal_ranges(old_file, old_entry.offset, *new_file, at, stride);
            all_same = all_same && same;
            if (same) {
                at += stride;
            } else {
                // Either an entry this tool built, for the same file, pointing
                // at a package this tool numbered, or an update.
                const auto where = "entry " + std::to_string(index) + " (offset " + std::to_string(at) + ")";
                const byte_view head = new_file->view(at, idrk_header_size);
                if (head.size() < idrk_header_size)
                    return where + " differs from the backup's and is cut short by the end of the file";
                const idrk_header header = unpack_idrk_header(head.first<idrk_header_size>());
                if (header.name_hash != old_entry.header.name_hash)
                    return where + " has name hash " + hex(header.name_hash) + " where the backup has " +
                           hex(old_entry.header.name_hash);
                const std::uint64_t length = std::min(detail::round_up_4(header.entry_size), left);
                const std::optional<package_locator> locator =
                    length <= compare_piece
                        ? decode_built_rdb_idrk(new_file->view(at, static_cast<std::size_t>(length)))
                        : std::nullopt;
                if (!locator || length != detail::round_up_4(header.entry_size))
                    return where.substr(0, where.size() - 1) + ", name hash " + hex(header.name_hash) +
                           ") differs from the backup's and is not an entry this tool builds";
                if (!ours(locator->number))
                    return where.substr(0, where.size() - 1) + ", name hash " + hex(header.name_hash) +
                           ") differs from the backup's and points at package number " +
                           std::to_string(locator->number) + ", which the game's own package index already had";
                at += length;
            }
        }
        if (out && filter.may_hold(old_entry.header.name_hash)) {
            const auto found = replacements.find(old_entry.header.name_hash);
            if (found != replacements.end()) old_file.replace(old_entry, found->second);
        }
        ++index;
    }
    if (new_file && at < new_file->size())
        return "it has more entries than its backup (" + std::to_string(index) + " in the backup)";
    if (out) old_file.finish_copy();
    identical = new_file && all_same && new_file->size() == old_file.size();
    return {};
}

}  // namespace zorva
