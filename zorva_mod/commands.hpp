// Commands of zorva_mod that live outside main.cpp, and what their output
// shares with main's: the documents --json prints.
#pragma once

#include <zorva_mod_lib/dataset.hpp>

#include <span>
#include <string>

namespace zorva_mod {

// Output documents keep their keys in the order written.
using document = nlohmann::ordered_json;

// The version of the --json documents' layout (docs/json.md); every document
// carries it as "schema".
inline constexpr int json_schema = 1;

// An empty document that already carries "schema".
inline document new_document() { return document{{"schema", json_schema}}; }

// disable / enable NAME...: rename descriptions out of and back into the
// installer's pattern, in DATASET.
int run_switch(const std::filesystem::path& dataset, std::span<const std::string> names, bool enable, bool as_json);

// A backup state as an identifier for documents ("untouched", "updated", ...).
std::string backup_state_id(zorva::backup_state state);

// adopt-update: the current index files become the new originals.
int run_adopt_update(const std::filesystem::path& dataset, bool as_json);

}  // namespace zorva_mod
