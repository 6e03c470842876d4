// Work shared with the machine's other cores: many small pieces that do not
// depend on one another (the descriptions of a run, its packages). Each
// piece is done whole by one thread, the reading of its file included; what
// fails is kept by index, and the caller meets the failures in the pieces'
// order, so a run that fails at a file reports the same one on every run.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace zorva::detail {

// Calls `body(i)` for every i in [0, count), on this thread and up to
// `most_helpers` more. Returns once every call has ended; what a call
// throws is kept for the caller, by index, in `failures` (count elements).
template <class Body>
void for_each_index_in_parallel(std::size_t count, std::vector<std::exception_ptr>& failures, Body&& body,
                                unsigned most_helpers = 3) {
    failures.assign(count, nullptr);
    std::atomic<std::size_t> next{0};
    const auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) {
            try {
                body(i);
            } catch (...) {
                failures[i] = std::current_exception();
            }
        }
    };
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t helpers = std::min<std::size_t>({most_helpers, cores - 1, count > 0 ? count - 1 : 0});
    std::vector<std::thread> threads;
    threads.reserve(helpers);
    try {
        for (std::size_t t = 0; t < helpers; ++t) threads.emplace_back(work);
    } catch (const std::system_error&) {
        // No thread to be had: this one does the rest.
    }
    work();
    for (auto& thread : threads) thread.join();
}

}  // namespace zorva::detail
