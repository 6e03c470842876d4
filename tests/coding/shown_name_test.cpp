// Names as messages show them: what a terminal takes as a command becomes
// text, whatever else a name holds stays; an error's message is whole and
// holds no control character, whichever way a name reached it; names a
// command makes are told their first control character.
#include <zorva_mod_lib/formats.hpp>

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

std::string utf8(std::u8string_view text) { return std::string(text.begin(), text.end()); }

TEST(ShownText, ControlCharactersAndForeignBytesBecomeText) {
    struct row {
        const char* why;
        std::string text;
        std::string shown;
    };
    const row rows[] = {
        {"other scripts and a backslash stay", utf8(u8"Über データ 😀 C:\\mods"), utf8(u8"Über データ 😀 C:\\mods")},
        {"a line end and what would read as the tool's next line", "bad\nnext step: delete root.rdb.original",
         "bad\\x0anext step: delete root.rdb.original"},
        {"a carriage return, a tab", "a\rb\tc", "a\\x0db\\x09c"},
        {"NUL", "a\0b"s, "a\\x00b"},
        {"ESC sequences: a title, clear screen", "\x1b]0;owned\x07\x1b[2J", "\\x1b]0;owned\\x07\\x1b[2J"},
        {"DEL", "a\x7f", "a\\x7f"},
        {"C1 controls U+0085 and U+009B", "\xc2\x85\xc2\x9b" "31m", "\\u0085\\u009b31m"},
        {"U+00A0 is no control", "\xc2\xa0", "\xc2\xa0"},
        {"bytes that are not UTF-8: lone, overlong, a surrogate, cut off", "\xff\xc0\xaf\xed\xa0\x80\xe2\x82",
         "\\xff\\xc0\\xaf\\xed\\xa0\\x80\\xe2\\x82"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(zorva::shown_text(r.text), r.shown) << r.why;
        // Shown text shown again is the same: a message that embeds a shown
        // name may be shown whole once more.
        EXPECT_EQ(zorva::shown_text(r.shown), r.shown) << r.why;
        EXPECT_EQ(zorva::is_valid_utf8(r.text), r.text.find_first_of("\xff\xc0\xed\xe2") == std::string::npos) << r.why;
    }
    EXPECT_EQ(zorva::escape_control_characters("one\ntwo\x1b", true), "one\ntwo\\x1b");
#ifndef _WIN32
    EXPECT_EQ(zorva::shown_name(std::filesystem::path("dir\x1b/a\nb")), "dir\\x1b/a\\x0ab");
#endif
}

TEST(ErrorMessage, IsWholeAndShowsNamesAsText) {
    // A NUL ends what() as a C string; the message keeps what follows it.
    const zorva::error failure(zorva::error_kind::usage, "manifest.json: 0x5a000101.g1t\0x is not in the folder"s,
                               std::filesystem::path("manifest.json"), "remove\n it");
    EXPECT_EQ(failure.message(), "manifest.json: 0x5a000101.g1t\\x00x is not in the folder");
    EXPECT_EQ(std::string(failure.what()), failure.message());
    EXPECT_EQ(failure.next_step(), "remove\\x0a it");
    const zorva::error retold(failure, failure.message() + "; and \x1b[2J");
    EXPECT_EQ(retold.message(), "manifest.json: 0x5a000101.g1t\\x00x is not in the folder; and \\x1b[2J");
    // The file it concerns is the name itself.
    EXPECT_EQ(retold.file(), std::filesystem::path("manifest.json"));
}

TEST(FindControlCharacter, NamesTheFirstAndWhereItIs) {
    struct row {
        std::string text;
        std::size_t at;
        const char* code;
    };
    const row rows[] = {
        {"name\x7f", 4, "U+007F"}, {"a\xc2\x9b" "b", 1, "U+009B"}, {"\x1b", 0, "U+001B"},
        {"ok\n\x1b", 2, "U+000A"}, {"a\0"s, 1, "U+0000"},
    };
    for (const auto& r : rows) {
        const auto found = zorva::find_control_character(r.text);
        ASSERT_TRUE(found) << r.code;
        EXPECT_EQ(found->first, r.at) << r.code;
        EXPECT_EQ(found->second, r.code);
    }
    EXPECT_FALSE(zorva::find_control_character(utf8(u8"Über mod \xc2\xa0 😀")));
    EXPECT_FALSE(zorva::find_control_character("not UTF-8 \xff but no control"));
}

}  // namespace
