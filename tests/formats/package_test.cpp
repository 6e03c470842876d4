// Packages: the builder's exact bytes and the scan that turns a mod's package
// into replacement archive-index entries.
#include "test_util.hpp"

#include <zorva_mod_lib/mod_maker.hpp>

#include <functional>
#include <map>
#include <random>

using namespace zorva;
using zorva::detail::scan_fdata;
using namespace zorva::test;
using testing::HasSubstr;

namespace {

mod_data make_mod(std::vector<file_metadata> files, std::uint32_t fdata_hash = 0xabc) {
    mod_data mod;
    mod.source = "m.zorvamod.json";
    mod.fdata_hash = fdata_hash;
    mod.files = std::move(files);
    return mod;
}

idrk_struct scan(const bytes& package, const mod_data& mod, std::int64_t index = 5) {
    memory_source source(package, "0x00000abc.fdata");
    return scan_fdata(source, mod, index);
}

// A package entry header declaring `entry_size` and unc_size (as its
// cmp_size too), written out to `written` bytes with zeros.
bytes raw_entry(std::uint32_t name_hash, std::uint64_t entry_size, std::uint64_t unc_size, std::size_t written) {
    bytes entry = entry_header_bytes(
        {.entry_size = entry_size, .second_size = unc_size, .third_size = unc_size, .name_hash = name_hash});
    entry.resize(std::max(written, idrk_header_size), 0);
    return entry;
}

}  // namespace

TEST(FdataBuilder, WritesExactBytes) {
    EXPECT_EQ(create_empty_fdata(), (bytes{0x50, 0x44, 0x52, 0x4b, 0x30, 0x30, 0x30, 0x30, 0x10, 0, 0, 0, 0x10, 0, 0, 0}));

    const bytes content(100, 0x61);
    const auto first = append_to_fdata(create_empty_fdata(), content, make_metadata(0x11, 0x22, 0, bytes(8, 0xf0)));
    ASSERT_EQ(first.size(), 172u);
    EXPECT_EQ(load_u32(first, 12), 172u);
    EXPECT_EQ(load_u64(first, 16 + 8), 156u);   // entry_size
    EXPECT_EQ(load_u64(first, 16 + 16), 100u);  // cmp_size
    EXPECT_EQ(load_u64(first, 16 + 24), 100u);  // unc_size
    EXPECT_EQ(load_u32(first, 16 + 36), 0x11u);
    EXPECT_EQ(load_u32(first, 16 + 40), 0x22u);
    EXPECT_EQ(load_u32(first, 16 + 44), 0u);
    EXPECT_EQ(bytes(first.begin() + 64, first.begin() + 72), bytes(8, 0xf0));
    EXPECT_EQ(bytes(first.begin() + 72, first.end()), content);

    // A second entry leaves the first as it was and raises the total size.
    const auto second = append_to_fdata(first, to_bytes("xyz"), make_metadata(0x33));
    ASSERT_EQ(second.size(), 172u + 51);
    EXPECT_EQ(load_u32(second, 12), 223u);
    EXPECT_TRUE(std::equal(first.begin() + 16, first.end(), second.begin() + 16));

    // An entry with no content and no extra bytes is its header alone.
    EXPECT_EQ(create_fdata_idrk({}, make_metadata(1)).size(), 48u);
    // Appending to no bytes at all, or to a stub shorter than a header, starts a fresh package.
    EXPECT_EQ(append_to_fdata({}, content, make_metadata(1)), append_to_fdata(create_empty_fdata(), content, make_metadata(1)));
    EXPECT_EQ(append_to_fdata(bytes(7, 9), content, make_metadata(1)),
              append_to_fdata(create_empty_fdata(), content, make_metadata(1)));
}

TEST(FdataBuilder, RefusesUnusableMetadataAndHashes) {
    auto big = make_metadata(1);
    big.name_hash = std::uint64_t{4294967296};
    EXPECT_THAT(error_of([&] { create_fdata_idrk({}, big); }), HasSubstr("name_hash: 4294967296 is outside"));
    auto text = make_metadata(1);
    text.tkid_hash = listed_value::of_string("x");
    EXPECT_THAT(error_of([&] { create_fdata_idrk({}, text); }), HasSubstr("tkid_hash: expected an integer"));
    temp_folder dir;
    EXPECT_THAT(error_of([&] { write_fdata(create_empty_fdata(), -1, dir.path()); }), HasSubstr("negative"));
}

TEST(FdataBuilder, WritesUnderTheHashName) {
    temp_folder dir;
    const auto fdata = append_to_fdata(create_empty_fdata(), to_bytes("abc"), make_metadata(1));
    write_fdata(fdata, 0xabc, dir.path());
    EXPECT_EQ(read_file(dir / "0x00000abc.fdata"), fdata);
    write_fdata(create_empty_fdata(), 0x1234abcdef, dir.path());  // more than eight digits
    EXPECT_EQ(read_file(dir / "0x1234abcdef.fdata"), create_empty_fdata());
    write_fdata(create_empty_fdata(), 0xabc, dir.path());  // replaces the file
    EXPECT_EQ(read_file(dir / "0x00000abc.fdata"), create_empty_fdata());
    EXPECT_EQ(make_fdata_filename(0x1234abcd), "0x1234abcd.fdata");
}

TEST(ScanFdata, BuildsEntriesForListedFiles) {
    // Three entries of entry_size 100, 60 and 80; the description lists the first and the third.
    const auto first = make_metadata(0x1, 0x10, 3, bytes(52, 1), bytes(4, 2));
    const auto third = make_metadata(0x3, 0x30, 4, bytes(32, 1));
    bytes fdata = append_to_fdata({}, bytes(0, 0), first);
    fdata = append_to_fdata(fdata, bytes(12, 0), make_metadata(0x2));
    fdata = append_to_fdata(fdata, bytes(0, 0), third);
    ASSERT_EQ(fdata.size(), 16u + 100 + 60 + 80);

    const auto map = scan(fdata, make_mod({first, make_metadata(0x99), third}), 9);
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map.at(0x1), create_rdb_idrk(0, first, 9, 16));
    EXPECT_EQ(map.at(0x3), create_rdb_idrk(0, third, 9, 176));
}

TEST(ScanFdata, SearchesForTheMagicInStepsOfFour) {
    const auto listed = make_mod({make_metadata(0x2, 1)});
    const auto entry = raw_entry(0x2, 60, 12, 60);
    // Four bytes of fill: stepped over, the offset is where the magic stands.
    auto map = scan(make_package({raw_entry(0x1, 48, 0, 48), bytes(4, 0), entry}), listed);
    ASSERT_EQ(map.count(0x2), 1u);
    EXPECT_EQ(load_u32(map.at(0x2), 48 + 2), 16u + 48 + 4);
    // Three bytes of fill hide the entry: the search passes its magic by and reaches the end.
    EXPECT_THAT(error_of([&] { scan(make_package({raw_entry(0x1, 48, 0, 48), bytes(3, 0), entry}), listed); }),
                HasSubstr("no entry found from offset 64"));
    // Fill at the end of the package.
    EXPECT_THAT(error_of([&] { scan(make_package({raw_entry(0x1, 48, 0, 48), bytes(16, 0)}), listed); }),
                HasSubstr("0x00000abc.fdata: no entry found from offset 64"));
}

TEST(ScanFdata, DuplicatesAndShortFiles) {
    // The same name hash listed twice: the first listing's metadata is used.
    const auto a = make_metadata(0x7, 0xaaa);
    const auto b = make_metadata(0x7, 0xbbb);
    auto map = scan(make_package({raw_entry(0x7, 48, 0, 48)}), make_mod({a, b}));
    EXPECT_EQ(map.at(0x7), create_rdb_idrk(0, a, 5, 16));
    // The same name hash twice in the package: the later entry wins.
    map = scan(make_package({raw_entry(0x7, 48, 0, 48), raw_entry(0x7, 52, 4, 52)}), make_mod({a}));
    EXPECT_EQ(map.at(0x7), create_rdb_idrk(4, a, 5, 64));
    // A package without entries gives an empty map (files that are no
    // package are refused: ScanFdata.Failures).
    EXPECT_TRUE(scan(make_package({}), make_mod({a})).empty());
    // A last entry that reaches past the end is still matched, and the walk ends after it.
    map = scan(make_package({raw_entry(0x7, 1000, 900, 60)}), make_mod({a}));
    EXPECT_EQ(map.at(0x7), create_rdb_idrk(900, a, 5, 16));
    map = scan(make_package({raw_entry(0x7, UINT64_MAX, 5, 48)}), make_mod({a}));
    EXPECT_EQ(map.size(), 1u);
}

TEST(ScanFdata, APackageOfManyBlocks) {
    // Long enough to be read in several blocks (the next read ahead while
    // one is walked), with entries across every block's end, fill now and
    // then, and some name hashes twice: the scan finds each listed entry
    // where it is, and the later of two.
    bytes body;  // what follows the package's 16-byte header
    std::map<std::uint32_t, std::pair<std::uint64_t, std::uint64_t>> last;  // name hash -> offset, unc_size
    std::mt19937 random(3);
    for (std::uint32_t i = 0; i < 30'000; ++i) {
        const std::uint32_t name_hash = i % 1000 == 999 ? i - 500 : i;
        const std::uint64_t size = 48 + random() % 90;
        last[name_hash] = {16 + body.size(), size - 48};
        const auto entry = raw_entry(name_hash, size, size - 48, size);
        body.insert(body.end(), entry.begin(), entry.end());
        if (random() % 10 == 0) body.resize(body.size() + 4 * (1 + random() % 3), 0);
    }
    const bytes fdata = make_package({body});
    ASSERT_GT(fdata.size(), std::size_t{1} << 21);
    std::vector<file_metadata> files;
    for (std::uint32_t h = 0; h < 30'000; h += 7) files.push_back(make_metadata(h, 0x20 + h));
    const auto map = scan(fdata, make_mod(files), 9);
    std::size_t in_package = 0;
    for (const auto& meta : files) {
        const auto h = static_cast<std::uint32_t>(*meta.name_hash->unsigned_value());
        const auto found = last.find(h);
        if (found == last.end()) {
            EXPECT_EQ(map.count(h), 0u) << h;  // listed, but not in the package
            continue;
        }
        ++in_package;
        const auto [offset, unc_size] = found->second;
        ASSERT_EQ(map.count(h), 1u) << h;
        EXPECT_EQ(map.at(h), create_rdb_idrk(unc_size, meta, 9, offset)) << h;
    }
    EXPECT_EQ(map.size(), in_package);
    EXPECT_GT(in_package, 4000u);
}

TEST(ScanFdata, NameHashesThatMatchNothing) {
    auto too_big = make_metadata(0);
    too_big.name_hash = std::uint64_t{4294967296};
    auto text = make_metadata(0);
    text.name_hash = listed_value::of_string("0");
    auto negative = make_metadata(0);
    negative.name_hash = -4294967296LL;  // would equal 0 if narrowed
    const auto fdata = make_package({raw_entry(0x0, 48, 0, 48)});
    EXPECT_TRUE(scan(fdata, make_mod({too_big, text, negative})).empty());
}

TEST(ScanFdata, Failures) {
    struct row {
        const char* why;
        bytes fdata;
        mod_data mod;
        const char* message;
    };
    auto no_name = make_metadata(0);
    no_name.name_hash.reset();
    auto boolean = make_metadata(0);
    boolean.name_hash = false;
    auto no_tkid = make_metadata(0x7);
    no_tkid.tkid_hash.reset();
    auto cut_entry = raw_entry(0x7, 48, 0, 48);  // a package whose header gives its size, its entry cut
    cut_entry.resize(47);
    const auto cut = make_package({cut_entry});
    auto cut_download = make_package({raw_entry(0x7, 48, 0, 48), raw_entry(0x8, 48, 0, 48)});
    cut_download.resize(16 + 48);  // cut after its first entry: only its header tells
    const auto page = to_bytes("<html><body>Not Found</body></html>");
    const row rows[] = {
        {"an element without name_hash, once there is an entry", make_package({raw_entry(0x8, 48, 0, 48)}),
         make_mod({make_metadata(0x7), no_name}), "m.zorvamod.json: files[1].name_hash: missing"},
        {"true or false as a name hash", make_package({raw_entry(0x8, 48, 0, 48)}), make_mod({boolean}),
         "files[0].name_hash: expected an integer, found false"},
        {"a matched element without tkid_hash", make_package({raw_entry(0x7, 48, 0, 48)}), make_mod({no_tkid}),
         "m.zorvamod.json: files[0].tkid_hash: missing"},
        {"a header cut short", cut, make_mod({make_metadata(0x7)}),
         "0x00000abc.fdata: entry at offset 16: header cut short by the end of the file (47 of 48 bytes)"},
        {"entry_size 0", make_package({raw_entry(0x7, 0, 0, 48)}), make_mod({}),
         "0x00000abc.fdata: entry at offset 16 has entry_size 0"},
        // Files that are no package, whatever the description lists.
        {"an empty file", bytes{}, make_mod({}), "0x00000abc.fdata: not a package: 0 bytes, shorter than the 16-byte package header"},
        {"10 bytes", bytes(10, 0), make_mod({make_metadata(0x7)}), "0x00000abc.fdata: not a package: 10 bytes"},
        {"an error page", page, make_mod({make_metadata(0x7)}),
         "0x00000abc.fdata: not a package: it does not begin with \"PDRK0000\""},
        {"a download cut after an entry", cut_download, make_mod({make_metadata(0x7)}),
         "0x00000abc.fdata: cut short: its header gives 112 bytes, the file has 64"},
    };
    for (const auto& r : rows) EXPECT_THAT(error_of([&] { scan(r.fdata, r.mod); }), HasSubstr(r.message)) << r.why;
    // A package number outside the locator's field fails when an entry is built.
    EXPECT_THAT(error_of([&] { scan(make_package({raw_entry(0x7, 48, 0, 48)}), make_mod({make_metadata(0x7)}), 70000); }),
                HasSubstr("package number 70000"));
    // Without an entry to compare, an element without name_hash is never read.
    EXPECT_TRUE(scan(create_empty_fdata(), make_mod({no_name})).empty());
}

TEST(ReadFdataForRbdInsertion, OpensThePackageOfTheDescription) {
    temp_folder dir;
    const auto meta = make_metadata(0x7, 1);
    write_fdata(append_to_fdata({}, to_bytes("hello"), meta), 0xabc, dir.path());
    auto mod = make_mod({meta});
    EXPECT_EQ(read_fdata_for_rbd_insertion(mod, 3, dir.path()).at(0x7), create_rdb_idrk(5, meta, 3, 16));
    mod.fdata_hash = 0xdef;
    EXPECT_THAT(error_of([&] { read_fdata_for_rbd_insertion(mod, 3, dir.path()); }),
                HasSubstr("m.zorvamod.json: its package 0x00000def.fdata is missing"));
}

// ---------------------------------------------------------------------------
// A mod maker's lookup: the first entry of a name hash.

TEST(FindPackageEntry, GivesTheFirstEntryOfTheNameOrNothing) {
    const auto entry = [](std::uint32_t name_hash) {
        return entry_header_bytes({.entry_size = 52, .second_size = 4, .third_size = 4, .name_hash = name_hash});
    };
    const auto content = bytes{1, 2, 3, 4};
    auto first = entry(0x111), second = entry(0x222), again = entry(0x222);
    for (auto* e : {&first, &second, &again}) e->insert(e->end(), content.begin(), content.end());
    const bytes raw = make_package({first, second, again});
    const memory_source package(raw, "0x00000abc.fdata");
    EXPECT_EQ(find_package_entry(package, 0x111), 16u);
    EXPECT_EQ(find_package_entry(package, 0x222), 16u + 52u);  // the first of two
    EXPECT_FALSE(find_package_entry(package, 0x333));
    EXPECT_EQ(read_fdata_entry(package, *find_package_entry(package, 0x222)).unc_data, content);
}

// ---------------------------------------------------------------------------
// The package writer.

namespace {

// A package put together field by field: "PDRK0000", 16, the total size,
// then per entry (metadata length, content length) a stored entry of name
// hash 0x100 + its place, type hash 0x22, `m` metadata bytes and `c` content
// bytes of its own patterns.
bytes package_by_hand(const std::vector<std::pair<std::size_t, std::size_t>>& entries) {
    bytes parts;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto [m, c] = entries[i];
        const bytes head = entry_header_bytes({.entry_size = 48 + m + c,
                                               .second_size = c,
                                               .third_size = c,
                                               .name_hash = static_cast<std::uint32_t>(0x100 + i),
                                               .tkid_hash = 0x22});
        parts.insert(parts.end(), head.begin(), head.end());
        for (std::size_t k = 0; k < m; ++k) parts.push_back(static_cast<std::uint8_t>(0xa0 + k));
        for (std::size_t k = 0; k < c; ++k) parts.push_back(static_cast<std::uint8_t>(k * 7 + i));
    }
    return make_package({parts});
}

file_metadata metadata_of(std::size_t i, std::size_t m) {
    bytes f(m);
    for (std::size_t k = 0; k < m; ++k) f[k] = static_cast<std::uint8_t>(0xa0 + k);
    return make_metadata(static_cast<std::uint32_t>(0x100 + i), 0x22, 0, f);
}

bytes content_of(std::size_t i, std::size_t c) {
    bytes content(c);
    for (std::size_t k = 0; k < c; ++k) content[k] = static_cast<std::uint8_t>(k * 7 + i);
    return content;
}

}  // namespace

TEST(FdataWriter, WritesTheBuildersBytes) {
    struct row {
        const char* what;
        std::vector<std::pair<std::size_t, std::size_t>> entries;  // (metadata, content) bytes
    };
    const std::vector<row> rows = {
        {"no entry: the header alone", {}},
        {"an empty entry is its 48-byte header", {{0, 0}}},
        {"content without metadata", {{0, 100}}},
        {"metadata without content", {{8, 0}}},
        {"metadata lengths that are not multiples of 4", {{1, 3}, {3, 1}, {5, 7}}},
        {"a content that arrives in many pieces", {{4, 3000}}},
        {"empty entries between others", {{0, 5}, {0, 0}, {2, 0}, {0, 9}}},
    };
    for (const auto& r : rows) {
        const bytes expected = package_by_hand(r.entries);
        std::vector<package_entry_size> sizes;
        for (const auto& [m, c] : r.entries) sizes.push_back({m, c});
        ASSERT_EQ(compute_package_size(sizes), expected.size()) << r.what;

        // The writer, each content handed over in pieces of 7 bytes.
        memory_sink out;
        fdata_writer writer(out, compute_package_size(sizes));
        for (std::size_t i = 0; i < r.entries.size(); ++i) {
            const auto [m, c] = r.entries[i];
            writer.begin_entry(metadata_of(i, m), c, "row");
            const bytes content = content_of(i, c);
            for (std::size_t at = 0; at < c; at += 7)
                writer.write_content(byte_view(content).subspan(at, std::min<std::size_t>(7, c - at)));
        }
        writer.finish();
        EXPECT_EQ(out.data(), expected) << r.what;
        EXPECT_EQ(writer.written(), expected.size()) << r.what;

        // The builder, entry after entry from an empty package.
        bytes built = create_empty_fdata();
        for (std::size_t i = 0; i < r.entries.size(); ++i)
            built = append_to_fdata(built, content_of(i, r.entries[i].second), metadata_of(i, r.entries[i].first));
        EXPECT_EQ(built, expected) << r.what;
    }
}

TEST(FdataWriter, CarriesEntriesOverUnchanged) {
    const bytes old_package = package_by_hand({{4, 10}, {0, 3}});
    const byte_view old_entries = byte_view(old_package).subspan(16);
    const package_entry_size added{2, 6};
    memory_sink out;
    fdata_writer writer(out, compute_package_size({&added, 1}, old_entries.size()));
    writer.carry_entries(old_entries);
    writer.begin_entry(metadata_of(2, 2), 6, "added");
    writer.write_content(content_of(2, 6));
    writer.finish();
    EXPECT_EQ(out.data(), package_by_hand({{4, 10}, {0, 3}, {2, 6}}));
    EXPECT_EQ(out.data(), append_to_fdata(old_package, content_of(2, 6), metadata_of(2, 2)));
}

TEST(FdataWriter, Refusals) {
    struct row {
        const char* what;
        std::function<void(byte_sink&)> write;
        const char* message;
        bool writes_nothing;
    };
    const std::vector<row> rows = {
        {"a total beyond the u32 of the header", [](byte_sink& out) { [[maybe_unused]] fdata_writer w(out, 0x100000000ull); },
         "4294967296 bytes cannot be built", true},
        {"a total shorter than the header", [](byte_sink& out) { [[maybe_unused]] fdata_writer w(out, 15); }, "header alone takes 16", true},
        {"more content than announced",
         [](byte_sink& out) {
             fdata_writer w(out, 16 + 48 + 2);
             w.begin_entry(make_metadata(1), 2, "x");
             w.write_content(to_bytes("abc"));
         },
         "3 bytes given where 2 were announced", false},
        {"an entry beyond the total",
         [](byte_sink& out) {
             fdata_writer w(out, 16 + 48);
             w.begin_entry(make_metadata(1), 1, "x");
         },
         "would exceed its total size", false},
        {"a content left short",
         [](byte_sink& out) {
             fdata_writer w(out, 16 + 48 + 2);
             w.begin_entry(make_metadata(1), 2, "x");
             w.write_content(to_bytes("a"));
             w.finish();
         },
         "1 content bytes of its last entry missing", false},
        {"a total not reached",
         [](byte_sink& out) {
             fdata_writer w(out, 16 + 48 + 48);
             w.begin_entry(make_metadata(1), 0, "x");
             w.finish();
         },
         "ended after 64", false},
        {"a name hash beyond u32",
         [](byte_sink& out) {
             fdata_writer w(out, 16 + 48);
             file_metadata m = make_metadata(1);
             m.name_hash = 0x100000000ull;
             w.begin_entry(m, 0, "files[3]");
         },
         "files[3].name_hash", false},
    };
    for (const auto& r : rows) {
        memory_sink out;
        EXPECT_THAT(error_of([&] { r.write(out); }), HasSubstr(r.message)) << r.what;
        if (r.writes_nothing) {
            EXPECT_TRUE(out.data().empty()) << r.what;
        }
    }
}
