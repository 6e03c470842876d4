// zorva_mod order and prefer: the order in which the install run takes the
// mods, shown and set without renaming a file, and the files one mod is
// chosen to supply whatever that order. Both live in the folder's order file.
#include "commands.hpp"

#include <iostream>

namespace zorva_mod {
namespace {

// The order command shows or edits the order in which mods are installed, and prefer fixes which
// mod supplies one file. Each declare function binds options to the shared arguments and adds a
// callback that checks how they combine; for order it may also turn NAME into the data set's
// folder, so run_order relies on that callback having run. The run functions then either print a
// report or make one library call that changes the order and hand its result to print_change.
std::string shown(const std::filesystem::path& name) {
    return zorva::shown_name(name.filename());
}

document notes_document(const std::vector<zorva::dataset_note>& notes) {
    // Starting from an array makes an empty list print as [], where a default document would print
    // null.
    document list = document::array();
    for (const auto& n : notes) list.push_back({{"kind", n.kind}, {"file", zorva::utf8_name(n.file)}, {"note", n.note}});
    return list;
}

// Positions count from 1. The listed vector may be shorter than mods: a mod past its end counts as
// not listed, so three mods with {true} give true, false, false. print_change relies on this when
// it passes {}.
document order_document(const std::vector<std::filesystem::path>& mods, const std::vector<bool>& listed) {
    document list = document::array();
    for (std::size_t i = 0; i < mods.size(); ++i)
        list.push_back({{"position", i + 1},
                        {"description", zorva::utf8_name(mods[i].filename())},
                        {"listed", i < listed.size() && listed[i]}});
    return list;
}

void print_order(const std::vector<std::filesystem::path>& mods, const std::vector<bool>& listed) {
    for (std::size_t i = 0; i < mods.size(); ++i)
        std::cout << "  " << i + 1 << "  " << shown(mods[i]) << (i < listed.size() && listed[i] ? "" : "  (not listed)")
                  << '\n';
}

// report.order is empty when the folder has no order file, so it is tested before each use of its
// preferred list.
int show_order(const arguments& args) {
    const auto report = zorva::report_mod_order(args.dataset_path());
    const std::string file(zorva::mod_order_filename);
    if (args.json) {
        auto doc = new_document();
        // Null tells a reader of the JSON that name order holds because there is no order file.
        doc["order_file"] = report.order ? document(file) : document();
        doc["mods"] = order_document(report.mods, report.listed);
        // Set before the test, so that the member is there, as [], even without an order file.
        doc["chosen"] = document::array();
        if (report.order)
            for (const auto& choice : report.order->preferred)
                doc["chosen"].push_back({{"name_hash", choice.name_hash}, {"mod", zorva::utf8_name(choice.mod)}});
        doc["disabled"] = document::array();
        for (const auto& d : report.disabled) doc["disabled"].push_back(zorva::utf8_name(d.filename()));
        doc["notes"] = notes_document(report.notes);
        print_document(doc);
        return 0;
    }
    if (!report.order)
        std::cout << "Order: name order (there is no " << file
                  << "); the later mod wins a file that several supply.\n";
    else
        std::cout << "Order: set by " << file << "; the mods it does not list follow in name order, and the later "
                  << "mod wins a file that several supply.\n";
    if (report.mods.empty()) std::cout << "  no mod (no *.zorvamod.json in this folder)\n";
    print_order(report.mods, report.listed);
    if (report.order && !report.order->preferred.empty()) {
        std::cout << "Chosen to supply a file whatever the order:\n";
        for (const auto& choice : report.order->preferred)
            std::cout << "  " << zorva::format_hash(choice.name_hash) << "  " << shown(choice.mod) << '\n';
    }
    if (!report.disabled.empty()) {
        std::cout << "Disabled (not installed):\n";
        for (const auto& d : report.disabled) std::cout << "  " << shown(d) << '\n';
    }
    for (const auto& n : report.notes) std::cout << "Note: " << zorva::shown_text(n.note) << '\n';
    std::cout << "Move a mod with \"zorva_mod order NAME --first\" (or --last, --before OTHER, --after OTHER).\n";
    return 0;
}

// Shared ending of a move, a reset and a choice. The done sentence is printed only when something
// changed; the resulting order is printed either way.
int print_change(const arguments& args, const char* action, const zorva::order_change& change, const std::string& done) {
    if (args.json) {
        auto doc = new_document();
        doc["action"] = action;
        doc["changed"] = change.changed;
        doc["order_file"] = std::string(zorva::mod_order_filename);
        doc["order"] = order_document(change.order, {});
        // Passing {} marked each mod false under "listed", which says nothing about the order
        // file, so the member is taken out again.
        for (auto& m : doc["order"]) m.erase("listed");
        print_document(doc);
        return 0;
    }
    // The parentheses are needed: << binds tighter than ?:, so without them the stream would get
    // the bool.
    std::cout << (change.changed ? done : "Nothing to change: " + std::string(zorva::mod_order_filename) + " says so already.")
              << '\n';
    std::cout << "The install order is now:\n";
    // A list of true for each mod keeps print_order from adding "(not listed)".
    print_order(change.order, std::vector<bool>(change.order.size(), true));
    if (change.changed) std::cout << "Run the installer to apply it.\n";
    return 0;
}

}  // namespace

void declare_order(CLI::App& sub, arguments& args) {
    sub.add_option("NAME", args.target,
                   "The mod to move (with or without .zorvamod.json); without --first, --last, --before or --after: "
                   "the data set's folder, as --dataset");
    auto* first = sub.add_flag("--first", args.first, "Move it to the first place (it loses every file another mod supplies)");
    auto* last = sub.add_flag("--last", args.last, "Move it to the last place (it wins every file it supplies)");
    auto* before = sub.add_option("--before", args.before, "Move it just before the mod OTHER");
    auto* after = sub.add_option("--after", args.after, "Move it just after the mod OTHER");
    auto* reset = sub.add_flag("--reset", args.reset, "List no mod any more: back to name order (chosen files stay)");
    // Pairs each of the five with the other four, so that at most one can be given and run_order
    // need not rank them. The test skips an option paired with itself, which CLI11 refuses.
    for (auto* one : {first, last, before, after, reset})
        for (auto* other : {first, last, before, after, reset})
            if (one != other) one->excludes(other);
    auto* dataset = sub.add_option("--dataset", args.dataset, "The data set's folder (default: the current folder)");
    sub.add_flag("--json", args.json, "Print one JSON document");
    // Without a move, the one positional argument is the folder to show.
    sub.callback([&args, dataset] {
        const bool moving = args.first || args.last || !args.before.empty() || !args.after.empty();
        if (moving && args.target.empty())
            throw CLI::ValidationError("NAME", "give the mod to move: zorva_mod order NAME --first");
        // With no move asked for, "order mods" means the folder: dataset becomes "mods" and target
        // is emptied. That reading is refused beside --reset or an explicit --dataset, where NAME
        // can only have been meant as a mod; count() tells a given --dataset from its default.
        if (!moving && !args.target.empty()) {
            if (args.reset || dataset->count() > 0)
                throw CLI::ValidationError("NAME", "a mod is moved with --first, --last, --before OTHER or --after OTHER");
            args.dataset = args.target;
            // run_order takes a target that is not empty as a move, so leaving it set would send a
            // plain listing to the --after branch.
            args.target.clear();
        }
    });
}

int run_order(const arguments& args) {
    const auto dataset = args.dataset_path();
    // Tested before the target, because a reset comes without one and would otherwise be taken for
    // a listing.
    if (args.reset)
        return print_change(args, "reset", zorva::reset_mod_order(dataset),
                            "The order is back to name order (" + std::string(zorva::mod_order_filename) + " lists no mod).");
    if (args.target.empty()) return show_order(args);
    zorva::mod_placement placement;
    std::string where;
    // The callback lets a target through only with a move, and the options exclude one another, so
    // exactly one branch fits and the last can assume --after.
    if (args.first) {
        placement.at = zorva::mod_placement::where::first;
        where = "to the first place";
    } else if (args.last) {
        placement.at = zorva::mod_placement::where::last;
        where = "to the last place";
    } else if (!args.before.empty()) {
        // The path goes through name_argument, so "hex:" names work here too; the message keeps
        // the text as typed.
        placement = {zorva::mod_placement::where::before, name_argument(args.before)};
        where = "before " + zorva::shown_text(args.before);
    } else {
        placement = {zorva::mod_placement::where::after, name_argument(args.after)};
        where = "after " + zorva::shown_text(args.after);
    }
    const auto change = zorva::move_mod(dataset, name_argument(args.target), placement);
    return print_change(args, "order", change, "Moved " + zorva::shown_text(args.target) + " " + where + ".");
}

void declare_prefer(CLI::App& sub, arguments& args) {
    sub.add_option("NAME_HASH", args.target, "The file's name hash (0x and hex digits, or decimal)")->required();
    auto* mod = sub.add_option("MOD", args.chosen_mod, "The mod that is to supply it (with or without .zorvamod.json)");
    auto* clear = sub.add_flag("--clear", args.clear, "Remove the choice: the order decides again");
    mod->excludes(clear);
    sub.add_option("--dataset", args.dataset, "The data set's folder (default: the current folder)");
    sub.add_flag("--json", args.json, "Print one JSON document");
    sub.callback([&args] {
        // Together with the exclusion above, this leaves exactly one of MOD and --clear.
        if (args.chosen_mod.empty() && !args.clear)
            throw CLI::ValidationError("MOD", "give the mod that is to supply the file, or --clear");
    });
}

int run_prefer(const arguments& args) {
    // Parsed before the library is called, so a malformed hash ends as a usage error with the
    // order file untouched.
    const auto hash = parse_package_hash(args.target);
    if (!hash)
        throw zorva::error(zorva::error_kind::usage,
                           "\"" + args.target + "\" is not a name hash (0x and up to eight hex digits, or decimal)", {},
                           "give the name hash as \"zorva_mod status\" shows it, for example 0x5a000101");
    // Under --clear no mod was given, so name_argument gets empty text and passes on what
    // path_from_utf8 makes of it.
    const auto change = zorva::prefer_file(args.dataset_path(), *hash, name_argument(args.chosen_mod));
    const std::string file = zorva::format_hash(*hash);
    return print_change(args, "prefer", change,
                        args.clear ? "Removed the choice for " + file + ": the order decides who supplies it."
                                   : zorva::shown_text(args.chosen_mod) + " supplies " + file +
                                         " whatever the order.");
}

}  // namespace zorva_mod
