// The files of a data set's folder: the index files and their backups, the
// descriptions found by their names' pattern, in the order the install run
// takes them.
#include "dataset_files.hpp"

#include "zorva_mod_lib/dataset.hpp"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace zorva {

// Builds all four paths by name alone and touches no file, so it also works for a folder where
// some of them are missing.
detail::index_paths detail::index_paths_of(const std::filesystem::path& folder) {
    index_paths paths{files::join_folder(folder, "root.rdx"), files::join_folder(folder, "root.rdb"), {}, {}};
    // The backups start out empty and are derived from the finished index paths, which leaves the
    // suffix rule to backup_path_of alone.
    paths.rdx_backup = backup_path_of(paths.rdx);
    paths.rdb_backup = backup_path_of(paths.rdb);
    return paths;
}

std::filesystem::path detail::backup_path_of(const std::filesystem::path& index_file) {
    auto backup = index_file;
    // The operator += appends to the name itself, so root.rdb becomes root.rdb.original; /= would
    // add a path component and replace_extension would drop .rdb.
    backup += ".original";
    return backup;
}

std::filesystem::path detail::ensure_backup(const std::filesystem::path& index_file) {
    const auto backup = backup_path_of(index_file);
    // An existing backup is returned untouched, even when the index file is gone. Copying again
    // would overwrite the earlier copy with whatever the index file holds now.
    if (files::exists(backup)) return backup;
    if (!files::exists(index_file))
        throw error(error_kind::missing_file, shown_name(index_file) + ": missing, and there is no backup copy " +
                    shown_name(backup.filename()) + " to rebuild it from");
    files::remove_stale_temporaries(backup);
    files::copy_file_keeping_times(index_file, backup);
    return backup;
}

bool matches_mod_json_pattern(const std::filesystem::path& filename) {
    // A leading dot rules a name out even when the ending fits, so ".zorvamod.json" by itself is
    // no description.
    return !utf8_name(filename).starts_with('.') && files::name_ends_with(filename, ".zorvamod.json");
}

std::vector<std::filesystem::path> list_mod_json_files(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> found;
    files::for_each_in_folder(folder, [&](const std::filesystem::directory_entry& entry) {
        if (matches_mod_json_pattern(entry.path().filename())) found.push_back(files::join_folder(folder, entry.path().filename()));
    });
    // The order NTFS lists names in, whatever the file system here yields.
    std::vector<std::pair<std::string, std::filesystem::path>> named;
    named.reserve(found.size());
    // The name is converted once per file rather than in each comparison of the sort. It is taken
    // from the path that is moved in the same call, which works because std::move is only a cast
    // until the pair is built.
    for (auto& path : found) named.emplace_back(utf8_name(path.filename()), std::move(path));
    std::sort(named.begin(), named.end(),
              [](const auto& a, const auto& b) { return compare_names_in_listing_order(a.first, b.first) < 0; });
    // The paths left here have been moved from, so they are dropped before the sorted ones are put
    // back.
    found.clear();
    for (auto& [name, path] : named) found.push_back(std::move(path));
    return found;
}

std::unique_ptr<byte_source> open_file_source(const std::filesystem::path& path) {
    return std::make_unique<files::file_source>(path);
}

}  // namespace zorva
