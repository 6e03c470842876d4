// manifest.json: the text unpacking writes, read back as packing reads it,
// and the hand edits it refuses.
#include <zorva_mod_lib/formats.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using testing::HasSubstr;
using zorva::bytes;

std::string message_of(const std::string& text) {
    try {
        zorva::decode_manifest(text, "out/manifest.json");
    } catch (const zorva::error& e) {
        return e.what();
    }
    return "(accepted)";
}

TEST(Manifest, WrittenAsUnpackingWritesItAndReadBack) {
    const zorva::manifest_element stored{"0x00001234.g1t", 0x1234, 0xafbec60c, 16, {1, 2, 3}, false, 5, {}, {}};
    const zorva::manifest_element compressed{"0x00001234.1.g1t", 0x1234, 7, 80, {}, true, 40, {}, {}};
    const std::string text = zorva::encode_manifest_head("0x7e570001.fdata") + zorva::encode_manifest_element(stored, true) +
                             zorva::encode_manifest_element(compressed, false) + zorva::encode_manifest_tail(false);
    EXPECT_EQ(text,
              "{\n"
              "  \"package\": \"0x7e570001.fdata\",\n"
              "  \"files\": [\n"
              "    {\"file\":\"0x00001234.g1t\",\"name_hash\":4660,\"tkid_hash\":2948515340,\"offset\":16,"
              "\"f_extradata\":\"AQID\",\"compressed\":false,\"stored_size\":5},\n"
              "    {\"file\":\"0x00001234.1.g1t\",\"name_hash\":4660,\"tkid_hash\":7,\"offset\":80,"
              "\"f_extradata\":\"\",\"compressed\":true,\"stored_size\":40}\n"
              "  ]\n"
              "}\n");
    EXPECT_EQ(zorva::encode_manifest_head("p") + zorva::encode_manifest_tail(true), "{\n  \"package\": \"p\",\n  \"files\": []\n}\n");

    const auto entries = zorva::decode_manifest(text, "out/manifest.json");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].file, "0x00001234.g1t");
    EXPECT_EQ(entries[0].context, "out/manifest.json: files[0]");
    EXPECT_EQ(entries[0].name_hash, 0x1234u);
    EXPECT_EQ(entries[0].tkid_hash, 0xafbec60cu);
    EXPECT_EQ(entries[0].f_extradata, (bytes{1, 2, 3}));
    EXPECT_FALSE(entries[0].compressed);
    EXPECT_EQ(entries[0].stored_size, 5u);
    EXPECT_FALSE(entries[0].string_size);  // unpacking does not write it
    EXPECT_FALSE(entries[0].r_extradata);
    EXPECT_TRUE(entries[1].compressed);
}

// Extraction merges into the manifest of its folder: elements of other files
// kept as they stand (a hand edit too), one of the same file replaced, the
// archive index's string size and extra data written and read back.
TEST(Manifest, MergedElementsReplaceThoseOfTheSameFileAndKeepTheOthers) {
    const std::string existing = R"({"package": "0x7e570001.fdata", "files": [)"
                                 R"({"file": "0x00000001.g1t", "name_hash": 1, "note": "hand"},)"
                                 R"({"file": "0x00000002.g1t", "name_hash": 2, "f_extradata": "AQ=="}]})";
    const zorva::manifest_element added{"0x00000002.g1t", 2, 0xafbec60c, 16, {9}, false, 1, 12, bytes{0, 0, 0, 1}};
    const std::string merged = zorva::merge_manifest(existing, "out/manifest.json", std::span(&added, 1));
    EXPECT_EQ(merged,
              "{\n"
              "  \"package\": \"0x7e570001.fdata\",\n"
              "  \"files\": [\n"
              "    {\"file\":\"0x00000001.g1t\",\"name_hash\":1,\"note\":\"hand\"},\n"
              "    {\"file\":\"0x00000002.g1t\",\"name_hash\":2,\"tkid_hash\":2948515340,\"string_size\":12,"
              "\"r_extradata\":\"AAAAAQ==\",\"offset\":16,\"f_extradata\":\"CQ==\",\"compressed\":false,\"stored_size\":1}\n"
              "  ]\n"
              "}\n");
    const auto entries = zorva::decode_manifest(merged, "out/manifest.json");
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].string_size, 12u);
    EXPECT_EQ(entries[1].r_extradata, (bytes{0, 0, 0, 1}));
    EXPECT_EQ(entries[1].f_extradata, (bytes{9}));

    // No manifest yet: the added elements alone, no package.
    EXPECT_EQ(zorva::merge_manifest("", "m", std::span(&added, 1)).substr(0, 15), "{\n  \"files\": [\n");
    // A manifest that packing would refuse is refused here too.
    EXPECT_THROW(zorva::merge_manifest(R"({"files": 3})", "m", std::span(&added, 1)), zorva::error);
}

TEST(Manifest, AMissingOrNullFieldIsAbsent) {
    const auto entries = zorva::decode_manifest(
        R"({"files": [{"file": "a.g1t", "name_hash": null, "r_extradata": "", "compressed": "yes"}]})", "m");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_FALSE(entries[0].name_hash);
    EXPECT_FALSE(entries[0].tkid_hash);
    EXPECT_EQ(entries[0].r_extradata, bytes{});  // present and empty: not absent
    EXPECT_FALSE(entries[0].compressed);           // only the JSON value true counts
}

TEST(Manifest, RefusesHandEditsNamingTheElementAndField) {
    struct refused {
        const char* text;
        const char* message;
    };
    const std::vector<refused> cases = {
        // not JSON at all
        {"{\"files\": [", "out/manifest.json: not valid JSON"},
        // "files" missing, or not an array
        {"{}", "out/manifest.json: \"files\": expected an array of objects"},
        {"{\"files\": {}}", "out/manifest.json: \"files\": expected an array of objects"},
        // an element without its file's name
        {"{\"files\": [{\"name_hash\": 1}]}", "out/manifest.json: files[0].file: expected the file's name"},
        // one file named twice
        {"{\"files\": [{\"file\": \"a\"}, {\"file\": \"a\"}]}", "files[1].file: a is listed twice"},
        // a name hash beyond u32, a type hash that is not an integer
        {"{\"files\": [{\"file\": \"a\", \"name_hash\": 4294967296}]}", "files[0].name_hash"},
        {"{\"files\": [{\"file\": \"a\", \"tkid_hash\": \"0x10\"}]}", "files[0].tkid_hash: expected an integer"},
        // extra data that is not a string, or not Base64
        {"{\"files\": [{\"file\": \"a\", \"f_extradata\": 5}]}", "files[0].f_extradata: expected a Base64 string"},
        {"{\"files\": [{\"file\": \"a\", \"r_extradata\": \"QQ\"}]}", "files[0].r_extradata:"},
    };
    for (const auto& c : cases) EXPECT_THAT(message_of(c.text), HasSubstr(c.message)) << c.text;
}

}  // namespace
