// Figure 9: descriptions made to take memory. Two descriptions of 63 MiB
// each, just under the size limit, that list one file and hold 22 million
// empty objects under a key the system does not read; the install tool run
// over them in a process of its own, its time and its peak memory.
#include "figures.hpp"

#include <zorva_mod_lib/mod_maker.hpp>

#include <fstream>
#include <stdexcept>
#include <string>

namespace zorva_bench {
namespace {

constexpr int hostile_mods = 2;
constexpr std::uint64_t hostile_objects = 22'000'000;  // "{}," each: 66 MB, under the 64 MiB limit
// Both descriptions together hold 44 million objects, so this leaves about 6 bytes for each: a
// reader that kept a node for every skipped object would miss it.
constexpr double hostile_rss_target_mib = 256;

// A description of one file, followed by `objects` empty objects under "x".
void write_hostile_description(const fs::path& path, std::uint32_t fdata_hash, std::uint32_t name_hash) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "{\"fdata_hash\": " << fdata_hash << ", \"files\": [{\"name_hash\": " << name_hash
        << ", \"tkid_hash\": 2948515340, \"string_size\": 0, \"f_extradata\": \"\", \"r_extradata\": \"\"}], \"x\": [";
    // Writing 4096 objects (12,288 bytes) at a time keeps the text in memory small, whatever the
    // size of the file.
    const std::string block = [] {
        std::string text;
        for (int i = 0; i < 4096; ++i) text += "{},";
        return text;
    }();
    // One object is held back for the end, because JSON allows no comma after the last element. Of
    // the 21,999,999 left, 5,371 whole blocks take 21,999,616, and the remaining 383 go out as the
    // first 1,149 bytes of the block.
    std::uint64_t left = hostile_objects - 1;
    for (; left >= 4096; left -= 4096) out.write(block.data(), static_cast<std::streamsize>(block.size()));
    out.write(block.data(), static_cast<std::streamsize>(left * 3));
    out << "{}]}\n";
    if (!out) throw std::runtime_error("figure 9: cannot write " + path.string());
}

}  // namespace

// Sets up a small index and one tiny real package per description, so that the weight of the run
// lies in the descriptions, then takes time and peak memory in separate runs.
void figure_hostile(int runs, const fs::path& work, result_table& table) {
    const fs::path index = work / "index9";
    fs::create_directories(index);
    const auto info = write_archive_index(index / "root.rdb", 10'000, 0x5eed0091);
    write_package_index(index / "root.rdx", rdx_records, 0x5eed0092);
    const fs::path set9 = work / "set9";
    lay_out_install_folder(set9, index, ZORVA_BENCH_TOOL, true);
    std::uint64_t description_bytes = 0;
    for (int m = 0; m < hostile_mods; ++m) {
        const std::uint32_t fdata_hash = 0x7e570900u + static_cast<std::uint32_t>(m);
        // Taken from the generated index, so the description names an entry that exists there.
        const std::uint32_t name_hash = info.name_hashes.at(static_cast<std::size_t>(m));
        zorva::file_metadata file;
        file.name_hash = name_hash;
        // The same number is written out in write_hostile_description; change both together.
        file.tkid_hash = 2948515340u;
        const zorva::bytes content{'h', 'i'};
        zorva::write_fdata(zorva::append_to_fdata(zorva::create_empty_fdata(), content, file), fdata_hash,
                           set9);
        const fs::path description = set9 / ("hostile" + std::to_string(m) + ".zorvamod.json");
        write_hostile_description(description, fdata_hash, name_hash);
        description_bytes += fs::file_size(description);
    }
    log("figure 9: install run over " + std::to_string(hostile_mods) + " descriptions of " +
        format_mib(static_cast<double>(description_bytes) / hostile_mods) + " each (" + with_commas(hostile_objects) +
        " empty objects under a key not read)");
    best_of times;
    // Run -1 is a warm-up: its exit status is checked but its time is dropped. The index files are
    // not put back between runs, so the timed runs start from what the warm-up left.
    for (int r = -1; r < runs; ++r) {
        const auto run = run_child({(set9 / tool_name).string()});
        if (run.exit_code != 0)
            throw std::runtime_error("figure 9: " + (set9 / tool_name).string() + ": exit status " + std::to_string(run.exit_code));
        if (r < 0) continue;
        times.add(run.seconds);
        log("  run " + std::to_string(r + 1) + ": " + format_seconds(run.seconds));
    }
    const long max_rss = peak_rss_kib({(set9 / tool_name).string()}, work / "peak.txt", 3);
    log("  peak RSS of the install run: " + with_commas(std::uint64_t(max_rss)) + " KiB (largest of 3 runs)");
    table.add({"9. install run, 2 descriptions of 63 MiB (22M {} under a key not read)", format_seconds(times.best), "-",
               "-", "none set", "info"});
    // From KiB to bytes. The comparison below is strict: a peak of exactly 262,144 KiB (256 MiB)
    // misses the target.
    const double rss = static_cast<double>(max_rss) * 1024;
    table.add_judged("9. peak memory of that install run (max RSS)", format_mib(rss), "-", "-",
                     "< " + fixed(hostile_rss_target_mib, 0) + " MiB", rss < hostile_rss_target_mib * 1024 * 1024);
    // With an error code, a failed removal does not throw and lose figures already in the table.
    std::error_code ec;
    fs::remove_all(set9, ec);
}

}  // namespace zorva_bench
