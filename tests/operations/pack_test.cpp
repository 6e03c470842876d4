// Packages written entry by entry from files, and folders packed and unpacked.
#include "test_util.hpp"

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

TEST(PackFolder, UnpackedPackageBuildsBackWithItsMetadata) {
    temp_folder dir;
    bytes fdata = create_empty_fdata();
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
    EXPECT_THAT(error_of([&] { unpack_package(dir / "0x00000abc.fdata", dir / "out"); }), HasSubstr("already exists"));
    // A package cut short inside its last entry's content is refused, not unpacked short.
    bytes cut = fdata;
    cut.resize(cut.size() - 2);
    write_file(dir / "cut.fdata", cut);
    EXPECT_THAT(error_of([&] { unpack_package(dir / "cut.fdata", dir / "cut"); }),
                HasSubstr("cut.fdata: entry at offset " + std::to_string(fdata.size() - 48 - 1 - 6) +
                          ": cut short by the end of the file (4 of 6 content bytes)"));
    EXPECT_THAT(error_of([&] { unpack_package(dir / "out" / "manifest.json", dir / "x"); }),
                HasSubstr("not a package (it does not begin with \"PDRK\")"));

    pack_options options;
    options.folder = dir / "out";
    options.fdata_hash = 0xdef;
    options.dataset = dir.path();
    EXPECT_THAT(error_of([&] { pack_folder(options); }), HasSubstr("no archive index (root.rdb or root.rdb.original)"));
    // The archive index tells the string sizes the manifest does not.
    write_file(dir / "root.rdb", make_rdb({make_game_rdb_entry(0x1234, 60)}));
    const auto packed = pack_folder(options);
    EXPECT_EQ(packed.package, dir / "0x00000def.fdata");
    EXPECT_EQ(packed.description, dir / "out.zorvamod.json");
    EXPECT_EQ(read_file(packed.package), fdata);  // manifest order, metadata bytes and types all kept
    const auto description = read_decode_mod_json(packed.description);
    EXPECT_EQ(description.fdata_hash, json(0xdef));
    ASSERT_EQ(description.files.size(), 3u);
    EXPECT_EQ(description.files[0].f_extradata, (bytes{1, 2, 3, 4, 5}));
    EXPECT_EQ(description.files[0].string_size, json(7));  // make_game_rdb_entry's
    EXPECT_EQ(description.files[2].string_size, json(0));  // not in the archive index
    EXPECT_EQ(description.files[2].tkid_hash, json(448006888u));
}
