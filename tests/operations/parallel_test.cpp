// Work shared with the other cores: every piece is done once, whatever
// threads could be had, and a thread start that fails does not end the process.
#include "operations/parallel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zorva::detail {
namespace {

void expect_each_done_once(const std::vector<std::atomic<int>>& done) {
    for (std::size_t i = 0; i < done.size(); ++i) EXPECT_EQ(done[i].load(), 1) << "piece " << i;
}

TEST(Parallel, DoesEveryPieceOnceAndKeepsFailuresByIndex) {
    constexpr std::size_t count = 1000;
    std::vector<std::atomic<int>> done(count);
    std::vector<std::exception_ptr> failures;
    for_each_index_in_parallel(count, failures, [&](std::size_t i) {
        done[i].fetch_add(1);
        if (i % 7 == 3) throw std::runtime_error("piece " + std::to_string(i));
    });
    expect_each_done_once(done);
    ASSERT_EQ(failures.size(), count);
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(failures[i] != nullptr, i % 7 == 3) << "piece " << i;
}

TEST(Parallel, AHelperThatCannotStartLeavesItsShareToTheCaller) {
    // Each start in turn fails, with each kind of failure a start can meet.
    // Helpers are one fewer than the cores, three at most.
    const int helpers = static_cast<int>(std::min(3u, std::max(1u, std::thread::hardware_concurrency()) - 1));
    if (helpers == 0) GTEST_SKIP() << "one core: no helper is ever started";
    for (const bool bad_alloc : {false, true}) {
        for (int nth = 1; nth <= helpers; ++nth) {
            SCOPED_TRACE(std::string(bad_alloc ? "std::bad_alloc" : "std::system_error") + " at start " +
                         std::to_string(nth));
            start_fault_is_bad_alloc.store(bad_alloc);
            start_fault_countdown.store(nth);
            constexpr std::size_t count = 200;
            std::vector<std::atomic<int>> done(count);
            std::vector<std::exception_ptr> failures;
            for_each_index_in_parallel(count, failures, [&](std::size_t i) { done[i].fetch_add(1); }, 3);
            EXPECT_EQ(start_fault_countdown.load(), 0) << "the failing start was never made";
            start_fault_countdown.store(0);
            start_fault_is_bad_alloc.store(false);
            expect_each_done_once(done);
            for (const auto& failure : failures) EXPECT_EQ(failure, nullptr);
        }
    }
}

}  // namespace
}  // namespace zorva::detail
