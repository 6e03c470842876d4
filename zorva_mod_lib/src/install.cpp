// The install run over a data set's folder.
#include "file_system.hpp"

namespace zorva {

void install_mods(const std::filesystem::path& folder) {
    const auto rdx_file = platform::join_folder(folder, "root.rdx");
    const auto rdb_file = platform::join_folder(folder, "root.rdb");

    // Every description is read and every package hash checked before any
    // file is touched.
    std::vector<mod_data> mods;
    for (const auto& path : list_mod_json_files(folder)) mods.push_back(read_decode_mod_json(path));
    std::vector<std::int64_t> hashes;
    hashes.reserve(mods.size());
    for (const auto& mod : mods) {
        const auto where = platform::display_name(mod.source.filename()) + ": fdata_hash";
        hashes.push_back(static_cast<std::int64_t>(to_field_value(mod.fdata_hash, 0xffffffffu, where)));
    }

    // Rebuilding from backups that an update has left behind would undo it.
    require_backups_match(folder);

    // The package index: backup, then the new file into a temporary file.
    const auto rdx_backup = ensure_backup(rdx_file);
    atomic_file new_rdx(rdx_file, rdx_backup);
    const auto numbers =
        rewrite_rdx(platform::read_file_bytes(rdx_backup), hashes, new_rdx, platform::display_name(rdx_backup));

    // The package scans; a later mod's entry for a name hash replaces an earlier one's.
    idrk_struct replacements;
    for (std::size_t i = 0; i < mods.size(); ++i) {
        for (auto& [hash, entry] : read_fdata_for_rbd_insertion(mods[i], numbers[i], folder))
            replacements.insert_or_assign(hash, std::move(entry));
    }

    // The archive index, streamed from its backup into a temporary file.
    const auto rdb_backup = ensure_backup(rdb_file);
    atomic_file new_rdb(rdb_file, rdb_backup);
    {
        file_source backup(rdb_backup);
        rewrite_rdb(backup, new_rdb, replacements);
    }

    // Both files are complete and on disk before either replaces its target.
    new_rdx.commit();
    new_rdb.commit();
    new_rdx.replace();
    new_rdb.replace();
}

}  // namespace zorva
