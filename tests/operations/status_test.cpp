// The install run planned without writing (which must fail exactly as the
// install run does), the report a dry run shows, and restoring the backups.
#include "test_util.hpp"

#include <cstdio>
#include <set>

#ifndef _WIN32
#include <unistd.h>
#endif

using namespace zorva;
using zorva::detail::rewrite_rdb;
using namespace zorva::test;
using testing::HasSubstr;

namespace {

constexpr std::uint32_t g1t = 2948515340u;

// The game's index files with entries for name hashes 0x100 to 0x10f, and
// `more` after them.
bytes game_rdb(const std::vector<bytes>& more = {}) {
    std::vector<bytes> entries;
    for (std::uint32_t h = 0x100; h < 0x110; ++h) entries.push_back(make_game_rdb_entry(h, 57 + h % 5));
    entries.insert(entries.end(), more.begin(), more.end());
    return make_rdb(entries);
}

bytes game_rdx() { return make_rdx({{0, 0x1111}, {1, 0x2222}, {2, 0x3333}}); }

std::string description_of(std::uint32_t fdata_hash, const std::vector<std::uint32_t>& name_hashes) {
    json doc = {{"fdata_hash", fdata_hash}, {"files", json::array()}};
    for (auto h : name_hashes)
        doc["files"].push_back({{"name_hash", h}, {"tkid_hash", g1t}, {"string_size", 3}, {"f_extradata", ""}, {"r_extradata", "AQID"}});
    return doc.dump();
}

// A package holding one stored entry per name hash, content "file <hash>".
void add_mod(const temp_folder& dir, const std::string& name, std::uint32_t fdata_hash,
             const std::vector<std::uint32_t>& name_hashes, bool with_package = true) {
    bytes fdata = create_empty_fdata();
    for (auto h : name_hashes) fdata = append_to_fdata(fdata, to_bytes("file " + std::to_string(h)), make_metadata(h, g1t));
    if (with_package) write_fdata(fdata, fdata_hash, dir.path());
    write_file(dir / (name + ".zorvamod.json"), description_of(fdata_hash, name_hashes));
}

// What an archive-index entry built from these descriptions holds (E = 3
// bytes of r_extradata, string_size 3), read byte by byte.
struct built_entry {
    std::uint32_t name_hash;
    std::uint64_t file_size;
    std::uint32_t package_offset;
    std::uint32_t package_entry_size;  // 48 + E + file_size
    std::uint16_t package_number;
};

void expect_built_entry(const bytes& entry, const built_entry& expected) {
    SCOPED_TRACE("entry for name hash " + std::to_string(expected.name_hash));
    ASSERT_EQ(entry.size(), 64u);                        // 61 + E declared, filled to the stride
    EXPECT_EQ(bytes(entry.begin(), entry.begin() + 8), to_bytes("IDRK0000"));
    EXPECT_EQ(load_u64(entry, 8), 64u);                  // entry_size 61 + E
    EXPECT_EQ(load_u64(entry, 16), 3u);                  // string_size
    EXPECT_EQ(load_u64(entry, 24), expected.file_size);  // file_size
    EXPECT_EQ(load_u32(entry, 32), 0u);                  // entry_type
    EXPECT_EQ(load_u32(entry, 36), expected.name_hash);
    EXPECT_EQ(load_u32(entry, 40), g1t);
    EXPECT_EQ(load_u32(entry, 44), 0x00020000u);        // flags
    EXPECT_EQ(bytes(entry.begin() + 48, entry.begin() + 51), (bytes{1, 2, 3}));  // r_extradata "AQID"
    EXPECT_EQ(load_u16(entry, 51), 0x0401u);             // the locator's lead word
    EXPECT_EQ(load_u32(entry, 53), expected.package_offset);
    EXPECT_EQ(load_u32(entry, 57), expected.package_entry_size);
    EXPECT_EQ(load_u16(entry, 61), expected.package_number);
    EXPECT_EQ(entry[63], 0u);                            // the closing word, as far as it fits
}

std::map<std::string, bytes> folder_bytes(const std::filesystem::path& folder) {
    std::map<std::string, bytes> files;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        if (e.is_regular_file()) files[e.path().filename().string()] = read_file(e.path());
    return files;
}

}  // namespace

// ---------------------------------------------------------------------------

TEST(PlanInstall, FailsExactlyAsTheInstallRun) {
    struct row {
        const char* why;
        std::function<void(const temp_folder&)> arrange;
        install_step step;
    };
    const row rows[] = {
        {"a description that is not JSON", [](auto& d) { write_file(d / "bad.zorvamod.json", "{\"files\": ["); },
         install_step::descriptions},
        {"a package hash out of range",
         [](auto& d) { write_file(d / "big.zorvamod.json", R"({"fdata_hash": 4294967296, "files": []})"); },
         install_step::package_hashes},
        {"an updated archive index", [](auto& d) {
             write_file(d / "root.rdb.original", game_rdb());
             write_file(d / "root.rdb", make_rdb({make_game_rdb_entry(7, 60)}));
         },
         install_step::backups},
        {"a package index that is not whole records", [](auto& d) { write_file(d / "root.rdx", to_bytes("123")); },
         install_step::package_index},
        {"no package index at all", [](auto& d) { std::filesystem::remove(d / "root.rdx"); }, install_step::package_index},
        {"a missing package", [](auto& d) { add_mod(d, "gone", 0xdead, {0x104}, false); }, install_step::packages},
    };
    for (const auto& r : rows) {
        temp_folder dir;
        write_file(dir / "root.rdb", game_rdb());
        write_file(dir / "root.rdx", game_rdx());
        add_mod(dir, "good", 0xa, {0x103});
        r.arrange(dir);
        const auto before = folder_bytes(dir.path());
        const auto plan = plan_install(dir.path());
        EXPECT_EQ(folder_bytes(dir.path()), before) << r.why << ": the plan wrote something";
        ASSERT_TRUE(plan.failed_step) << r.why;
        EXPECT_EQ(*plan.failed_step, r.step) << r.why;
        EXPECT_EQ(plan.failure, error_of([&] { install_mods(dir.path()); })) << r.why;
    }
}

TEST(PlanInstall, ManyDescriptionsKeepTheirOrderAndTheirOwnProblems) {
    // Decoded side by side, the descriptions still come out in the listing's
    // order, each with its own problem, and the first broken one in that
    // order is the plan's failure.
    temp_folder dir;
    write_file(dir / "root.rdb", game_rdb());
    write_file(dir / "root.rdx", game_rdx());
    const std::set<int> broken = {7, 8, 23, 39};
    for (int i = 0; i < 40; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "mod_%02d", i);
        if (broken.count(i))
            write_file(dir / (std::string(name) + ".zorvamod.json"), "{\"files\": [" + std::to_string(i));
        else
            add_mod(dir, name, 0x1000 + static_cast<std::uint32_t>(i), {0x100 + static_cast<std::uint32_t>(i % 16)});
    }
    const auto plan = plan_install(dir.path());
    ASSERT_EQ(plan.mods.size(), 40u);
    ASSERT_TRUE(plan.failed_step);
    EXPECT_EQ(*plan.failed_step, install_step::descriptions);
    EXPECT_THAT(plan.failure, HasSubstr("mod_07.zorvamod.json: not valid JSON"));
    for (int i = 0; i < 40; ++i) {
        const auto& mod = plan.mods[static_cast<std::size_t>(i)];
        char name[32];
        std::snprintf(name, sizeof name, "mod_%02d.zorvamod.json", i);
        EXPECT_EQ(mod.description.filename().string(), name);
        if (broken.count(i)) {
            EXPECT_FALSE(mod.mod) << name;
            EXPECT_THAT(mod.problem, HasSubstr(std::string(name) + ": not valid JSON")) << name;
        } else {
            ASSERT_TRUE(mod.mod) << name << ": " << mod.problem;
            EXPECT_EQ(mod.mod->source.filename().string(), name);
            EXPECT_EQ(mod.mod->fdata_hash, std::optional<listed_value>(0x1000 + i));
        }
    }
}

TEST(PlanInstall, ItsEntriesAreWhatTheInstallRunWrites) {
    temp_folder dir;
    write_file(dir / "root.rdb", game_rdb());
    write_file(dir / "root.rdx", game_rdx());
    add_mod(dir, "a", 0xa, {0x105, 0x106});
    add_mod(dir, "b", 0xb, {0x999, 0x105});
    const auto plan = plan_install(dir.path());
    ASSERT_FALSE(plan.failed_step) << plan.failure;
    ASSERT_EQ(plan.mods.size(), 2u);
    EXPECT_EQ(plan.mods[0].description.filename(), "a.zorvamod.json");
    EXPECT_EQ(plan.mods[1].description.filename(), "b.zorvamod.json");
    // root.rdx holds packages 0 to 2: a gets 3, b gets 4.
    EXPECT_EQ(plan.mods[0].number, 3);
    EXPECT_EQ(plan.mods[1].number, 4);

    // The packages: a holds 0x105 at 16 ("file 261", an entry of 56 bytes)
    // and 0x106 at 72; b holds 0x999 at 16 ("file 2457", 57 bytes) and 0x105
    // at 73. b comes later and wins 0x105.
    const auto replacements = plan.replacements();
    ASSERT_EQ(replacements.size(), 3u);
    ASSERT_EQ(replacements.count(0x105), 1u);
    ASSERT_EQ(replacements.count(0x106), 1u);
    ASSERT_EQ(replacements.count(0x999), 1u);
    expect_built_entry(replacements.at(0x105), {0x105, 8, 73, 48 + 3 + 8, 4});
    expect_built_entry(replacements.at(0x106), {0x106, 8, 72, 48 + 3 + 8, 3});
    expect_built_entry(replacements.at(0x999), {0x999, 9, 16, 48 + 3 + 9, 4});

    // The install run writes what the plan computed.
    memory_sink expected;
    const bytes game = game_rdb();
    rewrite_rdb(memory_source(game, "root.rdb"), expected, replacements);
    install_mods(dir.path());
    EXPECT_EQ(read_file(dir / "root.rdb"), expected.data());
    // Planned again over the installed data set: the same numbers, from the backup.
    const auto again = plan_install(dir.path());
    ASSERT_FALSE(again.failed_step) << again.failure;
    ASSERT_EQ(again.mods.size(), 2u);
    EXPECT_EQ(again.mods[0].number, 3);
    EXPECT_EQ(again.mods[1].number, 4);
    EXPECT_EQ(again.replacements(), replacements);
}

TEST(ReportInstall, ConflictsIgnoredFilesAndMissingPackages) {
    temp_folder dir;
    write_file(dir / "root.rdb", game_rdb());
    write_file(dir / "root.rdx", game_rdx());
    add_mod(dir, "a", 0xa, {0x105, 0x106});
    add_mod(dir, "b", 0xb, {0x999, 0x105});
    add_mod(dir, "c", 0xc, {0x107}, false);
    const auto report = report_install(dir.path());
    ASSERT_EQ(report.plan.mods.size(), 3u);
    ASSERT_TRUE(report.install_would_fail());
    EXPECT_EQ(*report.plan.failed_step, install_step::packages);
    EXPECT_THAT(report.plan.failure, HasSubstr("c.zorvamod.json: its package 0x0000000c.fdata is missing"));
    ASSERT_TRUE(report.backups);
    EXPECT_EQ(report.backups->rdb.state, backup_state::no_backup);
    EXPECT_TRUE(report.archive_index_read);

    // The listing order is by name: a, b, c.
    EXPECT_EQ(report.plan.mods[0].description.filename(), "a.zorvamod.json");
    EXPECT_EQ(report.plan.mods[1].description.filename(), "b.zorvamod.json");
    EXPECT_EQ(report.plan.mods[2].description.filename(), "c.zorvamod.json");
    EXPECT_TRUE(report.plan.mods[0].problem.empty());
    EXPECT_TRUE(report.plan.mods[1].problem.empty());
    EXPECT_FALSE(report.plan.mods[2].package_present);
    EXPECT_FALSE(report.plan.mods[2].entries);
    EXPECT_THAT(report.plan.mods[2].problem, HasSubstr("is missing"));

    // 0x105: a and b both supply it; b comes later in the listing and wins.
    ASSERT_EQ(report.conflicts.size(), 1u);
    EXPECT_EQ(report.conflicts[0].name_hash, 0x105u);
    EXPECT_EQ(report.conflicts[0].mods, (std::vector<std::size_t>{0, 1}));
    EXPECT_TRUE(report.conflicts[0].in_archive_index);

    // Each listed file, in the order its description lists it. a's package
    // holds "file 261" at 16 (an entry of 56 bytes) and "file 262" after it;
    // b's holds "file 2457" at 16 (57 bytes) and "file 261" after it. A file
    // wins only when its entry is written: found in its package, listed in
    // the archive index, and supplied by no later mod.
    struct file_row {
        std::size_t mod, file;
        std::uint32_t hash;
        bool in_archive_index, in_package;
        std::optional<std::uint64_t> offset, size;
        bool wins;
    };
    const file_row rows[] = {
        {0, 0, 0x105, true, true, 16, 8, false},                        // a's 0x105: b supplies it later
        {0, 1, 0x106, true, true, 16 + 56, 8, true},                    // a's 0x106: no one else supplies it
        {1, 0, 0x999, false, true, 16, 9, false},                       // b's 0x999: the game's index lacks it
        {1, 1, 0x105, true, true, 16 + 57, 8, true},                    // b's 0x105: the later of the two
        {2, 0, 0x107, true, false, std::nullopt, std::nullopt, false},  // c's 0x107: its package is missing
    };
    ASSERT_EQ(report.files.size(), 3u);
    EXPECT_EQ(report.files[0].size(), 2u);
    EXPECT_EQ(report.files[1].size(), 2u);
    EXPECT_EQ(report.files[2].size(), 1u);
    for (const auto& r : rows) {
        SCOPED_TRACE("mod " + std::to_string(r.mod) + ", file " + std::to_string(r.file));
        ASSERT_LT(r.file, report.files[r.mod].size());
        const auto& f = report.files[r.mod][r.file];
        EXPECT_EQ(f.name_hash, std::optional<listed_value>(r.hash));
        EXPECT_EQ(f.hash, std::optional<std::uint32_t>(r.hash));
        EXPECT_EQ(f.in_archive_index, r.in_archive_index);
        EXPECT_EQ(f.in_package, r.in_package);
        EXPECT_EQ(f.package_offset, r.offset);
        EXPECT_EQ(f.size, r.size);
        EXPECT_EQ(f.wins, r.wins);
    }
}

// A whole package that lacks some listed files installs the rest; status
// names the mod and how many are missing, and says what to do.
TEST(ReportInstall, FilesMissingFromAPackageAreAProblemOfTheirMod) {
    temp_folder dir;
    write_file(dir / "root.rdb", game_rdb());
    write_file(dir / "root.rdx", game_rdx());
    add_mod(dir, "whole", 0xa, {0x105});
    add_mod(dir, "partial", 0xb, {0x106, 0x107, 0x108});
    // The package holds only the first listed file.
    bytes fdata = append_to_fdata(create_empty_fdata(), to_bytes("file 262"), make_metadata(0x106, g1t));
    write_fdata(fdata, 0xb, dir.path());
    install_mods(dir.path());
    const auto report = report_install(dir.path());
    EXPECT_FALSE(report.install_would_fail());
    std::vector<const dataset_problem*> missing;
    for (const auto& p : report.problems)
        if (p.problem.find("files missing from its package") != std::string::npos) missing.push_back(&p);
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0]->file.filename(), "partial.zorvamod.json");
    EXPECT_THAT(missing[0]->problem, HasSubstr("2 of the 3 files it lists are not in 0x0000000b.fdata"));
    EXPECT_THAT(missing[0]->next_step, HasSubstr("download the mod again"));
}

// A "name_hash" beyond the range of a double is no integer: like 34.0 it
// matches no entry, and the mod installs its other files.
TEST(PlanInstall, ANameHashBeyondADoubleMatchesNothing) {
    temp_folder dir;
    write_file(dir / "root.rdb", game_rdb());
    write_file(dir / "root.rdx", game_rdx());
    add_mod(dir, "m", 0xa, {0x105, 0x106});
    write_file(dir / "m.zorvamod.json",
               R"({"fdata_hash": 10, "files": [
                   {"name_hash": 1e309, "tkid_hash": 1e400, "string_size": 1e400, "f_extradata": "", "r_extradata": ""},
                   {"name_hash": 34.0, "f_extradata": "", "r_extradata": ""},
                   {"name_hash": 262, "tkid_hash": 1, "string_size": 3, "f_extradata": "", "r_extradata": ""}]})");
    const auto plan = plan_install(dir.path());
    ASSERT_FALSE(plan.failed_step) << plan.failure;
    ASSERT_TRUE(plan.mods.at(0).entries);
    EXPECT_EQ(plan.mods[0].entries->size(), 1u);
    EXPECT_TRUE(plan.mods[0].entries->contains(0x106));
}

// "x.zorvamod.json" given for the description x.zorvamod.json.zorvamod.json
// (the mod that the list of mods calls "x.zorvamod.json") names that mod.
TEST(DisableMods, AModWhoseNameEndsInTheSuffixIsFoundByThatName) {
    temp_folder dir;
    write_file(dir / "root.rdb", game_rdb());
    write_file(dir / "x.zorvamod.json.zorvamod.json", "{}");
    const std::vector<std::string> names{"x.zorvamod.json"};
    const auto switched = disable_mods(dir.path(), names);
    ASSERT_EQ(switched.size(), 1u);
    EXPECT_EQ(switched[0].name, "x.zorvamod.json");
    EXPECT_TRUE(std::filesystem::exists(dir / "x.zorvamod.json.zorvamod.json.disabled"));
    enable_mods(dir.path(), names);
    EXPECT_TRUE(std::filesystem::exists(dir / "x.zorvamod.json.zorvamod.json"));
    // The mod "x" is still the first meaning of "x.zorvamod.json".
    write_file(dir / "x.zorvamod.json", "{}");
    EXPECT_EQ(disable_mods(dir.path(), names).at(0).name, "x");
    EXPECT_TRUE(std::filesystem::exists(dir / "x.zorvamod.json.disabled"));
}

// A package that is there but no package: the mod's problem, with the next
// step of a broken download.
TEST(ReportInstall, APackageThatIsNotAPackageIsAProblemOfItsMod) {
    temp_folder dir;
    write_file(dir / "root.rdb", game_rdb());
    write_file(dir / "root.rdx", game_rdx());
    add_mod(dir, "cut", 0xa, {0x105});
    write_file(dir / "0x0000000a.fdata", to_bytes("<html>"));
    const auto report = report_install(dir.path());
    ASSERT_TRUE(report.install_would_fail());
    EXPECT_EQ(*report.plan.failed_step, install_step::packages);
    ASSERT_FALSE(report.problems.empty());
    EXPECT_EQ(report.problems[0].file.filename(), "cut.zorvamod.json");
    EXPECT_THAT(report.problems[0].problem, HasSubstr("0x0000000a.fdata: not a package"));
    EXPECT_THAT(report.problems[0].next_step, HasSubstr("download the mod again"));
}

TEST(RestoreBackups, PutsTheBackupsBytesBack) {
    temp_folder dir;
    write_file(dir / "root.rdb", game_rdb());
    write_file(dir / "root.rdx", game_rdx());

    // No backups yet: nothing to restore, nothing written.
    EXPECT_THAT(error_of([&] { restore_backups(dir.path()); }),
                HasSubstr("root.rdb.original and root.rdx.original are missing, so there is nothing to restore"));

    add_mod(dir, "a", 0xa, {0x105});
    install_mods(dir.path());
    ASSERT_NE(read_file(dir / "root.rdb"), game_rdb());
    restore_backups(dir.path());
    EXPECT_EQ(read_file(dir / "root.rdb"), game_rdb());
    EXPECT_EQ(read_file(dir / "root.rdx"), game_rdx());
    EXPECT_EQ(read_file(dir / "root.rdb.original"), game_rdb());
    EXPECT_EQ(read_file(dir / "root.rdx.original"), game_rdx());
    EXPECT_TRUE(std::filesystem::exists(dir / "a.zorvamod.json"));

    // An updated game is not rolled back unless asked.
    const bytes updated = make_rdb({make_game_rdb_entry(0x100, 70)});
    write_file(dir / "root.rdb", updated);
    EXPECT_THAT(error_of([&] { restore_backups(dir.path()); }), HasSubstr("would undo that update"));
    EXPECT_EQ(read_file(dir / "root.rdb"), updated);
    restore_backups(dir.path(), true);
    EXPECT_EQ(read_file(dir / "root.rdb"), game_rdb());
}

namespace {

// The kinds of a report's problems or notes, by the file each concerns (its
// name in the folder; a note's file is already that).
template <class List>
std::set<std::pair<std::string, std::string>> kinds_by_file(const List& list) {
    std::set<std::pair<std::string, std::string>> kinds;
    for (const auto& item : list)
        kinds.insert({item.kind, utf8_name(item.file.is_absolute() ? item.file.filename() : item.file)});
    return kinds;
}

}  // namespace

// After a restore, with the mods still beside the game's files: nothing is
// installed, and the next step says what an install would do, not that one
// is owed.
TEST(ReportInstall, AfterARestoreNoModIsInstalled) {
    temp_folder dir;
    write_file(dir / "root.rdb", game_rdb());
    write_file(dir / "root.rdx", game_rdx());
    add_mod(dir, "a", 0xa, {0x105});
    add_mod(dir, "b", 0xb, {0x106});
    install_mods(dir.path());
    EXPECT_EQ(report_install(dir.path()).state, install_state::up_to_date);
    restore_backups(dir.path());
    const auto report = report_install(dir.path());
    EXPECT_EQ(report.state, install_state::not_installed);
    EXPECT_TRUE(report.problems.empty()) << report.problems[0].problem;
    EXPECT_THAT(report.next_step, HasSubstr("run the installer to install the 2 mods present"));
    EXPECT_FALSE(report.install_would_fail());
}

// One problem is told once, under the file it concerns: a root.rdx that is
// not what an install writes is root.rdx's, and a game update of root.rdx is
// told once, with the one next step that fits.
TEST(ReportInstall, EachProblemOnceUnderItsFile) {
    temp_folder dir;
    write_file(dir / "root.rdb", game_rdb());
    write_file(dir / "root.rdx", game_rdx());
    add_mod(dir, "a", 0xa, {0x105});
    install_mods(dir.path());
    add_mod(dir, "b", 0xb, {0x106});  // a mod added since: root.rdx gains a record
    auto report = report_install(dir.path());
    EXPECT_EQ(report.state, install_state::out_of_date);
    EXPECT_EQ(kinds_by_file(report.problems), (std::set<std::pair<std::string, std::string>>{{"out_of_date", "root.rdx"}}));

    // The game updates root.rdx: one record renumbered.
    std::filesystem::remove(dir / "b.zorvamod.json");
    write_file(dir / "root.rdx", make_rdx({{0, 0x1111}, {5, 0x2222}, {2, 0x3333}}));
    report = report_install(dir.path());
    EXPECT_EQ(report.state, install_state::game_updated);
    ASSERT_EQ(report.problems.size(), 1u);
    EXPECT_EQ(report.problems[0].kind, "game_updated");
    EXPECT_EQ(report.problems[0].file.filename(), "root.rdx");
    EXPECT_THAT(report.problems[0].next_step, HasSubstr("zorva_mod adopt-update"));
    EXPECT_THAT(report.next_step, HasSubstr("zorva_mod adopt-update"));
}

// What the install run passes over without a word is listed as notes: a
// description one folder down, a name that matches only when letter case is
// ignored (where the match is exact), a package nothing names. The game's own
// packages and a disabled mod's package are not unused.
TEST(ReportInstall, NearMissesAreNotes) {
    temp_folder dir;
    write_file(dir / "root.rdb", game_rdb());
    write_file(dir / "root.rdx", game_rdx());
    add_mod(dir, "a", 0xa, {0x105});
    add_mod(dir, "off", 0xc, {0x107});
    disable_mods(dir.path(), std::vector<std::string>{"off"});
    std::filesystem::create_directories(dir / "New Sky");
    write_file(dir / "New Sky" / "new_sky.zorvamod.json", description_of(0xb, {0x106}));
    write_file(dir / "Sharper.ZorvaMod.json", description_of(0xd, {0x108}));
    write_file(dir / "0x0000beef.fdata", create_empty_fdata());
    write_file(dir / "0x00001111.fdata", create_empty_fdata());  // the game's package 0
    const auto report = report_install(dir.path());
    // The subfolder's file as the system joins names (a backslash on Windows).
    const std::string in_subfolder = utf8_name(std::filesystem::path("New Sky") / "new_sky.zorvamod.json");
    std::set<std::pair<std::string, std::string>> expected{{"description_in_subfolder", in_subfolder},
                                                           {"unused_package", "0x0000beef.fdata"}};
#ifndef _WIN32
    expected.insert({"name_case", "Sharper.ZorvaMod.json"});  // on Windows it is a description like any other
#endif
    EXPECT_EQ(kinds_by_file(report.notes), expected);
}

#ifndef _WIN32
// A folder this account cannot change fails an install run that would write:
// status says so without writing. (The system's administrator may change any
// folder: the case cannot be made for it.)
TEST(ReportInstall, AFolderThatCannotBeWrittenFailsThePrediction) {
    if (::geteuid() == 0) GTEST_SKIP() << "run as the administrator, who may write any folder";
    temp_folder dir;
    write_file(dir / "root.rdb", game_rdb());
    write_file(dir / "root.rdx", game_rdx());
    add_mod(dir, "a", 0xa, {0x105});
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_write, std::filesystem::perm_options::remove);
    const auto report = report_install(dir.path());
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
    EXPECT_TRUE(report.install_would_fail());
    EXPECT_THAT(report.write_failure, HasSubstr("cannot create files in the folder"));
    ASSERT_FALSE(report.problems.empty());
    EXPECT_EQ(report.problems.back().kind, "permission_denied");
    EXPECT_THAT(report.next_step, HasSubstr("allow your account to change the files in"));
}
#endif

namespace {

// A mod whose package holds only some of the files its description lists.
void add_partial_mod(const temp_folder& dir, const std::string& name, std::uint32_t fdata_hash,
                     const std::vector<std::uint32_t>& listed, const std::vector<std::uint32_t>& packaged) {
    bytes fdata = create_empty_fdata();
    for (auto h : packaged) fdata = append_to_fdata(fdata, to_bytes("file " + std::to_string(h)), make_metadata(h, g1t));
    write_fdata(fdata, fdata_hash, dir.path());
    write_file(dir / (name + ".zorvamod.json"), description_of(fdata_hash, listed));
}

const dataset_problem* problem_of_kind(const install_report& report, std::string_view kind) {
    for (const auto& p : report.problems)
        if (p.kind == kind) return &p;
    return nullptr;
}

}  // namespace

// The one next step is that of the problem that blocks the install run: a
// backup's first, then the game update's, then a broken mod's. A problem the
// run passes over (files missing from a package) never picks it, even where
// it is listed first.
TEST(ReportInstall, TheNextStepComesFromTheProblemThatBlocks) {
    struct row {
        const char* why;
        void (*arrange)(const temp_folder& dir);
        install_state state;
        const char* next_step;
    };
    const row rows[] = {
        {"the game updated root.rdx, one mod lacks a file",
         [](const temp_folder& dir) {
             write_file(dir / "root.rdx", make_rdx({{0, 0x1111}, {1, 0x2222}, {2, 0x3333}, {3, 0x4444}}));
         },
         install_state::game_updated, "zorva_mod adopt-update"},
        {"a backup is gone, and a mod's package too",
         [](const temp_folder& dir) {
             std::filesystem::remove(dir / "root.rdb.original");
             std::filesystem::remove(dir / "0x0000000a.fdata");
         },
         install_state::backup_problem, "put root.rdb.original back"},
        {"a mod's package is gone",
         [](const temp_folder& dir) { std::filesystem::remove(dir / "0x0000000a.fdata"); },
         install_state::out_of_date, "put the mod's package file beside its description"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.why);
        temp_folder dir;
        write_file(dir / "root.rdb", game_rdb());
        write_file(dir / "root.rdx", game_rdx());
        add_partial_mod(dir, "a_partial", 0xb, {0x106, 0x107}, {0x106});  // listed first: "a" sorts first
        add_mod(dir, "whole", 0xa, {0x105});
        install_mods(dir.path());
        r.arrange(dir);
        const auto report = report_install(dir.path());
        EXPECT_EQ(report.state, r.state);
        EXPECT_TRUE(report.install_would_fail());
        const auto* missing = problem_of_kind(report, "files_missing_from_package");
        ASSERT_NE(missing, nullptr);
        EXPECT_FALSE(missing->blocking);
        EXPECT_THAT(report.next_step, HasSubstr(r.next_step));
        EXPECT_TRUE(std::any_of(report.problems.begin(), report.problems.end(),
                                [&](const dataset_problem& p) { return p.blocking && p.next_step == report.next_step; }));
    }
}

// A file a package lacks is told by what the game gets instead: its own
// version, or an earlier mod's.
TEST(ReportInstall, FilesMissingFromAPackageSayWhatIsWrittenInstead) {
    temp_folder dir;
    write_file(dir / "root.rdb", game_rdb());
    write_file(dir / "root.rdx", game_rdx());
    add_mod(dir, "a", 0xa, {0x105});
    add_partial_mod(dir, "b", 0xb, {0x105, 0x106, 0x107}, {0x107});
    const auto report = report_install(dir.path());
    const auto* missing = problem_of_kind(report, "files_missing_from_package");
    ASSERT_NE(missing, nullptr);
    EXPECT_EQ(missing->file.filename(), "b.zorvamod.json");
    EXPECT_THAT(missing->problem, HasSubstr("2 of the 3 files it lists are not in 0x0000000b.fdata"));
    EXPECT_THAT(missing->problem, HasSubstr("for 1 the game keeps its own version"));
    EXPECT_THAT(missing->problem, HasSubstr("for 1 another mod's version is written (a.zorvamod.json)"));
}

// After an update, the packages the game's new root.rdx lists are the
// game's: never noted as unused; a package nothing names still is.
TEST(ReportInstall, AnUpdatesOwnPackagesAreNotStrays) {
    temp_folder dir;
    write_file(dir / "root.rdb", game_rdb());
    write_file(dir / "root.rdx", game_rdx());
    add_mod(dir, "a", 0xa, {0x105});
    install_mods(dir.path());
    write_file(dir / "root.rdx", make_rdx({{0, 0x1111}, {1, 0x2222}, {2, 0x3333}, {3, 0x4444}}));
    write_file(dir / "0x00004444.fdata", create_empty_fdata());
    write_file(dir / "0x0000beef.fdata", create_empty_fdata());
    const auto report = report_install(dir.path());
    ASSERT_EQ(report.state, install_state::game_updated);
    EXPECT_EQ(kinds_by_file(report.notes),
              (std::set<std::pair<std::string, std::string>>{{"unused_package", "0x0000beef.fdata"}}));
}

// What the install run passes over without failing is a problem of its mod,
// naming the file and the element, that does not block the run: a description
// named with more after ".zorvamod.json", a mod that would change no file, a
// name hash written as text. A disabled description is none of these.
TEST(ReportInstall, QuietNonInstallsAreProblemsOfTheirMod) {
    temp_folder dir;
    write_file(dir / "root.rdb", game_rdb());
    write_file(dir / "root.rdx", game_rdx());
    add_mod(dir, "a", 0xa, {0x105});
    add_mod(dir, "off", 0xf, {0x106});
    disable_mods(dir.path(), std::vector<std::string>{"off"});
    const std::string slipped_names[] = {"x.zorvamod.json.txt", "y.zorvamod.json (1)", "z.zorvamod.json.json",
                                         "a.zorvamod.json.bak"};
    for (const auto& name : slipped_names) write_file(dir / name, description_of(0xc, {0x107}));
    add_mod(dir, "nowhere", 0xd, {0x990, 0x991});  // the game lists neither file
    write_file(dir / "texted.zorvamod.json",
               R"({"fdata_hash": 14, "files": [{"name_hash": "0xbcf3bb9e", "tkid_hash": 1, "string_size": 3,
                                  "f_extradata": "", "r_extradata": ""}]})");
    write_fdata(create_empty_fdata(), 0xe, dir.path());
    const auto report = report_install(dir.path());
    EXPECT_FALSE(report.install_would_fail());

    std::set<std::pair<std::string, std::string>> expected{{"changes_no_file", "nowhere.zorvamod.json"},
                                                           {"changes_no_file", "texted.zorvamod.json"},
                                                           {"file_metadata", "texted.zorvamod.json"}};
    for (const auto& name : slipped_names) expected.insert({"description_name", name});
    std::set<std::pair<std::string, std::string>> found;
    for (const auto& p : report.problems) {
        if (p.kind == "out_of_date") continue;
        SCOPED_TRACE(p.problem);
        found.insert({p.kind, utf8_name(p.file.filename())});
        EXPECT_FALSE(p.blocking);
        EXPECT_TRUE(p.problem.starts_with(utf8_name(p.file.filename()) + ": "));
        EXPECT_FALSE(p.next_step.empty());
    }
    EXPECT_EQ(found, expected);
    for (const auto& p : report.problems) {
        if (p.kind == "file_metadata") {
            EXPECT_THAT(p.problem, HasSubstr("files[0].name_hash is \"0xbcf3bb9e\""));
            EXPECT_THAT(p.next_step, HasSubstr("3170089886"));
        }
        if (p.file.filename() == "x.zorvamod.json.txt") {
            EXPECT_THAT(p.next_step, HasSubstr("rename it to x.zorvamod.json"));
        }
        if (p.file.filename() == "a.zorvamod.json.bak") {
            EXPECT_THAT(p.next_step, HasSubstr("spare copy of a.zorvamod.json"));
        }
    }
    // The next step is the install run's, not a warning's.
    EXPECT_EQ(report.state, install_state::not_installed);
    EXPECT_THAT(report.next_step, HasSubstr("run the installer"));
}

// Whether each mod is installed now, enabled or disabled: by the install
// record and root.rdx as they are, through disable, install and restore.
TEST(ReportInstall, EachModIsInstalledOrNotNow) {
    temp_folder dir;
    write_file(dir / "root.rdb", game_rdb());
    write_file(dir / "root.rdx", game_rdx());
    add_mod(dir, "a", 0xa, {0x105});
    add_mod(dir, "b", 0xb, {0x105, 0x106});
    auto report = report_install(dir.path());
    EXPECT_EQ(report.installed_now, (std::vector<bool>{false, false}));
    ASSERT_EQ(report.conflicts.size(), 1u);
    EXPECT_EQ(report.conflicts[0].winner, 1u);

    install_mods(dir.path());
    report = report_install(dir.path());
    EXPECT_EQ(report.installed_now, (std::vector<bool>{true, true}));

    disable_mods(dir.path(), std::vector<std::string>{"b"});
    report = report_install(dir.path());
    EXPECT_EQ(report.installed_now, (std::vector<bool>{true}));
    ASSERT_EQ(report.disabled_mods.size(), 1u);
    const auto& off = report.disabled_mods[0];
    EXPECT_EQ(off.description.filename(), "b.zorvamod.json.disabled");
    EXPECT_TRUE(off.installed);  // until the next install run takes it out
    EXPECT_EQ(off.fdata_hash, std::optional<std::uint32_t>(0xb));
    ASSERT_EQ(off.files.size(), 2u);
    EXPECT_TRUE(off.files[1].in_package);
    EXPECT_TRUE(off.files[1].in_archive_index);
    EXPECT_FALSE(off.files[1].wins);

    install_mods(dir.path());
    report = report_install(dir.path());
    EXPECT_EQ(report.installed_now, (std::vector<bool>{true}));
    EXPECT_FALSE(report.disabled_mods.at(0).installed);

    EXPECT_EQ(restore_backups(dir.path()).size(), 2u);
    report = report_install(dir.path());
    EXPECT_EQ(report.installed_now, (std::vector<bool>{false}));
    EXPECT_TRUE(restore_backups(dir.path()).empty()) << "restored twice";
}

// Copies of one mod: each package record lists the descriptions it stands
// for, and every description is listed once in all, not once per record;
// a copy removed leaves its record with none; a copy added goes with the
// last record of its package.
TEST(ReportInstall, CopiesOfOneModAreListedOnceEachUnderThePackagesInstalled) {
    temp_folder dir;
    write_file(dir / "root.rdb", game_rdb());
    write_file(dir / "root.rdx", game_rdx());
    add_mod(dir, "a", 0xa, {0x105});
    for (const char* copy : {"b", "c", "d"}) std::filesystem::copy_file(dir / "a.zorvamod.json", dir / (std::string(copy) + ".zorvamod.json"));
    install_mods(dir.path());
    const auto names_per_record = [&](const install_report& report) {
        std::vector<std::vector<std::string>> names;
        for (const auto& package : report.installed) {
            names.emplace_back();
            for (const auto m : package.mods) names.back().push_back(report.plan.mods[m].description.filename().string());
        }
        return names;
    };
    auto report = report_install(dir.path());
    EXPECT_EQ(report.state, install_state::up_to_date);
    using names = std::vector<std::vector<std::string>>;
    EXPECT_EQ(names_per_record(report), (names{{"a.zorvamod.json"}, {"b.zorvamod.json"}, {"c.zorvamod.json"}, {"d.zorvamod.json"}}));
    ASSERT_EQ(report.conflicts.size(), 1u);
    EXPECT_EQ(report.conflicts[0].mods, (std::vector<std::size_t>{0, 1, 2, 3}));

    // By the install record, not by place: b's record stays b's.
    std::filesystem::remove(dir / "a.zorvamod.json");
    report = report_install(dir.path());
    EXPECT_EQ(names_per_record(report), (names{{}, {"b.zorvamod.json"}, {"c.zorvamod.json"}, {"d.zorvamod.json"}}));
    EXPECT_EQ(report.installed_now, (std::vector<bool>{true, true, true}));

    std::filesystem::copy_file(dir / "b.zorvamod.json", dir / "a.zorvamod.json");
    std::filesystem::copy_file(dir / "b.zorvamod.json", dir / "e.zorvamod.json");
    report = report_install(dir.path());
    // a takes the record no description took; e, left over, goes with the last.
    EXPECT_EQ(names_per_record(report),
              (names{{"a.zorvamod.json"}, {"b.zorvamod.json"}, {"c.zorvamod.json"}, {"d.zorvamod.json", "e.zorvamod.json"}}));
    EXPECT_EQ(report.installed_now, (std::vector<bool>{true, true, true, true, false}));
}

// The one pass over the archive index: the listed files it holds, the
// backups judged from the fingerprints it took, and root.rdb compared with
// the rewrite; a damaged backup fails the report's archive-index step.
TEST(ReportInstall, OnePassTellsTheStateTheBackupsAndTheListedFiles) {
    temp_folder dir;
    write_file(dir / "root.rdb", game_rdb());
    write_file(dir / "root.rdx", game_rdx());
    add_mod(dir, "a", 0xa, {0x105, 0x999});
    install_mods(dir.path());
    auto report = report_install(dir.path());
    EXPECT_EQ(report.state, install_state::up_to_date);
    ASSERT_TRUE(report.backups);
    EXPECT_EQ(report.backups->rdb.state, backup_state::modded);
    EXPECT_EQ(report.backups->rdx.state, backup_state::modded);
    ASSERT_EQ(report.files.at(0).size(), 2u);
    EXPECT_TRUE(report.files[0][0].in_archive_index);
    EXPECT_FALSE(report.files[0][1].in_archive_index);

    // root.rdb changed by another hand: updated, by the record's fingerprints.
    bytes changed = read_file(dir / "root.rdb");
    changed.back() ^= 1;
    write_file(dir / "root.rdb", changed);
    report = report_install(dir.path());
    EXPECT_EQ(report.state, install_state::game_updated);
    ASSERT_TRUE(report.backups);
    EXPECT_EQ(report.backups->rdb.state, backup_state::updated);
    ASSERT_TRUE(report.plan.failed_step);
    EXPECT_EQ(*report.plan.failed_step, install_step::backups);
    EXPECT_TRUE(report.files[0][0].in_archive_index);

    bytes damaged = game_rdb();
    damaged[32] = 'X';  // the first entry's magic
    write_file(dir / "root.rdb.original", damaged);
    std::filesystem::remove(dir / "zorva_mod_install_record.json");
    report = report_install(dir.path());
    EXPECT_FALSE(report.archive_index_read);
    EXPECT_TRUE(report.install_would_fail());
}

// By the install record, root.rdb's fingerprint comes from comparing it with
// the rewrite. Where the rewrite differs early in an index of several read
// windows (a mod's files changed since the install), the rest of root.rdb is
// read for the fingerprint, which must still be the one the install run
// recorded: the backups say "modded", not "updated". Without a record, a
// change found early by form still leaves every listed file looked up in
// the index.
TEST(ReportInstall, FingerprintsAreWholeWhereTheRewriteDiffersEarly) {
    temp_folder dir;
    std::vector<bytes> entries;
    for (std::uint32_t h = 0; h < 60000; ++h) entries.push_back(make_game_rdb_entry(h, 57 + h % 5));
    const bytes game = make_rdb(entries);
    ASSERT_GT(game.size(), std::size_t{3} << 20);
    write_file(dir / "root.rdb", game);
    write_file(dir / "root.rdx", game_rdx());
    add_mod(dir, "a", 0xa, {0x10, 59990});
    install_mods(dir.path());

    // The same package with other contents: root.rdx is what an install run
    // writes, root.rdb's rewrite differs from entry 16 on.
    bytes fdata = create_empty_fdata();
    for (const std::uint32_t h : {0x10u, 59990u})
        fdata = append_to_fdata(fdata, to_bytes("another version of file " + std::to_string(h)), make_metadata(h, g1t));
    write_fdata(fdata, 0xa, dir.path());
    auto report = report_install(dir.path());
    ASSERT_TRUE(report.record);
    ASSERT_TRUE(report.backups);
    EXPECT_EQ(report.backups->rdb.state, backup_state::modded) << report.backups->rdb.detail;
    EXPECT_EQ(report.backups->rdx.state, backup_state::modded) << report.backups->rdx.detail;
    EXPECT_EQ(report.state, install_state::out_of_date);
    EXPECT_THAT(report.state_reason, HasSubstr("root.rdb is not what an install run would write now"));
    EXPECT_FALSE(report.install_would_fail());

    // Without the record: entry 0 of root.rdb is of another file now.
    std::filesystem::remove(dir / std::string(install_record_filename));
    bytes changed = read_file(dir / "root.rdb");
    changed[32 + 36] ^= 0xff;  // its name hash
    write_file(dir / "root.rdb", changed);
    report = report_install(dir.path());
    ASSERT_TRUE(report.backups);
    EXPECT_EQ(report.backups->rdb.state, backup_state::updated);
    EXPECT_THAT(report.backups->rdb.detail, HasSubstr("entry 0 (offset 32)"));
    EXPECT_EQ(report.state, install_state::game_updated);
    ASSERT_EQ(report.files.at(0).size(), 2u);
    EXPECT_TRUE(report.files[0][0].in_archive_index);
    EXPECT_TRUE(report.files[0][1].in_archive_index);  // far past the difference
}

// Whether root.rdb is what an install run would write is told by the record
// where it vouches for the rewrite (the backup and root.rdb are what its run
// read and wrote, and its fingerprint of the entries the rewrite put in
// place matches the plan's), and by comparing the files where it cannot (a
// record without that fingerprint, or of another version, or root.rdb as an
// earlier run wrote it). Each way must tell what the install run then does:
// up to date exactly when it leaves both index files as they are.
TEST(ReportInstall, TheRecordTellsWhatComparingTheFilesWouldTell) {
    const auto package_of = [](const temp_folder& d, std::uint32_t fdata_hash,
                               const std::vector<std::pair<std::uint32_t, std::string>>& files) {
        bytes fdata = create_empty_fdata();
        for (const auto& [h, content] : files) fdata = append_to_fdata(fdata, to_bytes(content), make_metadata(h, g1t));
        write_fdata(fdata, fdata_hash, d.path());
    };
    struct row {
        const char* why;
        std::function<void(const temp_folder&)> change;
        install_state state;
    };
    const row rows[] = {
        {"nothing changed", [](const temp_folder&) {}, install_state::up_to_date},
        {"a listed file of the index has other contents",
         [&](const temp_folder& d) { package_of(d, 0xa, {{0x105, "file 261"}, {0x107, "file 263, changed"}, {0x999, "file 2457"}}); },
         install_state::out_of_date},
        // 0x999 is not in the archive index: its entry is never written, so
        // root.rdb stays what an install run writes.
        {"only a file the index does not list has other contents",
         [&](const temp_folder& d) { package_of(d, 0xa, {{0x105, "file 261"}, {0x107, "file 263"}, {0x999, "file 2457, changed"}}); },
         install_state::up_to_date},
        {"another mod wins a file",
         [](const temp_folder& d) { write_file(d / std::string(mod_order_filename), "b\na\n"); },
         install_state::out_of_date},
        // The last run wrote a version of root.rdb of the same size: the
        // early pass reads both files, and they are compared after all.
        {"root.rdb as an earlier run wrote it, which is what a run writes now",
         [&](const temp_folder& d) {
             const bytes rdb = read_file(d / "root.rdb"), rdx = read_file(d / "root.rdx");
             // 0x107 at another place in the package: its entry differs, not its size.
             package_of(d, 0xa, {{0x107, "file 263"}, {0x105, "file 261"}, {0x999, "file 2457"}});
             install_mods(d.path());
             ASSERT_EQ(read_file(d / "root.rdb").size(), rdb.size());
             ASSERT_NE(read_file(d / "root.rdb"), rdb);
             package_of(d, 0xa, {{0x105, "file 261"}, {0x107, "file 263"}, {0x999, "file 2457"}});
             write_file(d / "root.rdb", rdb);
             write_file(d / "root.rdx", rdx);
         },
         install_state::up_to_date},
    };
    const std::string record_name(install_record_filename);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.why);
        temp_folder dir;
        write_file(dir / "root.rdb", game_rdb());
        write_file(dir / "root.rdx", game_rdx());
        // a loses 0x105 to b, which comes later.
        package_of(dir, 0xa, {{0x105, "file 261"}, {0x107, "file 263"}, {0x999, "file 2457"}});
        write_file(dir / "a.zorvamod.json", description_of(0xa, {0x105, 0x107, 0x999}));
        add_mod(dir, "b", 0xb, {0x105, 0x106});
        install_mods(dir.path());
        r.change(dir);
        const json recorded = json::parse(read_file(dir / record_name));
        ASSERT_TRUE(recorded["index_files"]["root.rdb"].contains("replacements"));

        json without = recorded;
        without["index_files"]["root.rdb"].erase("replacements");
        json other_version = recorded;
        other_version["tool"] = "zorva_mod_lib 0.0.1";
        for (const auto& [way, record] : {std::pair{"by the record", recorded}, std::pair{"without its fingerprint", without},
                                          std::pair{"of another version", other_version}}) {
            write_file(dir / record_name, record.dump(2));
            const install_report report = report_install(dir.path());
            ASSERT_TRUE(report.record) << way << ": " << report.record_problem;
            EXPECT_EQ(report.state, r.state) << way << ": " << report.state_reason;
        }
        write_file(dir / record_name, recorded.dump(2));

        // The install run agrees.
        const install_outcome outcome = install_mods(dir.path());
        const bool index_written = std::any_of(outcome.written.begin(), outcome.written.end(), [](const auto& p) {
            return p.filename() == "root.rdb" || p.filename() == "root.rdx";
        });
        EXPECT_EQ(index_written, r.state != install_state::up_to_date);
    }
}

// adopt-update makes the updated root.rdb its own backup, and the record then
// says root.rdb was written as that backup: no entry of the run before
// counts, so the record no longer vouches for a rewrite with the mods.
TEST(ReportInstall, AfterAnAdoptedUpdateTheModsAreNotInstalledByTheRecord) {
    temp_folder dir;
    write_file(dir / "root.rdb", game_rdb());
    write_file(dir / "root.rdx", game_rdx());
    add_mod(dir, "a", 0xa, {0x105});
    install_mods(dir.path());
    ASSERT_EQ(report_install(dir.path()).state, install_state::up_to_date);

    // The update adds a file of its own.
    write_file(dir / "root.rdb", game_rdb({make_game_rdb_entry(0x200, 57)}));
    adopt_update(dir.path());
    const install_report report = report_install(dir.path());
    EXPECT_EQ(report.state, install_state::out_of_date) << report.state_reason;
    const install_outcome outcome = install_mods(dir.path());
    EXPECT_TRUE(std::any_of(outcome.written.begin(), outcome.written.end(),
                            [](const auto& p) { return p.filename() == "root.rdb"; }));
    EXPECT_EQ(report_install(dir.path()).state, install_state::up_to_date);
}
