// Index files that made the backup check read outside its input, found by the
// fuzz target backup_check_fuzz, kept so that the fault stays fixed.
//
// A package-index backup shorter than one record (or of any length that is
// not a multiple of 8) made find_rdx_mismatch read the "last record" from
// before the start of its buffer, and then report that the index file
// derives from it. The install run checks the backups before anything else,
// so a damaged root.rdx.original reached this read.
#include "test_util.hpp"

using namespace zorva;
using namespace zorva::test;
using testing::HasSubstr;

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
