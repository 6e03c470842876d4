// zorva_mod install: the installer's own run, for mod managers and scripts,
// telling what it did.
#include "commands.hpp"

#include <zorva_console/console.hpp>

#include <iostream>

namespace zorva_mod {
namespace {

// Builds the document from the same outcome and notes that print_install shows. Texts go in
// without the shown_text and escape_for_terminal steps of the printed form, and the arrays are
// present even when empty.
document install_json(const std::filesystem::path& folder, const zorva::install_outcome& outcome,
                      const std::vector<zorva::dataset_note>& notes) {
    auto doc = new_document();
    doc["dataset"] = dataset_name(folder);
    doc["changed"] = outcome.changed;
    doc["mods"] = document::array();
    // The package's file name is derived from the hash, so a script need not know how the two
    // relate.
    for (const auto& mod : outcome.record.mods)
        doc["mods"].push_back({{"description", mod.description},
                               {"fdata_hash", mod.fdata_hash},
                               {"package", zorva::utf8_name(zorva::make_fdata_filename(mod.fdata_hash))},
                               {"package_number", mod.package_number},
                               {"files_replaced", mod.files_replaced}});
    doc["conflicts"] = document::array();
    for (const auto& c : outcome.record.conflicts)
        doc["conflicts"].push_back({{"name_hash", c.name_hash}, {"mods", c.mods}, {"winner", c.winner}});
    doc["written"] = document::array();
    for (const auto& file : outcome.written) doc["written"].push_back(zorva::utf8_name(file.filename()));
    doc["notes"] = document::array();
    for (const auto& n : notes)
        doc["notes"].push_back({{"kind", n.kind}, {"file", zorva::utf8_name(n.file)}, {"note", n.note}});
    return doc;
}

// The text form of install_json: conflicts and notes get a heading only when there are some.
void print_install(const zorva::install_outcome& outcome, const std::vector<zorva::dataset_note>& notes) {
    auto& out = std::cout;
    const auto& record = outcome.record;
    // An install run without mods is a success, not a failure.
    if (record.mods.empty()) {
        out << "Mods installed: none (no *.zorvamod.json in this folder); the index files are the game's own.\n";
    } else {
        out << "Mods installed, in order:\n";
        table mods({"#", "description", "package", "number", "files"});
        // The first column is the place in the install order, counted from 1, and is separate from
        // the package number shown further on.
        for (std::size_t i = 0; i < record.mods.size(); ++i) {
            const auto& mod = record.mods[i];
            mods.add({std::to_string(i + 1), zorva::shown_text(mod.description),
                      zorva::utf8_name(zorva::make_fdata_filename(mod.fdata_hash)), std::to_string(mod.package_number),
                      std::to_string(mod.files_replaced)});
        }
        mods.print(out);
    }
    if (!record.conflicts.empty()) {
        out << "\nConflicts (files that several mods supply; the later mod wins):\n";
        table conflicts({"name hash", "mods", "winner"});
        for (const auto& c : record.conflicts) {
            std::string mods;
            // The separator goes in front of each name but the first, so mods A, B and C give "A,
            // B, C".
            for (const auto& m : c.mods) mods += (mods.empty() ? "" : ", ") + zorva::shown_text(m);
            conflicts.add({zorva::format_hash(c.name_hash), mods, zorva::shown_text(c.winner)});
        }
        conflicts.print(out);
    }
    if (!notes.empty()) {
        out << "\nNotes (what the install run passed over):\n";
        // Escaped so that control characters in a note cannot act on the terminal.
        for (const auto& n : notes) out << "  " << zorva::console::escape_for_terminal(n.note, false) << '\n';
    }
    // An unchanged outcome is a success too: the files already hold what this run would have
    // written.
    out << '\n'
        << (outcome.changed ? "Done: root.rdb and root.rdx are written.\n"
                            : "Nothing to change: root.rdb and root.rdx already hold this install.\n");
}

}  // namespace

void declare_install(CLI::App& sub, arguments& args) {
    declare_dataset(sub, args, true);
    sub.add_flag("--json", args.json, "Print one JSON document");
}

// The notes need the outcome, so they are gathered after the install, and both are complete before
// the first output: an exception from either leaves no half-printed report. Conflicts and notes do
// not affect the status, which is 0 whenever this returns.
int run_install(const arguments& args) {
    const auto folder = args.dataset_path();
    const auto outcome = zorva::install_mods(folder);
    const auto notes = zorva::notes_after_install(folder, outcome);
    if (args.json)
        print_document(install_json(folder, outcome, notes));
    else
        print_install(outcome, notes);
    return 0;
}

}  // namespace zorva_mod
