// The install run over a data set's folder: planned first without writing
// (plan_install, which a dry run shows as it is), then written.
#include "../files/file_system.hpp"
#include "zorva_mod_lib/dataset.hpp"

namespace zorva {
namespace {

// Runs one step of the plan: a zorva::error becomes the plan's failure at
// `step` when it is the first, and `problem` (when given) receives its
// message; the step's result is then absent.
template <class F>
auto attempt(install_plan& plan, install_step step, F&& body, std::string* problem = nullptr)
    -> std::optional<decltype(body())> {
    try {
        return body();
    } catch (const error& e) {
        if (!plan.failed_step) {
            plan.failed_step = step;
            plan.failure = e.what();
            plan.failure_kind = e.kind();
        }
        if (problem) *problem = e.what();
        return std::nullopt;
    }
}

}  // namespace

idrk_struct install_plan::replacements() const {
    idrk_struct merged;
    for (const auto& planned : mods) {
        if (!planned.entries) continue;
        for (const auto& [hash, entry] : *planned.entries) merged.insert_or_assign(hash, entry);
    }
    return merged;
}

install_plan plan_install(const std::filesystem::path& folder) {
    install_plan plan;
    plan.folder = folder;

    // Every description is read, and every package hash checked, before
    // anything else: a broken description stops the run first.
    const auto listed = attempt(plan, install_step::descriptions, [&] { return list_mod_json_files(folder); });
    if (!listed) return plan;
    for (const auto& path : *listed) {
        planned_mod planned;
        planned.description = path;
        planned.mod = attempt(
            plan, install_step::descriptions, [&] { return read_decode_mod_json(path); }, &planned.problem);
        plan.mods.push_back(std::move(planned));
    }
    for (auto& planned : plan.mods) {
        if (!planned.mod) continue;
        const auto where = utf8_name(planned.mod->source.filename()) + ": fdata_hash";
        const auto hash = attempt(
            plan, install_step::package_hashes,
            [&] { return static_cast<std::uint32_t>(to_field_value(planned.mod->fdata_hash, 0xffffffffu, where)); },
            &planned.problem);
        if (!hash) continue;
        planned.fdata_hash = *hash;
        planned.package = files::join_folder(folder, make_fdata_filename(*hash));
        std::error_code ec;
        planned.package_present = std::filesystem::is_regular_file(planned.package, ec);
    }

    // Rebuilding from backups that an update has left behind would undo it.
    attempt(plan, install_step::backups, [&] {
        require_backups_match(folder);
        return true;
    });

    // The package numbers, from the backup as the run will make it: the
    // existing backup, else the index file that becomes the backup.
    const bool all_hashes = !plan.failed_step || *plan.failed_step > install_step::package_hashes;
    if (all_hashes) {
        const auto numbers = attempt(plan, install_step::package_index, [&] {
            const auto rdx_file = files::join_folder(folder, "root.rdx");
            auto rdx_backup = rdx_file;
            rdx_backup += ".original";
            std::error_code ec;
            const bool have_backup = std::filesystem::exists(rdx_backup, ec);
            if (!have_backup && !std::filesystem::exists(rdx_file, ec))
                throw error(error_kind::missing_file, utf8_name(rdx_file) + ": missing, and there is no backup copy " +
                            utf8_name(rdx_backup.filename()) + " to rebuild it from");
            return number_new_packages(files::read_file_bytes(have_backup ? rdx_backup : rdx_file), plan.mods.size(),
                                       utf8_name(rdx_backup));
        });
        if (numbers) {
            for (std::size_t i = 0; i < plan.mods.size(); ++i) plan.mods[i].number = (*numbers)[i];
        }
    }

    // The package scans, each with the number its entries point at.
    for (auto& planned : plan.mods) {
        if (!planned.mod || !planned.fdata_hash || !planned.number) continue;
        planned.entries = attempt(
            plan, install_step::packages,
            [&] { return read_fdata_for_rbd_insertion(*planned.mod, *planned.number, folder); }, &planned.problem);
    }
    return plan;
}

void install_mods(const std::filesystem::path& folder) {
    const auto rdx_file = files::join_folder(folder, "root.rdx");
    const auto rdb_file = files::join_folder(folder, "root.rdb");

    // Descriptions, package hashes, the backups' state, package numbers and
    // package scans, all computed before any file is touched.
    const install_plan plan = plan_install(folder);
    if (plan.failed_step && *plan.failed_step < install_step::package_index) throw error(plan.failure_kind, plan.failure);

    // The package index: backup, then the new file into a temporary file.
    // The rewrite fails as the plan's numbering did, with the same message.
    const auto rdx_backup = files::ensure_backup(rdx_file);
    files::atomic_file new_rdx(rdx_file, rdx_backup);
    std::vector<std::int64_t> hashes;
    hashes.reserve(plan.mods.size());
    for (const auto& planned : plan.mods) hashes.push_back(*planned.fdata_hash);
    const auto numbers =
        rewrite_rdx(files::read_file_bytes(rdx_backup), hashes, new_rdx, utf8_name(rdx_backup));
    if (plan.failed_step) throw error(plan.failure_kind, plan.failure);
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        if (plan.mods[i].number != numbers[i])
            throw error(error_kind::io, utf8_name(rdx_backup) + ": changed while the install run read it");
    }

    // A later mod's entry for a name hash replaces an earlier one's.
    const idrk_struct replacements = plan.replacements();

    // The archive index, streamed from its backup into a temporary file.
    const auto rdb_backup = files::ensure_backup(rdb_file);
    files::atomic_file new_rdb(rdb_file, rdb_backup);
    {
        files::file_source backup(rdb_backup);
        rewrite_rdb(backup, new_rdb, replacements);
    }

    // Both files are complete and on disk before either replaces its target.
    new_rdx.commit();
    new_rdb.commit();
    new_rdx.replace();
    new_rdb.replace();
}

}  // namespace zorva
