// What players meet on Windows: data sets in folders with non-ASCII names,
// descriptions named in any letter case, the tool started from Explorer, and
// index files that another program holds open. The cases that exist on every
// platform run everywhere with the platform's expected answer; the rest run
// in the Windows build (under Wine in CI).
#include "test_util.hpp"

#include <thread>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

using namespace zorva;
using namespace zorva::test;
using testing::HasSubstr;

namespace {

#ifdef _WIN32
constexpr bool on_windows = true;
#else
constexpr bool on_windows = false;
#endif

std::string utf8(std::u8string_view text) { return std::string(text.begin(), text.end()); }

// A small data set: an archive index of four game entries, a package index
// of one record, and one mod that replaces the entry 0x202 with a file from
// its package 0x00005eed.fdata.
struct tiny_data_set {
    static constexpr std::uint32_t replaced_hash = 0x202;
    static constexpr std::uint32_t fdata_hash = 0x5eed;
    static constexpr std::uint32_t tkid_hash = 0xafbec60c;
    static constexpr std::uint64_t string_size = 21;
    static constexpr std::string_view content = "the mod's new content";

    std::filesystem::path folder;
    std::filesystem::path description;
    bytes rdb;           // as the game ships it
    bytes rdx;           // as the game ships it
    bytes expected_rdb;  // after the install run
    bytes expected_rdx;  // after the install run

    tiny_data_set(std::filesystem::path where, const std::filesystem::path& description_name)
        : folder(std::move(where)), description(folder / description_name) {
        std::filesystem::create_directories(folder);
        std::vector<bytes> entries, installed;
        for (std::uint32_t h = 0x200; h < 0x204; ++h) entries.push_back(make_game_rdb_entry(h, 57 + h % 3));
        installed = entries;
        // The package's one entry begins right after its 16-byte header; the
        // new package is number 1, the one after the last record's 0.
        installed[replaced_hash - 0x200] = create_rdb_idrk(
            content.size(), make_metadata(replaced_hash, tkid_hash, string_size, {}, {0, 1, 2, 3}), 1, 16);
        rdb = make_rdb(entries);
        expected_rdb = make_rdb(installed);
        rdx = make_rdx({{0, 0x1111}});
        expected_rdx = make_rdx({{0, 0x1111}, {1, fdata_hash}});

        write_file(folder / "root.rdb", rdb);
        write_file(folder / "root.rdx", rdx);
        write_fdata(append_to_fdata(create_empty_fdata(), to_bytes(content),
                                    make_metadata(replaced_hash, tkid_hash, 0, {0, 1, 2, 3})),
                    fdata_hash, folder);
        json doc;
        doc["fdata_hash"] = fdata_hash;
        doc["files"] = json::array({{{"name_hash", replaced_hash},
                                     {"tkid_hash", tkid_hash},
                                     {"string_size", string_size},
                                     {"f_extradata", "AAECAw=="},
                                     {"r_extradata", "AAECAw=="}}});
        write_file(description, doc.dump(2));
    }

    std::filesystem::path package() const { return folder / make_fdata_filename(fdata_hash); }

    // Names in the folder that a run leaves behind by mistake (temporary files).
    std::vector<std::string> leftovers() const {
        std::vector<std::string> found;
        for (const auto& e : std::filesystem::directory_iterator(folder)) {
            const auto name = e.path().filename();
            if (!name.native().empty() && name.native()[0] == '.') found.push_back(platform_name(name));
        }
        return found;
    }

    static std::string platform_name(const std::filesystem::path& p) {
        const auto text = p.u8string();
        return std::string(text.begin(), text.end());
    }
};

// --- descriptions named in any letter case ----------------------------------

TEST(ModJsonPattern, LetterCaseFollowsThePlatform) {
    struct row {
        std::u8string name;
        bool on_windows;
        bool elsewhere;
    };
    const row rows[] = {
        {u8"mod.zorvamod.json", true, true},              // the usual spelling
        {u8"A.ZorvaMod.JSON", true, false},               // mixed case: Windows names ignore case
        {u8"B.ZORVAMOD.JSON", true, false},               // all capitals
        {u8"Möd データ.zorvamod.json", true, true},       // non-ASCII before the suffix
        {u8"Ärger.ZORVAMOD.json", true, false},           // non-ASCII and capitals
        {u8".zorvamod.json", false, false},               // the suffix alone begins with "."
        {u8".Hidden.ZorvaMod.Json", false, false},        // a name beginning with "." never matches
        {u8"mod.zorvamod.json.bak", false, false},        // the suffix must end the name
        {u8"modzorvamod.json", false, false},             // no "." before "zorvamod"
        {u8"mod.zorvamod.js", false, false},              // a shorter extension
        {u8"mod.ｚｏｒｖａｍｏｄ.json", false, false},  // full-width letters are other letters
    };
    for (const auto& r : rows)
        EXPECT_EQ(matches_mod_json_pattern(std::filesystem::path(r.name)), on_windows ? r.on_windows : r.elsewhere)
            << utf8(r.name);
}

// --- a data set in a folder with a non-ASCII name ----------------------------

// The description is named in mixed case where the platform allows it.
const std::u8string description_name = on_windows ? u8"Möd データ.ZorvaMod.JSON" : u8"Möd データ.zorvamod.json";

TEST(NonAsciiFolder, InstallRunWritesTheBytesAndNamesFilesInUtf8) {
    temp_folder dir;
    tiny_data_set set(dir / std::filesystem::path(u8"Spiele Ü") / std::filesystem::path(u8"データ"), description_name);
    install_mods(set.folder);
    EXPECT_EQ(read_file(set.folder / "root.rdb"), set.expected_rdb);
    EXPECT_EQ(read_file(set.folder / "root.rdx"), set.expected_rdx);
    EXPECT_EQ(read_file(set.folder / "root.rdb.original"), set.rdb);
    EXPECT_EQ(read_file(set.folder / "root.rdx.original"), set.rdx);
    EXPECT_THAT(set.leftovers(), testing::IsEmpty());

    // A failure names the description by its full path, in UTF-8.
    std::filesystem::remove(set.package());
    const auto message = error_of([&] { install_mods(set.folder); });
    EXPECT_THAT(message, HasSubstr(utf8(u8"Spiele Ü")));
    EXPECT_THAT(message, HasSubstr(utf8(u8"データ")));
    EXPECT_THAT(message, HasSubstr(utf8(description_name) + ": its package 0x00005eed.fdata is missing"));
    EXPECT_EQ(read_file(set.folder / "root.rdb"), set.expected_rdb);
    EXPECT_EQ(read_file(set.folder / "root.rdx"), set.expected_rdx);
}

#ifdef _WIN32

// --- the tool itself ------------------------------------------------------------

// The tool built beside this test: <build>/zorva_mod_insert_into_rdb/zorva_mod_insert_into_rdb.exe.
std::filesystem::path built_tool() {
    return current_executable_path().parent_path().parent_path() / "zorva_mod_insert_into_rdb" /
           "zorva_mod_insert_into_rdb.exe";
}

struct run_result {
    bool finished = false;  // false: still running after the time limit (it waited for input), so it was ended
    DWORD exit_code = 0;
    std::string output;  // stdout and stderr together
};

// Runs `program` in `working_folder` as a shell would with its input and
// output redirected: stdin a pipe that stays open and silent, stdout and
// stderr one pipe.
run_result run_program(const std::filesystem::path& program, const std::filesystem::path& working_folder) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE in_read = nullptr, in_write = nullptr, out_read = nullptr, out_write = nullptr;
    if (!::CreatePipe(&in_read, &in_write, &inherit, 0) || !::CreatePipe(&out_read, &out_write, &inherit, 0))
        throw std::runtime_error("CreatePipe failed");
    ::SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = in_read;
    startup.hStdOutput = out_write;
    startup.hStdError = out_write;
    PROCESS_INFORMATION process{};
    std::wstring command = L"\"" + program.native() + L"\"";
    const BOOL started = ::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                          working_folder.c_str(), &startup, &process);
    const DWORD start_error = ::GetLastError();
    ::CloseHandle(in_read);
    ::CloseHandle(out_write);
    if (!started) {
        ::CloseHandle(in_write);
        ::CloseHandle(out_read);
        throw std::runtime_error("CreateProcessW failed with error " + std::to_string(start_error));
    }

    run_result result;
    // The limit only stops a tool that waits for input; a run takes well under a second.
    const ULONGLONG deadline = ::GetTickCount64() + 60'000;
    for (;;) {
        const DWORD waited = ::WaitForSingleObject(process.hProcess, 50);
        DWORD available = 0;
        while (::PeekNamedPipe(out_read, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
            std::string piece(available, '\0');
            DWORD got = 0;
            if (!::ReadFile(out_read, piece.data(), available, &got, nullptr)) break;
            result.output.append(piece.data(), got);
        }
        if (waited == WAIT_OBJECT_0) {
            result.finished = true;
            break;
        }
        if (::GetTickCount64() > deadline) {
            ::TerminateProcess(process.hProcess, 99);
            ::WaitForSingleObject(process.hProcess, INFINITE);
            break;
        }
    }
    ::GetExitCodeProcess(process.hProcess, &result.exit_code);
    ::CloseHandle(process.hProcess);
    ::CloseHandle(process.hThread);
    ::CloseHandle(in_write);
    ::CloseHandle(out_read);
    return result;
}

TEST(ToolExecutable, InstallsFromANonAsciiFolderAndReportsInUtf8) {
    const auto tool = built_tool();
    ASSERT_TRUE(std::filesystem::exists(tool)) << "build the tool first: " << tiny_data_set::platform_name(tool);
    temp_folder dir;
    tiny_data_set set(dir / std::filesystem::path(u8"Spiele Ü") / std::filesystem::path(u8"データ"), description_name);
    const auto copy = set.folder / "zorva_mod_insert_into_rdb.exe";
    std::filesystem::copy_file(tool, copy);
    std::filesystem::create_directory(dir / "elsewhere");

    // Started from another folder, it works in its own; success is silent.
    auto run = run_program(copy, dir / "elsewhere");
    ASSERT_TRUE(run.finished) << "the tool waited for input";
    EXPECT_EQ(run.exit_code, 0u) << run.output;
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(read_file(set.folder / "root.rdb"), set.expected_rdb);
    EXPECT_EQ(read_file(set.folder / "root.rdx"), set.expected_rdx);
    EXPECT_EQ(read_file(set.folder / "root.rdb.original"), set.rdb);
    EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere" / "root.rdb.original"));

    // A failure prints its line of UTF-8 and its next step, and ends without
    // waiting: its input is not a console, so it was not started by a double
    // click.
    std::filesystem::remove(set.package());
    run = run_program(copy, dir / "elsewhere");
    ASSERT_TRUE(run.finished) << "the tool waited for input";
    EXPECT_EQ(run.exit_code, 1u);
    EXPECT_EQ(run.output, "zorva_mod_insert_into_rdb: " + utf8(description_name) +
                              ": its package 0x00005eed.fdata is missing\r\n"
                              "  next step: put the mod's package file beside its description, or disable the mod "
                              "(zorva_mod disable NAME)\r\n");
    EXPECT_EQ(read_file(set.folder / "root.rdb"), set.expected_rdb);
    EXPECT_EQ(read_file(set.folder / "root.rdx"), set.expected_rdx);
}

// --- index files that another program holds open -----------------------------

// Opens root.rdb as another program would, with the given sharing.
HANDLE hold_open(const std::filesystem::path& file, DWORD share) {
    HANDLE h = ::CreateFileW(file.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + file.string());
    return h;
}

TEST(HeldOpen, TheRunFailsNamingTheFileAndLeavesBothIndexFilesWhole) {
    struct row {
        const char* holder;
        DWORD share;
        bool backups_made;  // a run has happened before, so root.rdb is only renamed over, not copied
    };
    const row rows[] = {
        {"a program that shares nothing, backups present", 0, true},
        {"a program that shares nothing, no backups yet", 0, false},
        {"a reader that shares reading only, backups present", FILE_SHARE_READ, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.holder);
        temp_folder dir;
        tiny_data_set set(dir / "data", "mod.zorvamod.json");
        if (r.backups_made) {
            install_mods(set.folder);
            std::filesystem::remove(set.description);  // the next run restores the game's files
        }
        const auto rdb_before = read_file(set.folder / "root.rdb");
        const auto rdx_before = read_file(set.folder / "root.rdx");

        HANDLE holder = hold_open(set.folder / "root.rdb", r.share);
        const auto message = told_error_of([&] { install_mods(set.folder); });
        ::CloseHandle(holder);

        EXPECT_THAT(message, HasSubstr(tiny_data_set::platform_name(set.folder / "root.rdb") + ": "));
        EXPECT_THAT(message, HasSubstr("in use by another program"));
        EXPECT_THAT(message, HasSubstr("next step: close the game and any program that has root.rdb open"));
        EXPECT_EQ(read_file(set.folder / "root.rdb"), rdb_before);
        EXPECT_EQ(read_file(set.folder / "root.rdx"), rdx_before);
        EXPECT_EQ(std::filesystem::exists(set.folder / "root.rdb.original"), r.backups_made);
        if (std::filesystem::exists(set.folder / "root.rdx.original")) {
            EXPECT_EQ(read_file(set.folder / "root.rdx.original"), set.rdx);
        }
        EXPECT_THAT(set.leftovers(), testing::IsEmpty());

        // Once the program is closed, the same run goes through.
        install_mods(set.folder);
        EXPECT_EQ(read_file(set.folder / "root.rdb"), r.backups_made ? set.rdb : set.expected_rdb);
    }
}

TEST(HeldOpen, AHandleClosedWithinTheRetryTimeIsWaitedFor) {
    // A virus scanner or indexer holds a new file for a moment.
    temp_folder dir;
    tiny_data_set set(dir / "data", "mod.zorvamod.json");
    install_mods(set.folder);
    HANDLE holder = hold_open(set.folder / "root.rdb", 0);
    std::thread closer([holder] {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        ::CloseHandle(holder);
    });
    EXPECT_NO_THROW(install_mods(set.folder));
    closer.join();
    EXPECT_EQ(read_file(set.folder / "root.rdb"), set.expected_rdb);
    EXPECT_EQ(read_file(set.folder / "root.rdx"), set.expected_rdx);
}

TEST(ReadOnlyIndex, TheRunSaysSoAndChangesNothing) {
    temp_folder dir;
    tiny_data_set set(dir / "data", "mod.zorvamod.json");
    install_mods(set.folder);
    std::filesystem::remove(set.description);
    const auto rdb = set.folder / "root.rdb";
    ASSERT_TRUE(::SetFileAttributesW(rdb.c_str(), FILE_ATTRIBUTE_READONLY));
    // status sees it without writing, and says an install run would fail.
    const auto report = report_install(set.folder);
    const auto message = told_error_of([&] { install_mods(set.folder); });
    ::SetFileAttributesW(rdb.c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_TRUE(report.install_would_fail());
    EXPECT_THAT(report.write_failure, HasSubstr("root.rdb: this account cannot replace the file"));
    EXPECT_THAT(message, HasSubstr("next step: clear the file's read-only attribute"));
    EXPECT_THAT(message, HasSubstr(tiny_data_set::platform_name(rdb) + ": "));
    EXPECT_THAT(message, HasSubstr("read-only"));
    EXPECT_EQ(read_file(rdb), set.expected_rdb);
    EXPECT_EQ(read_file(set.folder / "root.rdx"), set.expected_rdx);
    EXPECT_THAT(set.leftovers(), testing::IsEmpty());
}

// A mod whose file spells its suffix in other letters keeps that spelling.
TEST(DisableMods, TheFileKeepsItsSpellingAndIsNamedByIt) {
    temp_folder dir;
    tiny_data_set set(dir / "data", "mod.zorvamod.json");
    const auto spelled = set.folder / std::filesystem::path(u8"Новое небо.ZorvaMod.JSON");
    std::filesystem::rename(set.description, spelled);
    const std::string asked = utf8(u8"Новое небо");  // the suffix left out: the file spells it otherwise
    const auto switched = disable_mods(set.folder, std::vector<std::string>{asked});
    ASSERT_EQ(switched.size(), 1u);
    EXPECT_EQ(switched[0].name, utf8(std::u8string(u8"Новое небо")));
    EXPECT_EQ(switched[0].to.filename(), std::filesystem::path(u8"Новое небо.ZorvaMod.JSON.disabled"));
    bool found = false;
    for (const auto& e : std::filesystem::directory_iterator(set.folder))
        found = found || e.path().filename().u8string() == u8"Новое небо.ZorvaMod.JSON.disabled";
    EXPECT_TRUE(found) << "the disabled file lost its spelling";
}

#endif  // _WIN32

}  // namespace
