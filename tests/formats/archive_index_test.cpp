// Archive index: exact bytes of the entries that are written, the walk's
// stride, and the rewrite from the backup copy.
#include "files/file_system.hpp"
#include "formats/internal.hpp"
#include "test_util.hpp"

using namespace zorva;
using zorva::detail::rewrite_rdb;
using namespace zorva::test;
using testing::HasSubstr;

namespace {

bytes rewrite(const bytes& backup, const idrk_struct& map) {
    memory_source source(backup, "root.rdb.original");
    memory_sink sink;
    rewrite_rdb(source, sink, map);
    return sink.data();
}

}  // namespace

TEST(CreateRdbIdrk, BuildsTheLocatorEntry) {
    auto entry = create_rdb_idrk(100, make_metadata(0x1234abcd, 0xafbec60c, 9), 7, 16);
    ASSERT_EQ(entry.size(), 64u);
    EXPECT_EQ(load_u64(entry, 8), 61u);
    EXPECT_EQ(load_u64(entry, 16), 9u);    // string_size
    EXPECT_EQ(load_u64(entry, 24), 100u);  // file_size
    EXPECT_EQ(load_u32(entry, 44), 131072u);
    EXPECT_EQ(bytes(entry.begin() + 48, entry.end()),
              (bytes{0x01, 0x04, 0x10, 0, 0, 0, 0x94, 0, 0, 0, 0x07, 0, 0, 0, 0, 0}));
    auto header = unpack_idrk_header(std::span<const std::uint8_t, 48>(entry.data(), 48));
    EXPECT_EQ(read_idrk_version(header), 808464432u);
}

TEST(CreateRdbIdrk, ExtraDataOfAnyLengthKeepsTheStride) {
    // E a multiple of 4: 64 + E bytes with the locator after the extra data.
    auto eight = create_rdb_idrk(5, make_metadata(1, 2, 0, {}, bytes(8, 0xee)), 3, 40);
    ASSERT_EQ(eight.size(), 72u);
    EXPECT_EQ(load_u64(eight, 8), 69u);
    EXPECT_EQ(load_u32(eight, 56 + 2), 40u);        // fdata_offset after the lead word
    EXPECT_EQ(load_u32(eight, 56 + 6), 48u + 8 + 5);  // package entry size takes E from r_extradata  // package entry size takes E from r_extradata
    // Other lengths: the declared 61 + E bytes, then zeros to the next multiple of 4.
    for (std::size_t e : {1u, 2u, 3u, 5u}) {
        auto entry = create_rdb_idrk(5, make_metadata(1, 2, 0, {}, bytes(e, 0xee)), 3, 40);
        EXPECT_EQ(entry.size(), (61 + e + 3) / 4 * 4) << "E=" << e;
        EXPECT_EQ(load_u64(entry, 8), 61 + e);
        EXPECT_EQ(entry[48 + e], 0x01);
        EXPECT_EQ(entry[48 + e + 1], 0x04);
    }
}

TEST(CreateRdbIdrk, RefusesValuesOutsideTheirFields) {
    struct row {
        const char* why;
        file_metadata metadata;
        std::uint64_t filesize;
        std::int64_t index;
        std::uint64_t offset;
        const char* message;
    };
    auto big = make_metadata(1);
    big.name_hash = std::uint64_t{4294967296};
    auto negative = make_metadata(1);
    negative.tkid_hash = -1;
    auto boolean = make_metadata(1);
    boolean.string_size = true;
    auto missing = make_metadata(1);
    missing.tkid_hash.reset();
    const row rows[] = {
        {"package number above u16", make_metadata(1), 1, 65536, 16, "package number 65536"},
        {"negative package number", make_metadata(1), 1, -1, 16, "package number -1"},
        {"offset above u32", make_metadata(1), 1, 0, 4294967296, "package offset 4294967296"},
        {"package entry size above u32", make_metadata(1), 4294967295u - 47, 0, 16, "package entry size"},
        {"name hash above u32", big, 1, 0, 16, "name_hash: 4294967296 is outside"},
        {"negative type hash", negative, 1, 0, 16, "tkid_hash: -1 is outside"},
        {"true where an integer is expected", boolean, 1, 0, 16, "string_size: expected an integer"},
        {"type hash missing", missing, 1, 0, 16, "tkid_hash: missing"},
    };
    for (const auto& r : rows) {
        EXPECT_THAT(error_of([&] { create_rdb_idrk(r.filesize, r.metadata, r.index, r.offset); }), HasSubstr(r.message))
            << r.why;
    }
    // The largest values that fit their fields are taken, and packed whole.
    // The locator's package number is a u16 field: 65535 fits it, though the
    // package index numbers no package above 32767 (it refuses to, on its side).
    const bytes entry = create_rdb_idrk(0, make_metadata(0xffffffffu, 0xffffffffu, UINT64_MAX), 65535, 4294967295u);
    ASSERT_EQ(entry.size(), 64u);
    const auto slice = [&](std::size_t from, std::size_t to) { return bytes(entry.begin() + from, entry.begin() + to); };
    EXPECT_EQ(slice(16, 24), bytes(8, 0xff));  // string_size
    EXPECT_EQ(slice(36, 44), bytes(8, 0xff));  // name hash, type hash
    EXPECT_EQ(slice(48, 64), (bytes{0x01, 0x04,                // lead word
                                    0xff, 0xff, 0xff, 0xff,    // package offset 4294967295
                                    0x30, 0x00, 0x00, 0x00,    // package entry size: the 48-byte header alone
                                    0xff, 0xff,                // package number 65535
                                    0x00, 0x00, 0x00, 0x00}));
}

TEST(RewriteRdb, CopiesTheBackupWhenNothingMatches) {
    const auto rdb = make_rdb({make_game_rdb_entry(1, 57), make_game_rdb_entry(2, 64), make_game_rdb_entry(3, 50, false)});
    EXPECT_EQ(rewrite(rdb, {}), rdb);                                        // empty map
    EXPECT_EQ(rewrite(rdb, {{99, bytes(64, 1)}}), rdb);                     // keys that match no entry
    const bytes small = make_rdb({});
    EXPECT_EQ(rewrite(small, {{1, bytes(64, 1)}}), small);                    // 32 bytes: the header alone
    const bytes tiny = {1, 2, 3};
    EXPECT_EQ(rewrite(tiny, {{1, bytes(64, 1)}}), tiny);                      // fewer than 32 bytes
}

TEST(RewriteRdb, ReplacementShiftsLaterEntries) {
    const auto first = make_game_rdb_entry(0x10, 57);  // aligned to 60
    const auto second = make_game_rdb_entry(0x20, 48);
    const auto third = make_game_rdb_entry(0x10, 61, false);  // same name hash again, fill missing at the end
    const auto rdb = make_rdb({first, second, third});
    const auto built = create_rdb_idrk(5, make_metadata(0x10, 1, 0, {}, bytes(8, 0xcc)), 2, 16);
    ASSERT_EQ(built.size(), 72u);

    const auto out = rewrite(rdb, {{0x10, built}});
    bytes expected = make_rdb({built, second, built});
    EXPECT_EQ(out, expected);
    // The header is unchanged and the second entry moved by 72 - 60 = 12 bytes.
    EXPECT_TRUE(std::equal(rdb.begin(), rdb.begin() + 32, out.begin()));
    EXPECT_TRUE(std::equal(second.begin(), second.end(), out.begin() + 32 + 60 + 12));
}

TEST(RewriteRdb, EntriesLargerThanTheReadWindowAreCopiedWhole) {
    // Entries around the 1 MiB block size, so that copies and headers cross block boundaries.
    std::vector<bytes> entries;
    for (std::uint32_t i = 0; i < 6; ++i) entries.push_back(make_game_rdb_entry(i, (1u << 20) - 100 + 37 * i));
    for (std::uint32_t i = 6; i < 30000; ++i) entries.push_back(make_game_rdb_entry(i, 48 + i % 23));
    const auto rdb = make_rdb(entries);
    const auto built = create_rdb_idrk(1, make_metadata(3, 1), 1, 16);
    auto expected_entries = entries;
    expected_entries[3] = built;
    expected_entries[20000] = create_rdb_idrk(1, make_metadata(20000, 1), 1, 16);
    EXPECT_EQ(rewrite(rdb, {{3, built}, {20000, expected_entries[20000]}}), make_rdb(expected_entries));
}

// The install run's walk takes the backup's fingerprint from the bytes it
// reads for the rewrite: it equals a plain reading of the whole file, for an
// index of many read windows whose replaced entries the walk jumps over, one
// of a header alone, one shorter than its header, and an empty file.
TEST(RewriteRdb, TheWalkFingerprintsTheWholeBackup) {
    std::vector<bytes> entries;
    for (std::uint32_t i = 0; i < 40000; ++i) entries.push_back(make_game_rdb_entry(i, 48 + i % 23));
    for (std::uint32_t i = 40000; i < 40004; ++i) entries.push_back(make_game_rdb_entry(i, (3u << 20) + 17 * i));
    for (std::uint32_t i = 40004; i < 50000; ++i) entries.push_back(make_game_rdb_entry(i, 48 + i % 23));
    const bytes large = make_rdb(entries);
    ASSERT_GT(large.size(), std::size_t{16} << 20);
    const bytes header_only = make_rdb({});
    const bytes short_file(header_only.begin(), header_only.begin() + 20);
    const idrk_struct replacing = {{7, create_rdb_idrk(1, make_metadata(7, 1), 1, 16)},
                                   {40001, create_rdb_idrk(1, make_metadata(40001, 1), 1, 16)},
                                   {40003, create_rdb_idrk(1, make_metadata(40003, 1), 1, 16)},
                                   {49999, create_rdb_idrk(1, make_metadata(49999, 1), 1, 16)}};
    struct row {
        const char* name;
        const bytes& data;
    };
    const bytes empty;
    // The table holds views of the entries: both arms name a lasting object,
    // so the conditional below makes no temporary copy for it to outlive.
    const idrk_struct none;
    for (const row& r : {row{"several windows", large}, row{"a header alone", header_only},
                         row{"shorter than a header", short_file}, row{"empty", empty}}) {
        SCOPED_TRACE(r.name);
        for (const bool replace : {false, true}) {
            SCOPED_TRACE(replace ? "with entries replaced" : "copied as it is");
            temp_folder folder;
            const auto path = folder / "root.rdb.original";
            write_file(path, r.data);
            const files::file_source source(path);
            memory_sink out;
            bool identical = false;
            file_fingerprint print;
            const detail::replacement_table table(replace ? replacing : none);
            EXPECT_EQ(detail::walk_rdb_with_backup(source, nullptr, {}, &out, table, identical, &print), "");
            EXPECT_EQ(print, files::fingerprint_file(path));
            EXPECT_EQ(print.size, r.data.size());
            if (!replace) {
                EXPECT_EQ(out.data(), r.data);
            }
        }
    }
}

// A walk that compares the current file with its backup stops at the
// first difference, unless it visits the entries: then it goes on through
// the backup alone, so that the visitor sees every entry, the copy is the
// whole rewrite and the fingerprint is the whole backup's, and still tells
// the difference. The differences: an entry of another file early in an
// index of several read windows, a header, and entries after the backup's.
TEST(RewriteRdb, AWalkThatVisitsGoesOnPastADifference) {
    std::vector<bytes> entries;
    for (std::uint32_t i = 0; i < 40000; ++i) entries.push_back(make_game_rdb_entry(i, 48 + i % 23));
    const bytes backup = make_rdb(entries);
    ASSERT_GT(backup.size(), std::size_t{2} << 20);
    auto other_entry = entries;
    other_entry[5] = make_game_rdb_entry(0x7777, 48 + 5 % 23);
    bytes other_header = backup;
    other_header[3] ^= 1;
    auto more = entries;
    more.push_back(make_game_rdb_entry(0x8888, 60));
    const idrk_struct replacing = {{7, create_rdb_idrk(1, make_metadata(7, 1), 1, 16)},
                                   {39999, create_rdb_idrk(1, make_metadata(39999, 1), 1, 16)}};
    const detail::replacement_table table(replacing);
    const bytes rewritten = rewrite(backup, replacing);
    struct row {
        const char* name;
        bytes current;
        const char* difference;
    };
    const row rows[] = {
        {"an entry of another file", make_rdb(other_entry), "entry 5 (offset 288) has name hash 0x00007777"},
        {"another header", other_header, "its 32-byte header differs from the backup's"},
        {"more entries", make_rdb(more), "it has more entries than its backup (40000 in the backup)"},
    };
    temp_folder folder;
    write_file(folder / "root.rdb.original", backup);
    const files::file_source backup_file(folder / "root.rdb.original");
    const auto backup_print = files::fingerprint_file(folder / "root.rdb.original");
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const memory_source current(r.current, "root.rdb");
        for (const bool visiting : {true, false}) {
            SCOPED_TRACE(visiting ? "visiting" : "not visiting");
            memory_sink out;
            bool identical = true;
            file_fingerprint print;
            std::vector<std::uint32_t> seen;
            const auto visit = [&](const archive_index_entry& entry) { seen.push_back(entry.header.name_hash); };
            const std::string found = detail::walk_rdb_with_backup(
                backup_file, &current, {}, &out, table, identical, &print,
                visiting ? std::function<void(const archive_index_entry&)>(visit) : nullptr);
            EXPECT_THAT(found, HasSubstr(r.difference));
            EXPECT_FALSE(identical);
            if (!visiting) continue;
            ASSERT_EQ(seen.size(), entries.size());
            for (std::uint32_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], i);
            EXPECT_EQ(print, backup_print);
            EXPECT_EQ(out.data(), rewritten);
        }
    }
}

TEST(RewriteRdb, RefusesDamagedEntries) {
    struct row {
        const char* why;
        bytes rdb;
        const char* message;
    };
    auto bad_magic = make_rdb({make_game_rdb_entry(1, 48), make_game_rdb_entry(2, 48)});
    bad_magic[32 + 48] = 'X';
    auto cut = make_rdb({make_game_rdb_entry(1, 48)});
    cut.resize(cut.size() - 1);
    auto tail = make_rdb({make_game_rdb_entry(1, 48)});
    tail.insert(tail.end(), {'I', 'D'});
    auto zero = make_rdb({make_game_rdb_entry(1, 48)});
    zero[32 + 8] = 0;
    zero[32 + 9] = 0;
    const row rows[] = {
        {"second entry's magic damaged", bad_magic, "entry at offset 80 does not begin with \"IDRK\""},
        {"header cut short", cut, "entry at offset 32: header cut short by the end of the file (47 of 48 bytes)"},
        {"tail too short for a magic", tail, "entry at offset 80 does not begin with \"IDRK\""},
        {"entry_size 0 would never move on", zero, "entry at offset 32 has entry_size 0"},
    };
    for (const auto& r : rows) {
        EXPECT_THAT(error_of([&] { rewrite(r.rdb, {}); }), HasSubstr("root.rdb.original: " + std::string(r.message)))
            << r.why;
    }
}

TEST(RewriteRdb, SmallEntrySizesWalkOnInsideTheHeader) {
    // entry_size 45 rounds to 48: the walk lands right after the header.
    auto first = make_game_rdb_entry(1, 48);
    first[8] = 45;
    const auto rdb = make_rdb({first, make_game_rdb_entry(2, 52)});
    const auto built = create_rdb_idrk(1, make_metadata(2, 1), 1, 16);
    EXPECT_EQ(rewrite(rdb, {{2, built}}), make_rdb({first, built}));
    // entry_size 4: the walk reads the next magic 4 bytes in, where there is none.
    auto inside = make_rdb({make_game_rdb_entry(1, 48)});
    inside[32 + 8] = 4;
    EXPECT_THAT(error_of([&] { rewrite(inside, {}); }), HasSubstr("entry at offset 36 does not begin with \"IDRK\""));
}

class ReplaceFilesInRdb : public testing::Test {
protected:
    temp_folder dir;
    std::filesystem::path rdb = dir / "root.rdb";
    std::filesystem::path backup = dir / "root.rdb.original";
};

TEST_F(ReplaceFilesInRdb, MakesTheBackupOnceKeepingTimesAndMode) {
    const auto original = make_rdb({make_game_rdb_entry(1, 57), make_game_rdb_entry(2, 48)});
    write_file(rdb, original);
    std::filesystem::permissions(rdb, std::filesystem::perms(0640));
    std::filesystem::last_write_time(rdb, std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 30));
    // Read back: some platforms store the time more coarsely than the clock gives it.
    const auto old_time = std::filesystem::last_write_time(rdb);

    const auto built = create_rdb_idrk(5, make_metadata(2, 1), 4, 16);
    replace_files_in_rdb(rdb, {{2, built}});
    EXPECT_EQ(read_file(backup), original);
    EXPECT_EQ(std::filesystem::last_write_time(backup), old_time);
#ifndef _WIN32
    EXPECT_EQ(std::filesystem::status(backup).permissions(), std::filesystem::perms(0640));
    EXPECT_EQ(std::filesystem::status(rdb).permissions(), std::filesystem::perms(0640));
#endif
    EXPECT_EQ(read_file(rdb), make_rdb({make_game_rdb_entry(1, 57), built}));

    // A second call starts from the unchanged backup: replacements never pile up.
    replace_files_in_rdb(rdb, {});
    EXPECT_EQ(read_file(rdb), original);
    EXPECT_EQ(read_file(backup), original);
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

TEST_F(ReplaceFilesInRdb, RebuildsAMissingIndexFileFromItsBackup) {
    const auto original = make_rdb({make_game_rdb_entry(1, 57)});
    write_file(backup, original);
    replace_files_in_rdb(rdb, {});
    EXPECT_EQ(read_file(rdb), original);
}

TEST_F(ReplaceFilesInRdb, FailsBeforeWritingWhenThereIsNothingToCopy) {
    EXPECT_THAT(error_of([&] { replace_files_in_rdb(rdb, {}); }), HasSubstr("root.rdb: missing"));
    EXPECT_FALSE(std::filesystem::exists(rdb));
    EXPECT_FALSE(std::filesystem::exists(backup));
}

TEST_F(ReplaceFilesInRdb, DamagedBackupLeavesTheIndexFileAsItWas) {
    auto damaged = make_rdb({make_game_rdb_entry(1, 48)});
    damaged.resize(damaged.size() - 10);
    write_file(backup, damaged);
    const auto current = to_bytes("the file as the previous run left it");
    write_file(rdb, current);
    EXPECT_THAT(error_of([&] { replace_files_in_rdb(rdb, {}); }), HasSubstr("header cut short"));
    EXPECT_EQ(read_file(rdb), current);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}
