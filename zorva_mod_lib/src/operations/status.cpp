// What an install run would do, file by file: the report a dry run shows.
#include "../files/file_system.hpp"
#include "zorva_mod_lib/dataset.hpp"

#include <unordered_map>
#include <unordered_set>

namespace zorva {
namespace {

// The name hash of a listed file, by the rule of the package scan: a u32
// integer; anything else matches no entry.
std::optional<std::uint32_t> listed_hash(const std::optional<json>& value) {
    if (!value) return std::nullopt;
    if (value->is_number_unsigned()) {
        const auto v = value->get<std::uint64_t>();
        if (v <= 0xffffffffu) return static_cast<std::uint32_t>(v);
    } else if (value->is_number_integer()) {
        const auto v = value->get<std::int64_t>();
        if (v >= 0 && v <= 0xffffffffLL) return static_cast<std::uint32_t>(v);
    }
    return std::nullopt;
}

}  // namespace

install_report report_install(const std::filesystem::path& folder) {
    install_report report;
    report.plan = plan_install(folder);
    try {
        report.backups = check_backups(folder);
    } catch (const error&) {
        // The plan's backup step met the same failure and records it.
    }

    // The name hashes the archive index lists, from the file the install run
    // rewrites from.
    std::unordered_set<std::uint32_t> indexed;
    const auto rdb_file = files::join_folder(folder, "root.rdb");
    auto rdb_backup = rdb_file;
    rdb_backup += ".original";
    std::error_code ec;
    const bool have_backup = std::filesystem::exists(rdb_backup, ec);
    report.archive_index = have_backup ? rdb_backup : rdb_file;
    try {
        if (!have_backup && !std::filesystem::exists(rdb_file, ec))
            throw error(error_kind::missing_file, utf8_name(rdb_file) + ": missing, and there is no backup copy " +
                        utf8_name(rdb_backup.filename()) + " to rebuild it from");
        files::file_source index(report.archive_index);
        renamed_source named(index, utf8_name(rdb_backup));
        walk_archive_index(named, [&](const archive_index_entry& entry) { indexed.insert(entry.header.name_hash); });
        report.archive_index_read = true;
    } catch (const error& e) {
        if (!report.plan.failed_step) {
            report.plan.failed_step = install_step::archive_index;
            report.plan.failure = e.what();
        }
    }

    // Which mod supplies each name hash, in install order.
    std::map<std::uint32_t, std::vector<std::size_t>> suppliers;
    for (std::size_t i = 0; i < report.plan.mods.size(); ++i) {
        const auto& entries = report.plan.mods[i].entries;
        if (!entries) continue;
        for (const auto& [hash, entry] : *entries) suppliers[hash].push_back(i);
    }
    for (const auto& [hash, mods] : suppliers) {
        if (mods.size() >= 2) report.conflicts.push_back({hash, mods, indexed.contains(hash)});
    }

    for (std::size_t i = 0; i < report.plan.mods.size(); ++i) {
        const auto& planned = report.plan.mods[i];
        std::vector<planned_file> files;
        if (planned.mod) {
            for (const auto& listed : planned.mod->files) {
                planned_file file;
                file.name_hash = listed.name_hash.value_or(json());
                file.hash = listed_hash(listed.name_hash);
                if (file.hash) {
                    file.in_archive_index = indexed.contains(*file.hash);
                    if (planned.entries) {
                        if (auto found = planned.entries->find(*file.hash); found != planned.entries->end()) {
                            // The built entry: its file_size, and the offset in its locator.
                            const bytes& entry = found->second;
                            file.in_package = true;
                            file.size = unpack_idrk_header(byte_view(entry).first<idrk_header_size>()).file_size();
                            if (const auto locator = decode_built_rdb_idrk(entry)) file.package_offset = locator->offset;
                        }
                    }
                    const auto& supplying = suppliers[*file.hash];
                    file.wins = file.in_package && supplying.back() == i;
                }
                files.push_back(std::move(file));
            }
        }
        report.files.push_back(std::move(files));
    }
    return report;
}

}  // namespace zorva
