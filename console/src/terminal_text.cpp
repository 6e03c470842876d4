// Text from files (names of files, messages that quote them) made safe to
// show on a terminal.
#include <zorva_console/console.hpp>

#include <cstdio>

namespace zorva::console {
namespace {

std::string hex_escape(const char* prefix, unsigned value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "%s%0*x", prefix, digits, value);
    return text;
}

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0.
std::size_t sequence_length(std::string_view text) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned lead = byte(0);
    std::size_t length = lead >= 0xc2 && lead <= 0xdf ? 2 : lead >= 0xe0 && lead <= 0xef ? 3 : lead >= 0xf0 && lead <= 0xf4 ? 4 : 0;
    if (length == 0 || text.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i)
        if ((byte(i) & 0xc0) != 0x80) return 0;
    if (lead == 0xe0 && byte(1) < 0xa0) return 0;   // overlong
    if (lead == 0xed && byte(1) >= 0xa0) return 0;  // a surrogate
    if (lead == 0xf0 && byte(1) < 0x90) return 0;   // overlong
    if (lead == 0xf4 && byte(1) >= 0x90) return 0;  // beyond U+10FFFF
    return length;
}

}  // namespace

std::string escape_for_terminal(std::string_view utf8, bool keep_line_ends) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        if (c < 0x80) {
            if ((c < 0x20 && !(keep_line_ends && c == '\n')) || c == 0x7f)
                out += hex_escape("\\x", c, 2);
            else
                out += static_cast<char>(c);
            ++i;
            continue;
        }
        const std::size_t length = sequence_length(utf8.substr(i));
        if (length == 0) {
            out += hex_escape("\\x", c, 2);  // not UTF-8: the byte's value
            ++i;
            continue;
        }
        if (length == 2 && c == 0xc2 && static_cast<unsigned char>(utf8[i + 1]) < 0xa0) {
            // U+0080 to U+009F: control characters (U+009B starts a terminal command).
            out += hex_escape("\\u", static_cast<unsigned char>(utf8[i + 1]), 4);
        } else {
            out.append(utf8.substr(i, length));
        }
        i += length;
    }
    return out;
}

}  // namespace zorva::console
