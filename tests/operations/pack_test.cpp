// Packages written entry by entry from files, and folders packed and unpacked.
#include "test_util.hpp"

#include <zorva_mod_lib/mod_maker.hpp>

#include <atomic>
#include <iostream>
#include <thread>
#include <utility>

#ifndef _WIN32
#include "support/scratch_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace zorva;
using namespace zorva::test;
using testing::HasSubstr;

namespace {

constexpr std::uint32_t g1t = 2948515340u;

}  // namespace

// ---------------------------------------------------------------------------

TEST(WritePackage, SameBytesAsTheBuilderEntryByEntry) {
    temp_folder dir;
    const std::vector<std::pair<std::string, file_metadata>> files = {
        {"abc", make_metadata(1, g1t, 0, {1, 2, 3})},
        {"", make_metadata(2, 0x7777)},  // an empty file
        {std::string(5000, 'z'), make_metadata(3, g1t, 9, {}, {4, 5})},
    };
    bytes expected = create_empty_fdata();
    std::vector<package_input> inputs;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto path = dir / ("f" + std::to_string(i));
        write_file(path, files[i].first);
        expected = append_to_fdata(expected, to_bytes(files[i].first), files[i].second);
        inputs.push_back({path, files[i].second});
    }
    memory_sink out;
    write_package(out, inputs);
    EXPECT_EQ(out.data(), expected);

    memory_sink empty;
    write_package(empty, {});
    EXPECT_EQ(empty.data(), create_empty_fdata());
}

TEST(UnpackPackage, EntriesOfOneNameAreNumberedInPackageOrder) {
    temp_folder dir;
    bytes fdata = create_empty_fdata();
    const std::vector<std::pair<std::uint32_t, std::string>> entries = {
        {0x20, "a"}, {0x10, "b"}, {0x20, "c"}, {0x20, "d"}, {0x10, "e"}, {0x30, "f"}};
    for (const auto& [hash, content] : entries) fdata = append_to_fdata(fdata, to_bytes(content), make_metadata(hash, g1t));
    write_fdata(fdata, 0xabc, dir.path());
    std::vector<std::string> names;
    unpack_package(dir / "0x00000abc.fdata", dir / "out", false,
                   [&](const unpacked_file& file) { names.push_back(file.filename); });
    EXPECT_EQ(names, (std::vector<std::string>{"0x00000020.g1t", "0x00000010.g1t", "0x00000020.1.g1t",
                                               "0x00000020.2.g1t", "0x00000010.1.g1t", "0x00000030.g1t"}));
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(read_file(dir / "out" / names[i]), to_bytes(entries[i].second)) << names[i];
}

TEST(PackFolder, UnpackedPackageBuildsBackWithItsMetadata) {
    temp_folder dir;
    bytes fdata = create_empty_fdata();
    fdata = append_to_fdata(fdata, to_bytes("first"), make_metadata(0x1234, g1t, 0, {1, 2, 3, 4, 5}));
    fdata = append_to_fdata(fdata, to_bytes("second, same name"), make_metadata(0x1234, g1t));
    fdata = append_to_fdata(fdata, to_bytes("an oid"), make_metadata(0x55, 448006888u, 0, {0xff}));
    write_fdata(fdata, 0xabc, dir.path());

    std::vector<unpacked_file> files;
    EXPECT_EQ(unpack_package(dir / "0x00000abc.fdata", dir / "out", false,
                             [&](const unpacked_file& file) { files.push_back(file); }),
              3u);
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].filename, "0x00001234.g1t");
    EXPECT_EQ(files[1].filename, "0x00001234.1.g1t");
    EXPECT_EQ(files[2].filename, "0x00000055.oid");
    EXPECT_EQ(read_file(dir / "out" / "0x00001234.1.g1t"), to_bytes("second, same name"));
    EXPECT_THAT(error_of([&] { unpack_package(dir / "0x00000abc.fdata", dir / "out"); }), HasSubstr("already exists"));
    // A package cut short inside its last entry's content is refused, not unpacked short.
    const bytes cut(fdata.begin(), fdata.end() - 2);
    write_file(dir / "cut.fdata", cut);
    EXPECT_THAT(error_of([&] { unpack_package(dir / "cut.fdata", dir / "cut"); }),
                HasSubstr("cut.fdata: entry at offset " + std::to_string(fdata.size() - 48 - 1 - 6) +
                          ": cut short by the end of the file (4 of 6 content bytes)"));
    // Its metadata cut short is named as such.
    const bytes one = append_to_fdata(create_empty_fdata(), to_bytes("abc"), make_metadata(0x1234, g1t, 0, {1, 2, 3, 4, 5}));
    write_file(dir / "cut_metadata.fdata", bytes(one.begin(), one.begin() + 16 + 48 + 2));
    EXPECT_THAT(error_of([&] { unpack_package(dir / "cut_metadata.fdata", dir / "cut"); }),
                HasSubstr("cut_metadata.fdata: entry at offset 16: metadata cut short by the end of the file (2 of 5 metadata bytes)"));
    // A run that fails leaves no file behind, not even those of the entries
    // before the damaged one, nor the folder it made; and it changes none of
    // the files it would have replaced.
    EXPECT_FALSE(std::filesystem::exists(dir / "cut"));
    const auto contents_of = [](const std::filesystem::path& folder) {
        std::map<std::filesystem::path, bytes> found;
        for (const auto& e : std::filesystem::directory_iterator(folder)) found[e.path().filename()] = read_file(e.path());
        return found;
    };
    write_file(dir / "out" / "0x00001234.g1t", "edited by hand");
    const auto before = contents_of(dir / "out");
    EXPECT_THAT(error_of([&] { unpack_package(dir / "cut.fdata", dir / "out", true); }), HasSubstr("cut short"));
    EXPECT_EQ(contents_of(dir / "out"), before);
    // Temporary files an interrupted run left for the files it writes go;
    // others stay.
    write_file(dir / "out" / ".0x00001234.g1t.tmp-0000abcd", "left by a killed run");
    write_file(dir / "out" / ".manifest.json.tmp-12345678", "left by a killed run");
    write_file(dir / "out" / ".notes.txt.tmp-12345678", "someone else's");
    unpack_package(dir / "0x00000abc.fdata", dir / "out", true);
    EXPECT_EQ(read_file(dir / "out" / "0x00001234.g1t"), to_bytes("first"));
    EXPECT_FALSE(std::filesystem::exists(dir / "out" / ".0x00001234.g1t.tmp-0000abcd"));
    EXPECT_FALSE(std::filesystem::exists(dir / "out" / ".manifest.json.tmp-12345678"));
    EXPECT_TRUE(std::filesystem::exists(dir / "out" / ".notes.txt.tmp-12345678"));
    std::filesystem::remove(dir / "out" / ".notes.txt.tmp-12345678");
    EXPECT_THAT(error_of([&] { unpack_package(dir / "out" / "manifest.json", dir / "x"); }),
                HasSubstr("not a package (it does not begin with a 16-byte package header"));

    pack_options options;
    options.folder = dir / "out";
    options.fdata_hash = 0xdef;
    options.dataset = dir.path();
    options.out = dir.path();
    // The two files of name hash 0x1234 cannot both reach the install run.
    EXPECT_THAT(error_of([&] { pack_folder(options); }),
                HasSubstr("0x00001234.g1t and " + (dir / "out" / "0x00001234.1.g1t").string() +
                          " both have name hash 0x00001234"));
    EXPECT_FALSE(std::filesystem::exists(dir / "0x00000def.fdata"));
    std::filesystem::remove(dir / "out" / "0x00001234.1.g1t");
    auto manifest = json::parse(read_file(dir / "out" / "manifest.json"));
    manifest["files"].erase(1);
    write_file(dir / "out" / "manifest.json", manifest.dump());

    // A data set given without an archive index is refused.
    EXPECT_THAT(error_of([&] { pack_folder(options); }), HasSubstr("no archive index (root.rdb or root.rdb.original)"));
    // The archive index tells the string sizes the manifest does not.
    write_file(dir / "root.rdb", make_rdb({make_game_rdb_entry(0x1234, 60)}));
    bytes expected = create_empty_fdata();
    expected = append_to_fdata(expected, to_bytes("first"), make_metadata(0x1234, g1t, 0, {1, 2, 3, 4, 5}));
    expected = append_to_fdata(expected, to_bytes("an oid"), make_metadata(0x55, 448006888u, 0, {0xff}));
    const auto packed = pack_folder(options);
    EXPECT_EQ(packed.package, dir / "0x00000def.fdata");
    EXPECT_EQ(packed.description, dir / "out.zorvamod.json");
    EXPECT_EQ(read_file(packed.package), expected);  // manifest order, metadata bytes and types all kept
    EXPECT_EQ(packed.package_size, expected.size());
    const auto description = read_decode_mod_json(packed.description);
    EXPECT_EQ(description.fdata_hash, std::optional<listed_value>(0xdef));
    ASSERT_EQ(description.files.size(), 2u);
    EXPECT_EQ(description.files[0].f_extradata, (bytes{1, 2, 3, 4, 5}));
    EXPECT_EQ(description.files[0].string_size, std::optional<listed_value>(7));  // make_game_rdb_entry's
    EXPECT_EQ(description.files[1].string_size, std::optional<listed_value>(0));  // not in the archive index
    EXPECT_EQ(description.files[1].tkid_hash, std::optional<listed_value>(448006888u));
    // 0x55 is not in the archive index; 0x1234's entry is not of the built
    // form, so its extra data cannot be told.
    ASSERT_EQ(packed.warnings.size(), 2u);
    EXPECT_THAT(packed.warnings[0], HasSubstr("does not list name hash 0x00000055; the installer will ignore this file"));
    EXPECT_THAT(packed.warnings[1], HasSubstr("entry for name hash 0x00001234 has a form whose extra data cannot be told"));
}

// A data set whose game entries are of the built form, with extra data: pack
// takes each replaced entry's string size and extra data, and the install
// run writes them back.
TEST(PackFolder, KeepsTheReplacedEntrysExtraDataThroughAnInstall) {
    temp_folder dir;
    const bytes extra = {0xe1, 0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8};
    bytes rdb = make_rdb({create_rdb_idrk(500, make_metadata(0x100, g1t, 33, {}, extra), 0, 16),
                          create_rdb_idrk(600, make_metadata(0x101, g1t, 44, {}, {}), 0, 16)});
    write_file(dir / "root.rdb", rdb);
    write_file(dir / "root.rdx", make_rdx({{0, 0x1111}}));
    const temp_folder mod;
    write_file(mod / "0x00000100.g1t", "new texture");
    write_file(mod / "0x00000101.g1t", "another");
    write_file(mod / "0x00000999.g1t", "not in the game");

    pack_options options;
    options.folder = mod.path();
    options.fdata_hash = 0x7e57;
    options.dataset = dir.path();
    options.out = dir.path();
    options.name = "m";
    const auto packed = pack_folder(options);
    ASSERT_EQ(packed.metadata.size(), 3u);
    EXPECT_EQ(packed.metadata[0].r_extradata, extra);
    EXPECT_EQ(packed.metadata[0].string_size, std::optional<listed_value>(33));
    EXPECT_EQ(packed.metadata[1].r_extradata, bytes{});
    EXPECT_EQ(packed.metadata[1].string_size, std::optional<listed_value>(44));
    ASSERT_EQ(packed.warnings.size(), 2u);
    EXPECT_THAT(packed.warnings[0], HasSubstr((mod / "0x00000999.g1t").string() + ": the archive index " +
                                              (dir / "root.rdb").string() +
                                              " does not list name hash 0x00000999; the installer will ignore this file"));
    // The game's package 0x1111 is not there: its metadata bytes cannot be read.
    EXPECT_THAT(packed.warnings[1], HasSubstr("2 files are packed without metadata bytes (f_extradata)"));
    EXPECT_THAT(packed.warnings[1], HasSubstr("(0x00000100.g1t, 0x00000101.g1t)"));
    EXPECT_EQ(read_decode_mod_json(dir / "m.zorvamod.json").files[0].r_extradata, extra);

    install_mods(dir.path());
    const auto installed = open_file_source(dir / "root.rdb");
    std::map<std::uint32_t, bytes> entries;
    archive_index_walker walker(*installed);
    archive_index_entry entry;
    while (walker.next(entry)) {
        const auto raw = walker.view(entry.offset, static_cast<std::size_t>(entry.next - entry.offset));
        entries[entry.header.name_hash] = bytes(raw.begin(), raw.end());
        if (entry.header.name_hash == 0x100) {
            ASSERT_TRUE(entry.locator.has_value());
            EXPECT_EQ(entry.locator->number, 1);  // the mod's package
            EXPECT_EQ(entry.header.string_size(), 33u);
        }
    }
    ASSERT_EQ(entries.size(), 2u);
    const bytes& kept = entries.at(0x100);
    ASSERT_GE(kept.size(), 48u + extra.size());
    EXPECT_EQ(bytes(kept.begin() + 48, kept.begin() + 48 + static_cast<std::ptrdiff_t>(extra.size())), extra);
    EXPECT_EQ(read_fdata_file(dir / "0x00007e57.fdata", 16).unc_data, to_bytes("new texture"));
}

TEST(PackFolder, RefusesTwoFilesOfOneNameHashWritingNothing) {
    struct row {
        const char* why;
        std::vector<std::pair<std::string, std::string>> files;  // name, content
        const char* first;
        const char* second;
    };
    const row rows[] = {
        {"two types", {{"0x5a000102.g1m", "m"}, {"0x5a000102.g1t", "t"}}, "0x5a000102.g1m", "0x5a000102.g1t"},
        {"a copy number", {{"0x00000007.g1t", "a"}, {"0x00000007.1.g1t", "b"}}, "0x00000007.1.g1t", "0x00000007.g1t"},  // by name
        {"the manifest gives the same hash",
         {{"a.g1t", "a"}, {"b.g1t", "b"},
          {"manifest.json", R"({"files": [{"file": "a.g1t", "name_hash": 9}, {"file": "b.g1t", "name_hash": 9}]})"}},
         "a.g1t", "b.g1t"},
    };
    for (const auto& r : rows) {
        temp_folder dir;
        const temp_folder mod;
        for (const auto& [name, content] : r.files) write_file(mod / name, content);
        pack_options options;
        options.folder = mod.path();
        options.fdata_hash = 0xabc;
        options.dataset = dir.path();
        options.out = dir.path();
        write_file(dir / "root.rdb", make_rdb({}));
        const auto message = error_of([&] { pack_folder(options); });
        EXPECT_THAT(message, HasSubstr((mod / r.first).string() + " and " + (mod / r.second).string())) << r.why;
        EXPECT_THAT(message, HasSubstr("nothing was written")) << r.why;
        std::vector<std::filesystem::path> left;
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().filename());
        EXPECT_EQ(left, std::vector<std::filesystem::path>{"root.rdb"}) << r.why;
    }
}

TEST(PackFolder, WithoutAnArchiveIndexSaysWhatItAssumed) {
    // The test runs where no root.rdb lies: no archive index is at hand.
    ASSERT_FALSE(std::filesystem::exists("root.rdb"));
    const temp_folder mod;
    write_file(mod / "0x00000001.g1t", "x");
    write_file(mod / "manifest.json", R"({"files": [{"file": "0x00000001.g1t", "string_size": 5}]})");
    write_file(mod / "0x00000002.g1t", "y");
    const temp_folder out;
    pack_options options;
    options.folder = mod.path();
    options.fdata_hash = 0xabc;
    options.name = "m";
    const auto pack_in_out = [&] {
        const auto cwd = std::filesystem::current_path();
        std::filesystem::current_path(out.path());
        try {
            auto packed = pack_folder(options);
            std::filesystem::current_path(cwd);
            return packed;
        } catch (...) {
            std::filesystem::current_path(cwd);
            throw;
        }
    };
    const auto packed = pack_in_out();
    EXPECT_EQ(packed.metadata[0].string_size, std::optional<listed_value>(5));
    EXPECT_EQ(packed.metadata[1].string_size, std::optional<listed_value>(0));
    ASSERT_EQ(packed.warnings.size(), 1u);
    EXPECT_THAT(packed.warnings[0], HasSubstr("no archive index at hand"));
    EXPECT_THAT(packed.warnings[0], HasSubstr("2 files take string size 0 and no extra data"));
    EXPECT_THAT(packed.warnings[0], HasSubstr("0x00000001.g1t, 0x00000002.g1t"));

    // Where the current folder is a data set, its archive index is asked.
    const bytes extra = {9, 8, 7, 6};
    write_file(out / "root.rdb", make_rdb({create_rdb_idrk(1, make_metadata(2, g1t, 21, {}, extra), 0, 16),
                                           create_rdb_idrk(1, make_metadata(1, g1t, 22, {}, {}), 0, 16)}));
    options.overwrite = true;
    const auto asked = pack_in_out();
    EXPECT_EQ(asked.metadata[0].string_size, std::optional<listed_value>(5));  // the manifest wins
    EXPECT_EQ(asked.metadata[1].string_size, std::optional<listed_value>(21));
    EXPECT_EQ(asked.metadata[1].r_extradata, extra);
    EXPECT_TRUE(asked.warnings.empty()) << asked.warnings.front();
}

// Without a hash, pack chooses one that nothing in the output folder or the
// data set uses: not another description's, not a package file's, not a
// package index record's; and again the same one for the same description.
TEST(PackFolder, ChoosesAPackageHashNothingElseUses) {
    temp_folder dir;
    write_file(dir / "root.rdb", make_rdb({}));
    const temp_folder mod;
    write_file(mod / "0x00000001.g1t", "x");
    pack_options options;
    options.folder = mod.path();
    options.dataset = dir.path();
    options.out = dir.path();
    options.name = "m";
    const auto first = pack_folder(options);
    EXPECT_TRUE(first.fdata_hash_chosen);
    const std::uint32_t h = first.fdata_hash;
    EXPECT_EQ(first.package, dir / make_fdata_filename(h));
    // The same description packed again keeps its hash (and replaces its own package).
    options.overwrite = true;
    EXPECT_EQ(pack_folder(options).fdata_hash, h);

    // Now h belongs to another mod, h + 1 is a package file no one names,
    // h + 2 is the game's, h + 3 an installed package's record.
    std::filesystem::rename(dir / "m.zorvamod.json", dir / "other.zorvamod.json");
    write_file(dir / make_fdata_filename(h + 1), "a package");
    write_file(dir / "root.rdx", make_rdx({{0, h + 2}, {1, h + 3}}));
    write_file(dir / "root.rdx.original", make_rdx({{0, h + 2}}));
    const auto before = read_file(dir / make_fdata_filename(h));
    const auto chosen = pack_folder(options);
    EXPECT_EQ(chosen.fdata_hash, h + 4);
    EXPECT_EQ(read_file(dir / make_fdata_filename(h)), before);

    // Given, each of them is refused, --force or not, naming what holds it.
    const std::pair<std::uint32_t, std::string> taken[] = {
        {h, "the package of another mod (" + (dir / "other.zorvamod.json").string() + " names it)"},
        {h + 1, "already exists and is not the package of " + (dir / "m.zorvamod.json").string()},
        {h + 2, (dir / "root.rdx.original").string() + ": already holds package hash " + format_hash(h + 2)},
    };
    for (const auto& [hash, message] : taken) {
        options.fdata_hash = hash;
        EXPECT_THAT(error_of([&] { pack_folder(options); }), HasSubstr(message)) << format_hash(hash);
    }
    EXPECT_EQ(read_file(dir / make_fdata_filename(h)), before);
    EXPECT_EQ(read_file(dir / make_fdata_filename(h + 1)), to_bytes("a package"));
}

// What goes into the package: hidden files never, others only when named as
// entries or listed by the manifest, and excluded ones not at all.
TEST(PackFolder, TakesTheFilesNamedAsEntriesAndNoOthers) {
    struct row {
        const char* why;
        std::vector<std::string> files;
        std::vector<std::string> exclude;
        std::vector<std::string> packed;  // empty: refused
        std::string message;
    };
    const row rows[] = {
        {"hidden files are skipped", {"0x00000001.g1t", ".DS_Store", ".0x00000002.g1t"}, {}, {"0x00000001.g1t"}, ""},
        {"a stray file is named", {"0x00000001.g1t", "readme.txt"}, {}, {}, "does not list it: readme.txt"},
        {"stray files are counted", {"a.txt", "b.txt", "0x00000001.g1t"}, {}, {}, "2 files are not named"},
        {"excluded by *", {"0x00000001.g1t", "readme.txt", "notes.txt"}, {"*.txt"}, {"0x00000001.g1t"}, ""},
        {"excluded by ?", {"0x00000001.g1t", "a1.bak"}, {"a?.bak"}, {"0x00000001.g1t"}, ""},
        {"a glob matches the whole name", {"0x00000001.g1t", "readme.txt.orig"}, {"*.txt"}, {}, "readme.txt.orig"},
        {"an entry file can be excluded too", {"0x00000001.g1t", "0x00000002.g1t"}, {"0x*2.g1t"}, {"0x00000001.g1t"}, ""},
    };
    for (const auto& r : rows) {
        temp_folder dir;
        write_file(dir / "root.rdb", make_rdb({}));
        const temp_folder mod;
        for (const auto& name : r.files) write_file(mod / name, name);
        pack_options options;
        options.folder = mod.path();
        options.fdata_hash = 0xabc;
        options.dataset = dir.path();
        options.out = dir.path();
        options.exclude = r.exclude;
        if (r.packed.empty()) {
            EXPECT_THAT(error_of([&] { pack_folder(options); }), HasSubstr(r.message)) << r.why;
            EXPECT_FALSE(std::filesystem::exists(dir / "0x00000abc.fdata")) << r.why;
        } else {
            EXPECT_EQ(pack_folder(options).files, r.packed) << r.why;
        }
    }
}

TEST(PackFolder, WritesNothingIntoTheFolderItPacks) {
    const temp_folder mod;
    write_file(mod / "0x00000001.g1t", "x");
    std::filesystem::create_directory(mod / "sub");
    pack_options options;
    options.folder = mod.path();
    options.fdata_hash = 0xabc;
    for (const auto& out : {mod.path(), mod / "sub", mod / "sub" / ".."}) {
        options.out = out;
        try {
            pack_folder(options);
            ADD_FAILURE() << "packed into " << out;
        } catch (const error& e) {
            EXPECT_THAT(e.what(), HasSubstr("would be written into the folder being packed")) << out;
            EXPECT_EQ(e.next_step(), "pass --out DIR with a folder outside it") << out;
        }
    }
    std::size_t left = 0;
    for (const auto& e : std::filesystem::directory_iterator(mod.path())) left += e.is_regular_file() ? 1 : 0;
    EXPECT_EQ(left, 1u);
}

TEST(PackageSize, FitsTheHeadersU32OrIsRefusedBeforeWriting) {
    constexpr std::uint64_t limit = 0xffffffffu;
    struct row {
        std::vector<package_entry_size> entries;
        std::uint64_t total;
        std::optional<std::size_t> over;  // the first entry that ends beyond the limit
    };
    const row rows[] = {
        {{}, 16, std::nullopt},
        {{{3, 10}, {0, 0}}, 16 + 48 + 13 + 48, std::nullopt},
        {{{0, limit - 16 - 48}}, limit, std::nullopt},
        {{{0, limit - 16 - 48 + 1}}, limit + 1, 0},
        {{{limit, 0}, {0, limit}}, 16 + 96 + 2 * limit, 0},
        {{{0, 5}, {0, limit - 16 - 96 - 5}, {0, 0}}, limit + 48, 2},  // the second ends at the limit exactly
        {{{0, 1}, {0, limit}, {0, 1}}, 16 + 144 + limit + 2, 1},     // named, though a later entry adds more
        {{{UINT64_MAX - 10, 0}}, UINT64_MAX, 0},  // saturates instead of wrapping below the limit
        {{{0, UINT64_MAX / 2}, {0, UINT64_MAX / 2}}, UINT64_MAX, 0},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(compute_package_size(r.entries), r.total);
        EXPECT_EQ(find_entry_over_package_limit(r.entries), r.over) << r.total;
    }
    // Bytes carried over from another package count before the entries.
    const package_entry_size one{0, 100};
    EXPECT_EQ(find_entry_over_package_limit({&one, 1}, limit - 16 - 148), std::nullopt);
    EXPECT_EQ(find_entry_over_package_limit({&one, 1}, limit - 16 - 147), 0u);

#ifndef _WIN32
    // A sparse file just past what a package holds: refused from its size
    // alone, before the package's temporary file is created.
    temp_folder dir;
    const temp_folder mod;
    write_file(mod / "0x00000001.g1t", "small");
    {
        std::ofstream big(mod / "0x00000002.g1t", std::ios::binary);
    }
    std::filesystem::resize_file(mod / "0x00000002.g1t", limit - 16 - 2 * 48 - 5 + 1);
    write_file(dir / "root.rdb", make_rdb({}));
    pack_options options;
    options.folder = mod.path();
    options.fdata_hash = 0xabc;
    options.dataset = dir.path();
    options.out = dir.path();
    EXPECT_THAT(error_of([&] { pack_folder(options); }),
                HasSubstr("0x00000002.g1t: the package cannot hold it: its total size would be 4294967296 bytes"));
    std::vector<std::filesystem::path> left;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::filesystem::path>{"root.rdb"});
#endif
}

#ifndef _WIN32
namespace {

// Whether `data` holds `marker` anywhere.
bool holds(const bytes& data, std::string_view marker) {
    return std::search(data.begin(), data.end(), marker.begin(), marker.end()) != data.end();
}

// Every byte of every file directly in `folder`, one after the other.
bytes all_bytes_in(const std::filesystem::path& folder) {
    bytes all;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        if (!e.is_regular_file()) continue;
        const bytes data = read_file(e.path());
        all.insert(all.end(), data.begin(), data.end());
    }
    return all;
}

}  // namespace

// A file of the folder that another file or a link takes the name of after
// pack listed it, before pack reads it, is not read: pack reads the file it
// listed or nothing. The swap is made from the progress call after the first
// file's bytes, before the second file is opened.
TEST(PackFolder, AFileSwappedAfterTheListingIsNotRead) {
    const std::string outside_bytes(4096, 'O');
    const std::string inside_bytes(4096, 'i');
    const struct {
        const char* why;
        bool listed_as_link;  // 0x00000002.g1t is a link to a file inside when listed
        std::function<void(const temp_folder& dir, const std::filesystem::path& file)> swap;
        const char* message;
    } rows[] = {
        {"a link to a file outside takes the name", false,
         [](const temp_folder& dir, const std::filesystem::path& file) {
             std::filesystem::create_symlink(dir / "outside.bin", dir / "mod" / ".swap");
             std::filesystem::rename(dir / "mod" / ".swap", file);
         },
         "0x00000002.g1t: is a symbolic link"},
        {"another file of the same size takes the name", false,
         [](const temp_folder& dir, const std::filesystem::path& file) {
             std::filesystem::copy_file(dir / "outside.bin", dir / "mod" / ".swap");
             std::filesystem::rename(dir / "mod" / ".swap", file);
         },
         "0x00000002.g1t: another file took its name"},
        {"a link inside the folder is pointed outside", true,
         [](const temp_folder& dir, const std::filesystem::path& file) {
             std::filesystem::create_symlink(dir / "outside.bin", dir / "mod" / ".swap");
             std::filesystem::rename(dir / "mod" / ".swap", file);
         },
         "0x00000002.g1t: another file took its name"},
    };
    for (const auto& r : rows) {
        temp_folder dir;
        std::filesystem::create_directory(dir / "mod");
        std::filesystem::create_directory(dir / "out");
        write_file(dir / "outside.bin", outside_bytes);
        write_file(dir / "mod" / "0x00000001.g1t", "first");
        const auto file = dir / "mod" / "0x00000002.g1t";
        if (r.listed_as_link) {
            write_file(dir / "mod" / ".kept", inside_bytes);
            std::filesystem::create_symlink(".kept", file);
        } else {
            write_file(file, inside_bytes);
        }
        pack_options options;
        options.folder = dir / "mod";
        options.out = dir / "out";
        options.fdata_hash = 0xabc;
        options.name = "m";
        options.dataset = std::nullopt;
        bool swapped = false;
        options.progress = [&](std::uint64_t, std::uint64_t) {
            if (!std::exchange(swapped, true)) r.swap(dir, file);
        };
        EXPECT_THAT(error_of([&] { pack_folder(options); }), HasSubstr(r.message)) << r.why;
        EXPECT_TRUE(swapped) << r.why;
        EXPECT_TRUE(std::filesystem::is_empty(dir / "out")) << r.why;

        // Unswapped, the same folder packs, the link inside included.
        std::filesystem::remove(file);
        if (r.listed_as_link)
            std::filesystem::create_symlink(".kept", file);
        else
            write_file(file, inside_bytes);
        options.progress = nullptr;
        const auto packed = pack_folder(options);
        EXPECT_TRUE(holds(read_file(packed.package), inside_bytes)) << r.why;
        EXPECT_FALSE(holds(read_file(packed.package), outside_bytes)) << r.why;
    }
}

// The same, raced: a thread swaps a file of the folder for a link to a file
// outside (of the same size) and back, while pack runs again and again. Every
// run packs the file of the folder or refuses; no byte of the outside file
// ever lands in the output folder.
TEST(PackFolder, AFileRacedWithALinkOutsideIsNeverPacked) {
    temp_folder dir = scratch_folder("pack-race", std::uint64_t{64} << 20);
    const std::string outside_bytes(8192, 'O');
    const std::string inside_bytes(8192, 'i');
    std::filesystem::create_directory(dir / "mod");
    std::filesystem::create_directory(dir / "out");
    write_file(dir / "outside.bin", outside_bytes);
    write_file(dir / "mod" / "0x00000001.g1t", "first");
    const auto file = dir / "mod" / "0x00000002.g1t";
    write_file(dir / "mod" / ".kept", inside_bytes);  // hidden: never listed
    ASSERT_EQ(::link((dir / "mod" / ".kept").c_str(), file.c_str()), 0);

    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        const auto link = dir / "mod" / ".link";
        const auto plain = dir / "mod" / ".plain";
        while (!stop.load()) {
            ::unlink(link.c_str());
            (void)::symlink((dir / "outside.bin").c_str(), link.c_str());
            (void)::rename(link.c_str(), file.c_str());
            ::unlink(plain.c_str());
            (void)::link((dir / "mod" / ".kept").c_str(), plain.c_str());
            (void)::rename(plain.c_str(), file.c_str());
        }
    });
    pack_options options;
    options.folder = dir / "mod";
    options.out = dir / "out";
    options.fdata_hash = 0xabc;
    options.name = "m";
    options.overwrite = true;
    constexpr int rounds = 300;
    int packed = 0;
    for (int round = 0; round < rounds; ++round) {
        try {
            const auto result = pack_folder(options);
            ++packed;
            EXPECT_TRUE(holds(read_file(result.package), inside_bytes)) << "round " << round;
        } catch (const error& e) {
            // Refused, naming the swapped file.
            EXPECT_THAT(e.what(), HasSubstr("0x00000002.g1t")) << "round " << round;
        }
        // A failure ends the loop, not the test: the thread is stopped below.
        const bool leaked = holds(all_bytes_in(dir / "out"), outside_bytes);
        EXPECT_FALSE(leaked) << "round " << round;
        if (leaked) break;
    }
    stop = true;
    swapper.join();
    std::cout << packed << " of " << rounds << " runs packed; the others refused\n";
}
#endif

#ifndef _WIN32
namespace {

mode_t mode_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("cannot read the status of " + path.string());
    return st.st_mode & 07777;
}

// What the process's creation mask leaves of 0666.
mode_t default_mode() {
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return 0666 & ~mask;
}

// A package of two entries, 0x00000010.g1t and 0x00000020.g1t, in `dir`.
std::filesystem::path two_entry_package(const temp_folder& dir) {
    bytes fdata = create_empty_fdata();
    fdata = append_to_fdata(fdata, to_bytes("ten"), make_metadata(0x10, g1t));
    fdata = append_to_fdata(fdata, to_bytes("twenty"), make_metadata(0x20, g1t));
    write_fdata(fdata, 0xabc, dir.path());
    return dir / "0x00000abc.fdata";
}

}  // namespace

// unpack --force over a link planted under an output name replaces the link
// with a file of the default bits: neither the set-uid bit of the program it
// led to, nor the bits of a shared folder; what the links led to is left.
TEST(UnpackPackage, ReplacesAPlantedLinkWithAFileOfTheDefaultBits) {
    temp_folder dir;
    const auto package = two_entry_package(dir);
    write_file(dir / "program", "#!/bin/sh\n");
    ASSERT_EQ(::chmod((dir / "program").c_str(), 04755), 0);
    std::filesystem::create_directory(dir / "shared");
    ASSERT_EQ(::chmod((dir / "shared").c_str(), 01777), 0);
    std::filesystem::create_directory(dir / "out");
    std::filesystem::create_symlink(dir / "program", dir / "out" / "0x00000010.g1t");
    std::filesystem::create_symlink(dir / "shared", dir / "out" / "0x00000020.g1t");

    unpack_package(package, dir / "out", true);
    for (const char* name : {"0x00000010.g1t", "0x00000020.g1t", "manifest.json"}) {
        const auto path = dir / "out" / name;
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path))) << name;
        EXPECT_EQ(mode_of(path), default_mode()) << name;
    }
    EXPECT_EQ(read_file(dir / "out" / "0x00000010.g1t"), to_bytes("ten"));
    EXPECT_EQ(mode_of(dir / "program"), 04755u);
    EXPECT_EQ(read_file(dir / "program"), to_bytes("#!/bin/sh\n"));
    EXPECT_EQ(mode_of(dir / "shared"), 01777u);
    EXPECT_TRUE(std::filesystem::is_empty(dir / "shared"));
}

// The output folder is written into only while its name names the folder
// unpack opened: a link under that name is refused, and a swap of the folder
// for a link to another folder while the files are written puts no file in
// the other folder.
TEST(UnpackPackage, WritesOnlyIntoTheFolderItOpened) {
    temp_folder dir;
    const auto package = two_entry_package(dir);
    std::filesystem::create_directory(dir / "elsewhere");

    std::filesystem::create_symlink(dir / "elsewhere", dir / "linked");
    EXPECT_THAT(error_of([&] { unpack_package(package, dir / "linked", false); }),
                HasSubstr("linked: is a symbolic link; files are written only into a folder itself"));
    EXPECT_TRUE(std::filesystem::is_empty(dir / "elsewhere"));

    // After the first file is written, the folder is moved away and a link
    // to the other folder takes its name.
    const auto out = dir / "out";
    const auto swap = [&](const unpacked_file&) {
        if (std::filesystem::is_symlink(out)) return;
        std::filesystem::rename(out, dir / "moved");
        std::filesystem::create_symlink(dir / "elsewhere", out);
    };
    EXPECT_THAT(error_of([&] { unpack_package(package, out, false, swap); }),
                HasSubstr("out: is no longer the folder that was opened"));
    EXPECT_TRUE(std::filesystem::is_empty(dir / "elsewhere"));
    EXPECT_TRUE(std::filesystem::is_symlink(out));  // not the run's to remove
    // The folder moved away holds no file under an output name.
    for (const char* name : {"0x00000010.g1t", "0x00000020.g1t", "manifest.json"})
        EXPECT_FALSE(std::filesystem::exists(dir / "moved" / name)) << name;
}
#endif
