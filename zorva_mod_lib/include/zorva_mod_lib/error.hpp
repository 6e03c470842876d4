// The library's one exception type: a kind, for programs that decide what to
// do next, and a message for people, which names the file, the offset or key,
// and what was wrong.
#pragma once

#include <filesystem>
#include <system_error>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zorva {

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
        : std::runtime_error(message), kind_(kind), file_(std::move(file)), next_step_(std::move(next_step)) {}
    // The same failure told with another message (what it led to, say).
    error(const error& cause, const std::string& message)
        : std::runtime_error(message), kind_(cause.kind_), file_(cause.file_), next_step_(cause.next_step_) {}
    error_kind kind() const noexcept { return kind_; }
    const std::filesystem::path& file() const noexcept { return file_; }
    const std::string& next_step() const noexcept { return next_step_; }

private:
    error_kind kind_;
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
