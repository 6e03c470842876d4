// The lenient Base64 decoder reads the binary fields of descriptions that
// strangers write by hand. Only zorva::error may escape.
//
// The first byte chooses what the rest is:
//   even: text to decode. Property: ASCII outside the alphabet and "=" is
//         skipped, so taking it out changes neither the bytes decoded nor
//         whether decoding fails; the output never exceeds 3 bytes per 4 letters.
//   odd:  bytes to encode. Property: their padded Base64, with line breaks
//         and other skipped characters mixed in, decodes to exactly them.
#include "fuzz_input.hpp"

#include <optional>

namespace {

using namespace zorva;

bool in_alphabet(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

std::optional<bytes> decode_or_nothing(std::string_view text) {
    try {
        return decode_base64_lenient(text);
    } catch (const error&) {
        return std::nullopt;
    }
}

void check_text(byte_view raw) {
    const std::string_view text(reinterpret_cast<const char*>(raw.data()), raw.size());
    const auto decoded = decode_or_nothing(text);

    std::string kept;
    std::size_t letters = 0;
    for (unsigned char c : text) {
        if (in_alphabet(c)) ++letters;
        if (in_alphabet(c) || c == '=' || c >= 0x80) kept += static_cast<char>(c);
    }
    ZORVA_FUZZ_CHECK(decode_or_nothing(kept) == decoded);
    if (decoded) ZORVA_FUZZ_CHECK(decoded->size() <= letters / 4 * 3 + 2);
}

void check_round_trip(byte_view data) {
    static constexpr std::string_view noise = " \t\r\n-_.!*~";
    const std::string canonical = fuzz::encode_base64(data);
    std::string text;
    for (std::size_t i = 0; i < canonical.size(); ++i) {
        text += canonical[i];
        const std::uint8_t pick = data.empty() ? 0 : data[i % data.size()];
        if (pick % 3 == 0) text += noise[pick % noise.size()];
    }
    const auto decoded = decode_or_nothing(text);
    ZORVA_FUZZ_CHECK(decoded.has_value());
    ZORVA_FUZZ_CHECK(std::equal(decoded->begin(), decoded->end(), data.begin(), data.end()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::input_reader in(data, size);
    const std::uint8_t mode = in.u8();
    if (mode % 2 == 0)
        check_text(in.rest());
    else
        check_round_trip(in.rest());
    return 0;
}
