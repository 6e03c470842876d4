// The state of a data set's backups: whether each index file still derives
// from its backup copy, and what an install run would find.
#include "../files/file_system.hpp"
#include "../formats/internal.hpp"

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
    auto inspect = [&](const char* name, index_file_check& check, auto&& compare) {
        const auto file = files::join_folder(folder, name);
        auto backup = file;
        backup += ".original";
        std::error_code ec;
        if (!std::filesystem::exists(backup, ec)) {
            check.state = backup_state::no_backup;
        } else if (!std::filesystem::exists(file, ec)) {
            check.state = backup_state::missing_file;
        } else {
            files::file_source old_file(backup);
            files::file_source new_file(file);
            bool identical = false;
            check.detail = compare(old_file, new_file, identical);
            check.state = !check.detail.empty() ? backup_state::updated
                          : identical           ? backup_state::untouched
                                                : backup_state::modded;
        }
    };
    inspect("root.rdx", result.rdx, [](const files::file_source& backup, const files::file_source& current, bool& identical) {
        const bytes old_bytes = files::read_all(backup);
        const bytes new_bytes = files::read_all(current);
        identical = old_bytes == new_bytes;
        return find_rdx_mismatch(old_bytes, new_bytes);
    });
    inspect("root.rdb", result.rdb, [](const files::file_source& backup, const files::file_source& current, bool& identical) {
        return detail::compare_rdb(backup, current, identical);
    });
    return result;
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
    throw error(error_kind::game_updated, found +
                ": the game's files seem to have been updated since the backup was made. If so, delete root.rdb.original "
                "and root.rdx.original and run again: the updated files become the new originals.");
}

}  // namespace zorva
