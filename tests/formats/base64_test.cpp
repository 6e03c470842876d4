/*
 * Checks the library's lenient Base64 decoder and its encoder. A table fixes what the decoder
 * accepts, skips and refuses, down to the whole text of its error messages. A second test feeds it
 * the output of a small encoder written here, so the decoder is measured against something other
 * than the library's own encoder. The last test pins that library encoder to literal texts first
 * and only then pairs it with the decoder, since a mistake shared by both would cancel out in a
 * round trip.
 */
#include "zorva_mod_lib/dataset.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

using zorva::bytes;

// A literal passed here ends at its first zero byte, because the string_view is built from a plain
// char pointer. Rows that expect zero bytes therefore use bytes(n, 0) instead.
bytes of(std::string_view s) { return bytes(s.begin(), s.end()); }

// An empty `error` selects the comparison with `expected`; any other text means the decoder must
// throw exactly that message.
struct base64_case {
    std::string input;
    bytes expected;     // ignored when `error` is set
    std::string error;  // the whole message the decoder must throw, or empty
    const char* note;
};

TEST(Base64, Cases) {
    // Positions in the messages count bytes from 0, skipped text included: in "TQ==xyz\xff" the
    // bad byte is number 7. Leftover letters count only the unfinished group: "AAAAA=" has five
    // letters, four make a whole group, so 1 is left over.
    const std::vector<base64_case> cases = {
        {"", {}, "", "empty text decodes to nothing"},
        {"TWFu", of("Man"), "", "one full group"},
        {"TWE=", of("Ma"), "", "three letters and one '='"},
        {"TQ==", of("M"), "", "two letters and two '='"},
        {"Zm9vYmFy", of("foobar"), "", "two full groups"},
        {"Zm9vYg==", of("foob"), "", "full group, then two letters and '=='"},
        {"Zm9vYmE=", of("fooba"), "", "full group, then three letters and '='"},
        {"++//", bytes{0xfb, 0xef, 0xff}, "", "the two punctuation letters"},
        {"AAAAAA==", bytes(4, 0), "", "full group then a group closed by '=='"},
        {"AAAA=", bytes(3, 0), "", "'=' after a full group completes nothing and is skipped"},
        {"AA==AAAA", bytes(1, 0), "", "text after the completing '=' is ignored"},
        {"AAA=", bytes(2, 0), "", "one '=' after three letters completes the group"},
        {"QUJDRA==", of("ABCD"), "", "reference for the blank and line-break rows"},
        {"QU JD\nRA==", of("ABCD"), "", "blank and line break between letters"},
        {"\tQUJD\r\n  RA==\n", of("ABCD"), "", "tab, CR LF and indentation"},
        {"Q-U_J-D_RA==", of("ABCD"), "", "'-' and '_' are skipped, not read as letters"},
        {"=TQ==", of("M"), "", "'=' at the start of a group is skipped"},
        {"T=Q==", of("M"), "", "'=' after one letter is skipped"},
        {"TW=E=", of("Ma"), "", "a single '=' after two letters is skipped, letters go on"},
        {"TQ= \n=", of("M"), "", "blanks between the two '=' after two letters"},
        {"TW=FuTW=Fu", of("ManMan"), "", "a skipped '=' does not count toward a later group"},
        {"TQ==!not*base64", of("M"), "", "ASCII junk after the end is ignored"},
        {"QUJD\xc3\x9c", {}, "Base64: character outside ASCII at position 4", "non-ASCII within the data"},
        {"TQ==xyz\xff", {}, "Base64: character outside ASCII at position 7", "non-ASCII after the end still fails"},
        {"AAA", {}, "Base64: text ends inside a group of four (3 letters left over)", "three letters, no '='"},
        {"TQ=", {}, "Base64: text ends inside a group of four (2 letters left over)", "one '=' cannot close two letters"},
        {"AAAAA=", {}, "Base64: text ends inside a group of four (1 letter left over)", "'=' after one letter closes nothing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.note) + " | input: " + c.input);
        if (c.error.empty()) {
            EXPECT_EQ(zorva::decode_base64_lenient(c.input), c.expected);
        } else {
            // Caught by hand rather than with EXPECT_THROW because the message is compared as a
            // whole. ADD_FAILURE does not end the test, so the remaining rows still run.
            try {
                zorva::decode_base64_lenient(c.input);
                ADD_FAILURE() << "no error thrown";
            } catch (const zorva::error& e) {
                EXPECT_EQ(std::string(e.what()), c.error);
            }
        }
    }
}

// Straightforward encoder, used only to produce inputs that cover every letter
// value and every byte value in all three positions of a group.
std::string encode(const bytes& data) {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Each round takes three bytes; only the last one can find fewer, with `left` at 1 or 2.
    for (std::size_t i = 0; i < data.size(); i += 3) {
        const std::size_t left = data.size() - i;
        // Packs the group into the low 24 bits, first byte highest. The tests on `left` keep the
        // reads inside `data` and put zero bits where bytes are missing. For the single byte "M"
        // (0x4d) v is 0x4d0000.
        const std::uint32_t v = std::uint32_t{data[i]} << 16 | (left > 1 ? std::uint32_t{data[i + 1]} << 8 : 0) |
                                (left > 2 ? data[i + 2] : 0);
        // No mask is needed here: v has at most 24 bits, so the shift leaves 0 to 63. For "M" it
        // leaves 19, 'T'; the next line gives 16, 'Q', and two '=' complete "TQ==".
        out += alphabet[v >> 18];
        out += alphabet[v >> 12 & 63];
        out += left > 1 ? alphabet[v >> 6 & 63] : '=';
        out += left > 2 ? alphabet[v & 63] : '=';
    }
    return out;
}

TEST(Base64, EveryByteValueRoundTrips) {
    for (std::size_t lead = 0; lead < 3; ++lead) {  // shifts each byte through the three positions
        bytes data(lead, 0x5a);
        // v is an int because an 8-bit counter would wrap to 0 before reaching 256 and the loop
        // would never end.
        for (int v = 0; v < 256; ++v) data.push_back(static_cast<std::uint8_t>(v));
        for (std::size_t tail = 0; tail < 3; ++tail) {  // each lead sees all three group endings
            SCOPED_TRACE("lead " + std::to_string(lead) + ", tail " + std::to_string(tail));
            // Cutting the tail drops 0xff and then 0xfe, so only tail 0 holds every byte value.
            // With lead 0 the lengths are 256, 255 and 254, which leave 1, 0 and 2 bytes in the
            // last group.
            const bytes sample(data.begin(), data.end() - static_cast<std::ptrdiff_t>(tail));
            EXPECT_EQ(zorva::decode_base64_lenient(encode(sample)), sample);
        }
    }
}

}  // namespace

TEST(EncodeBase64, KnownTextsAndEveryByteValue) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},            // nothing
        {"f", "Zg=="},       // one byte left over: two "="
        {"fo", "Zm8="},      // two bytes left over: one "="
        {"foo", "Zm9v"},     // a whole group
        {"foobar", "Zm9vYmFy"},
        {"\xff\xfe\xfd", "//79"},  // the last two letters of the alphabet
    };
    for (const auto& [plain, encoded] : cases) {
        EXPECT_EQ(zorva::encode_base64(of(plain)), encoded) << plain;
        EXPECT_EQ(zorva::decode_base64_lenient(encoded), of(plain)) << encoded;
    }
    // These three lengths leave 2, 0 and 1 bytes over after whole groups of three, so each kind of
    // ending is met.
    for (std::size_t length = 254; length <= 256; ++length) {
        bytes all(length);
        // Values fall from 255. Only length 256 gets down to 0 and so holds every byte value; i
        // never exceeds 255, so the subtraction cannot wrap.
        for (std::size_t i = 0; i < length; ++i) all[i] = static_cast<std::uint8_t>(255 - i);
        EXPECT_EQ(zorva::decode_base64_lenient(zorva::encode_base64(all)), all) << length;
    }
}
