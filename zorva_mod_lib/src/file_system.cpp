// File-system operations that read the same on every platform.
#include "file_system.hpp"
#include "zorva_mod_lib/zorva_mod_lib.hpp"

namespace zorva {

std::filesystem::path platform::join_folder(const std::filesystem::path& folder, const std::filesystem::path& name) {
    return folder.empty() || folder == "." ? name : folder / name;
}

bytes platform::read_file_bytes(const std::filesystem::path& path) {
    file_source source(path);
    bytes data(source.size());
    // The buffer is sized before the read, so a file that shrinks in between gives a short count,
    // and an error rather than data with an unread tail.
    if (source.read_at(0, data) != data.size()) throw error(source.name() + ": the file ended early while reading it");
    return data;
}

// An existing backup is returned untouched, even when the index file is gone, so later changes to
// the index never reach it. The suffix is appended to the full name: root.rdb becomes
// root.rdb.original.
std::filesystem::path ensure_backup(const std::filesystem::path& index_file) {
    auto backup = index_file;
    backup += ".original";
    std::error_code ec;
    if (std::filesystem::exists(backup, ec)) return backup;
    if (!std::filesystem::exists(index_file, ec))
        throw error(platform::display_name(index_file) + ": missing, and there is no backup copy " +
                    platform::display_name(backup.filename()) + " to rebuild it from");
    platform::remove_stale_temporaries(backup);
    // The target must not exist yet, which the early return above ensures.
    platform::copy_file_keeping_times(index_file, backup);
    return backup;
}

// Looks at this folder only, not below it, and matches by name alone. The result keeps the
// directory's own order, which is unspecified.
std::vector<std::filesystem::path> list_mod_json_files(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> found;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) throw error(platform::display_name(folder) + ": cannot list the folder: " + ec.message());
    for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) throw error(platform::display_name(folder) + ": cannot list the folder: " + ec.message());
        if (matches_mod_json_pattern(it->path().filename())) found.push_back(platform::join_folder(folder, it->path().filename()));
    }
    // A failed increment() turns the iterator into the end iterator, which stops the loop; without
    // this check a partial list would pass as complete.
    if (ec) throw error(platform::display_name(folder) + ": cannot list the folder: " + ec.message());
    return found;
}

}  // namespace zorva
