// The tools' entry helper: the arguments reach the tool's work as UTF-8, in
// order and with the program's name first, from Windows' UTF-16 as from
// POSIX's bytes; and the work's status is the program's.
#include <zorva_console/console.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

// What the work was given, for the test to look at: main_body is a plain
// function, so the work keeps it here.
std::vector<std::string> received;

int record_arguments(std::span<const std::string> args) {
    received.assign(args.begin(), args.end());
    return static_cast<int>(args.size()) + 40;
}

std::string utf8(std::u8string_view text) { return std::string(text.begin(), text.end()); }

// Names from a folder shown on a terminal: what a terminal would take as a
// command is shown as text, everything else as it is.
TEST(EscapeForTerminal, ShowsControlCharactersAsText) {
    using zorva::console::escape_for_terminal;
    struct row {
        const char* why;
        std::string text;
        std::string shown;
    };
    const row rows[] = {
        {"plain text and other scripts", utf8(u8"mod Ü データ 😀\\x"), utf8(u8"mod Ü データ 😀\\x")},
        {"a title sequence", "\x1b]0;owned\x07" "a.zorvamod.json", "\\x1b]0;owned\\x07a.zorvamod.json"},
        {"clear screen, DEL, a tab", "\x1b[2J\x7f\t", "\\x1b[2J\\x7f\\x09"},
        {"a line end in a name", "a\nb", "a\\x0ab"},
        {"C1 control U+009B (CSI)", "\xc2\x9b" "31m", "\\u009b" "31m"},
        {"bytes that are not UTF-8", "a\xff\xc3(", "a\\xff\\xc3("},
    };
    for (const auto& r : rows) EXPECT_EQ(escape_for_terminal(r.text), r.shown) << r.why;
    EXPECT_EQ(escape_for_terminal("one\ntwo\x1b", true), "one\ntwo\\x1b");  // line ends kept when asked
}

TEST(RunMain, HandsTheArgumentsOnAsUtf8) {
    // Names in several scripts, one outside the Basic Multilingual Plane (a
    // surrogate pair in UTF-16), an empty argument and one with spaces.
    const std::vector<std::u8string> arguments = {u8"zorva_mod", u8"status", u8"Spiele Ü/データ",
                                                  u8"Ωμέγα 😀 mod", u8"", u8"--json"};
    // Each as the entry point gets it: UTF-16 on Windows, bytes on POSIX.
    std::vector<std::filesystem::path::string_type> native;
    for (const auto& a : arguments) native.push_back(std::filesystem::path(a).native());
    std::vector<zorva::console::native_char*> argv;
    for (auto& n : native) argv.push_back(n.data());
    argv.push_back(nullptr);

    received.clear();
    const int status = zorva::console::run_main(static_cast<int>(arguments.size()), argv.data(), record_arguments);

    EXPECT_EQ(status, 46);
    ASSERT_EQ(received.size(), arguments.size());
    for (std::size_t i = 0; i < arguments.size(); ++i) EXPECT_EQ(received[i], utf8(arguments[i])) << "argument " << i;
}

}  // namespace
