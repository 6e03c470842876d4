// The reused read window: what it shows is the source's bytes wherever the
// walk goes (block after block, across block ends, jumping), with the next
// block read ahead on another thread or not, and a source that fails is met
// where the walk needs the bytes that cannot be read, never earlier.
#include "coding/read_window.hpp"
#include "zorva_mod_lib/error.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>

using zorva::byte_view;
using zorva::detail::read_window;

// ---------------------------------------------------------------------------
// A gate for the next thread the test starts (Linux with the GNU C library:
// the test stands in front of its pthread_create and pthread_join). The
// thread is created, but its body waits until the thread that created it
// joins it: by then the creator has done everything it does before the join,
// whatever the scheduler does. That is an interleaving timing would give only
// now and then.
#if defined(__linux__) && defined(__GLIBC__)
#define ZORVA_TEST_THREAD_GATE 1
#include <dlfcn.h>
#include <pthread.h>

namespace thread_gate {

std::mutex mutex;
std::condition_variable opened;
bool armed = false;   // the next thread created waits at its start
bool waiting = false;  // a gated thread exists and has not been joined
bool open = false;     // its join has let it run
pthread_t gated{};

struct body_and_arg {
    void* (*body)(void*);
    void* arg;
};

void* wait_then_run(void* p) {
    const body_and_arg start = *static_cast<body_and_arg*>(p);
    delete static_cast<body_and_arg*>(p);
    {
        std::unique_lock lock(mutex);
        opened.wait(lock, [] { return open; });
    }
    return start.body(start.arg);
}

template <class F>
F next_definition(const char* name) {
    void* const found = dlsym(RTLD_NEXT, name);
    if (!found) std::abort();
    F f;
    static_assert(sizeof f == sizeof found);
    std::memcpy(&f, &found, sizeof f);
    return f;
}

// Makes the next thread created wait for its join.
void arm() {
    std::lock_guard lock(mutex);
    armed = true;
    waiting = false;
    open = false;
}

}  // namespace thread_gate

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*body)(void*),
                              void* arg) noexcept {
    using create_fn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto real = thread_gate::next_definition<create_fn>("pthread_create");
    std::unique_lock lock(thread_gate::mutex);
    if (!thread_gate::armed) {
        lock.unlock();
        return real(thread, attr, body, arg);
    }
    thread_gate::armed = false;
    auto* const start = new thread_gate::body_and_arg{body, arg};
    const int result = real(thread, attr, thread_gate::wait_then_run, start);
    if (result != 0) {
        delete start;
        return result;
    }
    thread_gate::gated = *thread;
    thread_gate::waiting = true;
    return 0;
}

extern "C" int pthread_join(pthread_t thread, void** value) {
    using join_fn = int (*)(pthread_t, void**);
    static const auto real = thread_gate::next_definition<join_fn>("pthread_join");
    {
        std::lock_guard lock(thread_gate::mutex);
        if (thread_gate::waiting && pthread_equal(thread, thread_gate::gated)) {
            thread_gate::waiting = false;
            thread_gate::open = true;
            thread_gate::opened.notify_all();
        }
    }
    return real(thread, value);
}
#endif

namespace {

// Byte i of the source is a hash of i, so that any misplaced byte shows.
std::uint8_t byte_at(std::uint64_t i) { return static_cast<std::uint8_t>((i * 2654435761u) >> 13); }

// A source of `size` such bytes whose reads fail where they touch the bytes
// from `fail_from` up to `fail_to`. It records where each read started, and
// lets a test wait until a read has been made.
class pattern_source final : public zorva::byte_source {
public:
    pattern_source(std::uint64_t size, std::uint64_t fail_from = ~std::uint64_t{0},
                   std::uint64_t fail_to = ~std::uint64_t{0})
        : size_(size), fail_from_(fail_from), fail_to_(fail_to) {}
    std::uint64_t size() const override { return size_; }
    std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> into) const override {
        ++reads;
        {
            std::lock_guard lock(offsets_mutex_);
            offsets_.push_back(offset);
        }
        offsets_changed_.notify_all();
        if (offset >= size_) return 0;
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), size_ - offset));
        if (offset + n > fail_from_ && offset < fail_to_)
            throw zorva::error(zorva::error_kind::io, "pattern: cannot read at offset " + std::to_string(offset));
        for (std::size_t i = 0; i < n; ++i) into[i] = byte_at(offset + i);
        return n;
    }
    std::string name() const override { return "pattern"; }
    mutable std::atomic<int> reads{0};
    // Where each read started, in the order they were made.
    std::vector<std::uint64_t> offsets() const {
        std::lock_guard lock(offsets_mutex_);
        return offsets_;
    }
    // Waits until a read starting at `offset` has been asked of the source;
    // false when none comes within a minute (the window never asks for it).
    bool wait_for_read_at(std::uint64_t offset) const {
        std::unique_lock lock(offsets_mutex_);
        return offsets_changed_.wait_for(lock, std::chrono::minutes(1), [&] {
            return std::find(offsets_.begin(), offsets_.end(), offset) != offsets_.end();
        });
    }

private:
    mutable std::mutex offsets_mutex_;
    mutable std::condition_variable offsets_changed_;
    mutable std::vector<std::uint64_t> offsets_;
    std::uint64_t size_;
    std::uint64_t fail_from_;
    std::uint64_t fail_to_;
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
    // Blocks of 4096 bytes; reads that touch [12388, 12404) fail. With read
    // ahead, the read of block 3 is asked for as the walk enters block 2;
    // the walk waits until the source has been asked for it (so its failure
    // is already in the reader) before it goes on through block 2.
    constexpr std::size_t capacity = 4096;
    constexpr std::uint64_t fail_from = 3 * capacity + 100;
    struct row {
        const char* note;
        bool read_ahead;
        std::uint64_t then_at;  // where the walk goes after block 2
        bool fails;
    };
    const row rows[] = {
        {"reading on demand, into the failing bytes", false, fail_from, true},
        {"reading ahead, into the failing bytes", true, fail_from, true},
        {"reading on demand, jumping past them", false, 6 * capacity, false},
        {"reading ahead, jumping past them: the failed read ahead is never needed", true, 6 * capacity, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.note);
        const pattern_source source(10 * capacity, fail_from, fail_from + 16);
        read_window window(source, capacity, capacity, r.read_ahead);
        // Up to the block before the failing one, every byte shows, although
        // the read of the block after it has already failed on the other thread.
        std::uint64_t pos = 0;
        for (; pos + 64 <= 3 * capacity; pos += 64) {
            ASSERT_EQ(check_view(window.view(pos, 64), pos, 64, source.size()), "");
            if (r.read_ahead && pos == 2 * capacity) {
                ASSERT_TRUE(source.wait_for_read_at(3 * capacity)) << "block 3 was never read ahead";
            }
        }
        if (r.fails) {
            EXPECT_THAT([&] { window.view(r.then_at, 16); },
                        testing::ThrowsMessage<zorva::error>(testing::HasSubstr("pattern: cannot read at offset")));
        } else {
            EXPECT_EQ(check_view(window.view(r.then_at, 16), r.then_at, 16, source.size()), "");
        }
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

TEST(ReadWindow, AReadAskedForIsMadeWhenTheWindowGoesAwayFirst) {
    // A read ahead that was asked for is made even when the window goes away
    // before the reader's thread has taken it up: runs count their file
    // operations, and each run must make the same ones whatever the timing.
    // The reader's thread is held at its start until the window's end joins
    // it, so it finds the read asked for and the stop both waiting.
#ifndef ZORVA_TEST_THREAD_GATE
    GTEST_SKIP() << "the thread gate stands in front of the GNU C library's pthread functions";
#else
    constexpr std::size_t capacity = 4096;
    const pattern_source source(8 * capacity);
    thread_gate::arm();
    {
        read_window window(source, capacity, capacity, true);
        // Block 0 is read on this thread, and blocks 1 and 2 asked for
        // ahead: block 1 of the held thread, block 2 of a free one.
        ASSERT_EQ(check_view(window.view(0, 100), 0, 100, source.size()), "");
        const auto so_far = source.offsets();
        EXPECT_EQ(std::count(so_far.begin(), so_far.end(), capacity), 0) << "the held thread read";
        std::lock_guard lock(thread_gate::mutex);
        ASSERT_TRUE(thread_gate::waiting) << "the window started no thread, or not through the gate";
    }
    {
        std::lock_guard lock(thread_gate::mutex);
        EXPECT_TRUE(thread_gate::open) << "the thread was not joined";
        thread_gate::armed = false;
    }
    auto offsets = source.offsets();
    std::sort(offsets.begin(), offsets.end());
    EXPECT_EQ(offsets, (std::vector<std::uint64_t>{0, capacity, 2 * capacity}));
#endif
}

// The fingerprint a window takes of the bytes its walk reads is the whole
// source's, as a plain read from start to end gives it: whether the walk reads
// in order, reads ahead, jumps (the bytes jumped over are read for it), goes
// back, or stops early (the rest is read at the end or on a thread of its own).
TEST(ReadWindow, FingerprintsTheWholeSourceWhateverTheWalk) {
    constexpr std::size_t capacity = 4096;
    const std::uint64_t sizes[] = {0, 1, 100, capacity - 1, capacity, capacity + 1, 10 * capacity + 7};
    const char* const walks[] = {"in order",        "with jumps",           "going back",
                                 "stopping early",  "stopping early, the rest aside", "none"};
    for (const std::uint64_t size : sizes) {
        zorva::bytes all(size);
        for (std::uint64_t i = 0; i < size; ++i) all[i] = byte_at(i);
        const zorva::file_fingerprint expected = zorva::detail::fingerprint_of(all);
        for (const bool read_ahead : {false, true}) {
            for (const std::string walk : walks) {
                SCOPED_TRACE(std::to_string(size) + " bytes, " + walk + (read_ahead ? ", reading ahead" : ""));
                const pattern_source source(size);
                read_window window(source, capacity, 512, read_ahead);
                window.fingerprint_as_read();
                std::mt19937 random(11);
                const std::uint64_t stop = walk.starts_with("stopping early") ? size / 3 : size;
                for (std::uint64_t pos = 0; walk != "none" && pos < stop;) {
                    const std::size_t n = 1 + random() % 700;
                    ASSERT_EQ(check_view(window.view(pos, n), pos, n, size), "");
                    if (walk == "going back" && random() % 8 == 0) {
                        const std::uint64_t back = pos - std::min<std::uint64_t>(pos, random() % (3 * capacity));
                        ASSERT_EQ(check_view(window.view(back, 48), back, 48, size), "");
                    }
                    pos += walk == "with jumps" && random() % 4 == 0 ? n + random() % (3 * capacity) : n;
                }
                if (walk == "stopping early, the rest aside") window.fingerprint_rest_aside();
                EXPECT_EQ(window.finish_fingerprint(), expected);
            }
        }
    }
}

// Walked in order with the fingerprint taken, each block is still read once.
TEST(ReadWindow, FingerprintingReadsEachBlockOnceWhenWalkedInOrder) {
    constexpr std::size_t capacity = 4096;
    const pattern_source source(64 * capacity + 10);
    {
        read_window window(source, capacity, capacity, true);
        window.fingerprint_as_read();
        for (std::uint64_t pos = 0; pos < source.size(); pos += 100) window.view(pos, 100);
        (void)window.finish_fingerprint();
    }
    EXPECT_EQ(source.reads.load(), 65);
}

// Bytes that cannot be read fail the fingerprint, also when the walk never
// needed them, and also when they are read on the thread of the rest.
TEST(ReadWindow, AFingerprintOfBytesThatCannotBeReadFails) {
    constexpr std::size_t capacity = 4096;
    for (const bool aside : {false, true}) {
        SCOPED_TRACE(aside ? "the rest aside" : "the rest at the end");
        const pattern_source source(10 * capacity, 8 * capacity, 8 * capacity + 16);
        read_window window(source, capacity, capacity, true);
        window.fingerprint_as_read();
        ASSERT_EQ(check_view(window.view(0, 100), 0, 100, source.size()), "");
        if (aside) window.fingerprint_rest_aside();
        EXPECT_THAT([&] { (void)window.finish_fingerprint(); },
                    testing::ThrowsMessage<zorva::error>(testing::HasSubstr("pattern: cannot read at offset")));
    }
}
