// A bit filter over a set of name hashes. Walks over large index files and
// packages look up every entry's name hash, and most are not in the set: a
// bit test turns those away before a map is searched.
//
// Each key sets two bits of one 64-bit word, so a test reads one word. Two
// bits per key let the filter be small (about two bytes per key) and still
// turn away all but about one key in a hundred that it does not hold: small
// matters, because a walk tests it once per entry at random places.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zorva::detail {

class key_filter {
public:
    // Sized for about `expected` keys.
    explicit key_filter(std::size_t expected) {
        std::size_t words = 64;
        while (words * 64 < expected * 16 && words < (std::size_t{1} << 16)) words <<= 1;
        for (std::size_t w = words; w > 1; w >>= 1) --shift_;
        words_.assign(words, 0);
    }

    // `keys`: a map whose keys are the name hashes.
    template <class Map>
    explicit key_filter(const Map& keys) : key_filter(keys.size()) {
        for (const auto& entry : keys) add(entry.first);
    }

    void add(std::uint32_t key) { words_[word(key)] |= bits(key); }

    // False only when `key` is certainly not in the set.
    bool may_hold(std::uint32_t key) const {
        const std::uint64_t want = bits(key);
        return (words_[word(key)] & want) == want;
    }

private:
    // The word from one multiplicative hash's top bits, the two bits from
    // another's: a key's word tells nothing about its bits.
    std::uint32_t word(std::uint32_t key) const { return (key * 0x9E3779B1u) >> shift_; }
    static std::uint64_t bits(std::uint32_t key) {
        const std::uint32_t h = key * 0x85EBCA6Bu;
        return (std::uint64_t{1} << (h >> 26)) | (std::uint64_t{1} << ((h >> 20) & 63));
    }

    std::vector<std::uint64_t> words_;
    int shift_ = 32;
};

}  // namespace zorva::detail
