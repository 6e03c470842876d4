// What every format shares: the names of hashes and packages, values of
// descriptions checked against a field's range, memory streams.
#include "internal.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

namespace zorva {

// The hash is zero-padded to at least eight lowercase digits, and larger values simply take more:
// 0x1a2b gives "00001a2b", 0x123456789 gives nine digits. Sixteen digits and the terminator are
// the most a 64-bit value needs, hence 17 characters.
std::string format_hash_hex(std::uint64_t hash) {
    char text[17];
    int length = std::snprintf(text, sizeof text, "%08llx", static_cast<unsigned long long>(hash));
    return std::string(text, static_cast<std::size_t>(length));
}

std::string format_hash(std::uint64_t hash) { return "0x" + format_hash_hex(hash); }

std::filesystem::path make_fdata_filename(std::uint64_t fdata_hash) {
    return std::filesystem::path(format_hash(fdata_hash) + ".fdata");
}

// Reads back what make_fdata_filename writes for a hash of at most 32 bits. A longer hash yields a
// longer name, which is refused here. Upper-case digits are accepted, but the prefix and suffix
// must match exactly.
std::optional<std::uint32_t> parse_fdata_filename(const std::filesystem::path& filename) {
    const std::string name = utf8_name(filename);
    constexpr std::string_view suffix = ".fdata";
    // The exact length, 16, also keeps the indices 2 to 9 below within the name.
    if (name.size() != 2 + 8 + suffix.size() || !name.starts_with("0x") || !name.ends_with(suffix)) return std::nullopt;
    std::uint32_t hash = 0;
    for (std::size_t i = 2; i < 10; ++i) {
        const char c = name[i];
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (digit < 0) return std::nullopt;
        // Eight digits of four bits fill the 32 bits exactly, so no digit is shifted out.
        // "0x0000001f" reaches 1, then 1 << 4 | 15 = 31.
        hash = hash << 4 | static_cast<std::uint32_t>(digit);
    }
    return hash;
}

std::string detail::describe_json_value(const json& value) {
    // A number beyond the range of a double is read as an infinite one.
    if (value.is_number_float() && !std::isfinite(value.get<double>()))
        return value.get<double>() < 0 ? "a negative number beyond the range of a double"
                                       : "a number beyond the range of a double";
    // dump() recurses into each level, so the depth has to be bounded before it is called.
    constexpr std::size_t max_depth = 64;
    constexpr std::size_t max_length = 200;
    // The depth is measured without recursion, and only as far as the limit.
    std::vector<std::pair<const json*, std::size_t>> pending{{&value, 1}};
    while (!pending.empty()) {
        // The pair is copied, not referenced, because pop_back destroys the element.
        const auto [v, depth] = pending.back();
        pending.pop_back();
        if (!v->is_structured()) continue;
        // The outermost value has depth 1, so 64 nested arrays pass and a 65th, even an empty one,
        // is refused. Scalars are skipped above and add no level.
        if (depth > max_depth)
            return std::string(value.is_array() ? "an array" : "an object") + " nested more than " +
                   std::to_string(max_depth) + " levels deep";
        for (const auto& child : *v) pending.emplace_back(&child, depth + 1);
    }
    std::string text = value.dump();
    if (text.size() > max_length) {
        // text[cut] is the first byte dropped. If a two-byte character occupies bytes 199 and 200,
        // cut steps back to 199 and the whole character goes.
        std::size_t cut = max_length;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;  // not inside a UTF-8 sequence
        text.resize(cut);
        text += "...";
    }
    return text;
}

// ---------------------------------------------------------------------------
// Values listed in a description.

namespace {

// The longest text a listed value keeps of a string, an array or an object:
// more than the 200 characters that messages show.
constexpr std::size_t kept_text_size = 256;
constexpr std::size_t shown_text_size = 200;

// `text` cut to at most `size` bytes, not inside a UTF-8 sequence.
std::string_view cut_utf8(std::string_view text, std::size_t size) {
    // Past this return, size is below text.size(), so text[size] can be read.
    if (text.size() <= size) return text;
    while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xc0) == 0x80) --size;
    return text.substr(0, size);
}

// Text for a message: cut after 200 characters, "..." following.
std::string shown(std::string text, bool cut) {
    // A text already shortened when it was stored gets its "..." even if what is left would fit.
    if (!cut && text.size() <= shown_text_size) return text;
    text.resize(cut_utf8(text, shown_text_size).size());
    return text + "...";
}

}  // namespace

listed_value listed_value::of_number(double value) {
    listed_value v;
    v.kind_ = kind::number;
    v.text_ = json(value).dump();
    return v;
}

listed_value listed_value::of_beyond_double(bool negative) {
    listed_value v;
    v.kind_ = kind::beyond_double;
    v.bits_ = negative ? 1 : 0;
    return v;
}

listed_value listed_value::of_null() {
    listed_value v;
    v.kind_ = kind::null;
    return v;
}

listed_value listed_value::of_string(std::string_view text) {
    listed_value v;
    v.kind_ = kind::string;
    v.text_ = cut_utf8(text, kept_text_size);
    // Remembers the loss for text(): of 300 ASCII letters 256 are kept, and cut_ becomes true.
    v.cut_ = v.text_.size() < text.size();
    return v;
}

// The text is stored as given, without trimming; cut tells whether it is only a beginning. Any
// kind other than array is stored as object.
listed_value listed_value::of_structured(kind array_or_object, std::string json_text_start, bool cut) {
    listed_value v;
    v.kind_ = array_or_object == kind::array ? kind::array : kind::object;
    v.text_ = std::move(json_text_start);
    v.cut_ = cut;
    return v;
}

std::string listed_value::text() const {
    switch (kind_) {
        case kind::unsigned_integer: return std::to_string(bits_);
        // bits_ holds the two's complement pattern, so all ones reads as -1.
        case kind::negative_integer: return std::to_string(static_cast<std::int64_t>(bits_));
        case kind::number: return text_;
        case kind::beyond_double:
            return bits_ != 0 ? "a negative number beyond the range of a double" : "a number beyond the range of a double";
        case kind::boolean: return bits_ != 0 ? "true" : "false";
        case kind::null: return "null";
        // Invalid UTF-8 is replaced because dump() would otherwise throw while a message is being
        // built. The limit applies after quoting and escaping, so a long string loses its closing
        // quote.
        case kind::string: return shown(json(text_).dump(-1, ' ', false, json::error_handler_t::replace), cut_);
        case kind::array:
        case kind::object: return shown(text_, cut_);
    }
    return {};
}

std::string_view listed_value::type_name() const {
    switch (kind_) {
        case kind::boolean: return "boolean";
        case kind::null: return "null";
        case kind::string: return "string";
        case kind::array: return "array";
        case kind::object: return "object";
        default: return "number";
    }
}

std::uint64_t detail::to_field_value(const std::optional<listed_value>& value, std::uint64_t max, const std::string& what) {
    if (!value) throw error(error_kind::description, what + ": missing");
    if (const auto v = value->within(max)) return *v;
    // A number too large for a double falls through to the range message, since its type is not
    // what is wrong with it.
    if (!value->is_integer() && value->type() != listed_value::kind::beyond_double)
        throw error(error_kind::description, what + ": expected an integer, found " + value->text());
    throw error(error_kind::description, what + ": " + value->text() + " is outside 0 to " + std::to_string(max));
}

std::uint64_t detail::json_field_value(const json& value, std::uint64_t max, const std::string& what) {
    if (const auto v = integer_within(value, max)) return *v;
    // This test must precede the next one: is_number_integer() is also true for unsigned values,
    // and those above the signed maximum would turn negative there.
    if (value.is_number_unsigned()) return to_field_value(value.get<std::uint64_t>(), max, what);
    if (value.is_number_integer()) return to_field_value(value.get<std::int64_t>(), max, what);
    if (value.is_number_float() && !std::isfinite(value.get<double>()))
        return to_field_value(listed_value::of_beyond_double(value.get<double>() < 0), max, what);
    throw error(error_kind::description, what + ": expected an integer, found " + describe_json_value(value));
}

std::size_t memory_source::read_at(std::uint64_t offset, std::span<std::uint8_t> into) const {
    if (offset >= data_.size()) return 0;
    // offset is below the size here, so the subtraction cannot wrap. With 10 bytes, offset 8 and
    // room for 4, n is 2: a short read, not an error.
    std::size_t n = std::min<std::uint64_t>(into.size(), data_.size() - offset);
    // An empty span may have a null data(), which memcpy must not be given even for zero bytes.
    if (n == 0) return 0;
    std::memcpy(into.data(), data_.data() + offset, n);
    return n;
}

}  // namespace zorva
