// A game update is never silently undone: index files that no longer derive
// from their backups stop the install run before anything is written.
#include "test_util.hpp"

using namespace zorva;
using zorva::detail::find_rdx_mismatch;
using zorva::detail::find_rdb_mismatch;
using namespace zorva::test;
using testing::HasSubstr;

namespace {

// The game's package index ends at number 4 in these cases: this tool
// appended the packages numbered 5 and 6.
std::string rdb_mismatch(const bytes& backup, const bytes& current) {
    memory_source old_file(backup, "root.rdb.original");
    memory_source new_file(current, "root.rdb");
    const int own[] = {5, 6};
    return find_rdb_mismatch(old_file, new_file, own);
}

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
        // The game's own entries have the built form: an update that changes
        // one in place (its size, its offset, its package) must not pass.
        {"the game's entry changed in place", [](auto& e, auto&) { e[3] = create_rdb_idrk(99, make_metadata(4, 1), 2, 4096); },
         "points at package number 2, which is not a package this tool appended to root.rdx"},
        // The last record's number need not be the largest: a game's package
        // can be numbered after it, where this tool's numbering goes on.
        {"the game's entry moved to a package numbered after the last record",
         [](auto& e, auto&) { e[3] = create_rdb_idrk(99, make_metadata(4, 1), 7, 4096); },
         "points at package number 7, which is not a package this tool appended to root.rdx"},
    };
    for (const auto& r : rows) {
        auto entries = game_entries();
        bytes header;
        auto current = make_rdb(entries);
        header.assign(current.begin(), current.begin() + 32);
        r.change(entries, header);
        current = make_rdb(entries);
        std::copy(header.begin(), header.end(), current.begin());
        EXPECT_THAT(rdb_mismatch(backup, current), HasSubstr(r.message)) << r.why;
    }
}

// Over an index of many blocks, where unchanged stretches are compared a
// block at a time: a change anywhere is found, also after a replaced entry of
// another length has moved everything behind it.
TEST(FindRdbMismatch, FindsAChangeAnywhereInALargeIndex) {
    constexpr std::uint32_t count = 3000;  // about 200 KiB, 50 blocks of 4 KiB
    std::vector<bytes> entries;
    for (std::uint32_t h = 1; h <= count; ++h) entries.push_back(make_game_rdb_entry(h, 50 + h % 23));
    const auto backup = make_rdb(entries);
    // Ours in place of entry 700, longer than the game's: entries behind it move.
    auto installed = entries;
    installed[700] = create_rdb_idrk(10, make_metadata(701, 1, 0, {}, bytes(37, 0x44)), 5, 16);
    ASSERT_NE(installed[700].size(), entries[700].size());
    EXPECT_EQ(rdb_mismatch(backup, make_rdb(installed)), "");

    for (const std::size_t changed : {std::size_t{0}, std::size_t{55}, std::size_t{56}, std::size_t{699},
                                      std::size_t{701}, std::size_t{1500}, std::size_t{count - 1}}) {
        for (const bool after_install : {false, true}) {
            auto current = after_install ? installed : entries;
            current[changed].back() ^= 0x80;  // the last byte of its extra bytes
            EXPECT_THAT(rdb_mismatch(backup, make_rdb(current)), HasSubstr("entry " + std::to_string(changed) + " "))
                << "entry " << changed << (after_install ? ", after an install" : "");
        }
    }
}

TEST(FindRdxMismatch, BackupPlusWholeRecordsOnly) {
    const auto backup = make_rdx({{0, 1}, {1, 2}});
    EXPECT_EQ(find_rdx_mismatch(backup, backup), "");
    EXPECT_EQ(find_rdx_mismatch(backup, make_rdx({{0, 1}, {1, 2}, {2, 9}, {3, 9}})), "");
    EXPECT_THAT(find_rdx_mismatch(backup, make_rdx({{0, 1}})), HasSubstr("shorter than its backup"));
    EXPECT_THAT(find_rdx_mismatch(backup, make_rdx({{0, 1}, {1, 3}})), HasSubstr("differs from its backup at offset 12"));
    auto theirs = make_rdx({{0, 1}, {1, 2}, {2, 9}});
    theirs[16 + 2] = 0;  // a marker other than -1
    EXPECT_THAT(find_rdx_mismatch(backup, theirs), HasSubstr("record at offset 16 is not one this tool appends"));
    EXPECT_THAT(find_rdx_mismatch(backup, make_rdx({{0, 1}, {1, 2}, {5, 9}})), HasSubstr("(number 5, marker -1; expected 2"));
    auto ragged = make_rdx({{0, 1}, {1, 2}});
    ragged.push_back(1);
    EXPECT_THAT(find_rdx_mismatch(backup, ragged), HasSubstr("not a whole number of 8-byte records"));
}

// ---------------------------------------------------------------------------
// Index files that made the backup check read outside its input, found by the
// fuzz target backup_check_fuzz, kept so that the fault stays fixed.
//
// A package-index backup shorter than one record (or of any length that is
// not a multiple of 8) made find_rdx_mismatch read the "last record" from
// before the start of its buffer, and then report that the index file
// derives from it. The install run checks the backups before anything else,
// so a damaged root.rdx.original reached this read.
namespace {

TEST(BackupCheckRegression, APackageIndexBackupOfPartRecordsIsReportedNotRead) {
    struct row {
        const char* why;
        bytes backup;
        bytes current;
    };
    const row rows[] = {
        // The smallest input that showed the fault: one byte, and the same byte as the index file.
        {"one byte", {0x41}, {0x41}},
        // Seven bytes, and whole records after them.
        {"seven bytes and a record", {1, 2, 3, 4, 5, 6, 7}, {1, 2, 3, 4, 5, 6, 7, 1, 0, 0xff, 0xff, 9, 0, 0, 0}},
        // One record and a part of one.
        {"nine bytes", {0, 0, 0xff, 0xff, 1, 0, 0, 0, 5}, {0, 0, 0xff, 0xff, 1, 0, 0, 0, 5}},
    };
    for (const auto& r : rows)
        EXPECT_THAT(find_rdx_mismatch(r.backup, r.current), HasSubstr("multiple of the 8-byte record")) << r.why;
}

// Through the install run: a one-byte root.rdx.original stops the run with a
// message, before any file is written.
}  // namespace
