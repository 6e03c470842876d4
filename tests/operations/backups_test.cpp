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
        auto message = error_of([&] { install_mods(dir.path()); });
        EXPECT_THAT(message, HasSubstr(r.message)) << r.why;
        EXPECT_THAT(message, HasSubstr("delete root.rdb.original and root.rdx.original and run again")) << r.why;
        EXPECT_EQ(read_file(dir / "root.rdb"), rdb) << r.why;
        EXPECT_EQ(read_file(dir / "root.rdx"), rdx) << r.why;
        write_file(dir / "root.rdb", before_rdb);
        write_file(dir / "root.rdx", before_rdx);
    }
    // Following the advice makes the updated files the new originals.
    write_file(dir / "root.rdb", make_rdb(grown));
    std::filesystem::remove(dir / "root.rdb.original");
    std::filesystem::remove(dir / "root.rdx.original");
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
