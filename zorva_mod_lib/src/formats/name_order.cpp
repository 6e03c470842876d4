// The order of names in a folder listing on NTFS, the file system most
// players' data sets live on: names are compared as UTF-16 code units after
// each character is upper-cased by a simple (one character to one character)
// case mapping. The install run takes descriptions in this order on every
// system, so a player's renaming decides the winner of a conflict the same
// way on Windows, Linux and under Wine.
#include "zorva_mod_lib/formats.hpp"

#include <algorithm>
#include <string>

namespace zorva {
namespace {

// UTF-8 to UTF-16 code units. A byte that does not start or continue a valid
// sequence becomes the code unit 0xdc00 + byte (a lone low surrogate), so that
// names which are not valid UTF-8 still get a place in the order.
std::u16string utf16_of(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    for (std::size_t i = 0; i < text.size();) {
        const unsigned lead = byte(i);
        std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xe ? 3 : (lead >> 3) == 0x1e ? 4 : 0;
        char32_t code = length == 1 ? lead : length == 2 ? (lead & 0x1f) : length == 3 ? (lead & 0x0f) : (lead & 0x07);
        bool valid = length != 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            if ((byte(i + k) & 0xc0) != 0x80) valid = false;
            code = (code << 6) | (byte(i + k) & 0x3f);
        }
        // Overlong forms, surrogates and values beyond U+10FFFF are not UTF-8.
        if (valid && ((length == 2 && code < 0x80) || (length == 3 && code < 0x800) || (length == 4 && code < 0x10000) ||
                      (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff))
            valid = false;
        if (!valid) {
            out.push_back(static_cast<char16_t>(0xdc00 + lead));
            ++i;
            continue;
        }
        if (code >= 0x10000) {
            code -= 0x10000;
            out.push_back(static_cast<char16_t>(0xd800 + (code >> 10)));
            out.push_back(static_cast<char16_t>(0xdc00 + (code & 0x3ff)));
        } else {
            out.push_back(static_cast<char16_t>(code));
        }
        i += length;
    }
    return out;
}

// Ranges of pairs, each an upper case followed by its lower case: the upper
// case has the even code point (or the odd one, `upper_odd`).
struct pair_range {
    char16_t first;  // the first code point of the range
    char16_t last;   // the last code point of the range
    bool upper_odd;  // the upper case has the odd code point
};

constexpr pair_range pair_ranges[] = {
    {0x0100, 0x012f, false},  // Latin Extended-A: Ā ā ... Į į
    {0x0132, 0x0137, false},  // Ĳ ĳ ... Ķ ķ
    {0x0139, 0x0148, true},   // Ĺ ĺ ... Ň ň
    {0x014a, 0x0177, false},  // Ŋ ŋ ... Ŷ ŷ
    {0x0179, 0x017e, true},   // Ź ź ... Ž ž
    {0x03d8, 0x03ef, false},  // Greek archaic letters and Coptic
    {0x0460, 0x0481, false},  // Cyrillic: Ѡ ѡ ... Ҁ ҁ
    {0x048a, 0x04bf, false},  // Ҋ ҋ ... Ҿ ҿ
    {0x04c1, 0x04ce, true},   // Ӂ ӂ ... Ӎ ӎ
    {0x04d0, 0x052f, false},  // Ӑ ӑ ... Ԯ ԯ
};

// Single code points whose upper case lies elsewhere.
struct single_mapping {
    char16_t lower;
    char16_t upper;
};

constexpr single_mapping single_mappings[] = {
    {0x00b5, 0x039c},  // micro sign -> GREEK CAPITAL MU
    {0x00ff, 0x0178},  // ÿ -> Ÿ
    {0x0131, 0x0049},  // dotless ı -> I
    {0x017f, 0x0053},  // long ſ -> S
    {0x03ac, 0x0386},  // ά -> Ά
    {0x03ad, 0x0388},  // έ -> Έ
    {0x03ae, 0x0389},  // ή -> Ή
    {0x03af, 0x038a},  // ί -> Ί
    {0x03c2, 0x03a3},  // final ς -> Σ
    {0x03cc, 0x038c},  // ό -> Ό
    {0x03cd, 0x038e},  // ύ -> Ύ
    {0x03ce, 0x038f},  // ώ -> Ώ
    {0x03d0, 0x0392},  // ϐ -> Β
    {0x03d1, 0x0398},  // ϑ -> Θ
    {0x03d5, 0x03a6},  // ϕ -> Φ
    {0x03d6, 0x03a0},  // ϖ -> Π
    {0x03d7, 0x03cf},  // ϗ -> Ϗ
    {0x03f0, 0x039a},  // ϰ -> Κ
    {0x03f1, 0x03a1},  // ϱ -> Ρ
    {0x03f2, 0x03f9},  // ϲ -> Ϲ
    {0x03f3, 0x037f},  // ϳ -> Ϳ
    {0x03f5, 0x0395},  // ϵ -> Ε
    {0x03f8, 0x03f7},  // ϸ -> Ϸ
    {0x03fb, 0x03fa},  // ϻ -> Ϻ
    {0x04cf, 0x04c0},  // ӏ -> Ӏ
};

}  // namespace

char16_t upper_case_utf16(char16_t c) {
    if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 0x20);
    if (c < 0x80) return c;
    // Latin-1: à to þ, except the division sign ÷. ß has a two-letter upper case and stays.
    if (c >= 0x00e0 && c <= 0x00fe && c != 0x00f7) return static_cast<char16_t>(c - 0x20);
    // Greek: α to ω (ς below), ϊ ϋ. ΐ and ΰ have no one-letter upper case and stay.
    if (c >= 0x03b1 && c <= 0x03cb && c != 0x03c2) return static_cast<char16_t>(c - 0x20);
    if (c >= 0x037b && c <= 0x037d) return static_cast<char16_t>(c + 0x82);  // ͻ ͼ ͽ -> Ͻ Ͼ Ͽ
    // Cyrillic: а to я, and ѐ to џ.
    if (c >= 0x0430 && c <= 0x044f) return static_cast<char16_t>(c - 0x20);
    if (c >= 0x0450 && c <= 0x045f) return static_cast<char16_t>(c - 0x50);
    for (const auto& range : pair_ranges) {
        if (c < range.first || c > range.last) continue;
        // Each pair is an upper case followed by its lower case.
        const bool odd = (c & 1) != 0;
        return odd == range.upper_odd ? c : static_cast<char16_t>(c - 1);
    }
    for (const auto& mapping : single_mappings)
        if (mapping.lower == c) return mapping.upper;
    return c;
}

int compare_names_in_listing_order(std::string_view a, std::string_view b) {
    const std::u16string left = utf16_of(a);
    const std::u16string right = utf16_of(b);
    const std::size_t common = std::min(left.size(), right.size());
    for (std::size_t i = 0; i < common; ++i) {
        const char16_t l = upper_case_utf16(left[i]);
        const char16_t r = upper_case_utf16(right[i]);
        if (l != r) return l < r ? -1 : 1;
    }
    if (left.size() != right.size()) return left.size() < right.size() ? -1 : 1;
    // Names equal but for letter case: the bytes decide, so that the order is total.
    const int bytewise = a.compare(b);
    return bytewise < 0 ? -1 : bytewise > 0 ? 1 : 0;
}

}  // namespace zorva
