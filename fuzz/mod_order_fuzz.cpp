// The order file is written by players, by hand, in whatever editor they
// have. Only zorva::error may escape (text that is not UTF-8 or UTF-16).
//
// Properties: what is decoded, written back and decoded again gives the
// same mods and choices, and no line that could not be taken (those were kept
// as comments); written back a second time it gives the same text.
#include "fuzz_input.hpp"

namespace {

using namespace zorva;

bool same_entries(const mod_order& a, const mod_order& b) {
    if (a.mods.size() != b.mods.size() || a.preferred.size() != b.preferred.size()) return false;
    for (std::size_t i = 0; i < a.mods.size(); ++i)
        if (a.mods[i].name != b.mods[i].name) return false;
    for (std::size_t i = 0; i < a.preferred.size(); ++i)
        if (a.preferred[i].name_hash != b.preferred[i].name_hash || a.preferred[i].mod != b.preferred[i].mod) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    mod_order order;
    try {
        order = decode_mod_order(byte_view(data, size));
    } catch (const error&) {
        return 0;
    }
    const std::string text = encode_mod_order(order);
    const auto again = decode_mod_order(byte_view(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    ZORVA_FUZZ_CHECK(same_entries(order, again));
    ZORVA_FUZZ_CHECK(again.problems.empty());
    ZORVA_FUZZ_CHECK(encode_mod_order(again) == text);
    return 0;
}
