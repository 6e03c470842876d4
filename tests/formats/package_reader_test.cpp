// Reading package entries back: names from the type table, stored and
// chunk-compressed payloads, entries cut short by the end of the file, and
// every way an entry can be refused.
#include "test_util.hpp"

// The type table's listing; it lives in the library's internal header.

#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>
#include <optional>

using namespace zorva;
using namespace zorva::test;
using testing::HasSubstr;

#include "allocation_tracker.hpp"

namespace {

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t g1t_hash = 2948515340u;
const std::string package_name = "0x00000abc.fdata";
const std::string at16 = package_name + ": entry at offset 16";

// Compressible text of `n` bytes: letters from a small alphabet, varied by `seed`.
bytes text_of(std::size_t n, std::uint32_t seed) {
    bytes out(n);
    for (auto& b : out) {
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>('a' + (seed >> 28));
    }
    return out;
}

// Bytes that deflate cannot shrink.
bytes noise_of(std::size_t n, std::uint32_t seed) {
    bytes out(n);
    for (auto& b : out) {
        seed = seed * 1664525u + 1013904223u;
        b = static_cast<std::uint8_t>(seed >> 24);
    }
    return out;
}

bytes zlib_stream(const bytes& data, int level = Z_DEFAULT_COMPRESSION) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    bytes out(size);
    if (compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), level) != Z_OK)
        throw std::runtime_error("compress2 failed");
    out.resize(size);
    return out;
}

bytes operator+(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A chunk: u16 zsize (the data's length unless given), u64 unk0, the data.
bytes chunk(const bytes& data, std::optional<std::uint16_t> zsize = std::nullopt) {
    if (data.size() > 0xffff) throw std::logic_error("chunk data longer than a u16 can say");
    const std::uint16_t z = zsize.value_or(static_cast<std::uint16_t>(data.size()));
    bytes out{static_cast<std::uint8_t>(z), static_cast<std::uint8_t>(z >> 8)};
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(0x11 * (i + 1)));  // unk0, not read
    return out + data;
}

bytes header(std::uint64_t entry_size, std::uint64_t cmp_size, std::uint64_t unc_size,
             std::uint32_t name_hash = 0x1234, std::uint32_t tkid_hash = g1t_hash) {
    return entry_header_bytes({.entry_size = entry_size,
                               .second_size = cmp_size,
                               .third_size = unc_size,
                               .name_hash = name_hash,
                               .tkid_hash = tkid_hash});
}

// A whole entry with a compressed payload: cmp_size is the payload's length.
bytes compressed_entry(const bytes& payload, std::uint64_t unc_size, const bytes& metadata = {}) {
    return header(idrk_header_size + metadata.size() + payload.size(), payload.size(), unc_size) + metadata + payload;
}

fdata_file read(const bytes& package, std::uint64_t offset = 16) {
    const memory_source source(package, package_name);
    return read_fdata_entry(source, offset);
}

std::string chunk_at(std::uint64_t offset) { return at16 + ": chunk at offset " + std::to_string(offset); }

}  // namespace

// ---------------------------------------------------------------------------

TEST(TkidTable, HoldsExactlyTheKnownTypes) {
    const std::vector<std::pair<std::uint32_t, std::string_view>> expected = {
        {198204199, "mit"},       {221529933, "srst"},       {392252149, "g1mx"},      {534555200, "kidstask"},
        {547791035, "kidsobjdb"}, {666653879, "rigbin"},     {1291911852, "g1em"},     {1326895343, "kts"},
        {1364423323, "mtl"},      {1416858742, "g1co"},      {1436133969, "kscl"},     {1446764273, "g1m"},
        {1457053402, "sid"},      {1547588668, "swg"},       {1873352305, "g1a"},      {1970489312, "bpo"},
        {2020461956, "g1n"},      {2043094210, "g1p"},       {2077042591, "g1s"},      {2629018806, "oidex"},
        {2686968939, "mov"},      {2832762214, "g1cox"},     {2948515340, "g1t"},      {2962740255, "g1e"},
        {2963359028, "sgcbin"},   {2976059217, "kidsrender"}, {3151208237, "srsa"},    {3153704093, "grp"},
        {3189001080, "ktid"},     {3211481799, "name"},      {3623124913, "efpl"},     {3687543977, "oid"},
        {4060996663, "texinfo"},  {448006888, "oid"},        {1458562140, "grp"},      {3869492155, "oidex"},
        {2386143799, "ktid"},     {3007350298, "mtl"},       {3980460688, "kts"},      {2190760516, "lsqtree"},
        {4046996975, "sclshape"}, {1529442556, "ktf2"},      {850170883, "g1fpose"},   {322776123, "sid"},
        {734792706, "g1frani"},   {1841131174, "mit"},       {442695933, "g1es"},
    };
    const auto listed = list_tkid_extensions();
    EXPECT_EQ(std::vector(listed.begin(), listed.end()), expected);
    for (const auto& [hash, extension] : expected) EXPECT_EQ(find_tkid_extension(hash), extension) << hash;
}

TEST(TkidTable, EntryFileNames) {
    struct name_case {
        std::uint32_t name_hash;
        std::uint32_t tkid_hash;
        std::string expected;
        const char* note;
    };
    const std::vector<name_case> cases = {
        {0x1234, g1t_hash, "0x00001234.g1t", "name hash padded to eight digits"},
        {0x89abcdef, 0x100, "0x89abcdef.0x100", "unknown type: its hex digits without leading zeros"},
        {0, 448006888, "0x00000000.oid", "first of the two hashes of \"oid\""},
        {0xffffffff, 3687543977, "0xffffffff.oid", "second of the two hashes of \"oid\""},
        {1, 0, "0x00000001.0x0", "type hash 0"},
        {0xabcdef, 0xfedcba98, "0x00abcdef.0xfedcba98", "unknown type with all eight digits, lowercase"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.note);
        EXPECT_EQ(make_fdata_entry_filename(c.name_hash, c.tkid_hash), c.expected);
    }
    EXPECT_EQ(find_tkid_extension(0), "0x0");
    EXPECT_EQ(find_tkid_extension(0x100), "0x100");
}

// ---------------------------------------------------------------------------

TEST(ReadFdataEntry, BuilderEntriesReadBackUnchanged) {
    const bytes first_content = to_bytes("first file");
    const bytes second_content = text_of(5000, 7);
    const bytes extradata = noise_of(24, 3);
    const bytes one = append_to_fdata(create_empty_fdata(), first_content, make_metadata(0x11, 1364423323u));
    const bytes two = append_to_fdata(one, second_content, make_metadata(0xdeadbeef, 0x7777, 0, extradata));

    const auto first = read(two, 16);
    EXPECT_EQ(first.unc_data, first_content);
    EXPECT_TRUE(first.f_metadata.empty());
    EXPECT_EQ(first.filename, "0x00000011.mtl");

    const auto second = read(two, one.size());
    EXPECT_EQ(second.unc_data, second_content);
    EXPECT_EQ(second.f_metadata, extradata);
    EXPECT_EQ(second.filename, "0xdeadbeef.0x7777");

    // The same through the file.
    temp_folder dir;
    write_file(dir / "0x00000abc.fdata", two);
    const auto from_file = read_fdata_file(dir / "0x00000abc.fdata", one.size());
    EXPECT_EQ(from_file.unc_data, second_content);
    EXPECT_EQ(from_file.f_metadata, extradata);
    EXPECT_EQ(from_file.filename, "0xdeadbeef.0x7777");
    EXPECT_THAT(error_of([&] { read_fdata_file(dir / "missing.fdata", 16); }), testing::HasSubstr("missing.fdata"));
}

TEST(ReadFdataEntry, CompressedPayloads) {
    const bytes a = text_of(65536, 1);
    const bytes b = text_of(1000, 2);
    const bytes c = text_of(300, 3);
    const bytes big_noise = noise_of(60000, 4);
    const bytes zeros(300000, 0);
    const bytes nothing = zlib_stream({});
    bytes many_chunks;
    bytes many_content;
    for (std::uint32_t i = 0; i < 40; ++i) {  // chunk lengths that cross the reader's buffer at varied places
        const bytes part = i % 7 == 3 ? noise_of(20000 + 997 * i, i) : text_of(1 + 1733 * i, i);
        many_chunks = many_chunks + chunk(zlib_stream(part, i % 10));
        many_content = many_content + part;
    }
    const bytes padded = zlib_stream(b) + noise_of(65535 - zlib_stream(b).size(), 9);

    struct payload_case {
        bytes payload;
        std::uint64_t unc_size;
        bytes metadata;
        bytes expected;
        const char* note;
    };
    const std::vector<payload_case> cases = {
        {chunk(zlib_stream(a)) + chunk(zlib_stream(b)), 66536, {}, a + b, "two chunks of 65536 and 1000 bytes"},
        {chunk(zlib_stream(c)) + chunk(nothing) + chunk(zlib_stream(b)), 1300, {}, c + b,
         "a stream that inflates to nothing adds nothing"},
        {chunk(zlib_stream(c) + to_bytes("other bytes")) + chunk(zlib_stream(b)), 1300, {}, c + b,
         "bytes after the stream's end inside zsize are skipped"},
        {chunk(padded) + chunk(zlib_stream(c)), 1300, {}, b + c, "zsize 65535, the stream at its start"},
        {chunk(zlib_stream(big_noise, 0)), 60000, to_bytes("meta"), big_noise, "stored deflate blocks, after metadata"},
        {many_chunks, many_content.size(), {}, many_content, "forty chunks of varied kinds and lengths"},
        {chunk(zlib_stream(c)), 100, {}, c, "a last chunk that overshoots unc_size is kept whole"},
        {chunk(zlib_stream(zeros)), 1, {}, zeros, "one chunk inflating to far more than unc_size"},
        {to_bytes("not a chunk at all"), 0, {}, {}, "unc_size 0: no chunk is read"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.note);
        const auto entry = read(make_package({compressed_entry(row.payload, row.unc_size, row.metadata)}));
        EXPECT_EQ(entry.unc_data, row.expected);
        EXPECT_EQ(entry.f_metadata, row.metadata);
        EXPECT_EQ(entry.filename, "0x00001234.g1t");
    }
}

TEST(ReadFdataEntry, CutShortByTheEndOfTheFile) {
    const bytes content = to_bytes("0123456789");
    const bytes metadata = to_bytes("metadata");
    const bytes stored = header(48 + metadata.size() + content.size(), content.size(), content.size()) + metadata + content;

    // The file ends three bytes into the metadata: those bytes, no content.
    const bytes in_metadata(stored.begin(), stored.begin() + 48 + 3);
    auto entry = read(make_package({in_metadata}));
    EXPECT_EQ(entry.f_metadata, to_bytes("met"));
    EXPECT_TRUE(entry.unc_data.empty());

    // The file ends four bytes into the content: the metadata and those bytes.
    const bytes in_content(stored.begin(), stored.end() - 6);
    entry = read(make_package({in_content}));
    EXPECT_EQ(entry.f_metadata, metadata);
    EXPECT_EQ(entry.unc_data, to_bytes("0123"));
    EXPECT_EQ(entry.filename, "0x00001234.g1t");
}

TEST(ReadFdataEntry, Failures) {
    const bytes hello = zlib_stream(to_bytes("hello"));
    const bytes long_stream = zlib_stream(text_of(3000, 5));
    const std::uint64_t after_hello = 64 + 10 + hello.size();  // the offset of the chunk after a "hello" chunk
    const bytes follower = create_fdata_idrk(to_bytes("next entry"), make_metadata(0x99));

    bytes damaged = hello;
    damaged.back() ^= 1;  // the Adler-32 no longer matches
    bytes bad_method = hello;
    bad_method[0] = 0x79;  // compression method 9
    const bytes preset_dictionary = bytes{0x78, 0xbb, 0, 0, 0, 1} + bytes(hello.begin() + 2, hello.end());
    const bytes stored = header(48 + 4, 4, 4) + to_bytes("data");
    bytes wrong_magic = stored;
    wrong_magic[7] = '1';
    bytes binary_magic = stored;
    binary_magic[4] = 0;
    binary_magic[5] = 0xff;
    binary_magic[6] = '"';
    const bytes cut_stream_payload = chunk(long_stream);  // runs 10 bytes past its entry's end
    const bytes cut_stream_entry = header(48 + cut_stream_payload.size() - 10, cut_stream_payload.size() - 10, 3000) +
                                   bytes(cut_stream_payload.begin(), cut_stream_payload.end() - 10);
    const std::uint64_t hello_chunk = 10 + hello.size();

    struct failure_case {
        bytes package;
        std::uint64_t offset;
        std::string message;
        const char* note;
    };
    const std::vector<failure_case> cases = {
        {make_package({wrong_magic}), 16, at16 + ": expected \"IDRK0000\", found \"IDRK0001\"", "wrong magic"},
        {make_package({binary_magic}), 16, at16 + ": expected \"IDRK0000\", found \"IDRK\\x00\\xff\\x220\"",
         "magic bytes outside printable ASCII are escaped"},
        {make_package({stored}), 0, package_name + ": entry at offset 0: expected \"IDRK0000\", found \"PDRK0000\"",
         "the package header is no entry"},
        {make_package({}), 1000, package_name + ": entry at offset 1000: expected \"IDRK0000\", found only 0 bytes before the end of the file",
         "offset past the end"},
        {make_package({to_bytes("IDRK0")}), 16, at16 + ": expected \"IDRK0000\", found only 5 bytes before the end of the file",
         "file ends inside the magic"},
        {make_package({bytes(stored.begin(), stored.begin() + 30)}), 16,
         at16 + ": header cut short by the end of the file (30 of 48 bytes)", "file ends inside the header"},
        {make_package({header(47, 0, 0) + bytes(10, 0)}), 16,
         at16 + ": entry_size 47 is less than cmp_size 0 + 48, so the metadata length would be negative",
         "entry_size below the header's length"},
        {make_package({header(100, u64_max, 0) + bytes(60, 0)}), 16,
         at16 + ": entry_size 100 is less than cmp_size 18446744073709551615 + 48, so the metadata length would be negative",
         "cmp_size + 48 beyond 64 bits"},
        {make_package({compressed_entry(chunk({}) + chunk(hello), 5)}), 16,
         chunk_at(64) + ": zlib stream cut short or damaged (zsize 0)", "an empty chunk counts as a cut-short stream"},
        {make_package({compressed_entry(chunk(damaged), 5)}), 16,
         chunk_at(64) + ": zlib stream cut short or damaged (zsize " + std::to_string(hello.size()) + ")",
         "Adler-32 mismatch"},
        {make_package({compressed_entry(chunk(bad_method), 5)}), 16,
         chunk_at(64) + ": zlib stream cut short or damaged (zsize " + std::to_string(hello.size()) + ")",
         "unknown compression method"},
        {make_package({compressed_entry(chunk(preset_dictionary), 5)}), 16,
         chunk_at(64) + ": zlib stream cut short or damaged (zsize " + std::to_string(preset_dictionary.size()) + ")",
         "a stream that needs a preset dictionary"},
        {make_package({compressed_entry(chunk(bytes(long_stream.begin(), long_stream.end() - 8)) + chunk(hello), 3005)}),
         16, chunk_at(64) + ": zlib stream cut short or damaged (zsize " + std::to_string(long_stream.size() - 8) + ")",
         "zsize ends inside the stream"},
        {make_package({cut_stream_entry, follower}), 16,
         chunk_at(64) + ": zlib stream cut short or damaged (zsize " + std::to_string(long_stream.size()) +
             ", of which " + std::to_string(long_stream.size() - 10) + " lie before the payload's end)",
         "the entry ends inside the stream; the next entry's bytes are not read"},
        {make_package({compressed_entry(chunk(hello) + to_bytes("4by"), 10)}), 16,
         chunk_at(after_hello) + ": chunk header cut short (3 of 10 bytes)", "the payload ends inside a chunk header"},
        {make_package({compressed_entry(chunk(hello), 6), follower}), 16,
         chunk_at(after_hello) + ": the payload ends here with 5 of unc_size 6 bytes inflated",
         "chunks fall short at the entry's end; the next entry is not read as a chunk"},
        {make_package({compressed_entry(chunk(hello), 6)}), 16,
         chunk_at(after_hello) + ": the payload ends here with 5 of unc_size 6 bytes inflated",
         "chunks fall short at the end of the file"},
        {make_package({compressed_entry(chunk(hello), 1032 * hello_chunk + 1)}), 16,
         at16 + ": unc_size " + std::to_string(1032 * hello_chunk + 1) + " is more than 1032 times the " +
             std::to_string(hello_chunk) + " bytes left in the file after the metadata",
         "unc_size beyond what the bytes left can inflate to"},
        {make_package({compressed_entry(chunk(hello), 1032 * hello_chunk)}), 16,
         chunk_at(after_hello) + ": the payload ends here with 5 of unc_size " + std::to_string(1032 * hello_chunk) +
             " bytes inflated",
         "unc_size of exactly 1032 times the bytes left passes that check"},
        {make_package({compressed_entry(chunk(hello), 1032 * hello_chunk + 1), follower}), 16,
         chunk_at(after_hello) + ": the payload ends here with 5 of unc_size " +
             std::to_string(1032 * hello_chunk + 1) + " bytes inflated",
         "the bytes left count to the end of the file, past the entry"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.note);
        EXPECT_EQ(error_of([&] { read(c.package, c.offset); }), c.message);
    }
}

TEST(ReadFdataEntry, HostileSizesAllocateLittle) {
    struct hostile_case {
        bytes header;
        std::uint64_t offset;
        std::string message;  // empty: the read succeeds with these sizes
        std::size_t metadata_size;
        std::size_t content_size;
        const char* note;
        std::size_t tail_size = 200;  // the bytes after the header, to the end of the file
    };
    constexpr std::size_t mebibyte = std::size_t{1} << 20;
    const std::vector<hostile_case> cases = {
        {header(u64_max, 0, u64_max), 16,
         at16 + ": unc_size 18446744073709551615 is more than 1032 times the 0 bytes left in the file after the metadata",
         0, 0, "metadata of almost 2^64 bytes, then a compressed payload"},
        {header(u64_max, u64_max - 48, u64_max), 16,
         at16 + ": unc_size 18446744073709551615 is more than 1032 times the 200 bytes left in the file after the metadata",
         0, 0, "compressed payload of almost 2^64 bytes"},
        {header(u64_max, u64_max - 48, 1032 * 200), 16,
         chunk_at(64) + ": zlib stream cut short or damaged (zsize 43947, of which 190 lie before the payload's end)", 0, 0,
         "unc_size at the most the file allows, chunks of junk"},
        {header(48 + 20, 20, 1032 * mebibyte), 16,
         chunk_at(64) + ": zlib stream cut short or damaged (zsize 43947, of which 10 lie before the payload's end)", 0, 0,
         "unc_size near 1032 times a long file, but a payload of 20 bytes", mebibyte},
        {header(u64_max, u64_max - 48, u64_max - 48), 16, "", 0, 200, "stored payload of almost 2^64 bytes"},
        {header(u64_max, 0, 0), 16, "", 200, 0, "stored: metadata takes the rest of the file"},
        {header(u64_max, u64_max, u64_max), 16,
         at16 + ": entry_size 18446744073709551615 is less than cmp_size 18446744073709551615 + 48, so the metadata "
                "length would be negative",
         0, 0, "every size at its maximum"},
        {header(64, 16, 16), u64_max,
         package_name + ": entry at offset 18446744073709551615: expected \"IDRK0000\", found only 0 bytes before the "
                        "end of the file",
         0, 0, "offset at the maximum"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.note);
        const bytes package = make_package({c.header + bytes(c.tail_size, 0xab)});
        largest_request = 0;
        tracking = true;
        std::string message;
        std::optional<fdata_file> entry;
        try {
            entry = read(package, c.offset);
        } catch (const zorva::error& e) {
            message = e.what();
        }
        tracking = false;
        EXPECT_LT(largest_request.load(), mebibyte);
        EXPECT_EQ(message, c.message);
        if (entry) {
            EXPECT_EQ(entry->f_metadata.size(), c.metadata_size);
            EXPECT_EQ(entry->unc_data.size(), c.content_size);
            EXPECT_EQ(entry->filename, "0x00001234.g1t");
        }
    }
}

// ---------------------------------------------------------------------------
// A package entry that made the entry reader ask for memory in proportion to
// what its header claims, found by the fuzz target fdata_entry_fuzz under its
// 512 MB memory limit, kept so that the fault stays fixed.
//
// A compressed entry may claim an unc_size up to 1032 times the bytes of its
// payload (deflate's largest ratio), and the reader reserved that much before
// inflating anything: half a megabyte of damaged chunks made it request half
// a gigabyte at once. Memory may follow the content actually inflated, plus a
// bounded room for one chunk, but not a header's claim.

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
    const bytes package = make_package({entry_header_bytes({.entry_size = idrk_header_size + payload.size(),
                                                            .second_size = payload.size(),
                                                            .third_size = 1032 * payload.size(),
                                                            .name_hash = 0x1234}),
                                        payload});
    const memory_source source(package, "0x00000abc.fdata");

    largest_request = 0;
    tracking = true;
    const auto message = error_of([&] { read_fdata_entry(source, 16); });
    tracking = false;
    EXPECT_THAT(message, HasSubstr("0x00000abc.fdata: entry at offset 16: chunk at offset 64: zlib stream cut short or damaged"));
    EXPECT_LE(largest_request.load(), allowed) << "the reader asked for memory by the header's claim";
}

}  // namespace

// A small package whose entry inflates to far more than it holds (64 MiB of
// zeros in 16 chunks of about 4 KiB): streamed, the content reaches the sink
// in pieces and no request for memory comes near the declared size; every
// byte arrives.
TEST(ReadFdataEntryTo, StreamsAContentFarLargerThanThePackageInBoundedPieces) {
    constexpr std::size_t piece = std::size_t{4} << 20;
    constexpr std::size_t pieces = 16;
    const bytes stream = zlib_stream(bytes(piece, 0), 9);
    bytes payload;
    for (std::size_t i = 0; i < pieces; ++i) payload = payload + chunk(stream);
    const bytes metadata{5, 6, 7};
    const bytes package = make_package({entry_header_bytes({.entry_size = idrk_header_size + metadata.size() + payload.size(),
                                                            .second_size = payload.size(),
                                                            .third_size = piece * pieces,
                                                            .name_hash = 0x1234,
                                                            .tkid_hash = g1t_hash}) +
                                        metadata + payload});
    ASSERT_LT(package.size(), std::size_t{1} << 20);
    const memory_source source(package, package_name);
    struct counting_sink final : byte_sink {
        std::uint64_t total = 0, nonzero = 0, largest_piece = 0;
        void write(byte_view data) override {
            total += data.size();
            largest_piece = std::max<std::uint64_t>(largest_piece, data.size());
            nonzero += static_cast<std::uint64_t>(std::count_if(data.begin(), data.end(), [](std::uint8_t b) { return b != 0; }));
        }
    } sink;
    largest_request = 0;
    tracking = true;
    const fdata_entry_read entry = read_fdata_entry_to(source, 16, sink);
    tracking = false;
    EXPECT_EQ(entry.size, piece * pieces);
    EXPECT_EQ(sink.total, piece * pieces);
    EXPECT_EQ(sink.nonzero, 0u);
    EXPECT_EQ(entry.f_metadata, metadata);
    EXPECT_LE(sink.largest_piece, piece);  // one chunk at most
    EXPECT_LT(largest_request.load(), piece * pieces / 4) << "the reader asked for memory by the declared size";

    // The in-memory reader gives the same content.
    EXPECT_EQ(read_fdata_entry(source, 16).unc_data.size(), piece * pieces);
}

// ---------------------------------------------------------------------------
// Streams that break the deflate format in ways zlib rejects and libdeflate
// inflates all the same. The Windows build inflates with zlib, the Linux
// build with libdeflate where it is found: these hand-built streams pin what
// each build does with them (the README lists them).

namespace {

// Deflate's bit order: fields least significant bit first, Huffman codes most
// significant bit first.
class bit_writer {
public:
    void bits(std::uint32_t value, int count) {
        for (int i = 0; i < count; ++i) put((value >> i) & 1u);
    }
    void code(std::uint32_t value, int length) {
        for (int i = length - 1; i >= 0; --i) put((value >> i) & 1u);
    }
    // A stored block's bytes: they start on the next byte boundary.
    void raw(const bytes& data) {
        used_ = 0;
        out_.insert(out_.end(), data.begin(), data.end());
    }
    bytes finish() { return out_; }

private:
    void put(std::uint32_t bit) {
        if (used_ == 0) out_.push_back(0);
        out_.back() = static_cast<std::uint8_t>(out_.back() | (bit << used_));
        used_ = (used_ + 1) % 8;
    }
    bytes out_;
    int used_ = 0;
};

// A zlib stream around deflate data whose output is `content`.
bytes zlib_wrap(const bytes& deflate, const bytes& content) {
    bytes out = {0x78, 0x01};
    out = out + deflate;
    const uLong adler = adler32(adler32(0, nullptr, 0), content.data(), static_cast<uInt>(content.size()));
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(adler >> shift));
    return out;
}

// A stored block of `prefix` bytes 'A' (none when 0), then a fixed-code
// block: the literal 'A', a match of length symbol `length_symbol` at
// distance code `distance_code` (extra bits all zero), and the end of the
// block. The fixed code gives 280 to 287 8-bit codes from 0xc0, 257 to 279
// 7-bit codes from 0, and distances 5-bit codes.
bytes fixed_block_match(std::size_t prefix, unsigned length_symbol, unsigned distance_code, unsigned length_extra,
                        unsigned distance_extra, std::size_t match_length) {
    bit_writer w;
    if (prefix > 0) {
        w.bits(0, 1);  // not the last block
        w.bits(0, 2);  // stored
        const auto n = static_cast<std::uint16_t>(prefix);
        w.raw({static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(~n),
               static_cast<std::uint8_t>(~n >> 8)});
        w.raw(bytes(prefix, 'A'));
    }
    w.bits(1, 1);  // last block
    w.bits(1, 2);  // fixed codes
    w.code(0x30 + 'A', 8);
    if (length_symbol >= 280)
        w.code(0xc0 + (length_symbol - 280), 8);
    else
        w.code(length_symbol - 256, 7);
    w.bits(0, static_cast<int>(length_extra));
    w.code(distance_code, 5);
    w.bits(0, static_cast<int>(distance_extra));
    w.code(0, 7);  // end of block
    return zlib_wrap(w.finish(), bytes(prefix + 1 + match_length, 'A'));
}

// A dynamic block whose code-length sequence gives 257 + `hlit` literal/length
// lengths and one distance length: 'A' and end-of-block get length 1, the
// distance code 0 gets 1, all others 0. The code-length code has symbols 0
// and 1 of one bit each, so every length is one bit. The data is "A".
bytes dynamic_block_hlit(unsigned hlit) {
    bit_writer w;
    w.bits(1, 1);
    w.bits(2, 2);     // dynamic codes
    w.bits(hlit, 5);  // HLIT
    w.bits(0, 5);     // HDIST: one distance length
    w.bits(14, 4);    // HCLEN: 18 code-length code lengths, up to symbol 1
    static constexpr unsigned order[] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1};
    for (unsigned symbol : order) w.bits(symbol == 0 || symbol == 1 ? 1 : 0, 3);
    for (unsigned i = 0; i < 257 + hlit; ++i) w.code(i == 'A' || i == 256 ? 1 : 0, 1);
    w.code(1, 1);  // the distance code's length
    w.code(0, 1);  // 'A'
    w.code(1, 1);  // end of block
    return zlib_wrap(w.finish(), to_bytes("A"));
}

// A dynamic block of 257 literal/length and one distance length whose
// code-length sequence ends with a repeat of zeros (symbol 18) running
// `overrun` lengths past the 258 it declares. Code-length code: 1 in one
// bit, 0 and 18 in two.
bytes dynamic_block_repeat_overrun(unsigned overrun) {
    bit_writer w;
    w.bits(1, 1);
    w.bits(2, 2);
    w.bits(0, 5);   // HLIT: 257
    w.bits(0, 5);   // HDIST: 1
    w.bits(14, 4);  // HCLEN: 18
    static constexpr unsigned order[] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1};
    for (unsigned symbol : order) w.bits(symbol == 1 ? 1 : symbol == 0 || symbol == 18 ? 2 : 0, 3);
    // Canonical codes: 1 -> 0; 0 -> 10; 18 -> 11.
    const auto zeros = [&](unsigned n) {
        w.code(3, 2);
        w.bits(n - 11, 7);
    };
    const auto one = [&] { w.code(0, 1); };
    zeros(65);  // 0 to 64
    one();      // 'A'
    zeros(138);
    zeros(52);  // 66 to 255
    one();      // end of block
    // The one distance length: a repeat of 11 zeros where one length is left,
    // or a plain 1 when nothing is to overrun.
    if (overrun == 0) {
        one();
    } else {
        zeros(1 + overrun);
    }
    w.code(0, 1);  // 'A'
    w.code(1, 1);  // end of block
    return zlib_wrap(w.finish(), to_bytes("A"));
}

bool zlib_inflates(const bytes& stream, std::size_t size) {
    bytes out(size + 16);
    uLongf length = static_cast<uLongf>(out.size());
    return uncompress(out.data(), &length, stream.data(), static_cast<uLong>(stream.size())) == Z_OK && length == size;
}

bool library_inflates(const bytes& stream, std::size_t size) {
    const bytes package = make_package({compressed_entry(chunk(stream), size)});
    try {
        return read(package).unc_data.size() == size;
    } catch (const zorva::error&) {
        return false;
    }
}

}  // namespace

TEST(InflateBuilds, EachBuildTakesTheStreamsThatBreakDeflateAsTheReadmeSays) {
#if defined(ZORVA_TEST_LIBDEFLATE)
    const bool libdeflate = true;
#else
    const bool libdeflate = false;
#endif
    struct row {
        const char* what;
        bytes stream;
        std::size_t size;
        bool valid;            // within deflate's rules: every build inflates it
        bool libdeflate_inflates;
    };
    const row rows[] = {
        {"fixed block, length symbol 285 (258), distance code 0", fixed_block_match(0, 285, 0, 0, 0, 258), 259, true, true},
        {"fixed block, length symbol 286", fixed_block_match(0, 286, 0, 0, 0, 258), 259, false, true},
        {"fixed block, length symbol 287", fixed_block_match(0, 287, 0, 0, 0, 258), 259, false, true},
        {"distance code 29 (24577) after 40000 bytes", fixed_block_match(40000, 257, 29, 0, 13, 3), 40004, true, true},
        {"distance code 30 after 40000 bytes", fixed_block_match(40000, 257, 30, 0, 13, 3), 40004, false, true},
        {"distance code 31 after 40000 bytes", fixed_block_match(40000, 257, 31, 0, 13, 3), 40004, false, true},
        {"dynamic block, HLIT 286", dynamic_block_hlit(29), 1, true, true},
        {"dynamic block, HLIT 287", dynamic_block_hlit(30), 1, false, true},
        {"dynamic block, HLIT 288", dynamic_block_hlit(31), 1, false, true},
        {"dynamic block, code lengths end exactly", dynamic_block_repeat_overrun(0), 1, true, true},
        {"dynamic block, a repeat runs 10 lengths past the end", dynamic_block_repeat_overrun(10), 1, false, true},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(zlib_inflates(r.stream, r.size), r.valid) << r.what << " (zlib itself)";
        EXPECT_EQ(library_inflates(r.stream, r.size), libdeflate ? r.libdeflate_inflates : r.valid)
            << r.what << (libdeflate ? " (this build: libdeflate)" : " (this build: zlib)");
    }
}

// ---------------------------------------------------------------------------
// The header the entry reader gives, and whether the entry was whole.

TEST(ReadFdataEntryHead, GivesTheHeaderAndWhetherTheEntryIsWhole) {
    const bytes content = to_bytes("0123456789");
    const bytes metadata = to_bytes("meta");
    const bytes stored = header(48 + metadata.size() + content.size(), content.size(), content.size(), 0xabcd, 0x77) + metadata + content;
    const bytes payload = chunk(zlib_stream(text_of(300, 2)));
    const bytes compressed = compressed_entry(payload, 300);
    // entry_size claims 8 bytes more than the file holds, though the chunk is whole.
    const bytes claims_more = header(48 + payload.size() + 8, payload.size() + 8, 300) + payload;
    struct row {
        const char* what;
        bytes package;
        std::uint64_t entry_size;
        std::uint64_t metadata_size;
        bool whole;
    };
    const std::vector<row> rows = {
        {"a stored entry", make_package({stored}), stored.size(), 4, true},
        {"a stored entry followed by another", make_package({stored, stored}), stored.size(), 4, true},
        {"cut short in its content", make_package({bytes(stored.begin(), stored.end() - 1)}), stored.size(), 4, false},
        {"cut short in its metadata", make_package({bytes(stored.begin(), stored.begin() + 50)}), stored.size(), 4, false},
        {"the header alone, entry_size 48", make_package({header(48, 0, 0)}), 48, 0, true},
        {"a compressed entry", make_package({compressed}), compressed.size(), 0, true},
        {"a compressed entry whose entry_size passes the end", make_package({claims_more}), claims_more.size() + 8, 0, false},
    };
    for (const auto& r : rows) {
        const memory_source source(r.package, package_name);
        const fdata_entry_head head = read_fdata_entry_head(source, 16);
        EXPECT_EQ(head.offset, 16u) << r.what;
        EXPECT_EQ(head.header.entry_size, r.entry_size) << r.what;
        EXPECT_EQ(head.layout.metadata_size, r.metadata_size) << r.what;
        EXPECT_EQ(head.whole, r.whole) << r.what;
        // The reader that holds the content gives the same header and wholeness.
        const fdata_file read_whole = read_fdata_entry(source, 16);
        EXPECT_EQ(read_whole.header.entry_size, r.entry_size) << r.what;
        EXPECT_EQ(read_whole.header.cmp_size(), head.header.cmp_size()) << r.what;
        EXPECT_EQ(read_whole.header.name_hash, head.header.name_hash) << r.what;
        EXPECT_EQ(read_whole.whole, r.whole) << r.what;
        // The streaming reader too, where it reads the entry (it refuses a
        // stored entry cut short).
        if (r.whole || head.header.cmp_size() != head.header.unc_size()) {
            memory_sink out;
            const fdata_entry_read streamed = read_fdata_entry_to(source, head, out);
            EXPECT_EQ(streamed.whole, r.whole) << r.what;
            EXPECT_EQ(streamed.header.tkid_hash, head.header.tkid_hash) << r.what;
            EXPECT_EQ(out.data(), read_whole.unc_data) << r.what;
        }
    }
    const bytes stored_package = make_package({stored});
    const memory_source stored_source(stored_package, package_name);
    const fdata_entry_head head = read_fdata_entry_head(stored_source, 16);
    EXPECT_EQ(head.header.name_hash, 0xabcdu);
    EXPECT_EQ(head.header.tkid_hash, 0x77u);
    EXPECT_EQ(head.header.unc_size(), content.size());
}

// An entry's metadata bytes read alone: those the readers give, refused
// where the end of the file cuts them short, whatever the content does.
TEST(ReadFdataEntryMetadata, GivesTheReadersBytesOrRefusesThemCutShort) {
    const bytes content = to_bytes("0123456789");
    const bytes metadata = to_bytes("meta");
    const bytes stored = header(48 + metadata.size() + content.size(), content.size(), content.size()) + metadata + content;
    const bytes payload = chunk(zlib_stream(text_of(300, 2)));
    struct row {
        const char* what;
        bytes entry;
        bytes expected;
        std::string refusal;  // empty: read
    };
    const std::vector<row> rows = {
        {"a stored entry", stored, metadata, ""},
        {"a compressed entry", compressed_entry(payload, 300, to_bytes("zmeta")), to_bytes("zmeta"), ""},
        {"no metadata", header(48 + 3, 3, 3) + to_bytes("abc"), {}, ""},
        {"the content cut short, the metadata whole", bytes(stored.begin(), stored.end() - 6), metadata, ""},
        {"the metadata cut short", bytes(stored.begin(), stored.begin() + 50), {},
         at16 + ": metadata cut short by the end of the file (2 of 4 metadata bytes)"},
        {"the header alone", bytes(stored.begin(), stored.begin() + 48), {},
         at16 + ": metadata cut short by the end of the file (0 of 4 metadata bytes)"},
    };
    for (const auto& r : rows) {
        const bytes package = make_package({r.entry});
        const memory_source source(package, package_name);
        const fdata_entry_head head = read_fdata_entry_head(source, 16);
        if (r.refusal.empty()) {
            EXPECT_EQ(read_fdata_entry_metadata(source, head), r.expected) << r.what;
            EXPECT_EQ(read_fdata_entry(source, 16).f_metadata, r.expected) << r.what;
        } else {
            EXPECT_EQ(error_of([&] { read_fdata_entry_metadata(source, head); }), r.refusal) << r.what;
        }
    }
}

TEST(ReadFdataEntryHead, RefusesWhatTheReaderRefuses) {
    const bytes package = make_package({header(48, 0, 0)});
    const memory_source source(package, package_name);
    EXPECT_THAT(error_of([&] { read_fdata_entry_head(source, 20); }), HasSubstr(": expected \"IDRK0000\", found"));
    EXPECT_THAT(error_of([&] { read_fdata_entry_head(source, package.size()); }),
                HasSubstr("only 0 bytes before the end of the file"));
    const bytes whole_header = header(48, 0, 0);
    const bytes cut = make_package({bytes(whole_header.begin(), whole_header.begin() + 20)});
    const memory_source cut_source(cut, package_name);
    EXPECT_THAT(error_of([&] { read_fdata_entry_head(cut_source, 16); }), HasSubstr("header cut short by the end of the file (20 of 48 bytes)"));
    const bytes negative = make_package({header(50, 10, 10)});
    const memory_source negative_source(negative, package_name);
    EXPECT_THAT(error_of([&] { read_fdata_entry_head(negative_source, 16); }), HasSubstr("metadata length would be negative"));
}
