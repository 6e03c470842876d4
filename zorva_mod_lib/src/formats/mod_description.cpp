// Mod descriptions "*.zorvamod.json": a JSON object with "fdata_hash" and a
// list "files" of objects that carry each file's hashes and extra data
// (Base64). Values are kept as read; their ranges are checked where used.
// A description is refused when it is larger than 64 MiB or nested more than
// 64 levels deep (max_mod_json_size, max_mod_json_depth): real ones are a few
// hundred bytes per file and three levels deep.
//
// Only what this system uses is kept: "fdata_hash", and of each element of
// "files" its five keys. Everything else is checked to be JSON and passed
// over as it is read, never built: a downloaded file must not be able to take
// the player's memory, whatever it holds beside the files it lists.
//
// A description whose kept values are in the form tools write (integers,
// Base64 without escapes, each key once) is read straight from the text,
// whatever its other keys hold: several times faster than the parser, and
// without memory beyond the text and what it lists (the benchmark's two
// descriptions of 63 MiB with 22 million "{}" under a key not read: 66 MiB
// at the install run's peak, 162 MiB through the parser). Any other text goes
// to the parser's events, which read every form and say what is wrong; the
// parser keeps for its messages a copy of the text since its last string,
// number or literal, so a description read that way takes up to about three
// times its size.
#include "internal.hpp"
#include "zorva_mod_lib/mod_maker.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <string_view>

namespace zorva {
namespace {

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
    // The parser quotes all it read since its last string or number ("last
    // read: '...'"): after a run of brackets and commas, as much as the file
    // holds. Only the end of the message is kept, where the fault is (and
    // what was expected, which follows the quote).
    constexpr std::string_view quote = "; last read: '";
    constexpr std::size_t kept_end = 100;
    if (const auto at = reason.find(quote); at != std::string::npos && reason.size() - (at + quote.size()) > kept_end) {
        std::size_t cut = reason.size() - kept_end;
        while (cut < reason.size() && (static_cast<unsigned char>(reason[cut]) & 0xc0) == 0x80) ++cut;  // a whole character
        reason = reason.substr(0, at + quote.size()) + "..." + reason.substr(cut);
    }
    return reason;
}

// Is `token` a number as JSON writes it: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_json_number(std::string_view token) {
    std::size_t i = 0;
    const auto digits = [&] {
        const std::size_t from = i;
        while (i < token.size() && token[i] >= '0' && token[i] <= '9') ++i;
        return i > from;
    };
    if (i < token.size() && token[i] == '-') ++i;
    if (i < token.size() && token[i] == '0') {
        ++i;
    } else if (!digits()) {
        return false;
    }
    if (i < token.size() && token[i] == '.') {
        ++i;
        if (!digits()) return false;
    }
    if (i < token.size() && (token[i] == 'e' || token[i] == 'E')) {
        ++i;
        if (i < token.size() && (token[i] == '+' || token[i] == '-')) ++i;
        if (!digits()) return false;
    }
    return i == token.size();
}

// Whether the text of a JSON number lies beyond the range of a double
// (1e400): the parser refuses such a number outright, and this reader takes
// it as a number that fails only where it is used.
bool beyond_double(std::string_view token) {
    const std::string copy(token);
    errno = 0;
    const double value = std::strtod(copy.c_str(), nullptr);
    return errno == ERANGE && (value == HUGE_VAL || value == -HUGE_VAL);
}

// The form that tools write, read straight from the text: an object with
// "fdata_hash" (an integer) and "files", a list of objects that hold the five
// keys this system reads, with integers and plain ASCII strings. Most
// descriptions have that form, and reading it so takes a seventh of the time
// the parser's events take (measured over the descriptions of the install
// figure). Other keys, in the document and in the elements, may hold any
// JSON: it is checked as the parser checks it and passed over without
// building anything, so a description padded with values nobody reads costs
// its text and nothing more. Anything else (a kept key given twice or spelt
// with escapes, a kept value of another type or with an escape, a value that
// would fail, text the parser refuses, arrays and objects nested deeper than
// the event reader takes) is left to the event reader below, which gives the
// same values and says what is wrong.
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
                bool decoded = false;
                if (!key_of(key, decoded) || !take(':')) return false;
                const bool hash = key == "fdata_hash";
                if (!hash && key != "files") {
                    if (!skip_value(1)) return false;  // inside the document
                    continue;
                }
                if (decoded) return false;
                if (hash) {
                    if (have_hash || !integer(mod.fdata_hash)) return false;
                    have_hash = true;
                } else {
                    if (have_files || !files(mod.files)) return false;
                    have_files = true;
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
                bool decoded = false;
                if (!key_of(key, decoded) || !take(':')) return false;
                const auto k = static_cast<unsigned>(std::find(std::begin(keys), std::end(keys), key) - std::begin(keys));
                if (k == std::size(keys)) {
                    if (!skip_value(3)) return false;  // inside the document, "files" and the element
                    continue;
                }
                if (decoded || (seen & (1u << k)) != 0) return false;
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

    [[gnu::always_inline]] void skip_blanks() {
        while (at_ < end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
    }

    [[gnu::always_inline]] bool take(char c) {
        skip_blanks();
        if (at_ == end_ || *at_ != c) return false;
        ++at_;
        return true;
    }

    // Printable ASCII without escapes.
    bool string(std::string_view& out) { return take('"') && plain_string_rest(out); }

    // The rest of a string after its opening quote when it is printable ASCII
    // without escapes: true with its text in `out` and at_ past the closing
    // quote; else false, with at_ on the byte that is not.
    [[gnu::always_inline]] bool plain_string_rest(std::string_view& out) {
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

    // A key. Printable ASCII without escapes is taken as it stands (`decoded`
    // false); any other key is checked as a string and decoded as far as the
    // longest kept name reaches, enough to tell whether it spells one.
    bool key_of(std::string_view& out, bool& decoded) {
        if (!take('"')) return false;
        const char* const start = at_;
        if (plain_string_rest(out)) {
            decoded = false;
            return true;
        }
        if (at_ == end_ || static_cast<unsigned char>(*at_) < 0x20) return false;
        decoded = true;
        return decoded_key(start, out);
    }

    // A key that is not printable ASCII without escapes, from its first
    // character on (past the opening quote): checked, and decoded as far as
    // the longest kept name reaches. Out of line: the tools' form never
    // comes here, and its loop stays small.
    [[gnu::noinline]] bool decoded_key(const char* start, std::string_view& out) {
        at_ = start;
        if (!rest_of_string()) return false;
        out = std::string_view(name_, std::min(name_size_, sizeof name_));  // longer than any kept name when cut
        return true;
    }

    // An integer without fraction or exponent that fits its type, kept as the
    // general decoding keeps it: unsigned unless negative.
    bool integer(std::optional<listed_value>& out) {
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
            out = listed_value(value);
        } else {
            if (value > std::uint64_t{1} << 63) return false;
            out = listed_value(static_cast<std::int64_t>(0 - value));
        }
        return true;
    }

    [[gnu::always_inline]] bool base64(bytes& out) {
        std::string_view text;
        if (!string(text)) return false;
        try {
            out = decode_base64_lenient(text);
        } catch (const error&) {
            return false;  // the general decoding names the element in its message
        }
        return true;
    }

    // -----------------------------------------------------------------------
    // Values under keys this system does not read: checked, never built.

    // A value, at_ on its first character or the blanks before it.
    // `levels`: the arrays and objects open around it. The arrays and objects
    // inside it are followed with one bit each (array or object), never by
    // recursion, and refused where the event reader refuses them: more than
    // max_mod_json_depth levels in all.
    [[gnu::noinline]] bool skip_value(std::size_t levels) {
        static_assert(max_mod_json_depth <= 64, "one bit of `arrays` for each level");
        std::uint64_t arrays = 0;  // bit i: the level opened i-th here, if still open, is an array
        std::size_t open = 0;      // levels opened here and not yet closed
        for (;;) {
            skip_blanks();
            if (at_ == end_) return false;
            if (*at_ == '{' || *at_ == '[') {
                if (levels + open >= max_mod_json_depth) return false;
                const bool array = *at_++ == '[';
                const std::uint64_t bit = std::uint64_t{1} << open;
                arrays = array ? arrays | bit : arrays & ~bit;
                ++open;
                skip_blanks();
                if (at_ < end_ && *at_ == (array ? ']' : '}')) {
                    ++at_;
                    --open;
                } else {
                    if (!array && !member_key()) return false;
                    continue;  // its first value
                }
            } else if (!scalar()) {
                return false;
            }
            // After a value: the next one of its array or object, or their ends.
            for (;;) {
                if (open == 0) return true;
                const bool array = ((arrays >> (open - 1)) & 1u) != 0;
                skip_blanks();
                if (at_ == end_) return false;
                if (*at_ == ',') {
                    ++at_;
                    if (!array && !member_key()) return false;
                    break;
                }
                if (*at_ != (array ? ']' : '}')) return false;
                ++at_;
                --open;
            }
        }
    }

    // A key of an object passed over, and its colon.
    bool member_key() { return take('"') && rest_of_string() && take(':'); }

    // A string, number or literal, at_ on its first character.
    bool scalar() {
        switch (*at_) {
            case '"': ++at_; return rest_of_string();
            case 't': return literal("true");
            case 'f': return literal("false");
            case 'n': return literal("null");
            default: return number();
        }
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - at_) < word.size() || std::string_view(at_, word.size()) != word) return false;
        at_ += word.size();
        return true;
    }

    // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?, taken where the event
    // reader takes it. Any number with a fraction or an exponent is read
    // there, one beyond a double's range too (the guarded text hands it over
    // as a number that fails only where used). An integer is read when it
    // fits 64 bits, or when it is beyond a double's range; between the two the
    // parser makes it a double and loses digits, which the event reader
    // refuses.
    [[gnu::noinline]] bool number() {
        const char* const start = at_;
        if (*at_ == '-') ++at_;
        const char* const digits = at_;
        if (at_ == end_ || *at_ < '0' || *at_ > '9') return false;
        if (*at_ == '0')
            ++at_;
        else
            skip_digits();
        const auto length = static_cast<std::size_t>(at_ - digits);
        bool integral = true;
        if (at_ < end_ && *at_ == '.') {
            ++at_;
            if (!skip_digits()) return false;
            integral = false;
        }
        if (at_ < end_ && (*at_ == 'e' || *at_ == 'E')) {
            ++at_;
            if (at_ < end_ && (*at_ == '+' || *at_ == '-')) ++at_;
            if (!skip_digits()) return false;
            integral = false;
        }
        if (!integral) return true;
        if (length <= 20) {
            std::uint64_t value = 0;
            bool fits = true;
            for (const char* d = digits; d < at_ && fits; ++d) {
                const auto digit = static_cast<unsigned>(*d - '0');
                fits = value <= (UINT64_MAX - digit) / 10;
                value = value * 10 + digit;
            }
            const bool negative = start != digits;
            if (fits && (!negative || value <= std::uint64_t{1} << 63)) return true;
        }
        // Without leading zeros, 309 digits and fewer stay at most 1e309 - 1;
        // the largest double is about 1.8e308, and 310 digits are beyond it.
        if (length < 309) return false;
        if (length > 309) return true;
        return beyond_double(std::string_view(start, static_cast<std::size_t>(at_ - start)));
    }

    bool skip_digits() {
        const char* const from = at_;
        while (at_ < end_ && *at_ >= '0' && *at_ <= '9') ++at_;
        return at_ != from;
    }

    // The rest of a string after its opening quote, checked as the parser
    // checks it: no control character (below U+0020); only the escapes
    // \" \\ \/ \b \f \n \r \t and \uXXXX (hexadecimal digits of either case),
    // a \u of a high surrogate only with the \u of a low one right after it,
    // a low one never alone; and well-formed UTF-8 (no overlong form, no
    // surrogate, nothing above U+10FFFF). Its first bytes, decoded, go to
    // name_ (a character beyond ASCII as one byte that is no ASCII): a key
    // is told by them.
    [[gnu::noinline]] bool rest_of_string() {
        name_size_ = 0;
        for (;;) {
            const char* const run = at_;
            while (at_ < end_ && plain_in_string(static_cast<unsigned char>(*at_))) ++at_;
            note(run, at_);
            if (at_ == end_) return false;
            const auto c = static_cast<unsigned char>(*at_);
            if (c == '"') {
                ++at_;
                return true;
            }
            if (c == '\\') {
                if (!escape()) return false;
            } else if (c < 0x80 || !utf8_character()) {
                return false;  // below 0x80 only a control character is left
            }
        }
    }

    static bool plain_in_string(unsigned char c) { return c >= 0x20 && c < 0x80 && c != '"' && c != '\\'; }

    // An escape, at_ on its backslash.
    bool escape() {
        ++at_;
        if (at_ == end_) return false;
        switch (*at_++) {
            case '"': note('"'); return true;
            case '\\': note('\\'); return true;
            case '/': note('/'); return true;
            case 'b': note('\b'); return true;
            case 'f': note('\f'); return true;
            case 'n': note('\n'); return true;
            case 'r': note('\r'); return true;
            case 't': note('\t'); return true;
            case 'u': break;
            default: return false;
        }
        unsigned unit = 0;
        if (!hex4(unit)) return false;
        if (unit >= 0xdc00 && unit <= 0xdfff) return false;  // a low surrogate without a high one before it
        if (unit >= 0xd800 && unit <= 0xdbff) {
            if (end_ - at_ < 2 || at_[0] != '\\' || at_[1] != 'u') return false;
            at_ += 2;
            unsigned low = 0;
            if (!hex4(low) || low < 0xdc00 || low > 0xdfff) return false;
        }
        note(unit < 0x80 ? static_cast<char>(unit) : '\x80');
        return true;
    }

    bool hex4(unsigned& out) {
        if (end_ - at_ < 4) return false;
        for (int i = 0; i < 4; ++i) {
            const char c = *at_++;
            unsigned digit = 0;
            if (c >= '0' && c <= '9')
                digit = static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                digit = static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                digit = static_cast<unsigned>(c - 'A' + 10);
            else
                return false;
            out = out << 4 | digit;
        }
        return true;
    }

    // A character of two to four bytes, at_ on its first.
    bool utf8_character() {
        const auto lead = static_cast<unsigned char>(*at_);
        unsigned char low = 0x80, high = 0xbf;  // the range of the second byte
        std::size_t length = 0;
        if (lead >= 0xc2 && lead <= 0xdf) {
            length = 2;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            length = 3;
            if (lead == 0xe0) low = 0xa0;        // else an overlong form of U+0000..07FF
            if (lead == 0xed) high = 0x9f;       // else a surrogate, U+D800..DFFF
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            length = 4;
            if (lead == 0xf0) low = 0x90;        // else an overlong form of U+0000..FFFF
            if (lead == 0xf4) high = 0x8f;       // else above U+10FFFF
        } else {
            return false;  // a continuation byte, C0, C1 (overlong) or F5..FF
        }
        if (static_cast<std::size_t>(end_ - at_) < length) return false;
        const auto second = static_cast<unsigned char>(at_[1]);
        if (second < low || second > high) return false;
        for (std::size_t i = 2; i < length; ++i)
            if ((static_cast<unsigned char>(at_[i]) & 0xc0) != 0x80) return false;
        at_ += length;
        note('\x80');
        return true;
    }

    void note(const char* from, const char* to) {
        const auto count = static_cast<std::size_t>(to - from);
        if (name_size_ < sizeof name_) std::memcpy(name_ + name_size_, from, std::min(count, sizeof name_ - name_size_));
        name_size_ += count;
    }
    void note(char c) {
        if (name_size_ < sizeof name_) name_[name_size_] = c;
        ++name_size_;
    }

    const char* at_;
    const char* end_;
    char name_[12] = {};         // the start of the last string checked, decoded: one more than the longest kept key
    std::size_t name_size_ = 0;  // its whole decoded size, in bytes as noted
};


// The description's text as the parser reads it, character by character,
// with every number beyond the range of a double (1e400) replaced by a 0 and
// blanks of the same length: the parser refuses such a number outright, and
// here it fails only where it is used. Positions in the text stay. The
// numbers so replaced are told by their place among the text's numbers, as
// the scan ahead of the parser meets them; the reader takes each as the
// parser gives its event, so only the few between the two are held.
class guarded_text {
public:
    struct replaced_number {
        std::size_t ordinal;  // its place among the text's numbers
        bool negative;
        std::string text;  // its start, for messages
    };

    explicit guarded_text(std::string_view text) : text_(text) {}

    class iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = char;
        using difference_type = std::ptrdiff_t;
        using pointer = const char*;
        using reference = char;

        iterator(guarded_text* owner, std::size_t at) : owner_(owner), at_(at) {}
        char operator*() const { return at_ < owner_->watch_ ? owner_->text_[at_] : owner_->slow_at(at_); }
        iterator& operator++() {
            ++at_;
            return *this;
        }
        iterator operator++(int) {
            iterator before = *this;
            ++at_;
            return before;
        }
        bool operator==(const iterator& other) const { return at_ == other.at_; }

    private:
        guarded_text* owner_;
        std::size_t at_;
    };

    iterator begin() { return {this, 0}; }
    iterator end() { return {this, text_.size()}; }

    // The replaced number of place `ordinal`, if that number was one.
    std::optional<replaced_number> take(std::size_t ordinal) {
        while (!replaced_.empty() && replaced_.front().ordinal < ordinal) replaced_.pop_front();
        if (replaced_.empty() || replaced_.front().ordinal != ordinal) return std::nullopt;
        auto found = std::move(replaced_.front());
        replaced_.pop_front();
        return found;
    }

private:
    static constexpr std::size_t scan_step = 4096;

    // A position at or past watch_: scans further where needed and answers
    // for positions inside a replaced number.
    char slow_at(std::size_t at) {
        while (at >= scanned_) scan();
        while (!ranges_.empty() && ranges_.front().second <= at) ranges_.pop_front();
        watch_ = ranges_.empty() ? scanned_ : std::min(scanned_, ranges_.front().first);
        if (!ranges_.empty() && ranges_.front().first <= at) return at == ranges_.front().first ? '0' : ' ';
        return text_[at];
    }

    // Scans the next step of the text: steps over strings and notes every
    // number token and the ones beyond a double.
    void scan() {
        const std::size_t limit = std::min(text_.size(), scanned_ + scan_step);
        std::size_t i = scanned_;
        const auto is_number_char = [](char c) {
            return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
        };
        while (i < limit) {
            const char c = text_[i];
            if (in_string_) {
                if (escaped_) {
                    escaped_ = false;
                } else if (c == '\\') {
                    escaped_ = true;
                } else if (c == '"') {
                    in_string_ = false;
                }
                ++i;
                continue;
            }
            if (c == '"') {
                in_string_ = true;
                ++i;
                continue;
            }
            if (c != '-' && (c < '0' || c > '9')) {
                ++i;
                continue;
            }
            std::size_t end = i;
            bool exponent = false;
            while (end < text_.size() && is_number_char(text_[end])) {
                exponent = exponent || text_[end] == 'e' || text_[end] == 'E';
                ++end;
            }
            // Without an exponent, only more than 309 digits reach beyond a
            // double's largest value (about 1.8e308): shorter numbers need no look.
            if (exponent || end - i > 300) note_number(i, end);
            ++numbers_;
            i = end;
        }
        scanned_ = std::max(i, limit);
        watch_ = ranges_.empty() ? scanned_ : std::min(scanned_, ranges_.front().first);
    }

    void note_number(std::size_t from, std::size_t end) {
        const std::string_view token = text_.substr(from, end - from);
        if (!is_json_number(token)) return;  // the parser says what is wrong with it
        if (!beyond_double(token)) return;
        replaced_.push_back({numbers_, token.starts_with('-'), std::string(token.substr(0, 64))});
        ranges_.emplace_back(from, end);
    }

    std::string_view text_;
    std::size_t scanned_ = 0;  // positions before it are scanned
    std::size_t watch_ = 0;    // positions before it are read as they stand
    std::size_t numbers_ = 0;  // number tokens scanned
    bool in_string_ = false;
    bool escaped_ = false;
    std::deque<std::pair<std::size_t, std::size_t>> ranges_;  // replaced numbers not yet read, [from, end)
    std::deque<replaced_number> replaced_;
};

// Where a value of the document goes.
enum class slot : std::uint8_t {
    skip,         // a key this system does not read, or what it holds: checked and passed over
    document,     // the document itself
    fdata_hash,   // the document's "fdata_hash"
    files,        // the document's "files"
    element,      // an element of "files"
    name_hash,    // the element's keys
    tkid_hash,
    string_size,
    f_extradata,
    r_extradata,
    inside,  // within an array or object under one of the keys above: part of its shown text
};

slot slot_of_document_key(std::string_view key) {
    if (key == "fdata_hash") return slot::fdata_hash;
    if (key == "files") return slot::files;
    return slot::skip;
}

slot slot_of_element_key(std::string_view key) {
    if (key == "name_hash") return slot::name_hash;
    if (key == "tkid_hash") return slot::tkid_hash;
    if (key == "string_size") return slot::string_size;
    if (key == "f_extradata") return slot::f_extradata;
    if (key == "r_extradata") return slot::r_extradata;
    return slot::skip;
}

// The events of the parser, turned into mod_data. Holds one frame per open
// array or object (at most max_mod_json_depth), the element being read, and
// the start of the text of a value under a kept key that is an array or an
// object (enough for its messages). What the read refuses after the text is
// known to be JSON (a missing "files", an element without its extra data) is
// noted and told at the end: a later value of the same key may replace the
// one at fault.
class description_reader final : public nlohmann::json_sax<json> {
public:
    description_reader(std::string name, std::string_view text, guarded_text& guard, mod_data& mod)
        : name_(std::move(name)), text_(text), guard_(guard), mod_(mod) {
        frames_.resize(max_mod_json_depth);
    }

    bool null() override {
        const slot s = begin_value();
        if (s != slot::skip) put(s, listed_value::of_null());
        return true;
    }
    bool boolean(bool value) override {
        const slot s = begin_value();
        if (s != slot::skip) put(s, listed_value(value));
        return true;
    }
    bool number_integer(number_integer_t value) override {
        const slot s = begin_value();
        if (const auto replaced = guard_.take(numbers_++)) return put_replaced(s, *replaced);
        if (s != slot::skip) put(s, listed_value(value));
        return true;
    }
    bool number_unsigned(number_unsigned_t value) override {
        const slot s = begin_value();
        if (const auto replaced = guard_.take(numbers_++)) return put_replaced(s, *replaced);
        if (s != slot::skip) put(s, listed_value(value));
        return true;
    }
    bool number_float(number_float_t value, const string_t& text) override {
        const slot s = begin_value();
        if (const auto replaced = guard_.take(numbers_++)) return put_replaced(s, *replaced);
        // The parser turns an integer beyond 64 bits into a floating-point
        // value, losing its digits.
        if (text.find_first_of(".eE") == string_t::npos)
            throw error(error_kind::description,
                        name_ + ": " + path() + ": the integer " + text + " is outside -2^63 to 2^64-1");
        if (s != slot::skip) put(s, listed_value::of_number(value));
        return true;
    }
    bool string(string_t& value) override {
        const slot s = begin_value();
        if (s == slot::skip) return true;
        if (s == slot::f_extradata || s == slot::r_extradata) {
            extra_data& extra = s == slot::f_extradata ? f_extradata_ : r_extradata_;
            extra.present = true;
            extra.text = std::move(value);
            extra.other.reset();
            return true;
        }
        if (s == slot::inside) {
            show(json(std::string(value.substr(0, room()))).dump(-1, ' ', false, json::error_handler_t::replace),
                 value.size() > room());
            return true;
        }
        put(s, listed_value::of_string(value));
        return true;
    }
    bool binary(binary_t&) override { return true; }  // JSON text has none

    bool start_object(std::size_t) override { return open(false); }
    bool key(string_t& key) override {
        frame& f = frames_[depth_ - 1];
        if (showing_) {
            if (f.members != 0) show(",");
            show(json(std::string(key.substr(0, room()))).dump(-1, ' ', false, json::error_handler_t::replace) + ":",
                 key.size() > room());
        }
        ++f.members;
        f.key.assign(key);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(true); }
    bool end_array() override { return close(); }

    bool parse_error(std::size_t, const std::string&, const json::exception& failure) override {
        if (const auto* at = dynamic_cast<const json::parse_error*>(&failure))
            // byte counts from 1: the position of the character where the
            // parser stopped (the last one of the token it could not take).
            throw error(error_kind::description, name_ + ": not valid JSON at " +
                                                     line_and_column(text_, at->byte == 0 ? 0 : at->byte - 1) + ": " +
                                                     parser_reason(failure.what()));
        throw error(error_kind::description, name_ + ": not valid JSON: " + parser_reason(failure.what()));
    }

    // After the whole text was read: what the read refuses, else the record.
    void finish() {
        if (!document_is_object_) throw error(error_kind::description, name_ + ": the document is not a JSON object");
        if (!files_seen_) throw error(error_kind::description, name_ + ": \"files\": missing");
        if (!files_kind_.empty())
            throw error(error_kind::description, name_ + ": \"files\": expected an array of objects, found " + files_kind_);
        if (!files_problem_.empty()) throw error(error_kind::description, files_problem_);
    }

private:
    struct frame {
        bool array = false;
        slot role = slot::skip;   // document, files, element, inside or skip
        std::size_t members = 0;  // values (array) or keys (object) so far
        std::string key;          // in an object: the key of the value being read
    };

    // The text of an element's extra data, or what stood there instead.
    struct extra_data {
        bool present = false;
        std::string text;                  // when a string
        std::optional<listed_value> other;  // when anything else
    };

    // Counts a value in its array and tells where it goes.
    slot begin_value() {
        if (depth_ == 0) return slot::document;
        frame& f = frames_[depth_ - 1];
        if (f.array) {
            if (showing_ && f.members != 0) show(",");
            ++f.members;
        }
        switch (f.role) {
            case slot::document: return slot_of_document_key(f.key);
            case slot::files: return files_problem_.empty() ? slot::element : slot::skip;
            case slot::element: return slot_of_element_key(f.key);
            case slot::inside: return slot::inside;
            default: return slot::skip;
        }
    }

    bool open(bool array) {
        const slot s = begin_value();
        // Arrays and objects nested deeper than a description needs are
        // refused as they open, before anything more is read.
        if (depth_ >= max_mod_json_depth)
            throw error(error_kind::description, name_ + ": arrays and objects nested more than " +
                                                     std::to_string(max_mod_json_depth) +
                                                     " levels deep (a description needs 3): it is not read");
        slot role = slot::skip;
        switch (s) {
            case slot::document:
                document_is_object_ = !array;
                role = array ? slot::skip : slot::document;
                break;
            case slot::files:
                start_files();
                if (array)
                    role = slot::files;
                else
                    files_kind_ = "object";
                break;
            case slot::element:
                if (array) {
                    element_problem("array");
                } else {
                    mod_.files.emplace_back();
                    f_extradata_ = {};
                    r_extradata_ = {};
                    role = slot::element;
                }
                break;
            case slot::skip: break;
            case slot::inside:
                show(array ? "[" : "{");
                role = slot::inside;
                break;
            default:  // a kept key: its text is shown in messages
                showing_ = true;
                shown_ = array ? "[" : "{";
                shown_cut_ = false;
                shown_slot_ = s;
                shown_depth_ = depth_;
                role = slot::inside;
                break;
        }
        frame& f = frames_[depth_++];
        f.array = array;
        f.role = role;
        f.members = 0;
        return true;
    }

    bool close() {
        const frame& f = frames_[--depth_];
        if (showing_) {
            show(f.array ? "]" : "}");
            if (depth_ == shown_depth_) {
                showing_ = false;
                put(shown_slot_, listed_value::of_structured(f.array ? listed_value::kind::array : listed_value::kind::object,
                                                             std::move(shown_), shown_cut_));
            }
        } else if (f.role == slot::element) {
            finish_element();
        }
        return true;
    }

    // A scalar, or a closed array or object, in its place.
    void put(slot s, listed_value value) {
        switch (s) {
            case slot::document: document_is_object_ = false; break;
            case slot::fdata_hash: mod_.fdata_hash = std::move(value); break;
            case slot::files:
                start_files();
                files_kind_ = value.type_name();
                break;
            case slot::element: element_problem(value.type_name()); break;
            case slot::name_hash: mod_.files.back().name_hash = std::move(value); break;
            case slot::tkid_hash: mod_.files.back().tkid_hash = std::move(value); break;
            case slot::string_size: mod_.files.back().string_size = std::move(value); break;
            case slot::f_extradata:
            case slot::r_extradata: {
                extra_data& extra = s == slot::f_extradata ? f_extradata_ : r_extradata_;
                extra.present = true;
                extra.text.clear();
                extra.other = std::move(value);
                break;
            }
            case slot::inside:
                if (room() == 0)
                    shown_cut_ = true;
                else
                    show(value.text());
                break;
            case slot::skip: break;
        }
    }

    // A number beyond the range of a double: no integer, so it fails where
    // the value is used (and a "name_hash" so given matches no entry).
    bool put_replaced(slot s, const guarded_text::replaced_number& number) {
        if (s == slot::inside)
            show(number.text);
        else if (s != slot::skip)
            put(s, listed_value::of_beyond_double(number.negative));
        return true;
    }

    // A value of "files" begins: it replaces any earlier one.
    void start_files() {
        files_seen_ = true;
        files_kind_.clear();
        files_problem_.clear();
        std::vector<file_metadata>().swap(mod_.files);
    }

    std::string element_name(std::size_t index) const { return name_ + ": files[" + std::to_string(index) + "]"; }

    // The first element at fault fails the read; the elements after it are
    // passed over.
    void element_problem(std::string_view kind) {
        files_problem_ = element_name(frames_[depth_ - 1].members - 1) + ": expected an object, found " + std::string(kind);
    }

    void finish_element() {
        file_metadata& element = mod_.files.back();
        const std::size_t index = mod_.files.size() - 1;
        if (decode_extra_data(f_extradata_, "f_extradata", element.f_extradata, index))
            decode_extra_data(r_extradata_, "r_extradata", element.r_extradata, index);
        f_extradata_ = {};
        r_extradata_ = {};
    }

    bool decode_extra_data(const extra_data& extra, const char* key, bytes& out, std::size_t index) {
        const auto where = [&] { return element_name(index) + "." + key; };
        if (!extra.present) {
            files_problem_ = where() + ": missing";
        } else if (extra.other) {
            files_problem_ = where() + ": expected a Base64 string, found " + extra.other->text();
        } else {
            try {
                out = decode_base64_lenient(extra.text);
                return true;
            } catch (const error& e) {
                files_problem_ = where() + ": " + e.message();
            }
        }
        return false;
    }

    // The start of the text of a kept array or object, for messages.
    static constexpr std::size_t shown_size = 256;
    std::size_t room() const { return shown_.size() < shown_size ? shown_size - shown_.size() : 0; }
    void show(std::string_view piece, bool more = false) {
        if (piece.size() > room()) {
            piece = piece.substr(0, room());
            more = true;
        }
        shown_.append(piece);
        shown_cut_ = shown_cut_ || more;
    }

    // Where the parser stands, for messages: "files[2].tkid_hash".
    std::string path() const {
        std::string text;
        for (std::size_t i = 0; i < depth_; ++i) {
            const frame& f = frames_[i];
            if (f.array) {
                text += '[';
                text += std::to_string(f.members - 1);
                text += ']';
            } else {
                if (!text.empty()) text += '.';
                text += f.key;
            }
        }
        return text.empty() ? "value" : text;
    }

    std::string name_;
    std::string_view text_;
    guarded_text& guard_;
    mod_data& mod_;

    std::vector<frame> frames_;  // frames_[0, depth_) are open
    std::size_t depth_ = 0;
    std::size_t numbers_ = 0;  // numbers read so far

    bool document_is_object_ = false;
    bool files_seen_ = false;
    std::string files_kind_;     // the kind of a "files" that is no array
    std::string files_problem_;  // what the first element at fault lacks
    extra_data f_extradata_;     // of the element being read
    extra_data r_extradata_;

    bool showing_ = false;  // within an array or object under a kept key
    std::string shown_;
    bool shown_cut_ = false;
    slot shown_slot_ = slot::skip;
    std::size_t shown_depth_ = 0;
};

}  // namespace

mod_data decode_mod_json(byte_view raw, const std::filesystem::path& source) {
    const std::string name = shown_name(source);
    if (raw.size() > max_mod_json_size)
        throw error(error_kind::description, name + ": " + std::to_string(raw.size()) +
                                                 " bytes, more than a description may have (" +
                                                 std::to_string(max_mod_json_size >> 20) + " MiB): it is not read");
    std::string decoded;
    std::string_view text;
    try {
        text = detail::view_text_as_utf8(raw, decoded);
    } catch (const error& e) {
        throw error(error_kind::description, name + ": " + e.message());
    }
    {
        mod_data mod;
        mod.source = source;
        if (detail::decode_plain_mod_json(text, mod)) return mod;
    }
    return detail::decode_mod_json_events(text, source);
}

bool detail::decode_plain_mod_json(std::string_view text, mod_data& mod) { return plain_description(text).read(mod); }

mod_data detail::decode_mod_json_events(std::string_view text, const std::filesystem::path& source) {
    const std::string name = shown_name(source);
    // The whole file is the document: the parser would take a NUL for the
    // end of its input and leave what follows unread.
    if (const auto nul = text.find('\0'); nul != std::string_view::npos)
        throw error(error_kind::description, name + ": not valid JSON at " + line_and_column(text, nul) +
                                                 ": a NUL character, where only the JSON document may stand (the "
                                                 "whole file is the document)");

    // The byte order mark was dropped with the encoding's choice. A second
    // U+FEFF is not JSON whitespace, though the parser would skip one at the
    // start of its input.
    if (text.starts_with("\xef\xbb\xbf"))
        throw error(error_kind::description, name + ": not valid JSON at line 1, column 1: a second byte order mark "
                                                 "(U+FEFF), where the JSON document must begin");

    mod_data mod;
    mod.source = source;
    guarded_text guarded(text);
    description_reader reader(name, text, guarded, mod);
    json::sax_parse(guarded.begin(), guarded.end(), &reader);
    reader.finish();
    return mod;
}

// ---------------------------------------------------------------------------
// Writing a description.

std::string encode_mod_json(std::uint32_t fdata_hash, std::span<const file_metadata> files) {
    constexpr std::uint64_t u32_max = 0xffffffffu;
    nlohmann::ordered_json listed = nlohmann::ordered_json::array();
    for (std::size_t i = 0; i < files.size(); ++i) {
        const file_metadata& file = files[i];
        const std::string where = "files[" + std::to_string(i) + "].";
        // The fields in the order they are written, so that the first one
        // out of range is the one named.
        listed.push_back({{"name_hash", detail::to_field_value(file.name_hash, u32_max, where + "name_hash")},
                          {"tkid_hash", detail::to_field_value(file.tkid_hash, u32_max, where + "tkid_hash")},
                          {"string_size", detail::to_field_value(file.string_size, UINT64_MAX, where + "string_size")},
                          {"f_extradata", encode_base64(file.f_extradata)},
                          {"r_extradata", encode_base64(file.r_extradata)}});
    }
    const nlohmann::ordered_json description = {{"fdata_hash", fdata_hash}, {"files", std::move(listed)}};
    return description.dump(2) + "\n";
}

}  // namespace zorva
