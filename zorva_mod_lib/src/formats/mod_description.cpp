// Mod descriptions "*.zorvamod.json": a JSON object with "fdata_hash" and a
// list "files" of objects that carry each file's hashes and extra data
// (Base64). Values are kept as read; their ranges are checked where used.
// A description is refused when it is larger than 64 MiB or nested more than
// 64 levels deep (max_mod_json_size, max_mod_json_depth): real ones are a few
// hundred bytes per file and three levels deep, and a downloaded file must not
// be able to take the player's memory.
#include "internal.hpp"
#include "zorva_mod_lib/mod_maker.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <map>
#include <string_view>

namespace zorva {
namespace {

// Builds the document like the library's DOM parser, and in addition refuses
// an integer too large for the document model: the lexer would silently turn
// it into a floating-point value and lose its digits.
class checking_sax : public nlohmann::detail::json_sax_dom_parser<json> {
    using base = nlohmann::detail::json_sax_dom_parser<json>;

public:
    // `overflowing`: the numbers beyond the range of a double, by their
    // place among the document's numbers, with their text; the parser sees
    // a 0 in their place.
    checking_sax(json& root, std::string source, std::map<std::size_t, std::string> overflowing)
        : base(root, true), source_(std::move(source)), overflowing_(std::move(overflowing)) {}

    bool null() { return value(), base::null(); }
    bool boolean(bool v) { return value(), base::boolean(v); }
    bool number_integer(json::number_integer_t v) {
        value();
        if (const auto put = put_overflowed()) return *put;
        return base::number_integer(v);
    }
    bool number_unsigned(json::number_unsigned_t v) {
        value();
        if (const auto put = put_overflowed()) return *put;
        return base::number_unsigned(v);
    }
    bool number_float(json::number_float_t v, const json::string_t& text) {
        value();
        if (const auto put = put_overflowed()) return *put;
        if (text.find_first_of(".eE") == json::string_t::npos)
            throw error(error_kind::description, source_ + ": " + path() + ": the integer " + text + " is outside -2^63 to 2^64-1");
        return base::number_float(v, text);
    }
    bool string(json::string_t& v) { return value(), base::string(v); }
    bool binary(json::binary_t& v) { return value(), base::binary(v); }
    bool start_object(std::size_t n) {
        value();
        require_depth();
        frames_.push_back({false, {}, 0});
        return base::start_object(n);
    }
    bool key(json::string_t& k) {
        frames_.back().key = k;
        return base::key(k);
    }
    bool end_object() {
        frames_.pop_back();
        return base::end_object();
    }
    bool start_array(std::size_t n) {
        value();
        require_depth();
        frames_.push_back({true, {}, 0});
        return base::start_array(n);
    }
    bool end_array() {
        frames_.pop_back();
        return base::end_array();
    }

private:
    struct frame {
        bool array;
        std::string key;
        std::size_t next_index;  // in an array: the index the next value gets
    };

    // Arrays and objects nested deeper than a description needs are refused
    // as they open, before the document is built any further.
    void require_depth() const {
        if (frames_.size() >= max_mod_json_depth)
            throw error(error_kind::description, source_ + ": arrays and objects nested more than " +
                                                     std::to_string(max_mod_json_depth) +
                                                     " levels deep (a description needs 3): it is not read");
    }

    void value() {
        if (!frames_.empty() && frames_.back().array) ++frames_.back().next_index;
    }

    // A number beyond the range of a double: under a key this system reads,
    // an infinite number, which is no integer, so it fails where the value is
    // used (and a "name_hash" so given matches no entry); a value that is
    // never used, such as an earlier duplicate of a key, fails nothing. Under
    // any other key it is kept as its text. Returns the parser's answer when
    // the number was one of them.
    std::optional<bool> put_overflowed() {
        const auto found = overflowing_.find(numbers_++);
        if (found == overflowing_.end()) return std::nullopt;
        std::string text = found->second;
        const std::string key = frames_.empty() || frames_.back().array ? std::string() : frames_.back().key;
        const bool top = frames_.size() == 1;
        const bool in_files = frames_.size() == 3 && frames_[0].key == "files" && frames_[1].array;
        const bool read_here = (top && (key == "fdata_hash" || key == "files")) ||
                               (in_files && (key == "name_hash" || key == "tkid_hash" || key == "string_size" ||
                                             key == "f_extradata" || key == "r_extradata"));
        if (read_here) return base::number_float(text.starts_with('-') ? -HUGE_VAL : HUGE_VAL, text);
        return base::string(text);
    }

    std::string path() const {
        std::string text;
        for (const auto& f : frames_) {
            if (f.array) {
                text += '[';
                text += std::to_string(f.next_index - 1);
                text += ']';
            } else {
                if (!text.empty()) text += '.';
                text += f.key;
            }
        }
        return text.empty() ? "value" : text;
    }

    std::string source_;
    std::map<std::size_t, std::string> overflowing_;
    std::size_t numbers_ = 0;  // numbers seen so far
    std::vector<frame> frames_;
};

// Line and column (both from 1, the column in characters) of a byte offset of
// UTF-8 text.
std::string line_and_column(std::string_view text, std::size_t offset) {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) {
            ++column;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// The numbers of a JSON text whose value is beyond the range of a double
// (the parser refuses them), each replaced in `text` by a 0 and blanks of the
// same length; returned by their place among the text's numbers, with their
// text. Strings are stepped over; the parser judges everything else.
std::map<std::size_t, std::string> take_overflowing_numbers(std::string& text) {
    std::map<std::size_t, std::string> found;
    std::size_t ordinal = 0;
    const auto is_number_char = [](char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; };
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '"') {
            for (++i; i < text.size() && text[i] != '"'; ++i)
                if (text[i] == '\\') ++i;
            ++i;
            continue;
        }
        if (c != '-' && (c < '0' || c > '9')) {
            ++i;
            continue;
        }
        std::size_t end = i;
        bool exponent = false;
        while (end < text.size() && is_number_char(text[end])) {
            exponent = exponent || text[end] == 'e' || text[end] == 'E';
            ++end;
        }
        // Without an exponent, only more than 309 digits reach beyond a
        // double's largest value (about 1.8e308): shorter numbers need no look.
        if (!exponent && end - i <= 300) {
            ++ordinal;
            i = end;
            continue;
        }
        const std::string token = text.substr(i, end - i);
        errno = 0;
        const double value = std::strtod(token.c_str(), nullptr);
        if (errno == ERANGE && (value == HUGE_VAL || value == -HUGE_VAL)) {
            found.emplace(ordinal, token);
            // A 0 padded with blanks to the token's length: positions in the text stay.
            std::fill(text.begin() + static_cast<std::ptrdiff_t>(i), text.begin() + static_cast<std::ptrdiff_t>(end), ' ');
            text[i] = '0';
        }
        ++ordinal;
        i = end;
    }
    return found;
}

// The parser's message without its internal prefix ("[json.exception...]"
// and the position, which the caller gives in its own words).
std::string parser_reason(const std::string& message) {
    std::string reason = message;
    if (reason.starts_with("[json.exception.")) {
        const auto close = reason.find("] ");
        if (close != std::string::npos) reason.erase(0, close + 2);
    }
    if (reason.starts_with("parse error")) {
        const auto colon = reason.find(": ");
        if (colon != std::string::npos) reason.erase(0, colon + 2);
    }
    if (reason.starts_with("syntax error ")) reason.erase(0, 13);
    return reason;
}

std::optional<json> take(json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    std::optional<json> value(std::move(*it));
    object.erase(it);
    return value;
}

// `context` makes the element's name, only when there is an error to name it in.
template <class Context>
bytes take_base64(json& element, const char* key, const Context& context) {
    auto value = take(element, key);
    if (!value) throw error(error_kind::description, context() + "." + key + ": missing");
    if (!value->is_string())
        throw error(error_kind::description, context() + "." + key + ": expected a Base64 string, found " + detail::describe_json_value(*value));
    try {
        return decode_base64_lenient(value->get_ref<const std::string&>());
    } catch (const error& e) {
        throw error(error_kind::description, context() + "." + key + ": " + e.message());
    }
}

// The form that tools write, read without building a document: an object
// with "fdata_hash" (an integer) and "files", a list of objects that hold the
// five keys this system reads, with integers and plain ASCII strings. Most
// descriptions have that form, and reading it so takes a fraction of the
// time. Anything else (another key, a key given twice, an escape, another
// type, a value that would fail) is left to the general decoding, which keeps
// every value as read and says what is wrong.
class plain_description {
public:
    explicit plain_description(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) {}

    bool read(mod_data& mod) {
        bool have_hash = false;
        bool have_files = false;
        if (!take('{')) return false;
        if (!take('}')) {
            do {
                std::string_view key;
                if (!string(key) || !take(':')) return false;
                if (key == "fdata_hash" && !have_hash) {
                    if (!integer(mod.fdata_hash)) return false;
                    have_hash = true;
                } else if (key == "files" && !have_files) {
                    if (!files(mod.files)) return false;
                    have_files = true;
                } else {
                    return false;
                }
            } while (take(','));
            if (!take('}')) return false;
        }
        skip_blanks();
        return at_ == end_ && have_files;
    }

private:
    bool files(std::vector<file_metadata>& out) {
        if (!take('[')) return false;
        if (take(']')) return true;
        do {
            if (!file(out.emplace_back())) return false;
        } while (take(','));
        return take(']');
    }

    bool file(file_metadata& f) {
        static constexpr std::string_view keys[] = {"name_hash", "tkid_hash", "string_size", "f_extradata",
                                                    "r_extradata"};
        unsigned seen = 0;
        if (!take('{')) return false;
        if (!take('}')) {
            do {
                std::string_view key;
                if (!string(key) || !take(':')) return false;
                const auto k = static_cast<unsigned>(std::find(std::begin(keys), std::end(keys), key) - std::begin(keys));
                if (k == std::size(keys) || (seen & (1u << k)) != 0) return false;
                seen |= 1u << k;
                const bool ok = k == 0   ? integer(f.name_hash)
                                : k == 1 ? integer(f.tkid_hash)
                                : k == 2 ? integer(f.string_size)
                                : k == 3 ? base64(f.f_extradata)
                                         : base64(f.r_extradata);
                if (!ok) return false;
            } while (take(','));
            if (!take('}')) return false;
        }
        return (seen & 0b11000u) == 0b11000u;  // without its extra data an element fails, in the general decoding
    }

    void skip_blanks() {
        while (at_ < end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
    }

    bool take(char c) {
        skip_blanks();
        if (at_ == end_ || *at_ != c) return false;
        ++at_;
        return true;
    }

    // Printable ASCII without escapes.
    bool string(std::string_view& out) {
        if (!take('"')) return false;
        const char* const start = at_;
        for (; at_ < end_; ++at_) {
            const auto c = static_cast<unsigned char>(*at_);
            if (c == '"') {
                out = std::string_view(start, static_cast<std::size_t>(at_ - start));
                ++at_;
                return true;
            }
            if (c < 0x20 || c >= 0x7f || c == '\\') return false;
        }
        return false;
    }

    // An integer without fraction or exponent that fits its type, kept as the
    // general decoding keeps it: unsigned unless negative.
    bool integer(std::optional<json>& out) {
        skip_blanks();
        const bool negative = at_ < end_ && *at_ == '-';
        if (negative) ++at_;
        const char* const digits = at_;
        std::uint64_t value = 0;
        for (; at_ < end_ && *at_ >= '0' && *at_ <= '9'; ++at_) {
            const auto digit = static_cast<unsigned>(*at_ - '0');
            if (value > (UINT64_MAX - digit) / 10) return false;
            value = value * 10 + digit;
        }
        const auto length = at_ - digits;
        if (length == 0 || (length > 1 && *digits == '0')) return false;
        if (at_ < end_ && (*at_ == '.' || *at_ == 'e' || *at_ == 'E')) return false;
        if (!negative) {
            out = json(value);
        } else {
            if (value > std::uint64_t{1} << 63) return false;
            out = json(static_cast<std::int64_t>(0 - value));
        }
        return true;
    }

    bool base64(bytes& out) {
        std::string_view text;
        if (!string(text)) return false;
        try {
            out = decode_base64_lenient(text);
        } catch (const error&) {
            return false;  // the general decoding names the element in its message
        }
        return true;
    }

    const char* at_;
    const char* end_;
};

}  // namespace

bool detail::decode_plain_mod_json(std::string_view text, mod_data& mod) { return plain_description(text).read(mod); }

mod_data decode_mod_json(byte_view raw, const std::filesystem::path& source) {
    if (raw.size() > max_mod_json_size)
        throw error(error_kind::description, shown_name(source) + ": " + std::to_string(raw.size()) +
                                                 " bytes, more than a description may have (" +
                                                 std::to_string(max_mod_json_size >> 20) + " MiB): it is not read");
    std::string text;
    try {
        text = decode_text_to_utf8(raw);
    } catch (const error& e) {
        throw error(error_kind::description, shown_name(source) + ": " + e.message());
    }
    {
        mod_data mod;
        mod.source = source;
        if (detail::decode_plain_mod_json(text, mod)) return mod;
    }
    return detail::decode_mod_json_document(std::move(text), source);
}

mod_data detail::decode_mod_json_document(std::string text, const std::filesystem::path& source) {
    const std::string name = shown_name(source);

    // The whole file is the document: the parser would take a NUL for the
    // end of its input and leave what follows unread.
    if (const auto nul = text.find('\0'); nul != std::string::npos)
        throw error(error_kind::description, name + ": not valid JSON at " + line_and_column(text, nul) +
                                                 ": a NUL character, where only the JSON document may stand (the "
                                                 "whole file is the document)");

    // The byte order mark was dropped with the encoding's choice. A second
    // U+FEFF is not JSON whitespace, though the parser would skip one at the
    // start of its input.
    if (text.starts_with("\xef\xbb\xbf"))
        throw error(error_kind::description, name + ": not valid JSON at line 1, column 1: a second byte order mark "
                                                 "(U+FEFF), where the JSON document must begin");

    json document;
    checking_sax sax(document, name, take_overflowing_numbers(text));
    try {
        json::sax_parse(text, &sax);
    } catch (const json::parse_error& e) {
        // e.byte counts from 1: the position of the character where the
        // parser stopped (the last one of the token it could not take).
        throw error(error_kind::description, name + ": not valid JSON at " +
                                                 line_and_column(text, e.byte == 0 ? 0 : e.byte - 1) + ": " +
                                                 parser_reason(e.what()));
    } catch (const json::exception& e) {
        throw error(error_kind::description, name + ": not valid JSON: " + parser_reason(e.what()));
    }
    if (!document.is_object()) throw error(error_kind::description, name + ": the document is not a JSON object");

    mod_data mod;
    mod.source = source;
    mod.fdata_hash = take(document, "fdata_hash");
    auto files = take(document, "files");
    if (!files) throw error(error_kind::description, name + ": \"files\": missing");
    if (!files->is_array()) throw error(error_kind::description, name + ": \"files\": expected an array of objects, found " + files->type_name());
    mod.files.reserve(files->size());
    for (std::size_t i = 0; i < files->size(); ++i) {
        json& element = (*files)[i];
        const auto context = [&] { return name + ": files[" + std::to_string(i) + "]"; };
        if (!element.is_object()) throw error(error_kind::description, context() + ": expected an object, found " + element.type_name());
        file_metadata metadata;
        metadata.name_hash = take(element, "name_hash");
        metadata.tkid_hash = take(element, "tkid_hash");
        metadata.string_size = take(element, "string_size");
        metadata.f_extradata = take_base64(element, "f_extradata", context);
        metadata.r_extradata = take_base64(element, "r_extradata", context);
        metadata.other = std::move(element);
        mod.files.push_back(std::move(metadata));
    }
    mod.other = std::move(document);
    return mod;
}

// ---------------------------------------------------------------------------
// Writing a description.

file_metadata mod_file::to_metadata() const {
    file_metadata metadata;
    metadata.name_hash = name_hash;
    metadata.tkid_hash = tkid_hash;
    metadata.string_size = string_size;
    metadata.f_extradata = f_extradata;
    metadata.r_extradata = r_extradata;
    return metadata;
}

std::string encode_mod_json(std::uint32_t fdata_hash, std::span<const mod_file> files) {
    nlohmann::ordered_json listed = nlohmann::ordered_json::array();
    for (const auto& file : files)
        listed.push_back({{"name_hash", file.name_hash},
                          {"tkid_hash", file.tkid_hash},
                          {"string_size", file.string_size},
                          {"f_extradata", encode_base64(file.f_extradata)},
                          {"r_extradata", encode_base64(file.r_extradata)}});
    const nlohmann::ordered_json description = {{"fdata_hash", fdata_hash}, {"files", std::move(listed)}};
    return description.dump(2) + "\n";
}

}  // namespace zorva
