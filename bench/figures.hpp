// The figures, one source file each (or per pair of figures that share their
// data set). Each runs ours and its baseline `runs` times, interleaved, logs
// the single runs and adds its rows to the table; a run that fails or returns
// other results than the data set holds throws.
#pragma once

#include "datasets.hpp"
#include "harness.hpp"

#include <optional>

namespace zorva_bench {

// figure_install.cpp. Figure 1: the install run with no mods (backups
// present, and the first run that makes them) against a durable copy, and its
// peak memory. Figure 4: the install run with every mod of work/set4 against
// the same copy. Both lay out their folders work/set1, work/set0, work/set4.
void figure_rewrite(int runs, const fs::path& work, const install_sets& sets, result_table& table);
void figure_install(int runs, const fs::path& work, const install_sets& sets, result_table& table);
void figure_status(int runs, const fs::path& work, const install_sets& sets, result_table& table);
// Figure 8's many descriptions of one mod: status --json over 1,000 and 4,000
// copies of one description, check --json of 2,000, each against the install
// run of its folder, with the size of what it printed and its peak memory.
void figure_status_many(int runs, const fs::path& work, const install_sets& sets, result_table& table);

// figure_scan.cpp. Figure 2: the package scan against cat > /dev/null.
// Figure 3: the scan of a sparse package against one pread per header.
void figure_scan(int runs, const package_info& package, result_table& table);
void figure_sparse(int runs, const fs::path& work, result_table& table);

// figure_reader.cpp. Figure 5: the entry reader against the zlib reader, and
// its peak memory in a fresh process.
void figure_reader(int runs, const fs::path& work, result_table& table);

// figure_pack.cpp. Figure 6: zorva_mod pack of 200 MB of files against a
// durable cat of them, zorva_mod unpack of the package against cp -r and
// sync, their peak memory, and that of list --json over the package of
// figure 2 when given. Lays out work/set6 and removes it.
void figure_pack(int runs, const fs::path& work, const std::optional<package_info>& scan, result_table& table);

// figure_list.cpp. Figure 7: zorva_mod list (--json and text) of the
// archive index of figures 1 and 4, piped, against cat piping its output from
// a file; and the peak memory of list --json over it.
void figure_list(int runs, const fs::path& work, const install_sets& sets, result_table& table);

// figure_hostile.cpp. Figure 9: the install run over two descriptions of
// 63 MiB that hold 22 million empty objects under a key not read, its time
// and peak memory. Lays out work/index9 and work/set9, removes set9.
void figure_hostile(int runs, const fs::path& work, result_table& table);

// figure_micro.cpp. The walks over memory and the steps of the install run
// alone, for information; uses work/set1 and work/set4 where figures 1 and 4
// made them, and the package of figure 2 when given.
void figure_micro(int runs, const fs::path& work, const install_sets& sets, const std::optional<package_info>& scan,
                  result_table& table);

}  // namespace zorva_bench
