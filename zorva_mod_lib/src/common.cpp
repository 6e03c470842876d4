// Helpers shared by the formats: hash names, checked field values, memory streams.
#include "zorva_mod_lib/zorva_mod_lib.hpp"

#include <algorithm>
#include <cstring>

namespace zorva {

std::string format_hash_hex(std::uint64_t hash) {
    char text[17];
    int length = std::snprintf(text, sizeof text, "%08llx", static_cast<unsigned long long>(hash));
    return std::string(text, static_cast<std::size_t>(length));
}

std::filesystem::path make_fdata_filename(std::uint64_t fdata_hash) {
    return std::filesystem::path("0x" + format_hash_hex(fdata_hash) + ".fdata");
}

std::uint64_t to_field_value(const std::optional<json>& value, std::uint64_t max, const std::string& what) {
    if (!value) throw error(what + ": missing");
    if (value->is_number_unsigned()) {
        auto v = value->get<std::uint64_t>();
        if (v <= max) return v;
    } else if (value->is_number_integer()) {
        auto v = value->get<std::int64_t>();
        if (v >= 0 && static_cast<std::uint64_t>(v) <= max) return static_cast<std::uint64_t>(v);
    } else {
        throw error(what + ": expected an integer, found " + value->dump());
    }
    throw error(what + ": " + value->dump() + " is outside 0 to " + std::to_string(max));
}

std::size_t memory_source::read_at(std::uint64_t offset, std::span<std::uint8_t> into) const {
    if (offset >= data_.size()) return 0;
    std::size_t n = std::min<std::uint64_t>(into.size(), data_.size() - offset);
    std::memcpy(into.data(), data_.data() + offset, n);
    return n;
}

}  // namespace zorva
