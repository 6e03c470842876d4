// Names and other text from files and the command line as messages and
// terminals show them: a name is bytes its maker chose, and a terminal takes
// some of them as commands (ESC starts one, U+009B too, a line end starts
// what reads as a line of the tool's own). With them, the paths as UTF-8
// text that documents carry, and the names of the error kinds: what every
// layer's messages are made of (error.hpp).
#include "zorva_mod_lib/error.hpp"

#include <cstdio>

namespace zorva {
namespace {

std::string hex_escape(const char* prefix, unsigned value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "%s%0*x", prefix, digits, value);
    return text;
}

// The length of the well-formed UTF-8 sequence at the start of `text` (not
// ASCII), or 0: no overlong form, no surrogate, nothing beyond U+10FFFF.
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

std::string utf8_name(const std::filesystem::path& path) {
    const auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string_view name_error_kind(error_kind kind) {
    switch (kind) {
        case error_kind::damaged_file: return "damaged_file";
        case error_kind::description: return "description";
        case error_kind::missing_file: return "missing_file";
        case error_kind::game_updated: return "game_updated";
        case error_kind::already_exists: return "already_exists";
        case error_kind::io: return "io";
        case error_kind::usage: return "usage";
        case error_kind::permission_denied: return "permission_denied";
        case error_kind::in_use: return "in_use";
        case error_kind::no_space: return "no_space";
        case error_kind::busy: return "busy";
    }
    return "unknown";
}

std::string escape_control_characters(std::string_view utf8, bool keep_line_ends) {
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

std::string shown_text(std::string_view utf8) { return escape_control_characters(utf8, false); }

std::string shown_name(const std::filesystem::path& path) { return shown_text(utf8_name(path)); }

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const std::size_t length = sequence_length(text.substr(i));
        if (length == 0) return false;
        i += length;
    }
    return true;
}

std::optional<std::pair<std::size_t, std::string>> find_control_character(std::string_view utf8) {
    for (std::size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        const std::size_t length = c < 0x80 ? 1 : sequence_length(utf8.substr(i));
        const bool control = c < 0x20 || c == 0x7f || (length == 2 && c == 0xc2 && static_cast<unsigned char>(utf8[i + 1]) < 0xa0);
        if (control) {
            char code[8];
            std::snprintf(code, sizeof code, "U+%04X", length == 1 ? c : static_cast<unsigned char>(utf8[i + 1]));
            return std::pair{i, std::string(code)};
        }
        i += length == 0 ? 1 : length;
    }
    return std::nullopt;
}

}  // namespace zorva
