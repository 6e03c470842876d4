// Inflating zlib (RFC 1950) streams, as found in the chunks of a compressed
// package payload. Built on libdeflate where it exists, on zlib otherwise.
// Both inflate a stream within the deflate format to the same bytes; a few
// streams that break it zlib refuses and libdeflate inflates (a dynamic block
// declaring 287 or 288 literal/length lengths, literal/length symbols 286 and
// 287 or distance codes 30 and 31 used, a code-length repeat running past
// the lengths declared). The README lists them; package_reader_test pins them.
#pragma once

#include "zorva_mod_lib/formats.hpp"

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>

namespace zorva {

// Deflate turns one input byte into at most 1032 output bytes: a 258-byte
// match coded in two bits.
inline constexpr std::uint64_t max_inflate_ratio = 1032;

// The most a zlib stream read from `in_size` bytes can inflate to, with some
// slack; saturates at the largest std::size_t.
inline std::size_t max_inflated_size(std::size_t in_size) {
    constexpr std::size_t limit = std::numeric_limits<std::size_t>::max();
    if (in_size >= limit / max_inflate_ratio - 1) return limit;
    return (in_size + 1) * max_inflate_ratio;
}

// The pieces in which zlib's streaming inflation hands its output over.
inline constexpr std::size_t streamed_piece_size = std::size_t{256} << 10;

// One decompressor, reused for every stream it inflates.
class zlib_inflater {
public:
    zlib_inflater();
    ~zlib_inflater();
    zlib_inflater(const zlib_inflater&) = delete;
    zlib_inflater& operator=(const zlib_inflater&) = delete;

    // Inflates the zlib stream that starts at in[0]; bytes after the stream's
    // end are ignored. The output is written at out[at], out[at + 1], ...:
    // `out` grows as needed (it is never shrunk; bytes past the output are
    // scratch for the next call) and must hold at least `at` bytes.
    // `expected`: the output size the caller expects, the room tried first.
    // Returns the number of bytes written, or nothing when the stream is cut
    // short or damaged (an empty `in` counts as cut short).
    std::optional<std::size_t> inflate_zlib_stream(byte_view in, bytes& out, std::size_t at, std::size_t expected);

    // The same stream, its output handed to `out` in pieces rather than
    // held: with zlib in pieces of at most streamed_piece_size bytes; with
    // libdeflate, which inflates a stream in one call, in one piece of the
    // stream's whole output (at most max_inflated_size(in.size()): 64 MiB for
    // the largest chunk), from scratch room kept for the next call. Returns
    // the number of bytes handed over, or nothing as above.
    std::optional<std::uint64_t> inflate_zlib_stream_to(byte_view in, byte_sink& out, std::size_t expected);

private:
    struct state;
    std::unique_ptr<state> state_;
};

}  // namespace zorva
