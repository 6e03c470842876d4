// A package entry that made the entry reader ask for memory in proportion to
// what its header claims, found by the fuzz target fdata_entry_fuzz under its
// 512 MB memory limit, kept so that the fault stays fixed.
//
// A compressed entry may claim an unc_size up to 1032 times the bytes of its
// payload (deflate's largest ratio), and the reader reserved that much before
// inflating anything: half a megabyte of damaged chunks made it request half
// a gigabyte at once. Memory may follow the content actually inflated, plus a
// bounded room for one chunk, but not a header's claim.
#include "test_util.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

using namespace zorva;
using namespace zorva::test;
using testing::HasSubstr;

#include "allocation_tracker.hpp"

namespace {

// The chunks: zsize 65535, u64 not read, then a zlib header (78 9c) and a
// stored deflate block whose length check fails (zeros). Eight of them make
// a payload of 524,360 bytes: a claim of 1032 times that is 541 MB, more
// than the fuzz run's limit of 512 MB.
constexpr std::size_t chunk_count = 8;
constexpr std::uint8_t chunk_head[] = {0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0, 0x78, 0x9c};
constexpr std::size_t chunk_size = 10 + 0xffff;

// The most the reader may ask for at once here: the room of one chunk,
// (65535 + 1) * 1032 bytes, with some slack.
constexpr std::size_t allowed = std::size_t{96} << 20;

TEST(PackageReaderRegression, ADamagedEntryClaimingAHugeSizeIsRefusedWithinBoundedMemory) {
    bytes payload;
    for (std::size_t i = 0; i < chunk_count; ++i) {
        payload.insert(payload.end(), std::begin(chunk_head), std::end(chunk_head));
        payload.resize((i + 1) * chunk_size, 0);
    }
    idrk_header h;
    h.magic = idrk_magic;
    h.entry_size = idrk_header_size + payload.size();
    h.second_size = payload.size();
    h.third_size = 1032 * payload.size();
    h.name_hash = 0x1234;
    const auto raw = pack_idrk_header(h);
    bytes package = create_empty_fdata();
    package.insert(package.end(), raw.begin(), raw.end());
    package.insert(package.end(), payload.begin(), payload.end());
    const memory_source source(package, "0x00000abc.fdata");

    largest_request = 0;
    tracking = true;
    const auto message = error_of([&] { read_fdata_entry(source, 16); });
    tracking = false;
    EXPECT_THAT(message, HasSubstr("0x00000abc.fdata: entry at offset 16: chunk at offset 64: zlib stream cut short or damaged"));
    EXPECT_LE(largest_request.load(), allowed) << "the reader asked for memory by the header's claim";
}

}  // namespace
