// The state of a data set's backups: whether each index file still derives
// from its backup copy, and what an install run would find.
#include "../files/file_system.hpp"
#include "../formats/internal.hpp"
#include "keeper.hpp"
#include "operations.hpp"

namespace zorva {

// Judges a data set's root.rdx and root.rdb against their backup copies and puts the verdicts into
// words. check_backups reads the install record once and hands it to both judgements. With a
// record, judge_index_file decides for each file; without one, the contents of index and backup
// are compared unless judge_without_record already has an answer. root.rdx goes first, because the
// packages found appended to it are needed to walk root.rdb. judge_overall_backup_state then folds
// the two verdicts into one.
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
    // Reached only by a value outside the listed states, which gives an empty view.
    return {};
}

std::string_view name_backup_state(backup_state state) {
    switch (state) {
        case backup_state::no_backup: return "no_backup";
        case backup_state::missing_file: return "missing_file";
        case backup_state::untouched: return "untouched";
        case backup_state::modded: return "modded";
        case backup_state::updated: return "updated";
        case backup_state::missing_backup: return "missing_backup";
        case backup_state::linked_backup: return "linked_backup";
        case backup_state::changed_backup: return "changed_backup";
    }
    return {};
}

// The order of the tests decides mixed pairs. With root.rdb updated and root.rdx missing_backup
// the answer is "game_updated", since an update is looked for before derives(). Two equal states
// are tested before the single no_backup, so "one_backup_missing" means exactly one of them.
overall_backup_state judge_overall_backup_state(const backup_check& check) {
    const auto rdb = check.rdb.state, rdx = check.rdx.state;
    if (rdb == backup_state::updated || rdx == backup_state::updated) return {"game_updated", "game update detected"};
    if (!check.rdb.derives() || !check.rdx.derives()) return {"backup_problem", "a backup is missing, a link or changed"};
    if (rdb == backup_state::no_backup && rdx == backup_state::no_backup) return {"none_yet", "none yet"};
    if (rdb == backup_state::untouched && rdx == backup_state::untouched) return {"untouched", "untouched game"};
    if (rdb == backup_state::no_backup || rdx == backup_state::no_backup) return {"one_backup_missing", "one backup missing"};
    return {"modded", "mods installed"};
}

detail::rdx_judgement detail::judge_rdx_backup(const std::filesystem::path& folder, const record_reading& reading) {
    const auto paths = detail::index_paths_of(folder);
    const bool by_record = reading.record.has_value();
    const auto rdx = gather_index_facts(paths.rdx, paths.rdx_backup, by_record);
    rdx_judgement result;
    if (by_record) {
        // own_packages stays empty on this path; check_backups does not walk root.rdb when there
        // is a record.
        result.check = judge_index_file("root.rdx", folder, *reading.record, rdx);
        return result;
    }
    // No record: by the form of what an install run writes. The packages it
    // appended to root.rdx are the only ones a changed entry may point at.
    if (const auto known = judge_without_record(rdx)) {
        result.check = *known;
        // In these two states the files are not compared below, so the packages come from the
        // folder instead; the root.rdb walk may still need them.
        if (known->state == backup_state::no_backup || known->state == backup_state::missing_file)
            result.own_packages = own_packages_without_record(folder);
        return result;
    }
    const bytes backup = files::read_file_bytes(paths.rdx_backup);
    const bytes current = files::read_file_bytes(paths.rdx);
    result.check.detail = find_rdx_mismatch(backup, current);
    // After a mismatch own_packages stays empty, and the root.rdb walk gets no appended packages.
    if (result.check.detail.empty()) result.own_packages = find_appended_packages(backup, current);
    // A mismatch outranks the byte comparison, so "modded" is left for files that differ with no
    // mismatch found.
    result.check.state = !result.check.detail.empty() ? backup_state::updated
                         : backup == current          ? backup_state::untouched
                                                      : backup_state::modded;
    return result;
}

// mismatch and identical count only when there is neither a record nor a verdict from
// judge_without_record. The caller's defaults, an empty string and false, would read as modded, so
// its condition for the walk must stay in step with the two early returns here.
index_file_check detail::judge_rdb_backup(const std::filesystem::path& folder, const record_reading& reading,
                                          const index_facts& facts, const std::string& mismatch, bool identical) {
    if (reading.record) return judge_index_file("root.rdb", folder, *reading.record, facts);
    if (const auto known = judge_without_record(facts)) return *known;
    return {!mismatch.empty() ? backup_state::updated
            : identical       ? backup_state::untouched
                              : backup_state::modded,
            mismatch};
}

backup_check check_backups(const std::filesystem::path& folder) {
    const auto paths = detail::index_paths_of(folder);
    const auto reading = detail::read_install_record(folder);
    // Stands before the record is tested, because an absent record selects the judging by
    // contents.
    detail::require_readable(reading);
    const bool by_record = reading.record.has_value();
    auto rdx = detail::judge_rdx_backup(folder, reading);
    auto rdb = detail::gather_index_facts(paths.rdb, paths.rdb_backup, by_record);
    std::string mismatch;
    bool identical = false;
    if (!by_record && !detail::judge_without_record(rdb)) {
        const files::file_source backup(paths.rdb_backup);
        const files::file_source current(paths.rdb);
        // Returns the mismatch text, empty for none, and sets identical through the reference.
        mismatch = detail::walk_rdb_with_backup(backup, &current, rdx.own_packages, nullptr, {}, identical);
    }
    backup_check result;
    result.rdx = std::move(rdx.check);
    result.rdb = detail::judge_rdb_backup(folder, reading, rdb, mismatch, identical);
    return result;
}

void require_backups_match(const std::filesystem::path& folder) {
    const auto check = check_backups(folder);
    detail::require_derives("root.rdx", check.rdx);
    detail::require_derives("root.rdb", check.rdb);
}

}  // namespace zorva
