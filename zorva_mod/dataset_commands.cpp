// zorva_mod disable, enable and adopt-update: a data set's mods switched off
// and on by name, and the originals replaced after a game update.
#include "commands.hpp"

#include <iostream>
#include <tuple>

namespace zorva_mod {

int run_switch(const std::filesystem::path& dataset, std::span<const std::string> names, bool enable, bool as_json) {
    const auto switched = enable ? zorva::enable_mods(dataset, names) : zorva::disable_mods(dataset, names);
    if (as_json) {
        auto doc = new_document();
        doc["action"] = enable ? "enable" : "disable";
        doc["mods"] = document::array();
        for (const auto& m : switched)
            doc["mods"].push_back({{"name", m.name},
                                   {"from", zorva::utf8_name(m.from.filename())},
                                   {"to", zorva::utf8_name(m.to.filename())},
                                   {"changed", !m.already}});
        std::cout << doc.dump(2) << '\n';
        return 0;
    }
    for (const auto& m : switched) {
        if (m.already)
            std::cout << m.name << ": already " << (enable ? "enabled" : "disabled") << " (" << zorva::utf8_name(m.to.filename())
                      << ")\n";
        else
            std::cout << m.name << ": " << (enable ? "enabled" : "disabled") << ", renamed "
                      << zorva::utf8_name(m.from.filename()) << " to " << zorva::utf8_name(m.to.filename()) << '\n';
    }
    std::cout << "Run the installer to apply the change.\n";
    return 0;
}

std::string backup_state_id(zorva::backup_state state) {
    switch (state) {
        case zorva::backup_state::no_backup: return "no_backup";
        case zorva::backup_state::missing_file: return "missing_file";
        case zorva::backup_state::untouched: return "untouched";
        case zorva::backup_state::modded: return "modded";
        case zorva::backup_state::updated: return "updated";
        case zorva::backup_state::missing_backup: return "missing_backup";
        case zorva::backup_state::linked_backup: return "linked_backup";
        case zorva::backup_state::changed_backup: return "changed_backup";
    }
    return {};
}

int run_adopt_update(const std::filesystem::path& dataset, bool as_json) {
    const auto adopted = zorva::adopt_update(dataset);
    const std::tuple<const char*, bool, zorva::backup_state, const std::string*> files[] = {
        {"root.rdb", adopted.rdb_adopted, adopted.rdb_state, &adopted.rdb_detail},
        {"root.rdx", adopted.rdx_adopted, adopted.rdx_state, &adopted.rdx_detail}};
    if (as_json) {
        auto doc = new_document();
        doc["adopted"] = document::array();
        doc["kept"] = document::array();
        for (const auto& [name, copied, state, detail] : files) {
            document file{{"file", name}, {"original", std::string(name) + ".original"}, {"was", backup_state_id(state)}};
            if (copied) file["detail"] = *detail;
            doc[copied ? "adopted" : "kept"].push_back(std::move(file));
        }
        std::cout << doc.dump(2) << '\n';
        return 0;
    }
    for (const auto& [name, copied, state, detail] : files) {
        if (copied)
            std::cout << "Copied " << name << " to " << name << ".original: it is the new original ("
                      << zorva::describe_backup_state(state) << (detail->empty() ? "" : ": " + *detail) << ").\n";
        else
            std::cout << name << " still derives from " << name << ".original ("
                      << zorva::describe_backup_state(state) << "): its original is kept.\n";
    }
    std::cout << "Run the installer to install the mods over the updated game.\n";
    return 0;
}

}  // namespace zorva_mod
