// The library's answers for the companion command: Base64 out, the type table
// read backwards, entry file names, the header walks, the install plan (which
// must fail exactly as the install run does), restoring the backups, and
// packages taken apart and built again.
#include "test_util.hpp"

using namespace zorva;
using namespace zorva::test;
using testing::HasSubstr;

namespace {

// Equal to 0xafbec60c, the spelling that the type table test looks up with mixed letter case.
constexpr std::uint32_t g1t = 2948515340u;

// The left operand is taken by value, so a chain such as header + metadata + payload grows a
// working copy and leaves the named operands as they were.
bytes operator+(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Returns the packed header alone; the caller appends metadata and payload. The sizes are written
// exactly as given and not checked against what follows, which lets the tests below build entries
// that claim 1000 bytes or 0.
bytes entry_header(std::uint64_t entry_size, std::uint64_t cmp_size, std::uint64_t unc_size, std::uint32_t name_hash,
                   std::uint32_t tkid_hash, std::uint32_t flags = 0) {
    idrk_header h;
    h.magic = idrk_magic;
    h.entry_size = entry_size;
    h.second_size = cmp_size;
    h.third_size = unc_size;
    h.name_hash = name_hash;
    h.tkid_hash = tkid_hash;
    h.flags = flags;
    const auto raw = pack_idrk_header(h);
    return bytes(raw.begin(), raw.end());
}

// The game's index files with entries for name hashes 0x100 to 0x10f.
bytes game_rdb() {
    std::vector<bytes> entries;
    // The second argument cycles through 57 to 61 (0x100 is 256, 256 % 5 is 1, so the first is
    // 58), so neighbouring entries are not made alike.
    for (std::uint32_t h = 0x100; h < 0x110; ++h) entries.push_back(make_game_rdb_entry(h, 57 + h % 5));
    return make_rdb(entries);
}

// The numbers 0 to 2 are taken here, which is why the plan tests expect the first mod to get
// number 3.
bytes game_rdx() { return make_rdx({{0, 0x1111}, {1, 0x2222}, {2, 0x3333}}); }

std::string description_of(std::uint32_t fdata_hash, const std::vector<std::uint32_t>& name_hashes) {
    // Starting from json::array() keeps "files" an array even for an empty hash list; a default
    // json value would be written as null.
    json doc = {{"fdata_hash", fdata_hash}, {"files", json::array()}};
    for (auto h : name_hashes)
        doc["files"].push_back({{"name_hash", h}, {"tkid_hash", g1t}, {"string_size", 3}, {"f_extradata", ""}, {"r_extradata", "AQID"}});
    return doc.dump();
}

// A package holding one stored entry per name hash, content "file <hash>".
void add_mod(const temp_folder& dir, const std::string& name, std::uint32_t fdata_hash,
             const std::vector<std::uint32_t>& name_hashes, bool with_package = true) {
    // The entries follow the order of name_hashes, and so does the description, so index i means
    // the same file in both. With with_package false the description is still written and names a
    // package that does not exist.
    bytes fdata = create_empty_fdata();
    // The hash is written in decimal: 0x105 gives "file 261", 8 bytes. The report test relies on
    // that length for its offsets.
    for (auto h : name_hashes) fdata = append_to_fdata(fdata, to_bytes("file " + std::to_string(h)), make_metadata(h, g1t));
    if (with_package) write_fdata(fdata, fdata_hash, dir.path());
    write_file(dir / (name + ".zorvamod.json"), description_of(fdata_hash, name_hashes));
}

// A snapshot keyed by file name, so two of them compare equal whatever order the directory is
// listed in, and differ when a file is added, removed or changed. Subfolders are skipped.
std::map<std::string, bytes> folder_bytes(const std::filesystem::path& folder) {
    std::map<std::string, bytes> files;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        if (e.is_regular_file()) files[e.path().filename().string()] = read_file(e.path());
    return files;
}

}  // namespace

// ---------------------------------------------------------------------------

TEST(EncodeBase64, KnownTextsAndEveryByteValue) {
    // Worked through for "f": 0x66 is 01100110, which splits into 011001 (25, "Z") and 10 filled
    // up with four zero bits (32, "g"), then two "=" complete the group of four.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},            // nothing
        {"f", "Zg=="},       // one byte left over: two "="
        {"fo", "Zm8="},      // two bytes left over: one "="
        {"foo", "Zm9v"},     // a whole group
        {"foobar", "Zm9vYmFy"},
        {"\xff\xfe\xfd", "//79"},  // the last two letters of the alphabet
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(encode_base64(to_bytes(plain)), encoded) << plain;
        EXPECT_EQ(decode_base64_lenient(encoded), to_bytes(plain)) << encoded;
    }
    // The three lengths leave 2, 0 and 1 bytes over after whole groups of three, so both paddings
    // and none occur on long input. Counting down from 255, the length 256 reaches every byte
    // value.
    for (std::size_t length = 254; length <= 256; ++length) {
        bytes all(length);
        for (std::size_t i = 0; i < length; ++i) all[i] = static_cast<std::uint8_t>(255 - i);
        EXPECT_EQ(decode_base64_lenient(encode_base64(all)), all) << length;
    }
}

TEST(TypeTableBackwards, ExtensionsToHashes) {
    // An extension maps to a list because several type hashes can share one; an empty list stands
    // for an extension that cannot be resolved.
    struct row {
        const char* extension;
        std::vector<std::uint32_t> hashes;
        const char* note;
    };
    const row rows[] = {
        {"g1t", {g1t}, "one hash"},
        {"G1T", {g1t}, "letter case ignored"},
        {"oid", {3687543977u, 448006888u}, "two hashes, in table order"},
        {"0x100", {0x100}, "a hash the table does not know, as find_tkid_extension writes it"},
        {"0xAFbec60c", {0xafbec60c}, "hex digits of either case"},
        {"0x", {}, "no digits"},
        {"0x123456789", {}, "more than eight digits"},
        {"0x12g", {}, "not hex"},
        {"txt", {}, "not in the table"},
    };
    // Whole vectors are compared, so the order of the hashes and the absence of extra ones count
    // too.
    for (const auto& r : rows) EXPECT_EQ(find_tkid_hashes(r.extension), r.hashes) << r.note;
    // Every name the entry reader gives maps back to its own hash among the candidates.
    for (std::uint32_t tkid : {g1t, 448006888u, 0x7777u, 0u}) {
        // The hash has to be among the results, not equal to a single one: 448006888 becomes
        // "oid", which leads back to two hashes with this one in second place.
        const auto hashes = find_tkid_hashes(find_tkid_extension(tkid));
        EXPECT_NE(std::find(hashes.begin(), hashes.end(), tkid), hashes.end()) << tkid;
    }
}

TEST(EntryFileNames, ParsedBackIntoTheirParts) {
    // For a refused name the copy and extension columns are placeholders that are not compared.
    struct row {
        const char* name;
        std::optional<std::uint32_t> hash;  // nullopt: refused
        unsigned copy;
        const char* extension;
    };
    // A copy number has one accepted spelling: left out for copy 0, otherwise decimal without a
    // leading zero. That is why ".0." and ".01." are refused instead of being read as 0 and 1.
    const row rows[] = {
        {"0x00001234.g1t", 0x1234, 0, "g1t"},                 // plain
        {"0x89ABcdef.0x100", 0x89abcdef, 0, "0x100"},         // unknown type, hex of either case
        {"0x00001234.1.g1t", 0x1234, 1, "g1t"},               // first copy
        {"0x00001234.12.oid", 0x1234, 12, "oid"},             // twelfth copy
        {"0x1234.g1t", std::nullopt, 0, ""},                  // fewer than eight digits
        {"0x000012345.g1t", std::nullopt, 0, ""},             // nine digits
        {"0x0000123g.g1t", std::nullopt, 0, ""},              // not hex
        {"0x00001234", std::nullopt, 0, ""},                  // no extension
        {"0x00001234.", std::nullopt, 0, ""},                 // empty extension
        {"0x00001234.0.g1t", std::nullopt, 0, ""},            // copy number 0
        {"0x00001234.01.g1t", std::nullopt, 0, ""},           // copy number with a leading zero
        {"0x00001234.a.b.g1t", std::nullopt, 0, ""},          // too many dots
        {"0x00001234.x.g1t", std::nullopt, 0, ""},            // copy number not decimal
        {"readme.txt", std::nullopt, 0, ""},                  // nothing like it
    };
    for (const auto& r : rows) {
        const auto parsed = parse_entry_file_name(r.name);
        // Must be an ASSERT: going on after a mismatch could dereference an empty optional, either
        // the parsed name or the expected hash.
        ASSERT_EQ(parsed.has_value(), r.hash.has_value()) << r.name;
        if (!parsed) continue;
        EXPECT_EQ(parsed->name_hash, *r.hash) << r.name;
        EXPECT_EQ(parsed->copy, r.copy) << r.name;
        EXPECT_EQ(parsed->extension, r.extension) << r.name;
    }
}

// ---------------------------------------------------------------------------

TEST(WalkPackage, EntriesAsTheScanFindsThem) {
    // A stored entry with metadata, 4 bytes of fill, a "compressed" entry
    // (the walk reads no payload), an entry whose size runs past the end.
    const bytes stored = append_to_fdata(create_empty_fdata(), to_bytes("abc"), make_metadata(0x11, g1t, 0, {9, 9}));
    // 48 header bytes, 1 metadata byte and 20 payload bytes make the entry size 69. The metadata
    // size of 1 expected below is what remains of 69 after the header and the payload.
    const bytes compressed = entry_header(48 + 1 + 20, 20, 500, 0x22, 0x7777) + bytes(1, 7) + bytes(20, 0xcc);
    // The entry claims 1000 bytes where just 48 + 5 exist. Its header is complete, so the walk
    // still has to report it and then end without an error.
    const bytes runaway = entry_header(1000, 5, 5, 0x33, g1t) + to_bytes("short");
    // The walk looks for the next header in steps of 4 from the end of an entry, so four bytes of
    // fill are passed over.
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
    // The scan needs a mod to look for; this one names the intact first entry, so the failures
    // come from the damaged bytes behind it.
    anything.files.push_back(make_metadata(0x11, g1t));
    // With 6 bytes of fill, steps of 4 test positions 4 and 8 and miss the header at 6. An
    // entry_size of 0 has to be refused because a walk that advances by it would stay in place.
    const std::vector<bytes> broken = {
        stored + bytes(6, 0) + compressed,                // fill that is not a multiple of 4 hides the entry
        stored + bytes(idrk_magic.begin(), idrk_magic.end()) + bytes(12, 0),  // header cut short
        stored + entry_header(0, 0, 0, 1, 1),             // entry_size 0
    };
    for (const auto& b : broken) {
        const memory_source source(b, "p.fdata");
        const auto scan = error_of([&] { scan_fdata(source, anything, 1); });
        // Checked before the comparison, so that two runs that both fail to complain cannot pass
        // as agreeing.
        EXPECT_THAT(scan, HasSubstr("p.fdata: "));
        EXPECT_EQ(error_of([&] { walk_package(source, [](const package_entry_info&) {}); }), scan);
    }
}

TEST(WalkArchiveIndex, GameEntriesAndBuiltEntriesWithTheirLocators) {
    // Built entries with extra data of several lengths, between game entries.
    std::vector<bytes> entries = {make_game_rdb_entry(1, 51)};
    // Lengths that are multiples of 4 (0 and 4) and lengths that are not (3 and 9). The length is
    // added into the name hash, size, number and offset, so a locator matched to the wrong entry
    // shows up.
    for (std::size_t extra : {0u, 3u, 4u, 9u})
        entries.push_back(create_rdb_idrk(100 + extra, make_metadata(0x40 + extra, g1t, 5, {}, bytes(extra, 0x44)),
                                          static_cast<std::int64_t>(7 + extra), 1000 + extra));
    // A game entry with our flags but no lead word where the locator would start.
    entries.push_back(entry_header(61, 0, 0, 0x99, 1, 0x00020000u) + bytes(16, 0));
    const bytes rdb = make_rdb(entries);

    std::vector<archive_index_entry> seen;
    walk_archive_index(memory_source(rdb, "root.rdb"), [&](const archive_index_entry& e) { seen.push_back(e); });
    ASSERT_EQ(seen.size(), entries.size());
    // The first entry follows a 32-byte file header. Offsets are summed from the built lengths,
    // not from entry_size: the last entry states 61 but occupies 48 + 16 = 64 bytes.
    std::uint64_t offset = 32;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].offset, offset) << i;
        offset += entries[i].size();
    }
    EXPECT_FALSE(seen[0].locator);
    for (std::size_t i = 1; i <= 4; ++i) {
        // Recovers the extra data length from the name hash, undoing the 0x40 + extra used when
        // the entry was built.
        const std::uint32_t extra = seen[i].header.name_hash - 0x40;
        ASSERT_TRUE(seen[i].locator) << i;
        EXPECT_EQ(seen[i].locator->number, 7 + extra);
        EXPECT_EQ(seen[i].locator->offset, 1000 + extra);
        // The size of the entry in the package, not in this index: header, extra data and content.
        // For extra = 9 that is 48 + 9 + 109 = 166.
        EXPECT_EQ(seen[i].locator->entry_size, 48 + extra + 100 + extra);
        EXPECT_EQ(seen[i].header.third_size, 100 + extra);
    }
    // The flags alone do not make a locator; without the lead word the walk must leave it unset
    // and not read the zeros as a number and offset.
    EXPECT_FALSE(seen[5].locator);

    // Failures read as the rewrite's.
    bytes bad_magic = rdb;
    // Overwrites the first magic byte of the second entry, so the failure comes after one good
    // entry and the reported offset is not simply that of the first.
    bad_magic[32 + entries[0].size()] = 'J';
    // The second index ends in an entry of 8 + 22 = 30 bytes, short of the 48 a header takes; the
    // third has an entry size of 0.
    const std::vector<bytes> broken = {bad_magic, make_rdb({make_game_rdb_entry(1, 51), to_bytes("IDRK0000") + bytes(22, 0)}),
                                       make_rdb({entry_header(0, 0, 0, 1, 1)})};
    for (const auto& b : broken) {
        const memory_source source(b, "root.rdb.original");
        memory_sink out;
        // With no replacements the rewrite still has to step through the entries, so it meets the
        // same damage as the walk.
        const auto rewrite = error_of([&] { rewrite_rdb(source, out, {}); });
        EXPECT_THAT(rewrite, HasSubstr("root.rdb.original: entry at offset"));
        EXPECT_EQ(error_of([&] { walk_archive_index(source, [](const archive_index_entry&) {}); }), rewrite);
    }
}

// ---------------------------------------------------------------------------

TEST(WritePackage, SameBytesAsTheBuilderEntryByEntry) {
    temp_folder dir;
    // The third file carries a string size of 9 and a second list of extra data, so the comparison
    // also shows that both writers treat these fields alike.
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
        // The expected bytes grow in memory by one append per file, while write_package gets paths
        // and reads the contents from disk. Both lists must be filled in the same order, since
        // entry order is part of the bytes.
        expected = append_to_fdata(expected, to_bytes(files[i].first), files[i].second);
        inputs.push_back({path, files[i].second});
    }
    memory_sink out;
    write_package(out, inputs);
    EXPECT_EQ(out.data(), expected);

    // No inputs must still give a valid empty package, not an empty file.
    memory_sink empty;
    write_package(empty, {});
    EXPECT_EQ(empty.data(), create_empty_fdata());
}

// ---------------------------------------------------------------------------
// The plan is the install run's own computation: it must fail where and as
// the run fails, and succeed with the entries the run writes.

TEST(PlanInstall, FailsExactlyAsTheInstallRun) {
    // Each row damages an otherwise installable folder through arrange; step is where both the
    // plan and the run have to stop.
    struct row {
        const char* why;
        std::function<void(const temp_folder&)> arrange;
        install_step step;
    };
    // 4294967296 is 2^32, the first value that no longer fits a 32-bit hash. The JSON itself is
    // well formed, so this row passes the descriptions step and fails one later.
    const row rows[] = {
        {"a description that is not JSON", [](auto& d) { write_file(d / "bad.zorvamod.json", "{\"files\": ["); },
         install_step::descriptions},
        {"a package hash out of range",
         [](auto& d) { write_file(d / "big.zorvamod.json", R"({"fdata_hash": 4294967296, "files": []})"); },
         install_step::package_hashes},
        {"an updated archive index", [](auto& d) {
             // The backup holds the old index while root.rdb holds a different one made of a game
             // entry alone, which reads as a game update that came after the backup.
             write_file(d / "root.rdb.original", game_rdb());
             write_file(d / "root.rdb", make_rdb({make_game_rdb_entry(7, 60)}));
         },
         install_step::backups},
        {"a package index that is not whole records", [](auto& d) { write_file(d / "root.rdx", to_bytes("123")); },
         install_step::package_index},
        {"no package index at all", [](auto& d) { std::filesystem::remove(d / "root.rdx"); }, install_step::package_index},
        {"a missing package", [](auto& d) { add_mod(d, "gone", 0xdead, {0x104}, false); }, install_step::packages},
    };
    for (const auto& r : rows) {
        // A fresh folder per row, because the install run at the end of the loop may leave files
        // behind.
        temp_folder dir;
        write_file(dir / "root.rdb", game_rdb());
        write_file(dir / "root.rdx", game_rdx());
        add_mod(dir, "good", 0xa, {0x103});
        r.arrange(dir);
        // Taken after arrange, so the row's own changes are not mistaken for something the plan
        // wrote.
        const auto before = folder_bytes(dir.path());
        const auto plan = plan_install(dir.path());
        EXPECT_EQ(folder_bytes(dir.path()), before) << r.why << ": the plan wrote something";
        ASSERT_TRUE(plan.failed_step) << r.why;
        EXPECT_EQ(*plan.failed_step, r.step) << r.why;
        // The plan has to come first and the install run last, on the same folder: the run may
        // change files, and a plan made afterwards would start from another state.
        EXPECT_EQ(plan.failure, error_of([&] { install_mods(dir.path()); })) << r.why;
    }
}

TEST(PlanInstall, ItsEntriesAreWhatTheInstallRunWrites) {
    temp_folder dir;
    write_file(dir / "root.rdb", game_rdb());
    write_file(dir / "root.rdx", game_rdx());
    // 0x105 is supplied by both mods and 0x999 (in b) is not in the archive index, so the plan has
    // to settle a conflict and cope with a replacement that finds no entry.
    add_mod(dir, "a", 0xa, {0x105, 0x106});
    add_mod(dir, "b", 0xb, {0x999, 0x105});
    const auto plan = plan_install(dir.path());
    ASSERT_FALSE(plan.failed_step) << plan.failure;
    ASSERT_EQ(plan.mods.size(), 2u);
    // game_rdx uses 0, 1 and 2, so the two mods continue with 3 and 4 in listing order.
    EXPECT_EQ(plan.mods[0].number, 3);
    EXPECT_EQ(plan.mods[1].number, 4);

    memory_sink expected;
    // Applies the plan's replacements to the untouched game index by hand; the install run must
    // then produce the same bytes, which ties hashes, numbers, offsets and sizes of the plan to
    // what is written.
    rewrite_rdb(memory_source(game_rdb(), "root.rdb"), expected, plan.replacements());
    install_mods(dir.path());
    EXPECT_EQ(read_file(dir / "root.rdb"), expected.data());
    // Planned again over the installed data set: the same numbers, from the backup.
    const auto again = plan_install(dir.path());
    ASSERT_FALSE(again.failed_step) << again.failure;
    // Counting on from an index that already holds 3 and 4 would give 5 and 6, and repeated
    // installs would drift.
    EXPECT_EQ(again.mods[1].number, 4);
    EXPECT_EQ(again.replacements(), plan.replacements());
}

TEST(ReportInstall, ConflictsIgnoredFilesAndMissingPackages) {
    temp_folder dir;
    write_file(dir / "root.rdb", game_rdb());
    write_file(dir / "root.rdx", game_rdx());
    add_mod(dir, "a", 0xa, {0x105, 0x106});
    add_mod(dir, "b", 0xb, {0x999, 0x105});
    add_mod(dir, "c", 0xc, {0x107}, false);
    // Unlike an install run, the report does not end at the missing package of c: the conflicts
    // and the files of a and b are still worked out, as the checks below require.
    const auto report = report_install(dir.path());
    ASSERT_EQ(report.plan.mods.size(), 3u);
    ASSERT_TRUE(report.install_would_fail());
    EXPECT_EQ(*report.plan.failed_step, install_step::packages);
    EXPECT_THAT(report.plan.failure, HasSubstr("c.zorvamod.json: its package 0x0000000c.fdata is missing"));
    ASSERT_TRUE(report.backups);
    EXPECT_EQ(report.backups->rdb.state, backup_state::no_backup);
    EXPECT_TRUE(report.archive_index_read);

    std::map<std::string, std::size_t> at;
    // The order of a directory listing is not fixed, so the mods are found by file name and later
    // expectations are written in terms of a and b.
    for (std::size_t i = 0; i < 3; ++i) at[report.plan.mods[i].description.filename().string()] = i;
    const std::size_t a = at.at("a.zorvamod.json"), b = at.at("b.zorvamod.json"), c = at.at("c.zorvamod.json");
    EXPECT_FALSE(report.plan.mods[c].package_present);
    EXPECT_FALSE(report.plan.mods[c].entries);
    EXPECT_THAT(report.plan.mods[c].problem, HasSubstr("is missing"));
    EXPECT_TRUE(report.plan.mods[a].problem.empty());

    // 0x105: both supply it; the later one in the listing wins.
    ASSERT_EQ(report.conflicts.size(), 1u);
    EXPECT_EQ(report.conflicts[0].name_hash, 0x105u);
    // The indices are listed in ascending order, so the last one is the winner. 0x106, 0x107 and
    // 0x999 have one supplier each and must not appear.
    EXPECT_EQ(report.conflicts[0].mods, (std::vector<std::size_t>{std::min(a, b), std::max(a, b)}));
    const auto& b_files = report.files[b];
    ASSERT_EQ(b_files.size(), 2u);
    EXPECT_FALSE(b_files[0].in_archive_index);  // 0x999
    EXPECT_TRUE(b_files[0].in_package);
    // Winning depends on listing position, not on the name, so exactly one of this check and the
    // next expects true.
    EXPECT_EQ(b_files[1].wins, b > a);
    EXPECT_EQ(report.files[a][0].wins, a > b);
    EXPECT_TRUE(report.files[a][1].wins);
    // 16 bytes of package header, 48 of entry header and 8 of content put the second entry at 72;
    // these entries carry no metadata that would add to it.
    EXPECT_EQ(report.files[a][1].package_offset, 16u + 48 + 8);  // after the entry of "file 261"
    EXPECT_EQ(report.files[a][1].size, 8u);                      // "file 262"
}

// ---------------------------------------------------------------------------

TEST(RestoreBackups, PutsTheBackupsBytesBack) {
    temp_folder dir;
    write_file(dir / "root.rdb", game_rdb());
    write_file(dir / "root.rdx", game_rdx());

    // No backups yet: nothing to restore, nothing written.
    EXPECT_THAT(error_of([&] { restore_backups(dir.path()); }),
                HasSubstr("root.rdb.original and root.rdx.original are missing, so there is nothing to restore"));

    add_mod(dir, "a", 0xa, {0x105});
    install_mods(dir.path());
    // Without a real change by the install run, the restore checks below would hold even if
    // restoring did nothing.
    ASSERT_NE(read_file(dir / "root.rdb"), game_rdb());
    restore_backups(dir.path());
    EXPECT_EQ(read_file(dir / "root.rdb"), game_rdb());
    EXPECT_EQ(read_file(dir / "root.rdx"), game_rdx());
    // Restoring copies: the backups stay in place, and the mod descriptions do too, so the mods
    // can be installed again.
    EXPECT_EQ(read_file(dir / "root.rdb.original"), game_rdb());
    EXPECT_EQ(read_file(dir / "root.rdx.original"), game_rdx());
    EXPECT_TRUE(std::filesystem::exists(dir / "a.zorvamod.json"));

    // An updated game is not rolled back unless asked.
    const bytes updated = make_rdb({make_game_rdb_entry(0x100, 70)});
    write_file(dir / "root.rdb", updated);
    EXPECT_THAT(error_of([&] { restore_backups(dir.path()); }), HasSubstr("would undo that update"));
    // The refusal must come before the first write; a half restored folder would pair an old index
    // with a new one.
    EXPECT_EQ(read_file(dir / "root.rdb"), updated);
    // The second argument allows the rollback that was just refused.
    restore_backups(dir.path(), true);
    EXPECT_EQ(read_file(dir / "root.rdb"), game_rdb());
}

// ---------------------------------------------------------------------------

TEST(PackFolder, UnpackedPackageBuildsBackWithItsMetadata) {
    temp_folder dir;
    bytes fdata = create_empty_fdata();
    // Two entries share the name hash 0x1234 and the type, so their file names would collide; the
    // second gets copy number 1. The differing metadata lengths (5, 0 and 1) must survive the
    // round trip.
    fdata = append_to_fdata(fdata, to_bytes("first"), make_metadata(0x1234, g1t, 0, {1, 2, 3, 4, 5}));
    fdata = append_to_fdata(fdata, to_bytes("second, same name"), make_metadata(0x1234, g1t));
    fdata = append_to_fdata(fdata, to_bytes("an oid"), make_metadata(0x55, 448006888u, 0, {0xff}));
    write_fdata(fdata, 0xabc, dir.path());

    const auto files = unpack_package(dir / "0x00000abc.fdata", dir / "out");
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0].filename, "0x00001234.g1t");
    EXPECT_EQ(files[1].filename, "0x00001234.1.g1t");
    EXPECT_EQ(files[2].filename, "0x00000055.oid");
    EXPECT_EQ(read_file(dir / "out" / "0x00001234.1.g1t"), to_bytes("second, same name"));
    // Unpacking does not overwrite: the files from the first call are in the way, so the second
    // call is refused.
    EXPECT_THAT(error_of([&] { unpack_package(dir / "0x00000abc.fdata", dir / "out"); }), HasSubstr("already exists"));
    // A package cut short inside its last entry's content is refused, not unpacked short.
    bytes cut = fdata;
    // Removes the last 2 of the 6 bytes of "an oid", which leaves the 4 named in the message. The
    // entry starts 48 + 1 + 6 bytes before the uncut end: header, one metadata byte, content.
    cut.resize(cut.size() - 2);
    write_file(dir / "cut.fdata", cut);
    EXPECT_THAT(error_of([&] { unpack_package(dir / "cut.fdata", dir / "cut"); }),
                HasSubstr("cut.fdata: entry at offset " + std::to_string(fdata.size() - 48 - 1 - 6) +
                          ": cut short by the end of the file (4 of 6 content bytes)"));
    // Any file without the package magic would do; this also relies on the first unpacking having
    // written its manifest.
    EXPECT_THAT(error_of([&] { unpack_package(dir / "out" / "manifest.json", dir / "x"); }),
                HasSubstr("not a package (it does not begin with \"PDRK\")"));

    pack_options options;
    options.folder = dir / "out";
    options.fdata_hash = 0xdef;
    // The data set folder is where the archive index is looked up and also where the package and
    // its description are written.
    options.dataset = dir.path();
    EXPECT_THAT(error_of([&] { pack_folder(options); }), HasSubstr("no archive index (root.rdb or root.rdb.original)"));
    // The archive index tells the string sizes the manifest does not.
    write_file(dir / "root.rdb", make_rdb({make_game_rdb_entry(0x1234, 60)}));
    const auto packed = pack_folder(options);
    EXPECT_EQ(packed.package, dir / "0x00000def.fdata");
    EXPECT_EQ(packed.description, dir / "out.zorvamod.json");
    // The new hash 0xdef appears in the file name but not in the package bytes, so the result can
    // equal the package built as 0xabc.
    EXPECT_EQ(read_file(packed.package), fdata);  // manifest order, metadata bytes and types all kept
    const auto description = read_decode_mod_json(packed.description);
    EXPECT_EQ(description.fdata_hash, json(0xdef));
    ASSERT_EQ(description.files.size(), 3u);
    EXPECT_EQ(description.files[0].f_extradata, (bytes{1, 2, 3, 4, 5}));
    EXPECT_EQ(description.files[0].string_size, json(7));  // make_game_rdb_entry's
    // The index written above lists 0x1234 alone, so 0x55 falls back to a string size of 0 and
    // packing still succeeds.
    EXPECT_EQ(description.files[2].string_size, json(0));  // not in the archive index
    EXPECT_EQ(description.files[2].tkid_hash, json(448006888u));
}
