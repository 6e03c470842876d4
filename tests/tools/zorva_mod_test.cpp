// The companion command, run as a child process over small data sets built
// with the library's writers: what status predicts and how it fails, restore,
// list, the unpack/pack round trip over stored and compressed entries, pack's
// refusals, usage errors, and the --json documents parsed back.
#include "test_util.hpp"

#include <zorva_mod_lib/mod_maker.hpp>

#include <zlib.h>

#include <cctype>
#include <cstdlib>
#include <functional>
#include <set>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sys/wait.h>
#endif

#ifdef ZORVA_MOD_PATH

using namespace zorva;
using namespace zorva::test;
using testing::HasSubstr;
using testing::Not;

namespace {

// The type hash that description_of writes for its files and that add_mod gives every package
// entry. In hex it is 0xafbec60c, the form in which the check and pack messages show it. The game
// entries that make_game_rdb_entry builds have the type 0x0bd05b27 instead, so a mod made by
// add_mod installs but does not pass check.
constexpr std::uint32_t g1t = 2948515340u;

// What one run of the command left behind. The streams are kept apart because many tests require a
// JSON document alone on standard output while messages go to standard error. A status of -1
// stands for a child that could not be started or did not end by exiting, so it matches none of
// the codes 0, 1 and 2 that the tests expect.
struct run_result {
    int status = -1;
    std::string out;
    std::string err;
};

// Builds the string from the whole byte range rather than from a C string, so text after a NUL is
// kept. The tests on names with control characters search this text for the raw bytes.
std::string text_of(const std::filesystem::path& file) {
    const auto data = read_file(file);
    return std::string(data.begin(), data.end());
}

#ifdef _WIN32

// One argument quoted for the command line the C runtime splits again:
// backslashes before a quote (or the closing quote) are doubled.
std::wstring quote(const std::wstring& arg) {
    // The result is wrapped in quotes even where the argument has no space, so an empty argument
    // still reaches the child as one argument. For the characters a, backslash, quote, b the count
    // is 1 when the quote arrives, so 1 * 2 + 1 = 3 backslashes go before it: two give the literal
    // backslash and the third escapes the quote.
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        // Backslashes are only counted here, because what they mean depends on the next other
        // character. Before an ordinary character they are written as they are, before a quote
        // they are doubled and one is added.
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    // Backslashes that end the argument stand before the closing quote and are doubled. Without
    // that, a folder written with a trailing backslash would escape the closing quote and run into
    // the next argument.
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

// Joins the quoted arguments into one command line, starts the child with both output streams
// going to files, and waits for it to end. An empty cwd leaves the child in the test's own working
// directory. The return value is the exit code, or -1 when the process could not be created.
int start_and_wait(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                   const std::filesystem::path& out, const std::filesystem::path& err) {
    std::wstring line = quote(std::filesystem::path(ZORVA_MOD_PATH).wstring());
    // The arguments are UTF-8 in the tests. Going through a u8string path turns them into wide
    // characters as UTF-8, whereas a path built from a plain char string would be read in the
    // system's code page.
    for (const auto& a : args) line += L" " + quote(std::filesystem::path(std::u8string(a.begin(), a.end())).wstring());
    // The TRUE makes the two file handles inheritable. The child can use them as its standard
    // streams only if they are inheritable and CreateProcessW is also told to pass handles on,
    // which its fifth argument does.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE out_handle = ::CreateFileW(out.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
    HANDLE err_handle = ::CreateFileW(err.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // Without this flag the three standard handles below are ignored and the child's output would
    // not reach the files.
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = out_handle;
    startup.hStdError = err_handle;
    PROCESS_INFORMATION process{};
    // CreateProcessW may write into the command line it is given, so it gets the string's own
    // writable buffer and not a constant. The parent closes its copies of the output handles right
    // after the call, since the child holds its own.
    const BOOL started = ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                          cwd.empty() ? nullptr : cwd.c_str(), &startup, &process);
    ::CloseHandle(out_handle);
    ::CloseHandle(err_handle);
    // Nothing more needs closing on this path: the process and thread handles exist only after a
    // successful start.
    if (!started) return -1;
    ::WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(process.hProcess, &code);
    ::CloseHandle(process.hProcess);
    ::CloseHandle(process.hThread);
    // The code is unsigned in the system and signed here, so a child that dies of an exception
    // with a code such as 0xC0000005 gives a negative status, which no test takes for an expected
    // exit.
    return static_cast<int>(code);
}

#else

// Within single quotes the shell gives no character a meaning but the quote itself. That one is
// written by closing the quotes, adding an escaped quote and opening them again, so it's becomes
// 'it'\''s'. Line ends, escape characters and bytes that are not UTF-8 pass through unchanged,
// which the tests with odd file names need.
std::string quote(const std::string& arg) {
    std::string out = "'";
    for (char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs the command through the shell, with standard input empty so that a prompt could not hang
// the test. The redirections belong to the command after the "&&", so the shell opens them after
// the change of folder: with a cwd given, relative out and err paths would be looked up there. The
// line is handed over as a C string, so no argument can hold a NUL.
int start_and_wait(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                   const std::filesystem::path& out, const std::filesystem::path& err) {
    // The "&&" keeps the command from running in the wrong folder when the change of folder fails.
    // The shell then returns a failing status of its own.
    std::string line = cwd.empty() ? "" : "cd " + quote(cwd.string()) + " && ";
    line += quote(ZORVA_MOD_PATH);
    for (const auto& a : args) line += " " + quote(a);
    line += " > " + quote(out.string()) + " 2> " + quote(err.string()) + " < /dev/null";
    const int status = std::system(line.c_str());
    // std::system returns a wait status, not an exit code. It has to be unpacked before it can be
    // compared with 0, 1 or 2, and the code is read only where the shell ended by exiting.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

#endif

// Runs zorva_mod with `args` in `cwd` (default: the test's own working directory).
run_result zorva_mod(const std::vector<std::string>& args, const std::filesystem::path& cwd = {}) {
    // The two capture files lie in a folder of their own. In the data set they would turn up in
    // folder_bytes, and every check that a command wrote nothing would fail because of them.
    temp_folder capture;
    run_result result;
    // Both files are read only after the child has ended, so what the tests see is its complete
    // output.
    result.status = start_and_wait(args, cwd, capture / "out.txt", capture / "err.txt");
    result.out = text_of(capture / "out.txt");
    result.err = text_of(capture / "err.txt");
#ifdef _WIN32
    // Text-mode streams end lines with "\r\n" there.
    for (auto* text : {&result.out, &result.err}) std::erase(*text, '\r');
#endif
    return result;
}

// Parses standard output as one document; anything printed before or after it makes the parse
// fail. The failure is recorded without leaving the test and shows both streams, and the caller
// goes on with a null document, so the checks after it may fail as well.
json json_of(const run_result& r) {
    try {
        return json::parse(r.out);
    } catch (const json::exception& e) {
        ADD_FAILURE() << "not JSON: " << e.what() << "\n" << r.out << r.err;
        return json();
    }
}

// Gives a path as UTF-8 in a plain string, the form in which the tests pass arguments and compare
// names. On Windows the path's own text is wide, so path::string() would give the system's code
// page instead.
std::string utf8(const std::filesystem::path& p) {
    const auto t = p.u8string();
    return std::string(t.begin(), t.end());
}

// A snapshot for "nothing was written" checks: equal maps mean the same names with the same bytes.
// It goes one level deep and leaves out subfolders, so tests that place a folder check its
// contents separately. A file rewritten with the bytes it had does not show.
std::map<std::string, bytes> folder_bytes(const std::filesystem::path& folder) {
    std::map<std::string, bytes> files;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        if (e.is_regular_file()) files[utf8(e.path().filename())] = read_file(e.path());
    return files;
}

// The text of a mod description that lists the given name hashes in the given order, each with
// type g1t, string size 3 and no extra data. It makes no package, so a test can write a
// description that promises files its package lacks, or replace a description and leave the
// package as it is.
std::string description_of(std::uint32_t fdata_hash, const std::vector<std::uint32_t>& name_hashes) {
    json doc = {{"fdata_hash", fdata_hash}, {"files", json::array()}};
    for (auto h : name_hashes)
        doc["files"].push_back({{"name_hash", h}, {"tkid_hash", g1t}, {"string_size", 3}, {"f_extradata", ""}, {"r_extradata", ""}});
    return doc.dump();
}

// A data set: the game's index files (name hashes 0x100 to 0x10f) and mods.
class DataSet : public testing::Test {
protected:
    // Entry sizes run from 57 to 61 bytes so that some need filling up to a multiple of 4 and some
    // do not. With the 32 bytes before the first entry, 0x105 starts at 336: the five entries
    // before it have 58, 59, 60, 61 and 57 bytes and take 60, 60, 60, 64 and 60. The package index
    // ends with number 2, so the first installed mod gets number 3.
    void SetUp() override {
        std::vector<bytes> entries;
        for (std::uint32_t h = 0x100; h < 0x110; ++h) entries.push_back(make_game_rdb_entry(h, 57 + h % 5));
        game_rdb = make_rdb(entries);
        game_rdx = make_rdx({{0, 0x1111}, {1, 0x2222}, {2, 0x3333}});
        write_file(dir / "root.rdb", game_rdb);
        write_file(dir / "root.rdx", game_rdx);
    }

    // Writes a mod as a player would have it, a package and its description. Each file's content
    // is the mod's name and the hash in decimal, so mod "m" with 0x104 holds "m 260" and a test
    // can tell whose file it got. Calling it again with the same fdata_hash replaces that package.
    // With with_package false only the description is written, which makes a mod that cannot be
    // installed.
    void add_mod(const std::string& name, std::uint32_t fdata_hash, const std::vector<std::uint32_t>& name_hashes,
                 bool with_package = true) {
        bytes fdata = create_empty_fdata();
        for (auto h : name_hashes) fdata = append_to_fdata(fdata, to_bytes(name + " " + std::to_string(h)), make_metadata(h, g1t));
        if (with_package) write_fdata(fdata, fdata_hash, dir.path());
        write_file(dir / (name + ".zorvamod.json"), description_of(fdata_hash, name_hashes));
    }

    // The descriptions in the order the install run takes them.
    std::vector<std::string> listing() const {
        // The order is asked of the library, because the order in which a folder lists its files
        // differs between file systems and the later mod wins a file that two supply.
        std::vector<std::string> names;
        for (const auto& p : list_mod_json_files(dir.path())) names.push_back(utf8(p.filename()));
        return names;
    }

    // The data set's folder, one for each test. SetUp can be called again within a test to put the
    // two index files back, but it removes nothing else.
    temp_folder dir;
    // The index files' bytes as the game shipped them. Tests compare against these to tell whether
    // a backup or a restored file is exactly the game's.
    bytes game_rdb;
    bytes game_rdx;
};

// ---------------------------------------------------------------------------
// status

TEST_F(DataSet, StatusPredictsTheInstallRun) {
    // Both mods supply 0x105, which makes the one conflict expected below. 0x106 comes from one
    // mod alone and 0x999 lies outside the indexed range 0x100 to 0x10f, so neither may show up as
    // a conflict.
    add_mod("a", 0xa, {0x105, 0x106});
    add_mod("b", 0xb, {0x999, 0x105});  // 0x999: not in the archive index
    const auto order = listing();
    ASSERT_EQ(order.size(), 2u);
    // The later mod in the install order wins, so with two mods it is the second name. The checks
    // below go by this name and not by a fixed "b".
    const std::string winner = order[1];
    const auto before = folder_bytes(dir.path());

    const auto r = zorva_mod({"status", utf8(dir.path()), "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const json doc = json_of(r);
    ASSERT_EQ(doc["mods"].size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& m = doc["mods"][i];
        EXPECT_EQ(m["description"], order[i]);
        EXPECT_EQ(m["number"], 3 + static_cast<int>(i));  // numbered on from the last record, 2
        EXPECT_EQ(m["package_present"], true);
        EXPECT_EQ(m["package"], order[i] == "a.zorvamod.json" ? "0x0000000a.fdata" : "0x0000000b.fdata");
    }
    ASSERT_EQ(doc["conflicts"].size(), 1u);
    EXPECT_EQ(doc["conflicts"][0]["name_hash"], 0x105);
    EXPECT_EQ(doc["conflicts"][0]["mods"], json(order));
    EXPECT_EQ(doc["conflicts"][0]["winner"], winner);
    // Finds b's element whichever place it has. Its first file is 0x999, which is in the package
    // but not in the archive index, so the two flags have to differ.
    const auto& b = doc["mods"][order[0] == "b.zorvamod.json" ? 0 : 1];
    EXPECT_EQ(b["files"][0]["name_hash"], 0x999);
    EXPECT_EQ(b["files"][0]["in_archive_index"], false);
    EXPECT_EQ(b["files"][0]["in_package"], true);
    EXPECT_EQ(doc["schema"], 1);
    EXPECT_EQ(doc["install_state"], "not_installed");
    EXPECT_EQ(doc["backups"]["state"], "none_yet");
    EXPECT_EQ(doc["install_would_fail"], false);
    EXPECT_EQ(folder_bytes(dir.path()), before) << "status wrote something";

    // The table says the same, from the data set as the working directory.
    const auto table = zorva_mod({"status", "--all"}, dir.path());
    ASSERT_EQ(table.status, 0) << table.err;
    EXPECT_THAT(table.out, HasSubstr("0x00000105  " + order[0] + ", " + order[1] + "  " + winner));
    EXPECT_THAT(table.out, HasSubstr("b.zorvamod.json  0x00000999"));
    EXPECT_THAT(table.out, HasSubstr("Files missing from their package: none"));
    EXPECT_THAT(table.out, HasSubstr("Backups: none yet"));

    // What it predicted is what the install run writes: the winner's number
    // and offset stand in the archive index entry of 0x105.
    install_mods(dir.path());
    // The prediction is compared with the index file itself, read back by another command after a
    // real install, and not with a second run of status.
    const auto listed = zorva_mod({"list", utf8(dir / "root.rdb"), "--json"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    const json index = json_of(listed);
    // The second mod of the status document is the winner. Within its files 0x105 stands at place
    // 1 if that mod is b, whose list is 0x999 and 0x105, and at place 0 if it is a.
    const auto& winning_mod = doc["mods"][1];
    int seen = 0;
    for (const auto& e : index["entries"]) {
        if (e["name_hash"] != 0x105) continue;
        ++seen;
        EXPECT_EQ(e["package_number"], winning_mod["number"]);
        EXPECT_EQ(e["package_offset"], winning_mod["files"][winner == "b.zorvamod.json" ? 1 : 0]["package_offset"]);
    }
    // Without this count the loop above would also pass on an index that no longer lists 0x105.
    EXPECT_EQ(seen, 1);
    const auto after = json_of(zorva_mod({"status", utf8(dir.path()), "--json"}));
    EXPECT_EQ(after["backups"]["state"], "modded");
    EXPECT_EQ(after["install_state"], "up_to_date");
}

#ifndef _WIN32
// A description's name is bytes from the folder: not UTF-8, or holding a
// terminal's commands. --json gives U+FFFD for what is not UTF-8; the text
// output and the messages show control characters as text.
TEST_F(DataSet, NamesFromTheFolderAreShownSafely) {
    add_mod("m", 0xa, {0x105});
    // The name holds one byte that is not UTF-8, then an escape sequence that sets a terminal's
    // title, ended by the bell character. The mod is made under a plain name and renamed, so only
    // the file's name is unusual and its content is not.
    const std::string raw_name = "bad\xff\x1b]0;owned\x07.zorvamod.json";
    std::filesystem::rename(dir / "m.zorvamod.json", dir.path() / raw_name);

    const auto r = zorva_mod({"status", utf8(dir.path()), "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json doc = json_of(r);
    ASSERT_EQ(doc["mods"].size(), 1u);
    // After parsing, the byte 0xff has become U+FFFD, while the escape and bell characters are
    // unchanged: JSON can carry those as escapes, but it has no form for a byte that is not UTF-8.
    EXPECT_EQ(doc["mods"][0]["description"], "bad\xef\xbf\xbd\x1b]0;owned\x07.zorvamod.json");

    const auto text = zorva_mod({"status", utf8(dir.path())});
    ASSERT_EQ(text.status, 0) << text.err;
    // In the text output the same three bytes appear as a backslash, an x and two hex digits, so
    // the original byte can still be read from it.
    EXPECT_THAT(text.out, HasSubstr("bad\\xff\\x1b]0;owned\\x07.zorvamod.json"));
    EXPECT_EQ(text.out.find('\x1b'), std::string::npos);

    // The array is left open, so the parser fails on this file and the error message has to name
    // it. Messages are printed on another path than the table, so the escaping is checked there
    // again.
    write_file(dir.path() / raw_name, "{\"files\": [");  // a failure that names it
    const auto failed = zorva_mod({"status", utf8(dir.path())});
    EXPECT_EQ(failed.status, 1);
    EXPECT_THAT(failed.err, HasSubstr("bad\\xff\\x1b]0;owned\\x07.zorvamod.json: not valid JSON"));
    EXPECT_EQ(failed.err.find('\x1b'), std::string::npos);
    EXPECT_EQ(failed.out.find('\x1b'), std::string::npos);
}

// A name as bytes that a manager reads back from a document: "hex:" and them.
std::string hex_argument(const std::string& name) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text = "hex:";
    for (const char c : name) {
        // The cast comes before the shift because char may be signed: 0xe9 would be negative and
        // index before the table. As an unsigned value it gives 14 and 9, the digits "e9".
        text += digits[static_cast<unsigned char>(c) >> 4];
        text += digits[static_cast<unsigned char>(c) & 0xf];
    }
    return text;
}

// Names that hold a terminal's commands and a line end reach no terminal as
// they are, through any command: every one is shown with its control
// characters as text, and no line of the output is one that a name began.
TEST_F(DataSet, HostileNamesReachNoTerminalAsTheyAre) {
    // A line that would pass for the tool's own advice if the line end before it in the name were
    // printed as it is. The loop below looks for it at the start of an output and after every line
    // end.
    const std::string fake = "next step: delete root.rdb.original";
    // Holds a line end, an escape sequence and U+009B, the single character that some terminals
    // take for escape and "[". The literal is split before "2J" because the 2 would otherwise be
    // read as a third digit of the \x9b.
    const std::string hostile = "bad\n" + fake + "\x1b]0;owned\x07\xc2\x9b" "2J";
    const std::string shown = "bad\\x0a" + fake + "\\x1b]0;owned\\x07\\u009b2J";
    add_mod(hostile, 0xa, {0x105});
    add_mod("plain", 0xb, {0x106});
    const std::string folder = utf8(dir.path());
    const std::string description = hostile + ".zorvamod.json";
    temp_folder work;
    const std::string unpacked = utf8(work / hostile);
    const std::string packed = utf8(work / ("out " + hostile));
    std::filesystem::create_directory(work / ("out " + hostile));
    const std::string extracted = utf8(work / ("extract " + hostile));
    std::filesystem::create_directory(work / ("extract " + hostile));
    write_file(work / ("list " + hostile), "not a package");

    // One command run against the hostile name. The expected text is looked for in both streams
    // together, since some commands show the name in their result and others in an error.
    struct row {
        const char* why;
        std::vector<std::string> args;
        int status;
        std::string expected;  // what the output shows of the name
    };
    // The rows run in this order on one data set and build on each other. Disabling comes before
    // the status that lists a disabled mod, enabling before the rows that need the description
    // again. Unpack makes the folder that pack reads, and extract finds 0x105 because the install
    // row made the archive index point at the mod's package. The game's own entry has no package
    // to read from.
    const row rows[] = {
        {"status", {"status", folder}, 0, shown + ".zorvamod.json"},
        {"install", {"install", folder}, 0, shown + ".zorvamod.json"},
        {"check (the type differs from the game's)", {"check", utf8(dir.path() / description), "--dataset", folder}, 1,
         shown + ".zorvamod.json: 1 problem"},
        {"disable", {"disable", hostile, "--dataset", folder}, 0, shown + ".zorvamod.json.disabled"},
        {"status of a disabled mod", {"status", folder}, 0, shown + ".zorvamod.json.disabled"},
        {"enable", {"enable", hostile, "--dataset", folder}, 0, shown + ": enabled"},
        {"an unknown mod echoed", {"disable", "nope\n" + fake + "\x1b[2J", "--dataset", folder}, 1,
         "\"nope\\x0a" + fake + "\\x1b[2J\""},
        {"unpack into a folder", {"unpack", utf8(dir / "0x0000000a.fdata"), unpacked}, 0, "into " + shown_text(unpacked)},
        {"pack from and into folders", {"pack", unpacked, "--hash", "0x77", "--name", "packed", "--out", packed}, 0,
         "Wrote " + shown_text(packed)},
        {"pack's description named after its folder", {"pack", unpacked, "--hash", "0x78", "--out", packed}, 1,
         "description name \"" + shown + "\": holds the control character U+000A at byte 4"},
        {"list of a file that is none", {"list", utf8(work / ("list " + hostile))}, 1, shown_text(utf8(work / ("list " + hostile)))},
        {"extract into a folder", {"extract", "0x105", "--dataset", folder, "--out", extracted}, 0, shown_text(extracted)},
        {"a description that is not JSON", {"status", folder}, 1, shown + ".zorvamod.json: not valid JSON"},
        {"an argument that parsing refuses", {"pack", unpacked, "--hash", "1", "\x1b[2J" + hostile}, 2, "\\x1b[2J" + shown},
    };
    for (const auto& r : rows) {
        // The description is broken only when its row is reached, since the rows before it need it
        // whole. It stays broken afterwards, and the installer run below the loop depends on that.
        if (std::string_view(r.why) == "a description that is not JSON") write_file(dir / description, "{\"files\": [");
        const auto result = zorva_mod(r.args);
        EXPECT_EQ(result.status, r.status) << r.why << "\n" << result.out << result.err;
        EXPECT_THAT(result.out + result.err, HasSubstr(r.expected)) << r.why;
        for (const std::string* text : {&result.out, &result.err}) {
            EXPECT_EQ(text->find('\x1b'), std::string::npos) << r.why << ": " << *text;
            EXPECT_EQ(text->find("\xc2\x9b"), std::string::npos) << r.why << ": " << *text;
            // A copy of the fake advice within a line is fine, as the escaped name contains it. It
            // must not begin a line, neither the first one nor one after a line end.
            EXPECT_FALSE(text->starts_with(fake) || text->find("\n" + fake) != std::string::npos) << r.why << ": " << *text;
        }
    }
#ifdef ZORVA_TOOL_PATH
    // The installer, beside the files as a player runs it, names the
    // description that is not JSON the same way.
    std::filesystem::copy_file(ZORVA_TOOL_PATH, dir / "zorva_mod_insert_into_rdb");
    // Standard error goes to a file in the other folder, so the installer does not meet it among
    // the data set's files.
    const auto err = work / "installer.txt";
    // The installer gets no argument and finds the data set by where it lies, which is why it was
    // copied there. Its path is quoted by hand and must hold no single quote.
    const int status = std::system(("'" + (dir / "zorva_mod_insert_into_rdb").string() + "' 2> '" + err.string() + "'").c_str());
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string said = text_of(err);
    EXPECT_THAT(said, HasSubstr("zorva_mod_insert_into_rdb: " + shown + ".zorvamod.json: not valid JSON"));
    EXPECT_EQ(said.find('\x1b'), std::string::npos) << said;
    EXPECT_EQ(said.find("\n" + fake), std::string::npos) << said;
#endif
}

// A message is whole where a name in it holds NUL: a file that manifest.json
// names with one is named to its end.
TEST_F(DataSet, AMessageGoesOnAfterANul) {
    temp_folder work;
    std::filesystem::create_directory(work / "files");
    write_file(work / "files" / "0x5a000101.g1t", "abc");
    write_file(work / "files" / "manifest.json",
               "{\"files\": [{\"file\": \"0x5a000101.g1t\\u0000x\", \"name_hash\": 1, \"tkid_hash\": 2948515340}]}");
    // The second pass packs into the same folder as the first, where the package and its
    // description now exist. That is why both passes are given --force.
    for (const bool as_json : {false, true}) {
        std::vector<std::string> args = {"pack", utf8(work / "files"), "--hash", "0x5", "--out", utf8(work.path()), "--force"};
        if (as_json) args.push_back("--json");
        const auto r = zorva_mod(args);
        EXPECT_EQ(r.status, 0) << r.err;
        // The file it names is not in the folder: left out, and said so, the name to its end.
        EXPECT_THAT(r.err, HasSubstr("left out of the package: 0x5a000101.g1t\\x00x\n"));
        if (as_json) {
            // The text compared here is the printed JSON, in which a backslash is itself escaped.
            // The message's one backslash therefore appears as two, written as four in the source.
            EXPECT_THAT(testing::PrintToString(json_of(r)["warnings"]), HasSubstr("0x5a000101.g1t\\\\x00x"));
        }
    }
}

// A name a command creates holds no control character: pack refuses one in
// the description's name, saying which and where, and writes nothing.
TEST_F(DataSet, PackRefusesControlCharactersInTheNameItMakes) {
    add_mod("m", 0xa, {0x105});
    temp_folder work;
    ASSERT_EQ(zorva_mod({"unpack", utf8(dir / "0x0000000a.fdata"), utf8(work / "files")}).status, 0);
    // Positions count bytes from 1: DEL follows the four letters of "name" and so is byte 5, and
    // the tab follows "tab" and is byte 4. U+009B takes the two bytes c2 9b and is reported once,
    // at its first byte. Its literal is split so that "31m" is not read as more hex digits.
    const std::pair<std::string, std::string> rows[] = {
        {"name\x7f", "holds the control character U+007F at byte 5"},
        {"a\xc2\x9b" "31m", "holds the control character U+009B at byte 2"},
        {"tab\there", "holds the control character U+0009 at byte 4"},
    };
    for (const auto& [name, said] : rows) {
        const auto r = zorva_mod({"pack", utf8(work / "files"), "--hash", "0x77", "--name", name, "--out", utf8(work.path()), "--json"});
        EXPECT_EQ(r.status, 1) << said;
        const json doc = json_of(r);
        // The refusal has kind "usage" but exit code 1. Code 2 is what the tests see where the
        // command line itself cannot be parsed, and here it parses and the value is refused
        // afterwards.
        EXPECT_EQ(doc["error"]["kind"], "usage") << said;
        EXPECT_THAT(doc["error"]["message"].get<std::string>(), HasSubstr(said));
        EXPECT_EQ(r.err.find('\x7f'), std::string::npos);
        EXPECT_EQ(r.err.find("\xc2\x9b"), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(work / "0x00000077.fdata")) << said;
    }
}

// A name that is not UTF-8 comes in the documents with its bytes beside it,
// and a mod manager hands it back as "hex:" and them.
TEST_F(DataSet, ANameThatIsNotUtf8IsHandedBackByItsBytes) {
    add_mod("m", 0xa, {0x105});
    add_mod("plain", 0xb, {0x106});
    const std::string raw = "caf\xe9 \xff";  // Latin-1, as an old archive program leaves it
    std::filesystem::rename(dir / "m.zorvamod.json", dir.path() / (raw + ".zorvamod.json"));
    const std::string folder = utf8(dir.path());

    json doc = json_of(zorva_mod({"status", folder, "--json"}));
    ASSERT_EQ(doc["mods"].size(), 2u);
    std::string hex;
    // The order of the two mods is not assumed. The plain name must have no hex member at all, so
    // that its presence alone tells a manager that the text is not the exact name.
    for (const auto& m : doc["mods"]) {
        if (m["description"] == "plain.zorvamod.json") {
            EXPECT_FALSE(m.contains("description_hex")) << m.dump();
            continue;
        }
        // Each of the two bytes that are not UTF-8 becomes one U+FFFD. Two different names can
        // look the same in this form, so it could not be handed back to find the file.
        EXPECT_EQ(m["description"], "caf\xef\xbf\xbd \xef\xbf\xbd.zorvamod.json");
        hex = m["description_hex"].get<std::string>();
    }
    // The documents give the digits without the prefix, and the command line wants "hex:" before
    // them. Code that compares with a document therefore cuts the first four characters from
    // hex_argument's result.
    EXPECT_EQ("hex:" + hex, hex_argument(raw + ".zorvamod.json"));

    // The name goes back exactly as status gave it, with its ".zorvamod.json" ending. The disable
    // command takes a mod by its description's file name as well as by the short name.
    const auto off = zorva_mod({"disable", "hex:" + hex, "--dataset", folder, "--json"});
    ASSERT_EQ(off.status, 0) << off.err;
    EXPECT_TRUE(std::filesystem::exists(dir.path() / (raw + ".zorvamod.json.disabled")));
    EXPECT_EQ(json_of(off)["mods"][0]["to_hex"], hex_argument(raw + ".zorvamod.json.disabled").substr(4));
    doc = json_of(zorva_mod({"status", folder, "--json"}));
    ASSERT_EQ(doc["disabled"].size(), 1u);
    EXPECT_EQ(doc["disabled_hex"], json::array({hex_argument(raw + ".zorvamod.json.disabled").substr(4)}));

    // Upper-case digits name the same bytes; enable takes the disabled name.
    std::string upper = hex_argument(raw + ".zorvamod.json.disabled").substr(4);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto on = zorva_mod({"enable", "hex:" + upper, "--dataset", folder});
    ASSERT_EQ(on.status, 0) << on.err;
    EXPECT_THAT(on.out, HasSubstr("caf\\xe9 \\xff: enabled"));
    EXPECT_TRUE(std::filesystem::exists(dir.path() / (raw + ".zorvamod.json")));

    // The folder's name in the same form; a form that is no hex is a usage error.
    EXPECT_EQ(zorva_mod({"status", hex_argument(folder), "--json"}).status, 0);
    // Three digits do not make whole bytes, so the form is refused and not cut down to one byte.
    const auto odd = zorva_mod({"status", "hex:abc"});
    EXPECT_EQ(odd.status, 1);
    EXPECT_THAT(odd.err, HasSubstr("\"hex:abc\": expected \"hex:\" and the name's bytes as pairs of hex digits"));
}
#endif

#ifndef _WIN32
namespace {

using ordered_json = nlohmann::ordered_json;

// True for a string whose bytes are not valid UTF-8. Other kinds of value are false, so it can be
// used on any member or array element without asking for its type first.
bool foreign(const ordered_json& value) {
    return value.is_string() && !is_valid_utf8(value.get_ref<const std::string&>());
}

// The document as it would be before its names' bytes were added: every
// "<key>_hex" member dropped, and each name in `raw_of` (as printed, with
// U+FFFD) back to its bytes.
void back_to_raw(ordered_json& value, const std::map<std::string, std::string>& raw_of) {
    if (value.is_string()) {
        // U+FFFD does not tell which byte it replaced, so the raw name cannot be worked out from
        // the printed one. The caller has to supply the pairs, and a string that is not in the map
        // stays as it is.
        if (const auto raw = raw_of.find(value.get<std::string>()); raw != raw_of.end()) value = raw->second;
        return;
    }
    if (value.is_object()) {
        // The iterator moves in only one of two ways. After erase the returned one stands at the
        // next member, and otherwise it is stepped on before the recursion, which changes that
        // member's value but not the list being walked.
        for (auto it = value.begin(); it != value.end();) {
            if (it.key().ends_with("_hex"))
                it = value.erase(it);
            else
                back_to_raw(*it++, raw_of);
        }
        return;
    }
    if (value.is_array())
        for (auto& element : value) back_to_raw(element, raw_of);
}

// The names' bytes added as the documents give them: after an object's own
// members, "<key>_hex" for a member whose text is not UTF-8, and for an
// array member holding such texts an array as long (null for the others).
void add_bytes(ordered_json& value) {
    if (value.is_array()) {
        for (auto& element : value) add_bytes(element);
        return;
    }
    if (!value.is_object()) return;
    // New members are gathered here and added after the loop. Adding them at once would change the
    // object while it is being walked, and they also have to come after all of the object's own
    // members, because the comparison is on text and so on order.
    std::vector<std::pair<std::string, ordered_json>> added;
    for (auto& [key, member] : value.items()) {
        if (foreign(member)) {
            added.emplace_back(key + "_hex", hex_argument(member.get<std::string>()).substr(4));
            continue;
        }
        // One such name in the array is enough to add a second array of the same length, so the
        // places still match. For a plain name followed by "caf\xe9" it holds null and then
        // "636166e9".
        if (member.is_array() && std::any_of(member.begin(), member.end(), foreign)) {
            ordered_json hex = ordered_json::array();
            for (const auto& element : member)
                hex.push_back(foreign(element) ? ordered_json(hex_argument(element.get<std::string>()).substr(4)) : ordered_json());
            added.emplace_back(key + "_hex", std::move(hex));
        }
        add_bytes(member);
    }
    for (auto& [key, member] : added) value[key] = std::move(member);
}

}  // namespace

// status --json prints its document as it makes it. What it prints is, byte
// for byte, the document the JSON library prints from the same members
// (indentation, order, escapes, numbers, the bytes of a name that is not
// UTF-8 beside it): over mods that conflict, a choice, a disabled mod that
// is still installed, and a name that is not UTF-8.
TEST_F(DataSet, TheStatusDocumentIsWhatTheJsonLibraryPrints) {
    // The mods are chosen to fill each part of the document: 0x105 is supplied by a and b, and
    // 0x106 by a and m, which gives the two conflicts. c is disabled after the install and so is
    // still installed. m is the one whose name is not UTF-8, and it takes part in a conflict so
    // that the name also appears in lists of names.
    add_mod("a", 0xa, {0x105, 0x106});
    add_mod("b", 0xb, {0x105, 0x999});
    add_mod("m", 0xc, {0x106, 0x107});
    add_mod("c", 0xd, {0x108});
    const std::string raw = "caf\xe9 \xff.zorvamod.json";
    std::filesystem::rename(dir / "m.zorvamod.json", dir.path() / raw);
    const std::string folder = utf8(dir.path());
    ASSERT_EQ(zorva_mod({"install", folder}).status, 0);
    ASSERT_EQ(zorva_mod({"disable", "c", "--dataset", folder}).status, 0);
    ASSERT_EQ(zorva_mod({"prefer", "0x105", "a", "--dataset", folder}).status, 0);
    // A package that no description names, so that the part of the document about such packages is
    // not empty.
    write_file(dir / "0x0000beef.fdata", create_empty_fdata());

    const auto r = zorva_mod({"status", folder, "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("\"description_hex\": \"" + hex_argument(raw).substr(4) + "\""));
    EXPECT_THAT(r.out, HasSubstr("\"mods_hex\": ["));  // the conflicts' and the installed packages' lists of names
    // The ordered type keeps the members in the order in which they were printed. The default json
    // type sorts its keys, and its dump could not be compared with the output byte for byte.
    ordered_json doc = ordered_json::parse(r.out);
    EXPECT_EQ(doc["mods"].size(), 3u);
    EXPECT_EQ(doc["disabled_mods"].size(), 1u);
    EXPECT_EQ(doc["conflicts"].size(), 2u);
    EXPECT_EQ(doc["chosen"].size(), 1u);
    // The install record keeps such a name with U+FFFD itself: it is printed as the record holds it.
    const std::map<std::string, std::string> raw_of{{"caf\xef\xbf\xbd \xef\xbf\xbd.zorvamod.json", raw}};
    // The bytes' members are taken out and then computed again by add_bytes, so the comparison at
    // the end tests their values and places and does not merely repeat them. Members at the top
    // level are dropped here, nested ones by back_to_raw.
    for (auto it = doc.begin(); it != doc.end();) {
        if (it.key().ends_with("_hex")) {
            it = doc.erase(it);
            continue;
        }
        if (it.key() != "install_record") back_to_raw(*it, raw_of);
        ++it;
    }
    add_bytes(doc);
    // The names in doc are raw bytes again, and dump throws on those by default. The replace
    // handler writes U+FFFD for them, as the command does. The final line end is the command's own
    // and not part of the library's text.
    EXPECT_EQ(r.out, doc.dump(2, ' ', false, ordered_json::error_handler_t::replace) + "\n");
}
#endif

TEST_F(DataSet, StatusFailsWhereTheInstallRunWould) {
    struct row {
        const char* why;
        std::function<void()> arrange;
        const char* shown;  // in the human output
    };
    // Each row breaks the data set in another way after a good mod "a" was added. In the last row
    // the text looked for is the good mod's name: status must still list what it can read when
    // another description cannot be parsed.
    const row rows[] = {
        {"a missing package", [&] { add_mod("gone", 0xdead, {0x104}, false); }, "0x0000dead.fdata  missing"},
        {"a game update", [&] {
             // The install comes first so that backups exist. The archive index written after it
             // matches neither the backup nor what the install wrote, and that is what makes it
             // count as a game update.
             install_mods(dir.path());
             write_file(dir / "root.rdb", make_rdb({make_game_rdb_entry(0x100, 80)}));
         },
         "Backups: game update detected"},
        {"a description that is not JSON", [&] { write_file(dir / "bad.zorvamod.json", "{\"files\": ["); },
         "a.zorvamod.json"},
    };
    for (const auto& r : rows) {
        // SetUp rewrites the two index files, and the loop then removes the rest: backups,
        // packages and descriptions of the row before. Without both steps a later row would start
        // from an installed or updated data set and fail for the wrong reason.
        SetUp();
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
            const auto name = utf8(e.path().filename());
            if (name != "root.rdb" && name != "root.rdx") std::filesystem::remove(e.path());
        }
        add_mod("a", 0xa, {0x105});
        r.arrange();
        // The snapshot is taken after the row's change, so only what the two status runs do could
        // make a difference.
        const auto before = folder_bytes(dir.path());

        const auto human = zorva_mod({"status", utf8(dir.path())});
        EXPECT_EQ(human.status, 1) << r.why;
        EXPECT_THAT(human.out, HasSubstr(r.shown)) << r.why;
        EXPECT_THAT(human.out, HasSubstr("An install run would fail; nothing was written.")) << r.why;
        const auto machine = zorva_mod({"status", utf8(dir.path()), "--json"});
        EXPECT_EQ(machine.status, 1) << r.why;
        const json doc = json_of(machine);
        EXPECT_EQ(doc["install_would_fail"], true) << r.why;
        EXPECT_EQ(folder_bytes(dir.path()), before) << r.why << ": status wrote something";

        // The reason is the install run's own message.
        const auto message = error_of([&] { install_mods(dir.path()); });
        // The library's install is run in this process and its message is compared in full with
        // what status foretold. This comes last in the row, after the check that the folder is
        // unchanged.
        EXPECT_EQ(doc["failure"]["message"], message) << r.why;
        // The whole error stream is compared, so a second message or a differently worded one
        // would fail here.
        EXPECT_EQ(human.err, "zorva_mod: an install run would fail: " + message + "\n") << r.why;
    }
}

// ---------------------------------------------------------------------------
// restore

TEST_F(DataSet, RestoreLeavesExactlyTheBackupsBytes) {
    // Nothing was installed yet, so there are no backups. The restore has to fail and leave
    // root.rdb alone.
    const auto none = zorva_mod({"restore", utf8(dir.path())});
    EXPECT_EQ(none.status, 1);
    EXPECT_THAT(none.err, HasSubstr("root.rdb.original and root.rdx.original are missing"));
    EXPECT_EQ(read_file(dir / "root.rdb"), game_rdb);

    add_mod("a", 0xa, {0x105, 0x106});
    install_mods(dir.path());
    // If the install had changed nothing, the comparison after the restore would hold without the
    // restore having done anything.
    ASSERT_NE(read_file(dir / "root.rdb"), game_rdb);
    const auto r = zorva_mod({"restore"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "root.rdb"), game_rdb);
    EXPECT_EQ(read_file(dir / "root.rdx"), game_rdx);
    // The backups must survive the restore: they are what the next install run starts from, and
    // what a second restore would need.
    EXPECT_EQ(read_file(dir / "root.rdb.original"), game_rdb);
    EXPECT_EQ(read_file(dir / "root.rdx.original"), game_rdx);
    EXPECT_THAT(r.out, HasSubstr("the next install run installs it again"));
    EXPECT_EQ(json_of(zorva_mod({"status", utf8(dir.path()), "--json"}))["backups"]["state"], "untouched");

    // After a game update the backups are old: refused unless forced.
    const bytes updated = make_rdb({make_game_rdb_entry(0x100, 80)});
    write_file(dir / "root.rdb", updated);
    const auto refused = zorva_mod({"restore", utf8(dir.path())});
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err, HasSubstr("restore --force"));
    EXPECT_EQ(read_file(dir / "root.rdb"), updated);
    EXPECT_EQ(zorva_mod({"restore", utf8(dir.path()), "--force"}).status, 0);
    EXPECT_EQ(read_file(dir / "root.rdb"), game_rdb);
}

// ---------------------------------------------------------------------------
// install state

// Package-index records with the game's own marker (0), not the -1 the
// installer writes.
bytes game_records(const std::vector<std::pair<int, std::uint32_t>>& records) {
    bytes rdx = make_rdx(records);
    // A record is 8 bytes and its marker is bytes 2 and 3, so the loop starts at 2 and goes on by
    // 8. Both bytes are cleared, which turns the -1 that make_rdx writes into 0. Tests use this
    // form to play a package index that came from a game update.
    for (std::size_t at = 2; at < rdx.size(); at += 8) rdx[at] = rdx[at + 1] = 0;
    return rdx;
}

TEST_F(DataSet, StatusTellsWhetherTheIndexFilesAreWhatAnInstallWrites) {
    add_mod("a", 0xa, {0x105});
    add_mod("b", 0xb, {0x106, 0x107});
    // Each look at the state also checks that status left the folder as it was, so every stage
    // below gets that check without repeating it.
    const auto state_of = [&] {
        const auto before = folder_bytes(dir.path());
        const json doc = json_of(zorva_mod({"status", utf8(dir.path()), "--json"}));
        EXPECT_EQ(folder_bytes(dir.path()), before) << "status wrote something";
        return doc;
    };

    EXPECT_EQ(state_of()["install_state"], "not_installed");
    install_mods(dir.path());
    json doc = state_of();
    EXPECT_EQ(doc["install_state"], "up_to_date");
    EXPECT_EQ(doc["problems"], json::array());
    ASSERT_EQ(doc["installed_packages"].size(), 2u);
    // The installed packages are read from the index files, and their numbers go on after the
    // game's last record: a has 3 and b has 4.
    EXPECT_EQ(doc["installed_packages"][0], json({{"number", 3}, {"fdata_hash", 0xa}, {"package", "0x0000000a.fdata"},
                                                   {"package_present", true}, {"descriptions", {"a.zorvamod.json"}}}));
    EXPECT_EQ(doc["installed_packages"][1]["descriptions"], json({"b.zorvamod.json"}));

    // A description changed after the install: the same package index, another archive index.
    write_file(dir / "b.zorvamod.json", description_of(0xb, {0x106}));
    doc = state_of();
    EXPECT_EQ(doc["install_state"], "out_of_date");
    EXPECT_THAT(doc["install_state_reason"].get<std::string>(), HasSubstr("root.rdb is not what an install run would write"));
    ASSERT_EQ(doc["problems"].size(), 1u);
    EXPECT_EQ(doc["problems"][0]["file"], "root.rdb");
    EXPECT_THAT(doc["problems"][0]["next_step"].get<std::string>(), HasSubstr("run the installer"));
    install_mods(dir.path());
    EXPECT_EQ(state_of()["install_state"], "up_to_date");

    // A mod added: the package index differs.
    add_mod("c", 0xc, {0x108});
    EXPECT_EQ(state_of()["install_state"], "out_of_date");
    install_mods(dir.path());
    EXPECT_EQ(state_of()["install_state"], "up_to_date");

    // An installed package deleted, and another description broken: both
    // problems are reported in the one run, each with its file.
    std::filesystem::remove(dir / "0x0000000b.fdata");
    write_file(dir / "c.zorvamod.json", "{\"files\": [");
    doc = state_of();
    EXPECT_EQ(doc["install_state"], "out_of_date");
    ASSERT_EQ(doc["entries_without_package"].size(), 1u);
    EXPECT_EQ(doc["entries_without_package"][0], json({{"name_hash", 0x106}, {"number", 4}, {"package", "0x0000000b.fdata"}}));
    // Two faults lead to three named files: the broken description c, the description b that now
    // lacks its package, and the missing package itself. A status that stopped at the first fault
    // would not name them all.
    std::set<std::string> files_with_problems;
    for (const auto& p : doc["problems"]) {
        files_with_problems.insert(p["file"].get<std::string>());
        EXPECT_FALSE(p["next_step"].get<std::string>().empty()) << p.dump();
    }
    EXPECT_TRUE(files_with_problems.contains("c.zorvamod.json")) << doc["problems"].dump();
    EXPECT_TRUE(files_with_problems.contains("b.zorvamod.json")) << doc["problems"].dump();
    EXPECT_TRUE(files_with_problems.contains("0x0000000b.fdata")) << doc["problems"].dump();
    const auto human = zorva_mod({"status", utf8(dir.path())});
    EXPECT_THAT(human.out, HasSubstr("Installed entries whose package file is missing:"));
    EXPECT_THAT(human.out, HasSubstr("Install state: out_of_date"));

    // A game update.
    write_file(dir / "root.rdb", make_rdb({make_game_rdb_entry(0x100, 80)}));
    EXPECT_EQ(state_of()["install_state"], "game_updated");
}

// A file that a mod supplies but the archive index does not list is never written: no mod wins it.
TEST_F(DataSet, AFileTheIndexDoesNotListWinsNothing) {
    // The one file both mods supply is not in the index. The conflict is still listed, so a player
    // can see it, but with a null winner, and neither mod may claim the file.
    add_mod("a", 0xa, {0x999});
    add_mod("b", 0xb, {0x999});
    const json doc = json_of(zorva_mod({"status", utf8(dir.path()), "--json"}));
    ASSERT_EQ(doc["conflicts"].size(), 1u);
    EXPECT_EQ(doc["conflicts"][0]["in_archive_index"], false);
    EXPECT_TRUE(doc["conflicts"][0]["winner"].is_null());
    for (const auto& m : doc["mods"]) EXPECT_EQ(m["files"][0]["wins"], false) << m.dump();
}

// ---------------------------------------------------------------------------
// disable and enable

TEST_F(DataSet, DisableInstallEnableRoundTrip) {
    add_mod("a", 0xa, {0x105});
    add_mod("b", 0xb, {0x106});
    install_mods(dir.path());
    // The index files with both mods installed. After disabling, installing, enabling and
    // installing again they must come back byte for byte, which shows that nothing of the run in
    // between stays behind.
    const bytes both_rdb = read_file(dir / "root.rdb");
    const bytes both_rdx = read_file(dir / "root.rdx");

    const auto off = zorva_mod({"disable", "a"}, dir.path());
    ASSERT_EQ(off.status, 0) << off.err;
    EXPECT_THAT(off.out, HasSubstr("a: disabled, renamed a.zorvamod.json to a.zorvamod.json.disabled"));
    EXPECT_FALSE(std::filesystem::exists(dir / "a.zorvamod.json"));
    EXPECT_TRUE(std::filesystem::exists(dir / "a.zorvamod.json.disabled"));
    // A disabled description has a name that the install run does not look for. That alone takes
    // the mod out; its package stays where it is.
    EXPECT_EQ(listing(), std::vector<std::string>{"b.zorvamod.json"});
    json doc = json_of(zorva_mod({"status", utf8(dir.path()), "--json"}));
    EXPECT_EQ(doc["disabled"], json({"a.zorvamod.json.disabled"}));
    EXPECT_EQ(doc["install_state"], "out_of_date");
    EXPECT_THAT(zorva_mod({"status"}, dir.path()).out, HasSubstr("Disabled mods (zorva_mod enable NAME puts one back):\n  a.zorvamod.json.disabled"));

    // Installed without it: its record is gone and 0x105 is the game's entry again.
    install_mods(dir.path());
    // The mods are numbered anew by each run, so with a gone b gets number 3 where it had 4. The
    // expected file is the game's records followed by that one record.
    EXPECT_EQ(read_file(dir / "root.rdx"), [&] {
        bytes rdx = game_rdx;
        const bytes b = make_rdx({{3, 0xb}});
        rdx.insert(rdx.end(), b.begin(), b.end());
        return rdx;
    }());
    const json index = json_of(zorva_mod({"list", utf8(dir / "root.rdb"), "--json"}));
    for (const auto& e : index["entries"]) {
        // 0x105 has to be the game's entry again, which in this data set points at no package and
        // so gives null. 0x106 follows b to its new number.
        if (e["name_hash"] == 0x105) {
            EXPECT_TRUE(e["package_number"].is_null()) << e.dump();
        }
        if (e["name_hash"] == 0x106) {
            EXPECT_EQ(e["package_number"], 3) << e.dump();
        }
    }

    // Enabled again, by its description's name; "b" is already enabled.
    const auto on = zorva_mod({"enable", "a.zorvamod.json", "b", "--dataset", utf8(dir.path()), "--json"});
    ASSERT_EQ(on.status, 0) << on.err;
    doc = json_of(on);
    EXPECT_EQ(doc["schema"], 1);
    EXPECT_EQ(doc["mods"][0], json({{"name", "a"}, {"from", "a.zorvamod.json.disabled"}, {"to", "a.zorvamod.json"}, {"changed", true}}));
    EXPECT_EQ(doc["mods"][1]["changed"], false);
    install_mods(dir.path());
    EXPECT_EQ(read_file(dir / "root.rdb"), both_rdb);
    EXPECT_EQ(read_file(dir / "root.rdx"), both_rdx);
}

TEST_F(DataSet, UnknownNamesChangeNothingAndListTheMods) {
    add_mod("a", 0xa, {0x105});
    add_mod("b", 0xb, {0x106});
    ASSERT_EQ(zorva_mod({"disable", "b"}, dir.path()).status, 0);
    const auto before = folder_bytes(dir.path());

    // The first name exists and the second does not. All names are looked up before a file is
    // renamed, so a must keep its name although it comes first.
    const auto r = zorva_mod({"disable", "a", "nope"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("has no mod \"nope\"; the mods there are: a, b (disabled). Nothing was renamed."));
    EXPECT_EQ(folder_bytes(dir.path()), before);

    // Under --json the failure is a document on standard output.
    const auto machine = zorva_mod({"enable", "nope", "--json"}, dir.path());
    EXPECT_EQ(machine.status, 1);
    const json doc = json_of(machine);
    EXPECT_EQ(doc["schema"], 1);
    EXPECT_EQ(doc["error"]["kind"], "missing_file");
    EXPECT_THAT(doc["error"]["message"].get<std::string>(), HasSubstr("the mods there are: a, b (disabled)"));
    EXPECT_EQ(folder_bytes(dir.path()), before);
}

// The order set by name, without renaming a file: status, the order file and
// the install all follow it, and a chosen mod supplies its file whatever it.
TEST_F(DataSet, OrderAndPreferChooseTheWinnersWithoutRenaming) {
    add_mod("a", 0xa, {0x105, 0x106});
    add_mod("b", 0xb, {0x105, 0x106});
    // Sums up a status document in one line: the descriptions in install order, each with "+" if
    // the order file names it, then after each "|" the winner of one conflict, marked if it was
    // chosen with prefer. The conflicts are 0x105 and then 0x106.
    const auto winners = [&] {
        const json doc = json_of(zorva_mod({"status", "--json"}, dir.path()));
        std::string out;
        for (const auto& m : doc["mods"]) out += m["description"].get<std::string>() + (m["ordered"] == true ? "+ " : " ");
        for (const auto& c : doc["conflicts"])
            out += "| " + c["winner"].get<std::string>() + (c["chosen"] == true ? " (chosen) " : " ");
        return out;
    };
    EXPECT_EQ(winners(), "a.zorvamod.json b.zorvamod.json | b.zorvamod.json | b.zorvamod.json ");

    // With b moved to the first place a comes last and wins both files. Both names gain a "+",
    // because the order is written out for the mods there are and not just for the one that moved.
    const auto moved = zorva_mod({"order", "b", "--first", "--dataset", utf8(dir.path())});
    ASSERT_EQ(moved.status, 0) << moved.err;
    EXPECT_THAT(moved.out, HasSubstr("Moved b to the first place.\nThe install order is now:\n  1  b.zorvamod.json\n  2  a.zorvamod.json\n"));
    EXPECT_EQ(winners(), "b.zorvamod.json+ a.zorvamod.json+ | a.zorvamod.json | a.zorvamod.json ");

    // The choice covers this one file. b is still installed first and loses 0x105 to a, but it
    // supplies 0x106.
    ASSERT_EQ(zorva_mod({"prefer", "0x106", "b"}, dir.path()).status, 0);
    EXPECT_EQ(winners(), "b.zorvamod.json+ a.zorvamod.json+ | a.zorvamod.json | b.zorvamod.json (chosen) ");
    EXPECT_THAT(zorva_mod({"status"}, dir.path()).out, HasSubstr("b.zorvamod.json (chosen)"));
    install_mods(dir.path());
    const json index = json_of(zorva_mod({"list", utf8(dir / "root.rdb"), "--json"}));
    // The numbers follow the install order and not the winners, so the two entries show both
    // rules: 0x105 points at a, the last mod, and 0x106 at b, the chosen one, although b's number
    // is the lower.
    for (const auto& e : index["entries"]) {
        // b is number 3 (first), a number 4.
        if (e["name_hash"] == 0x105) {
            EXPECT_EQ(e["package_number"], 4) << e.dump();
        }
        if (e["name_hash"] == 0x106) {
            EXPECT_EQ(e["package_number"], 3) << e.dump();
        }
    }

    const json shown = json_of(zorva_mod({"order", utf8(dir.path()), "--json"}));
    EXPECT_EQ(shown["order_file"], "zorva_mod_order.txt");
    EXPECT_EQ(shown["mods"][0], json({{"position", 1}, {"description", "b.zorvamod.json"}, {"listed", true}}));
    EXPECT_EQ(shown["chosen"], json::parse(R"([{"name_hash": 262, "mod": "b.zorvamod.json"}])"));

    // Resetting the order leaves the choice for 0x106 in place, as the "(chosen)" in the next line
    // shows. The choice is taken back separately below, and there the name hash is given in
    // decimal: 262 is 0x106.
    const json reset = json_of(zorva_mod({"order", "--reset", "--json"}, dir.path()));
    EXPECT_EQ(reset["changed"], true);
    EXPECT_EQ(winners(), "a.zorvamod.json b.zorvamod.json | b.zorvamod.json | b.zorvamod.json (chosen) ");
    ASSERT_EQ(zorva_mod({"prefer", "262", "--clear"}, dir.path()).status, 0);
    EXPECT_EQ(winners(), "a.zorvamod.json b.zorvamod.json | b.zorvamod.json | b.zorvamod.json ");

    // Usage: a mod named without a move, a move without a mod, a choice without a mod.
    const auto before = folder_bytes(dir.path());
    // These three are refused for how the command line is put together and give exit code 2. The
    // unknown name after them is well formed and fails with 1 because of what the folder holds.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"order", "a", "--dataset", "."},
                                                 std::vector<std::string>{"order", "--first"},
                                                 std::vector<std::string>{"prefer", "0x105"}})
        EXPECT_EQ(zorva_mod(args, dir.path()).status, 2) << testing::PrintToString(args);
    const auto unknown = zorva_mod({"order", "nope", "--last"}, dir.path());
    EXPECT_EQ(unknown.status, 1);
    EXPECT_THAT(unknown.err, HasSubstr("has no mod \"nope\"; the mods there are: a.zorvamod.json, b.zorvamod.json."));
    EXPECT_EQ(folder_bytes(dir.path()), before);
}

// ---------------------------------------------------------------------------
// adopt-update

TEST_F(DataSet, AdoptUpdateMakesTheUpdatedFilesTheOriginals) {
    add_mod("a", 0xa, {0x105});
    install_mods(dir.path());

    // Nothing was updated: refused.
    auto before = folder_bytes(dir.path());
    auto r = zorva_mod({"adopt-update", utf8(dir.path())});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("no game update happened"));
    EXPECT_EQ(folder_bytes(dir.path()), before);

    // The game is updated: both index files replaced by the game's new ones.
    std::vector<bytes> entries;
    // The updated index has 18 entries, 0x100 to 0x111, of other sizes than before, so offsets as
    // well as contents differ from the backup.
    for (std::uint32_t h = 0x100; h < 0x112; ++h) entries.push_back(make_game_rdb_entry(h, 60 + h % 3));
    const bytes new_rdb = make_rdb(entries);
    // The game's own new record takes number 3, the number the mod had. Its marker is 0, so it is
    // not taken for the record the installer left. After the update is adopted the mod has to move
    // on to number 4.
    const bytes new_rdx = game_records({{0, 0x1111}, {1, 0x2222}, {2, 0x3333}, {3, 0x4444}});
    write_file(dir / "root.rdb", new_rdb);
    write_file(dir / "root.rdx", new_rdx);
    EXPECT_EQ(json_of(zorva_mod({"status", utf8(dir.path()), "--json"}))["install_state"], "game_updated");

    r = zorva_mod({"adopt-update", "--json"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const json doc = json_of(r);
    EXPECT_EQ(doc["schema"], 1);
    EXPECT_EQ(doc["adopted"][0]["file"], "root.rdb");
    EXPECT_EQ(doc["adopted"][0]["was"], "updated");
    // The updated files become the backups, and the files the game reads stay as the update left
    // them. Adopting does not install the mods again; that is left to the next install run.
    EXPECT_EQ(read_file(dir / "root.rdb.original"), new_rdb);
    EXPECT_EQ(read_file(dir / "root.rdx.original"), new_rdx);
    EXPECT_EQ(read_file(dir / "root.rdb"), new_rdb);
    EXPECT_EQ(read_file(dir / "root.rdx"), new_rdx);
    // Adopting replaces files by way of temporary ones whose names begin with a dot. None may be
    // left in the game's folder.
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        EXPECT_FALSE(utf8(e.path().filename()).starts_with(".")) << "left behind: " << utf8(e.path().filename());

    // The mods install over the updated game, numbered after its records.
    // Index files that are their backups, mods beside them: none is installed.
    EXPECT_EQ(json_of(zorva_mod({"status", utf8(dir.path()), "--json"}))["install_state"], "not_installed");
    install_mods(dir.path());
    const json after = json_of(zorva_mod({"status", utf8(dir.path()), "--json"}));
    EXPECT_EQ(after["install_state"], "up_to_date");
    EXPECT_EQ(after["mods"][0]["number"], 4);
    // What was installed, from the install record.
    EXPECT_EQ(after["install_record"]["state"], "present");
    EXPECT_EQ(after["install_record"]["mods"][0]["package_number"], 4);
    EXPECT_EQ(after["installed_packages"][0]["number"], 4);
    // A record that cannot be trusted is named, and the state judged by form.
    write_file(dir / std::string(install_record_filename), "{}");
    const json untrusted = json_of(zorva_mod({"status", utf8(dir.path()), "--json"}));
    EXPECT_EQ(untrusted["install_record"]["state"], "untrusted");
    EXPECT_THAT(untrusted["install_record"]["problem"].get<std::string>(), HasSubstr("has no \"schema\""));
    EXPECT_EQ(untrusted["install_state"], "up_to_date");
}

TEST_F(DataSet, AdoptUpdateRefusesIndexFilesThatHoldInstalledMods) {
    add_mod("a", 0xa, {0x105});
    install_mods(dir.path());
    const bytes installed_rdb = read_file(dir / "root.rdb");
    const bytes installed_rdx = read_file(dir / "root.rdx");
    bytes updated_rdb = installed_rdb;
    // Flipping one header byte makes the file differ from what the install wrote, so it looks
    // updated. The entries are untouched, so the mod's entry for 0x105 is still at offset 336: 32
    // bytes of header and 304 bytes for the five filled entries before it.
    updated_rdb[0] ^= 0xff;  // the update changed the file's header; the mod's entry is still in it

    struct row {
        const char* why;
        bytes rdb, rdx;
        const char* message;
    };
    // Each row is an update that did not replace everything the installer wrote. Adopting any of
    // them would make a file with a mod's entry or record into the "original", and a later restore
    // would put the mod back and not the game's file.
    const row rows[] = {
        {"root.rdx still has the installer's record", updated_rdb, installed_rdx,
         "root.rdb: the entry at offset 336 (name hash 0x00000105) points at package number 3, which the installer appended"},
        {"root.rdb still has an entry pointing at the installer's package", updated_rdb,
         game_records({{0, 0x1111}, {1, 0x2222}, {2, 0x3333}}),
         "root.rdb: the entry at offset 336 (name hash 0x00000105) points at package number 3, which the installer appended"},
        {"root.rdx changed, and still has the installer's record", updated_rdb,
         [&] {
             bytes rdx = installed_rdx;
             // Byte 2 belongs to the first record's marker. The change makes root.rdx count as
             // updated while the installer's record still stands at its end, so the refusal has to
             // name that record.
             rdx[2] = 0;  // the game's own first record changed
             return rdx;
         }(),
         "root.rdx holds the record the installer appended on"},
    };
    for (const auto& r : rows) {
        write_file(dir / "root.rdb", r.rdb);
        write_file(dir / "root.rdx", r.rdx);
        const auto before = folder_bytes(dir.path());
        const auto result = zorva_mod({"adopt-update", utf8(dir.path()), "--json"});
        EXPECT_EQ(result.status, 1) << r.why;
        const json doc = json_of(result);
        EXPECT_EQ(doc["error"]["kind"], "game_updated") << r.why;
        EXPECT_THAT(doc["error"]["message"].get<std::string>(), HasSubstr(r.message)) << r.why;
        EXPECT_EQ(folder_bytes(dir.path()), before) << r.why;
        // The backups must still be the bytes the game shipped, since they are the last copy
        // without the mod's changes.
        EXPECT_EQ(read_file(dir / "root.rdb.original"), game_rdb) << r.why;
    }
}

// ---------------------------------------------------------------------------
// status says first what matters

std::vector<std::string> lines_of(const std::string& text) {
    // The line end closes a line and starts none, so "a\nb\n" gives two lines and not a third,
    // empty one. Empty lines in between are kept, so the places of the first four lines can be
    // relied on. A last line without a line end is taken too, and empty text gives no line.
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = text.find('\n', at);
        lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return lines;
}

// The state, the verdict, the problems' count and the one next step are the
// first four lines, in the states players meet; the JSON's next_step is the
// same step.
TEST_F(DataSet, StatusSaysTheStateTheVerdictAndTheNextStepFirst) {
    struct row {
        const char* why;
        std::function<void()> arrange;
        const char* state;
        const char* verdict;
        const char* next_step;
    };
    const row rows[] = {
        {"installed, nothing changed since", [] {}, "up_to_date", "an install run would succeed and change nothing",
         "none: nothing is to be done"},
        {"a mod added since the install", [&] { add_mod("c", 0xc, {0x107}); }, "out_of_date",
         "an install run would succeed: it would write root.rdb and root.rdx with 3 mods",
         "run the installer (zorva_mod_insert_into_rdb)"},
        {"the game updated root.rdx, and a mod lacks a file",
         [&] {
             // This row has two faults at once: the game updated its package index, and a's
             // package is rewritten with 0x105 alone although its description also lists 0x106.
             // Only one next step is shown, and the update has to come first.
             write_file(dir / "root.rdx", game_records({{0, 0x1111}, {1, 0x2222}, {2, 0x3333}, {3, 0x4444}}));
             write_fdata(append_to_fdata(create_empty_fdata(), to_bytes("x"), make_metadata(0x105, g1t)), 0xa,
                         dir.path());
         },
         "game_updated", "an install run would FAIL", "run \"zorva_mod adopt-update\""},
        {"a backup is gone", [&] { std::filesystem::remove(dir / "root.rdx.original"); }, "backup_problem",
         "an install run would FAIL", "put root.rdx.original back"},
        {"a mod's package is gone", [&] { std::filesystem::remove(dir / "0x0000000b.fdata"); }, "out_of_date",
         "an install run would FAIL", "put the mod's package file beside its description"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.why);
        // Each row starts from an emptied folder in which a and b are installed, so the row's own
        // change is the only thing that differs from an up-to-date data set.
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) std::filesystem::remove_all(e.path());
        write_file(dir / "root.rdb", game_rdb);
        write_file(dir / "root.rdx", game_rdx);
        add_mod("a", 0xa, {0x105, 0x106});
        add_mod("b", 0xb, {0x107});
        install_mods(dir.path());
        r.arrange();
        const auto text = zorva_mod({"status"}, dir.path());
        const auto lines = lines_of(text.out);
        ASSERT_GE(lines.size(), 4u) << text.out;
        // "Install state: " is 15 characters long, so the state's word begins at index 15. The
        // search from there finds the space after it, and whatever explanation follows on the line
        // is left out of the comparison.
        EXPECT_EQ(lines[0].substr(0, lines[0].find(' ', 15)), std::string("Install state: ") + r.state);
        EXPECT_THAT(lines[1], HasSubstr(std::string("Verdict: ") + r.verdict));
        EXPECT_TRUE(lines[2].starts_with("Problems: "));
        EXPECT_THAT(lines[3], HasSubstr(std::string("Next step: ") + r.next_step));
        const json doc = json_of(zorva_mod({"status", "--json"}, dir.path()));
        EXPECT_EQ(doc["install_state"], r.state);
        // Where nothing is to be done the document has null and the text has a sentence. Otherwise
        // the line must be the document's step word for word, so the two outputs cannot drift
        // apart.
        if (doc["next_step"].is_string()) {
            EXPECT_EQ("Next step: " + doc["next_step"].get<std::string>(), lines[3]);
        } else {
            EXPECT_EQ(lines[3], "Next step: none: nothing is to be done");
        }
        for (const auto& p : doc["problems"]) EXPECT_TRUE(p["blocking"].is_boolean());
    }
}

// The files the archive index does not list are counted unless --all asks
// for them; a problem names its mod once.
TEST_F(DataSet, StatusFoldsTheUnlistedFilesAndNamesAModOnce) {
    std::vector<std::uint32_t> unknown;
    // These are 32 hashes, 0x900 to 0x91f, none of them in the index. The listed 0x105 is added to
    // them so that the count of 32 shows it was left out.
    for (std::uint32_t h = 0x900; h < 0x920; ++h) unknown.push_back(h);
    unknown.push_back(0x105);
    add_mod("many", 0xa, unknown);
    add_mod("part", 0xb, {0x106, 0x107});
    // Rewrites b's package with 0x106 alone, while its description still lists 0x106 and 0x107.
    // One of the two files is then missing from the package.
    write_fdata(append_to_fdata(create_empty_fdata(), to_bytes("x"), make_metadata(0x106, g1t)), 0xb, dir.path());
    const auto folded = zorva_mod({"status"}, dir.path());
    EXPECT_THAT(folded.out, HasSubstr("Files the archive index does not list: 32 (the install run ignores them; "
                                      "zorva_mod status --all lists them)"));
    EXPECT_THAT(folded.out, Not(HasSubstr("0x0000091f")));
    const auto all = zorva_mod({"status", "--all"}, dir.path());
    EXPECT_THAT(all.out, HasSubstr("0x0000091f"));
    EXPECT_THAT(folded.out, HasSubstr("  part.zorvamod.json: files missing from its package: 1 of the 2 files"));
    EXPECT_THAT(folded.out, Not(HasSubstr("part.zorvamod.json: part.zorvamod.json")));
}

#ifndef _WIN32
// Each name is escaped on its own: a description whose name holds line ends
// makes no line of its own, wherever status prints it (tables, problems,
// disabled mods, notes).
TEST_F(DataSet, StatusPrintsNoLineANameMakes) {
    // If the name were printed as it is, its middle part would be a complete line of the same form
    // as the state line that status prints first.
    const std::string fake = "z\nInstall state: up_to_date (all good)\n";
    add_mod(fake, 0xa, {0x105});
    add_mod("b", 0xb, {0x105});
    // Two more files with such names, for the other places where status prints one: a description
    // with a wrong ending, which is passed over with a note, and a disabled mod.
    write_file(dir / (fake + ".zorvamod.json.txt"), description_of(0xc, {0x106}));
    write_file(dir / (fake + "2.zorvamod.json.disabled"), description_of(0xd, {0x107}));
    const auto r = zorva_mod({"status", "--all"}, dir.path());
    const auto lines = lines_of(r.out);
    ASSERT_FALSE(lines.empty());
    // One line of this form is the real one. Each place that let a name's line ends through would
    // add another to the count.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("Install state: "); }),
              1)
        << r.out;
    EXPECT_THAT(r.out, HasSubstr("z\\x0aInstall state: up_to_date (all good)\\x0a.zorvamod.json"));
}
#endif

// A mod manager lists every mod with its state and its conflicts from the
// documented fields of status --json alone: after an install, with a mod
// disabled since, and after a restore.
TEST_F(DataSet, AManagerReadsEveryModsStateFromStatus) {
    add_mod("a", 0xa, {0x105, 0x106});
    add_mod("b", 0xb, {0x105});
    add_mod("c", 0xc, {0x107});
    // What a manager would keep for one mod, filled from the status document alone. The defaulted
    // comparison covers every member, so one comparison of maps checks all mods at once.
    struct mod_view {
        bool enabled = false, installed = false;
        // Kept as JSON because a disabled mod has no place in the install order, and its position
        // is then null and not a number.
        json position;
        std::set<std::uint32_t> wins;
        std::set<std::pair<std::uint32_t, std::string>> loses;
        bool operator==(const mod_view&) const = default;
    };
    const auto read = [&] {
        const json doc = json_of(zorva_mod({"status", utf8(dir.path()), "--json"}));
        std::map<std::string, mod_view> mods;
        // Enabled and disabled mods come in two lists with the same members. Reading both with one
        // loop also tests that a manager needs no separate code for them.
        for (const auto* list : {&doc["mods"], &doc["disabled_mods"]}) {
            for (const auto& m : *list) {
                mod_view v;
                v.enabled = m["enabled"].get<bool>();
                v.installed = m["installed"].get<bool>();
                v.position = m["position"];
                for (const auto& w : m["wins"]) v.wins.insert(w.get<std::uint32_t>());
                for (const auto& l : m["loses"])
                    v.loses.insert({l["name_hash"].get<std::uint32_t>(), l["winner"].get<std::string>()});
                EXPECT_TRUE(m["fdata_hash"].is_number()) << m.dump();
                EXPECT_FALSE(m["files"].empty()) << m.dump();
                mods[m["description"]] = v;
            }
        }
        return mods;
    };
    EXPECT_EQ(zorva_mod({"install", utf8(dir.path())}).status, 0);
    // "wins" and "loses" speak of contested files. a supplies 0x106 alone and that hash appears in
    // neither set, while 0x105 is lost to b, the later mod.
    std::map<std::string, mod_view> expected{
        {"a.zorvamod.json", {true, true, 1, {}, {{0x105, "b.zorvamod.json"}}}},
        {"b.zorvamod.json", {true, true, 2, {0x105}, {}}},
        {"c.zorvamod.json", {true, true, 3, {}, {}}},
    };
    EXPECT_EQ(read(), expected);

    ASSERT_EQ(zorva_mod({"disable", "c", "--dataset", utf8(dir.path())}).status, 0);
    // Disabling renames the description, so the mod is found under another key afterwards. It
    // stays marked as installed, because the index files still point at its package until the next
    // install run.
    expected.erase("c.zorvamod.json");
    expected["c.zorvamod.json.disabled"] = {false, true, nullptr, {}, {}};  // installed until the next run
    EXPECT_EQ(read(), expected);
    EXPECT_EQ(zorva_mod({"install", utf8(dir.path())}).status, 0);
    expected["c.zorvamod.json.disabled"].installed = false;
    EXPECT_EQ(read(), expected);

    ASSERT_EQ(zorva_mod({"restore", utf8(dir.path())}).status, 0);
    // A restore takes every mod out of the index files and touches no description. Positions, wins
    // and losses tell what the next install run would do, so they stay as they were.
    for (auto& [name, v] : expected) v.installed = false;
    EXPECT_EQ(read(), expected);
}

// What install and restore wrote, or that nothing was to do; the notes of
// what the install run passed over; one form of "dataset" everywhere.
TEST_F(DataSet, InstallAndRestoreSayWhatTheyChanged) {
    add_mod("a", 0xa, {0x105});
    // The extra ".txt" is the ending an editor may add. The install run does not take the file as
    // a description, but it has to say so in a note, or the player would look in vain for the mod.
    write_file(dir / "b.zorvamod.json.txt", description_of(0xb, {0x106}));
    auto doc = json_of(zorva_mod({"install", "--json"}, dir.path()));
    // The comparison is on order as well: the two backups come before the install record and the
    // index files. The backups appear only in this first run, because they are made once and kept.
    EXPECT_EQ(doc["written"], json({"root.rdx.original", "root.rdb.original", std::string(install_record_filename),
                                    "root.rdx", "root.rdb"}));
    ASSERT_EQ(doc["notes"].size(), 1u) << doc.dump();
    EXPECT_EQ(doc["notes"][0]["kind"], "description_name");
    EXPECT_EQ(doc["notes"][0]["file"], "b.zorvamod.json.txt");
    // The command runs with the folder as its working directory and no folder argument, so nothing
    // on the command line gives this path. The document has to resolve it by itself.
    const std::string absolute = utf8(std::filesystem::absolute(dir.path()).lexically_normal());
    EXPECT_EQ(doc["dataset"], absolute);
    // The second run finds everything as it would write it. It reports no file at all, not even
    // the install record.
    doc = json_of(zorva_mod({"install", "--json"}, dir.path()));
    EXPECT_EQ(doc["changed"], false);
    EXPECT_EQ(doc["written"], json::array());
    EXPECT_EQ(json_of(zorva_mod({"status", "--json"}, dir.path()))["dataset"], absolute);

    doc = json_of(zorva_mod({"restore", "--json"}, dir.path()));
    EXPECT_EQ(doc["changed"], true);
    EXPECT_EQ(doc["written"], json({"root.rdb", "root.rdx"}));
    // The index files already equal the backups, so there is nothing to write. That is a success
    // with "changed" false and not an error.
    doc = json_of(zorva_mod({"restore", "--json"}, dir.path()));
    EXPECT_EQ(doc["changed"], false);
    EXPECT_EQ(doc["written"], json::array());
    EXPECT_EQ(read_file(dir / "root.rdb"), game_rdb);
}

// Every refusal that concerns a file names it in error.file, without its
// folder; a folder that does not exist is a missing file, not a usage error.
TEST_F(DataSet, ErrorsNameTheFileTheyConcern) {
    add_mod("a", 0xa, {0x105});
    install_mods(dir.path());
    const auto folder = utf8(dir.path());
    // Runs a command that has to be refused and gives the "error" member of its document. Within
    // this test it stands in front of the helper of the same name that takes a function.
    const auto error_of = [&](const std::vector<std::string>& args) {
        const auto r = zorva_mod(args);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        return json_of(r)["error"];
    };
    auto e = error_of({"adopt-update", folder, "--json"});
    EXPECT_EQ(e["file"], "root.rdb");

    // The name that disable would rename the description to is taken. The error names that file
    // and not the mod's description, since it is the one in the way.
    write_file(dir / "a.zorvamod.json.disabled", "{}");
    e = error_of({"disable", "a", "--dataset", folder, "--json"});
    EXPECT_EQ(e["kind"], "already_exists");
    EXPECT_EQ(e["file"], "a.zorvamod.json.disabled");
    std::filesystem::remove(dir / "a.zorvamod.json.disabled");
    e = error_of({"enable", "nothing", "--dataset", folder, "--json"});
    EXPECT_EQ(e["kind"], "missing_file");
    // No such file exists. The error names the one that enable looked for, built from the given
    // name and the ending of a disabled description.
    EXPECT_EQ(e["file"], "nothing.zorvamod.json.disabled");

    // After an update, restore advises adopting it; --force only to undo it.
    write_file(dir / "root.rdb", make_rdb({make_game_rdb_entry(0x100, 80)}));
    e = error_of({"restore", folder, "--json"});
    EXPECT_EQ(e["kind"], "game_updated");
    EXPECT_EQ(e["file"], "root.rdb");
    // After an update the usual way on is to adopt it, so that step has to be named first. Going
    // back with --force undoes the game's update and is offered only as a second choice.
    const std::string step = e["next_step"];
    EXPECT_TRUE(step.starts_with("run \"zorva_mod adopt-update\"")) << step;
    EXPECT_THAT(step, HasSubstr("only to undo the update on purpose, run \"zorva_mod restore --force\""));

    e = error_of({"status", utf8(dir / "no-such-folder"), "--json"});
    EXPECT_EQ(e["kind"], "missing_file");
    EXPECT_EQ(e["file"], "no-such-folder");
}

// ---------------------------------------------------------------------------
// failures

TEST(Failures, AFolderThatIsNotADataSetIsNamedByItsAbsolutePath) {
    temp_folder dir;
    // A description alone does not make a data set; it takes an index file or its backup. Someone
    // who ran the command in a folder of mods would be in this position.
    write_file(dir / "a.zorvamod.json", "{}");
    // The working directory that the child asks for has its symbolic links resolved. The temporary
    // folder may be reached through one, so the expected path is resolved the same way.
    const auto absolute = utf8(std::filesystem::weakly_canonical(dir.path()));
    for (const auto& command : {"status", "restore", "adopt-update"}) {
        const auto r = zorva_mod({command}, dir.path());
        EXPECT_EQ(r.status, 1) << command;
        const std::string message = absolute + " is not a data set: it has neither root.rdb nor root.rdb.original";
        const std::string next_step =
            "run it in the game's data folder (the one that holds root.rdb and root.rdx), or name that folder";
        EXPECT_EQ(r.err, "zorva_mod: " + message + "\n  next step: " + next_step + "\n") << command;
        const json doc = json_of(zorva_mod({command, "--json"}, dir.path()));
        // The whole document is compared, so no further member may appear. "file" is null because
        // the message concerns the folder and no single file in it.
        EXPECT_EQ(doc, json({{"schema", 1},
                             {"error",
                              {{"kind", "missing_file"}, {"message", message}, {"file", nullptr}, {"next_step", next_step}}}}))
            << command;
    }
}


// One fault has one kind whichever command meets it: a file that is no
// package, read by list and by unpack.
TEST(Failures, OneFaultHasOneKindInEveryCommand) {
    temp_folder dir;
    // A web page saved under the package's name, as a failed download leaves it. The name is that
    // of a package, so the fault can only be found in the content.
    write_file(dir / "0x00001234.fdata", to_bytes("<html>the download failed</html>"));
    const auto package = utf8(dir / "0x00001234.fdata");
    // Both commands are held to the same kind, file name and next step, so a manager can handle
    // the error without knowing which command gave it.
    for (const auto& args : std::vector<std::vector<std::string>>{{"list", package, "--json"},
                                                                  {"unpack", package, utf8(dir / "out"), "--json"}}) {
        const auto r = zorva_mod(args);
        EXPECT_EQ(r.status, 1) << args[0];
        const json doc = json_of(r);
        EXPECT_EQ(doc["error"]["kind"], "damaged_file") << args[0];
        EXPECT_EQ(doc["error"]["file"], "0x00001234.fdata") << args[0];
        EXPECT_THAT(doc["error"]["next_step"].get<std::string>(), HasSubstr("download the mod again")) << args[0];
    }
}

// ---------------------------------------------------------------------------
// unpack and pack

bytes zlib_stream(const bytes& data) {
    // compressBound gives a size that is enough whatever the data is. compress2 then sets size to
    // the length it used, and the buffer is cut to it, because the bytes after the stream's end
    // would otherwise count as part of the chunk.
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    bytes out(size);
    if (compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), 9) != Z_OK)
        throw std::runtime_error("compress2 failed");
    out.resize(size);
    return out;
}

// A compressed package entry: the content in chunks of at most `piece`
// bytes, each one zlib stream, with bytes that readers skip set to 0x42.
bytes compressed_entry(const bytes& content, std::uint32_t name_hash, std::uint32_t tkid_hash, const bytes& metadata,
                       std::size_t piece) {
    return make_compressed_package_entry(content, name_hash, tkid_hash, metadata, piece, zlib_stream, 0x42);
}

// An entry as a reader gets it, without how it was packed. The content is the inflated one, so a
// compressed entry and a stored one with the same bytes compare equal, which the unpack and pack
// test depends on.
struct read_back {
    std::uint32_t name_hash, tkid_hash;
    bytes content, metadata;
    bool operator==(const read_back&) const = default;
};

// Walks the package for the entries' offsets and reads each entry whole at its offset. The entries
// stay in package order, so comparing two results also compares the order.
std::vector<read_back> entries_of(const std::filesystem::path& package) {
    std::vector<read_back> out;
    const auto source = open_file_source(package);
    walk_package(*source, [&](const package_entry_info& e) {
        auto f = read_fdata_entry(*source, e.offset);
        out.push_back({e.header.name_hash, e.header.tkid_hash, std::move(f.unc_data), std::move(f.f_metadata)});
    });
    return out;
}

TEST_F(DataSet, UnpackThenPackKeepsContentAndMetadata) {
    // The letters repeat every 10 bytes and shift by one every 7000, so the text compresses well
    // and yet differs from one part to the next. Chunks read in the wrong order would show. With
    // pieces of 30000 bytes the 70000 bytes make chunks of 30000, 30000 and 10000.
    bytes text(70000);
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<std::uint8_t>("zorva mod "[i % 10] + i / 7000);
    // Stored with metadata; compressed in three chunks with metadata; the same
    // name again; an "oid" (two type hashes); a type the table does not know.
    bytes fdata = append_to_fdata(create_empty_fdata(), to_bytes("stored"), make_metadata(0x104, g1t, 0, {1, 2, 3}));
    fdata.resize(fdata.size() + 1, 0);  // the next entry starts off the 4-byte stride: still found after fill
    fdata.resize(fdata.size() + 3, 0);
    const bytes packed_entry = compressed_entry(text, 0x105, g1t, {9, 8, 7, 6}, 30000);
    fdata.insert(fdata.end(), packed_entry.begin(), packed_entry.end());
    fdata = append_to_fdata(fdata, to_bytes("same name"), make_metadata(0x104, g1t));
    fdata = append_to_fdata(fdata, to_bytes("an oid"), make_metadata(0x107, 448006888u, 0, {0xee}));
    fdata = append_to_fdata(fdata, to_bytes("unknown type"), make_metadata(0x999, 0x7777));
    write_file(dir / "0x00000abc.fdata", fdata);
    const auto original = entries_of(dir / "0x00000abc.fdata");
    ASSERT_EQ(original.size(), 5u);
    ASSERT_EQ(original[1].content, text);

    const auto listed = json_of(zorva_mod({"list", utf8(dir / "0x00000abc.fdata"), "--json"}));
    ASSERT_EQ(listed["entries"].size(), 5u);
    EXPECT_EQ(listed["kind"], "package");
    EXPECT_EQ(listed["entries"][1]["compressed"], true);
    EXPECT_EQ(listed["entries"][0]["compressed"], false);
    EXPECT_EQ(listed["entries"][1]["metadata_size"], 4);

    const auto unpacked = zorva_mod({"unpack", utf8(dir / "0x00000abc.fdata"), utf8(dir / "mymod"), "--json"});
    ASSERT_EQ(unpacked.status, 0) << unpacked.err;
    std::vector<std::string> names;
    const json unpacked_doc = json_of(unpacked);
    for (const auto& f : unpacked_doc["files"]) names.push_back(f["file"]);
    // The second file of name hash 0x104 gets ".1" before its extension, so neither overwrites the
    // other. The type that the table does not know becomes the extension "0x7777", from which pack
    // reads the type hash back.
    EXPECT_EQ(names, (std::vector<std::string>{"0x00000104.g1t", "0x00000105.g1t", "0x00000104.1.g1t",
                                                "0x00000107.oid", "0x00000999.0x7777"}));
    EXPECT_EQ(read_file(dir / "mymod" / "0x00000105.g1t"), text);
    EXPECT_EQ(read_file(dir / "mymod" / "0x00000104.1.g1t"), to_bytes("same name"));
    const json manifest = json::parse(text_of(dir / "mymod" / "manifest.json"));
    // The metadata bytes 9, 8, 7, 6 in base64. The first three give "CQgH", and the last one gives
    // "Bg" with two fill characters.
    EXPECT_EQ(manifest["files"][1]["f_extradata"], "CQgHBg==");
    EXPECT_EQ(manifest["files"][1]["offset"], listed["entries"][1]["offset"]);

    // Unpacking again over the same folder is refused.
    const auto again = zorva_mod({"unpack", utf8(dir / "0x00000abc.fdata"), utf8(dir / "mymod")});
    EXPECT_EQ(again.status, 1);
    EXPECT_THAT(again.err, HasSubstr("already exists; nothing was written (--force replaces it)"));

    // Two files of name hash 0x104: pack refuses to lose one of them.
    const auto refused = zorva_mod({"pack", utf8(dir / "mymod"), "--hash", "0xdef", "--dataset", utf8(dir.path()), "--out", utf8(dir.path())});
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err, HasSubstr("0x00000104.1.g1t both have name hash 0x00000104"));
    EXPECT_FALSE(std::filesystem::exists(dir / "0x00000def.fdata"));
    // The file and its place in the manifest are removed together. A manifest that still listed it
    // would make pack warn of a missing file, and the count of warnings below would be off.
    std::filesystem::remove(dir / "mymod" / "0x00000104.1.g1t");
    json trimmed = manifest;
    trimmed["files"].erase(2);
    write_file(dir / "mymod" / "manifest.json", trimmed.dump());

    const auto packed = zorva_mod({"pack", utf8(dir / "mymod"), "--hash", "0xdef", "--dataset", utf8(dir.path()), "--out", utf8(dir.path()), "--json"});
    ASSERT_EQ(packed.status, 0) << packed.err;
    const json packed_doc = json_of(packed);
    EXPECT_EQ(packed_doc["schema"], 1);
    EXPECT_EQ(packed_doc["package_size"], std::filesystem::file_size(dir / "0x00000def.fdata"));
    // The rebuilt package must equal the original without its third entry, in the same order, with
    // content, type and metadata kept. The entry that was compressed is stored now and still
    // compares equal, because entries_of gives inflated content.
    auto expected = original;
    expected.erase(expected.begin() + 2);
    const auto rebuilt = entries_of(dir / "0x00000def.fdata");
    EXPECT_EQ(rebuilt, expected);
    const json relisted = json_of(zorva_mod({"list", utf8(dir / "0x00000def.fdata"), "--json"}));
    ASSERT_EQ(relisted["entries"].size(), 4u);
    for (const auto& e : relisted["entries"]) EXPECT_EQ(e["compressed"], false);  // the builder stores
    // The compressed entry is stored now, and pack says by how much it grew.
    const std::int64_t larger = static_cast<std::int64_t>(text.size()) - static_cast<std::int64_t>(listed["entries"][1]["cmp_size"]);
    ASSERT_FALSE(packed_doc["stored_uncompressed"].is_null());
    EXPECT_EQ(packed_doc["stored_uncompressed"]["files"], 1);
    EXPECT_EQ(packed_doc["stored_uncompressed"]["bytes_larger"], larger);
    EXPECT_THAT(packed.err, HasSubstr("zorva_mod: warning: 1 file was compressed in the unpacked package; the new package "
                                      "stores it uncompressed: 70000 bytes instead of " +
                                      std::to_string(listed["entries"][1]["cmp_size"].get<std::uint64_t>()) + " (" +
                                      std::to_string(larger) + " bytes larger)"));
    EXPECT_THAT(packed.err, HasSubstr("does not list name hash 0x00000999; the installer will ignore this file"));
    // One warning each for the file that is no longer compressed, the three entries whose extra
    // data cannot be told, and 0x999, which the index does not list.
    ASSERT_EQ(packed_doc["warnings"].size(), 3u);
    // The three game entries are not of the built form: one warning names them all.
    EXPECT_EQ(packed_doc["warnings"][1], "the archive index's entries for 3 files have a form whose extra data cannot be "
                                         "told; the description gives none for them (manifest.json can give it as "
                                         "r_extradata): 0x00000104.g1t, 0x00000105.g1t, 0x00000107.oid");

    // The description lists every file; the archive index gave string sizes.
    const auto description = read_decode_mod_json(dir / "mymod.zorvamod.json");
    EXPECT_EQ(description.fdata_hash, std::optional<listed_value>(0xdef));
    ASSERT_EQ(description.files.size(), 4u);
    // The files come in the package's order, 0x104, 0x105, 0x107 and 0x999. The string size 7 is
    // taken from the game's entry; where there is no entry it is 0.
    EXPECT_EQ(description.files[0].string_size, std::optional<listed_value>(7));  // 0x104 is in the game's index
    EXPECT_EQ(description.files[3].string_size, std::optional<listed_value>(0));  // 0x999 is not
    EXPECT_EQ(description.files[3].tkid_hash, std::optional<listed_value>(0x7777));  // from the name's "0x7777"
    EXPECT_EQ(description.files[2].tkid_hash, std::optional<listed_value>(448006888u));
}

TEST_F(DataSet, StoredPackageRoundTripsByteForByte) {
    bytes fdata = create_empty_fdata();
    fdata = append_to_fdata(fdata, to_bytes("stored"), make_metadata(0x104, g1t, 0, {1, 2, 3}));
    // 3 << 20 is 3 MiB of one byte, large enough that its content is not copied in one go. The
    // next entry has no content at all but does have metadata, so both ends of the size range are
    // covered.
    fdata = append_to_fdata(fdata, bytes(3 << 20, 0x61), make_metadata(0x105, g1t));  // several copy pieces
    fdata = append_to_fdata(fdata, to_bytes(""), make_metadata(0x106, 448006888u, 0, {0xee}));
    fdata = append_to_fdata(fdata, to_bytes("unknown type"), make_metadata(0x999, 0x7777, 0, {4, 5, 6, 7, 8}));
    write_file(dir / "0x00000abc.fdata", fdata);
    const auto unpacked = zorva_mod({"unpack", utf8(dir / "0x00000abc.fdata"), utf8(dir / "mymod"), "--json"});
    ASSERT_EQ(unpacked.status, 0) << unpacked.err;
    EXPECT_EQ(json_of(unpacked)["schema"], 1);
    const auto packed = zorva_mod({"pack", utf8(dir / "mymod"), "--hash", "0xdef", "--dataset", utf8(dir.path()), "--out", utf8(dir.path())});
    ASSERT_EQ(packed.status, 0) << packed.err;
    // All entries are stored and built by the library, so packing them again can give the very
    // same file. The new package hash changes the file's name and not a byte of its content.
    EXPECT_EQ(read_file(dir / "0x00000def.fdata"), fdata);
    EXPECT_THAT(packed.err, Not(HasSubstr("uncompressed")));
}

TEST_F(DataSet, ListRefusesWhatItCannotReadBeforePrinting) {
    add_mod("sharp", 0x7e570001, {0x104});
    // An empty content means that the file is already there, written by add_mod. The last row
    // needs its name as well as its content: a file called root.rdx is judged as a package index,
    // and 9 bytes are not a whole number of 8-byte records.
    const std::pair<const char*, std::string> rows[] = {
        {"sharp.zorvamod.json", ""},
        {"notes.txt", "just some text that happens to be long enough to reach offset thirty-two and beyond\n"},
        {"eight.bin", "abcdefgh"},  // one record: too little to tell a package index by its shape
        {"sixteen.bin", "abcdefghabcdefgh"},  // two records, but not numbered one after another
        {"empty.bin", ""},
        {"root.rdx", "123456789"},  // named like a package index, not of whole records
    };
    for (const auto& [name, content] : rows) {
        // "empty.bin" is the exception to the rule above: its content is empty and it still has to
        // be created, since a missing file would give another error.
        if (!content.empty() || std::string(name) == "empty.bin") write_file(dir / name, content);
        for (bool as_json : {false, true}) {
            std::vector<std::string> args = {"list", utf8(dir / name)};
            if (as_json) args.push_back("--json");
            const auto r = zorva_mod(args);
            EXPECT_EQ(r.status, 1) << name;
            if (as_json) {
                // Nothing of a listing: the error document alone.
                const auto doc = json::parse(r.out);
                // The two members are "schema" and "error". A third would mean that part of a
                // listing was printed before the file was refused.
                EXPECT_EQ(doc.size(), 2u) << name;
                EXPECT_EQ(doc["schema"], 1) << name;
                EXPECT_THAT(doc["error"]["message"].get<std::string>(), HasSubstr("not a file list can read")) << name;
            } else {
                EXPECT_EQ(r.out, "") << name;
                EXPECT_THAT(r.err, HasSubstr("not a file list can read")) << name;
            }
        }
    }
    // What it does read, it tells by content: a package under any name, the
    // game's index files, and records that number on.
    std::filesystem::copy_file(dir / "0x7e570001.fdata", dir / "renamed.bin");
    // Two records numbered 5 and 6. They follow one another, and that is what list goes by when
    // the name does not say what the file is.
    write_file(dir / "records.bin", make_rdx({{5, 0x1111}, {6, 0x2222}}));
    const std::pair<const char*, const char*> kinds[] = {
        {"renamed.bin", "package"}, {"root.rdb", "archive index"}, {"records.bin", "package index"}, {"root.rdx", "package index"}};
    // The last refused row left 9 bytes in root.rdx. The game's records have to be back before it
    // is listed here.
    write_file(dir / "root.rdx", game_rdx);
    for (const auto& [name, kind] : kinds) {
        const auto r = zorva_mod({"list", utf8(dir / name), "--json"});
        ASSERT_EQ(r.status, 0) << name << r.err;
        const json doc = json_of(r);
        EXPECT_EQ(doc["schema"], 1) << name;
        EXPECT_EQ(doc["kind"], kind) << name;
        EXPECT_FALSE(doc["entries"].empty()) << name;
    }
}

TEST_F(DataSet, PackRefusesWhatItCannotTellOrMustNotOverwrite) {
    const temp_folder files;
    write_file(files / "0x00000104.g1t", "texture");
    // Packs the small folder under the fixed name "m", so every row aims at the same description,
    // m.zorvamod.json. The row's own arguments follow and choose the hash, the data set and the
    // output folder.
    const auto pack_here = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = {"pack", utf8(files.path()), "--name", "m"};
        args.insert(args.end(), extra.begin(), extra.end());
        return zorva_mod(args);
    };
    const std::string out = utf8(dir.path());
    // Each row puts one obstacle in the way and gives the part of the message that must name it.
    // The arguments are otherwise ones that would succeed, so the refusal can only come from that
    // obstacle.
    struct row {
        const char* why;
        std::function<void()> arrange;
        std::vector<std::string> args;
        std::string message;
    };
    const row rows[] = {
        {"a file that is not named as an entry", [&] { write_file(files / "readme.txt", "hello"); },
         {"--hash", "0xabc", "--dataset", out, "--out", out},
         ": a file is not named 0x<name hash>.<extension> (as in 0x00001234.g1t) and manifest.json does not list it: "
         "readme.txt\n  next step: move it out of the folder, or leave it out with --exclude GLOB (as in --exclude '*.txt')\n"},
        {"an extension of two types, no data set", [&] { write_file(files / "0x00000999.oid", "x"); },
         {"--hash", "0xabc", "--out", out}, "0x00000999.oid: cannot tell its type hash: the extension \"oid\" stands for 2 type hashes"},
        {"an extension of two types, not in the index", [&] { write_file(files / "0x00000999.oid", "x"); },
         {"--hash", "0xabc", "--dataset", out, "--out", out}, "has no entry for name hash 0x00000999"},
        {"a package hash the game uses", [] {}, {"--hash", "0x2222", "--dataset", out, "--out", out, "--force"},
         "already holds package hash 0x00002222 (package number 1), a package of the game"},
        {"another mod's package, even with --force", [&] { add_mod("new_sky", 0x7e570002, {0x105}); },
         {"--hash", "0x7e570002", "--dataset", out, "--out", out, "--force"},
         "0x7e570002.fdata: the package of another mod (" + utf8(dir / "new_sky.zorvamod.json") + " names it); nothing was written"},
        {"another mod's disabled description", [&] { write_file(dir / "off.zorvamod.json.disabled", description_of(0xabc, {0x105})); },
         {"--hash", "0xabc", "--out", out}, "the package of another mod (" + utf8(dir / "off.zorvamod.json.disabled") + " names it)"},
        {"a package no description names, even with --force", [&] { write_file(dir / "0x00000abc.fdata", "keep me"); },
         {"--hash", "0xabc", "--dataset", out, "--out", out, "--force"},
         "0x00000abc.fdata: already exists and is not the package of " + utf8(dir / "m.zorvamod.json") +
             " (no description of this folder names it); --force replaces only a package of the same description"},
        {"a description that exists", [&] { write_file(dir / "m.zorvamod.json", "keep me"); },
         {"--hash", "0xabc", "--dataset", out, "--out", out}, "m.zorvamod.json: already exists"},
        {"a subfolder", [&] { std::filesystem::create_directory(files / "sub"); },
         {"--hash", "0xabc", "--dataset", out, "--out", out}, "a package holds only the files directly in"},
        {"the output in the folder packed", [] {}, {"--hash", "0xabc", "--dataset", out, "--out", utf8(files.path())},
         "the package and description would be written into the folder being packed"},
#ifndef _WIN32
        {"a link out of the folder", [&] { std::filesystem::create_symlink(dir / "root.rdx", files / "0x00000106.g1t"); },
         {"--hash", "0xabc", "--dataset", out, "--out", out},
         "a symbolic link leads outside the folder (0x00000106.g1t); pack reads only what the folder holds"},
#endif
    };
    for (const auto& r : rows) {
        r.arrange();
        // Both folders are recorded, the one packed and the one written to, because a refusal must
        // come before the first file is written in either.
        const auto before = folder_bytes(dir.path());
        const auto before_files = folder_bytes(files.path());
        const auto result = pack_here(r.args);
        EXPECT_EQ(result.status, 1) << r.why;
        EXPECT_THAT(result.err, HasSubstr(r.message)) << r.why;
        EXPECT_TRUE(result.err.starts_with("zorva_mod: ")) << r.why;
        EXPECT_EQ(folder_bytes(dir.path()), before) << r.why << ": something was written";
        EXPECT_EQ(folder_bytes(files.path()), before_files) << r.why << ": something was written";
        // The list names what any of the rows may have left. Removing a file that is not there
        // does nothing, and removing the link takes away the link and not the index file it leads
        // to. A leftover would make the next row fail with the wrong message.
        for (const char* leftover : {"readme.txt", "0x00000999.oid", "sub", "0x00000106.g1t"}) std::filesystem::remove(files / leftover);
        for (const char* leftover : {"0x00000abc.fdata", "m.zorvamod.json", "new_sky.zorvamod.json", "0x7e570002.fdata",
                                     "off.zorvamod.json.disabled"})
            std::filesystem::remove(dir / leftover);
    }

    // `pack .` from inside the folder: nothing lands there.
    const auto here = zorva_mod({"pack", ".", "--hash", "0xabc", "--name", "m"}, files.path());
    EXPECT_EQ(here.status, 1);
    EXPECT_THAT(here.err, HasSubstr("pass --out DIR with a folder outside it"));
    EXPECT_EQ(folder_bytes(files.path()).size(), 1u);

    // An "oid" the game's archive index knows takes the index's type; --force
    // replaces the description and the package it names.
    write_file(files / "0x00000107.oid", "x");
    ASSERT_EQ(pack_here({"--hash", "0xabc", "--dataset", out, "--out", out}).status, 0);
    EXPECT_EQ(read_decode_mod_json(dir / "m.zorvamod.json").files[1].tkid_hash, std::optional<listed_value>(0x0bd05b27));
    const auto again = pack_here({"--hash", "0xabc", "--dataset", out, "--out", out});
    EXPECT_EQ(again.status, 1);
    EXPECT_THAT(again.err, HasSubstr("0x00000abc.fdata: already exists; nothing was written (--force replaces it)"));
    // The same --force that did not help in the rows above works here, because m.zorvamod.json now
    // names hash 0xabc and the package therefore belongs to this mod.
    EXPECT_EQ(pack_here({"--hash", "0xabc", "--dataset", out, "--out", out, "--force"}).status, 0);
}

TEST_F(DataSet, PackTakesOnlyWhatTheFolderHoldsAndSaysWhatItDoubts) {
    const temp_folder files;
    write_file(files / "0x00000104.g1t", "texture");  // the game lists 0x104 as "mit"
    write_file(files / "0x00000105.png", "picture");  // no such type
    write_file(files / ".hidden", "an editor's");
    write_file(files / "notes.txt", "a maker's");
    write_file(files / "todo.txt", "a maker's");
    const std::string out = utf8(dir.path());
    // The pattern takes out both text files. The hidden file matches no pattern and is left out
    // all the same, so two files remain of the five.
    const auto packed = zorva_mod({"pack", utf8(files.path()), "--name", "m", "--dataset", out, "--out", out, "--exclude", "*.txt",
                                   "--json"});
    ASSERT_EQ(packed.status, 0) << packed.err;
    const json doc = json_of(packed);
    ASSERT_EQ(doc["files"].size(), 2u);
    EXPECT_EQ(doc["files"][0]["file"], "0x00000104.g1t");
    EXPECT_EQ(doc["files"][1]["file"], "0x00000105.png");
    // The extension is no help here, so the type is the one that the archive index has for 0x105.
    // Without a data set there would be nothing to take it from.
    EXPECT_EQ(doc["files"][1]["tkid_hash"], 0x0bd05b27);  // from the archive index
    EXPECT_THAT(packed.err, HasSubstr("0x00000104.g1t: the extension \"g1t\" is type 0xafbec60c, but the archive index " +
                                      utf8(dir / "root.rdb") + " lists name hash 0x00000104 as type 0x0bd05b27 (\"mit\")"));
    EXPECT_THAT(packed.err, HasSubstr("0x00000105.png: the extension \"png\" is not in the type table"));
    // No hash given: one that nothing here uses is chosen and said.
    EXPECT_EQ(doc["fdata_hash_chosen"], true);
    const auto hash = doc["fdata_hash"].get<std::uint32_t>();
    // The chosen hash must not be one that the game's package index already holds, or the mod's
    // package would take the name of a game package.
    for (std::uint32_t taken : {0x1111u, 0x2222u, 0x3333u}) EXPECT_NE(hash, taken);
    EXPECT_TRUE(std::filesystem::exists(dir / make_fdata_filename(hash)));
    EXPECT_EQ(read_decode_mod_json(dir / "m.zorvamod.json").fdata_hash, std::optional<listed_value>(hash));
    // Packed again under the same name, the mod keeps its hash.
    const auto text = zorva_mod({"pack", utf8(files.path()), "--name", "m", "--dataset", out, "--out", out, "--exclude", "*.txt",
                                 "--exclude", "*.png", "--force"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_THAT(text.out, HasSubstr("Package hash " + format_hash(hash) + " chosen"));

#ifndef _WIN32
    // A link that leads out of the folder is packed only when asked.
    write_file(dir / "outside.bin", "from elsewhere");
    // Two links are made: the first leads to a file in another folder, the second names its
    // neighbour by a relative path and so stays inside. Only the first is a reason to refuse, and
    // the message has to name it.
    std::filesystem::create_symlink(dir / "outside.bin", files / "0x00000106.g1t");
    std::filesystem::create_symlink("0x00000104.g1t", files / "0x00000107.g1t");  // inside: packed as it is
    const std::vector<std::string> base = {"pack", utf8(files.path()), "--name", "m", "--dataset", out, "--out", out,
                                           "--exclude", "*.txt", "--exclude", "*.png", "--force", "--json"};
    const auto refused = zorva_mod(base);
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.err, HasSubstr("(0x00000106.g1t); pack reads only what the folder holds"));
    auto follow = base;
    follow.push_back("--follow-symlinks");
    const auto followed = zorva_mod(follow);
    ASSERT_EQ(followed.status, 0) << followed.err;
    // The three files are the texture, the linked outside file and the link to the texture. The
    // excluded text and png files are not among them.
    EXPECT_EQ(json_of(followed)["files"].size(), 3u);
#endif
}

TEST_F(DataSet, UnpackForceReplacesEveryFileOrNone) {
    bytes fdata = create_empty_fdata();
    for (std::uint32_t h : {0x104u, 0x105u, 0x106u}) fdata = append_to_fdata(fdata, to_bytes("content " + std::to_string(h)), make_metadata(h, g1t));
    write_file(dir / "0x00000abc.fdata", fdata);
    const auto out = dir / "unpacked";
    ASSERT_EQ(zorva_mod({"unpack", utf8(dir / "0x00000abc.fdata"), utf8(out)}).status, 0);
    // 0x104 is the first file in the package. If unpack replaced files one by one, this edit would
    // be gone before the folder in the way of 0x105 stopped it.
    write_file(out / "0x00000104.g1t", "edited by hand");
    std::filesystem::remove(out / "0x00000105.g1t");
    // A folder with a file in it cannot be replaced by a file. Even --force does not remove it,
    // because what it holds did not come from the package.
    std::filesystem::create_directory(out / "0x00000105.g1t");
    write_file(out / "0x00000105.g1t" / "inside", "a folder's file");
    const auto before = folder_bytes(out);
    const auto r = zorva_mod({"unpack", utf8(dir / "0x00000abc.fdata"), utf8(out), "--force"});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr(utf8(out / "0x00000105.g1t") + ": a folder stands where unpack would write a file; nothing was written"));
    EXPECT_EQ(folder_bytes(out), before);
    // folder_bytes does not look into subfolders, so the file inside is checked by itself.
    EXPECT_EQ(text_of(out / "0x00000105.g1t" / "inside"), "a folder's file");
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(out)) names.push_back(utf8(e.path().filename()));
    // The four names are 0x00000104.g1t, the folder 0x00000105.g1t, 0x00000106.g1t and
    // manifest.json.
    EXPECT_EQ(names.size(), 4u);  // no temporary file left
}

TEST_F(DataSet, UnpackKeepsWhatAnOvershootingLastChunkInflatesTo) {
    const bytes content = to_bytes("twenty-three bytes long");
    const bytes stream = zlib_stream(content);
    bytes payload;
    // The chunk is laid out by hand: two bytes for the length of the zlib stream, eight bytes of
    // zero, then the stream. The builder used elsewhere sets the sizes to match the content and so
    // could not make this entry.
    append_u16(payload, static_cast<std::uint16_t>(stream.size()));
    payload.insert(payload.end(), 8, 0);
    payload.insert(payload.end(), stream.begin(), stream.end());
    bytes entry = entry_header_bytes({.entry_size = idrk_header_size + payload.size(),
                                      .second_size = payload.size(),
                                      .third_size = 5,  // the chunk inflates to 18 bytes more
                                      .name_hash = 0x104,
                                      .tkid_hash = g1t});
    entry.insert(entry.end(), payload.begin(), payload.end());
    write_file(dir / "0x00000abc.fdata", make_package({entry}));
    const auto r = zorva_mod({"unpack", utf8(dir / "0x00000abc.fdata"), utf8(dir / "out")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "out" / "0x00000104.g1t"), content);
    EXPECT_THAT(r.err, HasSubstr("zorva_mod: warning: 0x00000104.g1t: its chunks inflate to 23 bytes, 18 more than the entry's "
                                 "unc_size 5; the file holds all 23 bytes"));
    EXPECT_THAT(r.out, HasSubstr("0x00000104.g1t  23    compressed  16"));
}

// The listing is written by hand, a megabyte at a time: its text is the
// document writer's, one element a line, and each element holds the values
// of its entry as the fixture laid them out.
TEST_F(DataSet, ListJsonIsTheDocumentWritersText) {
    const bytes built = create_rdb_idrk(99, make_metadata(0x101, 0x12345, 3, {}, {1, 2, 3, 4}), 7, 16);
    write_file(dir / "root.rdb", make_rdb({make_game_rdb_entry(0x100, 57), built, make_game_rdb_entry(0x89abcdef, 60)}));
    add_mod("sharp", 0x7e570001, {0x104});
    // The built entry's header fields, read from its bytes at their offsets.
    const auto field = [&](std::size_t at, std::size_t width) {
        std::uint64_t value = 0;
        for (std::size_t i = width; i-- > 0;) value = value << 8 | built.at(at + i);
        return value;
    };
    const std::uint64_t built_size = field(8, 8);
    const std::string game_type = find_tkid_extension(0x0bd05b27);
    using entry = nlohmann::ordered_json;
    // What the listing must hold for an entry that make_game_rdb_entry made. The two package
    // members are null because such an entry points at no package. The members are in the order in
    // which the command prints them, since the comparison is on text.
    const auto game_entry = [&](std::uint64_t offset, std::uint32_t name_hash, const std::string& file, std::uint64_t size) {
        return entry{{"offset", offset}, {"name_hash", name_hash}, {"tkid_hash", 0x0bd05b27}, {"file", file},
                     {"entry_size", size}, {"string_size", 7}, {"file_size", 1234}, {"flags", 0x11},
                     {"package_number", nullptr}, {"package_offset", nullptr}};
    };
    const auto record = [](std::uint64_t offset, int number, std::uint32_t hash, const char* package) {
        return entry{{"offset", offset}, {"number", number}, {"marker", -1}, {"fdata_hash", hash},
                     {"package", package}, {"package_present", false}};
    };
    const struct {
        std::filesystem::path file;
        const char* kind;
        // The entries are ordered JSON objects, so dumping one gives its members in the order
        // written here and each line can be compared as text.
        std::vector<entry> entries;
    } rows[] = {
        // The game's entries (57 bytes, filled to 60), the built one between them.
        {dir / "root.rdb", "archive index",
         {game_entry(32, 0x100, "0x00000100." + game_type, 57),
          entry{{"offset", 92}, {"name_hash", 0x101}, {"tkid_hash", 0x12345}, {"file", "0x00000101.0x12345"},
                {"entry_size", built_size}, {"string_size", 3}, {"file_size", 99}, {"flags", field(44, 4)},
                {"package_number", 7}, {"package_offset", 16}},
          game_entry(92 + (built_size + 3) / 4 * 4, 0x89abcdef, "0x89abcdef." + game_type, 60)}},
        // One stored entry: "sharp 260" after its 48-byte header.
        {dir / "0x7e570001.fdata", "package",
         {entry{{"offset", 16}, {"name_hash", 0x104}, {"tkid_hash", g1t}, {"file", "0x00000104.g1t"},
                {"entry_size", 48 + 9}, {"cmp_size", 9}, {"unc_size", 9}, {"metadata_size", 0},
                {"compressed", false}}}},
        // The game's three records; none of their packages lies beside it.
        {dir / "root.rdx", "package index",
         {record(0, 0, 0x1111, "0x00001111.fdata"), record(8, 1, 0x2222, "0x00002222.fdata"),
          record(16, 2, 0x3333, "0x00003333.fdata")}},
    };
    for (const auto& r : rows) {
        const auto out = zorva_mod({"list", utf8(r.file), "--json"});
        ASSERT_EQ(out.status, 0) << out.err;
        // The document is put together as text: the outer members indented by two, then each entry
        // on a line of its own in compact form. The comma goes before every element but the first,
        // so none is left after the last one.
        std::string expected = "{\n  \"schema\": 1,\n  \"file\": " + json(utf8(r.file.filename())).dump() + ",\n  \"kind\": \"" +
                               r.kind + "\",\n  \"entries\": [";
        bool first = true;
        for (const auto& element : r.entries) {
            expected += (first ? "\n    " : ",\n    ") + element.dump();
            first = false;
        }
        expected += "\n  ]\n}\n";
        EXPECT_EQ(out.out, expected) << r.kind;
    }
    const auto index = json_of(zorva_mod({"list", utf8(dir / "root.rdb"), "--json"}));
    ASSERT_EQ(index["entries"].size(), 3u);
    EXPECT_EQ(index["entries"][1]["file"], "0x00000101.0x12345");
    EXPECT_EQ(index["entries"][1]["package_number"], 7);
    EXPECT_EQ(index["entries"][1]["package_offset"], 16);
    EXPECT_TRUE(index["entries"][0]["package_number"].is_null());
    const auto text = zorva_mod({"list", utf8(dir / "root.rdb")});
    EXPECT_THAT(text.out, HasSubstr("\n92            0x00000101  0x00000101.0x12345        3            99           7        16\n"));
}

// An unknown command is named, with the commands there are; an argument
// that parsing refuses is echoed as text.
TEST(Usage, AnUnknownCommandIsNamedWithTheCommands) {
    // The command is unknown and --json is still honoured, so a manager gets a document for this
    // error too. The message goes to standard error as well, and both must say the same.
    const auto r = zorva_mod({"frobnicate", "--json"});
    EXPECT_EQ(r.status, 2);
    const std::string said =
        "\"frobnicate\" is not a command; the commands are: install, status, restore, disable, enable, order, prefer, "
        "adopt-update, list, unpack, pack, extract, check, new";
    EXPECT_THAT(r.err, HasSubstr("zorva_mod: " + said + "\n"));
    EXPECT_EQ(json_of(r)["error"]["message"], said);
    EXPECT_EQ(json_of(r)["error"]["kind"], "usage");
    // The escape character stands inside the word. The message repeats the argument so that the
    // user can see it, and must repeat it as text.
    const auto hostile = zorva_mod({"st\x1b[2Jatus"});
    EXPECT_EQ(hostile.status, 2);
    EXPECT_THAT(hostile.err, HasSubstr("\"st\\x1b[2Jatus\" is not a command"));
    EXPECT_EQ(hostile.err.find('\x1b'), std::string::npos);
    const auto none = zorva_mod({});
    EXPECT_EQ(none.status, 2);
    EXPECT_THAT(none.err, HasSubstr("zorva_mod: no command given; the commands are: install, status,"));
}

TEST(Usage, ErrorsExitTwoAndHelpZero) {
    // The codes tell two kinds of failure apart: 2 for a command line that cannot be parsed and 1
    // for one that was understood and could not be carried out. Help is no failure, so it gives 0
    // and goes to standard output.
    const std::vector<std::pair<std::vector<std::string>, int>> cases = {
        {{}, 2},                                    // no subcommand
        {{"frobnicate"}, 2},                        // unknown subcommand
        {{"pack"}, 2},                              // DIR missing
        {{"pack", "dir", "--hash", "0x1ffffffff"}, 2},  // hash beyond 32 bits
        {{"pack", "dir", "--hash", "12ab"}, 2},     // neither decimal nor 0x hex
        {{"unpack", "only-one"}, 2},                // DIR missing
        {{"status", "a", "b"}, 2},                  // one data set only
        {{"--help"}, 0},
        {{"pack", "--help"}, 0},
        {{"list", "no-such-file"}, 1},              // not a usage error: the file is missing
    };
    for (const auto& [args, status] : cases) {
        const auto r = zorva_mod(args);
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        EXPECT_EQ(r.status, status) << joined << r.out << r.err;
        if (status == 0) {
            EXPECT_THAT(r.out, HasSubstr("Usage:")) << joined;
        }
        if (status == 1) {
            EXPECT_THAT(r.err, HasSubstr("zorva_mod: no-such-file")) << joined;
        }
    }
}


// ---------------------------------------------------------------------------
// The documents as the docs show them

#ifndef _WIN32  // the docs are read from the source tree, which the Windows build's tests do not see

// The examples of a document in docs/: a ```json block after a line
// "<!-- example: NAME -->".
std::map<std::string, json> documented_examples(const std::filesystem::path& doc) {
    std::map<std::string, json> examples;
    const std::string text = text_of(doc);
    const std::string marker = "<!-- example: ";
    // Each turn starts at one marker and takes the first JSON block after its name. Searching from
    // npos gives npos again, so when the end of the name is not found the later searches fail too,
    // and the one check below covers all three.
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
        const auto name_end = text.find(" -->", at);
        const auto open = text.find("```json\n", name_end);
        const auto close = text.find("\n```", open);
        if (name_end == std::string::npos || open == std::string::npos || close == std::string::npos) {
            ADD_FAILURE() << doc << ": an example marker without its block";
            break;
        }
        const std::string name = text.substr(at + marker.size(), name_end - at - marker.size());
        try {
            // The opening fence and its line end are 8 characters long, so the block begins at
            // open + 8. The line end before the closing fence is where it stops.
            examples[name] = json::parse(text.substr(open + 8, close - open - 8));
        } catch (const json::exception& e) {
            ADD_FAILURE() << doc << ": the example " << name << " is not JSON: " << e.what();
        }
    }
    return examples;
}

// Whether a real document has the documented one's shape: the same keys,
// member by member and in every nested object; arrays by their first
// elements where both have one; values of the same type where neither is
// null (a documented null stands for a value that may be absent).
void expect_same_shape(const json& documented, const json& real, const std::string& where) {
    // Nothing can be told from a null on either side, so the comparison stops there, also for
    // everything the other side holds below it.
    if (documented.is_null() || real.is_null()) return;
    if (documented.is_object() && real.is_object()) {
        // The keys are compared in both directions: a documented member that the command dropped
        // is as much a failure as a new one that the docs do not mention. Only keys on both sides
        // are followed further down.
        std::set<std::string> doc_keys, real_keys;
        for (const auto& [key, value] : documented.items()) doc_keys.insert(key);
        for (const auto& [key, value] : real.items()) real_keys.insert(key);
        for (const auto& key : doc_keys)
            if (!real_keys.contains(key)) ADD_FAILURE() << where << "." << key << ": documented, but not in the output";
        for (const auto& key : real_keys)
            if (!doc_keys.contains(key)) ADD_FAILURE() << where << "." << key << ": in the output, but not documented";
        for (const auto& key : doc_keys)
            if (real_keys.contains(key)) expect_same_shape(documented[key], real[key], where + "." + key);
        return;
    }
    if (documented.is_array() && real.is_array()) {
        // An empty array has no element to compare, so an example's list is tested only where the
        // data set fills it. That is why the test below sets up one entry of each kind before it
        // prints the documents.
        if (!documented.empty() && !real.empty()) expect_same_shape(documented[0], real[0], where + "[0]");
        return;
    }
    // The JSON library has separate types for signed, unsigned and floating numbers, and the same
    // member may parse as one in the docs and another in the output. Any number therefore matches
    // any other, while the remaining types must be equal.
    const bool same = documented.is_number() ? real.is_number() : documented.type() == real.type();
    EXPECT_TRUE(same) << where << ": documented as " << documented.type_name() << ", printed as " << real.type_name();
}

TEST_F(DataSet, EveryDocumentedDocumentIsWhatTheCommandPrints) {
    auto examples = documented_examples(std::filesystem::path(ZORVA_DOCS_DIR) / "json.md");
    const auto folder = utf8(dir.path());
    std::map<std::string, json> printed;
    // Runs one command and keeps its document under the name that the example has in the docs. The
    // calls depend on their order, as each works on the data set the one before it left.
    const auto print = [&](const std::string& name, const std::vector<std::string>& args, int status = 0) {
        const auto r = zorva_mod(args);
        EXPECT_EQ(r.status, status) << name << ": " << r.err;
        printed[name] = json_of(r);
    };
    // A data set that fills every list: two mods that supply one file, an
    // installed mod that is disabled since, a package no description names.
    add_mod("a", 0xa, {0x105, 0x106});
    add_mod("b", 0xb, {0x105});
    add_mod("c", 0xc, {0x107});
    print("install", {"install", folder, "--json"});
    print("disable", {"disable", "c", "--dataset", folder, "--json"});
    print("prefer", {"prefer", "0x105", "a", "--dataset", folder, "--json"});
    // Puts two lines in front of what the prefer command just wrote. "b" makes a mod that the
    // order file lists, and "old" names one that the folder does not have, so both kinds of line
    // appear in the order document.
    write_file(dir / "zorva_mod_order.txt", "b\nold\n" + text_of(dir / "zorva_mod_order.txt"));
    print("order", {"order", folder, "--json"});
    // An empty package that no description names, so that the list of such packages in the status
    // document has an element to compare.
    write_file(dir / "0x0000beef.fdata", create_empty_fdata());
    print("status", {"status", "--dataset", folder, "--json"});
    print("restore", {"restore", folder, "--json"});
    print("error", {"status", utf8(dir / "no-such-folder"), "--json"}, 1);
    // The game updated after the restore: the new index files become the originals.
    std::vector<bytes> entries;
    // More entries than before and all of one size, so the file differs from the backup that the
    // restore above put back. Adopting is refused where nothing was updated.
    for (std::uint32_t h = 0x100; h < 0x112; ++h) entries.push_back(make_game_rdb_entry(h, 60));
    write_file(dir / "root.rdb", make_rdb(entries));
    write_file(dir / "root.rdx", make_rdx({{0, 0x1111}, {1, 0x2222}, {2, 0x3333}, {3, 0x4444}}));
    print("adopt-update", {"adopt-update", folder, "--json"});
    // The mod maker's commands, documented in json-packages.md.
    const auto package = utf8(dir / "0x0000000a.fdata");
    print("list", {"list", package, "--json"});
    print("unpack", {"unpack", package, utf8(dir / "unpacked"), "--json"});
    std::filesystem::create_directories(dir / "packed");
    print("pack", {"pack", utf8(dir / "unpacked"), "--hash", "0x7e57", "--dataset", folder, "--out", utf8(dir / "packed"),
                   "--name", "repacked", "--json"});
    // b meets a problem in the game as updated (exit 1), so its list of problems is compared too.
    print("check", {"check", utf8(dir / "b.zorvamod.json"), "--dataset", folder, "--json"}, 1);
    // The second document's examples join the first's. emplace keeps an entry that is already
    // there, so on a shared name the example in json.md counts.
    for (const auto& [name, document] : documented_examples(std::filesystem::path(ZORVA_DOCS_DIR) / "json-packages.md"))
        examples.emplace(name, document);
    for (const auto& [name, doc] : printed) {
        const auto documented = examples.find(name);
        // The loop goes over what was printed, so every command run above needs an example in the
        // docs. An example that no command here prints is not looked at.
        if (documented == examples.end()) {
            ADD_FAILURE() << "docs/json.md and json-packages.md have no example of " << name;
            continue;
        }
        expect_same_shape(documented->second, doc, name);
    }
}
#endif
// ---------------------------------------------------------------------------
// extract and check

// The game's package 0x1111 (number 0) holds 0x104 stored and 0x105
// compressed; root.rdb points at both, and lists 0x100 without a locator.
TEST_F(DataSet, ExtractWritesEachFileAndNamesEachFailure) {
    // 5003 bytes in pieces of 2000 make three chunks, the last one of 1003. The extracted file is
    // right only if all three are inflated and joined.
    const bytes text = to_bytes(std::string(5000, 'z') + "end");
    const bytes stored = create_fdata_idrk(to_bytes("stored"), make_metadata(0x104, g1t, 0, {1, 2, 3, 4}));
    const bytes packed = compressed_entry(text, 0x105, g1t, {9}, 2000);
    write_file(dir / "0x00001111.fdata", make_package({stored, packed}));
    write_file(dir / "root.rdb",
               make_rdb({make_game_rdb_entry(0x100, 57),
                         make_game_rdb_entry_in_package({.name_hash = 0x104, .tkid_hash = g1t, .file_size = 6, .package_number = 0}),
                         make_game_rdb_entry_in_package({.name_hash = 0x105, .tkid_hash = g1t, .file_size = text.size(),
                                                         .package_number = 0,
                                                         .package_offset = static_cast<std::uint32_t>(16 + stored.size())})}));

    // The selection mixes a hash, a file name as unpack writes it, and a hash that the index
    // lacks. One failure makes the exit code 1 but does not keep the other two from being written.
    auto r = zorva_mod({"extract", "0x104", "0x00000105.g1t", "0x999", "--out", "out", "--json"}, dir.path());
    EXPECT_EQ(r.status, 1) << r.err;
    json doc = json_of(r);
    EXPECT_EQ(doc["schema"], 1);
    EXPECT_EQ(doc["archive_index"], "root.rdb");
    EXPECT_EQ(doc["failed"], 1);
    ASSERT_EQ(doc["files"].size(), 3u);
    EXPECT_EQ(doc["files"][0]["file"], "0x00000104.g1t");
    EXPECT_EQ(doc["files"][0]["compressed"], false);
    EXPECT_EQ(doc["files"][0]["package"], "0x00001111.fdata");
    EXPECT_TRUE(doc["files"][0]["error"].is_null());
    EXPECT_EQ(doc["files"][1]["compressed"], true);
    EXPECT_EQ(doc["files"][1]["size"], text.size());
    EXPECT_EQ(doc["files"][2]["name_hash"], 0x999);
    EXPECT_TRUE(doc["files"][2]["file"].is_null());
    EXPECT_EQ(doc["files"][2]["error"]["kind"], "missing_file");
    EXPECT_EQ(doc["files"][2]["error"]["file"], "root.rdb");
    EXPECT_EQ(doc["files"][2]["error"]["message"], "root.rdb does not list name hash 0x00000999");
    EXPECT_THAT(r.err, HasSubstr("zorva_mod: 0x00000999: root.rdb does not list name hash 0x00000999\n  next step: "));
    auto written = folder_bytes(dir / "out");
    EXPECT_EQ(doc["manifest"], (std::filesystem::path("out") / "manifest.json").string());
    // erase returns how many entries it took out, so this also checks that the manifest was
    // written. What is left must be the two extracted files and nothing for the one that failed.
    EXPECT_EQ(written.erase("manifest.json"), 1u);  // what pack takes of each file
    EXPECT_EQ(written, (std::map<std::string, bytes>{{"0x00000104.g1t", to_bytes("stored")}, {"0x00000105.g1t", text}}));

    // After an install, root.rdb gives the mod's file, --original the game's.
    add_mod("m", 0xabc, {0x104});
    install_mods(dir.path());
    temp_folder elsewhere;
    // 260 is 0x104 in decimal. The command runs in another folder, and the relative --out is taken
    // from there and not from the data set.
    r = zorva_mod({"extract", "260", "--dataset", utf8(dir.path()), "--out", "modded"}, elsewhere.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("Extracted 1 of 1 file from root.rdb; its metadata is in " +
                                 utf8(std::filesystem::path("modded") / "manifest.json") + "."));
    // "m 260" is the content that add_mod gave mod m's file. It shows that the entry was followed
    // to the mod's package and not to the game's.
    EXPECT_EQ(read_file(elsewhere / "modded" / "0x00000104.g1t"), to_bytes("m 260"));
    // With --original the entry is looked up in root.rdb.original, the backup that the install
    // made, and that one still points at the game's package.
    r = zorva_mod({"extract", "0x104", "--original", "--out", "game"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir / "game" / "0x00000104.g1t"), to_bytes("stored"));
    // A file already there is kept.
    r = zorva_mod({"extract", "0x104", "--out", "game"}, dir.path());
    // The file on disk is the game's and this run would write the mod's, so the check of its
    // content below can tell whether it was replaced.
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("already exists"));
    EXPECT_THAT(r.err, HasSubstr("--force"));
    EXPECT_EQ(read_file(dir / "game" / "0x00000104.g1t"), to_bytes("stored"));
}

// The messages of extract, each on its own: an --out that is a file and an
// --out the system refuses are one error document for the command (the file
// it concerns named, never a folder); --original without backups names the
// backup and a next step that agrees with it; no selection at all is a usage
// error whose next step is the fix.
TEST_F(DataSet, ExtractTellsAWholeCommandFailureOnce) {
    write_file(dir / "0x00001111.fdata", make_package({create_fdata_idrk(to_bytes("stored"), make_metadata(0x104, g1t))}));
    // Both files are listed, so each could be asked for in one run. An --out that cannot be used
    // would then be met twice if it were noticed only while writing the files.
    write_file(dir / "root.rdb", make_rdb({make_game_rdb_entry_in_package({.name_hash = 0x104, .tkid_hash = g1t, .file_size = 6}),
                                           make_game_rdb_entry_in_package({.name_hash = 0x105, .tkid_hash = g1t, .file_size = 6})}));
    write_file(dir / "a_file", "x");
    // An empty kind means that the kind is not checked, because it depends on how the system words
    // its refusal. An empty file is a check of its own: the member must then be null.
    struct message_case {
        std::vector<std::string> args;
        std::string kind, file, message, next_step;
    };
    const std::vector<message_case> cases = {
        {{"extract", "0x104", "0x105", "--out", "a_file", "--json"}, "usage", "a_file",
         "a_file: not a folder; nothing was extracted", "pass --out with a folder (it is made when missing)"},
#ifdef __linux__
        {{"extract", "0x104", "0x105", "--out", "/proc/self", "--json"}, "", "",
         "/proc/self: cannot write the extracted files there", "pass --out with a folder"},
#endif
        {{"extract", "0x104", "--original", "--json"}, "missing_file", "root.rdb.original",
         "root.rdb.original: missing; nothing was extracted", "extract without --original"},
        {{"extract", "--json"}, "usage", "", "extract: no file named", "give the files' name hashes"},
    };
    for (const auto& c : cases) {
        // The argument before the final "--json" tells the cases apart in a failure's trace. In
        // the shortest case that is the command's own name.
        SCOPED_TRACE(c.args[c.args.size() - 2]);
        const auto r = zorva_mod(c.args, dir.path());
        EXPECT_EQ(r.status, 1) << r.err;
        const json doc = json_of(r);  // one document on standard output
        ASSERT_TRUE(doc.contains("error")) << r.out;
        EXPECT_FALSE(doc.contains("files"));
        if (!c.kind.empty()) {
            EXPECT_EQ(doc["error"]["kind"], c.kind);
        }
        if (c.file.empty()) {
            EXPECT_TRUE(doc["error"]["file"].is_null()) << doc["error"]["file"];
        } else {
            EXPECT_EQ(doc["error"]["file"], c.file);
        }
        EXPECT_THAT(doc["error"]["message"].get<std::string>(), HasSubstr(c.message));
        EXPECT_THAT(doc["error"]["next_step"].get<std::string>(), testing::StartsWith(c.next_step));
        EXPECT_THAT(doc["error"]["next_step"].get<std::string>(), testing::Not(HasSubstr("--help")));
        // One error on the error stream, not one per file.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
    }
}

// A starter folder, and a listing of one type.
TEST_F(DataSet, NewMakesAStarterFolderAndListFiltersByType) {
    auto r = zorva_mod({"new", "swords", "--out", utf8(dir.path())});
    EXPECT_EQ(r.status, 0) << r.err;
    // The starter manifest is an empty list in the form that pack reads, so files can be described
    // in it or left to be told by their names.
    EXPECT_EQ(text_of(dir / "swords" / "manifest.json"), "{\n  \"files\": []\n}\n");
    // The readme's name begins with a dot. Pack leaves such files out, so it does not stop the
    // pack command that it describes.
    EXPECT_THAT(text_of(dir / "swords" / ".README.txt"), HasSubstr("zorva_mod pack swords"));
    r = zorva_mod({"new", "swords", "--out", utf8(dir.path())});
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("already exists and holds files"));

    // Two entries of different types in one package. The filter takes the extension, and "oid"
    // must leave just the second entry, whose type hash is one of the two that the extension
    // stands for.
    write_file(dir / "0x00001111.fdata",
               make_package({create_fdata_idrk(to_bytes("a"), make_metadata(0x104, g1t)),
                             create_fdata_idrk(to_bytes("b"), make_metadata(0x105, 448006888u))}));
    r = zorva_mod({"list", "0x00001111.fdata", "--type", "oid", "--json"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    const json doc = json_of(r);
    ASSERT_EQ(doc["entries"].size(), 1u);
    EXPECT_EQ(doc["entries"][0]["name_hash"], 0x105);
    r = zorva_mod({"list", "0x00001111.fdata", "--type", "nosuchtype"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("not a type of the type table"));
}

TEST_F(DataSet, CheckSaysOkOrListsEachProblem) {
    // The mods are made in a folder of their own, as a mod maker would have them before
    // installing. Check has to find each package beside its description and compare it with a data
    // set elsewhere.
    temp_folder maker;
    constexpr std::uint32_t mit = 0x0bd05b27;  // the type of the game's entries here
    // Writes a package and a description from the same list of files, so the two agree and the
    // problems found can only come from comparing them with the game's index.
    const auto make = [&](const std::string& name, std::uint32_t fdata_hash, const std::vector<file_metadata>& files) {
        bytes fdata = create_empty_fdata();
        for (const auto& f : files) fdata = append_to_fdata(fdata, to_bytes("new"), f);
        write_fdata(fdata, fdata_hash, maker.path());
        write_file(maker / name, encode_mod_json(fdata_hash, files));
    };
    make("clean.zorvamod.json", 0xc, {{0x105, mit, 3, {}, {}}});
    // Two problems in one mod: 0x105 has type g1t where the game's entry has mit, and 0x999 is not
    // in the index. The check has to report both and not stop at the first.
    make("bad.zorvamod.json", 0xd, {{0x105, g1t, 3, {}, {}}, {0x999, mit, 3, {}, {}}});
    const auto before = folder_bytes(dir.path());

    auto r = zorva_mod({"check", utf8(maker / "clean.zorvamod.json")}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "ok  " + utf8(maker / "clean.zorvamod.json") + ": package 0x0000000c.fdata, 1 file\n");

    r = zorva_mod({"check", "clean.zorvamod.json", "bad.zorvamod.json", "--dataset", utf8(dir.path()), "--json"}, maker.path());
    EXPECT_EQ(r.status, 1);
    // The summary counts mods and not problems: one of the two has problems, although it has two
    // of them.
    EXPECT_EQ(r.err, "zorva_mod: problems in 1 of 2 mods that an install run would meet\n");
    const json doc = json_of(r);
    ASSERT_EQ(doc["mods"].size(), 2u);
    EXPECT_EQ(doc["mods"][0]["ok"], true);
    EXPECT_EQ(doc["mods"][0]["problems"], json::array());
    EXPECT_EQ(doc["mods"][1]["ok"], false);
    EXPECT_EQ(doc["mods"][1]["fdata_hash"], 0xd);
    EXPECT_EQ(doc["mods"][1]["package"], "0x0000000d.fdata");
    std::vector<std::string> kinds;
    for (const auto& p : doc["mods"][1]["problems"]) {
        kinds.push_back(p["kind"]);
        EXPECT_EQ(p["file"], "bad.zorvamod.json");
        EXPECT_FALSE(p["message"].get<std::string>().empty());
        EXPECT_FALSE(p["next_step"].get<std::string>().empty());
    }
    // The problems come in the order of the description's files, the wrong type of the first and
    // then the unknown name of the second.
    EXPECT_EQ(kinds, (std::vector<std::string>{"type_mismatch", "file_not_in_archive_index"}));
    // Named with its folder, the description's problems still name the file alone; "dataset" is absolute.
    const json named = json_of(zorva_mod({"check", utf8(maker / "bad.zorvamod.json"), "--json"}, dir.path()));
    EXPECT_EQ(named["dataset"], utf8(std::filesystem::absolute(dir.path()).lexically_normal()));
    for (const auto& p : named["mods"][0]["problems"]) EXPECT_EQ(p["file"], "bad.zorvamod.json");

    r = zorva_mod({"check", "bad.zorvamod.json", "--dataset", utf8(dir.path())}, maker.path());
    EXPECT_EQ(r.status, 1);
    // The next step gives the value in decimal because JSON has no hex numbers: 198204199 is
    // 0x0bd05b27, the type that the message names.
    EXPECT_THAT(r.out, HasSubstr("bad.zorvamod.json: 2 problems\n  type_mismatch: bad.zorvamod.json: files[0]: tkid_hash "
                                 "0xafbec60c (g1t) differs from the type of name hash 0x00000105 in " +
                                 utf8(dir / "root.rdb") + ", 0x0bd05b27 (mit)\n    next step: set \"tkid_hash\" to 198204199"));
    EXPECT_EQ(folder_bytes(dir.path()), before);  // nothing written
}


// ---------------------------------------------------------------------------
// install

#if defined(ZORVA_TOOL_PATH) && !defined(_WIN32)
// The folder's files, the install record's time left out: two runs a second
// apart write the same record otherwise.
std::map<std::string, bytes> files_but_the_time(const std::filesystem::path& folder) {
    auto files = folder_bytes(folder);
    const std::string record(install_record_filename);
    if (const auto found = files.find(record); found != files.end()) {
        const std::string text(found->second.begin(), found->second.end());
        // The text searched for is 15 characters long, so the search for the closing quote starts
        // at the first character of the time. Everything from the key up to that quote is replaced
        // by a fixed text and the quote is kept.
        const auto at = text.find("\"written_at\": \"");
        if (at != std::string::npos) {
            std::string masked = text;
            masked.replace(at, text.find('"', at + 15) - at, "\"written_at\": \"(any time)");
            found->second.assign(masked.begin(), masked.end());
        }
    }
    // The installer lies in one of the two folders only, so it has to be left out before they are
    // compared.
    files.erase("zorva_mod_insert_into_rdb");
    return files;
}

// zorva_mod install is the installer's very run: in two copies of each data
// set, the installer (beside the files, as a player runs it) and zorva_mod
// install leave the same files, byte for byte, and fail alike.
TEST_F(DataSet, InstallWritesWhatTheInstallerWrites) {
    // One stage in the life of a data set. The expected mods and conflicts apply where the run
    // succeeds. A failing row leaves them out, since its document holds an error instead.
    struct row {
        const char* why;
        std::function<void()> arrange;
        int status;
        json mods = nullptr;       // what the document says was installed, where the run succeeds
        json conflicts = nullptr;
        bool changed = false;
    };
    // A mod as the document shows it; the game's root.rdx ends with number 2.
    const auto mod = [](const char* description, std::uint32_t hash, const char* package, int number, int replaced) {
        return json{{"description", description}, {"fdata_hash", hash}, {"package", package},
                    {"package_number", number}, {"files_replaced", replaced}};
    };
    const row rows[] = {
        // b's entry for 0x105 wins; 0x999 is not in the archive index.
        {"a first run with two mods that supply one file", [&] {
             add_mod("a", 0xa, {0x105, 0x106});
             add_mod("b", 0xb, {0x105, 0x999});
         }, 0,
         json::array({mod("a.zorvamod.json", 0xa, "0x0000000a.fdata", 3, 1), mod("b.zorvamod.json", 0xb, "0x0000000b.fdata", 4, 1)}),
         json::array({json{{"name_hash", 0x105}, {"mods", json::array({"a.zorvamod.json", "b.zorvamod.json"})}, {"winner", "b.zorvamod.json"}}}),
         true},
        {"a later run: a mod removed, one added", [&] {
             // Removing the description is enough to take the mod out; its package stays in the
             // folder. b then moves up from number 4 to 3 and c takes 4.
             std::filesystem::remove(dir / "a.zorvamod.json");
             add_mod("c", 0xc, {0x107});
         }, 0,
         json::array({mod("b.zorvamod.json", 0xb, "0x0000000b.fdata", 3, 1), mod("c.zorvamod.json", 0xc, "0x0000000c.fdata", 4, 1)}),
         json::array(), true},
        {"a run that changes nothing", [] {}, 0,
         json::array({mod("b.zorvamod.json", 0xb, "0x0000000b.fdata", 3, 1), mod("c.zorvamod.json", 0xc, "0x0000000c.fdata", 4, 1)}),
         json::array(), false},
        {"a mod whose package is missing", [&] { add_mod("gone", 0xdead, {0x104}, false); }, 1},
    };
    for (const auto& r : rows) {
        r.arrange();
        // Both programs start from copies of the same files, so any difference afterwards is their
        // doing. The data set itself is left as it was until the results have been compared.
        temp_folder by_tool, by_command;
        for (const auto& copy : {by_tool.path(), by_command.path()})
            for (const auto& e : std::filesystem::directory_iterator(dir.path()))
                std::filesystem::copy_file(e.path(), copy / e.path().filename());
        std::filesystem::copy_file(ZORVA_TOOL_PATH, by_tool / "zorva_mod_insert_into_rdb");
        const int tool_status = std::system(("'" + (by_tool / "zorva_mod_insert_into_rdb").string() + "' 2>/dev/null").c_str());
        const auto command = zorva_mod({"install", utf8(by_command.path()), "--json"});
        EXPECT_EQ(WEXITSTATUS(tool_status), r.status) << r.why;
        EXPECT_EQ(command.status, r.status) << r.why << ": " << command.err;
        // The files are compared for the failing row too: there neither program may leave anything
        // that the other does not.
        EXPECT_EQ(files_but_the_time(by_command.path()), files_but_the_time(by_tool.path())) << r.why;
        const json doc = json_of(command);
        // On success the installer's results are copied over the data set, so the next row is a
        // later run with backups and an install record in place. The failing row is the last one,
        // and nothing is carried on from it.
        if (r.status == 0) {
            EXPECT_EQ(doc["mods"], r.mods) << r.why;
            EXPECT_EQ(doc["conflicts"], r.conflicts) << r.why;
            EXPECT_EQ(doc["changed"], r.changed) << r.why;
            // The data set moves on from what the installer wrote.
            for (const auto& e : std::filesystem::directory_iterator(by_tool.path()))
                if (e.path().filename() != "zorva_mod_insert_into_rdb")
                    std::filesystem::copy_file(e.path(), dir / e.path().filename(),
                                               std::filesystem::copy_options::overwrite_existing);
        } else {
            // The error names the package that is missing and not the description that asks for
            // it, as that is the file the player has to find.
            EXPECT_EQ(doc["error"]["kind"], "missing_file") << r.why;
            EXPECT_EQ(doc["error"]["file"], "0x0000dead.fdata") << r.why;
        }
    }
}
#endif

}  // namespace

#endif  // ZORVA_MOD_PATH

// The package-index listing, value by value: each record's offset, number
// and marker (signed), package hash, package file name and whether the file
// lies beside the index, as a table and as JSON.
TEST(List, APackageIndexRecordByRecord) {
    temp_folder dir;
    bytes rdx;
    // The records cover the edges of the fields: a marker of 0 as the game writes it, -1 as the
    // installer does, a number of -1 that must not be printed as 65535, and the largest package
    // hash.
    for (const rdx_record& record : {rdx_record{0, 0, 0x10}, rdx_record{1, -1, 0xabc}, rdx_record{-1, 5, 0xffffffff}}) {
        const auto raw = encode_rdx_record(record);
        rdx.insert(rdx.end(), raw.begin(), raw.end());
    }
    write_file(dir / "root.rdx", rdx);
    // Only the second record's package exists, so "present" and "missing" both appear and a check
    // against the wrong name would show.
    write_file(dir / "0x00000abc.fdata", create_empty_fdata());

    const auto table = zorva_mod({"list", utf8(dir / "root.rdx")});
    ASSERT_EQ(table.status, 0) << table.err;
    // The offsets go up by 8, the size of a record. The records are listed in file order as they
    // are, although their numbers 0, 1 and -1 do not follow one another; the name root.rdx is
    // enough here to tell what the file is.
    EXPECT_EQ(table.out,
              "offset        number   marker   package            package file\n"
              "0             0        0        0x00000010.fdata   missing\n"
              "8             1        -1       0x00000abc.fdata   present\n"
              "16            -1       5        0xffffffff.fdata   missing\n");

    const auto listed = zorva_mod({"list", utf8(dir / "root.rdx"), "--json"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    // The raw text is compared as well as the parsed document, because parsing would hide a
    // changed order of members or added spaces. 2748 is 0xabc.
    EXPECT_THAT(listed.out, HasSubstr("{\"offset\":8,\"number\":1,\"marker\":-1,\"fdata_hash\":2748,"
                                      "\"package\":\"0x00000abc.fdata\",\"package_present\":true}"));
    const json doc = json_of(listed);
    EXPECT_EQ(doc["kind"], "package index");
    EXPECT_EQ(doc["file"], "root.rdx");
    ASSERT_EQ(doc["entries"].size(), 3u);
    EXPECT_EQ(doc["entries"][0], json({{"offset", 0}, {"number", 0}, {"marker", 0}, {"fdata_hash", 16},
                                       {"package", "0x00000010.fdata"}, {"package_present", false}}));
    EXPECT_EQ(doc["entries"][2], json({{"offset", 16}, {"number", -1}, {"marker", 5}, {"fdata_hash", 4294967295u},
                                       {"package", "0xffffffff.fdata"}, {"package_present", false}}));

    // A package index has no types to choose by.
    const auto typed = zorva_mod({"list", utf8(dir / "root.rdx"), "--type", "g1t"});
    EXPECT_EQ(typed.status, 1) << typed.err;
    EXPECT_THAT(typed.err, HasSubstr("a package index, whose records have no type"));
}
