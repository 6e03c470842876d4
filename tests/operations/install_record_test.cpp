// The install record: what the install run wrote decides whether the index
// files are still its own, so that a game update is never undone and never
// mistaken for the tool's work, whatever the game's own entries look like.
#include "test_util.hpp"

#include <iostream>
#include <map>
#include <regex>

#ifndef _WIN32
#include <sys/stat.h>
#endif

using namespace zorva;
using namespace zorva::test;
using testing::HasSubstr;
using testing::Not;

namespace {

const std::filesystem::path record_name{std::string(install_record_filename)};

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
