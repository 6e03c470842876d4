// The state of a data set's backups: whether each index file still derives
// from its backup copy, and what an install run would find.
#include "../files/file_system.hpp"
#include "../formats/internal.hpp"
#include "operations.hpp"

namespace zorva {

std::string_view describe_backup_state(backup_state state) {
    switch (state) {
        case backup_state::no_backup: return "no backup yet";
        case backup_state::missing_file: return "missing, rebuilt from its backup by the next run";
        case backup_state::untouched: return "untouched";
        case backup_state::modded: return "mods installed";
        case backup_state::updated: return "updated since the backup was made";
    }
    return {};
}

backup_check check_backups(const std::filesystem::path& folder) {
    backup_check result;
    const auto paths = files::index_paths_of(folder);
    const auto& [rdx_file, rdb_file, rdx_backup, rdb_backup] = paths;

    // The package index first: the packages numbered after its backup's are
    // the only ones that an entry this tool built may point at.
    int first_own_package = 0;
    if (!files::exists(rdx_backup)) {
        result.rdx.state = backup_state::no_backup;
    } else if (!files::exists(rdx_file)) {
        result.rdx.state = backup_state::missing_file;
    } else {
        const bytes backup = files::read_file_bytes(rdx_backup);
        const bytes current = files::read_file_bytes(rdx_file);
        result.rdx.detail = find_rdx_mismatch(backup, current);
        first_own_package = next_package_number(backup);
        result.rdx.state = !result.rdx.detail.empty() ? backup_state::updated
                           : backup == current        ? backup_state::untouched
                                                      : backup_state::modded;
    }

    if (!files::exists(rdb_backup)) {
        result.rdb.state = backup_state::no_backup;
    } else if (!files::exists(rdb_file)) {
        result.rdb.state = backup_state::missing_file;
    } else {
        const files::file_source backup(rdb_backup);
        const files::file_source current(rdb_file);
        bool identical = false;
        result.rdb.detail = detail::walk_rdb_with_backup(backup, &current, first_own_package, nullptr, {}, identical);
        result.rdb.state = !result.rdb.detail.empty() ? backup_state::updated
                           : identical                ? backup_state::untouched
                                                      : backup_state::modded;
    }
    return result;
}

void detail::throw_game_updated(const std::string& found) {
    throw error(error_kind::game_updated,
                found + ": the game's files seem to have been updated since the backup was made. Nothing was "
                        "changed. If so, delete root.rdb.original and root.rdx.original and run again: the updated "
                        "files become the new originals.");
}

void require_backups_match(const std::filesystem::path& folder) {
    const auto check = check_backups(folder);
    std::string found;
    for (auto [name, state] : {std::pair{"root.rdb", &check.rdb}, std::pair{"root.rdx", &check.rdx}}) {
        if (state->state != backup_state::updated) continue;
        if (found.empty())
            found = std::string(name) + " no longer matches " + name + ".original (" + state->detail + ")";
        else
            found += ", and " + std::string(name) + " no longer matches " + name + ".original (" + state->detail + ")";
    }
    if (found.empty()) return;
    detail::throw_game_updated(found);
}

}  // namespace zorva
