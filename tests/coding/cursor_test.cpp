// The bounds-checked cursor: fields read little-endian in order, and a read
// past the end refused with the name, the absolute offset and the field.
#include "coding/cursor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace zorva;
using testing::HasSubstr;

// Runs the cursor over small byte arrays, first with reads that fit and then with reads that do
// not. Each successful call moves the position by the size of its field, so the order of calls
// decides what each one returns. The third constructor argument is added to the reported offset:
// after 2 + 2 + 4 + 8 bytes from base 100 it is 116.
TEST(Cursor, ReadsFieldsInOrderLittleEndian) {
    const bytes data{0x01, 0x02, 0xff, 0xfe, 0x78, 0x56, 0x34, 0x12, 0x08, 0x07, 0x06, 0x05,
                     0x04, 0x03, 0x02, 0x01, 0xaa, 0xbb, 0xcc};
    detail::cursor in(data, "test", 100);
    EXPECT_EQ(in.read_u16("a"), 0x0201);
    EXPECT_EQ(in.read_i16("b"), -257);  // ff fe
    EXPECT_EQ(in.read_u32("c"), 0x12345678u);
    EXPECT_EQ(in.read_u64("d"), 0x0102030405060708u);
    EXPECT_EQ(in.offset(), 116u);  // the base counts
    in.skip(1, "e");
    const auto rest = in.bytes(2, "f");
    EXPECT_EQ(bytes(rest.begin(), rest.end()), (bytes{0xbb, 0xcc}));
    EXPECT_TRUE(in.at_end());
    EXPECT_EQ(in.left(), 0u);
}

TEST(Cursor, RefusesReadsPastTheEnd) {
    const bytes data(10, 0);
    struct row {
        const char* why;
        void (*read)(detail::cursor&);
        const char* message;
    };
    // Every row starts with 2 of the 10 bytes left. The last one skips 2^64 - 5 bytes: added to
    // position 8 that wraps to 3, which a plain check of the sum against the size would let
    // through.
    const row rows[] = {
        {"a u64 with 2 bytes left", [](detail::cursor& c) { c.read_u64("entry_size"); },
         "root.rdb: offset 4136: entry_size cut short by the end of the data (2 of 8 bytes)"},
        {"bytes beyond the end", [](detail::cursor& c) { c.bytes(3, "metadata"); }, "metadata cut short"},
        {"a size near 2^64 does not wrap", [](detail::cursor& c) { c.skip(~std::uint64_t{0} - 4, "payload"); },
         "payload cut short"},
    };
    for (const auto& r : rows) {
        detail::cursor in(data, "root.rdb", 4128);
        in.skip(8, "header");
        try {
            r.read(in);
            ADD_FAILURE() << r.why << ": no error";
        } catch (const error& e) {
            EXPECT_THAT(e.what(), HasSubstr(r.message)) << r.why;
            EXPECT_EQ(e.kind(), error_kind::damaged_file) << r.why;
        }
        EXPECT_EQ(in.offset(), 4136u) << r.why << ": a refused read moves nothing";
    }
}
