// The type table in both directions, and the names of files taken out of
// packages, made and parsed back.
#include "test_util.hpp"

using namespace zorva;
using namespace zorva::test;
using testing::HasSubstr;

namespace {

constexpr std::uint32_t g1t = 2948515340u;

}  // namespace

// ---------------------------------------------------------------------------

TEST(TypeTableBackwards, ExtensionsToHashes) {
    struct row {
        const char* extension;
        std::vector<std::uint32_t> hashes;
        const char* note;
    };
    const row rows[] = {
        {"g1t", {g1t}, "one hash"},
        {"G1T", {g1t}, "letter case ignored"},
        {"oid", {3687543977u, 448006888u}, "two hashes, in table order"},
        {"0x100", {0x100}, "a hash the table does not know, as find_tkid_extension writes it"},
        {"0xAFbec60c", {0xafbec60c}, "hex digits of either case"},
        {"0x", {}, "no digits"},
        {"0x123456789", {}, "more than eight digits"},
        {"0x12g", {}, "not hex"},
        {"txt", {}, "not in the table"},
    };
    for (const auto& r : rows) EXPECT_EQ(find_tkid_hashes(r.extension), r.hashes) << r.note;
    // Every name the entry reader gives maps back to its own hash among the candidates.
    for (std::uint32_t tkid : {g1t, 448006888u, 0x7777u, 0u}) {
        const auto hashes = find_tkid_hashes(find_tkid_extension(tkid));
        EXPECT_NE(std::find(hashes.begin(), hashes.end(), tkid), hashes.end()) << tkid;
    }
}

TEST(EntryFileNames, ParsedBackIntoTheirParts) {
    struct row {
        const char* name;
        std::optional<std::uint32_t> hash;  // nullopt: refused
        unsigned copy;
        const char* extension;
    };
    const row rows[] = {
        {"0x00001234.g1t", 0x1234, 0, "g1t"},                 // plain
        {"0x89ABcdef.0x100", 0x89abcdef, 0, "0x100"},         // unknown type, hex of either case
        {"0x00001234.1.g1t", 0x1234, 1, "g1t"},               // first copy
        {"0x00001234.12.oid", 0x1234, 12, "oid"},             // twelfth copy
        {"0x1234.g1t", std::nullopt, 0, ""},                  // fewer than eight digits
        {"0x000012345.g1t", std::nullopt, 0, ""},             // nine digits
        {"0x0000123g.g1t", std::nullopt, 0, ""},              // not hex
        {"0x00001234", std::nullopt, 0, ""},                  // no extension
        {"0x00001234.", std::nullopt, 0, ""},                 // empty extension
        {"0x00001234.0.g1t", std::nullopt, 0, ""},            // copy number 0
        {"0x00001234.01.g1t", std::nullopt, 0, ""},           // copy number with a leading zero
        {"0x00001234.a.b.g1t", std::nullopt, 0, ""},          // too many dots
        {"0x00001234.x.g1t", std::nullopt, 0, ""},            // copy number not decimal
        {"readme.txt", std::nullopt, 0, ""},                  // nothing like it
    };
    for (const auto& r : rows) {
        const auto parsed = parse_entry_file_name(r.name);
        ASSERT_EQ(parsed.has_value(), r.hash.has_value()) << r.name;
        if (!parsed) continue;
        EXPECT_EQ(parsed->name_hash, *r.hash) << r.name;
        EXPECT_EQ(parsed->copy, r.copy) << r.name;
        EXPECT_EQ(parsed->extension, r.extension) << r.name;
    }
}
