// Lenient Base64 for the binary fields of mod descriptions.
//
// Descriptions are written by hand as often as by tools, so the decoder
// tolerates what editors and other encoders leave behind (line breaks,
// indentation, URL-safe punctuation, stray "=") while still refusing text
// that cannot be Base64 at all (non-ASCII) or that was cut off mid-group.

#include "zorva_mod_lib/formats.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace zorva {
namespace {

// Classes of the lookup table beyond the 64 letter values.
constexpr std::uint8_t pad = 64;         // "="
constexpr std::uint8_t skip = 65;        // ASCII outside the alphabet
constexpr std::uint8_t non_ascii = 66;   // any byte >= 0x80

constexpr std::array<std::uint8_t, 256> make_table() {
    std::array<std::uint8_t, 256> table{};
    for (std::size_t c = 0; c < 256; ++c) table[c] = c < 0x80 ? skip : non_ascii;
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t v = 0; v < alphabet.size(); ++v) table[static_cast<unsigned char>(alphabet[v])] = static_cast<std::uint8_t>(v);
    table['='] = pad;
    return table;
}

constexpr auto table = make_table();

[[noreturn]] void fail_non_ascii(std::size_t position) {
    throw error(error_kind::description, "Base64: character outside ASCII at position " + std::to_string(position));
}

}  // namespace

bytes decode_base64_lenient(std::string_view text) {
    bytes out;
    out.reserve(text.size() / 4 * 3 + 2);

    std::uint32_t bits = 0;  // the letters of the open group, 6 bits each
    int letters = 0;         // letters in the open group, 0 to 3
    bool pad_seen = false;   // an "=" followed the second letter of the open group

    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::uint8_t v = table[static_cast<unsigned char>(text[i])];
        if (v < pad) {
            bits = bits << 6 | v;
            pad_seen = false;
            if (++letters == 4) {
                out.push_back(static_cast<std::uint8_t>(bits >> 16));
                out.push_back(static_cast<std::uint8_t>(bits >> 8));
                out.push_back(static_cast<std::uint8_t>(bits));
                bits = 0;
                letters = 0;
            }
        } else if (v == pad) {
            // "=" completes a group only as the fourth character after three
            // letters, or as the second "=" after two; anywhere else it is noise.
            if (letters == 3 || (letters == 2 && pad_seen)) {
                if (letters == 3) {
                    out.push_back(static_cast<std::uint8_t>(bits >> 10));
                    out.push_back(static_cast<std::uint8_t>(bits >> 2));
                } else {
                    out.push_back(static_cast<std::uint8_t>(bits >> 4));
                }
                // The data ends here; what follows is ignored, except that a
                // text holding non-ASCII anywhere is not Base64 at all.
                for (std::size_t j = i + 1; j < text.size(); ++j) {
                    if (static_cast<unsigned char>(text[j]) >= 0x80) fail_non_ascii(j);
                }
                return out;
            }
            pad_seen = letters == 2;
        } else if (v == non_ascii) {
            fail_non_ascii(i);
        }
    }

    if (letters != 0) {
        throw error(error_kind::description, "Base64: text ends inside a group of four (" + std::to_string(letters) +
                    (letters == 1 ? " letter" : " letters") + " left over)");
    }
    return out;
}

std::string encode_base64(byte_view data) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    text.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const std::uint32_t bits = static_cast<std::uint32_t>(data[i]) << 16 | data[i + 1] << 8 | data[i + 2];
        for (int shift = 18; shift >= 0; shift -= 6) text += alphabet[(bits >> shift) & 63];
    }
    const std::size_t left = data.size() - i;
    if (left > 0) {
        std::uint32_t bits = static_cast<std::uint32_t>(data[i]) << 16;
        if (left == 2) bits |= static_cast<std::uint32_t>(data[i + 1]) << 8;
        text += alphabet[(bits >> 18) & 63];
        text += alphabet[(bits >> 12) & 63];
        text += left == 2 ? alphabet[(bits >> 6) & 63] : '=';
        text += '=';
    }
    return text;
}

}  // namespace zorva
