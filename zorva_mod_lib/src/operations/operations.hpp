// Declarations shared between the operations, not part of the interface.
#pragma once

#include "../formats/internal.hpp"
#include "keeper.hpp"
#include "zorva_mod_lib/dataset.hpp"

#include <memory>

namespace zorva::detail {

// The bytes of a description, refused without being read when the file is
// larger than max_mod_json_size or not a regular file.
bytes read_mod_json_bytes(const std::filesystem::path& mod_json_filename);

// The install run's plan; `check_archive_index` false leaves root.rdb's check
// to the run's one pass over it (the package index is always checked, by
// `reading`'s record where it has one). `backups`: check_backups of the folder
// when the caller has it already (both files are then judged by it).
install_plan plan_install_run(const std::filesystem::path& folder, bool check_archive_index,
                              const record_reading& reading, const backup_check* backups = nullptr);

// What install_plan::replacements() holds, without copying the entries: the
// table refers to the plan's own, and the plan must outlive it. The mods are
// added from the last to the first, each in its entries' order.
replacement_table replacements_of(const install_plan& plan);

}  // namespace zorva::detail
