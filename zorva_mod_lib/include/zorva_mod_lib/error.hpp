// The library's one exception type: a kind, for programs that decide what to
// do next, and a message for people, which names the file, the offset or key,
// and what was wrong.
#pragma once

#include <filesystem>
#include <optional>
#include <system_error>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace zorva {

// ---------------------------------------------------------------------------
// Names in messages.

// A path as UTF-8 text, for messages and documents, and back.
std::string utf8_name(const std::filesystem::path& path);
std::filesystem::path path_from_utf8(std::string_view text);

// A name as a message or a terminal shows it: every character that a
// terminal would take as a command shown as text instead, so that a file's
// name cannot retitle, recolour or clear the player's terminal, nor start a
// line that reads as the tool's own. Control characters U+0000 to U+001F
// (line ends and NUL among them) and U+007F as "\x" and two hex digits (ESC
// is "\x1b"), U+0080 to U+009F as "\u" and four (U+009B is "\u009b"), and a
// byte that is not UTF-8 as "\x" and its value. A backslash stays as it is
// (Windows paths are full of them). Every message that names a file, or
// echoes a value given on the command line or read from a file, names it
// through one of these; documents (JSON) and the install record carry
// utf8_name instead, which is the name itself.
std::string shown_name(const std::filesystem::path& path);
std::string shown_text(std::string_view utf8);
// The same for a whole text; a line end ("\n") stays one when
// `keep_line_ends` (a text of several lines). An error's message and next
// step go through it when the error is made: a last guard for a name that a
// message took in without shown_name. Showing shown text again changes
// nothing.
std::string escape_control_characters(std::string_view utf8, bool keep_line_ends);
// Whether `text` is well-formed UTF-8 (no overlong form, no surrogate,
// nothing beyond U+10FFFF, no cut-off sequence).
bool is_valid_utf8(std::string_view text);
// The first control character of `utf8` (U+0000 to U+001F, U+007F, U+0080
// to U+009F): its byte offset and its code point as "U+001B". Absent when
// there is none. For names a command creates, which must not hold one.
std::optional<std::pair<std::size_t, std::string>> find_control_character(std::string_view utf8);

enum class error_kind {
    damaged_file,  // a file of the data set or a package does not have its format
    description,   // a mod description is not valid JSON, lacks a key, or holds a value out of range
    missing_file,  // a file that the work needs does not exist
    game_updated,  // the index files no longer derive from their backups: rebuilding would undo an update
    already_exists,// a file would be replaced, and replacing was not asked for
    io,            // the system refused a read, a write, a rename or a listing (for a cause not below)
    usage,         // the caller asked for something that cannot be done (a value out of a field's range, say)
    permission_denied,  // the system refused access: a protected folder, a read-only file
    in_use,             // another program holds the file open (the game, say)
    no_space,           // the drive that holds the file is full
    busy,               // another run of this tool is writing in the data set's folder
};

// An identifier for a kind ("damaged_file", ...), as programs print it.
std::string_view name_error_kind(error_kind kind);

class error : public std::runtime_error {
public:
    // `file`: the file the failure concerns, as the user knows it (never a
    // temporary name); empty when none does. `next_step`: what to do about
    // it, where the place that fails knows better than its kind tells
    // (suggest_next_step gives the rest).
    error(error_kind kind, const std::string& message, std::filesystem::path file = {}, std::string next_step = {})
        : error(kind, escape_control_characters(message, false), std::move(file),
                escape_control_characters(next_step, false), shown{}) {}
    // The same failure told with another message (what it led to, say).
    error(const error& cause, const std::string& message)
        : error(cause.kind_, escape_control_characters(message, false), cause.file_, cause.next_step_, shown{}) {}
    error_kind kind() const noexcept { return kind_; }
    // The whole message. what() gives it as a C string, which ends at the
    // first NUL a message may hold: a message is read through message().
    const std::string& message() const noexcept { return message_; }
    const std::filesystem::path& file() const noexcept { return file_; }
    const std::string& next_step() const noexcept { return next_step_; }

private:
    // A message already shown as text: whatever a name in it held that a
    // terminal takes as a command (a line end, ESC, NUL) is text by now.
    struct shown {};
    error(error_kind kind, std::string message, std::filesystem::path file, std::string next_step, shown)
        : std::runtime_error(message), kind_(kind), message_(std::move(message)), file_(std::move(file)), next_step_(std::move(next_step)) {}
    error_kind kind_;
    std::string message_;
    std::filesystem::path file_;
    std::string next_step_;
};

// The kind of failure a system error tells: a full drive, refused access, a
// busy file, a missing file; else io.
error_kind kind_of_system_error(const std::error_code& ec);

// The one next step for a failure: the one it carries, else one that fits
// its kind and the file it concerns (a package: download the mod again; an
// index file: verify the game's files; a full drive: free space on it).
std::string suggest_next_step(const error& failure);

}  // namespace zorva
