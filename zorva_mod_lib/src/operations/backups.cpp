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
        case backup_state::missing_backup: return "its backup is missing";
        case backup_state::linked_backup: return "its backup is a link, not a copy of its own";
        case backup_state::changed_backup: return "its backup has changed since the installer made it";
    }
    return {};
}

backup_check check_backups(const std::filesystem::path& folder) {
    const auto paths = detail::index_paths_of(folder);
    const auto reading = detail::read_install_record(folder);
    detail::require_readable(reading);
    const bool by_record = reading.record.has_value();
    const auto rdx = detail::gather_index_facts(paths.rdx, paths.rdx_backup, by_record);
    const auto rdb = detail::gather_index_facts(paths.rdb, paths.rdb_backup, by_record);

    backup_check result;
    if (by_record) {
        result.rdx = detail::judge_index_file("root.rdx", folder, *reading.record, rdx);
        result.rdb = detail::judge_index_file("root.rdb", folder, *reading.record, rdb);
        return result;
    }

    // No record: by the form of what an install run writes. The packages it
    // appended to root.rdx are the only ones a changed entry may point at.
    std::vector<int> own_packages;
    if (const auto known = detail::judge_without_record(rdx)) {
        result.rdx = *known;
        if (known->state == backup_state::no_backup || known->state == backup_state::missing_file)
            own_packages = detail::own_packages_without_record(folder);
    } else {
        const bytes backup = files::read_file_bytes(paths.rdx_backup);
        const bytes current = files::read_file_bytes(paths.rdx);
        result.rdx.detail = detail::find_rdx_mismatch(backup, current);
        if (result.rdx.detail.empty()) own_packages = detail::find_appended_packages(backup, current);
        result.rdx.state = !result.rdx.detail.empty() ? backup_state::updated
                           : backup == current        ? backup_state::untouched
                                                      : backup_state::modded;
    }
    if (const auto known = detail::judge_without_record(rdb)) {
        result.rdb = *known;
    } else {
        const files::file_source backup(paths.rdb_backup);
        const files::file_source current(paths.rdb);
        bool identical = false;
        result.rdb.detail = detail::walk_rdb_with_backup(backup, &current, own_packages, nullptr, {}, identical);
        result.rdb.state = !result.rdb.detail.empty() ? backup_state::updated
                           : identical                ? backup_state::untouched
                                                      : backup_state::modded;
    }
    return result;
}

void require_backups_match(const std::filesystem::path& folder) {
    const auto check = check_backups(folder);
    detail::require_derives("root.rdx", check.rdx);
    detail::require_derives("root.rdb", check.rdb);
}

}  // namespace zorva
