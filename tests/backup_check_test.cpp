// A game update is never silently undone: index files that no longer derive
// from their backups stop the install run before anything is written.
#include "test_util.hpp"

using namespace zorva;
using namespace zorva::test;
using testing::HasSubstr;

namespace {

// Builds small index files, in memory or in a temporary folder, changes them and checks which
// message or state comes back. The first tests hand a backup and a current file straight to the
// mismatch finders, where an empty string means the current file still derives from the backup.
// The fixture tests go through install_mods and check_backups on real files, and order matters
// there: a first run makes the backups, and only then can a rewritten index disagree with them.
std::string rdb_mismatch(const bytes& backup, const bytes& current) {
    memory_source old_file(backup, "root.rdb.original");
    memory_source new_file(current, "root.rdb");
    return find_rdb_mismatch(old_file, new_file);
}

// Name hashes run from 1 to 6, so the entry at index i has hash i + 1; the tests rely on this when
// they replace an entry in place.
std::vector<bytes> game_entries() {
    std::vector<bytes> entries;
    for (std::uint32_t h = 1; h <= 6; ++h) entries.push_back(make_game_rdb_entry(h, 50 + h));
    return entries;
}

}  // namespace

TEST(FindRdbMismatch, AcceptsWhatTheInstallRunWrites) {
    const auto backup = make_rdb(game_entries());
    EXPECT_EQ(rdb_mismatch(backup, backup), "");
    // Our own entries, with extra data of any length, in place of the game's.
    for (std::size_t extra : {0u, 3u, 4u, 9u}) {
        auto entries = game_entries();
        // Hashes 3 and 6 are those of the game entries at indexes 2 and 5. The tool's own form is
        // accepted only with the name hash of the entry it replaces, as the last row of the next
        // test shows.
        entries[2] = create_rdb_idrk(10, make_metadata(3, 1, 0, {}, bytes(extra, 0x44)), 5, 16);
        entries[5] = create_rdb_idrk(10, make_metadata(6, 1), 5, 200);
        EXPECT_EQ(rdb_mismatch(backup, make_rdb(entries)), "") << "E=" << extra;
    }
}

TEST(FindRdbMismatch, NoticesAnUpdatedIndex) {
    const auto backup = make_rdb(game_entries());
    struct row {
        const char* why;
        std::function<void(std::vector<bytes>&, bytes&)> change;
        const char* message;
    };
    const row rows[] = {
        {"an entry added", [](auto& e, auto&) { e.push_back(make_game_rdb_entry(7, 60)); }, "more entries than its backup"},
        {"an entry removed", [](auto& e, auto&) { e.pop_back(); }, "it ends after 5 entries"},
        {"an entry's size changed", [](auto& e, auto&) { e[1] = make_game_rdb_entry(2, 80); }, "entry 1 (offset"},
        {"an entry's content changed", [](auto& e, auto&) { e[4].back() ^= 1; }, "is not an entry this tool builds"},
        {"another file in an entry's place", [](auto& e, auto&) { e[0] = make_game_rdb_entry(9, 51); },
         "has name hash 0x00000009 where the backup has 0x00000001"},
        {"the header changed", [](auto&, auto& header) { header[5] ^= 1; }, "its 32-byte header differs"},
        {"our form with another name hash", [](auto& e, auto&) { e[2] = create_rdb_idrk(1, make_metadata(8, 1)); },
         "name hash 0x00000008"},
    };
    for (const auto& r : rows) {
        auto entries = game_entries();
        bytes header;
        auto current = make_rdb(entries);
        // The header is saved before the change and laid over the rebuilt file, so a row that
        // alters entries keeps the backup's 32 bytes and has to be caught by its entries.
        header.assign(current.begin(), current.begin() + 32);
        r.change(entries, header);
        current = make_rdb(entries);
        std::copy(header.begin(), header.end(), current.begin());
        EXPECT_THAT(rdb_mismatch(backup, current), HasSubstr(r.message)) << r.why;
    }
}

TEST(FindRdxMismatch, BackupPlusWholeRecordsOnly) {
    const auto backup = make_rdx({{0, 1}, {1, 2}});
    EXPECT_EQ(find_rdx_mismatch(backup, backup), "");
    EXPECT_EQ(find_rdx_mismatch(backup, make_rdx({{0, 1}, {1, 2}, {2, 9}, {3, 9}})), "");
    EXPECT_THAT(find_rdx_mismatch(backup, make_rdx({{0, 1}})), HasSubstr("shorter than its backup"));
    // Record 1 starts at offset 8 and holds the changed value in its last four bytes, so 2
    // becoming 3 shows first at 8 + 4 = 12.
    EXPECT_THAT(find_rdx_mismatch(backup, make_rdx({{0, 1}, {1, 3}})), HasSubstr("differs from its backup at offset 12"));
    auto theirs = make_rdx({{0, 1}, {1, 2}, {2, 9}});
    // Record 2 starts at 2 * 8 = 16 and its marker two bytes later. Clearing one byte of the
    // marker is enough to make it differ from -1.
    theirs[16 + 2] = 0;  // a marker other than -1
    EXPECT_THAT(find_rdx_mismatch(backup, theirs), HasSubstr("record at offset 16 is not one this tool appends"));
    EXPECT_THAT(find_rdx_mismatch(backup, make_rdx({{0, 1}, {1, 2}, {5, 9}})), HasSubstr("(number 5, marker -1; expected 2"));
    auto ragged = make_rdx({{0, 1}, {1, 2}});
    ragged.push_back(1);
    EXPECT_THAT(find_rdx_mismatch(backup, ragged), HasSubstr("not a whole number of 8-byte records"));
}

class GameUpdate : public testing::Test {
protected:
    void SetUp() override {
        write_file(dir / "root.rdb", make_rdb(game_entries()));
        write_file(dir / "root.rdx", make_rdx({{0, 1}, {1, 2}}));
        // The hashes 4 and 7, and 0xa below, reappear as 4, 7 and 10 in the manifest. Hash 4 is
        // also one of the game entries, so the mod has an entry to replace.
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
    // With no manifest left, the second run has nothing to install and brings both index files
    // back to what the backups hold. The backups stay, hence untouched and not no_backup.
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
        // Read after the simulated update and before the run, so the comparisons below show that
        // the refused run wrote neither file, including the one that still matched.
        const auto rdb = read_file(dir / "root.rdb");
        const auto rdx = read_file(dir / "root.rdx");
        auto message = error_of([&] { install_mods(dir.path()); });
        EXPECT_THAT(message, HasSubstr(r.message)) << r.why;
        EXPECT_THAT(message, HasSubstr("delete root.rdb.original and root.rdx.original and run again")) << r.why;
        EXPECT_EQ(read_file(dir / "root.rdb"), rdb) << r.why;
        EXPECT_EQ(read_file(dir / "root.rdx"), rdx) << r.why;
        // Without this, the grown root.rdb of the first row would still be there for the root.rdx
        // rows, and its mismatch could be reported in place of theirs.
        write_file(dir / "root.rdb", before_rdb);
        write_file(dir / "root.rdx", before_rdx);
    }
    // Following the advice makes the updated files the new originals.
    write_file(dir / "root.rdb", make_rdb(grown));
    std::filesystem::remove(dir / "root.rdb.original");
    std::filesystem::remove(dir / "root.rdx.original");
    install_mods(dir.path());
    // The new backup equals the updated index without the mod's entry, so it was taken before the
    // run wrote to root.rdb.
    EXPECT_EQ(read_file(dir / "root.rdb.original"), make_rdb(grown));
}
