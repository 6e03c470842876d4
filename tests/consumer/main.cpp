// Builds a one-entry package in memory with the mod maker's header alone, and
// finds its file again by name hash.
#include <zorva_mod_lib/mod_maker.hpp>

#include <cstdio>

int main() {
    zorva::file_metadata file;
    file.name_hash = 0x1234abcdu;
    file.tkid_hash = 2948515340u;
    const zorva::bytes content{'h', 'i'};
    const auto package = zorva::append_to_fdata(zorva::create_empty_fdata(), content, file);
    const zorva::memory_source source(package, "memory");
    const auto offset = zorva::find_package_entry(source, 0x1234abcd);
    const auto entry = zorva::read_fdata_entry(source, offset.value_or(0));
    const bool ok = package.size() == 16 + 48 + 2 && offset == 16u && entry.unc_data == content &&
                    entry.filename == "0x1234abcd.g1t";
    std::printf("%s %s\n", ok ? "ok" : "wrong", zorva::make_fdata_filename(0x1234abcd).string().c_str());
    return ok ? 0 : 1;
}
