// Fingerprints are kept in install records and compared with those of later
// runs, perhaps by another build of the tool on another machine: the
// fingerprint of the same bytes must stay the same, whatever pieces they
// arrive in. The values below are XXH3-128 of the pattern, computed
// separately with xxhash.h; the one of no bytes is XXH3-128's published value.
#include "coding/fingerprint.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

// Bytes from a xorshift generator: no run of equal bytes that a wrong
// stride could hash alike.
std::vector<std::uint8_t> pattern(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    std::uint32_t x = 2463534242u;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return bytes;
}

struct known_hash {
    std::size_t size;
    std::uint64_t high;
    std::uint64_t low;
};

// Sizes on each side of XXH3's paths: short inputs, the 128 and 240-byte
// bounds, one 1024-byte block, many blocks, and more than its 256-byte
// internal buffer holds between updates.
const known_hash known[] = {
    {0, 0x99aa06d3014798d8ULL, 0x6001c324468d497fULL},     {1, 0x12d8bdd17f74de85ULL, 0x8c40219a46b9f81bULL},
    {3, 0xbc71d25866c91d8dULL, 0xe06900ca2fe0cd71ULL},     {16, 0x00cdedd21fe849a7ULL, 0x19facfb58a379b4cULL},
    {17, 0x0c03aa13fff7def6ULL, 0xa6ebde6524d38269ULL},    {128, 0x79e879ce8ed1d759ULL, 0x808fe30c0d3a0583ULL},
    {129, 0xa6c430ab877a58dcULL, 0x17a4022fed9a0feaULL},   {240, 0x9060d0929957d8e2ULL, 0xc8bd6bc24c800778ULL},
    {241, 0xcd5f14f1f68896faULL, 0xed6c556491388c90ULL},   {1024, 0x94cfdfa5bffddeedULL, 0xb5aa99d25acd0f6aULL},
    {1025, 0x172f3917ac7a3bcaULL, 0x4c892cf76f1bfd11ULL},  {100000, 0x665aab8e5ed8c182ULL, 0x1b7e0010594a2a35ULL},
    {3145739, 0x9a5ef600ad687853ULL, 0xb41c7b56b43794a1ULL},
};

TEST(Fingerprint, KnownValuesWhateverThePieces) {
    for (const auto& k : known) {
        SCOPED_TRACE("size " + std::to_string(k.size));
        const auto bytes = pattern(k.size);
        const zorva::file_fingerprint expected{k.size, k.high, k.low};
        EXPECT_EQ(zorva::detail::fingerprint_of(bytes), expected);
        // Fed in pieces of several sizes, as the read windows and the
        // sinks feed it: the pieces must not change the hash.
        for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{255}, std::size_t{4096},
                                        std::size_t{1} << 20}) {
            if (piece > 1 && piece >= k.size && k.size > 0) continue;
            if (piece == 1 && k.size > 5000) continue;  // a byte at a time only where it stays quick
            zorva::detail::fingerprint_builder builder;
            for (std::size_t at = 0; at < bytes.size(); at += piece)
                builder.add(zorva::byte_view(bytes).subspan(at, std::min(piece, bytes.size() - at)));
            EXPECT_EQ(builder.finish(), expected) << "in pieces of " << piece;
        }
    }
}

}  // namespace
