// A bit filter over a set of name hashes. Walks over large index files and
// packages look up every entry's name hash, and most are not in the set: a
// bit test turns those away before a map is searched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zorva::detail {

class key_filter {
public:
    // `keys`: a map whose keys are the name hashes.
    template <class Map>
    explicit key_filter(const Map& keys) {
        std::size_t bits = 4096;
        while (bits < keys.size() * 64 && bits < (std::size_t{1} << 22)) bits <<= 1;
        for (std::size_t b = bits; b > 1; b >>= 1) --shift_;
        words_.assign(bits / 64, 0);
        for (const auto& entry : keys) {
            const auto bit = slot(entry.first);
            words_[bit >> 6] |= std::uint64_t{1} << (bit & 63);
        }
    }

    // False only when `key` is certainly not in the set.
    bool may_hold(std::uint32_t key) const {
        const auto bit = slot(key);
        return (words_[bit >> 6] >> (bit & 63)) & 1;
    }

private:
    std::uint32_t slot(std::uint32_t key) const { return (key * 0x9E3779B1u) >> shift_; }

    std::vector<std::uint64_t> words_;
    int shift_ = 32;
};

}  // namespace zorva::detail
