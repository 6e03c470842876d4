// What an install run would do, file by file: the report a dry run shows.
#include "../coding/fingerprint.hpp"
#include "../coding/key_table.hpp"
#include "../coding/matching_sink.hpp"
#include "../coding/read_window.hpp"
#include "../files/file_system.hpp"
#include "../formats/internal.hpp"
#include "operations.hpp"
#include "zorva_mod_lib/dataset.hpp"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

namespace zorva {
namespace {

// The name hash of a listed file, by the rule of the package scan: a u32
// integer; anything else matches no entry.
std::optional<std::uint32_t> listed_hash(const std::optional<listed_value>& value) {
    if (!value) return std::nullopt;
    const auto v = detail::integer_within(*value, 0xffffffffu);
    if (!v) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}


// A problem told as the install run's error would tell it: its kind, its file
// and its next step.
dataset_problem problem_of(const error& failure, const std::filesystem::path& fallback_file, bool blocking) {
    return {std::string(name_error_kind(failure.kind())), failure.file().empty() ? fallback_file : failure.file(),
            failure.message(), suggest_next_step(failure), blocking};
}

std::string count_of(std::size_t n, std::string_view one, std::string_view many) {
    return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// A listed name_hash that is not an integer, for people: text as it was
// written (shortened), anything else by its kind.
std::string shown_value(const listed_value& value) {
    if (value.type() == listed_value::kind::array || value.type() == listed_value::kind::object)
        return "(" + std::string(value.type_name()) + ")";
    std::string text = value.text();
    if (text.size() > 40) text = text.substr(0, 37) + "...";
    return text;
}

// The integer a name hash written as text stands for ("0xbcf3bb9e",
// "3170089886"), where it stands for one.
std::optional<std::uint32_t> hash_in_text(const listed_value& value) {
    if (value.type() != listed_value::kind::string || value.cut()) return std::nullopt;
    return parse_hash_text(value.string_value());
}

// The problems of the plan: each mod's own, and a missing package even where
// an earlier step kept the run from the package scans. A failure of the
// backups is listed file by file with the install state; any other failure
// of the whole run, once, under its file.
void list_plan_problems(install_report& report, const detail::index_paths& paths, const detail::name_suppliers& suppliers_of) {
    const auto& plan = report.plan;
    auto& problems = report.problems;
    bool per_mod = false;
    for (const auto& planned : plan.mods) {
        if (planned.problem.empty()) continue;
        per_mod = true;
        problems.push_back({std::string(name_error_kind(planned.problem_kind)), planned.description, planned.problem,
                            planned.problem_next_step, true});
    }
    for (const auto& planned : plan.mods) {
        if (!planned.problem.empty() || !planned.fdata_hash || planned.package_present) continue;
        const error missing(error_kind::missing_file,
                            shown_name(planned.description.filename()) + ": its package " +
                                shown_name(planned.package.filename()) + " is missing",
                            planned.package);
        problems.push_back({std::string(name_error_kind(missing.kind())), planned.description, missing.message(),
                            suggest_next_step(missing), true});
    }
    // What the install run passes over without failing: a listed name hash
    // that is not an integer (the file is skipped), a mod that would change no
    // file at all, listed files its package does not hold.
    for (std::size_t m = 0; m < plan.mods.size() && m < report.files.size(); ++m) {
        const auto& planned = plan.mods[m];
        if (!planned.mod) continue;
        const std::string name = shown_name(planned.description.filename());
        for (std::size_t i = 0; i < planned.mod->files.size(); ++i) {
            const auto& listed = planned.mod->files[i].name_hash;
            if (listed_hash(listed)) continue;
            const std::string element = "files[" + std::to_string(i) + "].name_hash";
            const auto meant = listed ? hash_in_text(*listed) : std::nullopt;
            problems.push_back(
                {"file_metadata", planned.description,
                 name + ": " + element +
                     (listed ? " is " + shown_value(*listed) + ", not an integer from 0 to 4294967295"
                             : " is missing") +
                     ": the installer skips this file",
                 meant ? "write " + element + " as the number " + std::to_string(*meant) + " (without quotes), or "
                                  "download the mod again"
                       : "fix " + element + " in the description (zorva_mod pack writes the fields), or download "
                                            "the mod again",
                 false});
        }
        if (!planned.entries) continue;
        std::size_t listed = 0, written = 0, not_packaged = 0, not_indexed = 0;
        std::size_t game_keeps = 0, other_mod = 0, unlisted_too = 0;
        std::vector<std::string> suppliers;
        for (const auto& file : report.files[m]) {
            if (!file.hash) continue;
            ++listed;
            if (file.in_package && file.in_archive_index) ++written;
            if (!file.in_package) ++not_packaged;
            if (!file.in_archive_index) ++not_indexed;
            if (file.in_package) continue;
            // What the game gets for a file this package lacks: another
            // mod's version where one supplies it, else the game's own.
            if (report.archive_index_read && !file.in_archive_index) {
                ++unlisted_too;
                continue;
            }
            const auto others = suppliers_of.of(*file.hash);
            if (others.empty()) {
                ++game_keeps;
                continue;
            }
            ++other_mod;
            const std::string supplier = shown_name(plan.mods[plan.winner_of(*file.hash, others)].description.filename());
            if (std::find(suppliers.begin(), suppliers.end(), supplier) == suppliers.end()) suppliers.push_back(supplier);
        }
        if (report.archive_index_read && written == 0) {
            std::string why;
            if (listed == 0) why = planned.mod->files.empty() ? "it lists no file" : "none of the files it lists has a usable name hash";
            else {
                why = "none of the " + count_of(listed, "file", "files") + " it lists is both in its package " +
                      shown_name(planned.package.filename()) + " and listed by the game's archive index";
                if (not_packaged > 0) why += "; " + std::to_string(not_packaged) + " are not in the package";
                if (not_indexed > 0) why += "; " + std::to_string(not_indexed) + " are not in the archive index";
            }
            problems.push_back({"changes_no_file", planned.description,
                                name + ": an install run would change no file for this mod: " + why,
                                "check that the mod is made for this game and its version (zorva_mod check " + name +
                                    " tells file by file), or download it again",
                                false});
            continue;
        }
        if (not_packaged == 0) continue;
        std::string fates;
        const auto add_fate = [&](std::size_t n, const std::string& what) {
            if (n == 0) return;
            fates += (fates.empty() ? "" : "; ") + std::string("for ") + std::to_string(n) + " " + what;
        };
        std::string others;
        for (const auto& supplier : suppliers) others += (others.empty() ? "" : ", ") + supplier;
        add_fate(game_keeps, "the game keeps its own version");
        add_fate(other_mod, "another mod's version is written (" + others + ")");
        add_fate(unlisted_too, "nothing is written: the game's archive index does not list it either");
        problems.push_back({"files_missing_from_package", planned.description,
                            name + ": files missing from its package: " + std::to_string(not_packaged) + " of the " +
                                count_of(listed, "file", "files") + " it lists " + (not_packaged == 1 ? "is" : "are") +
                                " not in " + shown_name(planned.package.filename()) + ": " + fates,
                            "download the mod again", false});
    }
    if (!plan.failed_step) return;
    const auto step = *plan.failed_step;
    if (per_mod && step != install_step::backups && step != install_step::package_index &&
        step != install_step::archive_index)
        return;  // the mods' own problems are the failure
    // A backup's failure is told file by file with the state; the record's is not.
    if (step == install_step::backups && report.backups && plan.failure_file != detail::install_record_path(plan.folder))
        return;
    const auto fallback = *plan.failed_step == install_step::package_index ? paths.rdx
                          : *plan.failed_step == install_step::archive_index ? paths.rdb
                                                                              : plan.folder;
    problems.push_back({std::string(name_error_kind(plan.failure_kind)),
                        plan.failure_file.empty() ? fallback : plan.failure_file, plan.failure, plan.failure_next_step,
                        true});
}

// The descriptions present now, each under one installed record of its
// package hash: the record a trusted install record says it was installed
// as, else the records of that hash no description took yet, in order; a
// description left over goes with the last record of its hash. So many
// descriptions of one package are listed once each, not once per record.
void share_out_descriptions(install_report& report) {
    const auto& plan = report.plan;
    std::unordered_map<std::uint32_t, std::vector<std::size_t>> records_of;  // by hash, in root.rdx order
    std::map<std::pair<std::uint32_t, int>, std::size_t> record_at;           // (hash, number) -> record
    for (std::size_t i = 0; i < report.installed.size(); ++i) {
        records_of[report.installed[i].fdata_hash].push_back(i);
        record_at.emplace(std::pair{report.installed[i].fdata_hash, report.installed[i].number}, i);
    }
    std::unordered_map<std::string, int> recorded_number;  // description -> the number it was installed as
    if (report.record)
        for (const auto& m : report.record->mods) recorded_number.emplace(m.description, m.package_number);
    std::vector<bool> taken(report.installed.size(), false);
    std::vector<std::size_t> unplaced;
    for (std::size_t m = 0; m < plan.mods.size(); ++m) {
        const auto& hash = plan.mods[m].fdata_hash;
        if (!hash || !records_of.contains(*hash)) continue;
        const auto number = recorded_number.find(utf8_name(plan.mods[m].description.filename()));
        const auto record = number == recorded_number.end() ? record_at.end() : record_at.find({*hash, number->second});
        if (record != record_at.end() && !taken[record->second]) {
            taken[record->second] = true;
            report.installed[record->second].mods.push_back(m);
        } else {
            unplaced.push_back(m);
        }
    }
    std::unordered_map<std::uint32_t, std::size_t> next_of;  // by hash: the next record to look at
    for (const std::size_t m : unplaced) {
        const auto& records = records_of[*plan.mods[m].fdata_hash];
        std::size_t& next = next_of[*plan.mods[m].fdata_hash];
        while (next < records.size() && taken[records[next]]) ++next;
        const std::size_t record = next < records.size() ? records[next] : records.back();
        if (next < records.size()) taken[record] = true;
        report.installed[record].mods.push_back(m);
    }
    for (auto& package : report.installed) std::sort(package.mods.begin(), package.mods.end());
}

// The packages installed (none after an update): the records the install
// record says a run appended, where root.rdx is the file that run (the last,
// or an earlier one the record keeps) wrote; else (no record, or root.rdx since restored or left by a run cut
// short) root.rdx's records after its backup's. Returns root.rdx's bytes as
// read (empty when it was not).
bytes find_installed_packages(install_report& report, const detail::index_paths& paths, bool have_rdx_backup, bool updated) {
    const auto& plan = report.plan;
    auto& problems = report.problems;
    bytes backup_rdx, current_rdx;
    std::vector<rdx_record> current_records;
    std::size_t backup_count = 0;
    if (have_rdx_backup && files::exists(paths.rdx)) {
        try {
            backup_rdx = files::read_file_bytes(paths.rdx_backup);
            current_rdx = files::read_file_bytes(paths.rdx);
            current_records = decode_rdx_records(current_rdx, utf8_name(paths.rdx));
            backup_count = count_rdx_records(backup_rdx.size());
        } catch (const error& e) {
            problems.push_back(problem_of(e, paths.rdx, false));
            current_records.clear();
        }
    }
    std::vector<rdx_record> appended;
    std::optional<std::vector<rdx_record>> recorded;
    if (report.record && !current_records.empty())
        recorded = detail::appended_by_run_that_wrote(*report.record, detail::fingerprint_of(current_rdx));
    if (recorded)
        appended = std::move(*recorded);
    else {
        const auto after = detail::records_after_backup(current_records, backup_count);
        appended.assign(after.begin(), after.end());
    }
    if (!updated) {
        std::unordered_map<std::uint32_t, bool> present;  // one look per package file
        for (const rdx_record& record : appended) {
            installed_package package;
            package.number = record.number;
            package.fdata_hash = record.fdata_hash;
            package.package = files::join_folder(plan.folder, make_fdata_filename(package.fdata_hash));
            const auto [known, fresh] = present.try_emplace(record.fdata_hash, false);
            if (fresh) {
                std::error_code ec;
                known->second = std::filesystem::is_regular_file(package.package, ec);
            }
            package.package_present = known->second;
            report.installed.push_back(std::move(package));
        }
        share_out_descriptions(report);
    }
    return current_rdx;
}

// The entries of root.rdb that point into an installed package whose file is
// missing now: the game cannot find those files.
void find_entries_without_package(install_report& report, const detail::index_paths& paths) {
    auto& problems = report.problems;
    // Only the packages whose file is missing are looked for: with every
    // package present, root.rdb is not walked at all.
    std::map<int, std::size_t> installed_by_number;
    for (std::size_t i = 0; i < report.installed.size(); ++i)
        if (!report.installed[i].package_present) installed_by_number[report.installed[i].number] = i;
    if (!installed_by_number.empty() && files::exists(paths.rdb)) {
        try {
            const files::file_source current(paths.rdb);
            walk_archive_index(current, [&](const archive_index_entry& entry) {
                if (!entry.locator) return;
                const auto found = installed_by_number.find(entry.locator->number);
                if (found == installed_by_number.end()) return;
                const auto& package = report.installed[found->second];
                if (!package.package_present)
                    report.entries_without_package.push_back({entry.header.name_hash, package.number, package.package});
            });
        } catch (const error& e) {
            problems.push_back(problem_of(e, paths.rdb, false));
        }
    }
    if (!report.entries_without_package.empty()) {
        std::map<std::filesystem::path, std::size_t> counts;
        for (const auto& e : report.entries_without_package) ++counts[e.package];
        for (const auto& [package, count] : counts)
            problems.push_back({std::string(name_error_kind(error_kind::missing_file)), package,
                                std::to_string(count) + (count == 1 ? " installed entry points" : " installed entries point") +
                                    " into this package, which is missing: the game cannot find those files",
                                "put the package back, or remove or disable its mod and run the installer", false});
    }
}

// The install state and its reason: a backup problem, a game update, no
// install yet, or whether the index files are byte for byte what an install
// run would write now (root.rdx from memory, root.rdb streamed against the
// rewrite of its backup).
void judge_install_state(install_report& report, const detail::index_paths& paths, bool have_rdx_backup,
                         bool have_rdb_backup, bool updated, const bytes& current_rdx,
                         std::optional<bool> rdb_matches_rewrite) {
    const auto& plan = report.plan;
    auto& problems = report.problems;
    const bool backup_problem = !updated && report.backups && (!report.backups->rdb.derives() || !report.backups->rdx.derives());
    // Each index file whose backup cannot be trusted, or that an update
    // changed, is told as the install run refuses it.
    const auto list_refusals = [&] {
        for (auto [name, check] : {std::pair{"root.rdb", &report.backups->rdb}, std::pair{"root.rdx", &report.backups->rdx}}) {
            try {
                detail::require_derives(name, *check);
            } catch (const error& e) {
                problems.push_back(problem_of(e, files::join_folder(plan.folder, name), true));
            }
        }
    };
    if (backup_problem) {
        report.state = install_state::backup_problem;
        report.state_reason = "a backup is missing, a link, or no longer the copy the installer made";
        list_refusals();
        return;
    }
    if (updated) {
        report.state = install_state::game_updated;
        report.state_reason = "the index files no longer derive from their backups: the game was updated";
        list_refusals();
        return;
    }
    const std::size_t mod_count = plan.mods.size();
    const std::string install_them = "run the installer to install the " + std::to_string(mod_count) +
                                     (mod_count == 1 ? " mod" : " mods") + " present, or disable " +
                                     (mod_count == 1 ? "it" : "them") +
                                     " (zorva_mod disable NAME) to keep the game as it is";
    if (!have_rdx_backup && !have_rdb_backup) {
        report.state = install_state::not_installed;
        report.state_reason = "no backup yet: the installer has not run in this folder";
        if (mod_count > 0 && !plan.failed_step) report.next_step = install_them;
        return;
    }
    // Both index files hold the game's own bytes, as after a restore: no
    // mod is installed, whatever mods lie beside them.
    const bool game_own = report.backups && report.backups->rdb.state == backup_state::untouched &&
                          report.backups->rdx.state == backup_state::untouched;
    if (game_own && mod_count > 0) {
        report.state = install_state::not_installed;
        report.state_reason = "root.rdb and root.rdx are the game's own files (the same as their backups): no mod is "
                              "installed";
        if (!plan.failed_step) report.next_step = install_them;
        return;
    }
    report.state = install_state::out_of_date;
    std::filesystem::path differs = paths.rdb;
    if (!have_rdx_backup || !have_rdb_backup) {
        report.state_reason = std::string(have_rdx_backup ? "root.rdb.original" : "root.rdx.original") +
                              " is missing: the next install run makes it from the index file as it stands";
    } else if (plan.failed_step) {
        report.state_reason = "an install run would fail, so the index files cannot be what it writes";
    } else if (!files::exists(paths.rdx) || !files::exists(paths.rdb)) {
        report.state_reason = "an index file is missing: the next install run writes it from its backup";
        if (!files::exists(paths.rdx)) differs = paths.rdx;
    } else if (current_rdx != plan.package_index) {
        report.state_reason = "root.rdx is not what an install run would write now (mods added, removed or reordered)";
        differs = paths.rdx;
    } else {
        // root.rdb against the rewrite of its backup, compared in the pass
        // over the archive index: nothing is written.
        if (rdb_matches_rewrite && *rdb_matches_rewrite) {
            report.state = install_state::up_to_date;
            report.state_reason = "root.rdb and root.rdx are what an install run would write";
        } else {
            report.state_reason = "root.rdb is not what an install run would write now (mods or their files changed)";
        }
    }
    if (report.state == install_state::out_of_date && !plan.failed_step) {
        report.next_step = "run the installer (zorva_mod_insert_into_rdb)";
        problems.push_back({"out_of_date", differs, report.state_reason, report.next_step, false});
    }
}

// What an install run would write, it writes by renaming new files into the
// folder (and, on a first run, new backups beside them): a folder, or an index
// file on systems that keep a file's own read-only mark, that it cannot
// change fails the run. Seen without writing anything.
void predict_write_failures(install_report& report, const detail::index_paths& paths) {
    if (report.state == install_state::up_to_date || report.install_would_fail()) return;
    const auto& folder = report.plan.folder;
    std::vector<std::filesystem::path> refused;
    if (!files::may_create_in(folder)) refused.push_back(folder);
    for (const auto& file : {paths.rdb, paths.rdx, paths.rdb_backup, paths.rdx_backup})
        if (files::exists(file) && !files::may_replace(file)) refused.push_back(file);
    for (const auto& file : refused) {
        const bool is_folder = file == folder;
        const error refusal(error_kind::permission_denied,
                            (is_folder ? shown_name(std::filesystem::absolute(folder).lexically_normal()) + ": this account "
                                                                                                          "cannot create files in the folder"
                                       : shown_name(file.filename()) + ": this account cannot replace the file") +
                                ", so an install run would fail",
                            is_folder ? files::join_folder(folder, "root.rdb") : file);
        report.problems.push_back(
            {std::string(name_error_kind(refusal.kind())), file, refusal.message(), suggest_next_step(refusal), true});
        if (report.write_failure.empty()) report.write_failure = refusal.message();
    }
    if (!report.write_failure.empty()) report.next_step = report.problems.back().next_step;
}

bool ends_with_ignoring_case(const std::string& name, std::string_view suffix) {
    if (name.size() < suffix.size()) return false;
    return std::equal(suffix.begin(), suffix.end(), name.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); });
}

// Where `suffix` first appears in `name`, letter case ignored.
std::size_t find_ignoring_case(const std::string& name, std::string_view suffix) {
    const auto found = std::search(name.begin(), name.end(), suffix.begin(), suffix.end(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
    return found == name.end() ? std::string::npos : static_cast<std::size_t>(found - name.begin());
}

// The package hash a description names, read leniently: a description that
// cannot be read names none.
std::optional<std::uint32_t> named_package(const std::filesystem::path& description) {
    try {
        const auto mod = read_decode_mod_json(description);  // within the descriptions' size limit
        if (const auto hash = listed_hash(mod.fdata_hash)) return hash;
    } catch (const error&) {
    }
    return std::nullopt;
}

// The near-misses of the folder: descriptions one folder down, names that
// match the pattern only when letter case is ignored, package files that
// neither a description (enabled or disabled) nor the game's records name.
void find_near_misses(install_report& report) {
    const auto& plan = report.plan;
    std::unordered_set<std::uint32_t> named;
    for (const auto& planned : plan.mods)
        if (planned.fdata_hash) named.insert(*planned.fdata_hash);
    for (const auto& disabled : report.disabled)
        if (const auto hash = named_package(disabled)) named.insert(*hash);
    try {
        for (const rdx_record& record : decode_rdx_records(plan.package_index_base, "root.rdx.original"))
            named.insert(record.fdata_hash);
    } catch (const error&) {
        return;  // without the game's records, every game package would look unused
    }
    if (plan.package_index_base.empty()) return;
    // The game's records in root.rdx as it is (an update's new packages are
    // the game's), less the records an install run appended.
    try {
        const auto paths = detail::index_paths_of(plan.folder);
        if (files::exists(paths.rdx)) {
            std::unordered_set<std::uint32_t> appended;
            for (const auto& package : report.installed) appended.insert(package.fdata_hash);
            for (const rdx_record& record : decode_rdx_records(files::read_file_bytes(paths.rdx), "root.rdx"))
                if (record.marker != -1 || !appended.contains(record.fdata_hash)) named.insert(record.fdata_hash);
        }
    } catch (const error&) {
        // root.rdx's own problem is told with the installed packages.
    }
    constexpr std::string_view suffix = ".zorvamod.json";
    try {
        files::for_each_in_folder(plan.folder, [&](const std::filesystem::directory_entry& entry) {
            const auto name = entry.path().filename();
            const std::string text = utf8_name(name);
            std::error_code ec;
            if (entry.is_directory(ec)) {
                if (text.starts_with('.')) return;
                std::error_code listed;
                for (std::filesystem::directory_iterator it(entry.path(), listed), end; !listed && it != end;
                     it.increment(listed)) {
                    const std::string inner = utf8_name(it->path().filename());
                    if (!inner.starts_with('.') && ends_with_ignoring_case(inner, suffix))
                        report.notes.push_back({"description_in_subfolder", name / it->path().filename(),
                                                shown_text(text) + "/" + shown_text(inner) + ": a description in a subfolder, which the installer "
                                                                     "does not look into; to install it, move it and its "
                                                                     "package into the data set's folder"});
                }
                return;
            }
            if (matches_mod_json_pattern(name)) return;
            if (const auto at = find_ignoring_case(text, suffix); !text.starts_with('.') && at != std::string::npos &&
                                                                  at + suffix.size() < text.size() &&
                                                                  text.substr(at + suffix.size()) != disabled_suffix) {
                // NAME.zorvamod.json.txt, NAME.zorvamod.json (1): a description
                // renamed by a slip (Windows hides the last extension) or a
                // second download; the installer never reads it.
                std::error_code ec;
                if (!entry.is_regular_file(ec)) return;
                const std::string meant = text.substr(0, at + suffix.size());
                const std::string added = text.substr(at + suffix.size());
                const bool taken = files::exists(files::join_folder(plan.folder, path_from_utf8(meant)));
                report.problems.push_back(
                    {"description_name", entry.path(),
                     shown_text(text) + ": its name goes on after \".zorvamod.json\" (\"" + shown_text(added) +
                         "\"), so the installer does not read it and its mod is not installed (Windows hides "
                         "the last extension of a name, so it may show as \"" + shown_text(meant) + "\")",
                     taken ? "it may be a spare copy of " + shown_text(meant) +
                                 ": delete it, or give it a name of its own that ends in .zorvamod.json, then run the "
                                 "installer"
                           : "rename it to " + shown_text(meant) +
                                 " (show file name extensions to see the whole name), then run the installer",
                     false});
                return;
            }
            if (!text.starts_with('.') && ends_with_ignoring_case(text, suffix)) {
                report.notes.push_back({"name_case", name,
                                        shown_text(text) + ": its name ends in \".zorvamod.json\" only when letter case is ignored, "
                                               "and the installer's match is exact here; to install it, rename it to end "
                                               "in \".zorvamod.json\""});
                return;
            }
            const auto hash = parse_fdata_filename(name);
            if (hash && !named.contains(*hash))
                report.notes.push_back({"unused_package", name,
                                        shown_text(text) + ": a package that no description names and the game does not list; "
                                               "its mod's description may be missing"});
        });
    } catch (const error&) {
        // The listing's failure is the plan's first.
    }
}

// The one next step: that of the problem that blocks the install run, a
// backup's first (nothing else can be fixed before the backups are sound),
// then the game update's, then a mod's. Where nothing blocks, the state's
// own (run the installer), set when the state was judged; a problem the run
// passes over never picks it.
void choose_next_step(install_report& report) {
    const auto record = detail::install_record_path(report.plan.folder);
    const auto rank = [&](const dataset_problem& p) {
        const auto name = utf8_name(p.file.filename());
        if (name == "root.rdb.original" || name == "root.rdx.original" || p.file == record) return 0;
        if (p.kind == name_error_kind(error_kind::game_updated)) return 1;
        return 2;
    };
    const dataset_problem* chosen = nullptr;
    for (const auto& p : report.problems)
        if (p.blocking && (!chosen || rank(p) < rank(*chosen))) chosen = &p;
    if (chosen) report.next_step = chosen->next_step;
}

// Whether each mod is installed now: root.rdx holds the record an install run
// appended for its package hash and, where a trusted record tells which
// descriptions the last run installed under that hash, it was one of them.
// Built once, asked once per mod.
class installed_lookup {
public:
    explicit installed_lookup(const install_report& report) : trusted_(report.record.has_value()) {
        for (const auto& p : report.installed) appended_.insert(p.fdata_hash);
        if (!report.record) return;
        for (const auto& m : report.record->mods) {
            recorded_hashes_.insert(m.fdata_hash);
            recorded_.emplace(m.fdata_hash, m.description);
        }
    }

    bool installed(const std::filesystem::path& description, std::optional<std::uint32_t> fdata_hash) const {
        if (!fdata_hash || !appended_.contains(*fdata_hash)) return false;
        if (!trusted_ || !recorded_hashes_.contains(*fdata_hash)) return true;  // appended by an earlier run the record keeps
        // A disabled description is the one the record names, without ".disabled".
        std::string name = utf8_name(description.filename());
        if (name.ends_with(disabled_suffix)) name.resize(name.size() - disabled_suffix.size());
        return recorded_.contains({*fdata_hash, name});
    }

private:
    bool trusted_;
    std::unordered_set<std::uint32_t> appended_;
    std::unordered_set<std::uint32_t> recorded_hashes_;
    std::set<std::pair<std::uint32_t, std::string>> recorded_;
};

// The disabled mods read as the install run reads descriptions, and each
// listed file looked up in the archive index and in the package.
void read_disabled_mods(install_report& report) {
    for (const auto& path : report.disabled) {
        install_report::disabled_mod d;
        d.description = path;
        try {
            d.mod = read_decode_mod_json(path);
        } catch (const error& e) {
            d.problem = e.message();
        }
        if (d.mod) {
            d.fdata_hash = listed_hash(d.mod->fdata_hash);
            std::map<std::uint32_t, std::pair<std::uint64_t, std::uint64_t>> packaged;  // offset, size
            if (d.fdata_hash) {
                d.package = files::join_folder(report.plan.folder, make_fdata_filename(*d.fdata_hash));
                std::error_code ec;
                d.package_present = std::filesystem::is_regular_file(d.package, ec);
                std::unordered_set<std::uint32_t> listed;
                for (const auto& f : d.mod->files)
                    if (const auto hash = listed_hash(f.name_hash)) listed.insert(*hash);
                if (d.package_present) {
                    try {
                        const files::file_source package(d.package);
                        walk_package(package, [&](const package_entry_info& entry) {
                            if (listed.contains(entry.header.name_hash))
                                packaged[entry.header.name_hash] = {entry.offset, entry.header.unc_size()};
                        });
                    } catch (const error& e) {
                        d.problem = e.message();
                        packaged.clear();
                    }
                }
            }
            for (const auto& listed : d.mod->files) {
                planned_file file;
                file.name_hash = listed.name_hash;
                file.hash = listed_hash(listed.name_hash);
                if (file.hash) {
                    if (const auto found = packaged.find(*file.hash); found != packaged.end()) {
                        file.in_package = true;
                        file.package_offset = found->second.first;
                        file.size = found->second.second;
                    }
                }
                d.files.push_back(std::move(file));
            }
        }
        report.disabled_mods.push_back(std::move(d));
    }
}

// What the order file says that the install run passes over, and the
// choices of installed mods whose package has no such file.
void add_order_notes(install_report& report) {
    const auto& plan = report.plan;
    std::vector<std::filesystem::path> enabled;
    for (const auto& m : plan.mods) enabled.push_back(m.description.filename());
    std::vector<std::filesystem::path> disabled;
    for (const auto& d : report.disabled) {
        std::string name = utf8_name(d.filename());
        disabled.push_back(path_from_utf8(name.substr(0, name.size() - disabled_suffix.size())));
    }
    auto notes = detail::notes_of_order(plan.folder, *plan.order, enabled, disabled);
    for (const auto& choice : plan.order->preferred) {
        const auto m = detail::find_planned_mod(plan, choice.mod);
        if (!m || plan.chosen.contains(choice.name_hash) || !plan.mods[*m].entries) continue;
        notes.push_back({"choice_not_applied", std::filesystem::path(mod_order_filename),
                         std::string(mod_order_filename) + " chooses " + shown_name(choice.mod) + " to supply " +
                             format_hash(choice.name_hash) + ", but its package has no such file that its description "
                             "lists: the order decides who supplies it. Run \"zorva_mod prefer " +
                             format_hash(choice.name_hash) + " --clear\" to drop the choice"});
    }
    report.notes.insert(report.notes.end(), notes.begin(), notes.end());
}

// The name hashes the enabled and disabled mods list, each once, and the
// place of each in the list: the walk over the archive index looks up every
// entry, and most are not listed.
struct listed_hashes {
    std::vector<std::uint32_t> hashes;
    detail::key_table places;

    explicit listed_hashes(const install_report& report) : places(0) {
        std::size_t count = 0;
        for (const auto& planned : report.plan.mods) count += planned.mod ? planned.mod->files.size() : 0;
        for (const auto& d : report.disabled_mods) count += d.files.size();
        places = detail::key_table(count);
        const auto add = [&](std::uint32_t hash) {
            if (places.find(hash)) return;
            places.try_add(hash, static_cast<std::uint32_t>(hashes.size()));
            hashes.push_back(hash);
        };
        for (const auto& planned : report.plan.mods) {
            if (!planned.mod) continue;
            for (const auto& file : planned.mod->files)
                if (const auto hash = listed_hash(file.name_hash)) add(*hash);
        }
        for (const auto& d : report.disabled_mods)
            for (const auto& file : d.files)
                if (file.hash) add(*file.hash);
    }

    // Marks `hash` in `met` (one flag per listed hash) where it is listed.
    void mark(std::uint32_t hash, std::vector<std::uint8_t>& met) const {
        if (const auto at = places.find(hash)) met[*at] = 1;
    }
    // The same for each of `seen`.
    void mark(std::span<const std::uint32_t> seen, std::vector<std::uint8_t>& met) const {
        for (const std::uint32_t hash : seen) mark(hash, met);
    }
};

// Records `e` as the plan's failure at `step`, where no earlier step failed.
void fail_plan_at(install_plan& plan, install_step step, const error& e) {
    if (plan.failed_step && *plan.failed_step <= step) return;
    plan.failed_step = step;
    plan.failure = e.message();
    plan.failure_kind = e.kind();
    plan.failure_file = e.file();
    plan.failure_next_step = suggest_next_step(e);
}

// The pass over the archive index, started before the plan where the record
// may know root.rdb's rewrite (record_may_know_rewrite): the pass then needs
// nothing of the plan but the listed name hashes, so both index files are
// read while the descriptions and packages are. One thread walks the backup,
// fingerprinted as the walk reads it, and another fingerprints root.rdb.
// Until the plan hands over the listed name hashes, the walk keeps the name
// hashes it meets, at most `most_kept` of them (4 MiB), and waits there.
class early_pass {
public:
    static constexpr std::size_t most_kept = std::size_t{1} << 20;

    // Opens both files (throws where one cannot be opened); nothing is read yet.
    early_pass(const std::filesystem::path& backup, const std::filesystem::path& current) {
        files_.emplace(backup, current);
    }

    ~early_pass() {
        {
            const std::lock_guard lock(mutex_);
            stop_ = true;
        }
        handed_over_.notify_all();
        // The workers join here: a walk that waits for the listed hashes
        // stops at once, one that has them goes to its end (`stop_` is looked
        // at only until then), and a fingerprint of root.rdb under way ends
        // first.
    }

    early_pass(const early_pass&) = delete;
    early_pass& operator=(const early_pass&) = delete;

    std::uint64_t backup_size() const { return files_->backup.size(); }
    std::uint64_t current_size() const { return files_->current.size(); }

    // Starts both threads; false when the walk's could not be had (then
    // nothing runs, and the pass is made as without this).
    bool start() {
        if (!walk_.start([this] { walk(); })) return false;
        current_started_ =
            current_print_.start([this] { current_fingerprint_ = files::fingerprint_file(files_->current); });
        return true;
    }

    // Hands over the listed name hashes, which must outlive finish().
    void hand(const listed_hashes& listed) {
        {
            const std::lock_guard lock(mutex_);
            listed_ = &listed;
        }
        handed_over_.notify_all();
    }

    struct found {
        std::optional<file_fingerprint> backup;   // unset where the walk failed
        std::exception_ptr walk_failure;
        std::optional<file_fingerprint> current;  // unset where the fingerprint failed
        std::exception_ptr current_failure;
        std::vector<std::uint8_t> met;            // one flag per listed hash
    };

    // Waits for both threads, and closes the files (an installer that runs
    // meanwhile can then replace them, on systems that refuse to replace a
    // file held open). After hand().
    found finish() {
        found result;
        result.walk_failure = walk_.join();
        if (!current_started_) {
            try {
                current_fingerprint_ = files::fingerprint_file(files_->current);
            } catch (...) {
                result.current_failure = std::current_exception();
            }
        } else {
            result.current_failure = current_print_.join();
        }
        files_.reset();
        result.backup = backup_fingerprint_;
        result.current = current_fingerprint_;
        if (!taken_) {
            // The walk ended before the listed name hashes came: they are
            // looked for among the ones it kept.
            met_.assign(listed_->hashes.size(), 0);
            listed_->mark(std::span(kept_.get(), kept_count_), met_);
        }
        result.met = std::move(met_);
        return result;
    }

private:
    struct stopped {};

    // Takes the listed name hashes where they were handed over (waiting for
    // them when `wait`), and looks for them among those kept.
    void take_listed(bool wait) {
        std::unique_lock lock(mutex_);
        if (wait) handed_over_.wait(lock, [&] { return listed_ != nullptr || stop_; });
        if (stop_) throw stopped{};
        if (!listed_) return;
        taken_ = listed_;
        lock.unlock();
        met_.assign(taken_->hashes.size(), 0);
        taken_->mark(std::span(kept_.get(), kept_count_), met_);
        kept_.reset();
    }

    void walk() {
        constexpr std::size_t look_every = 4096;  // entries between looks for the listed hashes
        // Room for as many as are kept, its pages made present at once: a
        // list grown as it fills would copy itself and fault a page at a
        // time, at a cost the walk feels. An entry takes 4 bytes at the least.
        const std::size_t room =
            static_cast<std::size_t>(std::min<std::uint64_t>(most_kept, files_->backup.size() / 4 + 1));
        kept_ = std::make_unique_for_overwrite<std::uint32_t[]>(room);
        if (const auto hint = detail::fresh_window_buffer_hint.load(std::memory_order_relaxed))
            hint(kept_.get(), room * sizeof(std::uint32_t));
        const auto visit = [&](const archive_index_entry& entry) {
            if (taken_) {
                taken_->mark(entry.header.name_hash, met_);
                return;
            }
            kept_[kept_count_++] = entry.header.name_hash;
            if (kept_count_ % look_every == 0 || kept_count_ == room) take_listed(kept_count_ == room);
        };
        bool identical = false;
        file_fingerprint print;
        try {
            (void)detail::walk_rdb_with_backup(files_->backup, nullptr, {}, nullptr, detail::replacement_table(),
                                               identical, &print, visit);
        } catch (const stopped&) {
            return;  // the owner went away: nothing is asked for
        }
        backup_fingerprint_ = print;
    }

    // The two files, open from the start to the end of finish(); the backup
    // under its own name in messages.
    struct open_files {
        open_files(const std::filesystem::path& backup_path, const std::filesystem::path& current_path)
            : backup_file(backup_path), backup(backup_file, utf8_name(backup_path)), current(current_path) {}
        files::file_source backup_file;
        renamed_source backup;
        files::file_source current;
    };
    std::optional<open_files> files_;
    // Guarded by mutex_: the hand-over and the stop.
    std::mutex mutex_;
    std::condition_variable handed_over_;
    const listed_hashes* listed_ = nullptr;
    bool stop_ = false;
    // The walk's own until the join, the owner's after it.
    const listed_hashes* taken_ = nullptr;
    std::unique_ptr<std::uint32_t[]> kept_;
    std::size_t kept_count_ = 0;
    std::vector<std::uint8_t> met_;
    std::optional<file_fingerprint> backup_fingerprint_;
    // The fingerprint thread's own until its join.
    std::optional<file_fingerprint> current_fingerprint_;
    bool current_started_ = false;
    // Last: joined before anything their threads use goes.
    detail::worker current_print_;
    detail::worker walk_;
};

// The early pass, where the record may know root.rdb's rewrite, both index
// files stand and the backup is a file of its own; null otherwise, and where
// it cannot be started (the pass is then made after the plan).
std::unique_ptr<early_pass> start_early_pass(const std::filesystem::path& folder, const detail::record_reading& reading) {
    if (!reading.record) return nullptr;
    const auto paths = detail::index_paths_of(folder);
    try {
        const auto facts = detail::gather_index_facts(paths.rdb, paths.rdb_backup, false);
        if (!facts.backup_exists || !facts.file_exists || !facts.link.empty()) return nullptr;
        auto early = std::make_unique<early_pass>(paths.rdb_backup, paths.rdb);
        if (!detail::record_may_know_rewrite(*reading.record, early->backup_size(), early->current_size()) ||
            !early->start())
            return nullptr;
        return early;
    } catch (const error&) {
        return nullptr;  // the pass after the plan meets the same failure and reports it
    }
}

// What the one pass over the archive index found.
struct archive_index_pass {
    // Which of the listed name hashes the archive index lists (only those:
    // the index has a million entries, the mods some thousands).
    const listed_hashes& listed;
    std::vector<std::uint8_t> met;  // one flag per listed hash
    bool indexes(std::uint32_t name_hash) const {
        const auto at = listed.places.find(name_hash);
        return at && met[*at] != 0;
    }
    // Whether root.rdb is byte for byte the rewrite of its backup that the
    // plan's install run writes; unset where it was not compared (no
    // backup, no root.rdb, or an install run that would fail).
    std::optional<bool> matches_rewrite;
};

// Whether root.rdb is what the plan's install run would write, where the
// early pass read both files: told by the record's fingerprints, else (a
// version of root.rdb this tool wrote in another run, or the game's own)
// by comparing root.rdb with the rewrite of its backup, which reads both
// files again; unset where the backups' state makes the answer moot.
std::optional<bool> judge_rewrite_by_record(install_report& report, const detail::record_reading& reading,
                                            const detail::index_facts& facts, const archive_index_pass& pass,
                                            const detail::replacement_table& table,
                                            std::span<const std::uint32_t> order) {
    auto& plan = report.plan;
    if (plan.failed_step || !facts.backup || !facts.current) return std::nullopt;
    const file_fingerprint entries =
        table.fingerprint_entries(order, [&](std::uint32_t hash, std::size_t) { return pass.indexes(hash); });
    if (const auto known = detail::rewrite_known_by_record(*reading.record, *facts.backup, *facts.current, entries))
        return known;
    const backup_state state = detail::judge_by_record("root.rdb", *reading.record, facts).state;
    if (state != backup_state::modded && state != backup_state::untouched) return std::nullopt;
    const auto paths = detail::index_paths_of(plan.folder);
    try {
        const files::file_source base_file(paths.rdb_backup);
        const renamed_source base(base_file, utf8_name(paths.rdb_backup));
        const files::file_source current(paths.rdb);
        detail::matching_sink matching(current);
        bool identical = false;
        (void)detail::walk_rdb_with_backup(base, nullptr, {}, &matching, table, identical);
        return matching.equal();
    } catch (const error& e) {
        fail_plan_at(plan, install_step::archive_index, error(e.kind(), e.message()));
        return std::nullopt;
    }
}

// The one pass over the archive index the install run rewrites from (the
// backup, or root.rdb before the first run), as the install run makes it:
// the listed name hashes it holds, the rewrite compared with root.rdb as it
// stands, the fingerprints of both files taken from the bytes as the pass
// reads them (by the record), or the check by form (without one). Then the
// backups' state, and root.rdb's refusal as the plan's failure. Where the
// early pass read the files, its findings are taken, and the record tells
// whether root.rdb is the rewrite.
archive_index_pass pass_over_archive_index(install_report& report, const detail::record_reading& reading,
                                           const listed_hashes& listed, early_pass* early) {
    archive_index_pass pass{listed, std::vector<std::uint8_t>(listed.hashes.size(), 0), std::nullopt};
    auto& plan = report.plan;
    const auto paths = detail::index_paths_of(plan.folder);
    const auto visit = [&](const archive_index_entry& entry) { listed.mark(entry.header.name_hash, pass.met); };

    std::optional<detail::rdx_judgement> rdx;
    try {
        if (!reading.failure) rdx = detail::judge_rdx_backup(plan.folder, reading);
    } catch (const error&) {
        // The plan's backup step meets the same failure and records it.
    }
    const bool by_record = reading.record.has_value();
    auto facts = detail::gather_index_facts(paths.rdb, paths.rdb_backup, false);
    report.archive_index = facts.backup_exists ? paths.rdb_backup : paths.rdb;
    // Both files are read in the pass where both stand and the backup is a
    // file of its own; without a record, root.rdb is checked by form there.
    const bool both = facts.backup_exists && facts.file_exists && facts.link.empty();
    const bool by_form = !by_record && both;
    std::string mismatch;
    bool identical = false;
    bool form_known = !by_form;
    // By the record, both files' fingerprints come from the pass, as the
    // install run takes them: the backup's from the walk's reading, root.rdb's
    // from the comparison with the rewrite (or the early pass's own reading).
    const bool fingerprints = by_record && facts.link.empty();
    std::optional<file_fingerprint> base_print, current_print;
    std::optional<detail::replacement_table> early_table;
    std::vector<std::uint32_t> early_order;
    try {
        if (!facts.backup_exists && !facts.file_exists)
            throw error(error_kind::missing_file, shown_name(paths.rdb) + ": missing, and there is no backup copy " +
                                                      shown_name(paths.rdb_backup.filename()) + " to rebuild it from");
        if (early) {
            // The rewrite's entries are gathered while the walk goes on.
            if (!plan.failed_step) {
                early_table = detail::replacements_of(plan);
                early_order = early_table->in_name_hash_order();
            }
            early_pass::found found = early->finish();
            pass.met = std::move(found.met);
            current_print = found.current;
            try {
                if (found.walk_failure) std::rethrow_exception(found.walk_failure);
                base_print = found.backup;
                report.archive_index_read = true;
                if (found.current_failure) std::rethrow_exception(found.current_failure);
            } catch (const error& e) {
                fail_plan_at(plan, install_step::archive_index, error(e.kind(), e.message()));
            }
        } else {
            const files::file_source base_file(report.archive_index);
            const renamed_source base(base_file, utf8_name(paths.rdb_backup));
            std::optional<files::file_source> current;
            if (both) current.emplace(paths.rdb);
            try {
                // The rewrite is compared only where an install run would write it.
                std::optional<detail::matching_sink> matching;
                if (current && !plan.failed_step) matching.emplace(*current, fingerprints);
                const auto table = matching ? detail::replacements_of(plan) : detail::replacement_table();
                file_fingerprint walked;
                // At a difference the walk goes on through the backup for the listed files.
                mismatch = detail::walk_rdb_with_backup(base, by_form ? &*current : nullptr,
                                                        rdx ? rdx->own_packages : std::vector<int>{},
                                                        matching ? &*matching : nullptr, table, identical,
                                                        fingerprints ? &walked : nullptr, visit);
                form_known = true;
                if (fingerprints) base_print = walked;
                if (matching && mismatch.empty()) pass.matches_rewrite = matching->equal();
                if (matching && fingerprints) current_print = matching->fingerprint();
                report.archive_index_read = true;
            } catch (const error& e) {
                fail_plan_at(plan, install_step::archive_index, error(e.kind(), e.message()));
            }
        }
        if (fingerprints) {
            // Where the pass failed, a file is fingerprinted on its own.
            (facts.backup_exists ? facts.backup : facts.current) =
                base_print ? *base_print : files::fingerprint_file(report.archive_index);
            if (current_print) facts.current = current_print;
            else if (both) facts.current = files::fingerprint_file(paths.rdb);
        }
    } catch (const error& e) {
        fail_plan_at(plan, install_step::archive_index, error(e.kind(), e.message()));
    }
    if (early_table) pass.matches_rewrite = judge_rewrite_by_record(report, reading, facts, pass, *early_table, early_order);

    try {
        if (rdx && form_known) {
            backup_check check;
            check.rdx = rdx->check;
            check.rdb = detail::judge_rdb_backup(plan.folder, reading, facts, mismatch, identical);
            report.backups = check;
        }
    } catch (const error&) {
        // Without the backups' state, the plan's backup step tells what failed.
    }
    if (report.backups) {
        try {
            detail::require_derives("root.rdb", report.backups->rdb);
        } catch (const error& e) {
            fail_plan_at(plan, install_step::backups, e);
        }
    }
    return pass;
}

// The install state, the installed packages, the built entries whose package
// is missing, and every problem, from the plan and the files as they are.
void judge_installation(install_report& report, const detail::name_suppliers& suppliers, std::optional<bool> rdb_matches_rewrite) {
    const auto paths = detail::index_paths_of(report.plan.folder);
    const bool updated = report.backups && (report.backups->rdb.state == backup_state::updated ||
                                            report.backups->rdx.state == backup_state::updated);
    const bool have_rdx_backup = files::exists(paths.rdx_backup);
    const bool have_rdb_backup = files::exists(paths.rdb_backup);
    list_plan_problems(report, paths, suppliers);
    const bytes current_rdx = find_installed_packages(report, paths, have_rdx_backup, updated);
    find_entries_without_package(report, paths);
    const installed_lookup lookup(report);
    for (const auto& planned : report.plan.mods)
        report.installed_now.push_back(lookup.installed(planned.description, planned.fdata_hash));
    judge_install_state(report, paths, have_rdx_backup, have_rdb_backup, updated, current_rdx, rdb_matches_rewrite);
    predict_write_failures(report, paths);
    find_near_misses(report);
    choose_next_step(report);
}

}  // namespace

std::string_view name_install_state(install_state state) {
    switch (state) {
        case install_state::up_to_date: return "up_to_date";
        case install_state::out_of_date: return "out_of_date";
        case install_state::not_installed: return "not_installed";
        case install_state::game_updated: return "game_updated";
        case install_state::backup_problem: return "backup_problem";
    }
    return {};
}

std::string_view name_install_step(install_step step) {
    switch (step) {
        case install_step::descriptions: return "descriptions";
        case install_step::package_hashes: return "package_hashes";
        case install_step::backups: return "backups";
        case install_step::package_index: return "package_index";
        case install_step::packages: return "packages";
        case install_step::archive_index: return "archive_index";
    }
    return {};
}

install_report report_install(const std::filesystem::path& folder) {
    install_report report;
    const auto reading = detail::read_install_record(folder);
    report.record = reading.record;
    report.record_problem = reading.problem;
    // root.rdx is checked in the plan, as the install run checks it; root.rdb
    // in the one pass over the archive index below.
    // With a record that may know the rewrite, both index files are read
    // while the plan is made.
    const auto early = start_early_pass(folder, reading);
    report.plan = detail::plan_install_run(folder, false, reading);
    try {
        report.disabled = list_disabled_mod_json_files(folder);
    } catch (const error&) {
        // The listing's failure is the plan's first.
    }
    read_disabled_mods(report);
    const listed_hashes listed(report);
    if (early) early->hand(listed);
    // Which mod supplies each name hash, in install order, and what each
    // listed file is in its package: while the early pass may still be
    // reading.
    const detail::name_suppliers suppliers(report.plan);
    report.files.reserve(report.plan.mods.size());
    for (std::size_t i = 0; i < report.plan.mods.size(); ++i) {
        const auto& planned = report.plan.mods[i];
        std::vector<planned_file> files;
        if (planned.mod) {
            files.reserve(planned.mod->files.size());
            for (const auto& listed_file : planned.mod->files) {
                planned_file file;
                file.name_hash = listed_file.name_hash;
                file.hash = listed_hash(listed_file.name_hash);
                if (file.hash) {
                    if (const bytes* const built = suppliers.entry_of(*file.hash, i)) {
                        // The built entry: its file_size, and the offset in its locator.
                        const bytes& entry = *built;
                        file.in_package = true;
                        file.size = unpack_idrk_header(byte_view(entry).first<idrk_header_size>()).file_size();
                        if (const auto locator = decode_built_rdb_idrk(entry)) file.package_offset = locator->offset;
                    }
                }
                files.push_back(std::move(file));
            }
        }
        report.files.push_back(std::move(files));
    }

    const archive_index_pass pass = pass_over_archive_index(report, reading, listed, early.get());
    const auto index_paths = detail::index_paths_of(folder);
    std::error_code ec;
    suppliers.for_each([&](std::uint32_t hash, std::span<const std::size_t> mods) {
        if (mods.size() >= 2)
            report.conflicts.push_back(
                {hash, {mods.begin(), mods.end()}, report.plan.winner_of(hash, mods), pass.indexes(hash)});
    });
    // A file the archive index does not list is never written: it wins nothing.
    for (std::size_t i = 0; i < report.files.size(); ++i) {
        for (auto& file : report.files[i]) {
            if (!file.hash) continue;
            file.in_archive_index = pass.indexes(*file.hash);
            if (!file.in_package || !file.in_archive_index) continue;
            const auto supplying = suppliers.of(*file.hash);
            file.wins = !supplying.empty() && report.plan.winner_of(*file.hash, supplying) == i;
        }
    }
    for (auto& d : report.disabled_mods)
        for (auto& file : d.files) file.in_archive_index = file.hash && pass.indexes(*file.hash);
    if (report.plan.order) add_order_notes(report);
    judge_installation(report, suppliers, pass.matches_rewrite);
    const installed_lookup lookup(report);
    for (auto& d : report.disabled_mods) d.installed = lookup.installed(d.description, d.fdata_hash);
    try {
        report.kept_files = detail::list_kept_index_files(folder);
    } catch (const error&) {
        // The listing's failure is the plan's first.
    }
    // Backups that no trusted record accounts for: this tool cannot tell
    // them from copies that came from elsewhere (a mod archive unpacked
    // into the folder, say).
    if (!report.record) {
        for (const auto& backup : {index_paths.rdb_backup, index_paths.rdx_backup}) {
            if (!std::filesystem::exists(std::filesystem::symlink_status(backup, ec))) continue;
            report.notes.push_back(
                {"unrecorded_backup", backup,
                 shown_name(backup.filename()) + " is not accounted for by an install record of this tool, so it "
                 "cannot be told from a copy that came from elsewhere: the next install run rebuilds from it, and "
                 "first keeps the index files it replaces as " + shown_name(backup.filename()).substr(0, 8) +
                 ".as-found.TIME. If a mod archive brought it, verify the game's files instead"});
        }
    }
    report.run_in_progress = files::folder_lock::held_elsewhere(folder);
    return report;
}

std::vector<dataset_note> notes_after_install(const std::filesystem::path& folder, const install_outcome& outcome) {
    // A report of what the run leaves as it is: its mods and package hashes
    // by the record it wrote, the game's records from the backup.
    install_report report;
    report.plan.folder = folder;
    const auto paths = detail::index_paths_of(folder);
    try {
        report.plan.package_index_base =
            files::read_file_bytes(files::exists(paths.rdx_backup) ? paths.rdx_backup : paths.rdx);
        report.disabled = list_disabled_mod_json_files(folder);
    } catch (const error&) {
        return {};  // the run just read them: a failure now is not the run's
    }
    for (const auto& recorded : outcome.record.mods) {
        planned_mod planned;
        planned.description = files::join_folder(folder, path_from_utf8(recorded.description));
        planned.fdata_hash = recorded.fdata_hash;
        report.plan.mods.push_back(std::move(planned));
    }
    for (const auto& record : outcome.record.appended)
        report.installed.push_back({record.number, record.fdata_hash, {}, true, {}});
    find_near_misses(report);
    // Listed files the run skipped, and mods of which no file was written.
    for (std::size_t m = 0; m < outcome.record.mods.size(); ++m) {
        const auto& recorded = outcome.record.mods[m];
        const auto& description = report.plan.mods[m].description;
        // A mod whose every file a later mod supplies too wrote nothing either,
        // by the order: only one that no conflict names had nothing to write.
        const bool in_conflict = std::any_of(outcome.record.conflicts.begin(), outcome.record.conflicts.end(),
                                             [&](const recorded_conflict& c) {
                                                 return std::find(c.mods.begin(), c.mods.end(), recorded.description) !=
                                                        c.mods.end();
                                             });
        if (recorded.files_replaced == 0 && !in_conflict)
            report.problems.push_back({"changes_no_file", description,
                                       recorded.description + ": the install run changed no file for this mod: none "
                                                              "of its files is both in its package and listed by the "
                                                              "game's archive index",
                                       "check that the mod is made for this game and its version (zorva_mod status "
                                       "tells file by file), or download it again",
                                       false});
        try {
            const auto mod = read_decode_mod_json(description);
            for (std::size_t i = 0; i < mod.files.size(); ++i)
                if (!listed_hash(mod.files[i].name_hash))
                    report.problems.push_back({"file_metadata", description,
                                               recorded.description + ": files[" + std::to_string(i) +
                                                   "].name_hash is not an integer from 0 to 4294967295: the installer "
                                                   "skipped this file",
                                               "zorva_mod check " + recorded.description + " tells what to fix", false});
        } catch (const error&) {
            // Read by the run a moment ago; changed since, it is the next run's to tell.
        }
    }
    std::vector<dataset_note> notes;
    for (auto& p : report.problems)
        notes.push_back({std::move(p.kind), p.file.filename(), p.problem + "; next step: " + p.next_step});
    for (auto& n : report.notes) notes.push_back(std::move(n));
    return notes;
}

}  // namespace zorva
