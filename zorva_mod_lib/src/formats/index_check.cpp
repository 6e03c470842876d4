// Does root.rdb still derive from its backup? Both files are walked side by
// side with the walker the rewrite uses: the backup's header, then each entry
// of the backup either unchanged or swapped for an entry of the form this
// tool builds, with the same name hash.
#include "../coding/read_window.hpp"
#include "internal.hpp"
#include "layout.hpp"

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

// The walker's next entry, or the text of what makes it unreadable.
std::string step(archive_index_walker& walker, archive_index_entry& entry, bool& more) {
    try {
        more = walker.next(entry);
        return {};
    } catch (const error& e) {
        // The walker's message names the file; the check's reader knows which.
        std::string text = e.what();
        const auto colon = text.find(": entry at offset ");
        return "the" + (colon == std::string::npos ? " " + text : text.substr(colon + 1));
    }
}

}  // namespace

std::string find_rdb_mismatch(const byte_source& backup, const byte_source& current) {
    bool identical = false;
    return detail::compare_rdb(backup, current, identical);
}

std::string detail::compare_rdb(const byte_source& backup, const byte_source& current, bool& identical) {
    identical = false;
    archive_index_walker old_file(backup);
    archive_index_walker new_file(current);
    const std::uint64_t header = std::min<std::uint64_t>(layout::rdb_header_size, old_file.size());
    if (new_file.size() < header || !equal_ranges(old_file, 0, new_file, 0, header))
        return "its 32-byte header differs from the backup's";
    if (old_file.size() <= layout::rdb_header_size) {
        if (new_file.size() != old_file.size()) return "its length differs from the backup's";
        identical = true;
        return {};
    }
    bool all_same = true;
    std::uint64_t index = 0;
    archive_index_entry old_entry, new_entry;
    for (;;) {
        bool old_more = false, new_more = false;
        if (auto problem = step(old_file, old_entry, old_more); !problem.empty())
            return "its backup cannot be read: " + problem;  // the rewrite would refuse it too
        if (!old_more) break;
        if (auto problem = step(new_file, new_entry, new_more); !problem.empty()) return problem;
        if (!new_more) return "it ends after " + std::to_string(index) + " entries, where the backup has more";
        if (new_entry.header.name_hash != old_entry.header.name_hash)
            return "entry " + std::to_string(index) + " (offset " + std::to_string(new_entry.offset) +
                   ") has name hash " + hex(new_entry.header.name_hash) + " where the backup has " +
                   hex(old_entry.header.name_hash);
        const std::uint64_t new_length = new_entry.next - new_entry.offset;
        const bool same = new_length == old_entry.next - old_entry.offset &&
                          equal_ranges(old_file, old_entry.offset, new_file, new_entry.offset, new_length);
        all_same = all_same && same;
        if (!same && !new_entry.locator)
            return "entry " + std::to_string(index) + " (offset " + std::to_string(new_entry.offset) +
                   ", name hash " + hex(new_entry.header.name_hash) +
                   ") differs from the backup's and is not an entry this tool builds";
        ++index;
    }
    bool new_more = false;
    if (auto problem = step(new_file, new_entry, new_more); !problem.empty() || new_more)
        return "it has more entries than its backup (" + std::to_string(index) + " in the backup)";
    identical = all_same && new_file.size() == old_file.size();
    return {};
}

}  // namespace zorva
