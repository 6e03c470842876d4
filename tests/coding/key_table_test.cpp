// The name-hash table of the package scan: every added key is found with the
// value it was first added with, and keys never added are not found, also
// when many keys share a home slot or a filter word.
#include "coding/key_table.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <unordered_map>

using zorva::detail::key_table;

TEST(KeyTable, AgreesWithAMapOverManyKeys) {
    for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{5000}}) {
        SCOPED_TRACE(count);
        std::mt19937 random(static_cast<std::uint32_t>(count));
        key_table table(count);
        std::unordered_map<std::uint32_t, std::uint32_t> expected;
        for (std::uint32_t i = 0; i < count; ++i) {
            // Every fourth key repeats an earlier one: the first value stays.
            const std::uint32_t key = (i % 4 == 3) ? static_cast<std::uint32_t>(random() % (i + 1)) : random();
            table.try_add(key, i);
            expected.try_emplace(key, i);
        }
        for (const auto& [key, value] : expected) {
            const auto found = table.find(key);
            ASSERT_TRUE(found.has_value()) << key;
            EXPECT_EQ(*found, value);
        }
        std::size_t stray = 0;
        for (int i = 0; i < 100000; ++i) {
            const std::uint32_t key = random();
            if (!expected.count(key)) stray += table.find(key).has_value();
        }
        EXPECT_EQ(stray, 0u);
    }
}

TEST(KeyTable, KeysThatShareTheirLowOrHighBits) {
    // Multiples of 2^20 and of 2^12 collide under a hash that keeps only
    // some bits; the table must still tell them apart, including key 0.
    key_table table(600);
    for (std::uint32_t i = 0; i < 300; ++i) {
        table.try_add(i << 20, i);
        table.try_add((i << 12) | 0x1, 1000 + i);
    }
    for (std::uint32_t i = 0; i < 300; ++i) {
        EXPECT_EQ(table.find(i << 20), std::optional<std::uint32_t>(i));
        EXPECT_EQ(table.find((i << 12) | 0x1), std::optional<std::uint32_t>(1000 + i));
        EXPECT_FALSE(table.find((i << 12) | 0x2).has_value());
    }
}
