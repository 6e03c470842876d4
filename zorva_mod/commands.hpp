// zorva_mod's commands: what the command line gives them, the table main
// dispatches through, and what their output shares (the --json documents,
// tables for people).
#pragma once

#include <zorva_mod_lib/dataset.hpp>
#include <zorva_mod_lib/mod_maker.hpp>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <charconv>
#include <concepts>
#include <cstring>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace zorva_mod {

// ---------------------------------------------------------------------------
// Names given on the command line.

// The file an argument names: "hex:" and the bytes of the name as hex digits
// (either case; the form the documents give as "<key>_hex" for a name that is
// not UTF-8) names the file of exactly those bytes; anything else is the
// name as UTF-8 text. Every argument that names a file or a mod goes through
// it. A "hex:" argument with an odd number of digits or a character that is
// no hex digit is a usage error.
std::filesystem::path name_argument(std::string_view text);
// A name argument as the text the library matches names by (disable,
// enable): utf8_name of name_argument.
std::string name_argument_text(std::string_view text);

// ---------------------------------------------------------------------------
// The command table.

// What the command line gave; each command declares the options it takes
// into these fields.
struct arguments {
    std::string dataset = ".";
    std::string file, package, dir, hash, name, pack_dataset;
    std::vector<std::string> mod_names;  // also the hashes of extract and the descriptions of check
    std::string out;                     // pack, extract: where the files go
    std::vector<std::string> exclude;    // pack: globs of file names left out
    bool follow_symlinks = false;        // pack
    bool changed_only = false;           // pack: leave out files identical to the game's
    std::string type;                    // extract, list: one type's files (an extension)
    std::string in_package;              // extract: one of the game's packages (its hash)
    bool json = false;
    bool force = false;
    bool original = false;
    bool all = false;                    // status: every file the archive index does not list
    // order, prefer
    std::string target;         // order: the mod to move (or the data set's folder); prefer: the name hash
    std::string chosen_mod;     // prefer: the mod that supplies the file
    std::string before, after;  // order: the mod it goes before or after
    bool first = false, last = false, reset = false, clear = false;

    std::filesystem::path dataset_path() const { return name_argument(dataset); }
};

// One command: its name and help, the options it declares, and its run.
// `on_dataset`: it works on a data set's folder, which is checked before the
// run. A run returns the exit status; failures are thrown as zorva::error.
// `when_exists`: how the command replaces a file that is already there, added
// to the message of such a failure ("--force replaces it"); none where the
// command's own messages say it.
struct command {
    const char* name;
    const char* help;
    bool on_dataset;
    void (*declare)(CLI::App& sub, arguments& args);
    int (*run)(const arguments& args);
    const char* when_exists = nullptr;
};

// The data set's folder, for a command that works on one: as --dataset DIR
// and, where the command takes no other positional argument, as DATASET.
void declare_dataset(CLI::App& sub, arguments& args, bool positional);

// install, status, restore, disable, enable, adopt-update
void declare_install(CLI::App& sub, arguments& args);
int run_install(const arguments& args);
void declare_status(CLI::App& sub, arguments& args);
int run_status(const arguments& args);
void declare_restore(CLI::App& sub, arguments& args);
int run_restore(const arguments& args);
void declare_switch(CLI::App& sub, arguments& args);
int run_disable(const arguments& args);
int run_enable(const arguments& args);
void declare_adopt_update(CLI::App& sub, arguments& args);
int run_adopt_update(const arguments& args);

// order, prefer
void declare_order(CLI::App& sub, arguments& args);
int run_order(const arguments& args);
void declare_prefer(CLI::App& sub, arguments& args);
int run_prefer(const arguments& args);

// list, unpack, pack, extract, check
void declare_list(CLI::App& sub, arguments& args);
int run_list(const arguments& args);
void declare_unpack(CLI::App& sub, arguments& args);
int run_unpack(const arguments& args);
void declare_pack(CLI::App& sub, arguments& args);
int run_pack(const arguments& args);
void declare_extract(CLI::App& sub, arguments& args);
int run_extract(const arguments& args);
void declare_check(CLI::App& sub, arguments& args);
int run_check(const arguments& args);

// new: a starter folder for a mod
void declare_new(CLI::App& sub, arguments& args);
int run_new(const arguments& args);

// ---------------------------------------------------------------------------
// Output.

// Documents keep their keys in the order written.
using document = nlohmann::ordered_json;

// The version of the --json documents' layout (docs/json.md); every document
// carries it as "schema".
inline constexpr int json_schema = 1;

// The data set's folder as every document names it ("dataset"): by its
// absolute path, without "." steps or a closing separator.
std::string dataset_name(const std::filesystem::path& folder);

// An empty document that already carries "schema".
inline document new_document() { return document{{"schema", json_schema}}; }

// Prints a whole document to standard output, indented, one newline after
// it. Text that is not UTF-8 (a file name from a foreign system) is printed
// with U+FFFD in place of the bytes that are not, and its bytes given beside
// it as hex (add_lossless_names).
void print_document(const document& doc);

// Where a string of `doc` is not UTF-8, its bytes beside it, so that a mod
// manager can hand the name back (as "hex:" and the digits): an object
// member "<key>" whose string is not UTF-8 gets a member "<key>_hex" holding
// the bytes as lowercase hex digits; an array member "<key>" holding such
// strings gets a member "<key>_hex", an array as long, with the digits for
// those strings and null for the others. Every document printed goes
// through it (docs/json.md, "Names that are not UTF-8").
void add_lossless_names(document& doc);

// Standard output through one reused buffer of about 1 MiB, handed to the
// system in large blocks: lines of long listings are gathered here rather
// than written one by one, and numbers are formatted straight into it.
// Output written before through std::cout comes first (std::cout writes
// through C's stdout). flush() writes out what is held; so does the
// destructor, also when a failure unwinds the stack.
class output_buffer {
public:
    output_buffer();
    ~output_buffer();
    output_buffer(const output_buffer&) = delete;
    output_buffer& operator=(const output_buffer&) = delete;
    void append(std::string_view text) {
        if (text.size() > capacity - size_) {
            flush();
            if (text.size() > capacity) return write_out(text);
        }
        std::memcpy(data_.get() + size_, text.data(), text.size());
        size_ += text.size();
    }
    void append(char c) {
        if (size_ == capacity) flush();
        data_[size_++] = c;
    }
    // Decimal, as std::to_string gives it.
    void append_number(std::uint64_t value) {
        char* at = room(20);
        size_ += static_cast<std::size_t>(std::to_chars(at, at + 20, value).ptr - at);
    }
    void append_number(std::int64_t value) {
        char* at = room(20);
        size_ += static_cast<std::size_t>(std::to_chars(at, at + 20, value).ptr - at);
    }
    // `text` and spaces to `width` columns and two more, as pad() gives it.
    void append_padded(std::string_view text, std::size_t width) {
        append(text);
        const std::size_t spaces = (text.size() >= width ? 0 : width - text.size()) + 2;
        std::memset(room(spaces), ' ', spaces);
        size_ += spaces;
    }
    // A number the same way, formatted in place.
    void append_padded(std::uint64_t value, std::size_t width) {
        char* at = room(20 + width + 2);
        const auto digits = static_cast<std::size_t>(std::to_chars(at, at + 20, value).ptr - at);
        const std::size_t spaces = (digits >= width ? 0 : width - digits) + 2;
        std::memset(at + digits, ' ', spaces);
        size_ += digits + spaces;
    }
    void flush();

private:
    // What is held is handed to the system once it reaches this many bytes.
    static constexpr std::size_t capacity = std::size_t{1} << 20;
    // At least `n` (at most a few hundred) bytes free at the end.
    char* room(std::size_t n) {
        if (n > capacity - size_) flush();
        return data_.get() + size_;
    }
    void write_out(std::string_view text);
    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0;
};

// A document printed as it is made, for long lists that are never held
// whole: "schema", the members of `head`, then the array `array_key` written
// one element per line as add() is called; finish() closes it. Its text
// goes through an output_buffer, written out at finish() (and when a failure
// ends the run early, what was added until then).
class streamed_document {
public:
    streamed_document(const document& head, std::string_view array_key);
    void add(const document& element);
    // Starts the next element and gives the buffer its compact JSON text
    // (one line, as document::dump() writes it) is appended to.
    output_buffer& next_element();
    void finish();

private:
    output_buffer out_;
    bool first_ = true;
};

// A document printed as it is made, value by value, in the very bytes
// print_document gives for the whole document: indented by two spaces, text
// that is not UTF-8 shown with U+FFFD and, as add_lossless_names gives
// them, its bytes in "<key>_hex" members after the object's own members.
// For documents whose lists grow with the data set: no list is held whole.
// Objects and arrays are opened and closed in nesting order; in an object,
// key() names each member before its value. Its text goes through an
// output_buffer, written out at finish() (and, when a failure ends the run
// early, what was written until then).
class json_writer {
public:
    json_writer() = default;
    json_writer(const json_writer&) = delete;
    json_writer& operator=(const json_writer&) = delete;

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    // The next member's key, in an open object.
    json_writer& key(std::string_view name);

    void string(std::string_view text);
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    void number(T value) {
        start_value();
        if constexpr (std::is_signed_v<T>)
            out_.append_number(static_cast<std::int64_t>(value));
        else
            out_.append_number(static_cast<std::uint64_t>(value));
    }
    void boolean(bool value);
    void null();
    // Text that may be absent: null when empty.
    void optional_string(std::string_view text) { text.empty() ? null() : string(text); }
    // A value held whole (a small one): as print_document would print it there.
    void whole(const document& value);

    // After the outermost value: the closing newline, and the text written out.
    void finish();

private:
    struct level {
        bool object = false;
        bool empty = true;
        std::size_t count = 0;  // an array's elements so far
        std::string key;        // an object's member being written
        // An object's "<key>_hex" members, added after its own.
        std::vector<std::pair<std::string, document>> hex;
        // An array's strings that are not UTF-8: (index, the bytes as hex).
        std::vector<std::pair<std::size_t, std::string>> foreign;
    };
    // Where a value begins: after its key in an object, on a line of its own
    // in an array.
    void start_value();
    // A foreign string just written as a member or element of the innermost level.
    void note_foreign(std::string_view text);
    // `text` (a value's compact or indented dump) at the current depth.
    void write_indented(std::string_view text);
    void write_indent(std::size_t depth);
    void write_string(std::string_view text);

    output_buffer out_;
    std::vector<level> levels_;
};

// A plain table for people: columns padded to their widest cell, two spaces
// apart, each line indented.
class table {
public:
    explicit table(std::vector<std::string> header) : rows_{std::move(header)} {}
    void add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
    bool empty() const { return rows_.size() == 1; }
    void print(std::ostream& out, const std::string& indent = "  ") const;

private:
    std::vector<std::vector<std::string>> rows_;
};

// `text` padded with spaces to `width` columns and two more: fixed-width
// columns, for lines printed as they are read.
std::string pad(const std::string& text, std::size_t width);

// Warnings go to the error stream, one line each, whatever the output.
void print_warnings(const std::vector<std::string>& warnings);

// A hash as the command line gives it: decimal, or "0x" and hex digits; at
// most 0xffffffff.
std::optional<std::uint32_t> parse_package_hash(const std::string& text);

}  // namespace zorva_mod
