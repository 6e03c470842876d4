// The small records of the data set's formats, pinned byte for byte: what
// each encoder writes, what each decoder reads back, and what a decoder
// refuses (as "absent") when the bytes are not the record.
#include <zorva_mod_lib/formats.hpp>

#include <gtest/gtest.h>

#include <vector>

namespace {

using zorva::bytes;

TEST(RecordCodec, PackageHeaderIsMagicLengthAndTotal) {
    const bytes expected = {'P', 'D', 'R', 'K', '0', '0', '0', '0', 0x10, 0x00, 0x00, 0x00, 0x78, 0x56, 0x34, 0x12};
    const auto raw = zorva::encode_fdata_header({16, 0x12345678});
    EXPECT_EQ(bytes(raw.begin(), raw.end()), expected);

    const auto decoded = zorva::decode_fdata_header(expected);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->header_length, 16u);
    EXPECT_EQ(decoded->total_size, 0x12345678u);

    struct refused {
        const char* what;
        bytes raw;
    };
    const std::vector<refused> cases = {
        {"cut short after the magic", bytes(expected.begin(), expected.begin() + 8)},
        {"one byte short of the header", bytes(expected.begin(), expected.end() - 1)},
        {"an entry's magic, not a package's", {'I', 'D', 'R', 'K', '0', '0', '0', '0', 16, 0, 0, 0, 16, 0, 0, 0}},
        {"the magic's last digit changed", {'P', 'D', 'R', 'K', '0', '0', '0', '1', 16, 0, 0, 0, 16, 0, 0, 0}},
        {"empty", {}},
    };
    for (const auto& c : cases) EXPECT_FALSE(zorva::decode_fdata_header(c.raw)) << c.what;

    // Read from the start of a file: the same header, and the same refusals.
    bytes package = expected;
    package.insert(package.end(), {'I', 'D', 'R', 'K'});  // what follows the header is not read
    const auto read = zorva::read_fdata_header(zorva::memory_source(package, "0x00000001.fdata"));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->total_size, 0x12345678u);
    for (const auto& c : cases)
        EXPECT_FALSE(zorva::read_fdata_header(zorva::memory_source(c.raw, "0x00000001.fdata"))) << c.what;
}

TEST(RecordCodec, ChunkHeaderIsZsizeThenEightUninterpretedBytes) {
    const std::array<std::uint8_t, 10> expected = {0x34, 0x12, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    EXPECT_EQ(zorva::encode_chunk_header({0x1234, 0x1122334455667788ull}), expected);
    const auto decoded = zorva::decode_chunk_header(expected);
    EXPECT_EQ(decoded.zsize, 0x1234);
    EXPECT_EQ(decoded.unused, 0x1122334455667788ull);
}

TEST(RecordCodec, LocatorIsLeadOffsetSizeNumberAndClosingWord) {
    const std::array<std::uint8_t, 16> expected = {0x01, 0x04,                    // lead word 1025
                                                   0x44, 0x33, 0x22, 0x11,        // offset in the package
                                                   0x88, 0x77, 0x66, 0x55,        // package entry size
                                                   0xcd, 0xab,                    // package number
                                                   0x00, 0x00, 0x00, 0x00};       // closing word
    EXPECT_EQ(zorva::encode_package_locator({0x11223344, 0x55667788, 0xabcd}), expected);

    const auto decoded = zorva::decode_package_locator(expected);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->offset, 0x11223344u);
    EXPECT_EQ(decoded->entry_size, 0x55667788u);
    EXPECT_EQ(decoded->number, 0xabcd);
    // A built entry's stride may end before the closing word: 12 bytes do.
    EXPECT_TRUE(zorva::decode_package_locator(zorva::byte_view(expected).first(12)));
    EXPECT_FALSE(zorva::decode_package_locator(zorva::byte_view(expected).first(11)));
    auto other_lead = expected;
    other_lead[0] = 0x02;
    EXPECT_FALSE(zorva::decode_package_locator(other_lead));

    // The locator of a built entry stands after its header and extra data:
    // entry_size is 48 + E + 13.
    EXPECT_EQ(zorva::locate_package_locator(48 + 13), 48u);
    EXPECT_EQ(zorva::locate_package_locator(48 + 7 + 13), 55u);
    EXPECT_FALSE(zorva::locate_package_locator(48 + 12));
}

TEST(RecordCodec, PackageIndexRecordIsNumberMarkerAndHash) {
    const std::array<std::uint8_t, 8> expected = {0x05, 0x00, 0xff, 0xff, 0xcd, 0xab, 0x34, 0x12};
    EXPECT_EQ(zorva::encode_rdx_record({5, zorva::rdx_appended_marker, 0x1234abcd}), expected);
    const auto decoded = zorva::decode_rdx_record(expected);
    EXPECT_EQ(decoded.number, 5);
    EXPECT_EQ(decoded.marker, -1);
    EXPECT_EQ(decoded.fdata_hash, 0x1234abcdu);
    // Numbers and markers are signed.
    const std::array<std::uint8_t, 8> negative = {0xfe, 0xff, 0x00, 0x80, 0, 0, 0, 0};
    EXPECT_EQ(zorva::decode_rdx_record(negative).number, -2);
    EXPECT_EQ(zorva::decode_rdx_record(negative).marker, -32768);
    EXPECT_EQ(zorva::count_rdx_records(8 * 3 + 5), 3u);
}

TEST(RecordCodec, PackageEntryLayoutFollowsFromItsHeader) {
    zorva::idrk_header header;
    header.entry_size = 48 + 6 + 100;
    header.second_size = 100;  // cmp_size
    const auto layout = zorva::lay_out_package_entry(header);
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->metadata_size, 6u);
    EXPECT_EQ(layout->payload_size, 100u);
    EXPECT_EQ(layout->metadata_at(1000), 1048u);
    EXPECT_EQ(layout->payload_at(1000), 1054u);

    header.entry_size = 48 + 99;  // one short: the metadata length would be negative
    EXPECT_FALSE(zorva::lay_out_package_entry(header));
    header.second_size = UINT64_MAX;  // more than the entry
    EXPECT_FALSE(zorva::lay_out_package_entry(header));
}

TEST(RecordCodec, AnArchiveIndexBeginsWithAnEntryAfterItsHeader) {
    bytes head(36, 0);
    EXPECT_FALSE(zorva::begins_archive_index(head));
    head[32] = 'I', head[33] = 'D', head[34] = 'R', head[35] = 'K';
    EXPECT_TRUE(zorva::begins_archive_index(head));
    EXPECT_FALSE(zorva::begins_archive_index(zorva::byte_view(head).first(35)));
}

}  // namespace
