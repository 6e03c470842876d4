// The install record's JSON: what is written reads back the same, and
// anything but a whole record of this schema is refused, never half-trusted.
#include "test_util.hpp"

using namespace zorva;
using namespace zorva::test;
using testing::HasSubstr;

namespace {

// One record that reaches both shapes of each optional value: root.rdb carries three optional
// fingerprints and root.rdx none, and of the two earlier runs one has both fingerprints and a
// package while the other lacks a fingerprint and has no packages. The fingerprints' numbers
// mostly differ, so that two fields swapped by the codec show up as unequal.
install_record sample_record() {
    install_record r;
    r.tool = "zorva_mod_lib 0.1.0";
    r.written_at = "2026-12-17T09:30:00Z";
    r.rdb = {{1000, 0x0123456789abcdefu, 0xfedcba9876543210u}, {1064, 1, 2}, file_fingerprint{1000, 0x0123456789abcdefu, 0xfedcba9876543210u},
             file_fingerprint{900, 7, 8}, file_fingerprint{120, 13, 14}};
    r.rdx = {{16, 3, 4}, {24, 5, 6}, std::nullopt, std::nullopt, std::nullopt};
    // A name outside ASCII has to survive the trip through JSON, as do the largest 32-bit hash and
    // the largest signed 16-bit number.
    r.mods = {{"a.zorvamod.json", 0xa, 2, 1}, {"Новое небо.zorvamod.json", 0xffffffffu, 32767, 0}};
    r.conflicts = {{4, {"a.zorvamod.json", "Новое небо.zorvamod.json"}, "Новое небо.zorvamod.json"}};
    // The pairs repeat those of the mods above: 2 with 0xa, 32767 with 0xffffffff.
    r.appended = {{2, -1, 0xa}, {32767, -1, 0xffffffffu}};
    r.earlier = {{"2026-12-16T20:02:11Z", file_fingerprint{1010, 9, 10}, file_fingerprint{32, 11, 12}, {{2, -1, 0xb}}},
                 {"2026-12-15T08:00:00Z", std::nullopt, file_fingerprint{24, 15, 16}, {}}};
    return r;
}

}  // namespace

TEST(InstallRecordCodec, ReadsBackWhatItWrites) {
    const install_record written = sample_record();
    const std::string text = encode_install_record(written);
    // The two 64-bit halves are written as one string, first half first, 16 digits each. Halves as
    // small as 1 and 2 need their leading zeros, since the decoder refuses a hash that is not 32
    // digits long.
    EXPECT_THAT(text, HasSubstr(R"("xxh3_128": "0123456789abcdeffedcba9876543210")"));
    // An absent previous version is written as null, not left out: the decoder refuses a record
    // without the key.
    EXPECT_THAT(text, HasSubstr(R"("previous": null)"));
    const install_record read = decode_install_record(text, "record");
    EXPECT_EQ(read.tool, written.tool);
    EXPECT_EQ(read.written_at, written.written_at);
    EXPECT_EQ(read.rdb.backup, written.rdb.backup);
    EXPECT_EQ(read.rdb.written, written.rdb.written);
    EXPECT_EQ(read.rdb.previous, written.rdb.previous);
    EXPECT_EQ(read.rdx.previous, std::nullopt);
    EXPECT_EQ(read.mods, written.mods);
    EXPECT_EQ(read.conflicts, written.conflicts);
    // An assertion that ends the test, because the lines below index element 1.
    ASSERT_EQ(read.appended.size(), 2u);
    EXPECT_EQ(read.appended[1].number, 32767);
    EXPECT_EQ(read.appended[1].fdata_hash, 0xffffffffu);
    EXPECT_EQ(read.rdb.replaced_backup, written.rdb.replaced_backup);
    EXPECT_EQ(read.rdx.replaced_backup, std::nullopt);
    EXPECT_EQ(read.rdb.replacements, written.rdb.replacements);
    EXPECT_EQ(read.rdx.replacements, std::nullopt);
    EXPECT_EQ(read.earlier, written.earlier);
    // Encoding again also covers what is not compared above, such as root.rdx's backup and written
    // fingerprints and the first appended package.
    EXPECT_EQ(encode_install_record(read), text);

    // A record of an earlier version has no earlier runs, replaced backups
    // or fingerprint of the replacing entries, and reads as having none.
    json old = json::parse(text);
    old.erase("earlier_runs");
    // Taken from root.rdb because the sample has values there; root.rdx would read as having none
    // even with its keys in place.
    old["index_files"]["root.rdb"].erase("replaced_backup");
    old["index_files"]["root.rdb"].erase("replacements");
    const install_record earlier_version = decode_install_record(old.dump(), "record");
    EXPECT_TRUE(earlier_version.earlier.empty());
    EXPECT_EQ(earlier_version.rdb.replaced_backup, std::nullopt);
    EXPECT_EQ(earlier_version.rdb.replacements, std::nullopt);
}

TEST(InstallRecordCodec, RefusesWhatItCannotTrust) {
    // The test above reads this same record successfully, so a refusal below comes from the row's
    // damage alone.
    const json good = json::parse(encode_install_record(sample_record()));
    struct row {
        const char* why;
        std::function<void(json&)> damage;
        const char* message;
    };
    // Messages give the path to the bad value, with indexes counted from 0. The 33 earlier runs
    // are plain numbers, 0 to 32, yet the expected message is about their count, so the limit has
    // to be reported ahead of any malformed run.
    const row rows[] = {
        {"another schema", [](json& d) { d["schema"] = 2; }, "its schema is not 1"},
        {"no schema", [](json& d) { d.erase("schema"); }, "has no \"schema\""},
        {"a fingerprint's hash too short", [](json& d) { d["index_files"]["root.rdb"]["written"]["xxh3_128"] = "12"; },
         "index_files.root.rdb.written.xxh3_128 is not 32 lowercase hex digits"},
        {"a size that is negative", [](json& d) { d["index_files"]["root.rdx"]["backup"]["size"] = -1; },
         "index_files.root.rdx.backup.size is not a non-negative integer"},
        {"no previous version", [](json& d) { d["index_files"]["root.rdx"].erase("previous"); }, "has no \"previous\""},
        {"replacing entries without a hash", [](json& d) { d["index_files"]["root.rdb"]["replacements"].erase("xxh3_128"); },
         "index_files.root.rdb.replacements has no \"xxh3_128\""},
        {"an earlier run without its root.rdb", [](json& d) { d["earlier_runs"][1].erase("root.rdb"); },
         "earlier_runs[1] has no \"root.rdb\""},
        {"an earlier run's root.rdx not a fingerprint", [](json& d) { d["earlier_runs"][0]["root.rdx"] = 5; },
         "earlier_runs[0].root.rdx is not an object"},
        {"more earlier runs than are kept", [](json& d) { d["earlier_runs"] = json::array(); for (int i = 0; i < 33; ++i) d["earlier_runs"].push_back(d["earlier_runs"].size()); },
         "earlier_runs holds more than 32 runs"},
        {"a package number out of range", [](json& d) { d["appended_records"][0]["number"] = 40000; },
         "appended_records[0].number is out of range"},
        {"mods not an array", [](json& d) { d["mods"] = json::object(); }, "the record.mods is not an array"},
        {"a conflict's mod not a string", [](json& d) { d["conflicts"][0]["mods"][0] = 1; }, "conflicts[0].mods holds"},
    };
    for (const auto& r : rows) {
        json damaged = good;
        r.damage(damaged);
        // Caught by hand because the kind and the text are both checked. An exception of another
        // type is not caught here and fails the test.
        try {
            decode_install_record(damaged.dump(), "zorva_mod_install_record.json");
            ADD_FAILURE() << r.why << ": accepted";
        } catch (const error& e) {
            EXPECT_EQ(e.kind(), error_kind::damaged_file) << r.why;
            EXPECT_THAT(e.what(), HasSubstr("zorva_mod_install_record.json: not an install record this tool can trust")) << r.why;
            EXPECT_THAT(e.what(), HasSubstr(r.message)) << r.why;
        }
    }
    // Two texts that do not parse and two that are valid JSON but no object. The parser's own
    // exception must not get out: only the library's error type passes.
    for (const char* text : {"", "[]", "{\"schema\": 1", "\"schema\""})
        EXPECT_THROW(decode_install_record(text, "record"), error) << text;
}
