// The library's operations over files: each opens what it needs through the
// file layer, hands the bytes to a format's pure transformation, and writes
// any result through a temporary file renamed over its target.
#include "../files/file_system.hpp"
#include "operations.hpp"
#include "zorva_mod_lib/detail/formats.hpp"

namespace zorva {

namespace {

// A description opened to be read, refused when it is too large to be one.
// It is looked at before it is opened: a name in the data folder that holds
// a device or a pipe (or a link to one) is refused unopened. A link to a
// regular file is read, as the file it led to when looked at.
std::unique_ptr<files::file_source> open_mod_json(const std::filesystem::path& mod_json_filename) {
    auto opened = files::open_looked_at(mod_json_filename, files::final_link::follow);
    const files::file_source& file = *opened;
    if (file.size() > max_mod_json_size)
        throw error(error_kind::description, shown_name(mod_json_filename) + ": " + std::to_string(file.size()) +
                                                 " bytes, more than a description may have (" +
                                                 std::to_string(max_mod_json_size >> 20) +
                                                 " MiB): it is not read",
                    mod_json_filename, "remove it, or download the mod again");
    return opened;
}

}  // namespace

bytes detail::read_mod_json_bytes(const std::filesystem::path& mod_json_filename) {
    return files::read_all(*open_mod_json(mod_json_filename));
}

mod_data detail::read_decode_mod_json_alongside(const std::filesystem::path& mod_json_filename, std::mutex& large_ones) {
    const auto opened = open_mod_json(mod_json_filename);
    std::unique_lock<std::mutex> alone(large_ones, std::defer_lock);
    if (opened->size() > decoded_alone_size) alone.lock();
    return decode_mod_json(files::read_all(*opened), mod_json_filename);
}

mod_data read_decode_mod_json(const std::filesystem::path& mod_json_filename) {
    return decode_mod_json(detail::read_mod_json_bytes(mod_json_filename), mod_json_filename);
}

void write_fdata(byte_view fdata, std::int64_t fdata_hash, const std::filesystem::path& folder) {
    if (fdata_hash < 0)
        throw error(error_kind::usage,
                    "package hash " + std::to_string(fdata_hash) + " is negative and names no package file");
    files::atomic_file output(files::join_folder(folder, make_fdata_filename(static_cast<std::uint64_t>(fdata_hash))));
    output.write(fdata);
    output.replace();
}

std::vector<int> append_rdx(std::span<const std::int64_t> new_fdata_list, const std::filesystem::path& rdx_file) {
    const auto backup_path = detail::ensure_backup(rdx_file);
    const bytes backup = files::read_file_bytes(backup_path);
    files::atomic_file output(rdx_file, backup_path);
    auto assigned = detail::rewrite_rdx(backup, new_fdata_list, output, utf8_name(backup_path));
    output.replace();
    return assigned;
}

idrk_struct read_fdata_for_rbd_insertion(const mod_data& mod, std::int64_t fdata_index,
                                         const std::filesystem::path& folder) {
    const std::string description = mod.source.empty() ? "mod_data" : shown_name(mod.source);
    const auto hash = detail::to_field_value(mod.fdata_hash, 0xffffffffu, description + ": fdata_hash");
    const auto path = files::join_folder(folder, make_fdata_filename(hash));
    // A file that cannot even be asked about is not called missing: opening
    // it tells why.
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) && !ec)
        throw error(error_kind::missing_file, description + ": its package " + shown_name(path.filename()) + " is missing",
                    path);
    const files::file_source package(path);
    try {
        return detail::scan_fdata(package, mod, fdata_index);
    } catch (const error& e) {
        // A damaged package is the download's fault, not the description's:
        // the player is told which mod it is and what to do.
        if (e.kind() != error_kind::damaged_file) throw;
        const std::string disable =
            mod.source.empty() ? "" : ", or disable it (zorva_mod disable " + shown_name(mod.source.filename()) + ")";
        throw error(error_kind::damaged_file, description + ": its package is damaged: " + e.message() + "; nothing was changed",
                    path, "download the mod again" + disable);
    }
}

void replace_files_in_rdb(const std::filesystem::path& rdb_file, const idrk_struct& replacements) {
    const auto backup_path = detail::ensure_backup(rdb_file);
    const files::file_source backup(backup_path);
    files::atomic_file output(rdb_file, backup_path);
    detail::rewrite_rdb(backup, output, replacements);
    output.replace();
}

fdata_file read_fdata_file(const std::filesystem::path& fdata_filename, std::uint64_t offset) {
    const files::file_source package(fdata_filename);
    return read_fdata_entry(package, offset, files::advise_huge_pages);
}

}  // namespace zorva
