// XXH3-128 through its one header: inlined, so that neither the library nor
// its users link anything for it.
#include "fingerprint.hpp"

#include <algorithm>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace zorva::detail {

struct fingerprint_builder::state {
    XXH3_state_t xxh;
};

fingerprint_builder::fingerprint_builder() : state_(std::make_unique<state>()) { XXH3_128bits_reset(&state_->xxh); }
fingerprint_builder::~fingerprint_builder() = default;
fingerprint_builder::fingerprint_builder(fingerprint_builder&&) noexcept = default;
fingerprint_builder& fingerprint_builder::operator=(fingerprint_builder&&) noexcept = default;

void fingerprint_builder::add(byte_view data) {
    if (data.empty()) return;
    XXH3_128bits_update(&state_->xxh, data.data(), data.size());
    size_ += data.size();
}

file_fingerprint fingerprint_builder::finish() const {
    const XXH128_hash_t digest = XXH3_128bits_digest(&state_->xxh);
    return {size_, digest.high64, digest.low64};
}

file_fingerprint fingerprint_of(byte_view data) {
    const XXH128_hash_t digest = XXH3_128bits(data.data(), data.size());
    return {data.size(), digest.high64, digest.low64};
}

std::size_t fingerprinting_source::read_at(std::uint64_t offset, std::span<std::uint8_t> into) const {
    const std::size_t got = inner_.read_at(offset, into);
    const std::scoped_lock hold(lock_);
    if (offset <= hashed_ && hashed_ < offset + got) {
        const auto skip = static_cast<std::size_t>(hashed_ - offset);
        builder_.add(byte_view(into.data() + skip, got - skip));
        hashed_ = offset + got;
    }
    return got;
}

file_fingerprint fingerprinting_source::fingerprint() const {
    const std::scoped_lock hold(lock_);
    std::vector<std::uint8_t> piece;
    while (hashed_ < inner_.size()) {
        piece.resize(static_cast<std::size_t>(std::min<std::uint64_t>(inner_.size() - hashed_, std::size_t{1} << 20)));
        const std::size_t got = inner_.read_at(hashed_, piece);
        if (got == 0) break;  // the file shrank: its fingerprint is of what it holds
        builder_.add(byte_view(piece.data(), got));
        hashed_ += got;
    }
    return builder_.finish();
}

}  // namespace zorva::detail
