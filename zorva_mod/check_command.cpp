// zorva_mod check: what an install run would find wrong with some mods,
// before they are put into the data set; nothing is written.
#include "commands.hpp"

#include <zorva_console/console.hpp>

#include <iostream>

namespace zorva_mod {

// CLI11 binds each option to a field of `args` by reference and fills it when the command line is
// parsed, so `args` must outlive `sub`. run_check reads the same fields afterwards; without
// --dataset the field keeps its default, ".".
void declare_check(CLI::App& sub, arguments& args) {
    sub.add_option("DESCRIPTION", args.mod_names,
                   "The mods' descriptions (NAME.zorvamod.json), each with its package beside it")
        ->required();
    sub.add_option("--dataset", args.dataset,
                   "The data set the mods are for: its root.rdb, root.rdx and other mods (default: the current folder)");
    sub.add_flag("--json", args.json, "Print one JSON document");
}

// Every mod is checked before anything is printed, and both output forms are made from the same
// results. Returns 0 when every mod is ok and 1 otherwise.
int run_check(const arguments& args) {
    std::vector<std::filesystem::path> descriptions;
    // A "hex:" argument becomes the file name of exactly those bytes, so a description whose name
    // is not UTF-8 can be checked too.
    for (const auto& text : args.mod_names) descriptions.push_back(name_argument(text));
    const auto checked = zorva::check_mods(descriptions, args.dataset_path());

    std::size_t with_problems = 0;
    // Counts mods, not problems: a mod with three problems adds 1.
    for (const auto& m : checked) with_problems += m.ok() ? 0 : 1;
    if (args.json) {
        // Printed as it is made: many descriptions make a long list.
        json_writer out;
        out.begin_object();
        out.key("schema").number(json_schema);
        out.key("dataset").string(dataset_name(args.dataset_path()));
        out.key("mods").begin_array();
        for (const auto& m : checked) {
            out.begin_object();
            out.key("description").string(zorva::utf8_name(m.description));
            out.key("fdata_hash");
            // Tests whether there is a hash, not its value, so a hash of 0 is printed as 0 and not
            // as null. Either branch writes the one value that the key needs.
            m.fdata_hash ? out.number(*m.fdata_hash) : out.null();
            out.key("package");
            m.package.empty() ? out.null() : out.string(zorva::utf8_name(m.package));
            out.key("files").number(m.files);
            out.key("ok").boolean(m.ok());
            out.key("problems").begin_array();
            for (const auto& p : m.problems) {
                out.begin_object();
                out.key("kind").string(zorva::name_mod_problem_kind(p.kind));
                // Only the last part of the path, unlike "description" and "package", which give
                // the path as it is held.
                out.key("file").string(zorva::utf8_name(p.file.filename()));
                out.key("message").string(p.message);
                out.key("next_step").string(p.next_step);
                out.end_object();
            }
            out.end_array();
            out.end_object();
        }
        out.end_array();
        out.end_object();
        // Must follow the outermost end_object(): it adds the closing newline and writes out the
        // buffered text.
        out.finish();
    } else {
        for (const auto& m : checked) {
            const std::string name = zorva::shown_name(m.description);
            if (m.ok()) {
                std::cout << "ok  " << name << ": package " << zorva::shown_name(m.package.filename()) << ", " << m.files
                          << (m.files == 1 ? " file" : " files") << '\n';
                continue;
            }
            std::cout << name << ": " << m.problems.size() << (m.problems.size() == 1 ? " problem" : " problems") << '\n';
            for (const auto& p : m.problems)
                std::cout << "  " << zorva::name_mod_problem_kind(p.kind) << ": " << p.message
                          << "\n    next step: " << p.next_step << '\n';
        }
    }
    // Pushes the listing out before the error line is printed, so the summary does not overtake
    // it.
    std::cout.flush();
    if (with_problems == 0) return 0;
    // Printed with --json as well, after the document. Two bad mods out of five give "problems in
    // 2 of 5 mods".
    zorva::console::print_error_line("zorva_mod: problems in " + std::to_string(with_problems) + " of " +
                                     std::to_string(checked.size()) + (checked.size() == 1 ? " mod" : " mods") +
                                     " that an install run would meet");
    return 1;
}

}  // namespace zorva_mod
