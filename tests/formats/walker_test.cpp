// The walkers: one per container, as the rewrite and the scan step through it.
#include "test_util.hpp"

using namespace zorva;
using zorva::detail::rewrite_rdb;
using zorva::detail::scan_fdata;
using namespace zorva::test;
using testing::HasSubstr;

namespace {

constexpr std::uint32_t g1t = 2948515340u;

bytes operator+(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

// ---------------------------------------------------------------------------

TEST(WalkPackage, EntriesAsTheScanFindsThem) {
    // A stored entry with metadata, 4 bytes of fill, a "compressed" entry
    // (the walk reads no payload), an entry whose size runs past the end.
    const bytes stored = append_to_fdata(create_empty_fdata(), to_bytes("abc"), make_metadata(0x11, g1t, 0, {9, 9}));
    const bytes compressed = entry_header_bytes({.entry_size = 48 + 1 + 20, .second_size = 20, .third_size = 500,
                                                    .name_hash = 0x22, .tkid_hash = 0x7777}) +
                             bytes(1, 7) + bytes(20, 0xcc);
    const bytes runaway = entry_header_bytes({.entry_size = 1000, .second_size = 5, .third_size = 5, .name_hash = 0x33, .tkid_hash = g1t}) +
                          to_bytes("short");
    const bytes package = stored + bytes(4, 0) + compressed + runaway;

    std::vector<package_entry_info> seen;
    walk_package(memory_source(package, "p.fdata"), [&](const package_entry_info& e) { seen.push_back(e); });
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].offset, 16u);
    EXPECT_EQ(seen[0].metadata_size(), 2u);
    EXPECT_FALSE(seen[0].compressed());
    EXPECT_EQ(seen[1].offset, stored.size() + 4);
    EXPECT_EQ(seen[1].header.name_hash, 0x22u);
    EXPECT_EQ(seen[1].metadata_size(), 1u);
    EXPECT_TRUE(seen[1].compressed());
    EXPECT_EQ(seen[2].offset, stored.size() + 4 + compressed.size());

    // Where the walk fails, it fails as the install run's scan does.
    mod_data anything;
    anything.files.push_back(make_metadata(0x11, g1t));
    const std::vector<bytes> broken = {
        stored + bytes(6, 0) + compressed,                                               // fill not a multiple of 4 hides the entry
        stored + to_bytes("IDRK0000") + bytes(12, 0),                                    // header cut short
        stored + entry_header_bytes({.entry_size = 0, .name_hash = 1, .tkid_hash = 1}),  // entry_size 0
    };
    for (const auto& b : broken) {
        const memory_source source(b, "p.fdata");
        const auto scan = error_of([&] { scan_fdata(source, anything, 1); });
        EXPECT_THAT(scan, HasSubstr("p.fdata: "));
        EXPECT_EQ(error_of([&] { walk_package(source, [](const package_entry_info&) {}); }), scan);
    }
}

TEST(WalkArchiveIndex, GameEntriesAndBuiltEntriesWithTheirLocators) {
    // Built entries with extra data of several lengths, between game entries.
    std::vector<bytes> entries = {make_game_rdb_entry(1, 51)};
    for (std::size_t extra : {0u, 3u, 4u, 9u})
        entries.push_back(create_rdb_idrk(100 + extra, make_metadata(0x40 + extra, g1t, 5, {}, bytes(extra, 0x44)),
                                          static_cast<std::int64_t>(7 + extra), 1000 + extra));
    // A game entry with our flags but no lead word where the locator would start.
    entries.push_back(entry_header_bytes({.entry_size = 61, .name_hash = 0x99, .tkid_hash = 1, .flags = 0x00020000u}) + bytes(16, 0));
    const bytes rdb = make_rdb(entries);

    std::vector<archive_index_entry> seen;
    walk_archive_index(memory_source(rdb, "root.rdb"), [&](const archive_index_entry& e) { seen.push_back(e); });
    ASSERT_EQ(seen.size(), entries.size());
    std::uint64_t offset = 32;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].offset, offset) << i;
        offset += entries[i].size();
    }
    EXPECT_FALSE(seen[0].locator);
    for (std::size_t i = 1; i <= 4; ++i) {
        const std::uint32_t extra = seen[i].header.name_hash - 0x40;
        ASSERT_TRUE(seen[i].locator) << i;
        EXPECT_EQ(seen[i].locator->number, 7 + extra);
        EXPECT_EQ(seen[i].locator->offset, 1000 + extra);
        EXPECT_EQ(seen[i].locator->entry_size, 48 + extra + 100 + extra);
        EXPECT_EQ(seen[i].header.third_size, 100 + extra);
    }
    EXPECT_FALSE(seen[5].locator);

    // Failures read as the rewrite's.
    bytes bad_magic = rdb;
    bad_magic[32 + entries[0].size()] = 'J';
    const std::vector<bytes> broken = {
        bad_magic,                                                                        // a damaged magic
        make_rdb({make_game_rdb_entry(1, 51), to_bytes("IDRK0000") + bytes(22, 0)}),      // header cut short
        make_rdb({entry_header_bytes({.entry_size = 0, .name_hash = 1, .tkid_hash = 1})}),  // entry_size 0
    };
    for (const auto& b : broken) {
        const memory_source source(b, "root.rdb.original");
        memory_sink out;
        const auto rewrite = error_of([&] { rewrite_rdb(source, out, {}); });
        EXPECT_THAT(rewrite, HasSubstr("root.rdb.original: entry at offset"));
        EXPECT_EQ(error_of([&] { walk_archive_index(source, [](const archive_index_entry&) {}); }), rewrite);
    }
}
