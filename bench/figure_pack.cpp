// Figure 6: the mod maker's commands over 200 MB of files. `zorva_mod pack`
// against `cat FILES > package && sync package`, and pack's peak memory;
// `zorva_mod unpack` of that package against `cp -r` of the same files and
// `sync`, and unpack's peak memory, there and over a package of 100,000
// small entries (what unpack keeps per entry). With the
// package of figure 2 at hand, also the peak memory of `list --json` over its
// 1,000,000 entries.
#include "figures.hpp"

#include <zorva_mod_lib/zorva_mod_lib.hpp>
#include <zorva_mod_lib/dataset.hpp>
#include <zorva_mod_lib/mod_maker.hpp>
#include <zorva_mod_lib/formats.hpp>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <tuple>

namespace zorva_bench {
namespace {

constexpr int pack_files = 40;
constexpr std::size_t pack_file_size = 5'000'000;  // 40 x 5 MB = 200 MB
constexpr double pack_goal = 1.5;                  // at most 1.5x the durable cat (1.2x hoped for)
constexpr double unpack_goal = 1.2;                // at most 1.2x cp -r and sync
constexpr double peak_limit_mib = 32;
constexpr int many_entries = 100'000;
constexpr std::size_t many_entry_size = 100;

// A package of `many_entries` stored entries of `many_entry_size` bytes,
// through the library's package writer.
fs::path make_package_of_many_entries(const fs::path& work) {
    const fs::path folder = work / "set6" / "many";
    fs::create_directories(folder);
    const fs::path content = folder / "content";
    {
        std::FILE* f = std::fopen(content.c_str(), "wb");
        const std::string bytes(many_entry_size, 'm');
        if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0)
            throw std::runtime_error("figure 6: cannot write " + content.string());
    }
    std::vector<zorva::package_input> inputs(many_entries);
    for (int i = 0; i < many_entries; ++i) {
        inputs[static_cast<std::size_t>(i)].content = content;
        inputs[static_cast<std::size_t>(i)].metadata.name_hash = 0x5b000000u + static_cast<unsigned>(i);
        inputs[static_cast<std::size_t>(i)].metadata.tkid_hash = 2948515340u;  // .g1t
    }
    zorva::memory_sink package;
    zorva::write_package(package, inputs);
    zorva::write_fdata(package.data(), 0x5b000001, folder);
    return folder / zorva::make_fdata_filename(0x5b000001);
}

// 200 MB of files named as pack reads them, filled with a cheap generator
// (the bytes are never compressed, so their entropy does not matter).
fs::path make_pack_folder(const fs::path& work) {
    const fs::path folder = work / "set6" / "files";
    fs::create_directories(folder);
    zorva::bytes data(pack_file_size);
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    for (int i = 0; i < pack_files; ++i) {
        for (std::size_t j = 0; j + 8 <= data.size(); j += 8) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            for (int k = 0; k < 8; ++k) data[j + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(state >> (8 * k));
        }
        char name[32];
        std::snprintf(name, sizeof name, "0x%08x.g1t", 0x5a000000u + static_cast<unsigned>(i));
        std::FILE* f = std::fopen((folder / name).c_str(), "wb");
        if (f == nullptr || std::fwrite(data.data(), 1, data.size(), f) != data.size() || std::fclose(f) != 0)
            throw std::runtime_error("figure 6: cannot write " + (folder / name).string());
    }
    run_child({"sync"});
    return folder;
}

// argv with its standard output sent to /dev/null, through a shell that
// execs it: the peak launcher's report shares the launcher's standard output.
std::vector<std::string> quiet(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"sh", "-c", "exec \"$0\" \"$@\" > /dev/null"});
    return argv;
}

double timed_child(const std::vector<std::string>& argv, const std::string& what) {
    const auto run = run_child(argv, "/dev/null");
    if (run.exit_code != 0) throw std::runtime_error(what + ": exit status " + std::to_string(run.exit_code));
    return run.seconds;
}

}  // namespace

void figure_pack(int runs, const fs::path& work, const std::optional<package_info>& scan, result_table& table) {
    const fs::path files = make_pack_folder(work);
    const fs::path out = work / "set6" / "out";
    fs::create_directories(out);
    const fs::path package = out / "0x7e570006.fdata";
    const fs::path copy = work / "set6" / "cat-copy";
    std::string shell_files = "'";  // the files as the shell globs them
    shell_files += files.string();
    shell_files += "'/*";
    const std::vector<std::string> pack = {ZORVA_BENCH_ZORVA_MOD, "pack", files.string(), "--hash", "0x7e570006",
                                           "--dataset", out.string(), "--out", out.string(), "--name", "m", "--force"};
    // The data set's archive index lists every file, with extra data, as a
    // mod maker's game would: pack takes each entry's string size and extra
    // data and has nothing to warn of.
    {
        zorva::bytes rdb(zorva::rdb_header_size, 0);
        for (int i = 0; i < pack_files; ++i) {
            zorva::file_metadata m;
            m.name_hash = 0x5a000000u + static_cast<unsigned>(i);
            m.tkid_hash = 2948515340u;  // g1t
            m.string_size = 12;
            m.r_extradata = zorva::bytes(8, static_cast<std::uint8_t>(i));
            const auto entry = zorva::create_rdb_idrk(pack_file_size, m, 0, 16);
            rdb.insert(rdb.end(), entry.begin(), entry.end());
        }
        std::FILE* f = std::fopen((out / "root.rdb").c_str(), "wb");
        if (f == nullptr || std::fwrite(rdb.data(), 1, rdb.size(), f) != rdb.size() || std::fclose(f) != 0)
            throw std::runtime_error("figure 6: cannot write root.rdb");
    }

    log("figure 6: zorva_mod pack of " + std::to_string(pack_files) + " files (" +
        with_commas(pack_files * pack_file_size) + " bytes) against cat > file && sync file");
    auto [ours, base] = interleave(
        runs, [&] { return timed_child(pack, "figure 6: zorva_mod pack"); },
        [&] {
            return timed_child({"sh", "-c", "cat " + shell_files + " > '" + copy.string() + "' && sync '" + copy.string() + "'"},
                               "figure 6: cat && sync");
        });
    log(spread(ours, base));
    const std::uint64_t expected = 16 + pack_files * (48 + pack_file_size);
    if (fs::file_size(package) != expected) throw std::runtime_error("figure 6: the package has another size");
    double ratio = ours.best / base.best;
    table.add_judged("6. zorva_mod pack, 40 files of 5 MB (200 MB)", format_seconds(ours.best), format_seconds(base.best),
                     format_ratio(ratio), "<= " + fixed(pack_goal, 1) + "x (goal 1.2x)", ratio <= pack_goal);
    const fs::path scratch = work / "set6" / "peak.txt";
    const long pack_peak = peak_rss_kib(quiet(pack), scratch, 2);
    table.add_judged("6. peak memory of zorva_mod pack", format_mib(static_cast<double>(pack_peak) * 1024), "-", "-",
                     "<= " + format_mib(peak_limit_mib * 1024 * 1024), static_cast<double>(pack_peak) <= peak_limit_mib * 1024);
    fs::remove(copy);

    log("figure 6: zorva_mod unpack of that package against cp -r of its files && sync");
    const fs::path unpacked = work / "set6" / "unpacked";
    const fs::path copied = work / "set6" / "copied";
    std::tie(ours, base) = interleave(
        runs,
        [&] {
            fs::remove_all(unpacked);
            return timed_child({ZORVA_BENCH_ZORVA_MOD, "unpack", package.string(), unpacked.string()}, "figure 6: unpack");
        },
        [&] {
            fs::remove_all(copied);
            return timed_child({"sh", "-c", "cp -r '" + files.string() + "' '" + copied.string() + "' && sync"},
                               "figure 6: cp -r && sync");
        });
    log(spread(ours, base));
    for (const auto& e : fs::directory_iterator(files))
        if (!same_contents(e.path(), unpacked / e.path().filename()))
            throw std::runtime_error("figure 6: " + e.path().filename().string() + " unpacked with other bytes");
    ratio = ours.best / base.best;
    table.add_judged("6. zorva_mod unpack, 40 stored entries of 5 MB", format_seconds(ours.best), format_seconds(base.best),
                     format_ratio(ratio), "<= " + fixed(unpack_goal, 1) + "x", ratio <= unpack_goal);
    fs::remove_all(unpacked);
    const long unpack_peak =
        peak_rss_kib(quiet({ZORVA_BENCH_ZORVA_MOD, "unpack", package.string(), unpacked.string(), "--force"}), scratch, 2);
    const double unpack_limit = static_cast<double>(pack_file_size) + 16.0 * 1024 * 1024;
    table.add_judged("6. peak memory of zorva_mod unpack (largest entry 5 MB)",
                     format_mib(static_cast<double>(unpack_peak) * 1024), "-", "-",
                     "<= " + format_mib(unpack_limit) + " (entry + 16 MiB)", static_cast<double>(unpack_peak) * 1024 <= unpack_limit);

    log("figure 6: peak memory of zorva_mod unpack over a package of 100,000 small entries");
    const fs::path many = make_package_of_many_entries(work);
    const long many_peak =
        peak_rss_kib(quiet({ZORVA_BENCH_ZORVA_MOD, "unpack", many.string(), (work / "set6" / "many-unpacked").string()}),
                     scratch, 1);
    table.add_judged("6. peak memory of zorva_mod unpack, 100,000 entries of 100 bytes",
                     format_mib(static_cast<double>(many_peak) * 1024), "-", "-",
                     "<= " + format_mib(peak_limit_mib * 1024 * 1024), static_cast<double>(many_peak) <= peak_limit_mib * 1024);
    fs::remove_all(work / "set6");

    if (scan) {
        log("figure 6: peak memory of zorva_mod list --json over the package of figure 2");
        const long list_peak = peak_rss_kib(quiet({ZORVA_BENCH_ZORVA_MOD, "list", scan->file.string(), "--json"}), work / "peak-list.txt", 1);
        table.add_judged("6. peak memory of zorva_mod list --json, the package of 2 (1,000,000 entries)",
                         format_mib(static_cast<double>(list_peak) * 1024), "-", "-",
                         "<= " + format_mib(peak_limit_mib * 1024 * 1024), static_cast<double>(list_peak) <= peak_limit_mib * 1024);
    }
}

}  // namespace zorva_bench
