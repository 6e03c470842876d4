// Hints about fresh memory, for the large buffers that walks read into and
// files are written from. The first touch of a fresh page costs a page fault
// per 4 KiB; on some virtual machines that is about 10 µs a page, ten times
// what making the pages present in one call costs.
#pragma once

#include <cstddef>

namespace zorva::files {

// Makes the whole pages inside a buffer that is about to be filled present
// in one call. A hint only: does nothing where the platform has no such call.
void make_pages_present(void* data, std::size_t size) noexcept;

// Asks for huge pages over the 2 MiB-aligned part of a large buffer that is
// about to be filled. A hint only; does nothing where the platform has no such hint.
void advise_huge_pages(void* data, std::size_t size);

}  // namespace zorva::files
