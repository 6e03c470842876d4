// The install run over a data set's folder: planned first without writing
// (plan_install, which a dry run shows as it is), then written.
#include "../files/file_system.hpp"
#include "../formats/internal.hpp"
#include "operations.hpp"
#include "parallel.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <vector>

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

// attempt() for a step done on another thread: `failure` is what it threw
// (null when it ended well), `result` what it gave.
template <class T>
std::optional<T> attempt_done(install_plan& plan, install_step step, const std::exception_ptr& failure,
                              std::optional<T>& result, std::string* problem) {
    return attempt(
        plan, step,
        [&] {
            if (failure) std::rethrow_exception(failure);
            return std::move(*result);
        },
        problem);
}

}  // namespace

idrk_struct install_plan::replacements() const {
    // Where mods share a name hash, the later mod's entry wins. The entries
    // are gathered, ordered by name hash (then by mod) and appended: one
    // tree insert per entry from the root would cost more than the rest.
    struct supplied {
        std::uint32_t name_hash;
        std::size_t mod;
        const bytes* entry;
    };
    std::vector<supplied> all;
    for (std::size_t m = 0; m < mods.size(); ++m) {
        if (!mods[m].entries) continue;
        for (const auto& [hash, entry] : *mods[m].entries) all.push_back({hash, m, &entry});
    }
    std::sort(all.begin(), all.end(), [](const supplied& a, const supplied& b) {
        return a.name_hash != b.name_hash ? a.name_hash < b.name_hash : a.mod < b.mod;
    });
    idrk_struct merged;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (i + 1 < all.size() && all[i + 1].name_hash == all[i].name_hash) continue;
        merged.emplace_hint(merged.end(), all[i].name_hash, *all[i].entry);
    }
    return merged;
}

detail::replacement_table detail::replacements_of(const install_plan& plan) {
    std::size_t count = 0;
    for (const auto& planned : plan.mods) count += planned.entries ? planned.entries->size() : 0;
    detail::replacement_table table(count);
    // The table keeps the first entry given for a name hash, and the later
    // mod wins: the mods are taken from the last.
    for (auto m = plan.mods.rbegin(); m != plan.mods.rend(); ++m) {
        if (!m->entries) continue;
        for (const auto& [hash, entry] : *m->entries) table.add(hash, entry);
    }
    return table;
}

install_plan plan_install(const std::filesystem::path& folder) { return detail::plan_install_run(folder, true); }

install_plan detail::plan_install_run(const std::filesystem::path& folder, bool check_archive_index) {
    install_plan plan;
    plan.folder = folder;

    // Every description is read, and every package hash checked, before
    // anything else: a broken description stops the run first.
    const auto listed = attempt(plan, install_step::descriptions, [&] { return list_mod_json_files(folder); });
    if (!listed) return plan;
    // Each description is read and decoded on one of the cores' threads (the
    // decoding is most of the work when there are many); what failed is
    // kept by index and met here in the descriptions' order, so a run reports
    // the same description whichever thread read it.
    std::vector<std::optional<mod_data>> decoded(listed->size());
    std::vector<std::exception_ptr> failures;
    detail::for_each_index_in_parallel(listed->size(), failures, [&](std::size_t i) {
        decoded[i] = decode_mod_json(files::read_file_bytes((*listed)[i]), (*listed)[i]);
    });
    for (std::size_t i = 0; i < listed->size(); ++i) {
        planned_mod planned;
        planned.description = (*listed)[i];
        planned.mod = attempt_done(plan, install_step::descriptions, failures[i], decoded[i], &planned.problem);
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
        if (check_archive_index) {
            require_backups_match(folder);
            return true;
        }
        const auto rdx_file = files::join_folder(folder, "root.rdx");
        auto rdx_backup = rdx_file;
        rdx_backup += ".original";
        if (files::exists(rdx_backup) && files::exists(rdx_file)) {
            const auto mismatch = find_rdx_mismatch(files::read_file_bytes(rdx_backup), files::read_file_bytes(rdx_file));
            if (!mismatch.empty())
                detail::throw_game_updated("root.rdx no longer matches root.rdx.original (" + mismatch + ")");
        }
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
            const bool have_backup = files::exists(rdx_backup);
            const bool have_file = files::exists(rdx_file);
            if (!have_backup && !have_file)
                throw error(error_kind::missing_file, utf8_name(rdx_file) + ": missing, and there is no backup copy " +
                            utf8_name(rdx_backup.filename()) + " to rebuild it from");
            // The bytes the run numbers from and writes first.
            plan.package_index_base = files::read_file_bytes(have_backup ? rdx_backup : rdx_file);
            plan.first_own_package = next_package_number(plan.package_index_base);
            std::vector<std::int64_t> hashes;
            for (const auto& planned : plan.mods) hashes.push_back(*planned.fdata_hash);
            memory_sink package_index;
            auto numbers = rewrite_rdx(plan.package_index_base, hashes, package_index, utf8_name(rdx_backup));
            plan.package_index = package_index.data();
            return numbers;
        });
        if (numbers) {
            for (std::size_t i = 0; i < plan.mods.size(); ++i) plan.mods[i].number = (*numbers)[i];
        }
    }

    // The package scans, each with the number its entries point at, shared
    // by the cores' threads as the descriptions are.
    const auto scanned_at = [&](const planned_mod& planned) { return planned.mod && planned.fdata_hash && planned.number; };
    std::vector<std::optional<idrk_struct>> scanned(plan.mods.size());
    detail::for_each_index_in_parallel(plan.mods.size(), failures, [&](std::size_t i) {
        const planned_mod& planned = plan.mods[i];
        if (scanned_at(planned)) scanned[i] = read_fdata_for_rbd_insertion(*planned.mod, *planned.number, folder);
    });
    for (std::size_t i = 0; i < plan.mods.size(); ++i) {
        planned_mod& planned = plan.mods[i];
        if (!scanned_at(planned)) continue;
        planned.entries = attempt_done(plan, install_step::packages, failures[i], scanned[i], &planned.problem);
    }
    return plan;
}

void install_mods(const std::filesystem::path& folder) {
    const auto paths = files::index_paths_of(folder);
    const auto& [rdx_file, rdb_file, rdx_backup, rdb_backup] = paths;

    // Descriptions, package hashes, root.rdx's check, the new root.rdx and the
    // package scans, all computed before any file is touched.
    const install_plan plan = detail::plan_install_run(folder, false);
    if (plan.failed_step) throw error(plan.failure_kind, plan.failure);

    // On a first run the backups are copied now, under temporary names, from
    // the files as they stand; the rewrite reads that copy, so the backup
    // holds exactly the bytes the run read. They take their names only when
    // the run commits.
    const bool have_rdx_backup = files::exists(rdx_backup);
    const bool have_rdb_backup = files::exists(rdb_backup);
    if (!have_rdb_backup && !files::exists(rdb_file))
        throw error(error_kind::missing_file, utf8_name(rdb_file) + ": missing, and there is no backup copy " +
                                                  utf8_name(rdb_backup.filename()) + " to rebuild it from");
    // Temporary files that an interrupted run left beside the index files and
    // their backups go (a run that changes nothing would not replace them).
    files::remove_stale_temporaries(rdx_file);
    files::remove_stale_temporaries(rdb_file);
    if (have_rdx_backup) files::remove_stale_temporaries(rdx_backup);
    if (have_rdb_backup) files::remove_stale_temporaries(rdb_backup);
    std::optional<files::staged_copy> rdx_stage;
    std::optional<files::staged_copy> rdb_stage;
    if (!have_rdx_backup) {
        rdx_stage.emplace(rdx_file, rdx_backup);
        if (files::read_file_bytes(rdx_stage->temporary()) != plan.package_index_base)
            throw error(error_kind::io, utf8_name(rdx_file) + ": changed while the install run read it; nothing was changed");
    }
    if (!have_rdb_backup) rdb_stage.emplace(rdb_file, rdb_backup);

    // The index files as they stand: each new version is written only if it
    // differs from them, so a run that changes nothing writes nothing.
    std::optional<files::file_source> current_rdx;
    std::optional<files::file_source> current_rdb;
    if (files::exists(rdx_file)) current_rdx.emplace(rdx_file);
    if (files::exists(rdb_file)) current_rdb.emplace(rdb_file);

    // The package index: its bytes were computed in the plan.
    files::changed_file new_rdx(rdx_file, have_rdx_backup ? rdx_backup : rdx_file,
                                current_rdx ? &*current_rdx : nullptr);
    new_rdx.write(plan.package_index);
    // It is whole: it goes to disk now, while little else waits there. Its
    // flush after the pass would wait for what the pass leaves unflushed.
    const bool rdx_changed = new_rdx.changed();
    current_rdx.reset();  // a file held open here could not be replaced on Windows
    new_rdx.commit();

    // The archive index, streamed from its backup in one pass that also
    // checks that root.rdb still derives from the backup.
    files::changed_file new_rdb(rdb_file, have_rdb_backup ? rdb_backup : rdb_file,
                                current_rdb ? &*current_rdb : nullptr);
    {
        const files::file_source base_file(have_rdb_backup ? rdb_backup : rdb_stage->temporary());
        const renamed_source base(base_file, utf8_name(have_rdb_backup ? rdb_backup : rdb_file));
        const byte_source* checked = have_rdb_backup && current_rdb ? &*current_rdb : nullptr;
        bool identical = false;
        const auto mismatch = detail::walk_rdb_with_backup(base, checked, plan.first_own_package, &new_rdb,
                                                           detail::replacements_of(plan), identical);
        if (!mismatch.empty())
            detail::throw_game_updated("root.rdb no longer matches root.rdb.original (" + mismatch + ")");
    }

    // Both files are complete and on disk before anything takes a name. Then
    // the backups take theirs, then the index files; root.rdx's old bytes are
    // kept until root.rdb is replaced, so that a failure there is undone.
    const bool rdb_changed = new_rdb.changed();
    current_rdb.reset();
    new_rdb.commit();
    bool repairable_only = false;
    try {
        if (rdx_stage) rdx_stage->place();
        if (rdb_stage) rdb_stage->place();
        std::optional<files::kept_file> old_rdx;
        if (rdx_changed) {
            old_rdx.emplace(rdx_file);
            new_rdx.replace();
        }
        try {
            if (rdb_changed) new_rdb.replace();
        } catch (const error& e) {
            try {
                if (old_rdx) old_rdx->put_back();
            } catch (const error&) {
                // Both backups stand and root.rdx derives from its backup:
                // the next run rebuilds both index files from them.
                repairable_only = true;
                throw error(e.kind(), std::string(e.what()) +
                                          "; root.rdx could not be put back either. Run the installer again once "
                                          "the cause is fixed: it rebuilds both index files from the backups.");
            }
            throw;
        }
    } catch (const error& e) {
        if (repairable_only) throw;
        const bool undone = (!rdb_stage || rdb_stage->unplace()) && (!rdx_stage || rdx_stage->unplace());
        if (undone) throw;
        // The backups it made match the index files, which are as they were.
        throw error(e.kind(), std::string(e.what()) +
                                  "; the backups this run made could not be removed, and match the game's index "
                                  "files. Run the installer again once the cause is fixed: it works from them.");
    }
}

}  // namespace zorva
