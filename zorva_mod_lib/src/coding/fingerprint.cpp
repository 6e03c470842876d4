// XXH3-128 through its one header: inlined, so that neither the library nor
// its users link anything for it.
#include "fingerprint.hpp"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace zorva::detail {

// Wraps the streaming XXH3-128 state and counts the bytes beside it, since a fingerprint holds
// both size and digest. The constructor resets the state before any add.
struct fingerprint_builder::state {
    XXH3_state_t xxh;
};

fingerprint_builder::fingerprint_builder() : state_(std::make_unique<state>()) { XXH3_128bits_reset(&state_->xxh); }
// Defaulted here, where `state` is complete, as unique_ptr needs to delete it.
fingerprint_builder::~fingerprint_builder() = default;
fingerprint_builder::fingerprint_builder(fingerprint_builder&&) noexcept = default;
fingerprint_builder& fingerprint_builder::operator=(fingerprint_builder&&) noexcept = default;

void fingerprint_builder::add(byte_view data) {
    // An empty view may carry a null pointer, so it never reaches the hash.
    if (data.empty()) return;
    XXH3_128bits_update(&state_->xxh, data.data(), data.size());
    size_ += data.size();
}

file_fingerprint fingerprint_builder::finish() const {
    // Taking the digest leaves the state unchanged, so adding can continue.
    const XXH128_hash_t digest = XXH3_128bits_digest(&state_->xxh);
    return {size_, digest.high64, digest.low64};
}

file_fingerprint fingerprint_of(byte_view data) {
    const XXH128_hash_t digest = XXH3_128bits(data.data(), data.size());
    return {data.size(), digest.high64, digest.low64};
}

}  // namespace zorva::detail
