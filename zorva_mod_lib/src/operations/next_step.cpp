// The one next step a failure suggests to the person who met it: what they
// can do about its cause, for the file they know.
#include "zorva_mod_lib/dataset.hpp"

namespace zorva {
namespace {

// The folder that holds `file` (or `file` itself, when it is a folder), by its
// absolute path: a message for a player who started the tool with a double
// click has no working folder to go by.
std::string folder_of(const std::filesystem::path& file) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(file, ec);
    // If the absolute path cannot be had, the path as given is used, so building a message never
    // fails on it.
    if (ec) absolute = file;
    // Works on the text alone, without touching the disk: "/g/mods/../a" becomes "/g/a". A
    // trailing separator survives it, which the next line has to drop.
    absolute = absolute.lexically_normal();
    if (!absolute.has_filename()) absolute = absolute.parent_path();  // "/a/b/" -> "/a/b"
    // A path that does not exist is not a directory, so a missing file gives the folder it should
    // be in: "mods/x.bin" asked from "/g" gives "/g/mods". A missing folder likewise gives its
    // parent.
    auto folder = std::filesystem::is_directory(absolute, ec) ? absolute : absolute.parent_path();
    // The folder is empty when a bare file name could not be made absolute; "." stands for it
    // then.
    return shown_name(folder.empty() ? std::filesystem::path(".") : folder);
}

// What a file is to the person who has it, by its name.
enum class file_role { package, description, index_file, backup, other };

// Goes by the name alone and never opens the file, so a missing file still gets its role. The
// index and backup names must match whole, letter case counted.
file_role role_of(const std::filesystem::path& file) {
    const std::string name = shown_name(file.filename());
    if (name == "root.rdb" || name == "root.rdx") return file_role::index_file;
    if (name == "root.rdb.original" || name == "root.rdx.original") return file_role::backup;
    if (parse_fdata_filename(file.filename())) return file_role::package;
    if (matches_mod_json_pattern(file.filename())) return file_role::description;
    return file_role::other;
}

// Begins in lower case and has no full stop, because the backup case joins it on after "or".
const char* const verify_game_files =
    "verify the game's files (the game's launcher puts its own index files back), then run the installer again";

}  // namespace

// The failure's kind picks the advice, and its file, where it has one, fills in the folder or
// name. Without a file the wording falls back to the data set.
std::string suggest_next_step(const error& failure) {
    // A step given with the error itself wins, since the place that raised it knows more than its
    // kind tells.
    if (!failure.next_step().empty()) return failure.next_step();
    const auto& file = failure.file();
    const auto role = file.empty() ? file_role::other : role_of(file);
    switch (failure.kind()) {
        case error_kind::permission_denied:
            return "allow your account to change the files in " + (file.empty() ? std::string("the data set's folder") : folder_of(file)) +
                   " (a game under a protected folder such as Program Files needs it), then run this again";
        case error_kind::in_use:
            return "close the game and any program that has " +
                   (file.empty() ? std::string("the data set's files") : shown_name(file.filename())) +
                   " open, then run this again";
        case error_kind::no_space:
            return "free space on the drive that holds " + (file.empty() ? std::string("the data set's folder") : folder_of(file)) +
                   ", then run this again";
        case error_kind::game_updated:
            return "run \"zorva_mod adopt-update\": the updated index files become the new originals; then run the "
                   "installer again";
        case error_kind::description:
            return "fix the description or download the mod again, or disable it (zorva_mod disable NAME)";
        case error_kind::missing_file:
        case error_kind::damaged_file: {
            // Both kinds share the choice by role; this flag changes the wording only for a
            // package and for a file of no known role.
            const bool missing = failure.kind() == error_kind::missing_file;
            switch (role) {
                case file_role::package:
                    return missing ? "put the mod's package file beside its description, or disable the mod "
                                     "(zorva_mod disable NAME)"
                                   : "download the mod again (its package is damaged or incomplete), or disable it "
                                     "(zorva_mod disable NAME)";
                case file_role::description:
                    return "download the mod again, or disable it (zorva_mod disable NAME)";
                case file_role::index_file: return verify_game_files;
                case file_role::backup:
                    return "put the backup back (from the recycle bin, say), or " + std::string(verify_game_files);
                // Leaves only the inner switch; the return below it then answers, so this case
                // never runs on into the next.
                case file_role::other: break;
            }
            return missing ? "check the name and the folder, then run this again"
                           : "replace the file with a good copy, then run this again";
        }
        case error_kind::already_exists: return "move the file away or choose another name, then run this again";
        case error_kind::usage: return "run with --help to see what the command takes";
        case error_kind::busy:
            return "wait until the other run ends (a mod manager or another window may have started it), then run "
                   "this again";
        // Leaves the outer switch for the general advice about the drive at the end.
        case error_kind::io: break;
    }
    return "check that the drive holding " + (file.empty() ? std::string("the data set's folder") : folder_of(file)) +
           " works and is connected, then run this again";
}

}  // namespace zorva
