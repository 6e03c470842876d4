// After a game update: the updated index files become the new originals, so
// that install runs build on them. Each index file is judged on its own: one
// that still derives from its backup keeps it; one that changed becomes its
// new original, unless it still holds what this tool wrote. The original it
// replaces is kept under a name of its own, never deleted: it may be the
// only copy of the game's bytes left in the folder.
#include "../files/file_system.hpp"
#include "../formats/internal.hpp"
#include "operations.hpp"

#include "transaction.hpp"

namespace zorva {

adopted_update adopt_update(const std::filesystem::path& folder) {
    require_dataset(folder);
    detail::transaction writing(folder);
    const auto paths = files::index_paths_of(folder);
    for (const auto* file : {&paths.rdb, &paths.rdx}) {
        if (!files::exists(*file))
            throw error(error_kind::missing_file, utf8_name(*file) + " is missing: there is no updated index file to "
                                                                     "adopt. Verify the game's files. Nothing was changed.");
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
                        "): no game update happened since the backups were made. Nothing was changed.");

    const std::string own = detail::find_own_work(folder, reading, check, result.rdb_adopted, result.rdx_adopted);
    if (!own.empty())
        throw error(error_kind::game_updated,
                    own + ": the index files still hold mods this tool installed, and must not become the originals. "
                          "Nothing was changed.",
                    result.rdb_adopted ? paths.rdb : paths.rdx,
                    "run \"zorva_mod restore\" to put the game's own index files back, or verify the game's files "
                    "(its launcher puts its own index files back); then run the installer");

    // The record learns the new originals: each adopted file is its own
    // backup now, and no version written over the old backup counts any more.
    std::unique_ptr<files::atomic_file> new_record;
    if (reading.record) {
        install_record record = *reading.record;
        const auto adopt_into = [](recorded_index_file& file, const std::filesystem::path& path) {
            file.backup = files::fingerprint_file(path);
            file.written = file.backup;
            file.previous.reset();
        };
        if (result.rdb_adopted) adopt_into(record.rdb, paths.rdb);
        if (result.rdx_adopted) adopt_into(record.rdx, paths.rdx);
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
        if (files::read_file_bytes(new_rdx_backup->temporary()) != files::read_file_bytes(paths.rdx))
            throw error(error_kind::io, utf8_name(paths.rdx) + ": changed while it was read. Nothing was changed.");
    }
    if (result.rdb_adopted) new_rdb_backup.emplace(paths.rdb, paths.rdb_backup);
    const auto adopt = [&](files::staged_copy& copy, const std::filesystem::path& file,
                           const std::filesystem::path& backup, backup_state state, std::filesystem::path& kept_as) {
        if (state != backup_state::linked_backup && files::exists(backup)) {
            kept_as = detail::free_kept_name(file, "original", stamp);
            writing.step(
                [&, backup, to = kept_as] { files::rename_over(backup, to, "cannot keep the old original as " + utf8_name(to.filename())); },
                [&, backup, to = kept_as] { files::rename_over(to, backup, "cannot put the old original back"); },
                utf8_name(backup) + " was kept as " + utf8_name(kept_as.filename()) + " and could not be put back: rename it back by hand");
        }
        writing.replace(backup, [&copy] { copy.place(); }, utf8_name(backup) + " is the adopted file now");
    };
    if (new_rdx_backup) adopt(*new_rdx_backup, paths.rdx, paths.rdx_backup, result.rdx_state, result.rdx_kept_as);
    if (new_rdb_backup) adopt(*new_rdb_backup, paths.rdb, paths.rdb_backup, result.rdb_state, result.rdb_kept_as);
    if (new_record)
        writing.replace(detail::install_record_path(folder), [&] { new_record->replace(); },
                        "the install record could not be put back");
    writing.commit();
    return result;
}

}  // namespace zorva
