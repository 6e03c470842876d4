// A flat table from 32-bit keys (name hashes) to small numbers (positions in
// a list). Scans over large packages look up every entry's name hash and
// most are not in the table: the bit filter in front turns nearly all of
// those away from a small array that stays in the cache, and the rest cost
// one probe into one array, where a node-based map would cost a division
// and a pointer chase.
#pragma once

#include "key_filter.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace zorva::detail {

class key_table {
public:
    // Room for `expected` keys at a load of at most one half, so that a
    // probe for a missing key usually stops at its first or second slot.
    explicit key_table(std::size_t expected) : filter_(expected) {
        std::size_t slots = 16;
        while (slots < expected * 2) slots <<= 1;
        for (std::size_t s = slots; s > 1; s >>= 1) --shift_;
        mask_ = slots - 1;
        slots_.assign(slots, slot{});
    }

    // Adds `key` with `value` unless the key is already there (the first
    // value stays). `value` must be below 0xffffffff.
    void try_add(std::uint32_t key, std::uint32_t value) {
        filter_.add(key);
        for (std::size_t at = home(key);; at = (at + 1) & mask_) {
            slot& s = slots_[at];
            if (s.stored == 0) {
                s = slot{key, value + 1};
                return;
            }
            if (s.key == key) return;
        }
    }

    // The value of `key`, if it was added.
    std::optional<std::uint32_t> find(std::uint32_t key) const {
        if (!filter_.may_hold(key)) return std::nullopt;
        for (std::size_t at = home(key);; at = (at + 1) & mask_) {
            const slot& s = slots_[at];
            if (s.stored == 0) return std::nullopt;
            if (s.key == key) return s.stored - 1;
        }
    }

private:
    struct slot {
        std::uint32_t key = 0;
        std::uint32_t stored = 0;  // the value plus one; 0 marks an empty slot
    };

    std::size_t home(std::uint32_t key) const { return (key * 0x9E3779B1u) >> shift_; }

    key_filter filter_;
    std::vector<slot> slots_;
    std::size_t mask_ = 0;
    int shift_ = 32;
};

}  // namespace zorva::detail
