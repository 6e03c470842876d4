// The order file's codec: what a hand-written file means, and a file written
// back reading as it was, comments and all.
#include "test_util.hpp"

#include <zorva_mod_lib/dataset.hpp>

using namespace zorva;
using namespace zorva::test;

namespace {

mod_order decode(std::string_view text) { return decode_mod_order(to_bytes(std::string(text))); }

std::vector<std::string> names(const mod_order& order) {
    std::vector<std::string> out;
    for (const auto& m : order.mods) out.push_back(utf8_name(m.name));
    return out;
}

TEST(ModOrderCodec, ReadsWhatAPlayerWrites) {
    struct row {
        const char* why;
        std::string text;
        std::vector<std::string> mods;
        std::size_t problems;
    };
    const row rows[] = {
        {"one name per line, the suffix optional", "b.zorvamod.json\na\n", {"b.zorvamod.json", "a.zorvamod.json"}, 0},
        {"CRLF, a byte-order mark, trailing blanks", "\xef\xbb\xbf" "b \r\na\t\r\n", {"b.zorvamod.json", "a.zorvamod.json"}, 0},
        {"comments and blank lines", "# mine\n\n  # indented\nz\n", {"z.zorvamod.json"}, 0},
        {"no line end at the end", "x", {"x.zorvamod.json"}, 0},
        {"./ writes a name that would read as a comment", "./#1 sky\n", {"#1 sky.zorvamod.json"}, 0},
        {"hex: writes a name by its bytes", "hex:61c3a9\n", {"a\xc3\xa9.zorvamod.json"}, 0},
#ifdef _WIN32
        // Windows names are UTF-16: bytes that are not UTF-8 name no file.
        {"hex: bytes that are not UTF-8", "hex:61ff\n", {}, 1},
#else
        {"hex: bytes that are not UTF-8", "hex:61ff\n", {"a\xff.zorvamod.json"}, 0},
#endif
        {"a name twice: the first counts", "a\nb\na\n", {"a.zorvamod.json", "b.zorvamod.json"}, 1},
        {"a path is no name in this folder", "../a\nsub/b\n", {}, 2},
        {"bad hex digits", "hex:6\nhex:zz\n", {}, 2},
        {"a choice without its mod", "prefer 0x10\n", {}, 1},
        {"a choice with a bad hash", "prefer 0xnothex a\n", {}, 1},
    };
    for (const auto& r : rows) {
        const auto order = decode(r.text);
        EXPECT_EQ(names(order), r.mods) << r.why;
        EXPECT_EQ(order.problems.size(), r.problems) << r.why;
    }
}

TEST(ModOrderCodec, UTF16FromNotepadIsTakenAndOtherEncodingsRefused) {
    // "a\r\n" in UTF-16 LE with its mark.
    const bytes utf16{0xff, 0xfe, 'a', 0, '\r', 0, '\n', 0};
    EXPECT_EQ(names(decode_mod_order(utf16)), std::vector<std::string>{"a.zorvamod.json"});
    // "été" in Windows-1252 is not UTF-8.
    EXPECT_THROW(decode("\xe9t\xe9\n"), error);
}

TEST(ModOrderCodec, ChoicesNameAHashAndAMod) {
    const auto order = decode("a\nprefer 0x5A000101 b.zorvamod.json\nprefer 17 c\nprefer 0x5a000101 c\n");
    ASSERT_EQ(order.preferred.size(), 2u);
    EXPECT_EQ(order.preferred[0].name_hash, 0x5a000101u);
    EXPECT_EQ(utf8_name(order.preferred[0].mod), "b.zorvamod.json");
    EXPECT_EQ(order.preferred[1].name_hash, 17u);
    EXPECT_EQ(utf8_name(order.preferred[1].mod), "c.zorvamod.json");
    ASSERT_EQ(order.problems.size(), 1u);  // the second choice for one file
    EXPECT_THAT(order.problems[0], testing::HasSubstr("line 4"));
}

// Writing back keeps every comment, every line that could not be taken, and
// escapes the names that would otherwise read as something else.
TEST(ModOrderCodec, WrittenBackReadsTheSame) {
    const std::string text =
        "# my order\n"
        "\n"
        "# the base first\n"
        "base.zorvamod.json\n"
        "../bad line\n"
        "./prefer 0x1 x.zorvamod.json\n"
        "hex:0a2e7a6f7276616d6f642e6a736f6e\n"
        "\n"
        "prefer 0x00000010 base.zorvamod.json\n"
        "# the end\n";
    const auto order = decode(text);
    EXPECT_EQ(names(order), (std::vector<std::string>{"base.zorvamod.json", "prefer 0x1 x.zorvamod.json", "\n.zorvamod.json"}));
    std::string expected = text;
    expected.replace(expected.find("../bad line"), 0, "# (passed over) ");
    EXPECT_EQ(encode_mod_order(order), expected);

    // NUL characters in comments are dropped: "#" and three zero bytes
    // written first (after a byte-order mark, which is not written back)
    // would read as UTF-32.
    const std::string with_nul("\xef\xbb\xbf#\0\0\0 mine\nsky\n", 17);
    EXPECT_EQ(encode_mod_order(decode(with_nul)), "# mine\nsky.zorvamod.json\n");

    // A second choice of one file placed before the first: written back,
    // it does not become the one taken.
    const auto swapped = decode(encode_mod_order(decode("prefer 1 a\nprefer 1 b\nx\n")));
    ASSERT_EQ(swapped.preferred.size(), 1u);
    EXPECT_EQ(utf8_name(swapped.preferred[0].mod), "a.zorvamod.json");

    // Names a plain line could not carry come out escaped, and read back.
    mod_order made;
    for (const char* n : {"#hash.zorvamod.json", "prefer x.zorvamod.json", "hex:a.zorvamod.json", "new\nline.zorvamod.json",
#ifndef _WIN32
                          "\xc3\x28.zorvamod.json",
#endif
                          "plain.zorvamod.json"})
        made.mods.push_back({path_from_utf8(n), {}});
    made.preferred.push_back({0xabc, path_from_utf8("#hash.zorvamod.json"), {}});
    const auto again = decode_mod_order(to_bytes(encode_mod_order(made)));
    EXPECT_EQ(names(again), names(made));
    ASSERT_EQ(again.preferred.size(), 1u);
    EXPECT_EQ(again.preferred[0].mod, made.preferred[0].mod);
    EXPECT_TRUE(again.problems.empty());
}

TEST(ModOrderCodec, HashesAsPeopleWriteThem) {
    EXPECT_EQ(parse_hash_text("0x5a000101"), 0x5a000101u);
    EXPECT_EQ(parse_hash_text("0XFFFFFFFF"), 0xffffffffu);
    EXPECT_EQ(parse_hash_text("17"), 17u);
    for (const char* bad : {"", "0x", "0x100000000", "4294967296", "0x12g", "-1", "1a"})
        EXPECT_FALSE(parse_hash_text(bad).has_value()) << bad;
}

}  // namespace
