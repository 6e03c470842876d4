// The reused read window: what it shows is the source's bytes wherever the
// walk goes (block after block, across block ends, jumping), with the next
// block read ahead on another thread or not, and a source that fails is met
// where the walk needs the bytes that cannot be read, never earlier.
#include "coding/read_window.hpp"
#include "zorva_mod_lib/error.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>

using zorva::byte_view;
using zorva::detail::read_window;

namespace {

// Byte i of the source is a hash of i, so that any misplaced byte shows.
std::uint8_t byte_at(std::uint64_t i) { return static_cast<std::uint8_t>((i * 2654435761u) >> 13); }

// A source of `size` such bytes whose reads fail from `fail_from` on.
class pattern_source final : public zorva::byte_source {
public:
    pattern_source(std::uint64_t size, std::uint64_t fail_from = ~std::uint64_t{0})
        : size_(size), fail_from_(fail_from) {}
    std::uint64_t size() const override { return size_; }
    std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> into) const override {
        ++reads;
        if (offset >= size_) return 0;
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), size_ - offset));
        if (offset + n > fail_from_)
            throw zorva::error(zorva::error_kind::io, "pattern: cannot read at offset " + std::to_string(offset));
        for (std::size_t i = 0; i < n; ++i) into[i] = byte_at(offset + i);
        return n;
    }
    std::string name() const override { return "pattern"; }
    mutable std::atomic<int> reads{0};

private:
    std::uint64_t size_;
    std::uint64_t fail_from_;
};

// Where the view shows anything other than the source's bytes, or fewer
// than the source has there.
std::string check_view(byte_view got, std::uint64_t pos, std::size_t n, std::uint64_t size) {
    const auto expected = static_cast<std::size_t>(std::min<std::uint64_t>(n, size - std::min(pos, size)));
    if (got.size() != expected)
        return "at " + std::to_string(pos) + ": " + std::to_string(got.size()) + " bytes, not " + std::to_string(expected);
    for (std::size_t i = 0; i < got.size(); ++i)
        if (got[i] != byte_at(pos + i)) return "at " + std::to_string(pos + i) + ": a wrong byte";
    return {};
}

}  // namespace

TEST(ReadWindow, ShowsTheSourceWhereverTheWalkGoes) {
    constexpr std::size_t capacity = 4096;
    constexpr std::uint64_t size = 300'000;
    for (const bool read_ahead : {false, true}) {
        for (const char* walk : {"entries one after another", "entries and jumps", "pieces to the window's end"}) {
            SCOPED_TRACE(std::string(walk) + (read_ahead ? ", reading ahead" : ""));
            const pattern_source source(size);
            read_window window(source, capacity, 512, read_ahead);
            std::mt19937 random(7);
            std::uint64_t pos = 0;
            while (pos < size) {
                if (std::string(walk) == "pieces to the window's end") {
                    const byte_view piece = window.view_from(pos);
                    ASSERT_FALSE(piece.empty());
                    ASSERT_EQ(check_view(piece, pos, piece.size(), size), "");
                    pos += piece.size();
                    continue;
                }
                // Entries of every length up to the capacity: many end in
                // the next block, some carry more than fits before it.
                const std::size_t n = 1 + random() % capacity;
                ASSERT_EQ(check_view(window.view(pos, n), pos, n, size), "");
                ASSERT_EQ(check_view(window.view(pos, 48), pos, 48, size), "");  // again: the window holds it
                pos += (std::string(walk) == "entries and jumps" && random() % 4 == 0) ? n + random() % 20'000 : n;
            }
            EXPECT_TRUE(window.view(size, 10).empty());
        }
    }
}

TEST(ReadWindow, AFailedReadIsMetWhereItsBytesAreNeeded) {
    constexpr std::size_t capacity = 4096;
    constexpr std::uint64_t fail_from = 3 * capacity + 100;
    for (const bool read_ahead : {false, true}) {
        SCOPED_TRACE(read_ahead ? "reading ahead" : "reading on demand");
        const pattern_source source(10 * capacity, fail_from);
        read_window window(source, capacity, capacity, read_ahead);
        // Up to the block before the failing one, every byte shows, although
        // the block after it may already have failed on the other thread.
        std::uint64_t pos = 0;
        for (; pos + 64 <= 3 * capacity; pos += 64) ASSERT_EQ(check_view(window.view(pos, 64), pos, 64, source.size()), "");
        EXPECT_THAT([&] { window.view(fail_from, 16); },
                    testing::ThrowsMessage<zorva::error>(testing::HasSubstr("pattern: cannot read at offset")));
    }
}

TEST(ReadWindow, ReadsEachBlockOnceWhenWalkedInOrder) {
    constexpr std::size_t capacity = 4096;
    const pattern_source source(64 * capacity + 10);
    {
        read_window window(source, capacity, capacity, true);
        for (std::uint64_t pos = 0; pos < source.size(); pos += 100) window.view(pos, 100);
    }
    // 65 blocks, each read once: where an entry crosses a block's end, the
    // bytes before the end are carried over to the block read ahead.
    EXPECT_EQ(source.reads.load(), 65);
}

TEST(ReadWindow, MakesTheSameReadsWhateverTheTimingOfItsThread) {
    // A read ahead that was asked for is made even when the window goes away
    // before the reader's thread has taken it up: runs count their file
    // operations, and each run must make the same ones.
    constexpr std::size_t capacity = 4096;
    int expected = -1;
    for (int attempt = 0; attempt < 200; ++attempt) {
        const pattern_source source(8 * capacity);
        {
            read_window window(source, capacity, capacity, true);
            for (std::uint64_t pos = 0; pos < capacity + 100; pos += 100) window.view(pos, 100);
        }
        if (expected < 0) expected = source.reads.load();
        ASSERT_EQ(source.reads.load(), expected) << "attempt " << attempt;
    }
}
