// The 48-byte entry header that opens every entry, in packages and in the
// archive index alike: every byte of it, written and read back.
#include "test_util.hpp"

#include <array>

using namespace zorva;
using namespace zorva::test;

namespace {

// A header's fields and the 48 bytes they are written as, spelled out.
struct header_case {
    const char* note;
    idrk_header fields;
    std::array<std::uint8_t, 48> raw;
};

idrk_header fields_of(std::array<std::uint8_t, 8> magic, std::uint64_t entry_size, std::uint64_t second_size,
                      std::uint64_t third_size, std::uint32_t entry_type, std::uint32_t name_hash, std::uint32_t tkid_hash,
                      std::uint32_t flags) {
    idrk_header h;
    h.magic = magic;
    h.entry_size = entry_size;
    h.second_size = second_size;
    h.third_size = third_size;
    h.entry_type = entry_type;
    h.name_hash = name_hash;
    h.tkid_hash = tkid_hash;
    h.flags = flags;
    return h;
}

const std::array<std::uint8_t, 8> written_magic{'I', 'D', 'R', 'K', '0', '0', '0', '0'};

const header_case cases[] = {
    // Every field non-zero and every byte different from every other: a field
    // written at another field's place, a byte order reversed or a field left
    // out all change some byte.
    {"every byte distinct",
     fields_of(written_magic, 0x1817161514131211, 0x2827262524232221, 0x3837363534333231, 0x44434241, 0x54535251,
               0x64636261, 0x74737271),
     {'I',  'D',  'R',  'K',  '0',  '0',  '0',  '0',    // magic
      0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17, 0x18,   // entry_size
      0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28,   // second size (cmp_size / string_size)
      0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38,   // third size (unc_size / file_size)
      0x41, 0x42, 0x43, 0x44,                           // entry_type
      0x51, 0x52, 0x53, 0x54,                           // name_hash
      0x61, 0x62, 0x63, 0x64,                           // tkid_hash
      0x71, 0x72, 0x73, 0x74}},                         // flags
    // The largest value of every field, beside a magic that is not the one
    // written: nothing is cut off or checked.
    {"every field at its largest, another magic",
     fields_of({'I', 'D', 'R', 'K', 0x00, 0xff, 0x7f, 0x80}, UINT64_MAX, UINT64_MAX, UINT64_MAX, UINT32_MAX, UINT32_MAX,
               UINT32_MAX, UINT32_MAX),
     {'I',  'D',  'R',  'K',  0x00, 0xff, 0x7f, 0x80,   // magic as given
      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,   // entry_size
      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,   // second size
      0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,   // third size
      0xff, 0xff, 0xff, 0xff,                           // entry_type
      0xff, 0xff, 0xff, 0xff,                           // name_hash
      0xff, 0xff, 0xff, 0xff,                           // tkid_hash
      0xff, 0xff, 0xff, 0xff}},                         // flags
    // One set bit at the top of each field, the rest zero: a field read one
    // byte off loses it.
    {"the top bit of each field",
     fields_of(written_magic, 0x8000000000000000, 0x8000000000000000, 0x8000000000000000, 0x80000000, 0x80000000,
               0x80000000, 0x80000000),
     {'I', 'D', 'R', 'K', '0', '0', '0', '0',   // magic
      0, 0, 0, 0, 0, 0, 0, 0x80,                // entry_size
      0, 0, 0, 0, 0, 0, 0, 0x80,                // second size
      0, 0, 0, 0, 0, 0, 0, 0x80,                // third size
      0, 0, 0, 0x80,                            // entry_type
      0, 0, 0, 0x80,                            // name_hash
      0, 0, 0, 0x80,                            // tkid_hash
      0, 0, 0, 0x80}},                          // flags
};

void expect_fields(const idrk_header& got, const idrk_header& expected) {
    EXPECT_EQ(got.magic, expected.magic);
    EXPECT_EQ(got.entry_size, expected.entry_size);
    EXPECT_EQ(got.second_size, expected.second_size);
    EXPECT_EQ(got.third_size, expected.third_size);
    EXPECT_EQ(got.entry_type, expected.entry_type);
    EXPECT_EQ(got.name_hash, expected.name_hash);
    EXPECT_EQ(got.tkid_hash, expected.tkid_hash);
    EXPECT_EQ(got.flags, expected.flags);
}

}  // namespace

TEST(EntryHeader, PacksFieldsLittleEndianAndReadsThemBack) {
    idrk_header h;
    h.magic = idrk_magic;
    h.entry_size = 0x0102030405060708;
    h.second_size = 2;
    h.third_size = 3;
    h.name_hash = 0x1234abcd;
    h.tkid_hash = 0;
    h.flags = 0x00020000u;
    auto raw = pack_idrk_header(h);
    EXPECT_EQ(bytes(raw.begin(), raw.begin() + 8), to_bytes("IDRK0000"));
    EXPECT_EQ(bytes(raw.begin() + 8, raw.begin() + 16), (bytes{8, 7, 6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(bytes(raw.begin() + 36, raw.begin() + 40), (bytes{0xcd, 0xab, 0x34, 0x12}));
    EXPECT_EQ(bytes(raw.begin() + 40, raw.begin() + 44), (bytes{0, 0, 0, 0}));
    EXPECT_EQ(bytes(raw.begin() + 44, raw.end()), (bytes{0, 0, 2, 0}));

    auto back = unpack_idrk_header(raw);
    EXPECT_EQ(back.entry_size, h.entry_size);
    EXPECT_EQ(back.name_hash, h.name_hash);
    EXPECT_EQ(back.flags, h.flags);
    EXPECT_EQ(read_idrk_version(back), 808464432u);
}

TEST(EntryHeader, PacksEveryFieldAtItsPlace) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.note);
        EXPECT_EQ(pack_idrk_header(c.fields), c.raw);
    }
}

TEST(EntryHeader, UnpacksEveryFieldFromItsPlace) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.note);
        expect_fields(unpack_idrk_header(c.raw), c.fields);
    }
}

TEST(EntryHeader, TheWalkersReadEveryField) {
    // The package walk and the archive-index walk decode the header for
    // themselves: each reports the fields of the first row's bytes. Its
    // entry_size runs far past the end, so each walk ends after it.
    const header_case& c = cases[0];
    const bytes raw(c.raw.begin(), c.raw.end());

    std::vector<idrk_header> in_package;
    const bytes package = make_package({raw});
    walk_package(memory_source(package, "p.fdata"),
                 [&](const package_entry_info& e) { in_package.push_back(e.header); });
    ASSERT_EQ(in_package.size(), 1u);
    expect_fields(in_package[0], c.fields);

    std::vector<idrk_header> in_index;
    const bytes index = make_rdb({raw});
    walk_archive_index(memory_source(index, "root.rdb"),
                       [&](const archive_index_entry& e) { in_index.push_back(e.header); });
    ASSERT_EQ(in_index.size(), 1u);
    expect_fields(in_index[0], c.fields);
}

TEST(EntryHeader, TheVersionIsTheMagicsLastFourBytes) {
    // "0000" read as a little-endian u32.
    EXPECT_EQ(read_idrk_version(cases[0].fields), 0x30303030u);
    // 00 ff 7f 80.
    EXPECT_EQ(read_idrk_version(cases[1].fields), 0x807fff00u);
}

TEST(EntryHeader, TheTestsHandBuiltHeaderHasTheSameBytes) {
    // The other tests build headers with entry_header_bytes: it must write
    // the bytes spelled out above, not only agree with the library.
    const header_case& c = cases[0];
    EXPECT_EQ(entry_header_bytes({.entry_size = c.fields.entry_size,
                                  .second_size = c.fields.second_size,
                                  .third_size = c.fields.third_size,
                                  .entry_type = c.fields.entry_type,
                                  .name_hash = c.fields.name_hash,
                                  .tkid_hash = c.fields.tkid_hash,
                                  .flags = c.fields.flags}),
              bytes(c.raw.begin(), c.raw.end()));
}
