// Package index: numbering of new records and the rewrite from the backup.
#include "test_util.hpp"

using namespace zorva;
using zorva::detail::rewrite_rdx;
using namespace zorva::test;
using testing::HasSubstr;

namespace {

struct rdx_result {
    bytes out;
    std::vector<int> numbers;
};

rdx_result rewrite(const bytes& backup, std::vector<std::int64_t> hashes) {
    memory_sink sink;
    auto numbers = rewrite_rdx(backup, hashes, sink, "root.rdx.original");
    return {sink.data(), numbers};
}

}  // namespace

TEST(RewriteRdx, NumbersOnFromTheLastRecord) {
    struct row {
        const char* why;
        bytes backup;
        std::vector<std::int64_t> hashes;
        std::vector<int> numbers;
    };
    const row rows[] = {
        {"last record 41, three hashes", make_rdx({{3, 9}, {41, 10}}), {0x11, 0x22, 0xffffffff}, {42, 43, 44}},
        {"the last record counts, not the largest", make_rdx({{90, 9}, {5, 10}}), {1}, {6}},
        {"ff ff continues with 0", make_rdx({{-1, 9}}), {7}, {0}},
        {"the same hash twice gets two records", make_rdx({{1, 9}}), {7, 7}, {2, 3}},
        {"an empty list", make_rdx({{1, 9}}), {}, {}},
        {"no record and no hash", {}, {}, {}},
        {"up to 32767", make_rdx({{32766, 9}}), {4}, {32767}},
    };
    for (const auto& r : rows) {
        auto [out, numbers] = rewrite(r.backup, r.hashes);
        EXPECT_EQ(numbers, r.numbers) << r.why;
        ASSERT_EQ(out.size(), r.backup.size() + 8 * r.hashes.size()) << r.why;
        EXPECT_TRUE(std::equal(r.backup.begin(), r.backup.end(), out.begin())) << r.why;
        for (std::size_t i = 0; i < r.hashes.size(); ++i) {
            const std::size_t at = r.backup.size() + 8 * i;
            EXPECT_EQ(static_cast<std::int16_t>(out[at] | (out[at + 1] << 8)), r.numbers[i]) << r.why;
            EXPECT_EQ(out[at + 2], 0xff) << r.why;
            EXPECT_EQ(out[at + 3], 0xff) << r.why;
            EXPECT_EQ(load_u32(out, at + 4), static_cast<std::uint32_t>(r.hashes[i])) << r.why;
        }
    }
}

TEST(RewriteRdx, RefusesBeforeWritingAnything) {
    struct row {
        const char* why;
        bytes backup;
        std::vector<std::int64_t> hashes;
        const char* message;
    };
    bytes ragged = make_rdx({{1, 9}});
    ragged.push_back(0);
    const row rows[] = {
        {"32766 and two hashes", make_rdx({{32766, 9}}), {1, 2}, "package number 32768 (mod 2) is beyond 32767"},
        {"hash above u32", make_rdx({{1, 9}}), {4294967296}, "package hash 4294967296 (mod 1) is outside"},
        {"negative hash", make_rdx({{1, 9}}), {-1}, "package hash -1 (mod 1) is outside"},
        {"length not a multiple of 8", ragged, {}, "length 9 is not a multiple of the 8-byte record"},
        {"no record to number on from", {}, {5}, "holds no record"},
    };
    for (const auto& r : rows) {
        memory_sink sink;
        EXPECT_THAT(error_of([&] { rewrite_rdx(r.backup, r.hashes, sink, "root.rdx.original"); }),
                    HasSubstr("root.rdx.original: " + std::string(r.message)))
            << r.why;
        EXPECT_TRUE(sink.data().empty()) << r.why;
    }
}

TEST(AppendRdx, RewritesTheFileFromItsBackup) {
    temp_folder dir;
    const auto rdx = dir / "root.rdx";
    const auto original = make_rdx({{0, 100}, {1, 200}});
    write_file(rdx, original);

    std::vector<std::int64_t> two{0xaaaa, 0xbbbb};
    EXPECT_EQ(append_rdx(two, rdx), (std::vector<int>{2, 3}));
    EXPECT_EQ(read_file(dir / "root.rdx.original"), original);
    EXPECT_EQ(read_file(rdx), make_rdx({{0, 100}, {1, 200}, {2, 0xaaaa}, {3, 0xbbbb}}));

    // The next call starts from the backup again, so the numbers repeat.
    std::vector<std::int64_t> one{0xcccc};
    EXPECT_EQ(append_rdx(one, rdx), (std::vector<int>{2}));
    EXPECT_EQ(read_file(rdx), make_rdx({{0, 100}, {1, 200}, {2, 0xcccc}}));

    // A failing call leaves the file as it was.
    std::vector<std::int64_t> bad{1, -5};
    EXPECT_THAT(error_of([&] { append_rdx(bad, rdx); }), HasSubstr("package hash -5"));
    EXPECT_EQ(read_file(rdx), make_rdx({{0, 100}, {1, 200}, {2, 0xcccc}}));
}

// The package of a number: the first record that holds it; a tail shorter
// than a record is not read.
TEST(FindRdxPackageHash, TakesTheFirstRecordOfTheNumber) {
    bytes index = make_rdx({{0, 0x1111}, {5, 0x5555}, {5, 0x6666}, {-1, 0xffff}});
    index.insert(index.end(), {7, 0, 0xff, 0xff});  // a cut-short record numbered 7
    const std::vector<std::pair<int, std::optional<std::uint32_t>>> cases = {
        {0, 0x1111},         // the first record
        {5, 0x5555},         // the first of two
        {-1, 0xffff},        // a negative number as stored
        {7, std::nullopt},   // only in the cut-short tail
        {3, std::nullopt},   // no record
    };
    for (const auto& [number, hash] : cases) EXPECT_EQ(find_rdx_package_hash(index, number), hash) << number;
}

// The walk gives every record with its offset, across the pieces it reads
// the file in, and refuses a file that is not whole records before giving any.
TEST(WalkPackageIndex, GivesEveryRecordWithItsOffset) {
    std::vector<std::pair<int, std::uint32_t>> records;
    // More records than one piece of the walk holds (1 MiB).
    for (int i = 0; i < 200'000; ++i) records.emplace_back(i % 32768, static_cast<std::uint32_t>(i * 7));
    const bytes index = make_rdx(records);
    const memory_source source(index, "root.rdx");
    std::size_t seen = 0;
    bool in_order = true;
    walk_package_index(source, [&](std::uint64_t offset, const rdx_record& record) {
        in_order = in_order && seen < records.size() && offset == seen * 8 && record.number == records[seen].first &&
                   record.fdata_hash == records[seen].second && record.marker == -1;
        ++seen;
    });
    EXPECT_EQ(seen, records.size());
    EXPECT_TRUE(in_order);

    const bytes empty;
    walk_package_index(memory_source(empty, "root.rdx"), [](std::uint64_t, const rdx_record&) { ADD_FAILURE(); });

    bytes cut = make_rdx({{0, 1}, {1, 2}});
    cut.push_back(7);
    EXPECT_EQ(error_of([&] {
                  walk_package_index(memory_source(cut, "root.rdx"), [](std::uint64_t, const rdx_record&) { ADD_FAILURE(); });
              }),
              "root.rdx: length 17 is not a multiple of the 8-byte record");
}

// The whole records of an index, and whether a size is whole records.
TEST(WholeRdxRecords, CutsATailShorterThanARecord) {
    const struct {
        std::size_t size;
        std::size_t whole;
    } cases[] = {{0, 0}, {7, 0}, {8, 8}, {15, 8}, {16, 16}, {23, 16}};
    const bytes index(32, 0xab);
    for (const auto& c : cases) {
        EXPECT_EQ(whole_rdx_records(byte_view(index).first(c.size)).size(), c.whole) << c.size;
        EXPECT_EQ(holds_whole_rdx_records(c.size), c.size == c.whole) << c.size;
    }
}
