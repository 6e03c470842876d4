// The keeper of the data folder: what the install record says the tool wrote
// decides whether the index files are still its own, so that a game update
// is never undone and never mistaken for the tool's work, whatever the
// game's own entries look like; and every command that writes the folder
// keeps the install run's promise (one run at a time, all or nothing, the
// game's originals never lost).
#include "files/file_system.hpp"
#include "test_util.hpp"

#include <atomic>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <regex>
#include <thread>

#ifndef _WIN32
#include <sys/stat.h>
#endif

using namespace zorva;
using namespace zorva::test;
using testing::HasSubstr;
using testing::Not;

namespace {

const std::filesystem::path record_name{std::string(install_record_filename)};

// The names in a folder (a link not followed).
std::set<std::string> snapshot_names(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) names.insert(e.path().filename().string());
    return names;
}

// Every file of a folder, by name, with its bytes (links followed).
std::map<std::string, bytes> snapshot(const std::filesystem::path& folder) {
    std::map<std::string, bytes> files;
    for (const auto& e : std::filesystem::directory_iterator(folder)) files[e.path().filename().string()] = read_file(e.path());
    return files;
}

install_record read_record(const std::filesystem::path& folder) {
    const bytes raw = read_file(folder / record_name);
    return decode_install_record(std::string(raw.begin(), raw.end()), "record");
}

// A game of six entries; packages 0 and 1 hold its files. `numbers` are the
// numbers of the game's package records in file order: the last one's need
// not be the largest.
class Installed : public testing::Test {
protected:
    void write_game(std::vector<std::pair<int, std::uint32_t>> records = {{0, 1}, {1, 2}}) {
        write_file(dir / "root.rdb", make_rdb(game_entries));
        write_file(dir / "root.rdx", make_rdx(records));
    }
    void add_mod(const std::string& name, std::uint32_t fdata_hash, std::vector<std::uint32_t> names) {
        bytes fdata = create_empty_fdata();
        std::string files;
        for (const auto n : names) {
            fdata = append_to_fdata(fdata, to_bytes("content of " + std::to_string(n)), make_metadata(n, 7));
            files += std::string(files.empty() ? "" : ", ") + R"({"name_hash": )" + std::to_string(n) +
                     R"(, "tkid_hash": 7, "string_size": 0, "f_extradata": "", "r_extradata": "AAAA"})";
        }
        write_fdata(fdata, fdata_hash, dir.path());
        write_file(dir / (name + ".zorvamod.json"), R"({"fdata_hash": )" + std::to_string(fdata_hash) +
                                                        R"(, "files": [)" + files + "]}");
    }

    std::vector<bytes> game_entries = [] {
        std::vector<bytes> entries;
        for (std::uint32_t h = 1; h <= 6; ++h) entries.push_back(make_game_rdb_entry(h, 50 + h));
        // Entry 2 is of the form this tool builds: the game's own entries have it too.
        entries[1] = create_rdb_idrk(100, make_metadata(2, 7), 1, 4096);
        return entries;
    }();
    // The data set's folder; renew() starts again in a fresh one, for a table
    // of cases in one test.
    struct folder {
        std::unique_ptr<temp_folder> current = std::make_unique<temp_folder>();
        const std::filesystem::path& path() const { return current->path(); }
        std::filesystem::path operator/(const std::filesystem::path& name) const { return *current / name; }
        void renew() { current = std::make_unique<temp_folder>(); }
    };
    folder dir;
};

}  // namespace

TEST_F(Installed, TheRecordSaysWhatTheRunInstalledAndARerunRewritesNothing) {
    write_game();
    add_mod("a", 0xa, {3, 4, 0x999});
    add_mod("b", 0xb, {4});
    install_mods(dir.path());

    const auto record = read_record(dir.path());
    const bytes text = read_file(dir / record_name);
    EXPECT_EQ(json::parse(text)["schema"], 1);
    ASSERT_EQ(record.mods.size(), 2u);
    EXPECT_EQ(record.mods[0], (recorded_mod{"a.zorvamod.json", 0xa, 2, 1}));  // 4 went to b, 0x999 is not listed
    EXPECT_EQ(record.mods[1], (recorded_mod{"b.zorvamod.json", 0xb, 3, 1}));
    ASSERT_EQ(record.conflicts.size(), 1u);
    EXPECT_EQ(record.conflicts[0], (recorded_conflict{4, {"a.zorvamod.json", "b.zorvamod.json"}, "b.zorvamod.json"}));
    ASSERT_EQ(record.appended.size(), 2u);
    EXPECT_EQ(record.appended[1].number, 3);
    EXPECT_EQ(record.appended[1].fdata_hash, 0xbu);
    EXPECT_EQ(record.rdb.written.size, std::filesystem::file_size(dir / "root.rdb"));
    EXPECT_EQ(record.rdx.backup.size, std::filesystem::file_size(dir / "root.rdx.original"));
    EXPECT_TRUE(std::regex_match(record.written_at, std::regex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z)")))
        << record.written_at;

    // Nothing changed: nothing is written, the record included.
    const auto before = snapshot(dir.path());
    const auto record_time = std::filesystem::last_write_time(dir / record_name);
    install_mods(dir.path());
    EXPECT_EQ(snapshot(dir.path()), before);
    EXPECT_EQ(std::filesystem::last_write_time(dir / record_name), record_time);
}

// Finding: an update that adds packages appends records with ff ff, as this
// tool does; adopt-update took them for the installer's and refused.
TEST_F(Installed, AdoptUpdateTakesAnUpdateThatAppendsPackages) {
    write_game();
    add_mod("a", 0xa, {3});
    install_mods(dir.path());

    // The update: two new packages (the first with the number the mod's
    // record has) and an entry that points into the new package 2.
    auto updated_entries = game_entries;
    updated_entries[4] = create_rdb_idrk(300, make_metadata(5, 7), 2, 16);
    updated_entries.push_back(make_game_rdb_entry(7, 60));
    const bytes updated_rdb = make_rdb(updated_entries);
    const bytes updated_rdx = make_rdx({{0, 1}, {1, 2}, {2, 0x30}, {3, 0x31}});
    write_file(dir / "root.rdb", updated_rdb);
    write_file(dir / "root.rdx", updated_rdx);

    EXPECT_THAT(told_error_of([&] { install_mods(dir.path()); }), HasSubstr("zorva_mod adopt-update"));
    const auto adopted = adopt_update(dir.path());
    EXPECT_TRUE(adopted.rdb_adopted && adopted.rdx_adopted);
    EXPECT_EQ(read_file(dir / "root.rdb.original"), updated_rdb);
    EXPECT_EQ(read_file(dir / "root.rdx.original"), updated_rdx);

    install_mods(dir.path());
    EXPECT_EQ(read_file(dir / "root.rdx"), make_rdx({{0, 1}, {1, 2}, {2, 0x30}, {3, 0x31}, {4, 0xa}}));
    EXPECT_EQ(check_backups(dir.path()).rdb.state, backup_state::modded);
    restore_backups(dir.path());
    EXPECT_EQ(read_file(dir / "root.rdb"), updated_rdb);
    EXPECT_EQ(read_file(dir / "root.rdx"), updated_rdx);
}

// Finding: an update that replaced root.rdb only, root.rdx still holding the
// mods' records. Each file is judged on its own: root.rdx keeps its backup,
// root.rdb becomes its new original, and restore gives the updated game.
TEST_F(Installed, APartialUpdateIsAdoptedFileByFile) {
    write_game();
    add_mod("a", 0xa, {3});
    install_mods(dir.path());
    const bytes game_rdx = read_file(dir / "root.rdx.original");

    auto updated_entries = game_entries;
    updated_entries.push_back(make_game_rdb_entry(7, 60));
    const bytes updated_rdb = make_rdb(updated_entries);
    write_file(dir / "root.rdb", updated_rdb);

    const auto message = told_error_of([&] { install_mods(dir.path()); });
    EXPECT_THAT(message, HasSubstr("root.rdb no longer matches root.rdb.original"));
    EXPECT_THAT(message, HasSubstr("run \"zorva_mod adopt-update\""));
    EXPECT_THAT(message, Not(HasSubstr("delete")));
    const auto check = check_backups(dir.path());
    EXPECT_EQ(check.rdb.state, backup_state::updated);
    EXPECT_EQ(check.rdx.state, backup_state::modded);

    const auto adopted = adopt_update(dir.path());
    EXPECT_TRUE(adopted.rdb_adopted);
    EXPECT_FALSE(adopted.rdx_adopted);
    EXPECT_EQ(read_file(dir / "root.rdx.original"), game_rdx);
    EXPECT_EQ(read_file(dir / "root.rdb.original"), updated_rdb);

    install_mods(dir.path());
    const auto installed = report_install(dir.path());
    EXPECT_EQ(installed.state, install_state::up_to_date);
    ASSERT_EQ(installed.installed.size(), 1u);
    EXPECT_EQ(installed.installed[0].fdata_hash, 0xau);
    restore_backups(dir.path());
    EXPECT_EQ(read_file(dir / "root.rdb"), updated_rdb);
    EXPECT_EQ(read_file(dir / "root.rdx"), game_rdx);
    EXPECT_TRUE(report_install(dir.path()).installed.empty());  // the record's packages are gone from root.rdx
    const auto after = check_backups(dir.path());
    EXPECT_EQ(after.rdb.state, backup_state::untouched);
    EXPECT_EQ(after.rdx.state, backup_state::untouched);
}

// Finding: a deleted root.rdx.original was reported as a game update.
TEST_F(Installed, AMissingBackupIsNamedAsMissing) {
    write_game();
    add_mod("a", 0xa, {3});
    install_mods(dir.path());
    std::filesystem::remove(dir / "root.rdx.original");
    const auto before = snapshot(dir.path());

    const auto message = error_of([&] { install_mods(dir.path()); });
    EXPECT_THAT(message, HasSubstr("root.rdx.original is missing"));
    EXPECT_THAT(message, Not(HasSubstr("updated")));
    EXPECT_EQ(snapshot(dir.path()), before);
    EXPECT_EQ(check_backups(dir.path()).rdx.state, backup_state::missing_backup);

    // The game's own root.rdx back (as verifying the game's files gives it):
    // it is the file the record knows, and becomes the backup again.
    write_file(dir / "root.rdx", make_rdx({{0, 1}, {1, 2}}));
    install_mods(dir.path());
    EXPECT_EQ(read_file(dir / "root.rdx.original"), make_rdx({{0, 1}, {1, 2}}));
    EXPECT_EQ(read_file(dir / "root.rdx"), make_rdx({{0, 1}, {1, 2}, {2, 0xa}}));
}

// Finding: an update that moves one of the game's entries to a package
// numbered after the last record (where the tool's numbering goes on) was
// taken for the tool's work and undone. With a record and without one (the
// first run of this version), it is refused.
TEST_F(Installed, AnUpdateThatMovesAGameEntryIsNeverUndone) {
    // The game's records: package 2 comes first, and the last record is 1, so
    // the tool numbers its first package 2 as well.
    const std::vector<std::pair<int, std::uint32_t>> records{{2, 0x22}, {0, 1}, {1, 2}};
    struct row {
        const char* why;
        bytes before;  // the game's entry for name hash 2, before and after the update
        bytes after;
    };
    const row rows[] = {
        {"moved within package 2", create_rdb_idrk(100, make_metadata(2, 7), 2, 4096),
         create_rdb_idrk(100, make_metadata(2, 7), 2, 8192)},
        {"moved from package 1 to package 2", create_rdb_idrk(100, make_metadata(2, 7), 1, 4096),
         create_rdb_idrk(100, make_metadata(2, 7), 2, 4096)},
    };
    for (const bool with_record : {true, false}) {
        for (const auto& r : rows) {
            const std::string why = std::string(r.why) + (with_record ? ", with a record" : ", without a record");
            dir.renew();
            game_entries[1] = r.before;
            write_game(records);
            add_mod("a", 0xa, {3});
            install_mods(dir.path());
            ASSERT_EQ(read_record(dir.path()).appended.at(0).number, 2) << why;
            if (!with_record) std::filesystem::remove(dir / record_name);

            // The update writes the game's new root.rdb.
            auto entries = game_entries;
            entries[1] = r.after;
            write_file(dir / "root.rdb", make_rdb(entries));
            const auto before = snapshot(dir.path());
            const auto message = error_of([&] { install_mods(dir.path()); });
            EXPECT_THAT(message, HasSubstr("root.rdb no longer matches root.rdb.original")) << why;
            EXPECT_EQ(snapshot(dir.path()), before) << why;
            EXPECT_EQ(check_backups(dir.path()).rdb.state, backup_state::updated) << why;
        }
    }
}

// Finding: a backup that is a link to the index file was taken as present,
// and every run then rewrote the game's originals through it.
TEST_F(Installed, ABackupThatIsALinkIsRefused) {
    std::string unsupported;  // the kinds of link this system could not make
    int tried = 0;
    for (const bool symbolic : {true, false}) {
        for (const char* name : {"root.rdb", "root.rdx"}) {
            const std::string why = std::string(name) + (symbolic ? ".original a symbolic link" : ".original a hard link");
            dir.renew();
            write_game();
            add_mod("a", 0xa, {3});
            std::filesystem::copy_file(dir / "root.rdb", dir / "root.rdb.original");
            std::filesystem::copy_file(dir / "root.rdx", dir / "root.rdx.original");
            const auto backup = dir / (std::string(name) + ".original");
            std::filesystem::remove(backup);
            std::error_code ec;
            if (symbolic)
                std::filesystem::create_symlink(name, backup, ec);
            else
                std::filesystem::create_hard_link(dir / name, backup, ec);
            if (ec) {
                unsupported += std::string(symbolic ? "symbolic" : "hard") + " links: " + ec.message() + "; ";
                break;
            }
            ++tried;
            const auto before = snapshot(dir.path());

            const auto message = told_error_of([&] { install_mods(dir.path()); });
            EXPECT_THAT(message, HasSubstr(std::string(name) + ".original is ")) << why;
            EXPECT_THAT(message, HasSubstr("not a copy of its own")) << why;
            EXPECT_THAT(message, HasSubstr("zorva_mod adopt-update")) << why;
            EXPECT_EQ(snapshot(dir.path()), before) << why;
            EXPECT_FALSE(std::filesystem::exists(dir / record_name)) << why;
            EXPECT_EQ(report_install(dir.path()).state, install_state::backup_problem) << why;
            EXPECT_THAT(error_of([&] { restore_backups(dir.path(), true); }), HasSubstr("not a copy of its own")) << why;
            EXPECT_EQ(snapshot(dir.path()), before) << why;

            // adopt-update puts a copy of its own in the link's place.
            adopt_update(dir.path());
            EXPECT_FALSE(std::filesystem::is_symlink(backup)) << why;
#ifndef _WIN32
            EXPECT_FALSE(std::filesystem::equivalent(backup, dir / name)) << why;
#endif
            install_mods(dir.path());
            restore_backups(dir.path());
            EXPECT_EQ(read_file(dir / "root.rdb"), make_rdb(game_entries)) << why;
            EXPECT_EQ(read_file(dir / "root.rdx"), make_rdx({{0, 1}, {1, 2}})) << why;
        }
    }
    if (tried == 0) GTEST_SKIP() << "no links here: " << unsupported;
    if (!unsupported.empty()) std::cout << "not tried, none can be made here: " << unsupported << "\n";
}

// A backup whose bytes changed since the record took them is not trusted.
TEST_F(Installed, ABackupThatChangedIsRefused) {
    write_game();
    add_mod("a", 0xa, {3});
    install_mods(dir.path());
    write_file(dir / "root.rdb.original", make_rdb({make_game_rdb_entry(9, 60)}));
    const auto before = snapshot(dir.path());
    const auto message = error_of([&] { install_mods(dir.path()); });
    EXPECT_THAT(message, HasSubstr("root.rdb.original has changed since the installer made it"));
    EXPECT_EQ(snapshot(dir.path()), before);
    EXPECT_EQ(check_backups(dir.path()).rdb.state, backup_state::changed_backup);
    EXPECT_EQ(report_install(dir.path()).state, install_state::backup_problem);

    // The next step: the game's own files back, then adopt-update, which
    // makes them the originals again; root.rdx keeps its backup.
    const bytes game_rdx = read_file(dir / "root.rdx.original");
    write_file(dir / "root.rdb", make_rdb(game_entries));
    write_file(dir / "root.rdx", game_rdx);
    const auto adopted = adopt_update(dir.path());
    EXPECT_TRUE(adopted.rdb_adopted);
    EXPECT_FALSE(adopted.rdx_adopted);
    EXPECT_EQ(read_file(dir / "root.rdb.original"), make_rdb(game_entries));
    install_mods(dir.path());
    EXPECT_EQ(report_install(dir.path()).state, install_state::up_to_date);
}

// Without a record (deleted, or not one this tool can trust), the run
// judges by the files' form, installs, and writes a new record.
TEST_F(Installed, WithoutATrustedRecordTheRunFallsBackAndWritesOne) {
    const struct {
        const char* why;
        const char* content;  // null: the record is deleted
    } rows[] = {
        {"deleted", nullptr},
        {"not JSON", "{\"schema\": 1, "},
        {"another schema", R"({"schema": 2})"},
        {"a key missing", R"({"schema": 1, "tool": "x", "written_at": "y"})"},
    };
    for (const auto& r : rows) {
        dir.renew();
        write_game();
        add_mod("a", 0xa, {3});
        install_mods(dir.path());
        const bytes installed = read_file(dir / "root.rdb");
        add_mod("b", 0xb, {5});
        if (r.content)
            write_file(dir / record_name, r.content);
        else
            std::filesystem::remove(dir / record_name);
        if (r.content) {
            const auto report = report_install(dir.path());
            EXPECT_THAT(report.record_problem, HasSubstr("not an install record this tool can trust")) << r.why;
        }
        install_mods(dir.path());
        EXPECT_NE(read_file(dir / "root.rdb"), installed) << r.why;
        const auto record = read_record(dir.path());
        EXPECT_EQ(record.mods.size(), 2u) << r.why;
        EXPECT_EQ(report_install(dir.path()).state, install_state::up_to_date) << r.why;
    }
}

#ifndef _WIN32
// The record is readable by no one who cannot read root.rdb: it takes
// root.rdb's bits (less execute bits and what the creation mask takes),
// and a record made wider by hand is narrowed again when it is rewritten.
TEST_F(Installed, TheRecordIsNoWiderThanRootRdb) {
    const mode_t mask = [] {
        const mode_t m = ::umask(022);
        ::umask(m);
        return m;
    }();
    const auto mode_of = [](const std::filesystem::path& path) {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return static_cast<mode_t>(st.st_mode & 07777);
    };
    for (const mode_t rdb_mode : {mode_t{0600}, mode_t{0640}, mode_t{0644}, mode_t{0755}}) {
        dir.renew();
        write_game();
        add_mod("a", 10, {2});
        ASSERT_EQ(::chmod((dir / "root.rdb").c_str(), rdb_mode), 0);
        install_mods(dir.path());
        const mode_t expected = rdb_mode & 0666 & ~mask;
        EXPECT_EQ(mode_of(dir / record_name), expected) << std::oct << rdb_mode;

        ASSERT_EQ(::chmod((dir / record_name).c_str(), 0666), 0);
        add_mod("b", 11, {3});
        install_mods(dir.path());
        ASSERT_EQ(read_record(dir.path()).mods.size(), 2u);
        EXPECT_EQ(mode_of(dir / record_name), expected) << std::oct << rdb_mode;
        EXPECT_EQ(mode_of(dir / "root.rdb"), rdb_mode) << std::oct << rdb_mode;
    }
}
#endif

namespace {

// The names of the files in a folder that this tool kept beside the index
// files (root.rdb.original.TIME, root.rdb.as-found.TIME), sorted.
std::vector<std::string> kept_names(const std::filesystem::path& folder, const std::string& kind) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        const auto name = e.path().filename().string();
        if (name.find("." + kind + ".") != std::string::npos) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// Finding: a pair of index files the installer wrote some runs ago, kept by
// a player and copied back, was called a game update; adopt-update took it
// and deleted the game's originals.
TEST_F(Installed, APairTheInstallerWroteEarlierIsStillItsOwn) {
    write_game();
    const bytes game_rdb = read_file(dir / "root.rdb");
    const bytes game_rdx = read_file(dir / "root.rdx");
    add_mod("a", 0xa, {3});
    install_mods(dir.path());
    const bytes saved_rdb = read_file(dir / "root.rdb");
    const bytes saved_rdx = read_file(dir / "root.rdx");
    add_mod("b", 0xb, {4});
    install_mods(dir.path());
    add_mod("c", 0xc, {5});
    install_mods(dir.path());
    ASSERT_EQ(read_record(dir.path()).earlier.size(), 2u);

    write_file(dir / "root.rdb", saved_rdb);
    write_file(dir / "root.rdx", saved_rdx);
    const auto check = check_backups(dir.path());
    EXPECT_EQ(check.rdb.state, backup_state::modded);
    EXPECT_EQ(check.rdx.state, backup_state::modded);
    EXPECT_THAT(error_of([&] { adopt_update(dir.path()); }), HasSubstr("no game update happened"));
    EXPECT_EQ(read_file(dir / "root.rdb.original"), game_rdb);

    // The run rebuilds from the backups, as after any run of its own.
    install_mods(dir.path());
    EXPECT_EQ(report_install(dir.path()).state, install_state::up_to_date);
    EXPECT_EQ(read_file(dir / "root.rdx"), make_rdx({{0, 1}, {1, 2}, {2, 0xa}, {3, 0xb}, {4, 0xc}}));
    restore_backups(dir.path());
    EXPECT_EQ(read_file(dir / "root.rdb"), game_rdb);
    EXPECT_EQ(read_file(dir / "root.rdx"), game_rdx);
}

// Finding: with a record edited so that it vouches for nothing (backups'
// fingerprints unknown, nothing appended), adopt-update took the modded
// files for the game's. Where the record does not vouch for the backups, the
// form of the files is judged too; and an entry the backup holds byte for
// byte is the game's, however it points.
TEST_F(Installed, AdoptUpdateNeverTakesTheInstallersWorkForTheGames) {
    write_game();
    add_mod("a", 0xa, {3});
    install_mods(dir.path());
    auto doc = json::parse(read_file(dir / record_name));
    for (const char* file : {"root.rdb", "root.rdx"})
        doc["index_files"][file]["backup"]["xxh3_128"] = std::string(32, '0');
    doc["appended_records"] = json::array();
    doc["earlier_runs"] = json::array();
    write_file(dir / record_name, doc.dump());
    const auto before = snapshot(dir.path());
    const auto message = told_error_of([&] { adopt_update(dir.path()); });
    EXPECT_THAT(message, HasSubstr("still hold mods this tool installed"));
    EXPECT_THAT(message, HasSubstr("verify the game's files"));
    EXPECT_EQ(snapshot(dir.path()), before);

    // No record, and a game entry that points at a package number the game's
    // package index lacks (the game's own dangling entry): identical to its
    // backup's, it is the game's, and an update elsewhere is adopted.
    dir.renew();
    game_entries[2] = create_rdb_idrk(100, make_metadata(3, 7), 9, 4096);
    write_game();
    install_mods(dir.path());
    std::filesystem::remove(dir / record_name);
    auto updated = game_entries;
    updated.push_back(make_game_rdb_entry(7, 60));
    write_file(dir / "root.rdb", make_rdb(updated));
    EXPECT_THAT(error_of([&] { install_mods(dir.path()); }), HasSubstr("root.rdb no longer matches"));
    const auto adopted = adopt_update(dir.path());
    EXPECT_TRUE(adopted.rdb_adopted);
    EXPECT_EQ(read_file(dir / "root.rdb.original"), make_rdb(updated));
}

// adopt-update keeps the original it replaces under a name of its own, which
// status lists; the game's bytes are never lost.
TEST_F(Installed, AdoptUpdateKeepsTheOriginalItReplaces) {
    write_game();
    const bytes game_rdb = read_file(dir / "root.rdb");
    add_mod("a", 0xa, {3});
    install_mods(dir.path());
    auto updated = game_entries;
    updated.push_back(make_game_rdb_entry(7, 60));
    write_file(dir / "root.rdb", make_rdb(updated));

    const auto adopted = adopt_update(dir.path());
    ASSERT_TRUE(adopted.rdb_adopted);
    EXPECT_TRUE(adopted.rdx_kept_as.empty());
    const auto kept = kept_names(dir.path(), "original");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_TRUE(std::regex_match(kept[0], std::regex(R"(root\.rdb\.original\.[0-9]{8}T[0-9]{6}Z)"))) << kept[0];
    EXPECT_EQ(adopted.rdb_kept_as.filename().string(), kept[0]);
    EXPECT_EQ(read_file(dir / kept[0]), game_rdb);
    const auto report = report_install(dir.path());
    ASSERT_EQ(report.kept_files.size(), 1u);
    EXPECT_EQ(report.kept_files[0].filename().string(), kept[0]);
}

// Finding: restore --force wrote a backup cut to half over a working root.rdb.
TEST_F(Installed, RestoreNeverPutsBackADamagedBackup) {
    write_game();
    add_mod("a", 0xa, {3});
    install_mods(dir.path());
    const bytes backup = read_file(dir / "root.rdb.original");
    write_file(dir / "root.rdb.original", bytes(backup.begin(), backup.begin() + static_cast<std::ptrdiff_t>(backup.size() / 2)));
    const auto before = snapshot(dir.path());
    for (const bool force : {false, true}) {
        EXPECT_THAT(error_of([&] { restore_backups(dir.path(), force); }),
                    HasSubstr("root.rdb.original has changed since the installer made it"))
            << force;
        EXPECT_EQ(snapshot(dir.path()), before) << force;
    }
}

// Finding: the status of a folder whose record's name is a folder or a link
// (a loop, say) said an install would succeed; the installer then failed with
// a next step about the drive.
TEST_F(Installed, ARecordNameTakenBySomethingElseIsPredictedAndRefused) {
    for (const bool loop : {false, true}) {
        dir.renew();
        write_game();
        add_mod("a", 0xa, {3});
        std::error_code ec;
        if (loop)
            std::filesystem::create_symlink(record_name, dir / record_name, ec);
        else
            std::filesystem::create_directory(dir / record_name, ec);
        if (ec) {
            std::cout << "not tried (" << ec.message() << ")\n";
            continue;
        }
        const auto report = report_install(dir.path());
        EXPECT_TRUE(report.install_would_fail()) << loop;
        EXPECT_THAT(report.next_step, HasSubstr("move zorva_mod_install_record.json out of the folder")) << loop;
        const auto before = snapshot_names(dir.path());
        const auto message = told_error_of([&] { install_mods(dir.path()); });
        EXPECT_THAT(message, HasSubstr(loop ? "is a symbolic link" : "is a folder")) << loop;
        EXPECT_THAT(message, HasSubstr("move zorva_mod_install_record.json out of the folder")) << loop;
        EXPECT_EQ(snapshot_names(dir.path()), before) << loop;
    }
}

// Finding: without a record (an earlier version's folder), a deleted root.rdx
// was not written anew from its backup, and a deleted root.rdx.original was
// blamed on root.rdb, with adopt-update advised, which refused.
TEST_F(Installed, WithoutARecordAMissingIndexFileOrBackupIsMadeAgain) {
    for (const char* deleted : {"root.rdx", "root.rdx.original"}) {
        dir.renew();
        write_game();
        add_mod("a", 0xa, {3});
        install_mods(dir.path());
        const bytes installed_rdb = read_file(dir / "root.rdb");
        const bytes installed_rdx = read_file(dir / "root.rdx");
        std::filesystem::remove(dir / record_name);
        std::filesystem::remove(dir / deleted);
        EXPECT_NE(report_install(dir.path()).state, install_state::game_updated) << deleted;

        install_mods(dir.path());
        EXPECT_EQ(report_install(dir.path()).state, install_state::up_to_date) << deleted;
        if (std::string(deleted) == "root.rdx") {
            EXPECT_EQ(read_file(dir / "root.rdb"), installed_rdb) << deleted;
            EXPECT_EQ(read_file(dir / "root.rdx"), installed_rdx) << deleted;
        } else {
            // The backup is made again from root.rdx as the run found it: the
            // earlier run's record is part of the base now, and the mod's
            // package comes after it.
            EXPECT_EQ(read_file(dir / "root.rdx.original"), installed_rdx) << deleted;
            EXPECT_EQ(read_file(dir / "root.rdx"), make_rdx({{0, 1}, {1, 2}, {2, 0xa}, {3, 0xa}})) << deleted;
        }
    }
}

// Finding: backups planted in a folder without a record (a mod archive
// unpacked blindly) were trusted, and the game's own index files were
// replaced with nothing left of them. The run keeps the index files it
// cannot account for as it found them, and status names such backups.
TEST_F(Installed, IndexFilesNoRecordAccountsForAreKeptAsFound) {
    write_game();
    const bytes game_rdb = read_file(dir / "root.rdb");
    const bytes game_rdx = read_file(dir / "root.rdx");
    // Planted: crafted so that the game's files look like this tool's work
    // on them: the game's last package record appended, and its entry 2
    // (which points into that package) replaced.
    auto planted = game_entries;
    planted[1] = make_game_rdb_entry(2, 52);
    write_file(dir / "root.rdb.original", make_rdb(planted));
    write_file(dir / "root.rdx.original", make_rdx({{0, 1}}));
    add_mod("a", 0xa, {3});
    const auto report = report_install(dir.path());
    EXPECT_TRUE(std::any_of(report.notes.begin(), report.notes.end(),
                            [](const dataset_note& n) { return n.kind == "unrecorded_backup"; }));

    install_mods(dir.path());
    const auto kept = kept_names(dir.path(), "as-found");
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(read_file(dir / kept[0]), game_rdb);
    EXPECT_EQ(read_file(dir / kept[1]), game_rdx);
    EXPECT_EQ(report_install(dir.path()).kept_files.size(), 2u);
    // With a record now, later runs keep nothing more.
    add_mod("b", 0xb, {4});
    install_mods(dir.path());
    EXPECT_EQ(kept_names(dir.path(), "as-found").size(), 2u);
}

// Finding: two runs at once removed each other's temporary files and shared
// a fixed temporary name. One run at a time: a run that finds the folder's
// lock held waits, then fails as busy with nothing changed; status says a
// run is in progress.
TEST_F(Installed, ARunWaitsForTheFolderAndFailsAsBusy) {
    write_game();
    add_mod("a", 0xa, {3});
    install_mods(dir.path());
    add_mod("b", 0xb, {4});
    const auto before = snapshot(dir.path());
    {
        const files::folder_lock held(dir.path(), std::chrono::milliseconds(0));
        // The runs go on threads of their own: a lock is one holder's, and
        // on Windows a thread that holds it may take it again.
        std::string message;
        error_kind kind = error_kind::io;
        std::thread run([&] {
            try {
                install_mods(dir.path());
            } catch (const error& e) {
                message = e.what();
                kind = e.kind();
            }
        });
        run.join();
        EXPECT_EQ(kind, error_kind::busy) << message;
        EXPECT_THAT(message, HasSubstr("another run of the installer or of zorva_mod is working in"));
        EXPECT_EQ(snapshot(dir.path()), before);
        bool in_progress = false;
        std::thread look([&] { in_progress = report_install(dir.path()).run_in_progress; });
        look.join();
        EXPECT_TRUE(in_progress);
    }
    EXPECT_FALSE(report_install(dir.path()).run_in_progress);
    install_mods(dir.path());
    EXPECT_EQ(read_record(dir.path()).mods.size(), 2u);
}

// Every writing command at once with the installer, for some rounds: one
// waits for the other, each ends as it would alone (or refuses as it would
// then), the index files are never a mixture, and the next run succeeds.
TEST_F(Installed, WritingCommandsAtOnceTakeTurns) {
    // A game large enough that a run takes a while.
    for (std::uint32_t h = 7; h < 20000; ++h) game_entries.push_back(make_game_rdb_entry(h, 60));
    write_game();
    const bytes game_rdb = read_file(dir / "root.rdb");
    const bytes game_rdx = read_file(dir / "root.rdx");
    add_mod("a", 0xa, {3, 4, 5});
    add_mod("b", 0xb, {5, 9});
    const std::vector<std::string> names{"b"};
    const std::pair<const char*, std::function<void()>> others[] = {
        {"install", [&] { install_mods(dir.path()); }},
        {"restore", [&] { restore_backups(dir.path()); }},
        {"adopt-update", [&] { adopt_update(dir.path()); }},
        {"disable", [&] { disable_mods(dir.path(), names); }},
        {"enable", [&] { enable_mods(dir.path(), names); }},
    };
    for (int round = 0; round < 3; ++round) {
        for (const auto& [what, other] : others) {
            const std::string why = std::string(what) + ", round " + std::to_string(round);
            std::atomic<int> ready{0};
            std::string failures;
            std::mutex failures_mutex;
            const auto run = [&](const std::function<void()>& body, const char* who) {
                ++ready;
                while (ready.load() < 2) std::this_thread::yield();
                try {
                    body();
                } catch (const error& e) {
                    // adopt-update refuses a folder with no update, and that is all.
                    if (std::string(who) == "adopt-update" && e.kind() == error_kind::usage) return;
                    const std::lock_guard guard(failures_mutex);
                    failures += std::string(who) + ": " + e.what() + "\n";
                }
            };
            std::thread installer(run, [&] { install_mods(dir.path()); }, "installer");
            std::thread second(run, other, what);
            installer.join();
            second.join();
            EXPECT_EQ(failures, "") << why;
            // Never a mixture: the pair is the game's, or derives from the backups.
            const auto check = check_backups(dir.path());
            EXPECT_TRUE(check.rdb.derives() && check.rdx.derives()) << why;
            const bool game_pair = read_file(dir / "root.rdb") == game_rdb;
            EXPECT_EQ(game_pair, read_file(dir / "root.rdx") == game_rdx) << why;
            install_mods(dir.path());
            EXPECT_EQ(report_install(dir.path()).state, install_state::up_to_date) << why;
        }
    }
}

// The keeper's judgement of each index file, one case a row: from the record
// where there is one this tool trusts (its last run and the earlier ones it
// keeps), by form where there is none. Each row starts from a folder where
// mod a, then mods a and b were installed.
TEST_F(Installed, TheKeeperJudgesEveryIndexFileByWhatWasRecorded) {
    struct row {
        const char* why;
        std::function<void(const std::filesystem::path&, const std::map<std::string, bytes>&)> change;
        backup_state rdb;
        backup_state rdx;
    };
    const auto put = [](const std::filesystem::path& folder, const char* name, const bytes& content) {
        std::filesystem::remove(folder / name);
        write_file(folder / name, content);
    };
    const auto no_record = [](const std::filesystem::path& folder) { std::filesystem::remove(folder / record_name); };
    auto updated = game_entries;
    updated.push_back(make_game_rdb_entry(7, 60));
    const bytes updated_rdb = make_rdb(updated);
    const row rows[] = {
        {"as the last run wrote them", [](auto&, auto&) {}, backup_state::modded, backup_state::modded},
        {"the game's bytes (restored)",
         [&](auto& f, auto&) {
             put(f, "root.rdb", read_file(f / "root.rdb.original"));
             put(f, "root.rdx", read_file(f / "root.rdx.original"));
         },
         backup_state::untouched, backup_state::untouched},
        {"as an earlier run wrote them",
         [&](auto& f, auto& first) {
             put(f, "root.rdb", first.at("root.rdb"));
             put(f, "root.rdx", first.at("root.rdx"));
         },
         backup_state::modded, backup_state::modded},
        {"root.rdb updated", [&](auto& f, auto&) { put(f, "root.rdb", updated_rdb); }, backup_state::updated,
         backup_state::modded},
        {"a backup changed", [&](auto& f, auto&) { put(f, "root.rdx.original", make_rdx({{0, 1}})); },
         backup_state::modded, backup_state::changed_backup},
        {"a backup missing, the index file modded",
         [&](auto& f, auto&) { std::filesystem::remove(f / "root.rdb.original"); }, backup_state::missing_backup,
         backup_state::modded},
        {"a backup missing, the index file the game's",
         [&](auto& f, auto&) {
             put(f, "root.rdb", read_file(f / "root.rdb.original"));
             std::filesystem::remove(f / "root.rdb.original");
         },
         backup_state::no_backup, backup_state::modded},
        {"an index file missing", [&](auto& f, auto&) { std::filesystem::remove(f / "root.rdx"); },
         backup_state::modded, backup_state::missing_file},
        {"an adopt-update cut short: the record names the backup as replaced",
         [&](auto& f, auto&) {
             auto doc = json::parse(read_file(f / record_name));
             doc["index_files"]["root.rdb"]["replaced_backup"] = doc["index_files"]["root.rdb"]["backup"];
             doc["index_files"]["root.rdb"]["backup"]["xxh3_128"] = std::string(32, 'f');
             write_file(f / record_name, doc.dump());
         },
         backup_state::updated, backup_state::modded},
        {"no record: as the last run wrote them", [&](auto& f, auto&) { no_record(f); }, backup_state::modded,
         backup_state::modded},
        {"no record: root.rdb updated",
         [&](auto& f, auto&) {
             no_record(f);
             put(f, "root.rdb", updated_rdb);
         },
         backup_state::updated, backup_state::modded},
        {"no record: root.rdx missing",
         [&](auto& f, auto&) {
             no_record(f);
             std::filesystem::remove(f / "root.rdx");
         },
         backup_state::modded, backup_state::missing_file},
        {"no record: root.rdx's backup missing",
         [&](auto& f, auto&) {
             no_record(f);
             std::filesystem::remove(f / "root.rdx.original");
         },
         backup_state::modded, backup_state::no_backup},
    };
    for (const auto& r : rows) {
        dir.renew();
        write_game();
        add_mod("a", 0xa, {3});
        install_mods(dir.path());
        const auto first = snapshot(dir.path());
        add_mod("b", 0xb, {4});
        install_mods(dir.path());
        r.change(dir.path(), first);
        const auto check = check_backups(dir.path());
        EXPECT_EQ(check.rdb.state, r.rdb) << r.why << ": root.rdb " << describe_backup_state(check.rdb.state) << ", "
                                           << check.rdb.detail;
        EXPECT_EQ(check.rdx.state, r.rdx) << r.why << ": root.rdx " << describe_backup_state(check.rdx.state) << ", "
                                           << check.rdx.detail;
    }
}

// Without an install record, adopt-update judges the files by their form
// alone: what the installer's run leaves (a record with marker -1 after the
// backup's, a built entry pointing at a package number the game's records
// lack) is never taken for the game's, and a real update is adopted.
TEST_F(Installed, AdoptUpdateWithoutARecordJudgesTheFilesByTheirForm) {
    struct row {
        const char* why;
        std::function<void()> update;  // on an installed data set whose record is gone
        const char* refusal;  // what the refusal says; null: adopted
        bool rdb_adopted;
        bool rdx_adopted;
    };
    const row rows[] = {
        {"an update of root.rdb that kept the mod's entry, pointing at package 2 that the game lacks",
         [&] {
             const bytes installed = read_file(dir / "root.rdb");
             bytes updated = installed;
             const bytes added = make_game_rdb_entry(7, 60);
             updated.insert(updated.end(), added.begin(), added.end());
             write_file(dir / "root.rdb", updated);
         },
         "still hold mods this tool installed", false, false},
        {"an update of root.rdx that kept the mod's record (2, -1, 0xa) after the game's",
         [&] { write_file(dir / "root.rdx", make_rdx({{0, 1}, {1, 0x21}, {2, 0xa}})); },
         "still hold mods this tool installed", false, false},
        {"the game put back, then updated: both files are the game's",
         [&] {
             auto updated = game_entries;
             updated.push_back(make_game_rdb_entry(7, 60));
             write_file(dir / "root.rdb", make_rdb(updated));
             write_file(dir / "root.rdx", make_rdx({{0, 1}, {1, 0x21}}));
         },
         nullptr, true, true},
        // Without a record, a package the update appends with marker -1
        // looks exactly like the installer's record: root.rdx is taken to
        // derive from its backup, and nothing is adopted.
        {"an update that appends a package after the game's records",
         [&] { write_file(dir / "root.rdx", make_rdx({{0, 1}, {1, 2}, {2, 0x30}})); },
         "no game update happened", false, false},
        // With a record, root.rdb alone would be adopted; without one, the
        // mod's record still in root.rdx refuses the whole adoption.
        {"root.rdb updated, root.rdx still holding the mod's record",
         [&] {
             auto updated = game_entries;
             updated.push_back(make_game_rdb_entry(7, 60));
             write_file(dir / "root.rdb", make_rdb(updated));
         },
         "root.rdx holds 1 record that the installer appends", false, false},
    };
    for (const auto& r : rows) {
        dir.renew();
        write_game();
        add_mod("a", 0xa, {3});
        install_mods(dir.path());
        ASSERT_EQ(read_file(dir / "root.rdx"), make_rdx({{0, 1}, {1, 2}, {2, 0xa}})) << r.why;
        std::filesystem::remove(dir / record_name);
        const bytes game_rdb = read_file(dir / "root.rdb.original");
        const bytes game_rdx = read_file(dir / "root.rdx.original");
        r.update();
        const bytes rdb = read_file(dir / "root.rdb");
        const bytes rdx = read_file(dir / "root.rdx");
        const auto before = snapshot(dir.path());
        if (r.refusal) {
            const auto message = told_error_of([&] { adopt_update(dir.path()); });
            EXPECT_THAT(message, HasSubstr(r.refusal)) << r.why;
            EXPECT_EQ(snapshot(dir.path()), before) << r.why;
            continue;
        }
        const auto adopted = adopt_update(dir.path());
        EXPECT_EQ(adopted.rdb_adopted, r.rdb_adopted) << r.why;
        EXPECT_EQ(adopted.rdx_adopted, r.rdx_adopted) << r.why;
        EXPECT_EQ(read_file(dir / "root.rdb.original"), r.rdb_adopted ? rdb : game_rdb) << r.why;
        EXPECT_EQ(read_file(dir / "root.rdx.original"), r.rdx_adopted ? rdx : game_rdx) << r.why;
        EXPECT_EQ(read_file(dir / "root.rdb"), rdb) << r.why;
        EXPECT_EQ(read_file(dir / "root.rdx"), rdx) << r.why;
        // The old originals are kept under names of their own, never lost.
        for (const auto& kept : kept_names(dir.path(), "original")) {
            const bytes bytes_kept = read_file(dir / kept);
            EXPECT_TRUE(bytes_kept == game_rdb || bytes_kept == game_rdx) << r.why << ": " << kept;
        }
        EXPECT_EQ(kept_names(dir.path(), "original").size(), std::size_t{r.rdb_adopted} + std::size_t{r.rdx_adopted}) << r.why;
    }
}
