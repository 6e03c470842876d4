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

int run_adopt_update(const std::filesystem::path& dataset, bool as_json) {
    const auto adopted = zorva::adopt_update(dataset);
    if (as_json) {
        auto doc = new_document();
        doc["adopted"] = {{{"file", "root.rdb"},
                           {"original", "root.rdb.original"},
                           {"was", adopted.rdb_state == zorva::backup_state::updated ? "updated" : "derived"},
                           {"detail", adopted.rdb_detail}},
                          {{"file", "root.rdx"},
                           {"original", "root.rdx.original"},
                           {"was", adopted.rdx_state == zorva::backup_state::updated ? "updated" : "derived"},
                           {"detail", adopted.rdx_detail}}};
        std::cout << doc.dump(2) << '\n';
        return 0;
    }
    std::cout << "Copied root.rdb to root.rdb.original and root.rdx to root.rdx.original: the updated game's index "
                 "files are the new originals.\n";
    for (auto [name, state, detail] : {std::tuple{"root.rdb", adopted.rdb_state, &adopted.rdb_detail},
                                       std::tuple{"root.rdx", adopted.rdx_state, &adopted.rdx_detail}}) {
        if (state == zorva::backup_state::updated) std::cout << "  " << name << ": updated (" << *detail << ")\n";
    }
    std::cout << "Run the installer to install the mods over the updated game.\n";
    return 0;
}

}  // namespace zorva_mod
