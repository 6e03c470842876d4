// Checks that root.rdx and root.rdb still derive from their backup copies.
// A game update replaces the index files but leaves the backups alone; a run
// that rebuilt from them would then silently give the updated game its old
// index files.
#include "coding.hpp"
#include "file_system.hpp"
#include "format.hpp"
#include "window_reader.hpp"

#include <cstring>

namespace zorva {
namespace {

// Compares root.rdx and root.rdb with their ".original" copies and sorts each into a backup state.
// check_backups opens each pair and runs the matching comparison, whose text says what does not
// fit and is empty when the file still derives from its backup. The rdx comparison works on both
// files in memory, while the rdb one walks the entries of both files in step through two windows.
// require_backups_match turns an updated state into an error and lets the other states pass.
constexpr std::size_t window_size = std::size_t{1} << 20;
// Sixteen such pieces make up window_size, so the comparison asks for less in one view than the
// size its windows are opened with.
constexpr std::size_t compare_piece = 64 * 1024;

std::string hex(std::uint32_t v) { return "0x" + format_hash_hex(v); }

// One entry of an archive index as the rewrite's walk sees it.
struct walked_entry {
    std::uint64_t offset = 0;
    std::uint64_t end = 0;  // offset + aligned size, at most the file's length
    std::uint32_t name_hash = 0;
};

// Steps the walk of the rewrite: returns an empty text and the entry at
// `pos`, or what makes the entry unreadable.
std::string walk_entry(window_reader& file, std::uint64_t pos, walked_entry& entry) {
    auto raw = file.view(pos, idrk_header_size);
    // A view near the end of the file can be short, so its size is tested before the magic is
    // read. Only the first four bytes count here; is_built_entry compares eight.
    if (raw.size() < 4 || std::memcmp(raw.data(), idrk_magic.data(), 4) != 0)
        return "the entry at offset " + std::to_string(pos) + " does not begin with \"IDRK\"";
    if (raw.size() < idrk_header_size) return "the entry at offset " + std::to_string(pos) + " is cut short";
    const std::uint64_t entry_size = decode_u64(raw.data() + layout::entry_size_at);
    if (entry_size == 0) return "the entry at offset " + std::to_string(pos) + " has entry_size 0";
    const std::uint64_t left = file.size() - pos;
    entry.offset = pos;
    // The comparison with `left` comes first, so a huge entry_size never reaches the rounding,
    // where adding 3 could wrap. Sizes round up to a multiple of 4: an entry of size 61 at offset
    // 32 ends at 96, or at the file's end if that comes sooner.
    entry.end = entry_size >= left ? file.size() : std::min(file.size(), pos + ((entry_size + 3) & ~std::uint64_t{3}));
    entry.name_hash = decode_u32(raw.data() + layout::name_hash_at);
    return {};
}

bool equal_ranges(window_reader& a, std::uint64_t a_pos, window_reader& b, std::uint64_t b_pos, std::uint64_t length) {
    while (length > 0) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length, compare_piece));
        // Copy one side: the two windows are separate, but a view is only
        // valid until the next call on the same window.
        auto left = a.view(a_pos, n);
        auto right = b.view(b_pos, n);
        // A short view counts as a difference, which also keeps memcmp inside both views.
        if (left.size() != n || right.size() != n || std::memcmp(left.data(), right.data(), n) != 0) return false;
        a_pos += n;
        b_pos += n;
        length -= n;
    }
    return true;
}

// An entry of the form create_rdb_idrk builds: "IDRK0000", flags 131072,
// entry_size 61 + E, and the locator's lead word right after the E bytes of
// extra data.
bool is_built_entry(window_reader& file, const walked_entry& entry) {
    auto raw = file.view(entry.offset, idrk_header_size);
    if (raw.size() < idrk_header_size || std::memcmp(raw.data(), idrk_magic.data(), 8) != 0) return false;
    if (decode_u32(raw.data() + layout::flags_at) != rdb_idrk_flags) return false;
    const std::uint64_t entry_size = decode_u64(raw.data() + layout::entry_size_at);
    // Without this test a small entry_size would wrap the unsigned subtraction below into a huge
    // `extra`.
    if (entry_size < idrk_header_size + layout::rdb_declared_extra) return false;
    const std::uint64_t extra = entry_size - idrk_header_size - layout::rdb_declared_extra;
    // entry.end was limited to the file's length, so this also turns away an entry whose locator
    // would begin past the end. The two bytes are the lead word read next.
    if (entry.end - entry.offset < idrk_header_size + extra + 2) return false;
    auto lead = file.view(entry.offset + idrk_header_size + extra, 2);
    return lead.size() == 2 && decode_u16(lead.data()) == rdb_locator_lead;
}

}  // namespace

std::string_view describe_backup_state(backup_state state) {
    switch (state) {
        case backup_state::no_backup: return "no backup yet";
        case backup_state::missing_file: return "missing, rebuilt from its backup by the next run";
        case backup_state::untouched: return "untouched";
        case backup_state::modded: return "mods installed";
        case backup_state::updated: return "updated since the backup was made";
    }
    // Reached only by a value outside the listed states, which gets an empty text.
    return {};
}

namespace {

// A short read throws, so a partly filled buffer is never compared as if it were the file.
bytes read_all(const file_source& file) {
    bytes data(file.size());
    if (file.read_at(0, data) != data.size()) throw error(file.name() + ": the file ended early while reading it");
    return data;
}

}  // namespace

namespace detail {
// find_rdb_mismatch that also tells whether the two files are identical.
std::string compare_rdb(const byte_source& backup, const byte_source& current, bool& identical);
}  // namespace detail

// Accepts a current file that begins with all the backup's bytes and goes on with nothing but
// correctly numbered records. An unchanged file passes too, since the loop over appended records
// then has nothing to do.
std::string find_rdx_mismatch(byte_view backup, byte_view current) {
    // The numbering below starts from the backup's last whole record.
    if (backup.size() % layout::rdx_record_size != 0)
        return "its backup cannot be read: its length " + std::to_string(backup.size()) +
               " is not a multiple of the 8-byte record";
    // This must come before the memcmp, which reads backup.size() bytes from both buffers.
    if (current.size() < backup.size())
        return "it is shorter than its backup (" + std::to_string(current.size()) + " against " +
               std::to_string(backup.size()) + " bytes)";
    if (std::memcmp(current.data(), backup.data(), backup.size()) != 0) {
        // The scan needs no bound, because memcmp has just shown that a difference exists within
        // the backup's length.
        std::size_t at = 0;
        while (current[at] == backup[at]) ++at;
        return "it differs from its backup at offset " + std::to_string(at);
    }
    if ((current.size() - backup.size()) % layout::rdx_record_size != 0)
        return "what follows the backup's bytes is not a whole number of 8-byte records";
    // The records an install run appends are numbered on from the backup's
    // last record, one by one, with the marker -1.
    int number = backup.empty() ? 0 : decode_i16(backup.data() + backup.size() - layout::rdx_record_size);
    for (std::size_t at = backup.size(); at < current.size(); at += layout::rdx_record_size) {
        ++number;
        if (decode_i16(current.data() + at) != number || decode_i16(current.data() + at + 2) != -1)
            return "the record at offset " + std::to_string(at) + " is not one this tool appends (number " +
                   std::to_string(decode_i16(current.data() + at)) + ", marker " +
                   std::to_string(decode_i16(current.data() + at + 2)) + "; expected " + std::to_string(number) +
                   " and -1)";
    }
    return {};
}

std::string find_rdb_mismatch(const byte_source& backup, const byte_source& current) {
    bool identical = false;
    return detail::compare_rdb(backup, current, identical);
}

// Both files must hold the same name hashes in the same order. An entry may differ from the
// backup's only if it has the built form, so a replaced entry passes while an altered one of
// another form is reported. `identical` is set only on the two paths that return an empty text.
std::string detail::compare_rdb(const byte_source& backup, const byte_source& current, bool& identical) {
    identical = false;
    window_reader old_file(backup, window_size, window_size);
    window_reader new_file(current, window_size, window_size);
    // A backup shorter than the header is compared over the bytes it has; the branch below then
    // requires equal lengths.
    const std::uint64_t header = std::min<std::uint64_t>(rdb_header_size, old_file.size());
    if (new_file.size() < header || !equal_ranges(old_file, 0, new_file, 0, header))
        return "its 32-byte header differs from the backup's";
    if (old_file.size() <= rdb_header_size) {
        if (new_file.size() != old_file.size()) return "its length differs from the backup's";
        identical = true;
        return {};
    }
    bool all_same = true;

    std::uint64_t old_pos = rdb_header_size;
    std::uint64_t new_pos = rdb_header_size;
    std::uint64_t index = 0;
    while (old_pos < old_file.size()) {
        walked_entry old_entry, new_entry;
        // The backup's entry is read first, so damage there is reported as the backup's and not
        // blamed on the current file.
        if (auto problem = walk_entry(old_file, old_pos, old_entry); !problem.empty())
            return "its backup cannot be read: " + problem;  // the rewrite would refuse it too
        if (new_pos >= new_file.size())
            return "it ends after " + std::to_string(index) + " entries, where the backup has more";
        if (auto problem = walk_entry(new_file, new_pos, new_entry); !problem.empty()) return problem;
        if (new_entry.name_hash != old_entry.name_hash)
            return "entry " + std::to_string(index) + " (offset " + std::to_string(new_pos) + ") has name hash " +
                   hex(new_entry.name_hash) + " where the backup has " + hex(old_entry.name_hash);
        const std::uint64_t new_length = new_entry.end - new_entry.offset;
        // Lengths are compared first, which skips reading the contents when they already differ.
        const bool same = new_length == old_entry.end - old_entry.offset &&
                          equal_ranges(old_file, old_entry.offset, new_file, new_entry.offset, new_length);
        all_same = all_same && same;
        if (!same && !is_built_entry(new_file, new_entry))
            return "entry " + std::to_string(index) + " (offset " + std::to_string(new_pos) + ", name hash " +
                   hex(new_entry.name_hash) + ") differs from the backup's and is not an entry this tool builds";
        // Each file advances by its own entry's length, since a replaced entry may be longer or
        // shorter than the one it stands for and the offsets then drift apart.
        old_pos = old_entry.end;
        new_pos = new_entry.end;
        ++index;
    }
    // Entries in the current file are matched one to one with the backup's, so extra ones are a
    // mismatch here, unlike the extra records at the end of root.rdx.
    if (new_pos < new_file.size())
        return "it has more entries than its backup (" + std::to_string(index) + " in the backup)";
    identical = all_same && new_file.size() == old_file.size();
    return {};
}

backup_check check_backups(const std::filesystem::path& folder) {
    backup_check result;
    auto inspect = [&](const char* name, index_file_check& check, auto&& compare) {
        const auto file = platform::join_folder(folder, name);
        auto backup = file;
        backup += ".original";
        std::error_code ec;
        // The error_code form does not throw; a failed query returns false and so counts as an
        // absent file.
        if (!std::filesystem::exists(backup, ec)) {
            check.state = backup_state::no_backup;
        } else if (!std::filesystem::exists(file, ec)) {
            check.state = backup_state::missing_file;
        } else {
            file_source old_file(backup);
            file_source new_file(file);
            bool identical = false;
            check.detail = compare(old_file, new_file, identical);
            // The detail text is tested before `identical`: a root.rdx equal to its backup still
            // counts as updated when their shared length is not a multiple of 8.
            check.state = !check.detail.empty() ? backup_state::updated
                          : identical           ? backup_state::untouched
                                                : backup_state::modded;
        }
    };
    inspect("root.rdx", result.rdx, [](const file_source& backup, const file_source& current, bool& identical) {
        const bytes old_bytes = read_all(backup);
        const bytes new_bytes = read_all(current);
        identical = old_bytes == new_bytes;
        return find_rdx_mismatch(old_bytes, new_bytes);
    });
    inspect("root.rdb", result.rdb, [](const file_source& backup, const file_source& current, bool& identical) {
        return detail::compare_rdb(backup, current, identical);
    });
    return result;
}

// Returns quietly when a backup or a current file is absent, as only the updated state is an
// error.
void require_backups_match(const std::filesystem::path& folder) {
    const auto check = check_backups(folder);
    std::string found;
    // The loop goes through both files before throwing, so one message can name both mismatches.
    for (auto [name, state] : {std::pair{"root.rdb", &check.rdb}, std::pair{"root.rdx", &check.rdx}}) {
        if (state->state != backup_state::updated) continue;
        if (found.empty())
            found = std::string(name) + " no longer matches " + name + ".original (" + state->detail + ")";
        else
            found += ", and " + std::string(name) + " no longer matches " + name + ".original (" + state->detail + ")";
    }
    if (found.empty()) return;
    throw error(found +
                ": the game's files seem to have been updated since the backup was made. If so, delete root.rdb.original "
                "and root.rdx.original and run again: the updated files become the new originals.");
}

}  // namespace zorva
