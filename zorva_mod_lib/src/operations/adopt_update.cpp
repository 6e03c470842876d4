// After a game update: the updated index files become the new originals, so
// that install runs build on them. Only the game's own bytes may become an
// original: index files that still hold what this tool built are refused.
#include "../files/file_system.hpp"
#include "../formats/internal.hpp"
#include "operations.hpp"

#include <set>

namespace zorva {
namespace {

// What of this tool's work the current index files still hold, in words;
// empty when they hold none. Records of root.rdx beyond the backup's count
// with marker -1 are the ones the install run appends; an entry of root.rdb of
// the built form that points at a package number outside the game's records
// can only be the install run's too.
std::string find_own_work(const std::filesystem::path& rdb, const bytes& rdx, std::size_t backup_records) {
    const auto records = decode_rdx_records(rdx, "root.rdx");
    std::set<int> game_numbers;
    std::size_t appended = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (i >= backup_records && records[i].marker == -1)
            ++appended;
        else
            game_numbers.insert(records[i].number);
    }
    if (appended > 0)
        return "root.rdx holds " + std::to_string(appended) +
               (appended == 1 ? " record" : " records") + " that the installer appends (marker -1, after the backup's " +
               std::to_string(backup_records) + " records)";

    std::string found;
    const files::file_source current(rdb);
    walk_archive_index(current, [&](const archive_index_entry& entry) {
        if (!entry.locator || game_numbers.contains(entry.locator->number)) return true;
        found = "root.rdb: the entry at offset " + std::to_string(entry.offset) + " (name hash 0x" +
                format_hash_hex(entry.header.name_hash) + ") is one the installer builds, and points at package number " +
                std::to_string(entry.locator->number) + ", which the game's package index does not have";
        return false;
    });
    return found;
}

}  // namespace

adopted_update adopt_update(const std::filesystem::path& folder) {
    require_dataset(folder);
    const auto paths = files::index_paths_of(folder);
    for (const auto* file : {&paths.rdb, &paths.rdx}) {
        if (!files::exists(*file))
            throw error(error_kind::missing_file, utf8_name(*file) + " is missing: there is no updated index file to "
                                                                     "adopt. Verify the game's files. Nothing was changed.");
    }
    for (const auto* backup : {&paths.rdb_backup, &paths.rdx_backup}) {
        if (!files::exists(*backup))
            throw error(error_kind::missing_file,
                        utf8_name(*backup) + " is missing: there is no original to replace. The installer makes the "
                                             "originals from the index files on its next run. Nothing was changed.");
    }

    const auto check = check_backups(folder);
    if (check.rdb.state != backup_state::updated && check.rdx.state != backup_state::updated)
        throw error(error_kind::usage,
                    "root.rdb and root.rdx still derive from root.rdb.original and root.rdx.original (" +
                        std::string(describe_backup_state(check.rdb.state)) +
                        "): no game update happened since the backups were made. Nothing was changed.");

    const bytes rdx = files::read_file_bytes(paths.rdx);
    const bytes rdx_backup = files::read_file_bytes(paths.rdx_backup);
    const auto own = find_own_work(paths.rdb, rdx, rdx_backup.size() / 8);
    if (!own.empty())
        throw error(error_kind::game_updated,
                    own + ": the index files still hold mods this tool installed, and must not become the originals. "
                          "Verify the game's files (its launcher puts its own index files back), then run adopt-update "
                          "again. Nothing was changed.");

    adopted_update result;
    result.rdb_state = check.rdb.state;
    result.rdx_state = check.rdx.state;
    result.rdb_detail = check.rdb.detail;
    result.rdx_detail = check.rdx.detail;

    // Both copies are complete and on disk under temporary names before
    // either takes its name; the old root.rdx.original is kept until the new
    // root.rdb.original stands, and put back when that fails.
    files::staged_copy new_rdx_backup(paths.rdx, paths.rdx_backup);
    files::staged_copy new_rdb_backup(paths.rdb, paths.rdb_backup);
    if (files::read_file_bytes(new_rdx_backup.temporary()) != rdx)
        throw error(error_kind::io, utf8_name(paths.rdx) + ": changed while it was read. Nothing was changed.");
    files::kept_file old_rdx_backup(paths.rdx_backup);
    new_rdx_backup.place();
    try {
        new_rdb_backup.place();
    } catch (const error&) {
        old_rdx_backup.put_back();
        throw;
    }
    return result;
}

}  // namespace zorva
