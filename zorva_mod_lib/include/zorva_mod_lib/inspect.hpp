// Questions a player or a mod maker asks of a data set and its packages,
// answered without changing anything.
#pragma once

#include "zorva_mod_lib/zorva_mod_lib.hpp"

namespace zorva {}  // namespace zorva
