// Declarations shared between the operations, not part of the interface.
#pragma once

#include "../formats/internal.hpp"
#include "zorva_mod_lib/dataset.hpp"

namespace zorva::detail {

// Refuses with the message of a game update: what was found, that nothing was
// changed, and what to do.
[[noreturn]] void throw_game_updated(const std::string& found);

// The install run's plan; `check_archive_index` false leaves root.rdb's check
// to the run's one pass over it (the package index is always checked).
install_plan plan_install_run(const std::filesystem::path& folder, bool check_archive_index);

// What install_plan::replacements() holds, without copying the entries: the
// table refers to the plan's own, and the plan must outlive it.
replacement_table replacements_of(const install_plan& plan);

}  // namespace zorva::detail
