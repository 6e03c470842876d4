// Builds a one-entry package in memory and scans it back.
#include <zorva_mod_lib/dataset.hpp>

#include <cstdio>

int main() {
    zorva::file_metadata metadata;
    metadata.name_hash = 0x1234abcdu;
    metadata.tkid_hash = 2948515340u;
    metadata.string_size = 0u;
    const zorva::bytes content{'h', 'i'};
    const auto package = zorva::append_to_fdata(zorva::create_empty_fdata(), content, metadata);
    zorva::mod_data mod;
    mod.fdata_hash = 1u;
    mod.files.push_back(metadata);
    const zorva::memory_source source(package, "memory");
    const auto found = zorva::scan_fdata(source, mod, 3);
    const bool ok = package.size() == 16 + 48 + 2 && found.size() == 1 && found.count(0x1234abcd) == 1;
    std::printf("%s %s\n", ok ? "ok" : "wrong", zorva::make_fdata_filename(0x1234abcd).string().c_str());
    return ok ? 0 : 1;
}
