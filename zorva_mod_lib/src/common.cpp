// Helpers shared by the formats: hash names, checked field values, memory streams.
#include "internal.hpp"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace zorva {

// The width is a minimum: 0x1a2b gives "00001a2b", while a hash above 32 bits runs to as many as
// 16 digits, which with the terminator just fill the 17-byte buffer.
std::string format_hash_hex(std::uint64_t hash) {
    char text[17];
    int length = std::snprintf(text, sizeof text, "%08llx", static_cast<unsigned long long>(hash));
    return std::string(text, static_cast<std::size_t>(length));
}

std::filesystem::path make_fdata_filename(std::uint64_t fdata_hash) {
    return std::filesystem::path("0x" + format_hash_hex(fdata_hash) + ".fdata");
}

// Walks the value with an explicit stack before dumping it, since dump() recurses and deep nesting
// could exhaust the call stack. The outermost value counts as depth 1, and scalars are skipped
// before the depth test, so an array or object at depth 65 is the first to be refused.
std::string detail::describe_json_value(const json& value) {
    constexpr std::size_t max_depth = 64;
    constexpr std::size_t max_length = 200;
    // The depth is measured without recursion, and only as far as the limit.
    std::vector<std::pair<const json*, std::size_t>> pending{{&value, 1}};
    while (!pending.empty()) {
        const auto [v, depth] = pending.back();
        pending.pop_back();
        if (!v->is_structured()) continue;
        if (depth > max_depth)
            return std::string(value.is_array() ? "an array" : "an object") + " nested more than " +
                   std::to_string(max_depth) + " levels deep";
        for (const auto& child : *v) pending.emplace_back(&child, depth + 1);
    }
    std::string text = value.dump();
    if (text.size() > max_length) {
        // text[cut] is the first byte dropped. If a three-byte character fills bytes 199 to 201,
        // byte 200 is a continuation byte, so the cut moves back to 199 and the whole character
        // goes.
        std::size_t cut = max_length;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;  // not inside a UTF-8 sequence
        text.resize(cut);
        text += "...";
    }
    return text;
}

std::uint64_t to_field_value(const std::optional<json>& value, std::uint64_t max, const std::string& what) {
    if (!value) throw error(what + ": missing");
    // Unsigned comes first because is_number_integer() holds for unsigned values too, and those
    // above the signed range would not survive the int64 branch. A number out of range leaves
    // either branch for the final throw: with max 255, both 256 and -1 end there.
    if (value->is_number_unsigned()) {
        auto v = value->get<std::uint64_t>();
        if (v <= max) return v;
    } else if (value->is_number_integer()) {
        auto v = value->get<std::int64_t>();
        if (v >= 0 && static_cast<std::uint64_t>(v) <= max) return static_cast<std::uint64_t>(v);
    } else {
        throw error(what + ": expected an integer, found " + detail::describe_json_value(*value));
    }
    throw error(what + ": " + detail::describe_json_value(*value) + " is outside 0 to " + std::to_string(max));
}

std::size_t memory_source::read_at(std::uint64_t offset, std::span<std::uint8_t> into) const {
    // Keeps the subtraction below from wrapping round. Reads may be short: 4 bytes wanted at
    // offset 8 of 10 return 2.
    if (offset >= data_.size()) return 0;
    std::size_t n = std::min<std::uint64_t>(into.size(), data_.size() - offset);
    if (n == 0) return 0;
    std::memcpy(into.data(), data_.data() + offset, n);
    return n;
}

}  // namespace zorva
