// Mods written into a data set's folder with the library's writers, for the
// tests that run the installer and the commands many times over one data set
// (the kill test, the fault-injection test).
#pragma once

#include "test_util.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zorva::test {

// A mod: its description's file name, its package hash, and the name hashes
// of the files it supplies.
struct mod_plan {
    std::string description;
    std::uint32_t fdata_hash;
    std::vector<std::uint32_t> names;
};

// Writes a mod's package and its description into `folder`. Each file's
// content is 16 to 2015 bytes of one value, both taken from its name hash,
// with type 0xafbec60c, f_extradata 01 02 03 and r_extradata 00 01 02 03.
inline void write_mod(const std::filesystem::path& folder, const mod_plan& plan) {
    bytes fdata = create_empty_fdata();
    json doc;
    doc["fdata_hash"] = plan.fdata_hash;
    doc["files"] = json::array();
    for (std::size_t i = 0; i < plan.names.size(); ++i) {
        const std::uint32_t name = plan.names[i];
        const bytes content(16 + (name * 7919u + static_cast<std::uint32_t>(i)) % 2000, static_cast<std::uint8_t>(name));
        fdata = append_to_fdata(fdata, content, make_metadata(name, 0xafbec60c, 0, {1, 2, 3}));
        doc["files"].push_back({{"name_hash", name}, {"tkid_hash", 0xafbec60cu}, {"string_size", 23},
                                {"f_extradata", "AQID"}, {"r_extradata", "AAECAw=="}});
    }
    write_fdata(fdata, plan.fdata_hash, folder);
    write_file(folder / plan.description, doc.dump());
}

}  // namespace zorva::test
