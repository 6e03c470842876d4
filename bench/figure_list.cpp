// Figure 7: `zorva_mod list` of the archive index of figures 1 and 4
// (1,000,000 entries), its --json and its text form, each piped to `cat`
// against `cat` piping the same bytes from a file: listing is formatting, and
// its bar is the pipe. And the peak memory of list --json over it.
#include "figures.hpp"

#include <stdexcept>
#include <string>

namespace zorva_bench {
namespace {

constexpr double list_limit = 5.0;  // at most 5x the pipe (goal 3x)
constexpr double list_goal = 3.0;
constexpr double peak_limit_mib = 32;

}  // namespace

void figure_list(int runs, const fs::path& work, const install_sets& sets, result_table& table) {
    const fs::path index = sets.index / "root.rdb";
    for (const bool as_json : {true, false}) {
        const std::string form = as_json ? "list --json" : "list";
        const fs::path saved = work / (as_json ? "list.json" : "list.txt");
        std::vector<std::string> once = {ZORVA_BENCH_ZORVA_MOD, "list", index.string()};
        if (as_json) once.push_back("--json");
        if (run_child(once, saved.string()).exit_code != 0) throw std::runtime_error("figure 7: zorva_mod " + form + " failed");
        const std::uint64_t bytes = fs::file_size(saved);
        log("figure 7: zorva_mod " + form + " of " + with_commas(sets.info.name_hashes.size()) + " entries (" + with_commas(bytes) +
            " bytes of output) | cat, against cat of that output | cat");
        const std::string ours_script = std::string("\"$0\" list \"$1\"") + (as_json ? " --json" : "") + " | cat > /dev/null";
        auto [ours, base] = interleave(
            runs,
            [&] {
                const auto run = run_child({"sh", "-c", ours_script, ZORVA_BENCH_ZORVA_MOD, index.string()});
                if (run.exit_code != 0) throw std::runtime_error("figure 7: zorva_mod " + form + " | cat failed");
                return run.seconds;
            },
            [&] {
                const auto run = run_child({"sh", "-c", "cat \"$0\" | cat > /dev/null", saved.string()});
                if (run.exit_code != 0) throw std::runtime_error("figure 7: cat | cat failed");
                return run.seconds;
            });
        log(spread(ours, base));
        const double ratio = ours.best / base.best;
        table.add_judged("7. zorva_mod " + form + ", 1,000,000 archive-index entries (" + fixed(static_cast<double>(bytes) / 1e6, 0) +
                             " MB), piped",
                         format_seconds(ours.best), format_seconds(base.best), format_ratio(ratio),
                         "<= " + fixed(list_limit, 0) + "x (goal " + fixed(list_goal, 0) + "x)", ratio <= list_limit);
        fs::remove(saved);
    }
    const long peak = peak_rss_kib({"sh", "-c", "exec \"$0\" list \"$1\" --json > /dev/null", ZORVA_BENCH_ZORVA_MOD, index.string()},
                                   work / "peak-list-index.txt", 1);
    table.add_judged("7. peak memory of zorva_mod list --json, 1,000,000 archive-index entries",
                     format_mib(static_cast<double>(peak) * 1024), "-", "-", "<= " + format_mib(peak_limit_mib * 1024 * 1024),
                     static_cast<double>(peak) <= peak_limit_mib * 1024);
}

}  // namespace zorva_bench
