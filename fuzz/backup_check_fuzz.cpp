// The check that the index files still derive from their backups, which
// every install run makes before it rebuilds from them. Only zorva::error
// may escape.
//
// The first byte chooses the mode; bit 0:
//   0, any two files: u16 length of the backup, the backup, then the current
//      file; both checks run over them.
//   1, files this library wrote: bits 1-3 number of replacements, each u32
//      name hash, u16 file size, u8 extra-data length, u16 package number,
//      u32 package offset; bits 4-7 number of package hashes, each u32; the
//      rest is the backup (of both index files). Property: whatever the
//      rewrites make of a backup they accept derives from it.
#include "fuzz_input.hpp"

#include <vector>

namespace {

using namespace zorva;
using zorva::detail::rewrite_rdb;
using zorva::detail::rewrite_rdx;
using zorva::detail::find_rdx_mismatch;
using zorva::detail::find_rdb_mismatch;

// Every package number an entry can carry, for a check that counts them all
// as this tool's.
const std::vector<int>& every_package() {
    static const std::vector<int> numbers = [] {
        std::vector<int> all(65536);
        for (int i = 0; i < 65536; ++i) all[static_cast<std::size_t>(i)] = i;
        return all;
    }();
    return numbers;
}

void any_files(fuzz::input_reader& in) {
    const auto backup = in.take(in.u16());
    const auto current = in.rest();
    try {
        find_rdx_mismatch(backup, current);
    } catch (const error&) {
    }
    try {
        find_rdb_mismatch(memory_source(backup, "root.rdb.original"), memory_source(current, "root.rdb"), every_package());
    } catch (const error&) {
    }
}

void written_files(std::uint8_t mode, fuzz::input_reader& in) {
    idrk_struct replacements;
    for (int i = 0; i < (mode >> 1 & 7); ++i) {
        file_metadata f;
        const std::uint32_t name = in.u32();
        f.name_hash = name;
        f.tkid_hash = 0xafbec60cu;
        f.string_size = 3;
        const std::uint64_t file_size = in.u16();
        f.r_extradata.assign(in.u8(), 0xe7);
        const std::int64_t number = in.u16() & 0x7fff;
        const std::uint64_t offset = in.u32();
        replacements[name] = create_rdb_idrk(file_size, f, number, offset);
    }
    std::vector<std::int64_t> hashes;
    for (int i = 0; i < (mode >> 4); ++i) hashes.push_back(in.u32());
    const byte_view backup = in.rest();

    memory_sink rdb;
    bool rdb_written = true;
    try {
        rewrite_rdb(memory_source(backup, "root.rdb.original"), rdb, replacements);
    } catch (const error&) {
        rdb_written = false;
    }
    if (rdb_written) {
        // The replacements point at packages of any number: every number counts as this tool's here.
        const auto mismatch =
            find_rdb_mismatch(memory_source(backup, "root.rdb.original"), memory_source(rdb.data(), "root.rdb"), every_package());
        if (!mismatch.empty()) std::fprintf(stderr, "%s\n", mismatch.c_str());
        ZORVA_FUZZ_CHECK(mismatch.empty());
    }

    memory_sink rdx;
    try {
        rewrite_rdx(backup, hashes, rdx, "root.rdx.original");
    } catch (const error&) {
        return;
    }
    const auto mismatch = find_rdx_mismatch(backup, rdx.data());
    if (!mismatch.empty()) std::fprintf(stderr, "%s\n", mismatch.c_str());
    ZORVA_FUZZ_CHECK(mismatch.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::input_reader in(data, size);
    const std::uint8_t mode = in.u8();
    if (mode % 2 == 0)
        any_files(in);
    else
        written_files(mode, in);
    return 0;
}
