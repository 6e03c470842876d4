// A file's fingerprint: what the install record keeps of an index file or a
// backup to know, later, whether it still holds the bytes it held then.
#pragma once

#include <cstdint>

namespace zorva {

// A file's size and the XXH3-128 hash of its bytes.
struct file_fingerprint {
    std::uint64_t size = 0;
    std::uint64_t high = 0;  // the hash's upper and lower 64 bits
    std::uint64_t low = 0;
    bool operator==(const file_fingerprint&) const = default;
};

}  // namespace zorva
