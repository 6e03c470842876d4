// Files extracted from a data set by name hash: the archive index's entry,
// its locator through the package index, the entry read out of its package
// (stored and compressed), each failure on its own, and the untouched game's
// files through the .original index files after an install.
#include "test_util.hpp"

#include <zorva_mod_lib/mod_maker.hpp>

#ifndef _WIN32
#include <unistd.h>
#endif

using namespace zorva;
using namespace zorva::test;
using testing::HasSubstr;

namespace {

constexpr std::uint32_t g1t = 2948515340u;
constexpr std::uint32_t oid = 448006888u;

bytes text_bytes(std::size_t n, std::uint8_t seed) {
    bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>('a' + (i * 7 + seed) % 26);
    return out;
}

// The game: package 0x1111 (number 0) with a stored entry of name hash 0x100
// and a compressed one of 0x101; package 0x2222 (number 1) with 0x102;
// package 0x3333 (number 2) whose entry of 0x105 is cut short by the end of
// the file. root.rdb points at them, and also holds 0x103 (pointing into the
// middle of an entry), 0x104 (package number 9, which root.rdx lacks) and
// 0x200 (no locator).
// An archive index's entries by name hash: header, the extra data between
// header and locator, and the locator.
struct indexed_file {
    idrk_header header;
    bytes extra;
    std::optional<package_locator> locator;
};
std::map<std::uint32_t, indexed_file> read_rdb_entries(const bytes& rdb) {
    std::map<std::uint32_t, indexed_file> found;
    const memory_source index(rdb, "root.rdb");
    archive_index_walker walker(index);
    archive_index_entry entry;
    while (walker.next(entry)) {
        indexed_file f{entry.header, {}, read_package_locator(walker, entry)};
        if (const auto at = locate_package_locator(entry.header.entry_size))
            f.extra.assign(rdb.begin() + static_cast<std::ptrdiff_t>(entry.offset + idrk_header_size),
                           rdb.begin() + static_cast<std::ptrdiff_t>(entry.offset + *at));
        found.emplace(entry.header.name_hash, std::move(f));
    }
    return found;
}

std::string to_string(const bytes& data) { return std::string(data.begin(), data.end()); }

class GameData : public testing::Test {
protected:
    void SetUp() override {
        const bytes first = create_fdata_idrk(stored_content, make_metadata(0x100, g1t, 0, {1, 2, 3, 4}));
        const bytes compressed = make_compressed_package_entry(compressed_content, 0x101, oid, {9, 9}, 4096);
        write_file(dir / "0x00001111.fdata", make_package({first, compressed}));
        compressed_offset = static_cast<std::uint32_t>(16 + first.size());
        write_file(dir / "0x00002222.fdata", make_package({create_fdata_idrk(to_bytes("third"), make_metadata(0x102, g1t))}));
        bytes cut = entry_header_bytes({.entry_size = 148, .second_size = 100, .third_size = 100, .name_hash = 0x105, .tkid_hash = g1t});
        for (int i = 0; i < 40; ++i) cut.push_back('x');
        write_file(dir / "0x00003333.fdata", make_package({cut}));

        write_file(dir / "root.rdb",
                   make_rdb({make_game_rdb_entry(0x200, 57),
                             make_game_rdb_entry_in_package({.name_hash = 0x100, .tkid_hash = g1t, .file_size = stored_content.size(),
                                                             .package_number = 0, .package_offset = 16, .package_entry_size = 0,
                                                             .extra = {7, 7, 7, 7}}),
                             make_game_rdb_entry_in_package({.name_hash = 0x101, .tkid_hash = oid, .file_size = compressed_content.size(),
                                                             .package_number = 0, .package_offset = compressed_offset,
                                                             .package_entry_size = static_cast<std::uint32_t>(compressed.size())}),
                             make_game_rdb_entry_in_package({.name_hash = 0x102, .package_number = 1}),
                             make_game_rdb_entry_in_package({.name_hash = 0x103, .package_number = 0, .package_offset = 20}),
                             make_game_rdb_entry_in_package({.name_hash = 0x104, .package_number = 9}),
                             make_game_rdb_entry_in_package({.name_hash = 0x105, .package_number = 2})}));
        write_file(dir / "root.rdx", make_rdx({{0, 0x1111}, {1, 0x2222}, {2, 0x3333}}));
    }

    std::vector<extracted_file> extract(std::vector<std::uint32_t> hashes, bool original = false, bool overwrite = false) {
        extract_options options;
        options.dataset = dir.path();
        options.out = out.path() / "files";
        options.original = original;
        options.overwrite = overwrite;
        return extract_files(hashes, options);
    }

    std::vector<std::string> out_names() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(out.path() / "files", ec))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    temp_folder dir;
    temp_folder out;
    const bytes stored_content = to_bytes("alpha content");
    const bytes compressed_content = text_bytes(10000, 3);  // three chunks
    std::uint32_t compressed_offset = 0;
};

TEST_F(GameData, ExtractsStoredAndCompressedEntriesUnderUnpacksNames) {
    const auto got = extract({0x101, 0x100, 0x101});  // a hash given twice is extracted once
    ASSERT_EQ(got.size(), 2u);
    for (const auto& r : got) EXPECT_FALSE(r.failure) << r.failure->message;

    EXPECT_EQ(got[0].name_hash, 0x101u);
    EXPECT_TRUE(got[0].compressed);
    EXPECT_EQ(got[0].offset, compressed_offset);
    EXPECT_EQ(got[0].package, dir / "0x00001111.fdata");
    EXPECT_EQ(got[0].written, out / "files" / make_fdata_entry_filename(0x101, oid));
    EXPECT_EQ(read_file(got[0].written), compressed_content);
    EXPECT_EQ(got[0].size, compressed_content.size());

    EXPECT_FALSE(got[1].compressed);
    EXPECT_EQ(got[1].written, out / "files" / "0x00000100.g1t");
    EXPECT_EQ(read_file(got[1].written), stored_content);  // the metadata bytes are not part of it
    // Only the files and their manifest: no temporary file is left behind.
    EXPECT_EQ(out_names(), (std::vector<std::string>{"0x00000100.g1t", "0x00000101.oid", "manifest.json"}));
}

TEST_F(GameData, EachFailureIsItsOwnAndTheOtherFilesAreWritten) {
    std::filesystem::remove(dir / "0x00002222.fdata");
    struct expected_failure {
        std::uint32_t hash;
        error_kind kind;
        std::string file;     // the file it concerns
        std::string message;  // part of it
    };
    const std::vector<expected_failure> cases = {
        {0x999, error_kind::missing_file, "root.rdb", "does not list name hash 0x00000999"},  // not listed
        {0x200, error_kind::damaged_file, "root.rdb", "has no package locator"},              // no locator
        {0x104, error_kind::damaged_file, "root.rdx", "no record of package number 9"},        // number not in root.rdx
        {0x102, error_kind::missing_file, "0x00002222.fdata", "missing"},                       // package file gone
        {0x103, error_kind::damaged_file, "0x00001111.fdata", "entry at offset 20: expected \"IDRK0000\""},  // not an entry
        {0x105, error_kind::damaged_file, "0x00003333.fdata", "cut short by the end of the file (40 of 100"},  // cut short
    };
    std::vector<std::uint32_t> hashes{0x100};
    for (const auto& c : cases) hashes.push_back(c.hash);
    hashes.push_back(0x101);
    const auto got = extract(hashes);
    ASSERT_EQ(got.size(), cases.size() + 2);
    EXPECT_FALSE(got.front().failure);
    EXPECT_FALSE(got.back().failure);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& r = got[i + 1];
        SCOPED_TRACE(format_hash(cases[i].hash));
        EXPECT_EQ(r.name_hash, cases[i].hash);
        ASSERT_TRUE(r.failure);
        EXPECT_EQ(r.failure->kind, cases[i].kind);
        EXPECT_EQ(r.failure->file.filename(), cases[i].file);
        EXPECT_THAT(r.failure->message, HasSubstr(cases[i].message));
        EXPECT_FALSE(r.failure->next_step.empty());
        EXPECT_TRUE(r.written.empty());
    }
    EXPECT_EQ(out_names(), (std::vector<std::string>{"0x00000100.g1t", "0x00000101.oid", "manifest.json"}));
}

TEST_F(GameData, AFileAlreadyThereIsKeptUnlessReplacingIsAsked) {
    std::filesystem::create_directories(out / "files");
    write_file(out / "files" / "0x00000100.g1t", "mine");
    const auto kept = extract({0x100, 0x102});
    ASSERT_TRUE(kept[0].failure);
    EXPECT_EQ(kept[0].failure->kind, error_kind::already_exists);
    EXPECT_EQ(kept[0].failure->file, out / "files" / "0x00000100.g1t");
    EXPECT_EQ(read_file(out / "files" / "0x00000100.g1t"), to_bytes("mine"));
    EXPECT_FALSE(kept[1].failure);

    const auto replaced = extract({0x100}, false, true);
    EXPECT_FALSE(replaced[0].failure);
    EXPECT_EQ(read_file(out / "files" / "0x00000100.g1t"), stored_content);
}

// After an install, root.rdb points 0x100 into the mod's package; the
// original index files still point at the game's.
TEST_F(GameData, OriginalReadsTheUntouchedGamesIndexFilesAfterAnInstall) {
    try {
        extract({0x100}, true);
        ADD_FAILURE() << "extracted without root.rdb.original";
    } catch (const error& e) {
        EXPECT_EQ(std::string(e.what()), utf8_name(dir / "root.rdb.original") +
                  ": missing; nothing was extracted (the installer makes the .original copies on its first run; until then "
                  "root.rdb and root.rdx are the game's own)");
        // The file it concerns, and a next step that agrees with the message.
        EXPECT_EQ(e.file(), dir / "root.rdb.original");
        EXPECT_EQ(e.next_step(), "extract without --original");
    }
    EXPECT_FALSE(std::filesystem::exists(out / "files"));

    const file_metadata replacing{0x100, g1t, 7, {}, {}};
    write_fdata(append_to_fdata(create_empty_fdata(), to_bytes("modded"), replacing), 0xabc, dir.path());
    write_file(dir / "m.zorvamod.json", encode_mod_json(0xabc, std::span(&replacing, 1)));
    install_mods(dir.path());

    const auto modded = extract({0x100});
    ASSERT_FALSE(modded[0].failure) << modded[0].failure->message;
    EXPECT_EQ(modded[0].package, dir / "0x00000abc.fdata");
    EXPECT_EQ(read_file(modded[0].written), to_bytes("modded"));

    const auto original = extract({0x100, 0x101}, true, true);
    for (const auto& r : original) ASSERT_FALSE(r.failure) << r.failure->message;
    EXPECT_EQ(original[0].package, dir / "0x00001111.fdata");
    EXPECT_EQ(read_file(original[0].written), stored_content);
    EXPECT_EQ(read_file(original[1].written), compressed_content);
}

// What pack needs of each file, from the game's entries: the package
// entry's type and metadata bytes, the archive-index entry's string size and
// extra data; merged into the manifest already in the folder.
TEST_F(GameData, WritesTheManifestPackTakesMergedWithTheFoldersOwn) {
    std::filesystem::create_directories(out / "files");
    write_file(out / "files" / "manifest.json",
               R"({"files": [{"file": "mine.g1t", "name_hash": 7}, {"file": "0x00000100.g1t", "name_hash": 1}]})");
    const auto got = extract({0x100, 0x101});
    for (const auto& r : got) ASSERT_FALSE(r.failure) << r.failure->message;
    const auto entries = decode_manifest(to_string(read_file(out / "files" / "manifest.json")), "manifest.json");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].file, "mine.g1t");  // kept
    EXPECT_EQ(entries[1].file, "0x00000100.g1t");  // replaced
    EXPECT_EQ(entries[1].name_hash, 0x100u);
    EXPECT_EQ(entries[1].tkid_hash, g1t);
    EXPECT_EQ(entries[1].f_extradata, (bytes{1, 2, 3, 4}));
    EXPECT_EQ(entries[1].string_size, 7u);
    // The game's own entry form: its extra data cannot be told from what
    // follows it, so the manifest gives none and pack asks the index.
    EXPECT_FALSE(entries[1].r_extradata);
    EXPECT_EQ(entries[2].file, make_fdata_entry_filename(0x101, oid));
    EXPECT_EQ(entries[2].f_extradata, (bytes{9, 9}));
    EXPECT_TRUE(entries[2].compressed);
}

// A failure to write into the output folder is the extraction's, told once
// with the file it concerns (never a folder) and a next step for its cause.
TEST_F(GameData, AnOutputThatCannotBeWrittenIsOneFailure) {
    write_file(out / "files", "a file");
    try {
        extract({0x100, 0x101});
        ADD_FAILURE() << "extracted into a file";
    } catch (const error& e) {
        EXPECT_EQ(e.kind(), error_kind::usage);
        EXPECT_EQ(e.file(), out / "files");
        EXPECT_THAT(e.what(), HasSubstr("not a folder; nothing was extracted"));
        EXPECT_EQ(e.next_step(), "pass --out with a folder (it is made when missing)");
    }
    std::filesystem::remove(out / "files");
#ifdef _WIN32
    GTEST_SKIP() << "folder permission bits are POSIX's";
#else
    if (::geteuid() == 0) GTEST_SKIP() << "the superuser writes into any folder";
#endif
    std::filesystem::create_directories(out / "files");
    std::filesystem::permissions(out / "files", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    try {
        extract({0x100, 0x101});
        ADD_FAILURE() << "extracted into a folder that cannot be written";
    } catch (const error& e) {
        EXPECT_EQ(e.kind(), error_kind::permission_denied);
        EXPECT_TRUE(e.file().empty() || !std::filesystem::is_directory(e.file())) << e.file();
        EXPECT_THAT(e.what(), HasSubstr("cannot write the extracted files there"));
        EXPECT_THAT(e.next_step(), HasSubstr("pass --out with a folder your account can write"));
    }
    std::filesystem::permissions(out / "files", std::filesystem::perms::owner_all);
}

// A package that cannot be read says so: its next step is to allow reading it.
TEST_F(GameData, APackageThatCannotBeReadAsksForReading) {
#ifdef _WIN32
    GTEST_SKIP() << "file permission bits are POSIX's";
#else
    if (::geteuid() == 0) GTEST_SKIP() << "the superuser reads any file";
#endif
    std::filesystem::permissions(dir / "0x00002222.fdata", std::filesystem::perms::none);
    const auto got = extract({0x102});
    std::filesystem::permissions(dir / "0x00002222.fdata", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ASSERT_TRUE(got[0].failure);
    EXPECT_EQ(got[0].failure->kind, error_kind::permission_denied);
    EXPECT_EQ(got[0].failure->file, dir / "0x00002222.fdata");
    EXPECT_EQ(got[0].failure->next_step, "allow your account to read " + utf8_name(dir / "0x00002222.fdata") + ", then extract again");
}

TEST_F(GameData, SelectsEveryFileOfATypeOrOfAPackage) {
    extract_options options;
    options.dataset = dir.path();
    EXPECT_EQ(select_dataset_files({.type = "oid", .package = {}}, options), (std::vector<std::uint32_t>{0x101}));
    EXPECT_EQ(select_dataset_files({.type = {}, .package = 0x1111}, options), (std::vector<std::uint32_t>{0x100, 0x101, 0x103}));
    EXPECT_EQ(select_dataset_files({.type = "g1t", .package = 0x1111}, options), (std::vector<std::uint32_t>{0x100}));
    EXPECT_THAT(error_of([&] { select_dataset_files({.type = "nosuchtype", .package = {}}, options); }),
                HasSubstr("not a type of the type table"));
    EXPECT_THAT(error_of([&] { select_dataset_files({.type = {}, .package = 0x9999}, options); }),
                HasSubstr("holds no package 0x00009999"));
    EXPECT_THAT(error_of([&] { select_dataset_files({.type = "g1t", .package = 0x3333}, options); }), HasSubstr("lists no file"));
}

// The maker's road: extract the game's file, edit it, pack the folder,
// install: the installed entry carries the game's metadata, and the game's
// archive-index entry's string size and extra data.
TEST_F(GameData, TheMakersRoadKeepsTheGamesMetadata) {
    const auto got = extract({0x100});
    ASSERT_FALSE(got[0].failure) << got[0].failure->message;
    write_file(got[0].written, "edited texture");
    pack_options options;
    options.folder = out / "files";
    options.dataset = dir.path();
    options.out = dir.path();
    options.name = "road";
    options.fdata_hash = 0x7e57;
    const auto packed = pack_folder(options);
    for (const auto& w : packed.warnings) EXPECT_THAT(w, testing::Not(HasSubstr("metadata bytes")));
    install_mods(dir.path());

    const auto installed = read_rdb_entries(read_file(dir / "root.rdb"));
    const auto game = read_rdb_entries(read_file(dir / "root.rdb.original"));
    const auto& mine = installed.at(0x100);
    const auto& original = game.at(0x100);
    EXPECT_EQ(mine.header.tkid_hash, original.header.tkid_hash);
    EXPECT_EQ(mine.header.string_size(), original.header.string_size());
    ASSERT_TRUE(mine.locator);
    const bytes packed_bytes = read_file(dir / "0x00007e57.fdata");
    const memory_source package(packed_bytes, "0x00007e57.fdata");
    const fdata_file entry = read_fdata_entry(package, mine.locator->offset);
    EXPECT_EQ(entry.f_metadata, (bytes{1, 2, 3, 4}));  // the game's entry's metadata bytes
    EXPECT_EQ(entry.unc_data, to_bytes("edited texture"));
}

// pack against the game: the files identical to the game's entries named,
// and left out with --changed-only; a folder the maker trimmed after
// unpacking packs what is left.
TEST_F(GameData, PackNamesTheFilesIdenticalToTheGamesAndPacksATrimmedFolder) {
    const auto got = extract({0x100, 0x101});
    for (const auto& r : got) ASSERT_FALSE(r.failure) << r.failure->message;
    write_file(got[0].written, "edited texture");
    pack_options options;
    options.folder = out / "files";
    options.dataset = dir.path();
    options.out = dir.path();
    options.name = "same";
    options.fdata_hash = 0x7e57;
    const auto packed = pack_folder(options);
    EXPECT_EQ(packed.identical, (std::vector<std::string>{make_fdata_entry_filename(0x101, oid)}));
    EXPECT_EQ(packed.files.size(), 2u);
    EXPECT_THAT(testing::PrintToString(packed.warnings), HasSubstr("1 file is identical to the game's"));

    options.changed_only = true;
    options.overwrite = true;
    const auto changed = pack_folder(options);
    EXPECT_EQ(changed.files, (std::vector<std::string>{"0x00000100.g1t"}));
    EXPECT_TRUE(changed.identical_left_out);
    // Nothing changed: nothing to pack.
    write_file(got[0].written, stored_content);
    EXPECT_THAT(error_of([&] { pack_folder(options); }), HasSubstr("every file is identical to the game's"));

    // Unpacked, then trimmed to the one file the mod changes.
    unpack_package(dir / "0x00001111.fdata", out / "unpacked");
    std::filesystem::remove(out / "unpacked" / make_fdata_entry_filename(0x101, oid));
    write_file(out / "unpacked" / "0x00000100.g1t", "edited");
    options.folder = out / "unpacked";
    options.name = "trimmed";
    options.fdata_hash = 0x7e58;
    options.changed_only = false;
    const auto trimmed = pack_folder(options);
    EXPECT_EQ(trimmed.files, (std::vector<std::string>{"0x00000100.g1t"}));
    EXPECT_THAT(testing::PrintToString(trimmed.warnings), HasSubstr("no longer holds, left out of the package: " +
                                                                    make_fdata_entry_filename(0x101, oid)));
    EXPECT_EQ(trimmed.metadata[0].f_extradata, (bytes{1, 2, 3, 4}));
}

// Writing into /proc/self is refused by the system whoever runs it: one
// failure for the extraction, whose next step is about the folder, not a package.
#ifdef __linux__
TEST_F(GameData, AFolderTheSystemRefusesIsOneFailureAboutTheFolder) {
    extract_options options;
    options.dataset = dir.path();
    options.out = "/proc/self";
    try {
        extract_files(std::vector<std::uint32_t>{0x100, 0x101}, options);
        ADD_FAILURE() << "extracted into /proc/self";
    } catch (const error& e) {
        EXPECT_THAT(e.what(), HasSubstr("/proc/self: cannot write the extracted files there"));
        const std::string what = e.what();
        EXPECT_EQ(what.find("/proc/self", 1), std::string::npos) << "the folder named twice: " << what;
        EXPECT_THAT(e.next_step(), testing::Not(HasSubstr("package")));
        EXPECT_THAT(e.next_step(), HasSubstr("--out"));
        EXPECT_TRUE(e.file().empty() || !std::filesystem::is_directory(e.file())) << e.file();
    }
}
#endif

// The lookup walks the index once and stops at the last hash it needs: a
// damaged tail after it is never read, and a hash not listed walks into it.
TEST(FindArchiveIndexEntries, StopsOnceEveryHashIsFound) {
    bytes rdb = make_rdb({make_game_rdb_entry(0x1, 57), make_game_rdb_entry(0x2, 60), make_game_rdb_entry(0x1, 60)});
    const std::uint64_t tail = rdb.size();
    for (int i = 0; i < 12; ++i) rdb.push_back(0xee);
    const memory_source index(rdb, "root.rdb");
    std::vector<std::pair<std::uint32_t, std::uint64_t>> found;
    const auto collect = [&](archive_index_walker&, const archive_index_entry& e) {
        found.emplace_back(e.header.name_hash, e.offset);
    };
    const std::uint32_t both[] = {0x2, 0x1, 0x2};
    find_archive_index_entries(index, both, collect);
    // The first entry of each hash, in index order.
    EXPECT_EQ(found, (std::vector<std::pair<std::uint32_t, std::uint64_t>>{{0x1, 32}, {0x2, 92}}));

    const std::uint32_t unlisted[] = {0x1, 0x3};
    EXPECT_EQ(error_of([&] { find_archive_index_entries(index, unlisted, collect); }),
              "root.rdb: entry at offset " + std::to_string(tail) + " does not begin with \"IDRK\"");
}

}  // namespace
