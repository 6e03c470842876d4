// The library's one way of starting a thread: a worker is always joined, a
// start the system refuses returns false instead of ending the process, and
// what a body throws reaches the owner at the join.
#include "threads/worker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

namespace zorva::detail {
namespace {

// Makes the n-th start from now fail, as the system would refuse it, for
// the test's length.
class failing_start {
public:
    failing_start(int nth, bool bad_alloc) {
        start_fault_is_bad_alloc.store(bad_alloc);
        start_fault_countdown.store(nth);
    }
    ~failing_start() {
        start_fault_countdown.store(0);
        start_fault_is_bad_alloc.store(false);
    }
    failing_start(const failing_start&) = delete;
    failing_start& operator=(const failing_start&) = delete;
};

TEST(Worker, RunsTheBodyAndIsJoined) {
    std::atomic<int> ran{0};
    {
        worker w;
        ASSERT_TRUE(w.start([&] { ran.fetch_add(1); }));
        EXPECT_TRUE(w.running());
        EXPECT_EQ(w.join(), nullptr);
        EXPECT_FALSE(w.running());
        EXPECT_EQ(ran.load(), 1);
    }
    {
        worker w;
        ASSERT_TRUE(w.start([&] { ran.fetch_add(1); }));
    }  // the destructor joins
    EXPECT_EQ(ran.load(), 2);
}

TEST(Worker, HandsWhatTheBodyThrewToTheOwner) {
    worker w;
    ASSERT_TRUE(w.start([] { throw std::runtime_error("from the worker"); }));
    const std::exception_ptr failure = w.join();
    ASSERT_NE(failure, nullptr);
    try {
        std::rethrow_exception(failure);
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "from the worker");
    }
    EXPECT_EQ(w.join(), nullptr);  // given once
}

TEST(Worker, AStartTheSystemRefusesRunsNothing) {
    for (const bool bad_alloc : {false, true}) {
        SCOPED_TRACE(bad_alloc ? "std::bad_alloc" : "std::system_error");
        failing_start fault(1, bad_alloc);
        std::atomic<bool> ran{false};
        worker w;
        EXPECT_FALSE(w.start([&] { ran = true; }));
        EXPECT_FALSE(w.running());
        EXPECT_EQ(w.join(), nullptr);
        EXPECT_FALSE(ran.load());
        // The fault was one start: the next one runs.
        EXPECT_TRUE(w.start([&] { ran = true; }));
        EXPECT_EQ(w.join(), nullptr);
        EXPECT_TRUE(ran.load());
    }
}

TEST(WorkerCrew, StopsAtTheFirstRefusedStartAndJoinsThoseThatRan) {
    for (const bool bad_alloc : {false, true}) {
        SCOPED_TRACE(bad_alloc ? "std::bad_alloc" : "std::system_error");
        failing_start fault(3, bad_alloc);  // the third start
        std::atomic<int> ran{0};
        {
            worker_crew crew;
            EXPECT_EQ(crew.start(5, [&] { ran.fetch_add(1); }), 2u);
            EXPECT_EQ(crew.join(), nullptr);
            EXPECT_EQ(ran.load(), 2);
        }
        EXPECT_EQ(ran.load(), 2);
    }
}

TEST(WorkerCrew, GivesTheFirstFailureAfterJoiningAll) {
    std::atomic<int> ended{0};
    std::atomic<int> order{0};
    worker_crew crew;
    ASSERT_EQ(crew.start(3,
                         [&] {
                             const int mine = order.fetch_add(1);
                             ended.fetch_add(1);
                             if (mine == 1) throw std::runtime_error("one of three");
                         }),
              3u);
    const auto failure = crew.join();
    EXPECT_EQ(ended.load(), 3);
    ASSERT_NE(failure, nullptr);
    EXPECT_THROW(std::rethrow_exception(failure), std::runtime_error);
}

}  // namespace
}  // namespace zorva::detail
