// Inflating one zlib stream into the tail of a growing buffer.
//
// The output room starts at what the caller expects and doubles, up to the
// most the input can inflate to, while the stream needs more. A stream that
// would need more than that cannot be valid deflate data and is reported as
// damaged, so a hostile stream never makes the buffer grow past a bound set
// by its own length.
#include "inflate.hpp"

#include <algorithm>
#include <new>

#if defined(ZORVA_HAVE_LIBDEFLATE)
#include <libdeflate.h>
#else
#include <climits>
#include <zlib.h>
#endif

namespace zorva {
namespace {

// The first room: the caller's expectation within the stream's bound, or all
// the scratch room `out` already has past `at` when that is more.
std::size_t first_room(const bytes& out, std::size_t at, std::size_t expected, std::size_t bound) {
    return std::max(std::clamp<std::size_t>(expected, 1, bound), out.size() - at);
}

// The room after `room` proved too small; `room` < `bound`.
std::size_t grown_room(std::size_t room, std::size_t bound) {
    return room >= bound / 2 ? bound : std::max<std::size_t>(room * 2, 4096);
}

}  // namespace

#if defined(ZORVA_HAVE_LIBDEFLATE)

struct zlib_inflater::state {
    libdeflate_decompressor* decompressor = nullptr;
    bytes scratch;  // inflate_zlib_stream_to's room, kept for the next stream
    ~state() { libdeflate_free_decompressor(decompressor); }
};

zlib_inflater::zlib_inflater() : state_(std::make_unique<state>()) {
    state_->decompressor = libdeflate_alloc_decompressor();
    if (state_->decompressor == nullptr) throw std::bad_alloc();
}

zlib_inflater::~zlib_inflater() = default;

std::optional<std::size_t> zlib_inflater::inflate_zlib_stream(byte_view in, bytes& out, std::size_t at,
                                                              std::size_t expected) {
    if (in.empty()) return std::nullopt;
    const std::size_t bound = max_inflated_size(in.size());
    std::size_t room = first_room(out, at, expected, bound);
    for (;;) {
        if (out.size() - at < room) out.resize(at + room);
        std::size_t used = 0;
        std::size_t made = 0;
        // libdeflate inflates in one call and needs the whole output room up
        // front; too little room means starting again with more.
        const auto result = libdeflate_zlib_decompress_ex(state_->decompressor, in.data(), in.size(), out.data() + at,
                                                          room, &used, &made);
        if (result == LIBDEFLATE_SUCCESS) return made;
        if (result != LIBDEFLATE_INSUFFICIENT_SPACE || room >= bound) return std::nullopt;
        room = grown_room(room, bound);
    }
}

std::optional<std::uint64_t> zlib_inflater::inflate_zlib_stream_to(byte_view in, byte_sink& out, std::size_t expected) {
    // The room never starts beyond what one piece of streamed output would
    // be: a caller's expectation of the whole content must not reserve it.
    bytes& scratch = state_->scratch;
    const auto made = inflate_zlib_stream(in, scratch, 0, std::min(expected, streamed_piece_size));
    if (made) out.write(byte_view(scratch.data(), *made));
    return made;
}

#else

struct zlib_inflater::state {
    z_stream stream{};
    bytes piece;  // inflate_zlib_stream_to's output, a piece at a time
    ~state() { inflateEnd(&stream); }
};

zlib_inflater::zlib_inflater() : state_(std::make_unique<state>()) {
    const int result = inflateInit(&state_->stream);
    if (result == Z_MEM_ERROR) throw std::bad_alloc();
    if (result != Z_OK) throw error(error_kind::io, "zlib: cannot set up a decompressor (code " + std::to_string(result) + ")");
}

zlib_inflater::~zlib_inflater() = default;

std::optional<std::size_t> zlib_inflater::inflate_zlib_stream(byte_view in, bytes& out, std::size_t at,
                                                              std::size_t expected) {
    if (in.empty()) return std::nullopt;
    if (in.size() > UINT_MAX) return std::nullopt;  // never for a chunk: its length is a u16
    z_stream& stream = state_->stream;
    if (inflateReset(&stream) != Z_OK) throw error(error_kind::io, "zlib: cannot reset the decompressor");
    // zlib's output counters are uInt: the bound stays within them.
    const std::size_t bound = std::min<std::size_t>(max_inflated_size(in.size()), UINT_MAX);
    std::size_t room = first_room(out, at, expected, bound);
    std::size_t made = 0;
    stream.next_in = const_cast<Bytef*>(in.data());  // zlib's interface is not const-correct; it only reads
    stream.avail_in = static_cast<uInt>(in.size());
    for (;;) {
        if (out.size() - at < room) out.resize(at + room);
        stream.next_out = out.data() + at + made;
        stream.avail_out = static_cast<uInt>(std::min<std::size_t>(room - made, UINT_MAX));
        const uInt before = stream.avail_out;
        const int result = inflate(&stream, Z_FINISH);
        made += before - stream.avail_out;
        if (result == Z_STREAM_END) return made;  // bytes after the stream's end stay unread
        if (result == Z_MEM_ERROR) throw std::bad_alloc();
        if (result != Z_OK && result != Z_BUF_ERROR) return std::nullopt;  // damaged, or a preset dictionary
        if (stream.avail_out != 0) return std::nullopt;                    // the input ended inside the stream
        if (room >= bound) return std::nullopt;                            // more than deflate can make of it
        room = grown_room(room, bound);
    }
}

std::optional<std::uint64_t> zlib_inflater::inflate_zlib_stream_to(byte_view in, byte_sink& out, std::size_t) {
    if (in.empty()) return std::nullopt;
    if (in.size() > UINT_MAX) return std::nullopt;
    z_stream& stream = state_->stream;
    if (inflateReset(&stream) != Z_OK) throw error(error_kind::io, "zlib: cannot reset the decompressor");
    const std::uint64_t bound = max_inflated_size(in.size());
    bytes& piece = state_->piece;
    piece.resize(streamed_piece_size);
    std::uint64_t made = 0;
    stream.next_in = const_cast<Bytef*>(in.data());  // zlib's interface is not const-correct; it only reads
    stream.avail_in = static_cast<uInt>(in.size());
    for (;;) {
        stream.next_out = piece.data();
        stream.avail_out = static_cast<uInt>(piece.size());
        const int result = inflate(&stream, Z_NO_FLUSH);
        const std::size_t got = piece.size() - stream.avail_out;
        made += got;
        if (made > bound) return std::nullopt;  // more than deflate can make of it
        if (got > 0) out.write(byte_view(piece.data(), got));
        if (result == Z_STREAM_END) return made;
        if (result == Z_MEM_ERROR) throw std::bad_alloc();
        if (result != Z_OK && result != Z_BUF_ERROR) return std::nullopt;  // damaged, or a preset dictionary
        if (got == 0 && stream.avail_in == 0) return std::nullopt;       // the input ended inside the stream
    }
}

#endif

}  // namespace zorva
