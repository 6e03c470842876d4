// zorva_bench: generates the data sets, measures the project's figures against
// their baselines in the same run (best of several runs, ours and the
// baseline interleaved, on the same files) and prints one table.
//
//   zorva_bench [--runs N] [--dir FOLDER] [--keep] [--only 1,2,3,4,5,exp,micro]
//   zorva_bench generate FOLDER
//
// The data sets go to a new folder inside FOLDER (default: $ZORVA_BENCH_DIR,
// else /tmp), removed at the end unless --keep is given. Progress and the
// single runs go to stderr, the table to stdout. Exit status 1 when a figure
// misses its target, 2 when a run failed.
#include "datasets.hpp"
#include "harness.hpp"

#include <zorva_mod_lib/dataset.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#if defined(ZORVA_BENCH_HAVE_LIBDEFLATE)
#include <libdeflate.h>
#endif

namespace zorva_bench {
namespace {

constexpr const char* tool_name = "zorva_mod_insert_into_rdb";

// Sizes of the data sets.
constexpr std::uint32_t index_entries = 1'000'000;
constexpr int rdx_records = 300;
constexpr std::uint32_t scan_entries = 1'000'000;
constexpr std::uint32_t scan_listed = 10'000;
constexpr std::uint32_t sparse_entries = 100'000;
constexpr std::uint64_t sparse_payload = std::uint64_t{1} << 20;
constexpr std::uint32_t sparse_listed = 1'000;
constexpr std::uint64_t sparse_min_free = std::uint64_t{2} << 30;  // 100,000 written blocks, extents, slack
constexpr int mod_count = 200;
constexpr int mod_files = 50;
constexpr std::uint64_t reader_content = std::uint64_t{64} << 20;
constexpr std::uint32_t reader_chunk = 64 * 1024;
constexpr std::uint64_t huge_page = std::uint64_t{2} << 20;

// Targets.
constexpr double rewrite_target = 1.5;      // install run, no mods / durable copy
constexpr double rss_target_mib = 32;       // install run's peak memory
constexpr double scan_target = 1.5;         // package scan / cat
constexpr double sparse_target_us = 3;      // per entry
constexpr double install_target = 2.0;      // full install / durable copy
constexpr double reader_speedup = 1.6;      // zlib reader / ours
constexpr double reader_slack_mib = 4;      // peak memory above the content

struct options {
    int runs = 5;
    fs::path base;
    bool keep = false;
    std::set<std::string> only;
    fs::path generate_into;
    bool wants(const std::string& figure) const { return only.empty() || only.count(figure) != 0; }
};

void log(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
}

std::string fixed(double value, int digits) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", digits, value);
    return text;
}

std::string with_commas(std::uint64_t n) {
    const std::string digits = std::to_string(n);
    std::string text;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0) text += ',';
        text += digits[i];
    }
    return text;
}

// The folder of one benchmark run; removed with everything in it at the end.
class work_folder {
public:
    work_folder(const fs::path& base, bool keep) : keep_(keep) {
        std::string pattern = (base / "zorva-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr)
            throw std::runtime_error(base.string() + ": cannot create a folder in it: " + std::strerror(errno));
        path_ = pattern;
    }
    ~work_folder() {
        if (keep_) {
            log("kept the data sets in " + path_.string());
            return;
        }
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    work_folder(const work_folder&) = delete;
    work_folder& operator=(const work_folder&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
    bool keep_;
};

zorva::bytes read_whole(const fs::path& path) {
    zorva::bytes data(fs::file_size(path));
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) throw std::runtime_error(path.string() + ": cannot open");
    const std::size_t got = std::fread(data.data(), 1, data.size(), f);
    std::fclose(f);
    if (got != data.size()) throw std::runtime_error(path.string() + ": cannot read it whole");
    return data;
}

bool same_contents(const fs::path& a, const fs::path& b) {
    if (fs::file_size(a) != fs::file_size(b)) return false;
    return read_whole(a) == read_whole(b);
}

// A data-set folder for the install tool: links to the generated index files
// (the same files for every figure and its baseline) and a copy of the tool.
void lay_out_install_folder(const fs::path& folder, const fs::path& index_folder, const fs::path& tool,
                            bool with_backups) {
    fs::create_directories(folder);
    for (const char* name : {"root.rdb", "root.rdx"}) {
        fs::create_hard_link(index_folder / name, folder / name);
        if (with_backups) fs::create_hard_link(index_folder / name, folder / (std::string(name) + ".original"));
    }
    fs::copy_file(tool, folder / tool_name);
    fs::permissions(folder / tool_name, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                            fs::perms::others_read | fs::perms::others_exec);
}

child_run run_tool(const fs::path& folder) {
    auto run = run_child({(folder / tool_name).string()});
    if (run.exit_code != 0)
        throw std::runtime_error((folder / tool_name).string() + ": exit status " + std::to_string(run.exit_code));
    return run;
}

// The bar of the rewrite: `cat FROM > TO && sync TO`, a durable copy.
double durable_copy(const fs::path& from, const fs::path& to) {
    const auto start = clock_type::now();
    const auto cat = run_child({"cat", from.string()}, to.string());
    if (cat.exit_code != 0) throw std::runtime_error("cat " + from.string() + ": exit status " + std::to_string(cat.exit_code));
    const auto sync = run_child({"sync", to.string()});
    if (sync.exit_code != 0) throw std::runtime_error("sync " + to.string() + ": exit status " + std::to_string(sync.exit_code));
    return seconds_since(start);
}

// The peak memory (KiB) of `argv` run through zorva_bench_peak, the largest of
// `runs` runs. `scratch` receives the launcher's report.
long peak_rss_kib(const std::vector<std::string>& argv, const fs::path& scratch, int runs) {
    long peak = 0;
    for (int r = 0; r < runs; ++r) {
        std::vector<std::string> command{ZORVA_BENCH_PEAK};
        command.insert(command.end(), argv.begin(), argv.end());
        const auto run = run_child(command, scratch.string());
        long rss = 0;
        int status = -1;
        std::FILE* f = std::fopen(scratch.c_str(), "r");
        const bool read = f != nullptr && std::fscanf(f, "%ld %d", &rss, &status) == 2;
        if (f != nullptr) std::fclose(f);
        if (run.exit_code != 0 || !read || status != 0)
            throw std::runtime_error(argv[0] + ": failed under zorva_bench_peak (status " + std::to_string(status) + ")");
        peak = std::max(peak, rss);
    }
    return peak;
}

std::string run_line(const char* what, int run, double seconds) {
    return "  run " + std::to_string(run) + ": " + what + " " + format_seconds(seconds);
}

// Runs `ours` and `baseline` `runs` times each, interleaved (the order swaps
// every run), after one warm-up of each that is not counted.
template <typename Ours, typename Baseline>
std::pair<best_of, best_of> interleave(int runs, Ours&& ours, Baseline&& baseline) {
    best_of o, b;
    for (int r = -1; r < runs; ++r) {
        double to = 0, tb = 0;
        if (r % 2 == 0) {
            to = ours();
            tb = baseline();
        } else {
            tb = baseline();
            to = ours();
        }
        if (r < 0) continue;
        o.add(to);
        b.add(tb);
        log(run_line("ours", r + 1, to) + ", baseline " + format_seconds(tb));
    }
    return {o, b};
}

std::string spread(const best_of& o, const best_of& b) {
    return "  best/worst: ours " + format_seconds(o.best) + " / " + format_seconds(o.worst) + ", baseline " +
           format_seconds(b.best) + " / " + format_seconds(b.worst);
}

// --- figure 1 and 4: the install run -------------------------------------------

struct install_sets {
    fs::path index;
    archive_index_info info;
};

install_sets make_index(const fs::path& work) {
    install_sets sets;
    sets.index = work / "index";
    fs::create_directories(sets.index);
    const auto start = clock_type::now();
    sets.info = write_archive_index(sets.index / "root.rdb", index_entries, 0x5eed0001);
    write_package_index(sets.index / "root.rdx", rdx_records, 0x5eed0002);
    log("generated root.rdb: " + with_commas(index_entries) + " entries, " + with_commas(sets.info.file_size) +
        " bytes; root.rdx: " + std::to_string(rdx_records) + " records (" + format_seconds(seconds_since(start)) + ")");
    return sets;
}

void figure_rewrite(const options& opt, const fs::path& work, const install_sets& sets, result_table& table) {
    const fs::path set1 = work / "set1";
    const fs::path set0 = work / "set0";
    lay_out_install_folder(set1, sets.index, ZORVA_BENCH_TOOL, true);
    lay_out_install_folder(set0, sets.index, ZORVA_BENCH_TOOL, false);
    const fs::path backup = set1 / "root.rdb.original";
    const fs::path copy = set1 / "another_file";
    const std::string size_text = fixed(static_cast<double>(sets.info.file_size) / 1e6, 0) + " MB";

    // Backups present: the run that every later install repeats.
    log("figure 1: install run with no mods, backups present, against cat root.rdb.original > another_file && sync another_file");
    auto [ours, base] = interleave(
        opt.runs, [&] { return run_tool(set1).seconds; }, [&] { return durable_copy(backup, copy); });
    log(spread(ours, base));
    const long max_rss = peak_rss_kib({(set1 / tool_name).string()}, work / "peak.txt", 3);
    log("  peak RSS of the install run: " + with_commas(std::uint64_t(max_rss)) + " KiB (largest of 3 runs)");
    if (!same_contents(set1 / "root.rdb", backup)) throw std::runtime_error("figure 1: root.rdb differs from its backup after an install run with no mods");
    if (!same_contents(copy, backup)) throw std::runtime_error("figure 1: the baseline's copy differs from the backup");
    const double ratio = ours.best / base.best;
    table.add_judged("1. install run, no mods, backups present (1M entries, " + size_text + ")", format_seconds(ours.best),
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
        opt.runs,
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

void figure_install(const options& opt, const fs::path& work, const install_sets& sets, result_table& table) {
    const fs::path set4 = work / "set4";
    lay_out_install_folder(set4, sets.index, ZORVA_BENCH_TOOL, true);
    const auto start = clock_type::now();
    const auto mods = write_mods(set4, sets.info, mod_count, mod_files, 0x5eed0004);
    log("generated " + std::to_string(mods.mods) + " mods of " + std::to_string(mods.files_per_mod) + " files: " +
        with_commas(mods.replaced) + " distinct entries replaced, packages " + with_commas(mods.package_bytes) +
        " bytes (" + format_seconds(seconds_since(start)) + ")");

    const fs::path set1 = work / "set1";
    if (!fs::exists(set1)) lay_out_install_folder(set1, sets.index, ZORVA_BENCH_TOOL, true);
    const fs::path backup = set1 / "root.rdb.original";
    const fs::path copy = set1 / "another_file";

    log("figure 4: install run with " + std::to_string(mod_count) + " mods, against the durable copy of figure 1");
    auto [ours, base] = interleave(
        opt.runs, [&] { return run_tool(set4).seconds; }, [&] { return durable_copy(backup, copy); });
    log(spread(ours, base));
    const long max_rss = peak_rss_kib({(set4 / tool_name).string()}, work / "peak.txt", 3);
    log("  peak RSS of the full install: " + with_commas(std::uint64_t(max_rss)) + " KiB (largest of 3 runs)");
    const auto rdb_size = fs::file_size(set4 / "root.rdb");
    const auto rdx_size = fs::file_size(set4 / "root.rdx");
    if (rdb_size != mods.expected_rdb_size || rdx_size != std::uint64_t(rdx_records + mod_count) * 8)
        throw std::runtime_error("figure 4: root.rdb has " + std::to_string(rdb_size) + " bytes (" +
                                 std::to_string(mods.expected_rdb_size) + " expected), root.rdx " +
                                 std::to_string(rdx_size));
    const double ratio = ours.best / base.best;
    table.add_judged("4. full install, " + std::to_string(mod_count) + " mods x " + std::to_string(mod_files) +
                         " files into the index of 1",
                     format_seconds(ours.best), format_seconds(base.best), format_ratio(ratio),
                     "<= " + fixed(install_target, 1) + "x copy", ratio <= install_target);
    table.add({"4. peak memory of the full install (max RSS)", format_mib(static_cast<double>(max_rss) * 1024), "-", "-",
               "none set", "info"});
}

// --- figures 2 and 3: the package scan ------------------------------------------

package_info make_scan_package(const fs::path& work) {
    const fs::path folder = work / "scan_a";
    fs::create_directories(folder);
    const auto start = clock_type::now();
    auto package = write_small_package(folder, 0x2a000001, scan_entries, scan_listed, 0x5eed0003);
    log("generated " + package.file.filename().string() + ": " + with_commas(package.entries) + " entries, " +
        with_commas(package.file_size) + " bytes, " + with_commas(package.listed) + " listed (" +
        format_seconds(seconds_since(start)) + ")");
    return package;
}

void figure_scan(const options& opt, const package_info& package, result_table& table) {
    const fs::path folder = package.file.parent_path();
    const auto mod = zorva::read_decode_mod_json(package.description);

    log("figure 2: read_fdata_for_rbd_insertion against cat package > /dev/null");
    auto [ours, base] = interleave(
        opt.runs,
        [&] {
            const auto t = clock_type::now();
            const auto found = zorva::read_fdata_for_rbd_insertion(mod, 1, folder);
            const double seconds = seconds_since(t);
            if (found.size() != package.listed)
                throw std::runtime_error("figure 2: the scan found " + std::to_string(found.size()) + " entries");
            return seconds;
        },
        [&] {
            const auto run = run_child({"cat", package.file.string()}, "/dev/null");
            if (run.exit_code != 0) throw std::runtime_error("cat failed");
            return run.seconds;
        });
    log(spread(ours, base));
    const double ratio = ours.best / base.best;
    table.add_judged("2. package scan, 1M entries (" + fixed(static_cast<double>(package.file_size) / 1e6, 0) +
                         " MB), 10,000 listed",
                     format_seconds(ours.best), format_seconds(base.best), format_ratio(ratio),
                     "<= " + fixed(scan_target, 1) + "x cat > /dev/null", ratio <= scan_target);
}

void figure_sparse(const options& opt, const fs::path& work, result_table& table) {
    const fs::path folder = work / "scan_b";
    fs::create_directories(folder);
    const auto start = clock_type::now();
    const auto package =
        write_sparse_package(folder, 0x2b000001, sparse_entries, sparse_payload, sparse_listed, sparse_min_free, 0x5eed0005);
    struct stat st {};
    ::stat(package.file.c_str(), &st);
    log("generated " + package.file.filename().string() + ": " + with_commas(package.entries) + " entries of 1 MiB, " +
        with_commas(package.file_size) + " bytes apparent, " + with_commas(std::uint64_t(st.st_blocks) * 512) +
        " bytes on disk (" + format_seconds(seconds_since(start)) + ")");
    const auto mod = zorva::read_decode_mod_json(package.description);

    // The floor: one 48-byte read at each header, where the headers are known.
    const int fd = ::open(package.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error(package.file.string() + ": cannot open");
    log("figure 3: read_fdata_for_rbd_insertion over the sparse package, against one 48-byte pread per header");
    auto [ours, base] = interleave(
        opt.runs,
        [&] {
            const auto t = clock_type::now();
            const auto found = zorva::read_fdata_for_rbd_insertion(mod, 1, folder);
            const double seconds = seconds_since(t);
            if (found.size() != package.listed)
                throw std::runtime_error("figure 3: the scan found " + std::to_string(found.size()) + " entries");
            return seconds;
        },
        [&] {
            std::uint8_t header[48];
            std::uint64_t magic_seen = 0;
            const auto t = clock_type::now();
            for (std::uint64_t i = 0; i < sparse_entries; ++i) {
                const auto at = 16 + i * (48 + sparse_payload);
                if (::pread(fd, header, sizeof header, static_cast<off_t>(at)) != sizeof header)
                    throw std::runtime_error("figure 3: pread failed");
                magic_seen += header[0] == 'I';
            }
            const double seconds = seconds_since(t);
            if (magic_seen != sparse_entries) throw std::runtime_error("figure 3: a header is missing");
            return seconds;
        });
    ::close(fd);
    log(spread(ours, base));
    const double per_entry = ours.best / sparse_entries * 1e6;
    const double floor = base.best / sparse_entries * 1e6;
    table.add_judged("3. sparse package scan, 100,000 x 1 MiB entries (" +
                         fixed(static_cast<double>(package.file_size) / 1e9, 0) + " GB), per entry",
                     fixed(per_entry, 2) + " us", fixed(floor, 2) + " us", format_ratio(per_entry / floor),
                     "<= " + fixed(sparse_target_us, 0) + " us/entry", per_entry <= sparse_target_us);
    std::error_code ec;
    fs::remove_all(folder, ec);
}

// --- figure 5: the entry reader -----------------------------------------------

std::uint32_t crc_of(const zorva::bytes& data) {
    uLong crc = crc32(0, nullptr, 0);
    std::size_t done = 0;
    while (done < data.size()) {
        const auto n = static_cast<uInt>(std::min<std::size_t>(data.size() - done, 1u << 30));
        crc = crc32(crc, data.data() + done, n);
        done += n;
    }
    return static_cast<std::uint32_t>(crc);
}

std::uint64_t load_u64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// The chunks of the entry at `offset`: where each zlib stream starts and its zsize.
std::vector<std::pair<std::size_t, std::size_t>> list_chunks(const zorva::bytes& package, std::uint64_t offset,
                                                              std::uint64_t& unc_size) {
    if (package.size() < offset + 48) throw std::runtime_error("package too short");
    const std::uint8_t* h = package.data() + offset;
    const std::uint64_t entry_size = load_u64(h + 8), cmp_size = load_u64(h + 16);
    unc_size = load_u64(h + 24);
    if (cmp_size > entry_size || entry_size - cmp_size < 48 || offset + entry_size > package.size())
        throw std::runtime_error("entry sizes do not fit the package");
    std::uint64_t pos = offset + entry_size - cmp_size;
    const std::uint64_t end = offset + entry_size;
    std::vector<std::pair<std::size_t, std::size_t>> chunks;
    while (pos + 10 <= end) {
        const std::size_t zsize = package[pos] | (package[pos + 1] << 8);
        if (pos + 10 + zsize > end) throw std::runtime_error("chunk past the entry's end");
        chunks.emplace_back(pos + 10, zsize);
        pos += 10 + zsize;
    }
    return chunks;
}

// The straightforward reader: the whole package into a fresh buffer, a fresh
// output buffer of unc_size, zlib's uncompress() per chunk. `package`
// receives the package's bytes, so that freeing them is not timed (ours
// frees nothing of that size either).
zorva::bytes zlib_read_entry(const fs::path& file, std::uint64_t offset, zorva::bytes& package) {
    package = read_whole(file);
    std::uint64_t unc_size = 0;
    const auto chunks = list_chunks(package, offset, unc_size);
    zorva::bytes out(unc_size);
    std::size_t made = 0;
    for (const auto& [at, zsize] : chunks) {
        if (made == out.size()) break;
        uLongf length = static_cast<uLongf>(out.size() - made);
        if (uncompress(out.data() + made, &length, package.data() + at, static_cast<uLong>(zsize)) != Z_OK)
            throw std::runtime_error("zlib reader: a chunk does not inflate");
        made += length;
    }
    if (made != out.size()) throw std::runtime_error("zlib reader: content short");
    return out;
}

// Inflates every chunk into [out, out + size): the inflater the library is
// built on where it is available, zlib otherwise.
void inflate_all(const zorva::bytes& package, const std::vector<std::pair<std::size_t, std::size_t>>& chunks,
                 std::uint8_t* out, std::size_t size) {
    std::size_t made = 0;
#if defined(ZORVA_BENCH_HAVE_LIBDEFLATE)
    static libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    for (const auto& [at, zsize] : chunks) {
        std::size_t length = 0;
        if (libdeflate_zlib_decompress(d, package.data() + at, zsize, out + made, size - made, &length) !=
            LIBDEFLATE_SUCCESS)
            throw std::runtime_error("a chunk does not inflate");
        made += length;
    }
#else
    for (const auto& [at, zsize] : chunks) {
        uLongf length = static_cast<uLongf>(size - made);
        if (uncompress(out + made, &length, package.data() + at, static_cast<uLong>(zsize)) != Z_OK)
            throw std::runtime_error("a chunk does not inflate");
        made += length;
    }
#endif
    if (made != size) throw std::runtime_error("content short");
}

// Asks for huge pages over the 2 MiB-aligned part of [p, p + size).
void advise_huge_pages(void* p, std::size_t size) {
    const auto begin = reinterpret_cast<std::uintptr_t>(p);
    const auto first = (begin + huge_page - 1) & ~(huge_page - 1);
    const auto last = (begin + size) & ~(huge_page - 1);
    if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

std::uint64_t anon_huge_kib() {
    std::ifstream in("/proc/self/smaps_rollup");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("AnonHugePages:", 0) == 0) return std::strtoull(line.c_str() + 14, nullptr, 10);
    }
    return 0;
}

std::string read_line(const fs::path& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line.empty() ? "(not available)" : line;
}

void measure_reader(const options& opt, const compressed_entry_info& package, result_table& table);
void huge_page_experiment(const options& opt, const compressed_entry_info& package, result_table& table);

void figure_reader(const options& opt, const fs::path& work, result_table& table, bool measure, bool experiment) {
    const fs::path folder = work / "reader";
    fs::create_directories(folder);
    const auto start = clock_type::now();
    const auto package = write_compressed_entry_package(folder, 0x2c000001, reader_content, reader_chunk, 0x5eed0006);
    log("generated " + package.file.filename().string() + ": one entry of " + with_commas(package.content_size) +
        " bytes in " + with_commas(package.chunks) + " chunks, payload " + with_commas(package.payload_size) + " bytes (" +
        format_seconds(seconds_since(start)) + ")");

    if (measure) measure_reader(opt, package, table);
    if (experiment) huge_page_experiment(opt, package, table);
}

void measure_reader(const options& opt, const compressed_entry_info& package, result_table& table) {
    log("figure 5: read_fdata_file against the zlib reader");
    auto [ours, base] = interleave(
        opt.runs,
        [&] {
            const auto t = clock_type::now();
            auto entry = zorva::read_fdata_file(package.file, package.offset);
            const double seconds = seconds_since(t);
            if (entry.unc_data.size() != package.content_size || crc_of(entry.unc_data) != package.content_crc)
                throw std::runtime_error("figure 5: read_fdata_file returned other content");
            return seconds;
        },
        [&] {
            zorva::bytes input;
            const auto t = clock_type::now();
            auto content = zlib_read_entry(package.file, package.offset, input);
            const double seconds = seconds_since(t);
            if (crc_of(content) != package.content_crc) throw std::runtime_error("figure 5: the zlib reader's content differs");
            return seconds;
        });
    log(spread(ours, base));
    const double ratio = ours.best / base.best;
    table.add_judged("5. read_fdata_file, one 64 MiB entry of 64 KiB zlib chunks", format_seconds(ours.best),
                     format_seconds(base.best), format_ratio(ratio),
                     "<= " + fixed(1 / reader_speedup, 3) + "x (" + fixed(reader_speedup, 1) + "x faster)",
                     ratio <= 1 / reader_speedup);

    // Peak memory, in fresh processes: the reader, and the same program idle.
    const fs::path scratch = package.file.parent_path() / "peak.txt";
    const long peak = peak_rss_kib({ZORVA_BENCH_CHILD, package.file.string(), std::to_string(package.offset),
                                    std::to_string(package.content_size)},
                                   scratch, 3);
    const long idle = peak_rss_kib({ZORVA_BENCH_CHILD, "--idle"}, scratch, 3);
    log("  peak RSS of read_fdata_file: " + with_commas(std::uint64_t(peak)) + " KiB; of the same program idle: " +
        with_commas(std::uint64_t(idle)) + " KiB");
    const double limit = static_cast<double>(package.content_size) + reader_slack_mib * 1024 * 1024;
    table.add_judged("5. peak memory of read_fdata_file (fresh process; baseline: same program idle)",
                     format_mib(static_cast<double>(peak) * 1024), format_mib(static_cast<double>(idle) * 1024), "-",
                     "<= " + format_mib(limit) + " (content + 4 MiB)", static_cast<double>(peak) * 1024 <= limit);
}

void huge_page_experiment(const options& opt, const compressed_entry_info& package, result_table& table) {
    // Experiment: does putting a large output on huge pages pay? The chunks
    // are in memory, so only the output side differs between the variants.
    log("experiment: huge pages for the output; THP enabled: " + read_line("/sys/kernel/mm/transparent_hugepage/enabled") +
        ", defrag: " + read_line("/sys/kernel/mm/transparent_hugepage/defrag"));
    const zorva::bytes bytes = read_whole(package.file);
    std::uint64_t unc_size = 0;
    const auto chunks = list_chunks(bytes, package.offset, unc_size);
    const auto size = static_cast<std::size_t>(unc_size);
    std::uint64_t huge_seen = 0;

    // As the reader does now: a vector, zero-filled by resize, then inflated into.
    auto plain_vector = [&] {
        const auto t = clock_type::now();
        zorva::bytes out;
        out.reserve(size);
        out.resize(size);
        inflate_all(bytes, chunks, out.data(), size);
        return seconds_since(t);
    };
    // The same vector with MADV_HUGEPAGE over its 2 MiB-aligned interior before the resize.
    auto advised_vector = [&] {
        const auto t = clock_type::now();
        zorva::bytes out;
        out.reserve(size);
        advise_huge_pages(out.data(), out.capacity());
        out.resize(size);
        inflate_all(bytes, chunks, out.data(), size);
        const double seconds = seconds_since(t);
        huge_seen = std::max(huge_seen, anon_huge_kib());
        return seconds;
    };
    // A 2 MiB-aligned buffer with MADV_HUGEPAGE and no zero-fill: the first touch is the inflate's.
    auto advised_raw = [&] {
        const auto t = clock_type::now();
        const std::size_t rounded = (size + huge_page - 1) & ~(huge_page - 1);
        void* p = std::aligned_alloc(huge_page, rounded);
        if (p == nullptr) throw std::bad_alloc();
        advise_huge_pages(p, rounded);
        inflate_all(bytes, chunks, static_cast<std::uint8_t*>(p), size);
        const double seconds = seconds_since(t);
        std::free(p);
        return seconds;
    };
    auto touch_plain = [&] {
        const auto t = clock_type::now();
        zorva::bytes out(size);
        return seconds_since(t);
    };
    auto touch_advised = [&] {
        const auto t = clock_type::now();
        zorva::bytes out;
        out.reserve(size);
        advise_huge_pages(out.data(), out.capacity());
        out.resize(size);
        return seconds_since(t);
    };
    auto inflate_warm = [&] {
        static zorva::bytes out(size);  // touched once, reused: inflating alone
        const auto t = clock_type::now();
        inflate_all(bytes, chunks, out.data(), size);
        return seconds_since(t);
    };

    log("  vector + MADV_HUGEPAGE against a plain vector (zero-fill + inflate)");
    auto [adv, plain] = interleave(opt.runs, advised_vector, plain_vector);
    log(spread(adv, plain));
    log("  aligned buffer + MADV_HUGEPAGE, no zero-fill, against a plain vector");
    auto [raw, plain2] = interleave(opt.runs, advised_raw, plain_vector);
    log(spread(raw, plain2));
    log("  first touch only: 64 MiB zero-filled, MADV_HUGEPAGE against plain");
    auto [tadv, tplain] = interleave(opt.runs, touch_advised, touch_plain);
    log(spread(tadv, tplain));
    best_of warm;
    for (int r = 0; r < opt.runs; ++r) warm.add(inflate_warm());
    log("  inflating alone into touched memory: best " + format_seconds(warm.best) +
        "; huge pages seen while an advised vector was live: " + with_commas(huge_seen) + " KiB");
    const double plain_best = std::min(plain.best, plain2.best);
    const double pages = static_cast<double>(size) / 4096;
    log("  first touch of plain 4 KiB pages: " + fixed(tplain.best / pages * 1e6, 1) + " us per page; with huge pages " +
        fixed(tadv.best / pages * 1e6, 2) + " us per 4 KiB");
    table.add({"exp. 64 MiB output: vector + MADV_HUGEPAGE vs plain vector (zero-fill + inflate)",
               format_seconds(adv.best), format_seconds(plain_best), format_ratio(adv.best / plain_best), "none set",
               "info"});
    table.add({"exp. 64 MiB output: aligned + MADV_HUGEPAGE, no zero-fill, vs plain vector", format_seconds(raw.best),
               format_seconds(plain_best), format_ratio(raw.best / plain_best), "none set", "info"});
    table.add({"exp. 64 MiB first touch only: MADV_HUGEPAGE vs plain", format_seconds(tadv.best),
               format_seconds(tplain.best), format_ratio(tadv.best / tplain.best), "none set", "info"});
    table.add({"exp. inflate alone into touched memory (the floor)", format_seconds(warm.best), "-", "-", "none set",
               "info"});
}

// --- micro-figures: the walks over memory ------------------------------------

class counting_sink final : public zorva::byte_sink {
public:
    void write(zorva::byte_view data) override { written += data.size(); }
    std::uint64_t written = 0;
};

void figure_micro(const options& opt, const fs::path& work, const install_sets& sets,
                  const std::optional<package_info>& scan, result_table& table) {
    // The walk of the rewrite over an index in memory, into a sink that keeps
    // nothing: the CPU work of the install run without its I/O.
    const zorva::bytes index = read_whole(sets.index / "root.rdb");
    zorva::bytes target(index.size());
    auto [walk, copy] = interleave(
        opt.runs,
        [&] {
            const zorva::memory_source source(index, "root.rdb");
            counting_sink sink;
            const auto t = clock_type::now();
            zorva::rewrite_rdb(source, sink, {});
            const double seconds = seconds_since(t);
            if (sink.written != index.size()) throw std::runtime_error("micro: rewrite_rdb wrote another size");
            return seconds;
        },
        [&] {
            const auto t = clock_type::now();
            std::memcpy(target.data(), index.data(), index.size());
            return seconds_since(t);
        });
    log("micro: rewrite_rdb over memory against memcpy of the index");
    log(spread(walk, copy));
    table.add({"micro. rewrite_rdb over memory, no replacements, vs memcpy", format_seconds(walk.best),
               format_seconds(copy.best), format_ratio(walk.best / copy.best), "none set", "info"});

    // The rewrite alone, as the install run does it (from the backup into a
    // temporary file, flushed, renamed over root.rdb, folder flushed), in this
    // process: the install run without its start, descriptions and check.
    if (const fs::path set1 = work / "set1"; fs::exists(set1 / "root.rdb.original")) {
        auto [rewrite, copy_time] = interleave(
            opt.runs,
            [&] {
                const auto t = clock_type::now();
                zorva::replace_files_in_rdb(set1 / "root.rdb", {});
                return seconds_since(t);
            },
            [&] { return durable_copy(set1 / "root.rdb.original", set1 / "another_file"); });
        log("micro: replace_files_in_rdb with no replacements against the durable copy");
        log(spread(rewrite, copy_time));
        table.add({"micro. replace_files_in_rdb alone (no replacements), vs the durable copy",
                   format_seconds(rewrite.best), format_seconds(copy_time.best),
                   format_ratio(rewrite.best / copy_time.best), "none set", "info"});
    }

    // The descriptions of figure 4, decoded as the install run decodes them.
    if (const fs::path set4 = work / "set4"; fs::exists(set4)) {
        const auto descriptions = zorva::list_mod_json_files(set4);
        best_of decode;
        for (int r = 0; r < opt.runs; ++r) {
            const auto t = clock_type::now();
            std::size_t files = 0;
            for (const auto& path : descriptions) files += zorva::read_decode_mod_json(path).files.size();
            decode.add(seconds_since(t));
            if (files != std::size_t(mod_count) * mod_files) throw std::runtime_error("micro: descriptions hold another count");
        }
        log("micro: read_decode_mod_json over the " + std::to_string(descriptions.size()) + " descriptions: best " +
            format_seconds(decode.best) + ", worst " + format_seconds(decode.worst));
        table.add({"micro. read_decode_mod_json, the 200 descriptions of 4 (10,000 files)", format_seconds(decode.best),
                   "-", "-", "none set", "info"});
    }

    // The check every install run makes first: root.rdb against its backup.
    for (const auto& [set, what] : {std::pair{"set1", "untouched"}, std::pair{"set4", "with 200 mods installed"}}) {
        const fs::path folder = work / set;
        if (!fs::exists(folder / "root.rdb") || !fs::exists(folder / "root.rdb.original")) continue;
        auto [check, read] = interleave(
            opt.runs,
            [&] {
                const auto t = clock_type::now();
                const auto result = zorva::check_backups(folder);
                const double seconds = seconds_since(t);
                if (result.rdb.state == zorva::backup_state::updated || result.rdb.state == zorva::backup_state::no_backup)
                    throw std::runtime_error("micro: check_backups found root.rdb " +
                                             std::string(zorva::describe_backup_state(result.rdb.state)));
                return seconds;
            },
            [&] {
                const auto run =
                    run_child({"cat", (folder / "root.rdb").string(), (folder / "root.rdb.original").string()}, "/dev/null");
                if (run.exit_code != 0) throw std::runtime_error("cat failed");
                return run.seconds;
            });
        log(std::string("micro: check_backups, root.rdb ") + what + ", against reading both files");
        log(spread(check, read));
        table.add({std::string("micro. check_backups, root.rdb ") + what + ", vs cat of both files",
                   format_seconds(check.best), format_seconds(read.best), format_ratio(check.best / read.best),
                   "none set", "info"});
    }

    if (!scan) return;
    const auto mod = zorva::read_decode_mod_json(scan->description);
    const zorva::bytes package = read_whole(scan->file);
    zorva::bytes package_target(package.size());
    auto [scan_time, scan_copy] = interleave(
        opt.runs,
        [&] {
            const zorva::memory_source source(package, "package");
            const auto t = clock_type::now();
            const auto found = zorva::scan_fdata(source, mod, 1);
            const double seconds = seconds_since(t);
            if (found.size() != scan->listed) throw std::runtime_error("micro: scan_fdata found another count");
            return seconds;
        },
        [&] {
            const auto t = clock_type::now();
            std::memcpy(package_target.data(), package.data(), package.size());
            return seconds_since(t);
        });
    log("micro: scan_fdata over memory against memcpy of the package");
    log(spread(scan_time, scan_copy));
    table.add({"micro. scan_fdata over memory, 1M entries, vs memcpy", format_seconds(scan_time.best),
               format_seconds(scan_copy.best), format_ratio(scan_time.best / scan_copy.best), "none set", "info"});
}

void process_floor(result_table& table) {
    best_of start;
    for (int r = 0; r < 5; ++r) start.add(run_child({"true"}).seconds);
    table.add({"ref. start and reap a process (true), part of every child-process time", format_seconds(start.best), "-",
               "-", "none set", "info"});
}

options parse(int argc, char** argv) {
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
            for (std::string item; std::getline(list, item, ',');) opt.only.insert(item);
        } else if (a == "generate" && i == 1) {
            opt.generate_into = value();
        } else {
            throw std::runtime_error("unknown argument " + a +
                                     " (usage: zorva_bench [--runs N] [--dir FOLDER] [--keep] [--only 1,2,3,4,5,exp,micro] "
                                     "| zorva_bench generate FOLDER)");
        }
    }
    return opt;
}

int generate_only(const options& opt) {
    const fs::path& folder = opt.generate_into;
    fs::create_directories(folder);
    const auto sets = make_index(folder);
    lay_out_install_folder(folder / "set4", sets.index, ZORVA_BENCH_TOOL, true);
    write_mods(folder / "set4", sets.info, mod_count, mod_files, 0x5eed0004);
    fs::create_directories(folder / "scan_a");
    write_small_package(folder / "scan_a", 0x2a000001, scan_entries, scan_listed, 0x5eed0003);
    fs::create_directories(folder / "reader");
    write_compressed_entry_package(folder / "reader", 0x2c000001, reader_content, reader_chunk, 0x5eed0006);
    log("data sets written to " + folder.string() + " (the sparse package of figure 3 is made only by a run)");
    return 0;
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
    if (opt.wants("1") || opt.wants("4") || opt.wants("micro")) sets = make_index(work.path());
    if (opt.wants("1")) figure_rewrite(opt, work.path(), *sets, table);
    std::optional<package_info> scan;
    if (opt.wants("2") || opt.wants("micro")) scan = make_scan_package(work.path());
    if (opt.wants("2")) figure_scan(opt, *scan, table);
    if (opt.wants("3")) figure_sparse(opt, work.path(), table);
    if (opt.wants("4")) figure_install(opt, work.path(), *sets, table);
    if (opt.wants("micro")) figure_micro(opt, work.path(), *sets, scan, table);
    if (opt.wants("5") || opt.wants("exp")) figure_reader(opt, work.path(), table, opt.wants("5"), opt.wants("exp"));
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
