// After a game update: the updated index files become the new originals, so
// that install runs build on them. Each index file is judged on its own: one
// that still derives from its backup keeps it; one that changed becomes its
// new original, unless it still holds what this tool wrote. The original it
// replaces is kept under a name of its own, never deleted: it may be the
// only copy of the game's bytes left in the folder.
#include "../coding/fingerprint.hpp"
#include "../files/file_system.hpp"
#include "../formats/internal.hpp"
#include "operations.hpp"

#include "transaction.hpp"

namespace zorva {

adopted_update adopt_update(const std::filesystem::path& folder) {
    require_dataset(folder);
    detail::transaction writing(folder);
    const auto paths = detail::index_paths_of(folder);
    for (const auto* file : {&paths.rdb, &paths.rdx}) {
        if (!files::exists(*file))
            throw error(error_kind::missing_file, shown_name(*file) + " is missing: there is no updated index file to "
                                                                     "adopt. Verify the game's files. Nothing was changed.",
                        *file);
    }

    const auto reading = detail::read_install_record(folder);
    detail::require_readable(reading);
    const auto check = check_backups(folder);
    adopted_update result;
    result.rdb_state = check.rdb.state;
    result.rdx_state = check.rdx.state;
    result.rdb_detail = check.rdb.detail;
    result.rdx_detail = check.rdx.detail;
    // A file that derives from its backup keeps it; any other becomes its new
    // original: changed by an update, or with a backup that is missing, a
    // link, or no longer the copy that was recorded.
    result.rdb_adopted = !check.rdb.derives();
    result.rdx_adopted = !check.rdx.derives();
    if (!result.rdb_adopted && !result.rdx_adopted)
        throw error(error_kind::usage,
                    "root.rdb and root.rdx still derive from root.rdb.original and root.rdx.original (" +
                        std::string(describe_backup_state(check.rdb.state)) + ", " +
                        std::string(describe_backup_state(check.rdx.state)) +
                        "): no game update happened since the backups were made. Nothing was changed.",
                    paths.rdb);

    // Each file to adopt is read once here: what is judged is what is copied
    // (root.rdx whole, being small; root.rdb by its fingerprint).
    const bytes rdx = files::read_file_bytes(paths.rdx);
    std::optional<file_fingerprint> rdb_print;
    if (result.rdb_adopted) rdb_print = files::fingerprint_file(paths.rdb);
    const std::string own =
        detail::find_own_work(folder, reading, check, result.rdb_adopted, result.rdx_adopted, rdx, rdb_print);
    if (!own.empty())
        throw error(error_kind::game_updated,
                    own + ": the index files still hold mods this tool installed, and must not become the originals. "
                          "Nothing was changed.",
                    result.rdb_adopted ? paths.rdb : paths.rdx,
                    // restore would refuse here: the files do not derive from
                    // the backups, which is why adopt-update was run.
                    "verify the game's files (the game's launcher puts its own index files back), then run "
                    "\"zorva_mod adopt-update\" again");

    // The record learns the new originals: each adopted file is its own
    // backup now, and no version written over the old backup counts any more.
    std::unique_ptr<files::atomic_file> new_record;
    if (reading.record) {
        install_record record = *reading.record;
        // The backup replaced is the one on disk (after an adopt-update cut
        // short, the record already names the new one).
        const auto adopt_into = [](recorded_index_file& file, const file_fingerprint& adopted,
                                   const std::filesystem::path& backup, backup_state state) {
            if (state != backup_state::linked_backup && files::exists(backup))
                file.replaced_backup = files::fingerprint_file(backup);
            else
                file.replaced_backup = file.backup;
            file.backup = adopted;
            file.written = file.backup;
            file.previous.reset();
            // No entry of the run before is in it: the fingerprint of those
            // entries vouches for nothing written over the new backup.
            file.replacements.reset();
        };
        if (result.rdb_adopted) adopt_into(record.rdb, *rdb_print, paths.rdb_backup, result.rdb_state);
        if (result.rdx_adopted) adopt_into(record.rdx, detail::fingerprint_of(rdx), paths.rdx_backup, result.rdx_state);
        new_record = detail::stage_install_record(folder, record);
    }

    // Every copy is complete and on disk under a temporary name before any
    // takes its name. An old original that is a file of its own moves aside
    // to NAME.original.TIME; a link in a backup's place holds no bytes of
    // its own and is replaced by the copy itself, never written through.
    const std::string stamp = detail::format_utc_stamp();
    std::optional<files::staged_copy> new_rdx_backup;
    std::optional<files::staged_copy> new_rdb_backup;
    if (result.rdx_adopted) {
        new_rdx_backup.emplace(paths.rdx, paths.rdx_backup);
        if (files::read_file_bytes(new_rdx_backup->temporary()) != rdx)
            throw error(error_kind::io, shown_name(paths.rdx) + ": changed while it was read. Nothing was changed.");
    }
    if (result.rdb_adopted) new_rdb_backup.emplace(paths.rdb, paths.rdb_backup);
    // The old originals are kept first (a second name for the same bytes),
    // then the record takes its name, then the new originals take theirs:
    // a run cut short leaves each backup old or new, the record telling
    // which (an old one it names as replaced is an adopt-update to finish),
    // and the old bytes under a name of their own.
    const auto keep_old = [&](const std::filesystem::path& file, const std::filesystem::path& backup,
                              backup_state state, std::filesystem::path& kept_as) {
        if (state == backup_state::linked_backup || !files::exists(backup)) return;
        kept_as = detail::free_kept_name(file, "original", stamp);
        writing.keep_copy(backup, kept_as,
                          shown_name(kept_as) + " (a copy of the old original) stays: run adopt-update again once the "
                                               "cause is fixed, and delete it once the game works");
    };
    if (new_rdx_backup) keep_old(paths.rdx, paths.rdx_backup, result.rdx_state, result.rdx_kept_as);
    if (new_rdb_backup) keep_old(paths.rdb, paths.rdb_backup, result.rdb_state, result.rdb_kept_as);
    if (new_record)
        writing.replace(detail::install_record_path(folder), [&] { new_record->replace(); },
                        "the install record could not be put back: run adopt-update again once the cause is fixed");
    if (new_rdx_backup)
        writing.replace(paths.rdx_backup, [&] { new_rdx_backup->place(); },
                        "root.rdx.original could not be put back: run adopt-update again once the cause is fixed");
    if (new_rdb_backup) writing.replace(paths.rdb_backup, [&] { new_rdb_backup->place(); }, {});
    writing.commit();
    return result;
}

}  // namespace zorva
