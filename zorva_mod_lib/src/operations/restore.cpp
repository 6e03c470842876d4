// Putting the untouched game back: the backups copied over the index files,
// both or neither.
#include "../files/file_system.hpp"
#include "operations.hpp"
#include "transaction.hpp"

#include <optional>
#include <tuple>

namespace zorva {

std::vector<std::filesystem::path> restore_backups(const std::filesystem::path& folder, bool even_after_update) {
    detail::transaction writing(folder);
    const auto paths = detail::index_paths_of(folder);
    const auto& [rdx_file, rdb_file, rdx_backup, rdb_backup] = paths;

    std::vector<std::string> missing;
    for (const auto* backup : {&rdb_backup, &rdx_backup}) {
        if (!files::exists(*backup)) missing.push_back(shown_name(*backup));
    }
    if (!missing.empty())
        throw error(error_kind::missing_file, (missing.size() == 1 ? missing[0] + " is missing"
                                         : missing[0] + " and " + shown_name(rdx_backup.filename()) +
                                               " are missing") +
                    ", so there is nothing to restore: the install run makes the backups the first time it runs, "
                    "and without them there is no copy of the game's own index files.",
                    files::exists(rdb_backup) ? rdx_backup : rdb_backup);

    // A backup that is a link, or no longer the copy the installer made, is
    // no copy of the game's files: putting it back would restore nothing (or
    // something else), whatever the caller asks. --force overrides only the
    // refusal of an update, never a backup's problem.
    for (auto [name, file, backup] : {std::tuple{"root.rdb", &rdb_file, &rdb_backup}, std::tuple{"root.rdx", &rdx_file, &rdx_backup}}) {
        if (auto link = files::describe_linked_backup(*backup, *file); !link.empty())
            detail::require_derives(name, {backup_state::linked_backup, std::move(link)});
    }
    const auto check = check_backups(folder);
    for (auto [name, state] : {std::pair{"root.rdb", &check.rdb}, std::pair{"root.rdx", &check.rdx}}) {
        if (state->state == backup_state::changed_backup) detail::require_derives(name, *state);
    }
    if (!even_after_update) {
        std::string found;
        for (auto [name, state] : {std::pair{"root.rdb", &check.rdb}, std::pair{"root.rdx", &check.rdx}}) {
            if (state->state != backup_state::updated) continue;
            found += (found.empty() ? "" : ", and ") + detail::describe_no_longer_matches(name, state->detail);
        }
        if (!found.empty())
            throw error(error_kind::game_updated,
                        found + ": the game's files seem to have been updated since the backups were made, and "
                                "putting the old backups back would undo that update. Nothing was changed.",
                        check.rdb.state == backup_state::updated ? rdb_file : rdx_file,
                        "run \"zorva_mod adopt-update\" to keep the update (its index files become the new "
                        "originals), then run the installer; only to undo the update on purpose, run \"zorva_mod "
                        "restore --force\"");
    }

    // A file that already holds its backup's bytes is left as it is: after
    // an earlier restore, there is nothing to do.
    const bool rdb_due = check.rdb.state != backup_state::untouched;
    const bool rdx_due = check.rdx.state != backup_state::untouched;
    std::vector<std::filesystem::path> written;
    if (!rdb_due && !rdx_due) return written;

    // Both copies are complete and on disk before either replaces its target;
    // a replacement that fails puts back the one made before it. root.rdb
    // goes first: cut short in between, the game finds no entry that points
    // at a mod's package, only package records that nothing uses.
    std::optional<files::atomic_file> new_rdx, new_rdb;
    if (rdx_due) {
        new_rdx.emplace(rdx_file, rdx_backup);
        files::copy_into(rdx_backup, *new_rdx);
    }
    if (rdb_due) {
        new_rdb.emplace(rdb_file, rdb_backup);
        files::copy_into(rdb_backup, *new_rdb);
    }
    if (new_rdx) new_rdx->commit();
    if (new_rdb) new_rdb->commit();
    if (new_rdb) {
        writing.replace(rdb_file, [&] { new_rdb->replace(); },
                        rdx_due ? "root.rdb could not be put back either: it is the game's own again, while root.rdx "
                                  "still holds the mods' package records, which nothing uses. Run \"zorva_mod "
                                  "restore\" again once the cause is fixed, or the installer to put the mods back"
                                : "");
        written.push_back(rdb_file);
    }
    if (new_rdx) {
        writing.replace(rdx_file, [&] { new_rdx->replace(); }, {});
        written.push_back(rdx_file);
    }
    writing.commit();
    return written;
}

}  // namespace zorva
