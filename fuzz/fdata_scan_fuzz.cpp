// The package scan of the install run. Only zorva::error may escape.
//
// The first byte chooses the mode; bit 0:
//   0, any package: u16 package number (bit 1 of the mode byte adds 65536,
//      the number is read as signed), u8 file count (low 3 bits), per file a
//      description element (see read_listing), then the package bytes.
//      Property: every archive-index entry built names its key and points at
//      an entry of the package with that name hash and that unc_size.
//   1, a package built by the builder: u8 entry count (low 4 bits), per entry
//      u8 name (low 3 bits pick one of 8 name hashes, so names repeat),
//      u8 content length, u8 extra-data length (low 5 bits); then u8 mask of
//      the names listed in the description, u16 package number; contents and
//      extra data come from the rest. Property: the scan gives, for every
//      listed name, exactly the entry create_rdb_idrk builds for the last
//      package entry of that name.
#include "fuzz_input.hpp"

#include <vector>

namespace {

using namespace zorva;
using zorva::detail::scan_fdata;

// A value of a description field, in the shapes a stranger's description can
// give it: absent, a boolean, a negative number, a u32, past u32, a string.
std::optional<listed_value> field(std::uint8_t kind, std::uint32_t value) {
    switch (kind % 6) {
        case 0: return std::nullopt;
        case 1: return listed_value(value % 2 == 0);
        case 2: return listed_value(-1 - static_cast<std::int64_t>(value));
        case 3: return listed_value(value);
        case 4: return listed_value(std::uint64_t{value} + (std::uint64_t{1} << 32));
        default: return listed_value::of_string("0x" + std::to_string(value));
    }
}

file_metadata read_listing(fuzz::input_reader& in) {
    file_metadata f;
    const std::uint8_t kinds = in.u8();
    f.name_hash = field(kinds % 8 < 6 ? 3 : kinds % 6, in.u32());  // mostly usable names
    f.tkid_hash = field(kinds >> 3 & 3 ? 3 : kinds >> 5, in.u32());
    f.string_size = field(kinds >> 5 ? 3 : 0, in.u32());
    const auto extra = in.take(in.u8() % 64);
    f.r_extradata.assign(extra.begin(), extra.end());
    return f;
}

std::uint32_t u32_at(const bytes& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t{b[at + 3]} << 24;
}

std::uint64_t u64_at(byte_view b, std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | b[at + static_cast<std::size_t>(i)];
    return v;
}

void any_package(std::uint8_t mode, fuzz::input_reader& in) {
    const std::int64_t number = static_cast<std::int16_t>(in.u16()) + (mode & 2 ? 65536 : 0);
    mod_data mod;
    const int count = in.u8() & 7;
    for (int i = 0; i < count; ++i) mod.files.push_back(read_listing(in));
    // With mode bit 2 the bytes are entries behind a true header, so that the
    // walk is reached; without it they are the whole file, header included
    // (mostly refused as not a package).
    const byte_view rest = in.rest();
    bytes framed;
    if (mode & 4) {
        const auto header = encode_fdata_header({16, static_cast<std::uint32_t>(fdata_header_size + rest.size())});
        framed.assign(header.begin(), header.end());
        framed.insert(framed.end(), rest.begin(), rest.end());
    }
    const byte_view package = mode & 4 ? byte_view(framed) : rest;

    idrk_struct found;
    try {
        found = scan_fdata(memory_source(package, "fuzz.fdata"), mod, number);
    } catch (const error&) {
        return;
    }
    // One record per listed name hash at most, however many entries match.
    ZORVA_FUZZ_CHECK(found.size() <= mod.files.size());
    for (const auto& [hash, entry] : found) {
        // Header, E bytes of extra data, u16 lead, u32 package offset, ...; entry_size = 48 + E + 13.
        ZORVA_FUZZ_CHECK(entry.size() >= idrk_header_size + 13 && u64_at(entry, 8) >= idrk_header_size + 13);
        const std::size_t extra = u64_at(entry, 8) - idrk_header_size - 13;
        ZORVA_FUZZ_CHECK(entry.size() >= idrk_header_size + extra + 13);
        ZORVA_FUZZ_CHECK(u32_at(entry, 36) == hash);
        const std::uint32_t offset = u32_at(entry, idrk_header_size + extra + 2);
        ZORVA_FUZZ_CHECK(offset >= 16 && offset <= package.size() && package.size() - offset >= idrk_header_size);
        ZORVA_FUZZ_CHECK(std::equal(idrk_magic.begin(), idrk_magic.end(), package.begin() + offset));
        const byte_view header = package.subspan(offset, idrk_header_size);
        ZORVA_FUZZ_CHECK((header[36] | header[37] << 8 | header[38] << 16 | std::uint32_t{header[39]} << 24) == hash);
        ZORVA_FUZZ_CHECK(u64_at(entry, 24) == u64_at(header, 24));
    }
}

void built_package(fuzz::input_reader& in) {
    struct planned {
        std::uint32_t name;
        std::size_t content;
        std::size_t extra;
    };
    std::vector<planned> plan(in.u8() & 15);
    for (auto& p : plan) p = {0x10000 + (in.u8() & 7u) * 0x01010101u, in.u8(), in.u8() & 31u};
    const std::uint8_t listed = in.u8();
    const std::int64_t number = in.u16();

    bytes package = create_empty_fdata();
    std::map<std::uint32_t, std::pair<std::uint64_t, std::uint64_t>> last;  // name -> offset, content size
    for (const auto& p : plan) {
        const auto content = in.take(p.content);
        file_metadata f;
        f.name_hash = p.name;
        f.tkid_hash = p.name ^ 0xffu;
        const auto extra = in.take(p.extra);
        f.f_extradata.assign(extra.begin(), extra.end());
        last[p.name] = {package.size(), content.size()};
        package = append_to_fdata(package, content, f);
    }

    mod_data mod;
    mod.source = "fuzz.zorvamod.json";
    for (std::uint32_t k = 0; k < 8; ++k) {
        if (!(listed >> k & 1)) continue;
        file_metadata f;
        f.name_hash = 0x10000 + k * 0x01010101u;
        f.tkid_hash = 0xabc0 + k;
        f.string_size = k * 3;
        f.r_extradata.assign(k, static_cast<std::uint8_t>(0xe0 + k));
        mod.files.push_back(f);
    }
    file_metadata unknown;  // a listed name no entry has
    unknown.name_hash = 0xdeadbeefu;
    unknown.tkid_hash = 1;
    unknown.string_size = 1;
    mod.files.push_back(unknown);

    idrk_struct expected;
    for (const auto& f : mod.files) {
        const auto hash = static_cast<std::uint32_t>(*f.name_hash->unsigned_value());
        if (auto it = last.find(hash); it != last.end())
            expected[hash] = create_rdb_idrk(it->second.second, f, number, it->second.first);
    }
    idrk_struct found;
    try {
        found = scan_fdata(memory_source(package, "built.fdata"), mod, number);
    } catch (const error& e) {
        std::fprintf(stderr, "%s\n", e.what());
        ZORVA_FUZZ_CHECK(!"a built package scans");
    }
    ZORVA_FUZZ_CHECK(found == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::input_reader in(data, size);
    const std::uint8_t mode = in.u8();
    if (mode % 2 == 0)
        any_package(mode, in);
    else
        built_package(in);
    return 0;
}
