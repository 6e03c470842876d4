// The files of a data set's folder and the names they go by: the index files,
// their backups and the rule that makes a backup. The file layer knows files;
// which of them make a data set is said here.
#pragma once

#include "../files/file_system.hpp"

#include <filesystem>

namespace zorva::detail {

// The index files of a data set's folder and their backups.
struct index_paths {
    std::filesystem::path rdx, rdb, rdx_backup, rdb_backup;
};
index_paths index_paths_of(const std::filesystem::path& folder);

// The backup of an index file: its name + ".original".
std::filesystem::path backup_path_of(const std::filesystem::path& index_file);

// Backup rule: when `index_file` + ".original" is absent, copy the index file
// there, keeping its times and permission bits (through a temporary name, so
// that a partial copy never stands under the backup's name). Returns the
// backup's path. Refuses when neither file exists.
std::filesystem::path ensure_backup(const std::filesystem::path& index_file);

}  // namespace zorva::detail
