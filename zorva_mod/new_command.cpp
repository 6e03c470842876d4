// zorva_mod new: a starter folder for a mod, which pack builds.
#include "commands.hpp"

#include <zorva_console/console.hpp>

#include <iostream>

namespace zorva_mod {

// Makes a mod's starter folder and reports what was made. declare_new binds the options to the
// shared arguments, and run_new, which needs them parsed, lets the library create the folder
// before it prints anything, so a failure there leaves no half-written report.
void declare_new(CLI::App& sub, arguments& args) {
    sub.add_option("NAME", args.name, "The mod's name: the folder's, and its description's when packed")->required();
    sub.add_option("--out", args.out, "The folder to make it in (default: the current folder)");
    sub.add_flag("--json", args.json, "Print one JSON document");
}

int run_new(const arguments& args) {
    // The returned folder is the base for both file paths below; the name the user typed is not
    // used again.
    const auto folder = zorva::create_mod_folder(args.name, zorva::path_from_utf8(args.out));
    const auto manifest = folder / zorva::path_from_utf8(zorva::manifest_filename);
    const auto about = folder / zorva::path_from_utf8(zorva::starter_text_filename);
    if (args.json) {
        auto doc = new_document();
        // JSON carries the paths joined to the folder, while the sentence for people shortens both
        // files to their names.
        doc["folder"] = zorva::utf8_name(folder);
        doc["manifest"] = zorva::utf8_name(manifest);
        doc["about"] = zorva::utf8_name(about);
        print_document(doc);
        return 0;
    }
    std::cout << "Made " << zorva::shown_name(folder) << " with "
              << zorva::shown_name(manifest.filename()) << " and "
              << zorva::shown_name(about.filename())
              << " (what goes where). Next: zorva_mod extract NAME_HASH --dataset GAME --out "
              << zorva::shown_name(folder) << "\n";
    return 0;
}

}  // namespace zorva_mod
