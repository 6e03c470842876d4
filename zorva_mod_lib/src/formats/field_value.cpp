// What every format shares: the names of hashes and packages, values of
// descriptions checked against a field's range, memory streams.
#include "internal.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

namespace zorva {

std::string format_hash_hex(std::uint64_t hash) {
    char text[17];
    int length = std::snprintf(text, sizeof text, "%08llx", static_cast<unsigned long long>(hash));
    return std::string(text, static_cast<std::size_t>(length));
}

std::string format_hash(std::uint64_t hash) { return "0x" + format_hash_hex(hash); }

std::filesystem::path make_fdata_filename(std::uint64_t fdata_hash) {
    return std::filesystem::path(format_hash(fdata_hash) + ".fdata");
}

std::optional<std::uint32_t> parse_fdata_filename(const std::filesystem::path& filename) {
    const std::string name = utf8_name(filename);
    constexpr std::string_view suffix = ".fdata";
    if (name.size() != 2 + 8 + suffix.size() || !name.starts_with("0x") || !name.ends_with(suffix)) return std::nullopt;
    std::uint32_t hash = 0;
    for (std::size_t i = 2; i < 10; ++i) {
        const char c = name[i];
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0) return std::nullopt;
        hash = hash << 4 | static_cast<std::uint32_t>(digit);
    }
    return hash;
}

std::string detail::describe_json_value(const json& value) {
    // A number beyond the range of a double is read as an infinite one.
    if (value.is_number_float() && !std::isfinite(value.get<double>()))
        return value.get<double>() < 0 ? "a negative number beyond the range of a double"
                                       : "a number beyond the range of a double";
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
        std::size_t cut = max_length;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;  // not inside a UTF-8 sequence
        text.resize(cut);
        text += "...";
    }
    return text;
}

std::uint64_t detail::to_field_value(const std::optional<json>& value, std::uint64_t max, const std::string& what) {
    if (!value) throw error(error_kind::description, what + ": missing");
    if (const auto v = detail::integer_within(*value, max)) return *v;
    if (!value->is_number_integer() && !(value->is_number_float() && !std::isfinite(value->get<double>())))
        throw error(error_kind::description, what + ": expected an integer, found " + detail::describe_json_value(*value));
    throw error(error_kind::description, what + ": " + detail::describe_json_value(*value) + " is outside 0 to " + std::to_string(max));
}

std::size_t memory_source::read_at(std::uint64_t offset, std::span<std::uint8_t> into) const {
    if (offset >= data_.size()) return 0;
    std::size_t n = std::min<std::uint64_t>(into.size(), data_.size() - offset);
    if (n == 0) return 0;
    std::memcpy(into.data(), data_.data() + offset, n);
    return n;
}

}  // namespace zorva
