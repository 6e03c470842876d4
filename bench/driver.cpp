// zorva_bench: generates the data sets, measures the project's figures against
// their baselines in the same run (best of several runs, ours and the
// baseline interleaved, on the same files) and prints one table.
//
//   zorva_bench [--runs N] [--dir FOLDER] [--keep] [--only 1,2,3,4,5,6,7,8,9,micro]
//   zorva_bench generate FOLDER
//
// The data sets go to a new folder inside FOLDER (default: $ZORVA_BENCH_DIR,
// else /tmp), removed at the end unless --keep is given. Progress and the
// single runs go to stderr, the table to stdout. Exit status 1 when a figure
// misses its target, 2 when a run failed. The figures themselves are in
// figure_*.cpp.
#include "figures.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

#include <malloc.h>

namespace zorva_bench {
namespace {

constexpr const char* usage =
    "usage: zorva_bench [--runs N] [--dir FOLDER] [--keep] [--only 1,2,3,4,5,6,7,8,9,micro] | zorva_bench generate FOLDER";

struct options {
    int runs = 5;
    fs::path base;
    bool keep = false;
    std::set<std::string> only;
    fs::path generate_into;
    bool wants(const std::string& figure) const { return only.empty() || only.count(figure) != 0; }
};

options parse(int argc, char** argv) {
    static const std::set<std::string> figures{"1", "2", "3", "4", "5", "6", "7", "8", "9", "micro"};
    options opt;
    if (const char* dir = std::getenv("ZORVA_BENCH_DIR"); dir != nullptr && *dir != '\0') opt.base = dir;
    else opt.base = "/tmp";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw std::runtime_error(a + ": needs a value");
            return argv[++i];
        };
        if (a == "--runs") {
            opt.runs = std::max(1, std::atoi(value().c_str()));
        } else if (a == "--dir") {
            opt.base = value();
        } else if (a == "--keep") {
            opt.keep = true;
        } else if (a == "--only") {
            std::stringstream list(value());
            for (std::string item; std::getline(list, item, ',');) {
                if (figures.count(item) == 0) throw std::runtime_error("--only: no figure " + item + " (" + usage + ")");
                opt.only.insert(item);
            }
        } else if (a == "generate" && i == 1) {
            opt.generate_into = value();
        } else {
            throw std::runtime_error("unknown argument " + a + " (" + usage + ")");
        }
    }
    return opt;
}

// The data sets of figures 1, 2, 4 and 5 into one folder, to look at or to
// time by hand.
int generate_only(const options& opt) {
    const fs::path& folder = opt.generate_into;
    fs::create_directories(folder);
    const auto sets = make_index(folder);
    lay_out_install_folder(folder / "set4", sets.index, ZORVA_BENCH_TOOL, true);
    write_mods(folder / "set4", sets.info, mod_count, mod_files, mods_seed);
    make_scan_package(folder);
    make_reader_package(folder);
    log("data sets written to " + folder.string() + " (the sparse package of figure 3 is made only by a run)");
    return 0;
}

// What every child-process time above includes.
void process_floor(result_table& table) {
    best_of start;
    for (int r = 0; r < 5; ++r) start.add(run_child({"true"}).seconds);
    table.add({"ref. start and reap a process (true), part of every child-process time", format_seconds(start.best), "-",
               "-", "none set", "info"});
}

int run(int argc, char** argv) {
    const options opt = parse(argc, argv);
    // Large buffers come from fresh mappings every time, as in a fresh
    // process, not from memory an earlier run touched and glibc kept.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    if (!opt.generate_into.empty()) return generate_only(opt);

    const work_folder work(opt.base, opt.keep);
    log("data sets in " + work.path().string() + "; " + std::to_string(opt.runs) + " runs per figure after a warm-up");
    result_table table;
    const auto all_start = clock_type::now();

    std::optional<install_sets> sets;
    if (opt.wants("1") || opt.wants("4") || opt.wants("7") || opt.wants("8") || opt.wants("micro")) sets = make_index(work.path());
    if (opt.wants("1")) figure_rewrite(opt.runs, work.path(), *sets, table);
    std::optional<package_info> scan;
    if (opt.wants("2") || opt.wants("micro")) scan = make_scan_package(work.path());
    if (opt.wants("2")) figure_scan(opt.runs, *scan, table);
    if (opt.wants("3")) figure_sparse(opt.runs, work.path(), table);
    if (opt.wants("4")) figure_install(opt.runs, work.path(), *sets, table);
    if (opt.wants("micro")) figure_micro(opt.runs, work.path(), *sets, scan, table);
    if (opt.wants("5")) figure_reader(opt.runs, work.path(), table);
    if (opt.wants("6")) figure_pack(opt.runs, work.path(), scan, table);
    if (opt.wants("7")) figure_list(opt.runs, work.path(), *sets, table);
    if (opt.wants("8")) figure_status(opt.runs, work.path(), *sets, table);
    if (opt.wants("9")) figure_hostile(opt.runs, work.path(), table);
    process_floor(table);

    log("all figures in " + format_seconds(seconds_since(all_start)));
    std::fputs(table.render().c_str(), stdout);
    return table.all_pass() ? 0 : 1;
}

}  // namespace
}  // namespace zorva_bench

int main(int argc, char** argv) {
    try {
        return zorva_bench::run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zorva_bench: %s\n", e.what());
        return 2;
    }
}
