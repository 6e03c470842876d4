#include "zorva_mod_lib/dataset.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace {

using zorva::bytes;

bytes raw(std::initializer_list<std::uint8_t> b) { return bytes(b); }
bytes raw(std::string_view s) { return bytes(s.begin(), s.end()); }
bytes operator+(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Test-side encoder for UTF-16 (unit 2, surrogate pairs above the BMP) and
// UTF-32 (unit 4).
bytes wide(std::u32string_view text, std::size_t unit, bool big_endian) {
    bytes out;
    const auto put = [&](std::uint32_t v) {
        for (std::size_t k = 0; k < unit; ++k) {
            out.push_back(static_cast<std::uint8_t>(v >> 8 * (big_endian ? unit - 1 - k : k)));
        }
    };
    for (const char32_t c : text) {
        if (unit == 2 && c > 0xffff) {
            put(0xd800 + ((c - 0x10000) >> 10));
            put(0xdc00 + ((c - 0x10000) & 0x3ff));
        } else {
            put(c);
        }
    }
    return out;
}

// A description with an umlaut (two UTF-8 bytes) and an emoji (a surrogate
// pair in UTF-16, four UTF-8 bytes).
constexpr std::u32string_view sample = U"{\"fdata_hash\":1,\"name\":\"\u00dc\U0001f600\"}";
const std::string sample_utf8 = "{\"fdata_hash\":1,\"name\":\"\xc3\x9c\xf0\x9f\x98\x80\"}";

const bytes utf16be = wide(sample, 2, true);
const bytes utf16le = wide(sample, 2, false);
const bytes utf32be = wide(sample, 4, true);
const bytes utf32le = wide(sample, 4, false);

struct text_case {
    bytes input;
    std::string expected;  // UTF-8; ignored when `error` is set
    std::string error;     // the whole message that must be thrown, or empty
    const char* note;
};

TEST(TextEncoding, Cases) {
    const std::vector<text_case> cases = {
        // One row per line of the detection table, in its order.
        {raw({0x00, 0x00, 0xfe, 0xff}) + utf32be, sample_utf8, "", "UTF-32BE with mark"},
        {raw({0xff, 0xfe, 0x00, 0x00}) + utf32le, sample_utf8, "", "UTF-32LE with mark, not UTF-16LE"},
        {raw({0xfe, 0xff}) + utf16be, sample_utf8, "", "UTF-16BE with mark"},
        {raw({0xff, 0xfe}) + utf16le, sample_utf8, "", "UTF-16LE with mark"},
        {raw({0xef, 0xbb, 0xbf}) + raw(sample_utf8), sample_utf8, "", "UTF-8 with mark"},
        {utf16be, sample_utf8, "", "UTF-16BE: 00 then non-00"},
        {utf32be, sample_utf8, "", "UTF-32BE: 00 00"},
        {utf16le, sample_utf8, "", "UTF-16LE: non-00, 00, then a non-00 third byte"},
        {raw({0x41, 0x00, 0x00, 0x01}), "A\xc4\x80", "", "UTF-16LE through a non-00 fourth byte (U+0100)"},
        {utf32le, sample_utf8, "", "UTF-32LE: non-00, then 00 00 00"},
        {raw({0x00, 0x31}), "1", "", "two bytes, first 00: UTF-16BE"},
        {raw({0x31, 0x00}), "1", "", "two bytes, second 00: UTF-16LE"},
        {raw(sample_utf8), sample_utf8, "", "UTF-8 without mark"},
        // Edges of the table.
        {{}, "", "", "empty input"},
        {raw({0xfe, 0xff}), "", "", "a UTF-16BE mark alone"},
        {raw({0xff, 0xfe, 0x00, 0x00}), "", "", "a UTF-32LE mark alone"},
        {raw({0x31}), "1", "", "one byte: UTF-8"},
        {raw({0x00, 0x31, 0x00}), std::string{'\0', '1', '\0'}, "", "three bytes fit no wide row: UTF-8"},
        // Content.
        {raw({0xfe, 0xff, 0xd8, 0x3d, 0xde, 0x00}), "\xf0\x9f\x98\x80", "", "U+1F600 as a UTF-16BE pair"},
        {raw({0xff, 0xfe, 0x3d, 0xd8, 0x00, 0xde}), "\xf0\x9f\x98\x80", "", "U+1F600 as a UTF-16LE pair"},
        {raw({0x00, 0x00, 0xfe, 0xff, 0x00, 0x10, 0xff, 0xff}), "\xf4\x8f\xbf\xbf", "", "U+10FFFF, the last code point"},
        {raw({0xff, 0xfe, 0xff, 0xfe, 0x41, 0x00}), "\xef\xbb\xbf" "A", "", "only the leading mark is dropped (UTF-16)"},
        {raw("\xef\xbb\xbf\xef\xbb\xbf" "A"), "\xef\xbb\xbf" "A", "", "only the leading mark is dropped (UTF-8)"},
        // Failures; offsets count from the first byte, mark included.
        {raw({0xff, 0xfe, 0x3d, 0xd8, 0x41, 0x00}), "", "text is not valid UTF-16LE: unpaired surrogate at byte 2", "high surrogate then a letter"},
        {raw({0xfe, 0xff, 0x00, 0x41, 0xde, 0x00}), "", "text is not valid UTF-16BE: unpaired surrogate at byte 4", "lone low surrogate"},
        {raw({0xfe, 0xff, 0x00, 0x41, 0xd8, 0x3d}), "", "text is not valid UTF-16BE: unpaired surrogate at byte 4", "high surrogate at the end"},
        {raw({0xfe, 0xff, 0xd8, 0x3d, 0xd8, 0x3d, 0xde, 0x00}), "", "text is not valid UTF-16BE: unpaired surrogate at byte 2", "two high surrogates"},
        {raw({0xff, 0xfe, 0x41, 0x00, 0x42}), "", "text is not valid UTF-16LE: truncated code unit at byte 4", "odd length"},
        {raw({0x00, 0x00, 0xfe, 0xff, 0x00, 0x00, 0x00, 0x41, 0x00, 0x00}), "", "text is not valid UTF-32BE: truncated code unit at byte 8", "length not a multiple of 4"},
        {raw({0x00, 0x00, 0xfe, 0xff, 0x00, 0x11, 0x00, 0x00}), "", "text is not valid UTF-32BE: code point above U+10FFFF at byte 4", "UTF-32 above U+10FFFF"},
        {raw({0xff, 0xfe, 0x00, 0x00, 0x00, 0xd8, 0x00, 0x00}), "", "text is not valid UTF-32LE: surrogate code point at byte 4", "UTF-32 surrogate"},
        {raw("abc\xff"), "", "text is not valid UTF-8: invalid byte sequence at byte 3", "byte that never occurs in UTF-8"},
        {raw("\x80" "abc"), "", "text is not valid UTF-8: invalid byte sequence at byte 0", "stray continuation byte"},
        {raw("\xe2\x82" "A"), "", "text is not valid UTF-8: invalid byte sequence at byte 0", "sequence cut short by ASCII"},
        {raw("ab\xe2\x82"), "", "text is not valid UTF-8: truncated byte sequence at byte 2", "sequence cut short by the end"},
        {raw("a\xc0\xaf"), "", "text is not valid UTF-8: invalid byte sequence at byte 1", "overlong two-byte form of '/'"},
        {raw("\xe0\x80\xaf"), "", "text is not valid UTF-8: invalid byte sequence at byte 0", "overlong three-byte form"},
        {raw("\xf0\x8f\xbf\xbf"), "", "text is not valid UTF-8: invalid byte sequence at byte 0", "overlong four-byte form"},
        {raw("\xed\xa0\x80"), "", "text is not valid UTF-8: invalid byte sequence at byte 0", "surrogate D800 encoded in UTF-8"},
        {raw("\xf4\x90\x80\x80"), "", "text is not valid UTF-8: invalid byte sequence at byte 0", "U+110000 in UTF-8"},
        {raw("\xef\xbb\xbf" "A\xff"), "", "text is not valid UTF-8: invalid byte sequence at byte 4", "offset counts the mark"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.note);
        if (c.error.empty()) {
            EXPECT_EQ(zorva::decode_text_to_utf8(c.input), c.expected);
        } else {
            try {
                zorva::decode_text_to_utf8(c.input);
                ADD_FAILURE() << "no error thrown";
            } catch (const zorva::error& e) {
                EXPECT_EQ(std::string(e.what()), c.error);
            }
        }
    }
}

// Every code point that may appear in text survives UTF-16 and UTF-32 in both
// byte orders, and its UTF-8 form passes the UTF-8 check unchanged.
TEST(TextEncoding, AllCodePoints) {
    std::u32string text;
    for (char32_t c = 1; c <= 0x10ffff; ++c) {
        if (c < 0xd800 || c > 0xdfff) text.push_back(c);
    }
    const std::string utf8 = zorva::decode_text_to_utf8(raw({0xfe, 0xff}) + wide(text, 2, true));
    EXPECT_EQ(utf8.size(), 0x7f + 2 * 0x780 + 3 * (0x10000 - 0x800 - 0x800) + 4 * 0x100000);
    EXPECT_EQ(zorva::decode_text_to_utf8(raw({0xff, 0xfe}) + wide(text, 2, false)), utf8);
    EXPECT_EQ(zorva::decode_text_to_utf8(raw({0x00, 0x00, 0xfe, 0xff}) + wide(text, 4, true)), utf8);
    EXPECT_EQ(zorva::decode_text_to_utf8(raw({0xff, 0xfe, 0x00, 0x00}) + wide(text, 4, false)), utf8);
    EXPECT_EQ(zorva::decode_text_to_utf8(raw(utf8)), utf8);
}

}  // namespace
