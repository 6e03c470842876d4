// Text encodings of mod descriptions.
//
// Descriptions arrive in whatever encoding the editor that saved them chose:
// UTF-8 with or without a byte order mark, or UTF-16 / UTF-32 in either byte
// order, with or without a mark. The encoding is guessed from the first bytes
// (JSON text starts with ASCII, so the zero bytes of the wide encodings give
// them away) and the text is checked and turned into UTF-8 for the parser.

#include "internal.hpp"
#include "zorva_mod_lib/formats.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace zorva {
namespace {

struct encoding {
    const char* name;
    std::size_t unit;  // bytes per code unit: 1, 2 or 4
    bool big_endian;
};

constexpr encoding utf8{"UTF-8", 1, false};
constexpr encoding utf16be{"UTF-16BE", 2, true};
constexpr encoding utf16le{"UTF-16LE", 2, false};
constexpr encoding utf32be{"UTF-32BE", 4, true};
constexpr encoding utf32le{"UTF-32LE", 4, false};

struct detected {
    encoding enc;
    std::size_t mark;  // length of the byte order mark to drop
};

// The rows are tried from the top; the first that fits decides. The UTF-32
// little-endian mark ff fe 00 00 starts with the UTF-16 one, so it comes first.
detected detect(byte_view b) {
    const std::size_t n = b.size();
    if (n >= 4 && b[0] == 0x00 && b[1] == 0x00 && b[2] == 0xfe && b[3] == 0xff) return {utf32be, 4};
    if (n >= 4 && b[0] == 0xff && b[1] == 0xfe && b[2] == 0x00 && b[3] == 0x00) return {utf32le, 4};
    if (n >= 2 && b[0] == 0xfe && b[1] == 0xff) return {utf16be, 2};
    if (n >= 2 && b[0] == 0xff && b[1] == 0xfe) return {utf16le, 2};
    if (n >= 3 && b[0] == 0xef && b[1] == 0xbb && b[2] == 0xbf) return {utf8, 3};
    if (n >= 4) {
        if (b[0] == 0x00) return {b[1] != 0x00 ? utf16be : utf32be, 0};
        if (b[1] == 0x00) {
            if (b[2] != 0x00 || b[3] != 0x00) return {utf16le, 0};
            return {utf32le, 0};
        }
    }
    if (n == 2 && b[0] == 0x00) return {utf16be, 0};
    if (n == 2 && b[1] == 0x00) return {utf16le, 0};
    return {utf8, 0};
}

[[noreturn]] void fail(const encoding& enc, const char* what, std::size_t offset) {
    throw error(error_kind::description, std::string("text is not valid ") + enc.name + ": " + what + " at byte " + std::to_string(offset));
}

// Checks well-formed UTF-8 as the Unicode standard defines it: no overlong
// forms, no encoded surrogates, nothing above U+10FFFF, no cut-off sequences.
void validate_utf8(byte_view b, std::size_t start) {
    const std::size_t n = b.size();
    for (std::size_t i = start; i < n;) {
        const std::uint8_t lead = b[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        // Sequence length and the allowed range of the second byte; the
        // narrowed ranges after E0, ED, F0 and F4 shut out overlongs,
        // surrogates and values above U+10FFFF.
        std::size_t length = 0;
        std::uint8_t low = 0x80;
        std::uint8_t high = 0xbf;
        if (lead >= 0xc2 && lead <= 0xdf) {
            length = 2;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            length = 3;
            if (lead == 0xe0) low = 0xa0;
            if (lead == 0xed) high = 0x9f;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            length = 4;
            if (lead == 0xf0) low = 0x90;
            if (lead == 0xf4) high = 0x8f;
        } else {
            fail(utf8, "invalid byte sequence", i);
        }
        for (std::size_t k = 1; k < length; ++k) {
            if (i + k >= n) fail(utf8, "truncated byte sequence", i);
            const std::uint8_t c = b[i + k];
            if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xbf)) fail(utf8, "invalid byte sequence", i);
        }
        i += length;
    }
}

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xc0 | cp >> 6));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xe0 | cp >> 12));
        out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
        out.push_back(static_cast<char>(0xf0 | cp >> 18));
        out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3f)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
}

// Decodes UTF-16 or UTF-32; offsets in messages count from the first byte of
// the input, mark included.
std::string decode_wide(byte_view b, const encoding& enc, std::size_t start) {
    const std::size_t n = b.size();
    const auto read = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < enc.unit; ++k) {
            v |= std::uint32_t{b[at + k]} << 8 * (enc.big_endian ? enc.unit - 1 - k : k);
        }
        return v;
    };

    std::string out;
    out.reserve(enc.unit == 2 ? (n - start) / 2 * 3 : n - start);
    for (std::size_t i = start; i < n;) {
        if (n - i < enc.unit) fail(enc, "truncated code unit", i);
        const std::size_t at = i;
        std::uint32_t cp = read(i);
        i += enc.unit;
        if (enc.unit == 2 && cp >= 0xd800 && cp <= 0xdbff && n - i >= 2) {
            const std::uint32_t low = read(i);
            if (low >= 0xdc00 && low <= 0xdfff) {
                cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
                i += 2;
            }
        }
        if (cp >= 0xd800 && cp <= 0xdfff) fail(enc, enc.unit == 2 ? "unpaired surrogate" : "surrogate code point", at);
        if (cp > 0x10ffff) fail(enc, "code point above U+10FFFF", at);
        append_utf8(out, cp);
    }
    return out;
}

}  // namespace

std::string_view detail::view_text_as_utf8(byte_view raw, std::string& decoded) {
    const auto [enc, mark] = detect(raw);
    if (enc.unit == 1) {
        validate_utf8(raw, mark);
        return std::string_view(reinterpret_cast<const char*>(raw.data()) + mark, raw.size() - mark);
    }
    decoded = decode_wide(raw, enc, mark);
    return decoded;
}

std::string decode_text_to_utf8(byte_view raw) {
    const auto [enc, mark] = detect(raw);
    if (enc.unit == 1) {
        // Already UTF-8: check it and copy it without the mark.
        validate_utf8(raw, mark);
        return std::string(raw.begin() + static_cast<std::ptrdiff_t>(mark), raw.end());
    }
    return decode_wide(raw, enc, mark);
}

}  // namespace zorva
