// zorva_mod: the companion command for players and mod makers.
//
//   install [DATASET]      the installer's run, telling what it did
//   status  [DATASET]      what an install run would do, without doing it
//   restore [DATASET]      put the untouched game's index files back
//   disable NAME...        take mods out of the install run (renamed to *.disabled)
//   enable  NAME...        put them back
//   order   [DATASET]      the order the install run takes the mods in; order NAME --first ... moves one
//   prefer  NAME_HASH MOD  one mod supplies one file whatever the order
//   adopt-update [DATASET] after a game update: its index files become the originals
//   list    FILE           the entries of a package or an archive index
//   unpack  PACKAGE DIR    a package's files into a folder, with manifest.json
//   pack    DIR --hash H   a package and its description from a folder
//   extract NAME_HASH...   a data set's files by name hash, out of their packages
//   check   DESCRIPTION... what an install run would find wrong with some mods
//   new     NAME           a starter folder for a mod
//
// Every data-set command takes its folder as --dataset DIR, and as DATASET
// where it takes no other positional argument.
//
// Exit status: 0 on success, 1 when the work fails ("zorva_mod: <message>" and
// "next step: <what to do>" on the error stream; with --json, an error
// document on standard output), 2 for a usage error.
#include "commands.hpp"

#include <zorva_console/console.hpp>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <iostream>
#include <span>
#include <string>
#include <vector>

namespace {

using zorva_mod::arguments;
using zorva_mod::command;

// Every command, in the order --help lists them.
constexpr command commands[] = {
    {"install",
     "Install every mod of the data set's folder: the installer's own run, printing the mods in order with their "
     "package numbers and the conflicts with their winners.",
     true, zorva_mod::declare_install, zorva_mod::run_install},
    {"status",
     "What an install run would do: mods, package numbers, conflicts, files it would ignore, the backups. Writes "
     "nothing; exits 1 when an install run would fail.",
     true, zorva_mod::declare_status, zorva_mod::run_status},
    {"restore", "Put root.rdb.original and root.rdx.original back over root.rdb and root.rdx, keeping the backups.",
     true, zorva_mod::declare_restore, zorva_mod::run_restore},
    {"disable",
     "Take mods out of the install run: NAME.zorvamod.json is renamed to NAME.zorvamod.json.disabled. Run the "
     "installer afterwards.",
     true, zorva_mod::declare_switch, zorva_mod::run_disable},
    {"enable",
     "Put disabled mods back: NAME.zorvamod.json.disabled is renamed to NAME.zorvamod.json. Run the installer "
     "afterwards.",
     true, zorva_mod::declare_switch, zorva_mod::run_enable},
    {"order",
     "Show the order in which the install run takes the mods (order [DATASET]), or set it without renaming a "
     "file: order NAME --first, --last, --before OTHER or --after OTHER; order --reset goes back to name order. "
     "Kept in zorva_mod_order.txt, which may also be edited by hand. Run the installer afterwards.",
     true, zorva_mod::declare_order, zorva_mod::run_order},
    {"prefer",
     "Make one mod supply one file whatever the order: prefer NAME_HASH MOD; prefer NAME_HASH --clear removes "
     "the choice. Kept in zorva_mod_order.txt. Run the installer afterwards.",
     true, zorva_mod::declare_prefer, zorva_mod::run_prefer},
    {"adopt-update",
     "After a game update: make the current root.rdb and root.rdx the new originals (root.rdb.original, "
     "root.rdx.original). Refuses index files that still hold installed mods.",
     true, zorva_mod::declare_adopt_update, zorva_mod::run_adopt_update},
    {"list",
     "The entries of a package (a file starting with \"PDRK0000\"), of an archive index (\"IDRK\" after its 32-byte "
     "header) or of a package index (root.rdx*, or 8-byte records numbered one after another). Refuses any other "
     "file before printing anything.",
     false, zorva_mod::declare_list, zorva_mod::run_list},
    {"unpack",
     "Write every file of a package into DIR, named by name hash and type (a repeated name gets a copy number: "
     "0x00001234.1.g1t), with DIR/manifest.json holding each file's metadata.",
     false, zorva_mod::declare_unpack, zorva_mod::run_unpack, "--force replaces it"},
    {"pack",
     "Build a package from the files in DIR and a description listing them. Names are 0x<name hash>.<extension>; "
     "DIR/manifest.json, when present, gives metadata and order.",
     false, zorva_mod::declare_pack, zorva_mod::run_pack, "--force replaces it"},
    {"extract",
     "Write files of the data set, by name hash, into a folder: each one's entry in root.rdb (root.rdb.original with "
     "--original) is followed through root.rdx to its package, and read out (inflated), named as unpack names it.",
     true, zorva_mod::declare_extract, zorva_mod::run_extract},
    {"check",
     "What an install run would find wrong with these mods: the description, its package beside it, the package "
     "hash against the game's and other mods', and each listed file against the package and root.rdb. Writes "
     "nothing; exits 1 when there is a problem.",
     true, zorva_mod::declare_check, zorva_mod::run_check},
    {"new",
     "Make a starter folder NAME for a mod: an empty manifest.json and .README.txt, a short text of what goes where "
     "(extract puts the game's files in, pack builds the mod from it).",
     false, zorva_mod::declare_new, zorva_mod::run_new},
};

// A failure: its message and next step on the error stream, and with --json
// also an error document on standard output, for mod managers that read only
// that.
int report_failure(const zorva::error& failure, const std::string& message, bool as_json) {
    const std::string next_step = zorva::suggest_next_step(failure);
    if (as_json) {
        auto doc = zorva_mod::new_document();
        doc["error"] = {{"kind", zorva::name_error_kind(failure.kind())},
                        {"message", message},
                        {"file", failure.file().empty() ? zorva_mod::document()
                                                        : zorva_mod::document(zorva::utf8_name(failure.file().filename()))},
                        {"next_step", next_step}};
        zorva_mod::print_document(doc);
    }
    std::cout.flush();
    zorva::console::print_error_line("zorva_mod: " + message);
    zorva::console::print_error_line("  next step: " + next_step);
    return 1;
}

// The folder a data-set command works on: a folder that holds a data set.
void require_dataset_folder(const arguments& args) {
    std::error_code ec;
    const bool folder = std::filesystem::is_directory(args.dataset_path(), ec);
    // A folder the system cannot look at is its failure (a refused access,
    // a failing drive), not a name that is no folder.
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
        throw zorva::error(zorva::kind_of_system_error(ec), zorva::shown_text(args.dataset) + ": cannot look at the folder: " + ec.message(),
                           args.dataset_path());
    if (!folder) {
        // A name that does not exist is a missing folder; one that names a
        // file is a command line that asks for what cannot be done.
        if (ec == std::errc::not_a_directory || std::filesystem::exists(args.dataset_path(), ec))
            throw zorva::error(zorva::error_kind::usage, zorva::shown_text(args.dataset) + ": not a folder");
        throw zorva::error(zorva::error_kind::missing_file, zorva::shown_text(args.dataset) + ": no such folder", args.dataset_path(),
                           "check the folder's name: give the game's data folder (the one that holds root.rdb and "
                           "root.rdx)");
    }
    zorva::require_dataset(args.dataset_path());
}

int run(std::span<const std::string> args) {
    // std::cout and stderr carry UTF-8 bytes: a console is to show them as such.
    zorva::console::use_utf8_console_output();
    CLI::App app{"Companion of the mod installer: what an install would do, the untouched game back, "
                 "and packages taken apart and built."};
    app.name("zorva_mod");
    app.set_version_flag("--version", std::string("zorva_mod ") + ZORVA_VERSION);
    // Folders are given as paths on every system: "/tmp/x" is a folder, not an option.
    app.allow_windows_style_options(false);
    app.require_subcommand(1);
    // A parse error may echo an argument, which may hold a terminal's
    // commands or a line end: it is shown as text.
    app.failure_message([](const CLI::App*, const CLI::Error& e) {
        return zorva::shown_text(e.what()) + "\nRun with --help for more information.\n";
    });

    arguments given;
    std::vector<std::pair<const command*, CLI::App*>> declared;
    for (const auto& c : commands) {
        auto* sub = app.add_subcommand(c.name, c.help);
        c.declare(*sub, given);
        declared.emplace_back(&c, sub);
    }

    // No command, or a command name that is none: named, with the commands
    // there are.
    if (args.size() <= 1 || ((args[1].empty() || args[1][0] != '-') &&
                             std::none_of(std::begin(commands), std::end(commands),
                                          [&](const command& c) { return args[1] == c.name; }))) {
        std::string names;
        for (const auto& c : commands) names += (names.empty() ? "" : ", ") + std::string(c.name);
        const std::string message =
            (args.size() <= 1 ? std::string("no command given") : "\"" + zorva::shown_text(args[1]) + "\" is not a command") +
            "; the commands are: " + names;
        if (std::find(args.begin(), args.end(), "--json") != args.end()) {
            auto doc = zorva_mod::new_document();
            doc["error"] = {{"kind", zorva::name_error_kind(zorva::error_kind::usage)},
                            {"message", message},
                            {"file", nullptr},
                            {"next_step", "run \"zorva_mod --help\" for what each command does"}};
            zorva_mod::print_document(doc);
        }
        zorva::console::print_error_line("zorva_mod: " + message);
        zorva::console::print_error_line("  next step: run \"zorva_mod --help\" for what each command does");
        return 2;
    }

    try {
        std::vector<const char*> argv;
        for (const auto& a : args) argv.push_back(a.c_str());
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::ParseError& e) {
        const bool json_asked = std::find(args.begin(), args.end(), "--json") != args.end();
        if (json_asked && e.get_exit_code() != 0) {
            auto doc = zorva_mod::new_document();
            doc["error"] = {{"kind", zorva::name_error_kind(zorva::error_kind::usage)},
                            {"message", zorva::shown_text(e.what())},
                            {"file", nullptr},
                            {"next_step", zorva::suggest_next_step(zorva::error(zorva::error_kind::usage, e.what()))}};
            zorva_mod::print_document(doc);
        }
        const int code = app.exit(e);
        return code == 0 ? 0 : 2;
    }

    const auto chosen = std::find_if(declared.begin(), declared.end(), [](const auto& d) { return d.second->parsed(); });
    const command& c = *chosen->first;
    try {
        if (c.on_dataset) require_dataset_folder(given);
        return c.run(given);
    } catch (const zorva::error& e) {
        std::string message = e.message();
        if (e.kind() == zorva::error_kind::already_exists && c.when_exists)
            message += std::string(" (") + c.when_exists + ")";
        return report_failure(e, message, given.json);
    } catch (const std::exception& e) {
        // Not the data set's failure (out of memory, say): reported as the system's.
        const zorva::error failure(zorva::error_kind::io, e.what());
        return report_failure(failure, failure.message(), given.json);
    }
}

}  // namespace

ZORVA_CONSOLE_MAIN(run)
