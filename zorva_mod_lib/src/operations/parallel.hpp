// Work shared with the machine's other cores: many small pieces that do not
// depend on one another (the descriptions of a run, its packages). Each
// piece is done whole by one thread, the reading of its file included; what
// fails is kept by index, and the caller meets the failures in the pieces'
// order, so a run that fails at a file reports the same one on every run.
#pragma once

#include "../threads/worker.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

namespace zorva::detail {

// Calls `body(i)` for every i in [0, count), on this thread and up to
// `most_helpers` more. Returns once every call has ended; what a call
// throws is kept for the caller, by index, in `failures` (count elements).
// Helpers that cannot be started are done without: this thread does their
// share (see threads/worker.hpp).
template <class Body>
void for_each_index_in_parallel(std::size_t count, std::vector<std::exception_ptr>& failures, Body&& body,
                                unsigned most_helpers = 3) {
    failures.assign(count, nullptr);
    std::atomic<std::size_t> next{0};
    // Each index is taken by one thread; failures[i] is written only by the
    // thread that took i, and read by the caller after the crew is joined.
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
    worker_crew crew;
    crew.start(helpers, work);
    work();
    // `work` lets nothing out: a failure here is one the crew's own code met,
    // and it is the caller's like any other.
    if (auto failure = crew.join()) std::rethrow_exception(failure);
}

}  // namespace zorva::detail
