// The order file: the order the player sets for the mods of a folder, and
// the files a chosen mod supplies whatever that order. A plain text file a
// player may also edit by hand:
//
//     # comments and blank lines are kept as they are
//     base_textures.zorvamod.json
//     my_sky                            (".zorvamod.json" may be left out)
//     prefer 0x5a000101 base_textures.zorvamod.json
//
// A name line is taken as written, less trailing blanks; "./NAME" writes a
// name that would otherwise read as something else (a name that begins with
// "#", "prefer " or "hex:"), and "hex:HEX" a name by its bytes (one that is
// not UTF-8, or holds a control character).
#include "internal.hpp"

#include <zorva_mod_lib/dataset.hpp>

#include <algorithm>

namespace zorva {
namespace {

constexpr std::string_view prefer_keyword = "prefer";
constexpr std::string_view literal_prefix = "./";
constexpr std::string_view hex_prefix = "hex:";
constexpr std::string_view mod_json_suffix = ".zorvamod.json";
constexpr std::string_view passed_over_prefix = "# (passed over) ";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_end(std::string_view text) {
    while (!text.empty() && (is_blank(text.back()) || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

std::string_view trim_start(std::string_view text) {
    while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
    return text;
}

int hex_digit(char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

bool valid_utf8(std::string_view text) {
    try {
        const auto raw = byte_view(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        // A text that begins with a byte-order mark is not a name.
        return decode_text_to_utf8(raw).size() == text.size();
    } catch (const error&) {
        return false;
    }
}

// A line kept as a comment, without the NUL characters a text file has no
// use for: written back, a NUL at the start would make the file read as
// UTF-16 or UTF-32 ("#" and three zero bytes is UTF-32 "#").
// The blanks it then ends with go too, as a reading drops them.
std::string kept_line(std::string_view line) {
    std::string kept(line);
    std::erase(kept, '\0');
    kept.resize(trim_end(kept).size());
    return kept;
}

// A name as a line writes it (after "prefer HASH " for a choice): the
// name's bytes, or the reason it is not one.
struct read_name {
    std::filesystem::path name;
    std::string problem;
};

read_name name_of_line(std::string_view text) {
    std::string bytes;
    if (text.starts_with(literal_prefix)) {
        bytes = text.substr(literal_prefix.size());
    } else if (text.starts_with(hex_prefix)) {
        const auto digits = text.substr(hex_prefix.size());
        if (digits.empty() || digits.size() % 2 != 0)
            return {{}, "\"hex:\" is followed by an odd number of digits or none"};
        for (std::size_t i = 0; i < digits.size(); i += 2) {
            const int high = hex_digit(digits[i]);
            const int low = hex_digit(digits[i + 1]);
            if (high < 0 || low < 0) return {{}, "\"hex:\" is followed by something other than hex digits"};
            bytes.push_back(static_cast<char>(high << 4 | low));
        }
    } else {
        bytes = text;
    }
    if (bytes.empty()) return {{}, "no name is given"};
    if (bytes == "." || bytes == ".." || bytes.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
        return {{}, "not the name of a file in this folder"};
    // "my_sky" names my_sky.zorvamod.json, as the commands take it.
    if (!bytes.ends_with(mod_json_suffix)) bytes += mod_json_suffix;
    try {
        return {path_from_utf8(bytes), {}};
    } catch (const std::exception&) {
        // Windows names are UTF-16: bytes that are not UTF-8 name no file there.
        return {{}, "the name is not UTF-8 text"};
    }
}

// A name as a line of the file writes it: as it is where it reads back as
// itself, else in one of the two escaped forms.
std::string line_of_name(const std::filesystem::path& name) {
    const std::string bytes = utf8_name(name);
    const bool plain_text = valid_utf8(bytes) && std::none_of(bytes.begin(), bytes.end(), [](char c) {
                                const auto u = static_cast<unsigned char>(c);
                                return u < 0x20 || u == 0x7f;
                            });
    if (!plain_text || bytes.empty() || is_blank(bytes.back())) {
        std::string line(hex_prefix);
        for (const char c : bytes) line += format_hash_hex(static_cast<unsigned char>(c)).substr(6);
        return line;
    }
    const std::string_view first_word = std::string_view(bytes).substr(0, bytes.find_first_of(" \t"));
    const bool ambiguous = bytes.starts_with('#') || bytes.starts_with(literal_prefix) ||
                           bytes.starts_with(hex_prefix) || is_blank(bytes.front()) || first_word == prefer_keyword;
    return ambiguous ? std::string(literal_prefix) + bytes : bytes;
}

}  // namespace

std::optional<std::uint32_t> parse_hash_text(std::string_view text) {
    std::uint64_t value = 0;
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
        base = 16;
    }
    if (text.empty() || text.size() > 10) return std::nullopt;
    for (const char c : text) {
        const int digit = hex_digit(c);
        if (digit < 0 || digit >= base) return std::nullopt;
        value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
    }
    if (value > 0xffffffffu) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

mod_order decode_mod_order(byte_view raw) {
    // Notepad may save UTF-16 with a mark, or UTF-8 with one: both are taken.
    // Text in another encoding is refused as a whole (by the caller, naming
    // the file): names read from it would silently match nothing.
    const std::string text = decode_text_to_utf8(raw);
    mod_order order;
    std::vector<std::string> comments;  // the lines read since the last entry
    bool before_first_entry = true;
    const auto take_comments = [&] {
        auto taken = std::move(comments);
        comments.clear();
        if (before_first_entry) {
            order.header = std::move(taken);
            taken.clear();
            before_first_entry = false;
        }
        return taken;
    };
    std::size_t line_number = 0;
    for (std::size_t start = 0; start < text.size();) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string_view raw_line = trim_end(std::string_view(text).substr(start, end - start));
        start = end + 1;
        ++line_number;
        const std::string_view content = trim_start(raw_line);
        if (content.empty() || content.front() == '#') {
            comments.push_back(kept_line(raw_line));
            continue;
        }
        // A line that cannot be taken is said, and kept as a comment that
        // shows it was passed over: written back as it was, it could be
        // taken once the lines around it have moved (a second choice of one
        // file, placed before the first), and mean what no run applied.
        const auto refuse = [&](const std::string& why) {
            order.problems.push_back("line " + std::to_string(line_number) + " (\"" + shown_text(raw_line) + "\"): " + why);
            comments.push_back(kept_line(std::string(passed_over_prefix) + std::string(raw_line)));
        };
        const std::string_view first_word = content.substr(0, std::min(content.find_first_of(" \t"), content.size()));
        if (first_word == prefer_keyword) {
            const std::string_view rest = trim_start(content.substr(first_word.size()));
            const std::string_view hash_text = rest.substr(0, std::min(rest.find_first_of(" \t"), rest.size()));
            const auto hash = parse_hash_text(hash_text);
            const std::string_view mod_text = trim_start(rest.substr(hash_text.size()));
            if (!hash || mod_text.empty()) {
                refuse("a choice is written \"prefer NAME_HASH DESCRIPTION\", with the name hash as 0x and hex digits");
                continue;
            }
            auto name = name_of_line(mod_text);
            if (!name.problem.empty()) {
                refuse(name.problem);
                continue;
            }
            const auto earlier = std::find_if(order.preferred.begin(), order.preferred.end(),
                                              [&](const mod_order::preferred_file& p) { return p.name_hash == *hash; });
            if (earlier != order.preferred.end()) {
                refuse("a mod is chosen for " + format_hash(*hash) + " on an earlier line already; this line is not used");
                continue;
            }
            order.preferred.push_back({*hash, std::move(name.name), take_comments()});
            continue;
        }
        auto name = name_of_line(content);
        if (!name.problem.empty()) {
            refuse(name.problem);
            continue;
        }
        const auto earlier = std::find_if(order.mods.begin(), order.mods.end(),
                                          [&](const mod_order::listed_mod& m) { return m.name == name.name; });
        if (earlier != order.mods.end()) {
            refuse("the mod is listed on an earlier line already; this line is not used");
            continue;
        }
        order.mods.push_back({std::move(name.name), take_comments()});
    }
    if (before_first_entry)
        order.header = std::move(comments);
    else
        order.trailer = std::move(comments);
    return order;
}

std::string encode_mod_order(const mod_order& order) {
    std::string text;
    const auto add_lines = [&](const std::vector<std::string>& lines) {
        for (const auto& line : lines) text += line + '\n';
    };
    add_lines(order.header);
    for (const auto& listed : order.mods) {
        add_lines(listed.comments);
        text += line_of_name(listed.name) + '\n';
    }
    for (std::size_t i = 0; i < order.preferred.size(); ++i) {
        const auto& chosen = order.preferred[i];
        // The choices stand apart from the order, under a blank line.
        if (i == 0 && !order.mods.empty() && (chosen.comments.empty() || !trim_start(chosen.comments.front()).empty()))
            text += '\n';
        add_lines(chosen.comments);
        text += std::string(prefer_keyword) + ' ' + format_hash(chosen.name_hash) + ' ' + line_of_name(chosen.mod) + '\n';
    }
    add_lines(order.trailer);
    return text;
}

std::vector<std::string> default_mod_order_header() {
    return {
        "# The order in which the installer takes the mods of this folder, first",
        "# first: one description per line. Where several mods supply a file, the",
        "# one that comes later wins. Mods not listed here come after these, in",
        "# name order. \"prefer NAME_HASH DESCRIPTION\" makes one mod supply one",
        "# file whatever the order. Lines that begin with # are comments.",
        "#",
        "# zorva_mod order and zorva_mod prefer change this file; it may also be",
        "# edited by hand (saved as UTF-8).",
        "",
    };
}

}  // namespace zorva
