// The install run over a data set's folder: planned first without writing
// (plan_install, which a dry run shows as it is), then written.
#include "../coding/fingerprint.hpp"
#include "../coding/key_table.hpp"
#include "../files/file_system.hpp"
#include "../formats/internal.hpp"
#include "operations.hpp"
#include "parallel.hpp"
#include "transaction.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace zorva {
namespace {

// Runs one step of the plan: a zorva::error becomes the plan's failure at
// `step` when it is the first, and the mod's problem (when a mod is given)
// receives it; the step's result is then absent.
template <class F>
auto attempt(install_plan& plan, install_step step, F&& body, planned_mod* mod = nullptr)
    -> std::optional<decltype(body())> {
    try {
        return body();
    } catch (const error& thrown) {
        // The formats' errors name no file of their own: a mod's step
        // concerns its package when it scans it, else its description.
        const error e = thrown.file().empty() && mod
                            ? error(thrown.kind(), thrown.message(),
                                    step == install_step::packages ? mod->package : mod->description, thrown.next_step())
                            : thrown;
        if (!plan.failed_step) {
            plan.failed_step = step;
            plan.failure = e.message();
            plan.failure_kind = e.kind();
            plan.failure_file = e.file();
            plan.failure_next_step = suggest_next_step(e);
        }
        if (mod) {
            mod->problem = e.message();
            mod->problem_kind = e.kind();
            mod->problem_next_step = suggest_next_step(e);
        }
        return std::nullopt;
    }
}

// attempt() for a step done on another thread: `failure` is what it threw
// (null when it ended well), `result` what it gave.
template <class T>
std::optional<T> attempt_done(install_plan& plan, install_step step, const std::exception_ptr& failure,
                              std::optional<T>& result, planned_mod* mod) {
    return attempt(
        plan, step,
        [&] {
            if (failure) std::rethrow_exception(failure);
            return std::move(*result);
        },
        mod);
}

// ---------------------------------------------------------------------------
// The steps of the plan, in the order plan_install_run takes them.

// The folder's descriptions in the order the install run takes them: the
// order file's where the player set one (`ordered` then tells, by position,
// which ones it lists). An order file that cannot be read stops the run:
// installed in another order, other mods would win. Absent when the folder
// cannot be listed.
std::optional<std::vector<std::filesystem::path>> list_descriptions(install_plan& plan, const std::filesystem::path& folder,
                                                                    std::vector<bool>& ordered) {
    auto listed = attempt(plan, install_step::descriptions, [&] { return list_mod_json_files(folder); });
    if (!listed) return listed;
    if (auto order = attempt(plan, install_step::descriptions, [&] { return read_mod_order(folder); }); order && *order) {
        plan.order = std::move(**order);
        listed = apply_mod_order(folder, std::move(*listed), *plan.order, &ordered);
    }
    return listed;
}

// One planned mod per description, in the listing's order. Each is read and
// decoded on one of the cores' threads (the decoding is most of the work
// when there are many); what failed is kept by index and met here in the
// descriptions' order, so a run reports the same description whichever
// thread read it.
void decode_descriptions(install_plan& plan, const std::vector<std::filesystem::path>& listed,
                         const std::vector<bool>& ordered) {
    std::vector<std::optional<mod_data>> decoded(listed.size());
    std::vector<std::exception_ptr> failures;
    std::mutex large_ones;
    detail::for_each_index_in_parallel(listed.size(), failures, [&](std::size_t i) {
        decoded[i] = detail::read_decode_mod_json_alongside(listed[i], large_ones);
    });
    for (std::size_t i = 0; i < listed.size(); ++i) {
        planned_mod planned;
        planned.description = listed[i];
        planned.ordered = i < ordered.size() && ordered[i];
        planned.mod = attempt_done(plan, install_step::descriptions, failures[i], decoded[i], &planned);
        plan.mods.push_back(std::move(planned));
    }
}

// Each decoded description's package hash, and whether its package file
// stands in the folder.
void check_package_hashes(install_plan& plan, const std::filesystem::path& folder) {
    for (auto& planned : plan.mods) {
        if (!planned.mod) continue;
        const auto where = shown_name(planned.mod->source.filename()) + ": fdata_hash";
        const auto hash = attempt(
            plan, install_step::package_hashes,
            [&] { return static_cast<std::uint32_t>(detail::to_field_value(planned.mod->fdata_hash, 0xffffffffu, where)); },
            &planned);
        if (!hash) continue;
        planned.fdata_hash = *hash;
        planned.package = files::join_folder(folder, make_fdata_filename(*hash));
        std::error_code ec;
        planned.package_present = std::filesystem::is_regular_file(planned.package, ec);
    }
}

// The index files must still derive from their backups: rebuilding from
// backups that an update has left behind would undo it. Without
// `check_archive_index`, root.rdx is checked here and root.rdb in the run's
// one pass over it.
void check_plan_backups(install_plan& plan, const std::filesystem::path& folder, bool check_archive_index,
                        const detail::record_reading& reading, const backup_check* backups) {
    attempt(plan, install_step::backups, [&] {
        detail::require_readable(reading);
        detail::require_record_name_free(folder);
        if (check_archive_index) {
            if (backups) {
                detail::require_derives("root.rdx", backups->rdx);
                detail::require_derives("root.rdb", backups->rdb);
            } else {
                require_backups_match(folder);
            }
            return true;
        }
        const auto paths = detail::index_paths_of(folder);
        const auto facts = detail::gather_index_facts(paths.rdx, paths.rdx_backup, reading.record.has_value());
        if (reading.record) {
            detail::require_derives("root.rdx", detail::judge_index_file("root.rdx", folder, *reading.record, facts));
        } else if (const auto known = detail::judge_without_record(facts)) {
            detail::require_derives("root.rdx", *known);
        } else {
            const auto mismatch =
                detail::find_rdx_mismatch(files::read_file_bytes(paths.rdx_backup), files::read_file_bytes(paths.rdx));
            if (!mismatch.empty())
                detail::throw_game_updated(detail::describe_no_longer_matches("root.rdx", mismatch), paths.rdx);
        }
        return true;
    });
}

// The package numbers, from the package index's backup as the run will make
// it: the existing backup, else the index file that becomes the backup; and
// the root.rdx the run writes. Only once every package hash is known.
void number_packages(install_plan& plan, const std::filesystem::path& folder) {
    if (plan.failed_step && *plan.failed_step <= install_step::package_hashes) return;
    const auto numbers = attempt(plan, install_step::package_index, [&] {
        const auto paths = detail::index_paths_of(folder);
        const bool have_backup = files::exists(paths.rdx_backup);
        if (!have_backup && !files::exists(paths.rdx))
            throw error(error_kind::missing_file, shown_name(paths.rdx) + ": missing, and there is no backup copy " +
                        shown_name(paths.rdx_backup.filename()) + " to rebuild it from");
        // The bytes the run numbers from and writes first.
        plan.package_index_base = files::read_file_bytes(have_backup ? paths.rdx_backup : paths.rdx);
        std::vector<std::int64_t> hashes;
        for (const auto& planned : plan.mods) hashes.push_back(*planned.fdata_hash);
        memory_sink package_index;
        auto assigned = detail::rewrite_rdx(plan.package_index_base, hashes, package_index, utf8_name(paths.rdx_backup));
        plan.package_index = package_index.data();
        return assigned;
    });
    if (!numbers) return;
    for (std::size_t i = 0; i < plan.mods.size(); ++i) plan.mods[i].number = (*numbers)[i];
}

// Each package scanned for the entries its description lists, with the
// number its entries point at; shared by the cores' threads as the
// descriptions are, and met in the mods' order.
void scan_packages(install_plan& plan, const std::filesystem::path& folder) {
    const auto scanned_at = [](const planned_mod& planned) { return planned.mod && planned.fdata_hash && planned.number; };
    std::vector<std::optional<idrk_struct>> scanned(plan.mods.size());
    std::vector<std::exception_ptr> failures;
    detail::for_each_index_in_parallel(plan.mods.size(), failures, [&](std::size_t i) {
        const planned_mod& planned = plan.mods[i];
        if (scanned_at(planned)) scanned[i] = read_fdata_for_rbd_insertion(*planned.mod, *planned.number, folder);
    });
    for (std::size_t i = 0; i < plan.mods.size(); ++i) {
        planned_mod& planned = plan.mods[i];
        if (!scanned_at(planned)) continue;
        planned.entries = attempt_done(plan, install_step::packages, failures[i], scanned[i], &planned);
    }
}

// The files the player chose a mod for: the choice applies where that mod
// is installed and its scan found the file.
void apply_file_choices(install_plan& plan) {
    if (!plan.order) return;
    for (const auto& choice : plan.order->preferred) {
        const auto m = detail::find_planned_mod(plan, choice.mod);
        if (m && plan.mods[*m].entries && plan.mods[*m].entries->contains(choice.name_hash))
            plan.chosen.emplace(choice.name_hash, *m);
    }
}

// The mods of the record: each with its package and the files of root.rdb
// that hold its entries, the records appended for them, and the files that
// several mods supplied with the mod whose entry was written. `table` is
// replacements_of(plan), which the rewrite used with track_use() on.
void record_mods(const install_plan& plan, const detail::replacement_table& table, install_record& record) {
    std::vector<std::uint64_t> replaced(plan.mods.size(), 0);
    std::vector<std::uint32_t> written;  // the name hashes written
    std::size_t i = 0;                   // the entries in the order replacements_of adds them
    detail::for_each_entry_by_precedence(plan, [&](std::size_t m, std::uint32_t hash, const bytes&) {
        if (table.used(i++)) {
            ++replaced[m];
            written.push_back(hash);
        }
    });
    std::sort(written.begin(), written.end());
    for (std::size_t m = 0; m < plan.mods.size(); ++m) {
        const planned_mod& planned = plan.mods[m];
        record.mods.push_back({utf8_name(planned.description.filename()), *planned.fdata_hash, *planned.number, replaced[m]});
        record.appended.push_back({static_cast<std::int16_t>(*planned.number), rdx_appended_marker, *planned.fdata_hash});
    }
    detail::name_suppliers(plan).for_each([&](std::uint32_t hash, std::span<const std::size_t> mods) {
        if (mods.size() < 2 || !std::binary_search(written.begin(), written.end(), hash)) return;
        recorded_conflict conflict{hash, {}, record.mods[plan.winner_of(hash, mods)].description};
        for (const std::size_t m : mods) conflict.mods.push_back(record.mods[m].description);
        record.conflicts.push_back(std::move(conflict));
    });
}

// Whether two records say the same of the data set: the same backups, the
// same index files written, the same mods. A run that writes no index file
// rewrites the record only when it would say something new.
bool same_installation(const install_record& a, const install_record& b) {
    const auto same_records = [](const std::vector<rdx_record>& x, const std::vector<rdx_record>& y) {
        return std::equal(x.begin(), x.end(), y.begin(), y.end(), [](const rdx_record& l, const rdx_record& r) {
            return l.number == r.number && l.fdata_hash == r.fdata_hash;
        });
    };
    return a.rdb.backup == b.rdb.backup && a.rdb.written == b.rdb.written &&
           a.rdb.replacements == b.rdb.replacements && a.rdx.backup == b.rdx.backup &&
           a.rdx.written == b.rdx.written && a.mods == b.mods && a.conflicts == b.conflicts &&
           same_records(a.appended, b.appended);
}

// Keeps `file` as it stands under NAME.as-found.STAMP before the run
// replaces it.
void keep_as_found(detail::transaction& writing, const std::filesystem::path& file, const std::string& stamp) {
    const auto kept = detail::free_kept_name(file, "as-found", stamp);
    writing.keep_copy(file, kept, shown_name(kept) + " (a copy of " + shown_name(file.filename()) + " as this run found it) stays");
}

}  // namespace

detail::name_suppliers::name_suppliers(const install_plan& plan) {
    std::size_t count = 0;
    for (const auto& planned : plan.mods) count += planned.entries ? planned.entries->size() : 0;
    // Each entry's name hash group, numbered as first met, in one walk over
    // the mods' maps; then the groups in the order of their name hashes,
    // each filled in install order from what the walk noted.
    groups_ = detail::key_table(count);
    std::vector<std::uint32_t> first_hashes;
    std::vector<std::size_t> sizes;
    std::vector<std::uint32_t> groups;  // of each entry walked
    std::vector<std::size_t> owners;
    std::vector<const bytes*> walked;
    groups.reserve(count);
    owners.reserve(count);
    walked.reserve(count);
    for (std::size_t m = 0; m < plan.mods.size(); ++m) {
        if (!plan.mods[m].entries) continue;
        for (const auto& [hash, entry] : *plan.mods[m].entries) {
            auto group = groups_.find(hash);
            if (!group) {
                group = static_cast<std::uint32_t>(first_hashes.size());
                groups_.try_add(hash, *group);
                first_hashes.push_back(hash);
                sizes.push_back(0);
            }
            ++sizes[*group];
            groups.push_back(*group);
            owners.push_back(m);
            walked.push_back(&entry);
        }
    }
    std::vector<std::uint32_t> order(first_hashes.size());
    for (std::size_t g = 0; g < order.size(); ++g) order[g] = static_cast<std::uint32_t>(g);
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return first_hashes[a] < first_hashes[b]; });
    std::vector<std::size_t> next(first_hashes.size());  // where each group's next mod goes
    hashes_.reserve(order.size());
    starts_.reserve(order.size() + 1);
    starts_.push_back(0);
    position_.resize(order.size());
    for (const std::uint32_t g : order) {
        position_[g] = static_cast<std::uint32_t>(hashes_.size());
        hashes_.push_back(first_hashes[g]);
        next[g] = starts_.back();
        starts_.push_back(starts_.back() + sizes[g]);
    }
    mods_.resize(count);
    entries_.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = next[groups[i]]++;
        mods_[at] = owners[i];
        entries_[at] = walked[i];
    }
}

std::optional<std::size_t> detail::name_suppliers::group_of(std::uint32_t name_hash) const {
    const auto first = groups_.find(name_hash);
    if (!first) return std::nullopt;
    return position_[*first];
}

std::span<const std::size_t> detail::name_suppliers::of(std::uint32_t name_hash) const {
    const auto g = group_of(name_hash);
    if (!g) return {};
    return {mods_.data() + starts_[*g], starts_[*g + 1] - starts_[*g]};
}

const bytes* detail::name_suppliers::entry_of(std::uint32_t name_hash, std::size_t m) const {
    const auto g = group_of(name_hash);
    if (!g) return nullptr;
    const auto first = mods_.begin() + static_cast<std::ptrdiff_t>(starts_[*g]);
    const auto last = mods_.begin() + static_cast<std::ptrdiff_t>(starts_[*g + 1]);
    const auto found = std::lower_bound(first, last, m);
    if (found == last || *found != m) return nullptr;
    return entries_[static_cast<std::size_t>(found - mods_.begin())];
}

std::size_t install_plan::winner_of(std::uint32_t name_hash, std::span<const std::size_t> suppliers) const {
    if (const auto choice = chosen.find(name_hash); choice != chosen.end()) return choice->second;
    return suppliers.back();
}

idrk_struct install_plan::replacements() const {
    // The first entry given for a name hash is the one written.
    idrk_struct merged;
    detail::for_each_entry_by_precedence(*this, [&](std::size_t, std::uint32_t hash, const bytes& entry) {
        merged.try_emplace(hash, entry);
    });
    return merged;
}

detail::replacement_table detail::replacements_of(const install_plan& plan) {
    std::size_t count = plan.chosen.size();
    for (const auto& planned : plan.mods) count += planned.entries ? planned.entries->size() : 0;
    detail::replacement_table table(count);
    // The table keeps the first entry given for a name hash.
    for_each_entry_by_precedence(plan, [&](std::size_t, std::uint32_t hash, const bytes& entry) { table.add(hash, entry); });
    return table;
}

install_plan plan_install(const std::filesystem::path& folder) {
    return detail::plan_install_run(folder, true, detail::read_install_record(folder));
}

install_plan detail::plan_install_run(const std::filesystem::path& folder, bool check_archive_index,
                                      const record_reading& reading, const backup_check* backups) {
    install_plan plan;
    plan.folder = folder;
    // Every description is read, and every package hash checked, before
    // anything else: a broken description stops the run first.
    std::vector<bool> ordered;
    const auto listed = list_descriptions(plan, folder, ordered);
    if (!listed) return plan;
    decode_descriptions(plan, *listed, ordered);
    check_package_hashes(plan, folder);
    check_plan_backups(plan, folder, check_archive_index, reading, backups);
    number_packages(plan, folder);
    scan_packages(plan, folder);
    apply_file_choices(plan);
    return plan;
}

namespace {

// What the run knows of root.rdb before its pass: whether it and its backup
// stand, and, where there is no record to go by, the packages a changed
// entry may point at.
struct archive_index_state {
    detail::index_facts facts;
    std::vector<int> own_packages;
};

// root.rdb's backup must be a file of its own, and stand where the record
// says one was made (unless root.rdb is still the game's own file, which
// then becomes the backup again). Whether root.rdb derives from it is known
// in the pass.
archive_index_state check_archive_index(const std::filesystem::path& folder, const detail::index_paths& paths,
                                        const install_record* recorded) {
    archive_index_state state{detail::gather_index_facts(paths.rdb, paths.rdb_backup, false), {}};
    if (recorded) {
        if (!state.facts.link.empty() || !state.facts.backup_exists)
            detail::require_derives("root.rdb", detail::judge_index_file("root.rdb", folder, *recorded,
                                                                         detail::gather_index_facts(paths.rdb, paths.rdb_backup, true)));
    } else if (const auto known = detail::judge_without_record(state.facts)) {
        detail::require_derives("root.rdb", *known);
    } else {
        state.own_packages = detail::own_packages_without_record(folder);
    }
    if (!state.facts.backup_exists && !state.facts.file_exists)
        throw error(error_kind::missing_file, shown_name(paths.rdb) + ": missing, and there is no backup copy " +
                                                  shown_name(paths.rdb_backup.filename()) + " to rebuild it from");
    return state;
}

// The backups a first run makes: copied now, under temporary names, from the
// files as they stand; the rewrite reads that copy, so the backup holds
// exactly the bytes the run read. They take their names only when the run
// commits.
struct staged_backups {
    std::optional<files::staged_copy> rdx;
    std::optional<files::staged_copy> rdb;
};

void stage_backups(const detail::index_paths& paths, const install_plan& plan, bool have_rdx_backup,
                   bool have_rdb_backup, staged_backups& staged) {
    if (!have_rdx_backup) {
        staged.rdx.emplace(paths.rdx, paths.rdx_backup);
        if (files::read_all(files::file_source(staged.rdx->temporary(), paths.rdx)) != plan.package_index_base)
            throw error(error_kind::io, shown_name(paths.rdx) + ": changed while the install run read it; nothing was changed");
    }
    if (!have_rdb_backup) staged.rdb.emplace(paths.rdb, paths.rdb_backup);
}

// The new root.rdx, computed in the plan, compared with the file as it
// stands (which gives its fingerprint) and, where it differs, written and
// flushed now: it is whole, and goes to disk while little else waits there.
// Its flush after the pass would wait for what the pass leaves unflushed.
std::unique_ptr<files::changed_file> write_package_index(const install_plan& plan, const detail::index_paths& paths,
                                                         bool have_backup, install_record& record) {
    std::optional<files::file_source> current;
    if (files::exists(paths.rdx)) current.emplace(paths.rdx);
    auto written = std::make_unique<files::changed_file>(paths.rdx, have_backup ? paths.rdx_backup : paths.rdx,
                                                         current ? &*current : nullptr, /*fingerprint_current=*/true);
    written->write(plan.package_index);
    (void)written->changed();
    record.rdx.backup = detail::fingerprint_of(plan.package_index_base);
    record.rdx.written = detail::fingerprint_of(plan.package_index);
    record.rdx.previous = written->current_fingerprint();
    current.reset();  // a file held open here could not be replaced on Windows
    written->commit();
    return written;
}

// The new root.rdb, streamed from its backup in one pass that also
// fingerprints the three versions: the backup as the walk reads it, the new
// file as it goes out, root.rdb as it stands as the new file is compared
// with it (written only if it differs). Without a record, the pass itself
// checks root.rdb's form; with one, its fingerprint is judged by the record.
// Flushed before it returns.
std::unique_ptr<files::changed_file> write_archive_index(const std::filesystem::path& folder,
                                                         const detail::index_paths& paths,
                                                         const archive_index_state& state,
                                                         const install_record* recorded, const staged_backups& staged,
                                                         const detail::replacement_table& table,
                                                         install_record& record) {
    const bool have_backup = state.facts.backup_exists;
    std::optional<files::file_source> current;
    if (state.facts.file_exists) current.emplace(paths.rdb);
    // On a first run the backup is a copy of root.rdb: its fingerprint is
    // root.rdb's.
    auto written = std::make_unique<files::changed_file>(paths.rdb, have_backup ? paths.rdb_backup : paths.rdb,
                                                         current ? &*current : nullptr, have_backup);
    detail::fingerprinting_sink out(written.get());
    const std::filesystem::path base_path = have_backup ? paths.rdb_backup : staged.rdb->temporary();
    const auto base_name = have_backup ? paths.rdb_backup : paths.rdb;  // the copy is of root.rdb
    const files::file_source base_file(base_path, base_name);
    const renamed_source base(base_file, utf8_name(base_name));
    const byte_source* checked = !recorded && have_backup && current ? &*current : nullptr;
    bool identical = false;
    file_fingerprint backup_print;
    const std::string mismatch =
        detail::walk_rdb_with_backup(base, checked, state.own_packages, &out, table, identical, &backup_print);
    if (!mismatch.empty()) detail::throw_game_updated(detail::describe_no_longer_matches("root.rdb", mismatch), paths.rdb);
    (void)written->changed();
    const std::optional<file_fingerprint> current_print = have_backup ? written->current_fingerprint() : backup_print;
    if (recorded) {
        detail::index_facts facts = state.facts;
        facts.backup = backup_print;
        facts.current = current_print;
        detail::require_derives("root.rdb", detail::judge_index_file("root.rdb", folder, *recorded, facts));
    }
    record.rdb.backup = backup_print;
    record.rdb.previous = current_print;
    record.rdb.written = out.fingerprint();
    record.rdb.replacements = table.fingerprint_entries([&](std::uint32_t, std::size_t i) { return table.used(i); });
    // Both files are complete and on disk before anything takes a name.
    current.reset();
    written->commit();
    return written;
}

// The rest of the record of this run, staged and flushed like the index
// files when it says something new (or anything was written); null
// otherwise. `table` is the one the rewrite used.
std::unique_ptr<files::atomic_file> stage_record(const std::filesystem::path& folder, const install_plan& plan,
                                                 const detail::replacement_table& table, const install_record* recorded,
                                                 bool anything_written, install_record& record) {
    record.tool = detail::this_tool();
    record.written_at = detail::format_utc_now();
    record_mods(plan, table, record);
    if (recorded) {
        for (auto& run : detail::earlier_runs_after(*recorded))
            if (run.rdb != record.rdb.written || run.rdx != record.rdx.written || run.appended != record.appended)
                record.earlier.push_back(std::move(run));
    }
    if (!anything_written && recorded && same_installation(*recorded, record)) return nullptr;
    return detail::stage_install_record(folder, record);
}

// The files a run put in place: what commit_run gives names to.
struct run_files {
    staged_backups& backups;
    files::changed_file& rdx;
    bool rdx_changed;
    files::changed_file& rdb;
    bool rdb_changed;
    std::unique_ptr<files::atomic_file> record;
};

// The transaction: the backups take their names, then the record, then the
// index files. The record takes its name before the index files take theirs
// and accepts them both as they were and as they will be, so a run cut short
// at any point leaves files that the record accepts. What was replaced is
// kept until root.rdb stands, and put back when a step fails. Returns the
// files written, in the order they took their names.
std::vector<std::filesystem::path> commit_run(detail::transaction& writing, const detail::index_paths& paths,
                                              const std::filesystem::path& record_file, const install_record& record,
                                              bool recorded, run_files& done) {
    const char* const backups_left =
        "the backups this run made could not be removed, and match the game's index files. Run the installer "
        "again once the cause is fixed: it works from them";
    if (done.backups.rdx) writing.replace(paths.rdx_backup, [&] { done.backups.rdx->place(); }, backups_left);
    if (done.backups.rdb) writing.replace(paths.rdb_backup, [&] { done.backups.rdb->place(); }, backups_left);
    // Index files that no trusted record accounts for, and that are not
    // their backups' bytes, are kept as they were found before they are
    // replaced: the backups beside them may not be the game's.
    if (!recorded) {
        const std::string stamp = detail::format_utc_stamp();
        if (done.rdx_changed && !done.backups.rdx && record.rdx.previous && *record.rdx.previous != record.rdx.backup)
            keep_as_found(writing, paths.rdx, stamp);
        if (done.rdb_changed && !done.backups.rdb && record.rdb.previous && *record.rdb.previous != record.rdb.backup)
            keep_as_found(writing, paths.rdb, stamp);
    }
    if (done.record)
        writing.replace(record_file, [&] { done.record->replace(); },
                        "the install record this run wrote could not be put back, and accepts the index files as "
                        "they are. Run the installer again once the cause is fixed: it works from them");
    if (done.rdx_changed)
        writing.replace(paths.rdx, [&] { done.rdx.replace(); },
                        "root.rdx could not be put back either. Run the installer again once the cause is fixed: it "
                        "rebuilds both index files from the backups");
    if (done.rdb_changed) writing.replace(paths.rdb, [&] { done.rdb.replace(); }, {});
    writing.commit();
    std::vector<std::filesystem::path> written;
    if (done.backups.rdx) written.push_back(paths.rdx_backup);
    if (done.backups.rdb) written.push_back(paths.rdb_backup);
    if (done.record) written.push_back(record_file);
    if (done.rdx_changed) written.push_back(paths.rdx);
    if (done.rdb_changed) written.push_back(paths.rdb);
    return written;
}

}  // namespace

install_outcome install_mods(const std::filesystem::path& folder) {
    // One run at a time in a folder: the whole run, from the first read to
    // the last rename, holds the folder's lock.
    detail::transaction writing(folder);
    const auto paths = detail::index_paths_of(folder);

    // What the last run that committed recorded. A record that cannot be
    // trusted is set aside: the run judges by the form of the files, as
    // before there were records, and writes a new one.
    const detail::record_reading reading = detail::read_install_record(folder);
    const install_record* recorded = reading.record ? &*reading.record : nullptr;

    // Descriptions, package hashes, root.rdx's check, the new root.rdx and the
    // package scans, all computed before any file is touched.
    const install_plan plan = detail::plan_install_run(folder, false, reading);
    if (plan.failed_step) throw error(plan.failure_kind, plan.failure, plan.failure_file, plan.failure_next_step);
    const archive_index_state rdb_state = check_archive_index(folder, paths, recorded);

    staged_backups backups;
    const bool have_rdx_backup = files::exists(paths.rdx_backup);
    stage_backups(paths, plan, have_rdx_backup, rdb_state.facts.backup_exists, backups);

    install_record record;
    const auto new_rdx = write_package_index(plan, paths, have_rdx_backup, record);
    detail::replacement_table table = detail::replacements_of(plan);
    table.track_use();
    const auto new_rdb = write_archive_index(folder, paths, rdb_state, recorded, backups, table, record);

    run_files done{backups, *new_rdx, new_rdx->changed(), *new_rdb, new_rdb->changed(), nullptr};
    const bool written_any = done.rdx_changed || done.rdb_changed || backups.rdx || backups.rdb;
    done.record = stage_record(folder, plan, table, recorded, written_any, record);
    const bool changed = written_any || done.record;
    auto written = commit_run(writing, paths, detail::install_record_path(folder), record, recorded != nullptr, done);
    return {std::move(record), changed, std::move(written)};
}

}  // namespace zorva
