// What every command's output shares: documents for mod managers, tables for
// people.
#include "commands.hpp"

#include <zorva_console/console.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <iostream>

namespace zorva_mod {
namespace {

// Turns results into JSON for programs and aligned tables for people. print_document prints a
// finished document, streamed_document writes a head and then one array element by element, and
// json_writer emits nested values as calls arrive; the last two fill an output_buffer, and their
// finish() must be called to close the text and report a failed write. Strings that are not UTF-8
// would lose bytes in JSON, so all three add a "_hex" member with the bytes, which name_argument
// can read back as a name.
std::string dump(const document& value, int indent = -1) {
    // The replace handler puts U+FFFD where a byte is not UTF-8; the library's default would throw
    // there and lose the whole output.
    return value.dump(indent, ' ', false, document::error_handler_t::replace);
}

// Characters, not bytes: UTF-8 continuation bytes take no column.
std::size_t display_width(const std::string& text) {
    // A continuation byte has the top bits 10, so "é" (c3 a9) counts 1: c3 & c0 is c0, a9 & c0 is
    // 80.
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}

}  // namespace

// Empty for text that is no hash; callers must test it before they use the value.
std::optional<std::uint32_t> parse_package_hash(const std::string& text) { return zorva::parse_hash_text(text); }

// Reads a name as UTF-8 text, or after "hex:" as raw bytes, for names that text cannot carry. A
// name that itself begins with "hex:" must therefore be given in the hex form.
std::filesystem::path name_argument(std::string_view text) {
    constexpr std::string_view prefix = "hex:";
    if (!text.starts_with(prefix)) return zorva::path_from_utf8(text);
    const std::string_view digits = text.substr(prefix.size());
    const auto value = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    // The even length is what keeps digits[i + 1] in range below, and the digit check keeps
    // value() from giving -1 there.
    const bool hex = !digits.empty() && digits.size() % 2 == 0 &&
                     std::all_of(digits.begin(), digits.end(), [&](char c) { return value(c) >= 0; });
    if (!hex)
        throw zorva::error(zorva::error_kind::usage,
                           "\"" + zorva::shown_text(text) + "\": expected \"hex:\" and the name's bytes as pairs of hex digits",
                           {}, "give the name as the document's \"_hex\" member holds it, after \"hex:\"");
    std::string bytes;
    // Each pair makes one byte: "4f" gives 4 * 16 + 15 = 79, which is 0x4f.
    for (std::size_t i = 0; i < digits.size(); i += 2) bytes += static_cast<char>(value(digits[i]) * 16 + value(digits[i + 1]));
    // The bytes are the name's as the system stores it (POSIX); on Windows,
    // whose names are UTF-16, as UTF-8.
    try {
        return zorva::path_from_utf8(bytes);
    } catch (const std::exception&) {
        throw zorva::error(zorva::error_kind::usage, "\"" + zorva::shown_text(text) + "\": the bytes are no name this system can hold");
    }
}

// Passes the text through a path, so that a "hex:" argument comes out in the same form as the
// names in documents.
std::string name_argument_text(std::string_view text) { return zorva::utf8_name(name_argument(text)); }

namespace {

std::string hex_of(const std::string& text) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(text.size() * 2);
    for (const char c : text) {
        // Through unsigned char, because a negative char would shift to a negative index: e9 must
        // give 14 and 9, "e9".
        const auto byte = static_cast<unsigned char>(c);
        hex += digits[byte >> 4];
        hex += digits[byte & 0xf];
    }
    return hex;
}

bool is_foreign_string(const document& value) {
    // The type is tested first, as get_ref throws on a value that is not a string.
    return value.is_string() && !zorva::is_valid_utf8(value.get_ref<const std::string&>());
}

// The "<key>_hex" sibling of an array with strings that are not UTF-8: each
// such string's bytes as hex, null for the other elements.
document hex_array_of(const document& array) {
    // One element goes in for each element of the array, so an index means the same value in both.
    document hex = document::array();
    for (const auto& element : array)
        hex.push_back(is_foreign_string(element) ? document(hex_of(element.get_ref<const std::string&>())) : document());
    return hex;
}

// Whether any string in `doc` is not UTF-8 (most documents hold none, and
// are printed as they are).
bool holds_foreign_string(const document& doc) {
    if (doc.is_structured()) return std::any_of(doc.begin(), doc.end(), holds_foreign_string);
    return is_foreign_string(doc);
}

}  // namespace

// Works in place and goes down through arrays and objects. Only an object's member can get a
// "_hex" sibling; a string standing alone or in an outermost array has no key to name one after. A
// member that already has the sibling's name is overwritten.
void add_lossless_names(document& doc) {
    if (doc.is_array()) {
        for (auto& element : doc) add_lossless_names(element);
        return;
    }
    if (!doc.is_object()) return;
    // Siblings are gathered first and added after the loop, so the object does not grow while it
    // is being walked.
    std::vector<std::pair<std::string, document>> added;
    for (auto& [key, value] : doc.items()) {
        if (is_foreign_string(value)) {
            added.emplace_back(key + "_hex", hex_of(value.get_ref<const std::string&>()));
        } else if (value.is_array()) {
            if (std::any_of(value.begin(), value.end(), is_foreign_string)) added.emplace_back(key + "_hex", hex_array_of(value));
            // Still needed after the array's own strings are handled: objects among its elements
            // may hold such strings too.
            add_lossless_names(value);
        } else {
            add_lossless_names(value);
        }
    }
    for (auto& [key, value] : added) doc[key] = std::move(value);
}

void print_document(const document& doc) {
    if (!holds_foreign_string(doc)) {
        std::cout << dump(doc, 2) << '\n';
        return;
    }
    // The copy is made only for documents that need extra members, which the caller's const
    // document cannot take.
    document lossless = doc;
    add_lossless_names(lossless);
    std::cout << dump(lossless, 2) << '\n';
}

std::string dataset_name(const std::filesystem::path& folder) { return zorva::utf8_name(zorva::absolute_folder(folder)); }


output_buffer::output_buffer() : data_(new char[capacity]) {}

output_buffer::~output_buffer() {
    // The result is ignored because a destructor must not throw; call flush() first where a failed
    // write has to be noticed.
    if (size_ > 0) std::fwrite(data_.get(), 1, size_, stdout);
    std::fflush(stdout);
}

void output_buffer::write_out(std::string_view text) {
    // A short count means that part of the text was not written. The text bypasses the buffer, so
    // bytes still held must go out first to keep the order.
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), stdout) != text.size())
        throw zorva::error(zorva::error_kind::io, "standard output: cannot write to it");
}

void output_buffer::flush() {
    const std::size_t held = size_;
    // Emptied before the write: if write_out throws, the destructor finds nothing held and does
    // not send the same bytes again.
    size_ = 0;
    write_out(std::string_view(data_.get(), held));
}

// Writes everything up to the array's opening bracket. "schema" is put in here, so a head with a
// member of that name would print it twice.
streamed_document::streamed_document(const document& head, std::string_view array_key) {
    out_.append("{\n  \"schema\": ");
    out_.append_number(static_cast<std::int64_t>(json_schema));
    document lossless = head;
    add_lossless_names(lossless);
    for (const auto& [key, value] : lossless.items()) {
        out_.append(",\n  ");
        out_.append(dump(key));
        out_.append(": ");
        out_.append(dump(value));
    }
    out_.append(",\n  ");
    out_.append(dump(std::string(array_key)));
    out_.append(": [");
}

output_buffer& streamed_document::next_element() {
    // The comma goes before an element, not after it, since whether another follows is not known
    // yet. The caller must append exactly one JSON value to the buffer.
    out_.append(first_ ? "\n    " : ",\n    ");
    first_ = false;
    return out_;
}

void streamed_document::add(const document& element) {
    if (!holds_foreign_string(element)) return next_element().append(dump(element));
    document lossless = element;
    add_lossless_names(lossless);
    next_element().append(dump(lossless));
}

void streamed_document::finish() {
    // With no element the bracket closes on the same line, giving [].
    out_.append(first_ ? "]\n}\n" : "\n  ]\n}\n");
    out_.flush();
}

namespace {

// Text the JSON library prints as it is, between quotes: printable ASCII
// that needs no escape. Anything else is left to the library, so that
// escapes and the replacement of bytes that are not UTF-8 come out as it
// makes them.
bool prints_as_is(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte >= 0x20 && byte < 0x7f && c != '"' && c != '\\';
    });
}

}  // namespace

void json_writer::write_indent(std::size_t depth) {
    for (std::size_t i = 0; i < depth; ++i) out_.append("  ");
}

void json_writer::write_string(std::string_view text) {
    // Plain text, including empty text, skips building a document; the output is the same either
    // way.
    if (prints_as_is(text)) {
        out_.append('"');
        out_.append(text);
        out_.append('"');
        return;
    }
    out_.append(dump(document(std::string(text))));
}

void json_writer::write_indented(std::string_view text) {
    // The library's own indentation holds from the value's first line; the
    // lines after it go as deep as the value stands. A raw line break is
    // never inside a string (those are escaped).
    for (std::size_t at = 0;;) {
        const std::size_t line_end = text.find('\n', at);
        // The piece keeps its line break, so the indent lands at the start of the next line. At
        // depth 1, a second line that the library indented by 2 spaces comes out with 4.
        out_.append(text.substr(at, line_end == std::string_view::npos ? std::string_view::npos : line_end + 1 - at));
        if (line_end == std::string_view::npos) return;
        write_indent(levels_.size());
        at = line_end + 1;
    }
}

// Must run before a value's text and before its own level is pushed, because the comma and the
// count belong to the enclosing level.
void json_writer::start_value() {
    if (levels_.empty()) return;
    level& top = levels_.back();
    if (top.object) return;  // key() began the line
    out_.append(top.empty ? "\n" : ",\n");
    top.empty = false;
    ++top.count;
    write_indent(levels_.size());
}

json_writer& json_writer::key(std::string_view name) {
    level& top = levels_.back();
    out_.append(top.empty ? "\n" : ",\n");
    top.empty = false;
    write_indent(levels_.size());
    write_string(name);
    out_.append(": ");
    // Kept after printing: the "_hex" name is built from it, for an array only once the array has
    // closed.
    top.key.assign(name);
    return *this;
}

// Expects start_value() to have counted the string already, hence count - 1 as its index. In an
// object the hex waits in the level until end_object(), since the member's line is still being
// written.
void json_writer::note_foreign(std::string_view text) {
    if (levels_.empty()) return;
    level& top = levels_.back();
    if (top.object)
        top.hex.emplace_back(top.key + "_hex", hex_of(std::string(text)));
    else
        top.foreign.emplace_back(top.count - 1, hex_of(std::string(text)));
}

void json_writer::string(std::string_view text) {
    start_value();
    write_string(text);
    if (!zorva::is_valid_utf8(text)) note_foreign(text);
}

void json_writer::boolean(bool value) {
    start_value();
    out_.append(value ? std::string_view("true") : std::string_view("false"));
}

void json_writer::null() {
    start_value();
    out_.append("null");
}

void json_writer::whole(const document& value) {
    // Sent to string(), which also records the bytes of text that is not UTF-8.
    if (value.is_string()) return string(value.get_ref<const std::string&>());
    // An array member's strings that are not UTF-8 get their bytes beside the
    // array, in the object that holds it.
    if (value.is_array() && !levels_.empty() && levels_.back().object &&
        std::any_of(value.begin(), value.end(), is_foreign_string))
        levels_.back().hex.emplace_back(levels_.back().key + "_hex", hex_array_of(value));
    start_value();
    if (!holds_foreign_string(value)) return write_indented(dump(value, 2));
    document lossless = value;
    add_lossless_names(lossless);
    write_indented(dump(lossless, 2));
}

void json_writer::begin_object() {
    start_value();
    out_.append('{');
    levels_.emplace_back().object = true;
}

void json_writer::begin_array() {
    start_value();
    out_.append('[');
    levels_.emplace_back();
}

void json_writer::end_object() {
    level& top = levels_.back();
    // The waiting siblings come out as the object's last members. This must happen before
    // pop_back(), while key() and the indent still refer to this object.
    for (auto& [name, value] : top.hex) {
        key(name);
        start_value();
        write_indented(dump(value, 2));
    }
    const bool empty = top.empty;
    levels_.pop_back();
    if (!empty) {
        out_.append('\n');
        write_indent(levels_.size());
    }
    out_.append('}');
}

void json_writer::end_array() {
    // Moved out before the pop, because the count and the recorded strings are needed after the
    // level is gone.
    level closed = std::move(levels_.back());
    levels_.pop_back();
    if (!closed.empty) {
        out_.append('\n');
        write_indent(levels_.size());
    }
    out_.append(']');
    // Only an object's member gets its strings' bytes beside it.
    if (closed.foreign.empty() || levels_.empty() || !levels_.back().object) return;
    document hex = document::array();
    std::size_t next = 0;
    // The recorded indexes rise, so one pass fills the gaps: three strings with only the second
    // not UTF-8, byte ff, give [null, "ff", null].
    for (std::size_t i = 0; i < closed.count; ++i) {
        if (next < closed.foreign.size() && closed.foreign[next].first == i)
            hex.push_back(std::move(closed.foreign[next++].second));
        else
            hex.push_back(nullptr);
    }
    levels_.back().hex.emplace_back(levels_.back().key + "_hex", std::move(hex));
}

void json_writer::finish() {
    out_.append('\n');
    out_.flush();
}

void table::print(std::ostream& out, const std::string& indent) const {
    std::vector<std::size_t> widths;
    for (const auto& row : rows_) {
        // Rows may differ in length; the widths grow to the longest row, with new columns starting
        // at 0.
        widths.resize(std::max(widths.size(), row.size()));
        for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], display_width(row[i]));
    }
    for (const auto& row : rows_) {
        std::string line = indent;
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            // The last cell gets no padding, so lines have no trailing spaces. The subtraction
            // cannot wrap, as each width is the largest of these same measures.
            if (i + 1 < row.size()) line += std::string(widths[i] - display_width(row[i]) + 2, ' ');
        }
        out << line << '\n';
    }
}

// Counts bytes, unlike table::print, and leaves at least two spaces: "size" at width 10 gets 8,
// and text that is too long is not cut.
std::string pad(const std::string& text, std::size_t width) {
    return text.size() >= width ? text + "  " : text + std::string(width - text.size() + 2, ' ');
}

void print_warnings(const std::vector<std::string>& warnings) {
    for (const auto& w : warnings) zorva::console::print_error_line("zorva_mod: warning: " + zorva::shown_text(w));
}

}  // namespace zorva_mod
