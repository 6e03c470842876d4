// The install run and the backups: states of the backups, and a run after a
// game update, which must change nothing.
#include "test_util.hpp"

using namespace zorva;
using namespace zorva::test;
using testing::HasSubstr;

namespace {

std::vector<bytes> game_entries() {
    std::vector<bytes> entries;
    for (std::uint32_t h = 1; h <= 6; ++h) entries.push_back(make_game_rdb_entry(h, 50 + h));
    return entries;
}

}  // namespace

class GameUpdate : public testing::Test {
protected:
    void SetUp() override {
        write_file(dir / "root.rdb", make_rdb(game_entries()));
        write_file(dir / "root.rdx", make_rdx({{0, 1}, {1, 2}}));
        const auto meta = make_metadata(4, 7);
        write_fdata(append_to_fdata({}, to_bytes("mod"), meta), 0xa, dir.path());
        write_file(dir / "m.zorvamod.json",
                   R"({"fdata_hash": 10, "files": [{"name_hash": 4, "tkid_hash": 7, "string_size": 0,
                       "f_extradata": "", "r_extradata": "AAAA"}]})");
    }
    temp_folder dir;
};

TEST_F(GameUpdate, StatesOfTheBackups) {
    auto check = check_backups(dir.path());
    EXPECT_EQ(check.rdb.state, backup_state::no_backup);
    EXPECT_EQ(check.rdx.state, backup_state::no_backup);
    install_mods(dir.path());
    check = check_backups(dir.path());
    EXPECT_EQ(check.rdb.state, backup_state::modded);
    EXPECT_EQ(check.rdx.state, backup_state::modded);
    std::filesystem::remove(dir / "m.zorvamod.json");
    install_mods(dir.path());
    check = check_backups(dir.path());
    EXPECT_EQ(check.rdb.state, backup_state::untouched);
    EXPECT_EQ(check.rdx.state, backup_state::untouched);
    std::filesystem::remove(dir / "root.rdb");
    EXPECT_EQ(check_backups(dir.path()).rdb.state, backup_state::missing_file);
}

TEST_F(GameUpdate, ARunAfterAnUpdateChangesNothing) {
    install_mods(dir.path());  // makes the backups and installs the mod
    struct row {
        const char* why;
        const char* file;
        bytes content;
        const char* message;
    };
    auto grown = game_entries();
    grown.push_back(make_game_rdb_entry(7, 70));
    const row rows[] = {
        {"the update added an entry", "root.rdb", make_rdb(grown), "root.rdb no longer matches root.rdb.original (it has more entries"},
        {"the update renumbered a package", "root.rdx", make_rdx({{0, 1}, {4, 2}}),
         "root.rdx no longer matches root.rdx.original (it differs from its backup at offset 8)"},
        {"the update appended a package of its own", "root.rdx", make_rdx({{0, 1}, {1, 2}, {7, 0x77}}),
         "root.rdx no longer matches root.rdx.original (the record at offset 16"},
    };
    for (const auto& r : rows) {
        // The update rewrites one index file; the other keeps the installed state.
        const auto before_rdb = read_file(dir / "root.rdb");
        const auto before_rdx = read_file(dir / "root.rdx");
        write_file(dir / r.file, r.content);
        const auto rdb = read_file(dir / "root.rdb");
        const auto rdx = read_file(dir / "root.rdx");
        auto message = told_error_of([&] { install_mods(dir.path()); });
        EXPECT_THAT(message, HasSubstr(r.message)) << r.why;
        EXPECT_THAT(message, HasSubstr("run \"zorva_mod adopt-update\"")) << r.why;
        EXPECT_EQ(read_file(dir / "root.rdb"), rdb) << r.why;
        EXPECT_EQ(read_file(dir / "root.rdx"), rdx) << r.why;
        write_file(dir / "root.rdb", before_rdb);
        write_file(dir / "root.rdx", before_rdx);
    }
    // Following the advice makes the updated file the new original.
    write_file(dir / "root.rdb", make_rdb(grown));
    adopt_update(dir.path());
    install_mods(dir.path());
    EXPECT_EQ(read_file(dir / "root.rdb.original"), make_rdb(grown));
}


namespace {

TEST(BackupCheckRegression, TheInstallRunRefusesSuchABackup) {
    temp_folder dir;
    write_file(dir / "root.rdx", bytes{0x41});
    write_file(dir / "root.rdx.original", bytes{0x41});
    write_file(dir / "root.rdb", make_rdb({make_game_rdb_entry(0x100, 60)}));
    const auto message = error_of([&] { install_mods(dir.path()); });
    EXPECT_THAT(message, HasSubstr("root.rdx"));
    EXPECT_THAT(message, HasSubstr("multiple of the 8-byte record"));
    EXPECT_EQ(read_file(dir / "root.rdx"), bytes{0x41});
    EXPECT_FALSE(std::filesystem::exists(dir / "root.rdb.original"));
}


}  // namespace

// An update that changes one of the game's entries in place (its size, its
// offset, its package) and replaces both index files: the game's entries have
// the form this tool builds, and the run must still refuse. So must restore.
TEST_F(GameUpdate, AnInPlaceUpdateOfTheGamesOwnEntryIsRefused) {
    // The game's own entries point into its packages 0 and 1.
    auto entries = game_entries();
    entries[1] = create_rdb_idrk(100, make_metadata(2, 7), 1, 4096);
    write_file(dir / "root.rdb", make_rdb(entries));
    install_mods(dir.path());
    const auto installed_rdx = read_file(dir / "root.rdx");

    // The update: the same entry, now pointing elsewhere in package 1, and a
    // root.rdx that is the backup's bytes again.
    entries[1] = create_rdb_idrk(200, make_metadata(2, 7), 1, 8192);
    const auto updated = make_rdb(entries);
    write_file(dir / "root.rdb", updated);
    write_file(dir / "root.rdx", read_file(dir / "root.rdx.original"));
    const auto message = error_of([&] { install_mods(dir.path()); });
    EXPECT_THAT(message, HasSubstr("points at package number 1, which is not a package this tool appended to root.rdx"));
    EXPECT_EQ(read_file(dir / "root.rdb"), updated);
    EXPECT_EQ(check_backups(dir.path()).rdb.state, backup_state::updated);
    EXPECT_THAT(error_of([&] { restore_backups(dir.path()); }), HasSubstr("would undo that update"));
    EXPECT_EQ(read_file(dir / "root.rdb"), updated);
    (void)installed_rdx;
}

// Whatever the game's entries look like, the files this tool writes pass its
// own check: a rerun is never taken for an update.
TEST(OwnOutput, EveryFileTheToolWritesPassesItsCheck) {
    struct row {
        const char* why;
        std::vector<bytes> entries;
    };
    std::vector<row> rows;
    // Overlapping entries: entry_size 20 puts the next entry inside this one.
    {
        auto overlapping = make_game_rdb_entry(1, 20, false);
        overlapping.resize(20);
        bytes second = make_game_rdb_entry(2, 60);
        // The 48-byte header of entry 1 overlaps entry 2, which starts at 20.
        bytes joined(overlapping.begin(), overlapping.end());
        joined.insert(joined.end(), second.begin(), second.end());
        rows.push_back({"an entry_size of 20 whose next entry starts inside it", {joined, make_game_rdb_entry(3, 52)}});
    }
    for (std::size_t extra = 0; extra < 4; ++extra)
        rows.push_back({"extra data of length 4k + something", {create_rdb_idrk(5, make_metadata(1, 7, 0, {}, bytes(extra + 4, 1)), 0, 16),
                                                                  make_game_rdb_entry(2, 57), make_game_rdb_entry(3, 50)}});
    rows.push_back({"an archive index without entries", {}});
    for (const auto& r : rows) {
        temp_folder dir;
        write_file(dir / "root.rdb", make_rdb(r.entries));
        write_file(dir / "root.rdx", make_rdx({{0, 1}}));
        for (std::size_t extra = 0; extra < 4; ++extra) {
            // Mods whose entries carry extra data of every length mod 4.
            const std::uint32_t hash = 0x100 + static_cast<std::uint32_t>(extra);
            write_fdata(append_to_fdata({}, to_bytes("mod"), make_metadata(2, 7)), hash, dir.path());
            const std::string base64[] = {"", "AQ==", "AQI=", "AQID"};
            write_file(dir / ("m" + std::to_string(extra) + ".zorvamod.json"),
                       R"({"fdata_hash": )" + std::to_string(hash) + R"(, "files": [{"name_hash": 2, "tkid_hash": 7,
                           "string_size": 0, "f_extradata": "", "r_extradata": ")" + base64[extra] + R"("}]})");
            install_mods(dir.path());
            const auto first = read_file(dir / "root.rdb");
            const auto check = check_backups(dir.path());
            EXPECT_NE(check.rdb.state, backup_state::updated) << r.why << ", E=" << extra << ": " << check.rdb.detail;
            EXPECT_NE(check.rdx.state, backup_state::updated) << r.why << ", E=" << extra << ": " << check.rdx.detail;
            install_mods(dir.path());  // the rerun
            EXPECT_EQ(read_file(dir / "root.rdb"), first) << r.why << ", E=" << extra;
        }
    }
}

// A damaged index file on a first run is reported as damaged, and the failed
// run makes no backup: a later run must not take the two for an update.
TEST(FirstRun, ADamagedArchiveIndexMakesNoBackup) {
    const struct {
        const char* why;
        bytes rdb;
        const char* message;
    } rows[] = {
        {"not an archive index", to_bytes(std::string(40, 'x') + "not an entry at all"),
         "root.rdb: entry at offset 32 does not begin with \"IDRK\""},
        {"cut short", [] {
             auto rdb = make_rdb({make_game_rdb_entry(1, 60), make_game_rdb_entry(2, 60)});
             rdb.resize(rdb.size() - 40);
             return rdb;
         }(),
         "header cut short by the end of the file"},
    };
    for (const auto& r : rows) {
        temp_folder dir;
        write_file(dir / "root.rdb", r.rdb);
        write_file(dir / "root.rdx", make_rdx({{0, 1}}));
        try {
            install_mods(dir.path());
            ADD_FAILURE() << r.why << ": no error";
        } catch (const error& e) {
            EXPECT_THAT(e.what(), HasSubstr(r.message)) << r.why;
            EXPECT_EQ(e.kind(), error_kind::damaged_file) << r.why;
        }
        EXPECT_FALSE(std::filesystem::exists(dir / "root.rdb.original")) << r.why;
        EXPECT_FALSE(std::filesystem::exists(dir / "root.rdx.original")) << r.why;
        EXPECT_EQ(read_file(dir / "root.rdb"), r.rdb) << r.why;
    }
}
