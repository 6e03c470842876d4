// zorva_mod restore, disable, enable and adopt-update: the untouched game
// put back, a data set's mods switched off and on by name, and the originals
// replaced after a game update.
#include "commands.hpp"

#include <iostream>
#include <tuple>

namespace zorva_mod {
namespace {

// Shared body of run_disable and run_enable: `enable` picks both the library call and the wording.
// A failure leaves as an exception, before anything is printed, and run in main.cpp turns it into
// the error text and exit status 1.
int run_switch(const arguments& args, bool enable) {
    const auto dataset = args.dataset_path();
    // All names are converted before the library call, so a conversion that throws stops the
    // command before a switch is asked for.
    std::vector<std::string> names;
    for (const auto& given : args.mod_names) names.push_back(name_argument_text(given));
    const auto switched = enable ? zorva::enable_mods(dataset, names) : zorva::disable_mods(dataset, names);
    if (args.json) {
        auto doc = new_document();
        doc["action"] = enable ? "enable" : "disable";
        doc["mods"] = document::array();
        // A mod that already was in the wanted state is listed too, with "changed" false, so a
        // script can tell it from one renamed by this run.
        for (const auto& m : switched)
            doc["mods"].push_back({{"name", m.name},
                                   {"from", zorva::utf8_name(m.from.filename())},
                                   {"to", zorva::utf8_name(m.to.filename())},
                                   {"changed", !m.already}});
        print_document(doc);
        return 0;
    }
    for (const auto& m : switched) {
        if (m.already)
            std::cout << zorva::shown_text(m.name) << ": already " << (enable ? "enabled" : "disabled") << " (" << zorva::shown_name(m.to.filename())
                      << ")\n";
        else
            std::cout << zorva::shown_text(m.name) << ": " << (enable ? "enabled" : "disabled") << ", renamed "
                      << zorva::shown_name(m.from.filename()) << " to " << zorva::shown_name(m.to.filename()) << '\n';
    }
    // Switching only renames descriptions, so the index files stay as the last install run left
    // them. The reminder is for the text output; the JSON branch has returned by now.
    std::cout << "Run the installer to apply the change.\n";
    return 0;
}

}  // namespace

// Both spellings write the same args.dataset, and the exclusion makes a command line that gives
// both a parse error, so neither overwrites the other unseen. Pass `positional` as false for a
// command whose own positional takes names: in "disable a b", both words must remain mod names.
void declare_dataset(CLI::App& sub, arguments& args, bool positional) {
    auto* named = sub.add_option("--dataset", args.dataset, "The data set's folder (default: the current folder)");
    if (positional)
        sub.add_option("DATASET", args.dataset, "The data set's folder, as --dataset (default: the current folder)")
            ->excludes(named);
}

void declare_restore(CLI::App& sub, arguments& args) {
    declare_dataset(sub, args, true);
    sub.add_flag("--force", args.force, "Restore even when the game seems to have been updated since the backups");
    sub.add_flag("--json", args.json, "Print one JSON document");
}

// Puts the index files back through restore_backups and then reports on what it returned. An empty
// `written` is a success, meaning that both files already held the original bytes; a failure is
// thrown instead.
int run_restore(const arguments& args) {
    const auto dataset = args.dataset_path();
    const bool force = args.force;
    // Listed first: a listing that failed after the restore would report a
    // failure where the restore succeeded.
    const auto descriptions = zorva::list_mod_json_files(dataset);
    const auto written = zorva::restore_backups(dataset, force);
    if (args.json) {
        document names = document::array();
        for (const auto& d : descriptions) names.push_back(zorva::utf8_name(d.filename()));
        document replaced = document::array();
        for (const auto& file : written) replaced.push_back(zorva::utf8_name(file.filename()));
        auto doc = new_document();
        // "restored" names both index files whatever happened; "changed" and "written" tell
        // whether this run had to replace anything, and which files.
        doc["restored"] = {"root.rdb", "root.rdx"};
        doc["changed"] = !written.empty();
        doc["written"] = std::move(replaced);
        doc["descriptions"] = names;
        print_document(doc);
        return 0;
    }
    if (written.empty())
        std::cout << "Nothing to restore: root.rdb and root.rdx already hold the bytes of root.rdb.original and "
                     "root.rdx.original.\n";
    else
        std::cout << "Restored root.rdb and root.rdx from root.rdb.original and root.rdx.original; the backups are "
                     "kept.\n";
    // The mod descriptions are not part of what is restored, and the next install run would
    // install them again, so the text says whether there are some left.
    if (descriptions.empty()) {
        std::cout << "No mod description is left in the folder: the game is as it was before any mod.\n";
    } else {
        // With 1 description the text reads "The description (*.zorvamod.json) is still there",
        // with 3 it reads "The 3 descriptions (*.zorvamod.json) are still there"; the later
        // pronouns follow the same flag.
        const bool one = descriptions.size() == 1;
        std::cout << (one ? "The description" : "The " + std::to_string(descriptions.size()) + " descriptions")
                  << " (*.zorvamod.json) " << (one ? "is" : "are") << " still there: the next install run installs "
                  << (one ? "it" : "them") << " again.\n"
                  << "Move " << (one ? "it" : "them") << " out of the folder first to keep the game untouched.\n";
    }
    return 0;
}

// Declares the options for disable and enable alike. NAME takes several values and must be given
// at least once, so the folder can be given only as --dataset.
void declare_switch(CLI::App& sub, arguments& args) {
    sub.add_option("NAME", args.mod_names, "The mods' names, with or without .zorvamod.json")->required();
    declare_dataset(sub, args, false);
    sub.add_flag("--json", args.json, "Print one JSON document");
}

// The command table calls each command with the arguments alone, so the direction is bound here.
int run_disable(const arguments& args) { return run_switch(args, false); }
int run_enable(const arguments& args) { return run_switch(args, true); }

void declare_adopt_update(CLI::App& sub, arguments& args) {
    declare_dataset(sub, args, true);
    sub.add_flag("--json", args.json, "Print one JSON document");
}

// Reports on each index file by itself, because one can be adopted while the other is kept.
int run_adopt_update(const arguments& args) {
    const auto adopted = zorva::adopt_update(args.dataset_path());
    // One row for each index file, read by both the JSON and the text loop. The last two columns
    // point into `adopted`, which must therefore outlive the rows.
    const std::tuple<const char*, bool, zorva::backup_state, const std::string*, const std::filesystem::path*> files[] = {
        {"root.rdb", adopted.rdb_adopted, adopted.rdb_state, &adopted.rdb_detail, &adopted.rdb_kept_as},
        {"root.rdx", adopted.rdx_adopted, adopted.rdx_state, &adopted.rdx_detail, &adopted.rdx_kept_as}};
    if (args.json) {
        auto doc = new_document();
        // Both arrays are made up front so that both keys are present even when one stays empty:
        // with root.rdb copied and root.rdx not, each array gets one entry.
        doc["adopted"] = document::array();
        doc["kept"] = document::array();
        for (const auto& [name, copied, state, detail, kept_as] : files) {
            document file{{"file", name}, {"original", std::string(name) + ".original"}, {"was", std::string(zorva::name_backup_state(state))}};
            // The detail and the old original's new name are given for a copied file only. An
            // empty kept_as means there is no such name to tell, and the key then holds a default
            // document() instead of an empty string.
            if (copied) file["detail"] = *detail;
            if (copied) file["old_original_kept_as"] = kept_as->empty() ? document() : document(zorva::utf8_name(kept_as->filename()));
            doc[copied ? "adopted" : "kept"].push_back(std::move(file));
        }
        print_document(doc);
        return 0;
    }
    for (const auto& [name, copied, state, detail, kept_as] : files) {
        if (copied) {
            // The brackets hold the state's description, followed by a colon and the detail when
            // there is one.
            std::cout << "Copied " << name << " to " << name << ".original: it is the new original ("
                      << zorva::describe_backup_state(state) << (detail->empty() ? "" : ": " + *detail) << ").\n";
            // Without a kept old original there is nothing for the player to delete later, so the
            // line is left out.
            if (!kept_as->empty())
                std::cout << "  The old " << name << ".original is kept as " << zorva::shown_name(kept_as->filename())
                          << "; delete it once the game works.\n";
        }
        else
            std::cout << name << " still derives from " << name << ".original ("
                      << zorva::describe_backup_state(state) << "): its original is kept.\n";
    }
    std::cout << "Run the installer to install the mods over the updated game.\n";
    return 0;
}

}  // namespace zorva_mod
