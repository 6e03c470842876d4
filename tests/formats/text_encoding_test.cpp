// Reading a description's text in any of the codings it may come in: the
// choice of coding by the first bytes, the characters of each coding, and
// the errors, all against bytes written out by hand.
#include "zorva_mod_lib/dataset.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace {

using zorva::bytes;

// Braced bytes pick this overload. Inputs that contain 0x00 need it, because a string literal
// turned into a string_view ends at its first NUL.
bytes raw(std::initializer_list<std::uint8_t> b) { return bytes(b); }
// For literals with \x escapes. Where char is signed, "\xff" holds -1, and the conversion to an
// unsigned byte wraps it back to 0xff.
bytes raw(std::string_view s) { return bytes(s.begin(), s.end()); }
// The left operand is taken by value and extended, so putting a mark in front of a shared constant
// such as utf16be leaves that constant unchanged for later rows.
bytes operator+(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A sample of one character of each UTF-8 length: "A" (1 byte), U+00DC "Ü"
// (2), U+20AC "€" (3) and U+1F600 (4; a surrogate pair in UTF-16), in
// every coding, byte by byte.
const bytes sample_utf8 = raw({0x41, 0xc3, 0x9c, 0xe2, 0x82, 0xac, 0xf0, 0x9f, 0x98, 0x80});
// U+1F600 lies above U+FFFF and so takes two units, d83d and de00: five units, ten bytes in all.
// The text starts 00 41, which is what the row without a mark is recognised by.
const bytes utf16be = raw({0x00, 0x41, 0x00, 0xdc, 0x20, 0xac, 0xd8, 0x3d, 0xde, 0x00});
// Little-endian swaps the bytes inside each unit but not the units themselves: the high surrogate
// (3d d8) still comes before the low one (00 de).
const bytes utf16le = raw({0x41, 0x00, 0xdc, 0x00, 0xac, 0x20, 0x3d, 0xd8, 0x00, 0xde});
// UTF-32 stores the code point itself, so there is no surrogate pair here: four characters make
// sixteen bytes.
const bytes utf32be = raw({0x00, 0x00, 0x00, 0x41, 0x00, 0x00, 0x00, 0xdc, 0x00, 0x00, 0x20, 0xac, 0x00, 0x01, 0xf6, 0x00});
// Starts 41 00 00 00 where utf16le starts 41 00 dc 00. Without a mark, only the third and fourth
// bytes tell the two apart.
const bytes utf32le = raw({0x41, 0x00, 0x00, 0x00, 0xdc, 0x00, 0x00, 0x00, 0xac, 0x20, 0x00, 0x00, 0x00, 0xf6, 0x01, 0x00});
// Built from sample_utf8, so it must stay below it: globals of one source file are initialised in
// the order of their definitions.
const std::string sample(sample_utf8.begin(), sample_utf8.end());

// Rows fill the fields by position. A row that must fail needs a non-empty error, since an empty
// one makes the loop expect a successful decode.
struct text_case {
    bytes input;
    std::string expected;  // UTF-8; ignored when `error` is set
    std::string error;     // the whole message that must be thrown, or empty
    const char* note;
};

TEST(TextEncoding, Cases) {
    // Some literals are split, as in "\x80" "abc", because a hex escape takes every hex digit that
    // follows and would swallow the letters. Error offsets name the start of the bad unit or
    // sequence, not the byte where it shows: e2 82 41 fails at byte 0, though 41 is the byte that
    // does not fit. "Truncated" is expected where the input ends inside a unit or sequence,
    // "invalid" where a wrong byte is present.
    const std::vector<text_case> cases = {
        // One row per line of the detection table, in its order.
        {raw({0x00, 0x00, 0xfe, 0xff}) + utf32be, sample, "", "UTF-32BE with mark"},
        {raw({0xff, 0xfe, 0x00, 0x00}) + utf32le, sample, "", "UTF-32LE with mark, not UTF-16LE"},
        {raw({0xfe, 0xff}) + utf16be, sample, "", "UTF-16BE with mark"},
        {raw({0xff, 0xfe}) + utf16le, sample, "", "UTF-16LE with mark"},
        {raw({0xef, 0xbb, 0xbf}) + sample_utf8, sample, "", "UTF-8 with mark"},
        {utf16be, sample, "", "UTF-16BE: 00 then non-00"},
        {utf32be, sample, "", "UTF-32BE: 00 00"},
        {utf16le, sample, "", "UTF-16LE: non-00, 00, then a non-00 third byte"},
        {raw({0x41, 0x00, 0x00, 0x01}), "A\xc4\x80", "", "UTF-16LE through a non-00 fourth byte (U+0100)"},
        {utf32le, sample, "", "UTF-32LE: non-00, then 00 00 00"},
        {raw({0x00, 0x31}), "1", "", "two bytes, first 00: UTF-16BE"},
        {raw({0x31, 0x00}), "1", "", "two bytes, second 00: UTF-16LE"},
        {sample_utf8, sample, "", "UTF-8 without mark"},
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
        // Adds the row's note to any failure reported in this pass of the loop; the rows carry no
        // other label.
        SCOPED_TRACE(c.note);
        if (c.error.empty()) {
            // std::string compares by length, so embedded NULs count: the row 00 31 00 must give
            // three bytes, not an empty string.
            EXPECT_EQ(zorva::decode_text_to_utf8(c.input), c.expected);
        } else {
            // Caught by hand so that the whole message, offset included, can be compared. An
            // exception of another type is not caught here and fails the test.
            try {
                zorva::decode_text_to_utf8(c.input);
                // Reached only if the call above returned. It is a non-fatal failure, so the
                // remaining rows still run.
                ADD_FAILURE() << "no error thrown";
            } catch (const zorva::error& e) {
                EXPECT_EQ(std::string(e.what()), c.error);
            }
        }
    }
}

// The code points at the edges of each UTF-8 length and of the surrogate
// range, in each coding as written out by hand; every wide form is read with
// its mark.
struct code_point_case {
    const char* note;
    // The wide forms are stored without a mark; the test puts the matching one in front of each.
    bytes utf8, utf16be, utf16le, utf32be, utf32le;
};

TEST(TextEncoding, CodePointsAtTheEdges) {
    const std::vector<code_point_case> cases = {
        {"U+0001, the first after NUL", raw({0x01}), raw({0x00, 0x01}), raw({0x01, 0x00}),
         raw({0x00, 0x00, 0x00, 0x01}), raw({0x01, 0x00, 0x00, 0x00})},
        {"U+007F, the last of one UTF-8 byte", raw({0x7f}), raw({0x00, 0x7f}), raw({0x7f, 0x00}),
         raw({0x00, 0x00, 0x00, 0x7f}), raw({0x7f, 0x00, 0x00, 0x00})},
        {"U+0080, the first of two UTF-8 bytes", raw({0xc2, 0x80}), raw({0x00, 0x80}), raw({0x80, 0x00}),
         raw({0x00, 0x00, 0x00, 0x80}), raw({0x80, 0x00, 0x00, 0x00})},
        {"U+07FF, the last of two UTF-8 bytes", raw({0xdf, 0xbf}), raw({0x07, 0xff}), raw({0xff, 0x07}),
         raw({0x00, 0x00, 0x07, 0xff}), raw({0xff, 0x07, 0x00, 0x00})},
        {"U+0800, the first of three UTF-8 bytes", raw({0xe0, 0xa0, 0x80}), raw({0x08, 0x00}), raw({0x00, 0x08}),
         raw({0x00, 0x00, 0x08, 0x00}), raw({0x00, 0x08, 0x00, 0x00})},
        {"U+D7FF, the last before the surrogates", raw({0xed, 0x9f, 0xbf}), raw({0xd7, 0xff}), raw({0xff, 0xd7}),
         raw({0x00, 0x00, 0xd7, 0xff}), raw({0xff, 0xd7, 0x00, 0x00})},
        {"U+E000, the first after the surrogates", raw({0xee, 0x80, 0x80}), raw({0xe0, 0x00}), raw({0x00, 0xe0}),
         raw({0x00, 0x00, 0xe0, 0x00}), raw({0x00, 0xe0, 0x00, 0x00})},
        {"U+FFFF, the last of three UTF-8 bytes and of one UTF-16 unit", raw({0xef, 0xbf, 0xbf}), raw({0xff, 0xff}),
         raw({0xff, 0xff}), raw({0x00, 0x00, 0xff, 0xff}), raw({0xff, 0xff, 0x00, 0x00})},
        {"U+10000, the first of four UTF-8 bytes and of a surrogate pair", raw({0xf0, 0x90, 0x80, 0x80}),
         raw({0xd8, 0x00, 0xdc, 0x00}), raw({0x00, 0xd8, 0x00, 0xdc}), raw({0x00, 0x01, 0x00, 0x00}),
         raw({0x00, 0x00, 0x01, 0x00})},
        {"U+10FFFF, the last code point", raw({0xf4, 0x8f, 0xbf, 0xbf}), raw({0xdb, 0xff, 0xdf, 0xff}),
         raw({0xff, 0xdb, 0xff, 0xdf}), raw({0x00, 0x10, 0xff, 0xff}), raw({0xff, 0xff, 0x10, 0x00})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.note);
        // The UTF-8 column serves twice, as the input of the first check and as the expected
        // result of all five.
        const std::string expected(c.utf8.begin(), c.utf8.end());
        // Read without a mark. No row's UTF-8 form contains a 00 byte, so none of them looks like
        // a wide coding.
        EXPECT_EQ(zorva::decode_text_to_utf8(c.utf8), expected) << "UTF-8";
        // The mark is needed on inputs this short: U+0800 is 08 00 here, which without it would
        // fit the rule "two bytes, second 00" and be read as UTF-16LE.
        EXPECT_EQ(zorva::decode_text_to_utf8(raw({0xfe, 0xff}) + c.utf16be), expected) << "UTF-16BE";
        EXPECT_EQ(zorva::decode_text_to_utf8(raw({0xff, 0xfe}) + c.utf16le), expected) << "UTF-16LE";
        EXPECT_EQ(zorva::decode_text_to_utf8(raw({0x00, 0x00, 0xfe, 0xff}) + c.utf32be), expected) << "UTF-32BE";
        // U+10000 is 00 00 01 00 here. Without the mark, its leading 00 00 would select UTF-32BE
        // and give U+0100.
        EXPECT_EQ(zorva::decode_text_to_utf8(raw({0xff, 0xfe, 0x00, 0x00}) + c.utf32le), expected) << "UTF-32LE";
    }
}

// Every code point that may appear in text, each coding built by the test's
// own encoders below (not the library's): the decoder gives the UTF-8 the
// test's encoder gives, in every coding and byte order.
void put_units(bytes& out, std::uint32_t value, std::size_t unit, bool big_endian) {
    // The multiplication binds tighter than the shift. For 0x20ac in two bytes, big-endian shifts
    // by 8 and then 0 (20 ac), little-endian by 0 and then 8 (ac 20).
    for (std::size_t k = 0; k < unit; ++k) out.push_back(static_cast<std::uint8_t>(value >> 8 * (big_endian ? unit - 1 - k : k)));
}

bytes test_utf16(const std::u32string& text, bool big_endian) {
    bytes out;
    for (const char32_t c : text) {
        if (c > 0xffff) {
            // Subtracting 0x10000 leaves 20 bits; the upper ten go here and the lower ten into the
            // next unit. U+10FFFF leaves 0xfffff, so both halves are 0x3ff and the pair is dbff
            // dfff.
            put_units(out, 0xd800 + ((c - 0x10000) >> 10), 2, big_endian);
            put_units(out, 0xdc00 + ((c - 0x10000) & 0x3ff), 2, big_endian);
        } else {
            // Surrogate values are not checked for and would be written as they are, so the caller
            // has to keep them out of the text.
            put_units(out, c, 2, big_endian);
        }
    }
    return out;
}

bytes test_utf32(const std::u32string& text, bool big_endian) {
    bytes out;
    for (const char32_t c : text) put_units(out, c, 4, big_endian);
    return out;
}

std::string test_utf8(const std::u32string& text) {
    std::string out;
    // Keeps the low eight bits of the value; the callers below have already masked or shifted it
    // into one byte.
    const auto put = [&](std::uint32_t v) { out.push_back(static_cast<char>(v)); };
    for (const char32_t c : text) {
        if (c < 0x80) {
            put(c);
        } else if (c < 0x800) {
            put(0xc0 | (c >> 6));
            put(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
            // U+20AC: 0x20ac >> 12 is 2, giving e2; the middle six bits are 2, giving 82; the last
            // six are 0x2c, giving ac.
            put(0xe0 | (c >> 12));
            put(0x80 | ((c >> 6) & 0x3f));
            put(0x80 | (c & 0x3f));
        } else {
            // U+1F600: the top bits are 0, giving f0, then the six-bit groups 0x1f, 0x18 and 0
            // give 9f 98 80.
            put(0xf0 | (c >> 18));
            put(0x80 | ((c >> 12) & 0x3f));
            put(0x80 | ((c >> 6) & 0x3f));
            put(0x80 | (c & 0x3f));
        }
    }
    return out;
}

TEST(TextEncoding, AllCodePoints) {
    std::u32string text;
    // Starts at 1, not 0: a leading U+0000 would make the marked UTF-16LE input begin ff fe 00 00,
    // which is the UTF-32LE mark.
    for (char32_t c = 1; c <= 0x10ffff; ++c) {
        // Surrogates are not characters, and the table of cases expects the decoder to reject them
        // in UTF-8 and UTF-32.
        if (c < 0xd800 || c > 0xdfff) text.push_back(c);
    }
    const std::string utf8 = test_utf8(text);
    // Checks the test's own encoder before it serves as the reference: 127 one-byte, 1,920
    // two-byte, 61,440 three-byte (surrogates taken off) and 1,048,576 four-byte characters make
    // 4,382,591 bytes. A mismatch ends the test here.
    ASSERT_EQ(utf8.size(), 0x7f + 2 * 0x780 + 3 * (0x10000 - 0x800 - 0x800) + 4 * 0x100000);
    // Compared as booleans: a difference printed in full would be megabytes.
    EXPECT_TRUE(zorva::decode_text_to_utf8(raw({0xfe, 0xff}) + test_utf16(text, true)) == utf8) << "UTF-16BE";
    EXPECT_TRUE(zorva::decode_text_to_utf8(raw({0xff, 0xfe}) + test_utf16(text, false)) == utf8) << "UTF-16LE";
    EXPECT_TRUE(zorva::decode_text_to_utf8(raw({0x00, 0x00, 0xfe, 0xff}) + test_utf32(text, true)) == utf8) << "UTF-32BE";
    EXPECT_TRUE(zorva::decode_text_to_utf8(raw({0xff, 0xfe, 0x00, 0x00}) + test_utf32(text, false)) == utf8) << "UTF-32LE";
    // The one input here without a mark. It begins 01 02 03 04 and holds no 00 byte, so it is
    // taken as UTF-8.
    EXPECT_TRUE(zorva::decode_text_to_utf8(bytes(utf8.begin(), utf8.end())) == utf8) << "UTF-8";
}

}  // namespace
