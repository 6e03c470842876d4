// The file layer from several threads: packages written into one folder by
// two threads at once, and a large file whose helper threads could not be
// started.
#include "files/file_system.hpp"
#include "threads/worker.hpp"
#include "test_util.hpp"

#include <gtest/gtest.h>

#include <zorva_mod_lib/zorva_mod_lib.hpp>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace zorva {
namespace {

using test::read_file;
using test::temp_folder;

// A package of one entry whose content is `size` bytes made from `seed`.
bytes make_package(std::uint32_t seed, std::size_t size) {
    bytes content(size);
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<std::uint8_t>((i * 2654435761u + seed) >> 11);
    return append_to_fdata({}, content, test::make_metadata(seed, 7));
}

TEST(Threads, TwoThreadsWritePackagesIntoOneFolderAtOnce) {
    // Each thread writes two packages of its own, again and again, in sizes
    // from a few bytes to past the size where a background writer starts.
    // (Two writers of one name at once are not supported: each removes the
    // other's temporary file as one left by an interrupted run.)
    temp_folder dir;
    constexpr int rounds = 150;
    const auto hash_of = [](std::uint32_t thread, int which) { return std::int64_t{0x100} * (which + 1) + thread; };
    std::vector<bytes> last[2][2];
    const auto run = [&](std::uint32_t thread) {
        for (int round = 0; round < rounds; ++round) {
            for (int which = 0; which < 2; ++which) {
                const std::size_t size = (round % 5 == 4) ? (std::size_t{3} << 19) + round : 1 + round * 97 + which;
                last[thread][which].push_back(make_package(thread * 1000 + round * 2 + which, size));
                write_fdata(last[thread][which].back(), hash_of(thread, which), dir.path());
                // Complete once write_fdata returns, whatever the other thread does.
                if (read_file(dir / make_fdata_filename(hash_of(thread, which))) != last[thread][which].back()) {
                    ADD_FAILURE() << "thread " << thread << ", round " << round << ": a package is not what it wrote";
                    return;
                }
            }
        }
    };
    const auto guarded = [&](std::uint32_t thread) {
        try {
            run(thread);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "thread " << thread << ": " << e.what();
        }
    };
    std::thread other(guarded, 1);
    guarded(0);
    other.join();

    std::vector<std::string> expected;
    for (std::uint32_t t = 0; t < 2; ++t) {
        for (int which = 0; which < 2; ++which) {
            EXPECT_EQ(read_file(dir / make_fdata_filename(hash_of(t, which))), last[t][which].back());
            expected.push_back(make_fdata_filename(hash_of(t, which)).string());
        }
    }
    // Nothing else is left: no temporary file of either thread.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
}

TEST(Threads, TemporaryTagsDifferAcrossThreads) {
    // Tags drawn on eight threads at once: eight times 2000 draws of 32 bits
    // repeat one by chance with a probability of about 0.3%; threads that
    // shared a generator's sequence would repeat thousands.
    constexpr int threads = 8;
    constexpr int draws = 2000;
    std::vector<std::vector<std::string>> tags(threads);
    {
        std::vector<std::thread> running;
        for (int t = 0; t < threads; ++t)
            running.emplace_back([&tags, t] {
                for (int i = 0; i < draws; ++i) tags[t].push_back(files::temporary_tag());
            });
        for (auto& thread : running) thread.join();
    }
    std::vector<std::string> all;
    for (const auto& some : tags) all.insert(all.end(), some.begin(), some.end());
    for (const auto& tag : all) ASSERT_EQ(tag.size(), 8u) << tag;
    std::sort(all.begin(), all.end());
    const auto repeated = static_cast<std::size_t>(all.end() - std::unique(all.begin(), all.end()));
    EXPECT_LE(repeated, 2u);
}

TEST(Threads, ALargeFileIsWholeWhetherOrNotItsThreadsCouldStart) {
    // 20 MiB in pieces of 64 KiB: past 1 MiB a background writer starts, and
    // on POSIX an early flusher at 8 MiB (on the writer's thread). The first
    // start, then the second, is refused.
    bytes data(std::size_t{20} << 20);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 16));
#if defined(_WIN32)
    const int most_starts = 1;  // no early flusher on Windows
#else
    const int most_starts = 2;
#endif
    for (int refused = 0; refused <= most_starts; ++refused) {
        SCOPED_TRACE("refused start: " + std::to_string(refused));
        temp_folder dir;
        detail::start_fault_countdown.store(refused);
        {
            files::atomic_file file(dir / "large.bin");
            for (std::size_t at = 0; at < data.size(); at += std::size_t{64} << 10)
                file.write(byte_view(data).subspan(at, std::size_t{64} << 10));
            file.replace();
        }
        const int left = detail::start_fault_countdown.exchange(0);
        EXPECT_EQ(left, 0) << "the refused start was never made";
        EXPECT_TRUE(read_file(dir / "large.bin") == data);
    }
}

}  // namespace
}  // namespace zorva
