// The one way the library starts a thread, and the rules every such thread
// keeps. The read-ahead of a read window, the background writer and the
// early flusher of a large file, and the helpers that share a run's pieces
// of work all run on workers.
//
// Who owns what
// - A worker belongs to its owner: the thread that holds the object the
//   worker is part of. Only the owner calls start(), join() and the
//   destructor, never two threads at once and never the worker's own thread.
//   The owner may change (an atomic file passes from the thread that writes
//   it to its background writer's thread and back), but only at a point that
//   orders the two threads: a mutex both take, or a join.
// - start(body) moves `body` to the new thread; from then until join()
//   returns, the body runs there. State that the body reaches by reference
//   is shared by two threads, and each piece of it is either guarded (a
//   mutex, an atomic) or belongs to one side at a time, passed over at a
//   point that orders the two (the mutex both take, or the join). The
//   classes that hold a worker say which of their members is which.
// - join() waits for the body to end. After it, everything the body wrote is
//   the owner's again. The destructor joins: a worker is never detached, so
//   no thread outlives the object that started it.
// - A body must end once its owner asks it to (each holder keeps a stop flag
//   under its mutex, set before the join). A class that holds a worker
//   declares it after every member the body uses, so that the worker is
//   joined before any of them is destroyed.
//
// Exceptions
// - A start that gets no thread (std::system_error from std::thread, or
//   std::bad_alloc for the thread's state) returns false, and nothing was
//   started: the caller does the work on its own thread. A failed start
//   never ends in std::terminate, and leaves no joinable thread behind.
// - What the body throws is kept, not let out of the thread (which would
//   end the process): join() hands it to the owner.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

namespace zorva::detail {

// A test seam, 0 outside tests: when set to n > 0, the n-th start() from now
// (counted over every thread) fails as a start the system refused does,
// with std::bad_alloc when `start_fault_is_bad_alloc`, else
// std::system_error. The count goes down by one at each start.
inline std::atomic<int> start_fault_countdown{0};
inline std::atomic<bool> start_fault_is_bad_alloc{false};

// Waits for `done()` without sleeping, for about `most` at the longest; true
// when it held. A thread that hands a block to another and wants the answer
// within microseconds waits here before it sleeps on its condition variable:
// waking a thread that sleeps costs tens of microseconds on some machines
// (virtual ones most), paid at every hand-over, and a walk hands over a block
// every few tens of microseconds. The first microseconds are spent spinning;
// after them the thread yields its core at each look, so that where there are
// more busy threads than cores the one being waited for can run. `done` is
// only a hint read without the lock: the caller decides under its mutex
// afterwards. On one core there is nothing to wait for, so it returns at once.
template <class Done>
bool wait_briefly(Done&& done, std::chrono::nanoseconds most = std::chrono::microseconds(50)) {
    static const bool several_cores = std::thread::hardware_concurrency() > 1;
    if (done()) return true;
    if (!several_cores) return false;
    const auto start = std::chrono::steady_clock::now();
    const auto spinning = start + std::chrono::microseconds(5);
    const auto until = start + most;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return done();
        if (now < spinning) {
            for (int i = 0; i < 32; ++i) {
#if defined(__x86_64__) || defined(__i386__)
                __builtin_ia32_pause();
#endif
                if (done()) return true;
            }
        } else {
            std::this_thread::yield();
            if (done()) return true;
        }
    }
}

class worker {
public:
    worker() = default;
    ~worker() { (void)join(); }
    worker(const worker&) = delete;
    worker& operator=(const worker&) = delete;

    // Runs `body` on a new thread; false when no thread could be had (then
    // nothing runs). Only while no body is running.
    template <class Body>
    bool start(Body&& body) {
        try {
            injected_fault();
            thread_ = std::thread([this, body = std::forward<Body>(body)]() mutable {
                try {
                    body();
                } catch (...) {
                    failure_ = std::current_exception();  // the owner reads it after the join
                }
            });
            return true;
        } catch (const std::system_error&) {
            return false;
        } catch (const std::bad_alloc&) {
            return false;
        }
    }

    // A body was started and not yet joined.
    bool running() const { return thread_.joinable(); }

    // Waits for the body to end (at once when none runs), and gives what it
    // threw, or null. The failure is given once.
    std::exception_ptr join() noexcept {
        // A join throws only when called from the worker's own thread, which
        // the rules above forbid.
        if (thread_.joinable()) thread_.join();
        return std::exchange(failure_, nullptr);
    }

private:
    static void injected_fault() {
        int left = start_fault_countdown.load(std::memory_order_relaxed);
        while (left > 0 && !start_fault_countdown.compare_exchange_weak(left, left - 1, std::memory_order_relaxed)) {
        }
        if (left != 1) return;
        if (start_fault_is_bad_alloc.load(std::memory_order_relaxed)) throw std::bad_alloc();
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread start (test)");
    }

    std::thread thread_;
    std::exception_ptr failure_;  // the body's while it runs; the owner's after join()
};

// Up to `count` workers that run one body each, started together: a crew
// shares a run's pieces of work with the caller's thread.
class worker_crew {
public:
    worker_crew() = default;
    ~worker_crew() { (void)join(); }
    worker_crew(const worker_crew&) = delete;
    worker_crew& operator=(const worker_crew&) = delete;

    // Starts up to `count` workers, each running a copy of `body`, and stops
    // at the first that cannot start. Returns how many run: the caller does
    // the rest of the work. Only once per crew.
    template <class Body>
    std::size_t start(std::size_t count, const Body& body) {
        if (count == 0) return 0;
        try {
            workers_ = std::make_unique<worker[]>(count);
        } catch (const std::bad_alloc&) {
            return 0;
        }
        while (started_ < count && workers_[started_].start(body)) ++started_;
        return started_;
    }

    // Waits for every worker; gives the first failure (in start order), or null.
    std::exception_ptr join() noexcept {
        std::exception_ptr first;
        for (std::size_t i = 0; i < started_; ++i) {
            auto failure = workers_[i].join();
            if (!first) first = std::move(failure);
        }
        return first;
    }

private:
    std::unique_ptr<worker[]> workers_;
    std::size_t started_ = 0;
};

}  // namespace zorva::detail
