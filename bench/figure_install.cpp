// Figures 1 and 4: the install tool run in a process of its own over a
// million-entry archive index, against a durable copy of that index.
#include "figures.hpp"

#include <zorva_mod_lib/dataset.hpp>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <system_error>

#include <unistd.h>

namespace zorva_bench {
namespace {

constexpr double rewrite_target = 1.2;  // install run, no mods, rewriting / durable copy
constexpr double rss_target_mib = 32;   // install run's peak memory
constexpr double install_target = 1.5;  // full install / durable copy
constexpr double status_target = 0.5;   // status --json / the full install it describes
constexpr double status_goal = 0.3;
constexpr double many_target = 2.0;     // status or check of many descriptions / the install run of them
constexpr double many_rss_mib = 256;    // their peak memory

// Puts `from`'s index files, and its install record where it has one, in
// place of `folder`'s, outside the timing, so that the run timed next has to
// write both again (the record is the one that accepts those files).
void put_index_files(const fs::path& from, const fs::path& folder) {
    // Removed first: the folders share their files by hard links.
    const std::string record(zorva::install_record_filename);
    for (const std::string name : {"root.rdb", "root.rdx", record.c_str()}) {
        if (name == record && !fs::exists(from / name)) continue;
        fs::remove(folder / name);
        fs::copy_file(from / name, folder / name);
    }
    ::sync();
}

child_run run_tool(const fs::path& folder) {
    auto run = run_child({(folder / tool_name).string()});
    if (run.exit_code != 0)
        throw std::runtime_error((folder / tool_name).string() + ": exit status " + std::to_string(run.exit_code));
    return run;
}

// The package index after the full install: the generated records numbered from 0,
// then one record per mod numbered on from the last; every record is marked
// -1 (the generator marks its records as the tool marks those it appends).
void check_installed_rdx(const fs::path& rdx) {
    const zorva::bytes data = read_whole(rdx);
    const auto records = zorva::decode_rdx_records(data, rdx.string());
    if (records.size() != std::size_t(rdx_records + mod_count))
        throw std::runtime_error("figure 4: root.rdx holds " + std::to_string(records.size()) + " records, " +
                                 std::to_string(rdx_records + mod_count) + " expected");
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (records[i].number != static_cast<std::int16_t>(i) || records[i].marker != -1)
            throw std::runtime_error("figure 4: root.rdx record " + std::to_string(i) + " has number " +
                                     std::to_string(records[i].number) + " and marker " +
                                     std::to_string(records[i].marker));
    }
}

// The archive index after the full install: as many entries as generated,
// and exactly the replaced ones pointing at a package numbered after the
// generated records (the generator numbers its locators below those).
void check_installed_rdb(const fs::path& rdb, std::uint64_t replaced) {
    const auto source = zorva::open_file_source(rdb);
    std::uint64_t entries = 0;
    std::uint64_t into_new_packages = 0;
    zorva::walk_archive_index(*source, [&](const zorva::archive_index_entry& entry) {
        ++entries;
        if (entry.locator && entry.locator->number >= rdx_records) ++into_new_packages;
    });
    if (entries != index_entries || into_new_packages != replaced)
        throw std::runtime_error("figure 4: root.rdb holds " + std::to_string(entries) + " entries, " +
                                 std::to_string(into_new_packages) + " of them pointing at the mods' packages (" +
                                 std::to_string(index_entries) + " and " + std::to_string(replaced) + " expected)");
}

// The descriptions of `copies` mods that are one mod: one package of
// mod_files files, and its description under `copies` names, in name order.
std::vector<fs::path> write_copies_of_one_mod(const fs::path& folder, const archive_index_info& index, int copies) {
    write_mods(folder, index, 1, mod_files, mods_seed);
    const fs::path first = folder / "mod_000.zorvamod.json";
    std::vector<fs::path> descriptions;
    for (int i = 0; i < copies; ++i) {
        char name[48];
        std::snprintf(name, sizeof name, "copy_%05d.zorvamod.json", i);
        fs::copy_file(first, folder / name, fs::copy_options::overwrite_existing);
        descriptions.push_back(folder / name);
    }
    fs::remove(first);
    return descriptions;
}

// One row pair of figure 8's many descriptions: `command` (its output to
// `document`) against `baseline` (the install run), interleaved; then the
// size of what it printed and its peak memory, and the ratio the issue set
// (linear in descriptions: at most twice the install run).
template <typename Baseline>
void measure_command(const std::string& figure, const std::vector<std::string>& command, const fs::path& document,
                     int runs, const fs::path& work, Baseline&& baseline, result_table& table) {
    log("figure 8: " + figure.substr(3) + ", against the install run of the same folder");
    auto [ours, base] = interleave(
        runs,
        [&] {
            const auto run = run_child(command, document.string());
            if (run.exit_code != 0 && run.exit_code != 1)
                throw std::runtime_error(figure + ": exit status " + std::to_string(run.exit_code));
            return run.seconds;
        },
        baseline);
    log(spread(ours, base));
    const auto printed = fs::file_size(document);
    const long max_rss = peak_rss_kib(command, work / "peak.txt", 1, 1);
    log("  printed " + with_commas(printed) + " bytes; peak RSS " + with_commas(std::uint64_t(max_rss)) + " KiB");
    const double ratio = ours.best / base.best;
    table.add_judged(figure, format_seconds(ours.best), format_seconds(base.best), format_ratio(ratio),
                     "<= " + fixed(many_target, 1) + "x install", ratio <= many_target);
    table.add_judged(figure.substr(0, 3) + "  its peak memory (max RSS), output " + format_mib(double(printed)),
                     format_mib(static_cast<double>(max_rss) * 1024), "-", "-",
                     "<= " + fixed(many_rss_mib, 0) + " MiB", max_rss <= many_rss_mib * 1024);
}

}  // namespace

void figure_rewrite(int runs, const fs::path& work, const install_sets& sets, result_table& table) {
    const fs::path set1 = work / "set1";
    const fs::path set0 = work / "set0";
    lay_out_install_folder(set1, sets.index, ZORVA_BENCH_TOOL, true);
    lay_out_install_folder(set0, sets.index, ZORVA_BENCH_TOOL, false);
    const fs::path backup = set1 / "root.rdb.original";
    const fs::path copy = set1 / "another_file";
    const std::string size_text = fixed(static_cast<double>(sets.info.file_size) / 1e6, 0) + " MB";

    // Backups present, and the index files already what the run would write:
    // the run that a player repeats without changing anything. It writes nothing.
    log("figure 1: install run with no mods, nothing to change, against cat root.rdb.original > another_file && sync another_file");
    auto [same, base_same] = interleave(
        runs, [&] { return run_tool(set1).seconds; }, [&] { return durable_copy(backup, copy); });
    log(spread(same, base_same));
    table.add({"1. install run, no mods, nothing to change (1M entries, " + size_text + ")", format_seconds(same.best),
               format_seconds(base_same.best), format_ratio(same.best / base_same.best), "none set", "info"});

    // Backups present, and a mod removed since the last run: the run writes
    // both index files again, the backups' bytes. Before each run the files
    // of a full install are put back (untimed).
    const fs::path installed = work / "installed";
    fs::create_directories(installed);
    {
        const fs::path set_m = work / "set_installed";
        lay_out_install_folder(set_m, sets.index, ZORVA_BENCH_TOOL, true);
        write_mods(set_m, sets.info, mod_count, mod_files, mods_seed);
        run_tool(set_m);
        const std::string record(zorva::install_record_filename);
        for (const std::string name : {"root.rdb", "root.rdx", record.c_str()})
            fs::copy_file(set_m / name, installed / name, fs::copy_options::overwrite_existing);
        std::error_code ec;
        fs::remove_all(set_m, ec);
    }
    log("figure 1: install run with no mods after mods were removed (rewrites both index files), against the durable copy");
    auto [ours, base] = interleave(
        runs,
        [&] {
            put_index_files(installed, set1);
            return run_tool(set1).seconds;
        },
        [&] { return durable_copy(backup, copy); });
    log(spread(ours, base));
    put_index_files(installed, set1);  // the first of the three runs rewrites
    const long max_rss = peak_rss_kib({(set1 / tool_name).string()}, work / "peak.txt", 3);
    log("  peak RSS of the install run: " + with_commas(std::uint64_t(max_rss)) + " KiB (largest of 3 runs)");
    if (!same_contents(set1 / "root.rdb", backup)) throw std::runtime_error("figure 1: root.rdb differs from its backup after an install run with no mods");
    if (!same_contents(copy, backup)) throw std::runtime_error("figure 1: the baseline's copy differs from the backup");
    const double ratio = ours.best / base.best;
    table.add_judged("1. install run, no mods, mods removed since (rewrites, 1M entries)", format_seconds(ours.best),
                     format_seconds(base.best), format_ratio(ratio), "<= " + fixed(rewrite_target, 1) + "x copy",
                     ratio <= rewrite_target);
    const double rss = static_cast<double>(max_rss) * 1024;
    table.add_judged("1. peak memory of that install run (max RSS)", format_mib(rss), "-", "-",
                     "<= " + fixed(rss_target_mib, 0) + " MiB", rss <= rss_target_mib * 1024 * 1024);

    // The same run over an index a tenth the size: the peak must not follow the size.
    const fs::path small_index = work / "index_small";
    fs::create_directories(small_index);
    write_archive_index(small_index / "root.rdb", index_entries / 10, 0x5eed0011);
    write_package_index(small_index / "root.rdx", rdx_records, 0x5eed0012);
    const fs::path small = work / "set1_small";
    lay_out_install_folder(small, small_index, ZORVA_BENCH_TOOL, true);
    const long small_rss = peak_rss_kib({(small / tool_name).string()}, work / "peak.txt", 3);
    log("  peak RSS of the install run over " + with_commas(index_entries / 10) +
        " entries: " + with_commas(std::uint64_t(small_rss)) + " KiB");
    table.add_judged("1. peak memory, the same run over 100,000 entries (size independence)",
                     format_mib(static_cast<double>(small_rss) * 1024), "-", "-",
                     "<= " + fixed(rss_target_mib, 0) + " MiB", small_rss <= rss_target_mib * 1024);
    std::error_code ec;
    fs::remove_all(small, ec);
    fs::remove_all(small_index, ec);

    // First run: the backups are made (copied and flushed) inside the run.
    log("figure 1, first run: the install run makes both backups");
    auto [first, base0] = interleave(
        runs,
        [&] {
            fs::remove(set0 / "root.rdb.original");
            fs::remove(set0 / "root.rdx.original");
            ::sync();  // the removals' work is not the run's
            return run_tool(set0).seconds;
        },
        [&] { return durable_copy(backup, copy); });
    log(spread(first, base0));
    if (!same_contents(set0 / "root.rdb.original", backup)) throw std::runtime_error("figure 1: the backup the first run made differs from the index");
    table.add({"1. install run, no mods, first run (makes the backups)", format_seconds(first.best),
               format_seconds(base0.best), format_ratio(first.best / base0.best), "none set", "info"});
}

void figure_install(int runs, const fs::path& work, const install_sets& sets, result_table& table) {
    const fs::path set4 = work / "set4";
    lay_out_install_folder(set4, sets.index, ZORVA_BENCH_TOOL, true);
    const auto start = clock_type::now();
    const auto mods = write_mods(set4, sets.info, mod_count, mod_files, mods_seed);
    log("generated " + std::to_string(mods.mods) + " mods of " + std::to_string(mods.files_per_mod) + " files: " +
        with_commas(mods.replaced) + " distinct entries replaced, packages " + with_commas(mods.package_bytes) +
        " bytes (" + format_seconds(seconds_since(start)) + ")");

    const fs::path set1 = work / "set1";
    if (!fs::exists(set1)) lay_out_install_folder(set1, sets.index, ZORVA_BENCH_TOOL, true);
    const fs::path backup = set1 / "root.rdb.original";
    const fs::path copy = set1 / "another_file";

    // Each timed run installs over the game's own index files, put back untimed.
    const fs::path originals = work / "originals";
    fs::create_directories(originals);
    fs::copy_file(set4 / "root.rdb.original", originals / "root.rdb", fs::copy_options::overwrite_existing);
    fs::copy_file(set4 / "root.rdx.original", originals / "root.rdx", fs::copy_options::overwrite_existing);
    log("figure 4: install run with " + std::to_string(mod_count) + " mods, against the durable copy of figure 1");
    auto [ours, base] = interleave(
        runs,
        [&] {
            put_index_files(originals, set4);
            return run_tool(set4).seconds;
        },
        [&] { return durable_copy(backup, copy); });
    log(spread(ours, base));
    put_index_files(originals, set4);  // the first of the three runs installs
    const long max_rss = peak_rss_kib({(set4 / tool_name).string()}, work / "peak.txt", 3);
    log("  peak RSS of the full install: " + with_commas(std::uint64_t(max_rss)) + " KiB (largest of 3 runs)");
    const auto rdb_size = fs::file_size(set4 / "root.rdb");
    if (rdb_size != mods.expected_rdb_size)
        throw std::runtime_error("figure 4: root.rdb has " + std::to_string(rdb_size) + " bytes (" +
                                 std::to_string(mods.expected_rdb_size) + " expected)");
    check_installed_rdx(set4 / "root.rdx");
    check_installed_rdb(set4 / "root.rdb", mods.replaced);
    const double ratio = ours.best / base.best;
    table.add_judged("4. full install, " + std::to_string(mod_count) + " mods x " + std::to_string(mod_files) +
                         " files into the index of 1",
                     format_seconds(ours.best), format_seconds(base.best), format_ratio(ratio),
                     "<= " + fixed(install_target, 1) + "x copy", ratio <= install_target);
    table.add({"4. peak memory of the full install (max RSS)", format_mib(static_cast<double>(max_rss) * 1024), "-", "-",
               "none set", "info"});
}

// Figure 8: what a mod manager asks after every change, zorva_mod status
// --json over the installed data set of figure 4, against the install run
// itself (over the game's own index files, put back untimed).
void figure_status(int runs, const fs::path& work, const install_sets& sets, result_table& table) {
    const fs::path set8 = work / "set8";
    lay_out_install_folder(set8, sets.index, ZORVA_BENCH_TOOL, true);
    write_mods(set8, sets.info, mod_count, mod_files, mods_seed);
    const fs::path originals = work / "originals8";
    fs::create_directories(originals);
    fs::copy_file(set8 / "root.rdb.original", originals / "root.rdb", fs::copy_options::overwrite_existing);
    fs::copy_file(set8 / "root.rdx.original", originals / "root.rdx", fs::copy_options::overwrite_existing);
    const std::vector<std::string> status{ZORVA_BENCH_ZORVA_MOD, "status", set8.string(), "--json"};
    const fs::path document = work / "status.json";
    log("figure 8: zorva_mod status --json over " + std::to_string(mod_count) +
        " installed mods, against the install run of figure 4");
    auto [ours, base] = interleave(
        runs,
        [&] {
            const auto run = run_child(status, document.string());
            if (run.exit_code != 0) throw std::runtime_error("figure 8: status: exit status " + std::to_string(run.exit_code));
            return run.seconds;
        },
        [&] {
            put_index_files(originals, set8);
            return run_tool(set8).seconds;
        });
    log(spread(ours, base));
    const zorva::bytes printed = read_whole(document);
    if (std::string(printed.begin(), printed.end()).find("\"install_state\": \"up_to_date\"") == std::string::npos)
        throw std::runtime_error("figure 8: status does not say up_to_date after the install (" + document.string() + ")");
    const long max_rss = peak_rss_kib(status, work / "peak.txt", 3);
    log("  peak RSS of status --json: " + with_commas(std::uint64_t(max_rss)) + " KiB (largest of 3 runs)");
    const double ratio = ours.best / base.best;
    table.add_judged("8. status --json, " + std::to_string(mod_count) + " mods installed (1M entries)",
                     format_seconds(ours.best), format_seconds(base.best), format_ratio(ratio),
                     "<= " + fixed(status_target, 1) + "x install (goal " + fixed(status_goal, 1) + "x)",
                     ratio <= status_target);
    table.add_judged("8. peak memory of status --json (max RSS)", format_mib(static_cast<double>(max_rss) * 1024), "-", "-",
                     "<= " + fixed(rss_target_mib, 0) + " MiB", max_rss <= rss_target_mib * 1024);
    figure_status_many(runs, work, sets, table);
}

// Figure 8, many descriptions of one mod: a mod manager that copies one
// description many times (or a player who keeps many copies) must not make
// status or check grow with the square of the descriptions. status --json
// over 1,000 and 4,000 copies of one description, installed, against the
// install run of the same folder; check --json of 2,000 of them against the
// same install run.
void figure_status_many(int runs, const fs::path& work, const install_sets& sets, result_table& table) {
    struct many_case {
        const char* command;
        int copies;
    };
    for (const many_case c : {many_case{"status", 1000}, many_case{"status", 4000}, many_case{"check", 2000}}) {
        const std::string name = std::string(c.command) + "_" + std::to_string(c.copies);
        const fs::path folder = work / ("set8_many_" + name);
        lay_out_install_folder(folder, sets.index, ZORVA_BENCH_TOOL, true);
        const auto descriptions = write_copies_of_one_mod(folder, sets.info, c.copies);
        const fs::path originals = work / ("originals8_many_" + name);
        fs::create_directories(originals);
        fs::copy_file(folder / "root.rdb.original", originals / "root.rdb", fs::copy_options::overwrite_existing);
        fs::copy_file(folder / "root.rdx.original", originals / "root.rdx", fs::copy_options::overwrite_existing);
        std::vector<std::string> command{ZORVA_BENCH_ZORVA_MOD, c.command};
        if (std::string(c.command) == "status") {
            command.insert(command.end(), {folder.string(), "--json"});
        } else {
            for (const auto& d : descriptions) command.push_back(d.string());
            command.insert(command.end(), {"--dataset", folder.string(), "--json"});
        }
        const std::string figure = "8. " + std::string(c.command) + " --json, " + with_commas(std::uint64_t(c.copies)) +
                                   " descriptions of one mod (" + std::to_string(mod_files) + " files)";
        measure_command(figure, command, work / (name + ".json"), runs, work,
                        [&] {
                            put_index_files(originals, folder);
                            return run_tool(folder).seconds;
                        },
                        table);
        std::error_code ec;
        fs::remove_all(folder, ec);
        fs::remove_all(originals, ec);
    }
}

}  // namespace zorva_bench
