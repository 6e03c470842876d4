// File-system operations that read the same on every platform.
#include "file_system.hpp"

namespace zorva {

std::unique_ptr<byte_source> open_file_source(const std::filesystem::path& path) {
    return std::make_unique<files::file_source>(path);
}

std::filesystem::path files::join_folder(const std::filesystem::path& folder, const std::filesystem::path& name) {
    return folder.empty() || folder == "." ? name : folder / name;
}

bytes files::read_all(const file_source& file) {
    bytes data(file.size());
    if (file.read_at(0, data) != data.size())
        throw error(error_kind::io, file.name() + ": the file ended early while reading it");
    return data;
}

bytes files::read_file_bytes(const std::filesystem::path& path) { return read_all(file_source(path)); }

std::filesystem::path files::ensure_backup(const std::filesystem::path& index_file) {
    auto backup = index_file;
    backup += ".original";
    std::error_code ec;
    if (std::filesystem::exists(backup, ec)) return backup;
    if (!std::filesystem::exists(index_file, ec))
        throw error(error_kind::missing_file, utf8_name(index_file) + ": missing, and there is no backup copy " +
                    utf8_name(backup.filename()) + " to rebuild it from");
    remove_stale_temporaries(backup);
    copy_file_keeping_times(index_file, backup);
    return backup;
}

std::vector<std::filesystem::path> list_mod_json_files(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> found;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) throw error(error_kind::io, utf8_name(folder) + ": cannot list the folder: " + ec.message());
    for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) throw error(error_kind::io, utf8_name(folder) + ": cannot list the folder: " + ec.message());
        if (matches_mod_json_pattern(it->path().filename())) found.push_back(files::join_folder(folder, it->path().filename()));
    }
    if (ec) throw error(error_kind::io, utf8_name(folder) + ": cannot list the folder: " + ec.message());
    return found;
}

// Copies `from` over `to` through `out`.
void files::copy_into(const std::filesystem::path& from, atomic_file& out) {
    file_source source(from);
    constexpr std::size_t copy_piece = std::size_t{1} << 20;
    bytes piece(copy_piece);
    for (std::uint64_t at = 0; at < source.size();) {
        const std::size_t got = source.read_at(at, piece);
        if (got == 0) throw error(error_kind::io, source.name() + ": the file ended early while reading it");
        out.write(byte_view(piece.data(), got));
        at += got;
    }
}

}  // namespace zorva
