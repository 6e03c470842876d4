// zorva_mod_insert_into_rdb: installs every mod whose description lies in the
// folder of this executable. Prints nothing on success. Its only arguments
// are --help (-h) and --version, which print and change nothing; any other
// argument is ignored (files dropped onto it on Windows arrive as arguments).
#include <zorva_console/console.hpp>
#include <zorva_mod_lib/dataset.hpp>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <span>
#include <string>

namespace {

constexpr const char* usage_text =
    "Usage: zorva_mod_insert_into_rdb [--help | --version]\n"
    "\n"
    "Installs every mod (*.zorvamod.json and its 0x????????.fdata package) that lies in the folder of this\n"
    "program, which must be the data set's folder (beside root.rdb and root.rdx). It works in that folder\n"
    "wherever it is started from, keeps root.rdb.original and root.rdx.original as copies of the game's\n"
    "index files on its first run, and prints nothing when it succeeds.\n"
    "\n"
    "  -h, --help     print this text and change nothing\n"
    "  --version      print the version and change nothing\n";

// A double click gives no argument; only the two questions are answered.
int run(std::span<const std::string> args) {
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--help" || args[i] == "-h") {
            std::fputs(usage_text, stdout);
            return 0;
        }
        if (args[i] == "--version") {
            std::printf("zorva_mod_insert_into_rdb %s\n", ZORVA_VERSION);
            return 0;
        }
    }
    try {
        const auto executable = zorva::current_executable_path();
        const auto folder = executable.parent_path();
        std::error_code ec;
        std::filesystem::current_path(folder, ec);
        if (ec)
            throw zorva::error(zorva::error_kind::io,
                               zorva::shown_name(folder) + ": cannot make it the working directory: " + ec.message(), folder);
        try {
            zorva::require_dataset(".");
        } catch (const zorva::error& e) {
            if (e.kind() != zorva::error_kind::missing_file) throw;
            // It works in its own folder and takes no other: the player has
            // to put it where the game's files are.
            throw zorva::error(e.kind(),
                               zorva::shown_name(folder) + " is not the game's data folder: the installer looks for "
                               "root.rdb and root.rdx (or its backup root.rdb.original) in its own folder, and found "
                               "neither",
                               {},
                               "copy " + zorva::shown_name(executable.filename()) + " into the game's data folder (the "
                               "one that holds root.rdb and root.rdx) and run it there; the mods' *.zorvamod.json and "
                               "0x????????.fdata files go into that folder too");
        }
        zorva::install_mods(".");
        return 0;
    } catch (const zorva::error& e) {
        zorva::console::print_error_line("zorva_mod_insert_into_rdb: " + e.message());
        zorva::console::print_error_line("  next step: " + zorva::suggest_next_step(e));
        if (zorva::console::started_by_double_click()) zorva::console::wait_for_enter();
        return 1;
    } catch (const std::exception& e) {
        zorva::console::print_error_line(std::string("zorva_mod_insert_into_rdb: ") + e.what());
        // Keeps the window of a double click open, so that the message can be read.
        if (zorva::console::started_by_double_click()) zorva::console::wait_for_enter();
        return 1;
    }
}

}  // namespace

ZORVA_CONSOLE_MAIN(run)
