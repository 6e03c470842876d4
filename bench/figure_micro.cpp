// The micro-figures, for information: the library's walks over an index or a
// package already in memory (its CPU work without I/O), and the steps of the
// install run one by one in this process (the rewrite, the descriptions, the
// backup check), each against the plainest way to touch the same bytes where
// there is one.
#include "figures.hpp"

#include <zorva_mod_lib/dataset.hpp>
#include <zorva_mod_lib/detail/formats.hpp>

#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace zorva_bench {
namespace {

// A sink that keeps nothing: the rewrite's output costs no memory traffic.
class counting_sink final : public zorva::byte_sink {
public:
    void write(zorva::byte_view data) override { written += data.size(); }
    std::uint64_t written = 0;
};

}  // namespace

void figure_micro(int runs, const fs::path& work, const install_sets& sets, const std::optional<package_info>& scan,
                  result_table& table) {
    // The walk of the rewrite over an index in memory, into a sink that keeps
    // nothing: the CPU work of the install run without its I/O.
    const zorva::bytes index = read_whole(sets.index / "root.rdb");
    zorva::bytes target(index.size());
    auto [walk, copy] = interleave(
        runs,
        [&] {
            const zorva::memory_source source(index, "root.rdb");
            counting_sink sink;
            const auto t = clock_type::now();
            zorva::detail::rewrite_rdb(source, sink, {});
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
            runs,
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
        for (int r = 0; r < runs; ++r) {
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
            runs,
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
        runs,
        [&] {
            const zorva::memory_source source(package, "package");
            const auto t = clock_type::now();
            const auto found = zorva::detail::scan_fdata(source, mod, 1);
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

}  // namespace zorva_bench
