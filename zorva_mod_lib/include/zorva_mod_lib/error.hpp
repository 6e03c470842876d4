// The library's one exception type: a kind, for programs that decide what to
// do next, and a message for people, which names the file, the offset or key,
// and what was wrong.
#pragma once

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
    io,            // the system refused a read, a write, a rename or a listing
    usage,         // the caller asked for something that cannot be done (a value out of a field's range, say)
};

// An identifier for a kind ("damaged_file", ...), as programs print it.
std::string_view name_error_kind(error_kind kind);

class error : public std::runtime_error {
public:
    error(error_kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    error_kind kind() const noexcept { return kind_; }

private:
    error_kind kind_;
};

}  // namespace zorva
