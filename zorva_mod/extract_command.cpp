// zorva_mod extract: files of a data set written out by name hash, as the
// game reads them (or, with --original, as the untouched game had them).
#include "commands.hpp"

#include <zorva_console/console.hpp>
#include <zorva_console/progress.hpp>

#include <iostream>
#include <optional>

namespace zorva_mod {
namespace {

// A name hash as given: as the package hash of pack (decimal, or "0x" and
// hex digits), or a file name that unpack writes ("0x00001234.g1t").
std::optional<std::uint32_t> parse_name_hash(const std::string& text) {
    // The plain hash is tried first, the file name second: "0x00001234.g1t" gives 0x00001234 by
    // its name, and text that fits neither form gives nullopt.
    if (const auto hash = parse_package_hash(text)) return hash;
    if (const auto name = zorva::parse_entry_file_name(text)) return name->name_hash;
    return std::nullopt;
}

// Uses the same four keys as the error document of report_failure in main.cpp, so a script can
// read one file's failure as it reads a whole command's.
document failure_json(const zorva::extract_failure& f) {
    return {{"kind", zorva::name_error_kind(f.kind)},
            {"message", f.message},
            {"file", f.file.empty() ? document() : document(zorva::utf8_name(f.file.filename()))},
            {"next_step", f.next_step}};
}

}  // namespace

// The checks attached here run while the command line is parsed, and run_extract relies on them:
// it dereferences the parsed hashes without testing them again.
void declare_extract(CLI::App& sub, arguments& args) {
    sub.add_option("NAME_HASH", args.mod_names,
                   "The files' name hashes (decimal, or 0x-prefixed hex; a name as unpack writes it, "
                   "0x00001234.g1t, gives its hash)")
        ->check(CLI::Validator(
            [](std::string& text) {
                // An empty string tells CLI11 that the value is accepted, other text is the error.
                // The test asks whether the optional holds a value, so hash 0 passes.
                return parse_name_hash(text) ? std::string() : "expected a name hash from 0 to 0xffffffff, found " + text;
            },
            "HASH"));
    // No check is attached: the text goes as given into the selection that run_extract hands to
    // select_dataset_files.
    sub.add_option("--type", args.type,
                   "Also every file of this type: an extension (g1t, ktid, ...) or 0x and a type hash's digits");
    sub.add_option("--package", args.in_package,
                   "Also every file of this package of the game (its hash: 0x7e570001, or 0x7e570001.fdata); with "
                   "--type, its files of that type")
        ->check(CLI::Validator(
            [](std::string& text) {
                // Must accept just the forms that run_extract can read back: a hash first, then a
                // package's file name.
                return parse_package_hash(text) || zorva::parse_fdata_filename(zorva::path_from_utf8(text))
                           ? std::string()
                           : "expected a package hash from 0 to 0xffffffff, or its file name, found " + text;
            },
            "HASH"));
    sub.add_option("--dataset", args.dataset, "The data set's folder (default: the current folder)");
    sub.add_option("--out", args.out,
                   "The folder to write the files into, made when missing (default: the current folder); manifest.json "
                   "there keeps what pack needs of each file");
    sub.add_flag("--original", args.original,
                 "Extract the untouched game's files: look them up in root.rdb.original and root.rdx.original");
    sub.add_flag("--force", args.force, "Replace files already in the --out folder");
    sub.add_flag("--json", args.json, "Print one JSON document");
}

// Collects the hashes named and selected, extracts them in one call and reports file by file. A
// file that fails is recorded in its result while the others are still reported; an exception ends
// the whole command.
int run_extract(const arguments& args) {
    std::vector<std::uint32_t> hashes;
    for (const auto& text : args.mod_names) hashes.push_back(*parse_name_hash(text));
    // With no name, type or package there is nothing to select by, so the command stops before it
    // looks anything up.
    if (hashes.empty() && args.type.empty() && args.in_package.empty())
        throw zorva::error(zorva::error_kind::usage, "extract: no file named: give name hashes, --type or --package", {},
                           "give the files' name hashes (zorva_mod extract 0x5a000102), or --type EXT, or --package HASH");
    zorva::extract_options options;
    options.dataset = args.dataset_path();
    if (!args.out.empty()) options.out = name_argument(args.out);
    options.original = args.original;
    options.overwrite = args.force;
    const bool as_json = args.json;
    // Progress is for a person watching: it stays off with --json and when the error stream goes
    // to a file or a pipe.
    const bool show_progress = !as_json && zorva::console::stderr_is_terminal();
    // Declared ahead of the callback, which captures both by reference; they must live until
    // extract_files has returned.
    std::optional<zorva::console::progress_line> searching, extracting;
    searching.emplace("zorva_mod: searching " + zorva::shown_name(zorva::extract_archive_index(options).filename()),
                      show_progress);
    // Searching comes first, then extracting. The first extracting call ends and drops the search
    // line before it opens its own, so the two are not drawn at once. After that `searching` is
    // empty, so no search call may follow.
    options.progress = [&](bool search, std::uint64_t done, std::uint64_t total) {
        if (search) {
            searching->update(done, total);
            return;
        }
        if (searching) {
            searching->end();
            searching.reset();
        }
        if (!extracting) extracting.emplace("zorva_mod: extracting", show_progress);
        extracting->update(done, total);
    };
    // Type and package go into one selection, so giving both narrows it to the files of that type
    // in that package.
    if (!args.type.empty() || !args.in_package.empty()) {
        zorva::dataset_selection which;
        if (!args.type.empty()) which.type = args.type;
        if (!args.in_package.empty()) {
            // Tests the optional, not the number, so a package hash of 0 is not taken for a
            // missing one. The second form can be dereferenced because the option's check accepted
            // the text.
            const auto hash = parse_package_hash(args.in_package);
            which.package = hash ? *hash : *zorva::parse_fdata_filename(zorva::path_from_utf8(args.in_package));
        }
        for (const std::uint32_t hash : zorva::select_dataset_files(which, options)) hashes.push_back(hash);
    }
    const auto results = zorva::extract_files(hashes, options);
    // Ends whichever line is still open before the report is printed; the search line is still
    // open when no extracting call came.
    if (searching) searching->end();
    if (extracting) extracting->end();

    std::size_t failed = 0;
    for (const auto& r : results) failed += r.failure ? 1 : 0;
    if (as_json) {
        document files = document::array();
        for (const auto& r : results) {
            // The file's own fields depend on `written`, package and offset on `package`, so a
            // failed file can still tell which package it was traced to.
            document f{{"name_hash", r.name_hash}};
            f["file"] = r.written.empty() ? document() : document(zorva::utf8_name(r.written.filename()));
            f["path"] = r.written.empty() ? document() : document(zorva::utf8_name(r.written));
            f["size"] = r.written.empty() ? document() : document(r.size);
            f["compressed"] = r.written.empty() ? document() : document(r.compressed);
            f["package"] = r.package.empty() ? document() : document(zorva::utf8_name(r.package.filename()));
            f["offset"] = r.package.empty() ? document() : document(r.offset);
            f["error"] = r.failure ? failure_json(*r.failure) : document();
            files.push_back(std::move(f));
        }
        auto doc = new_document();
        doc["dataset"] = dataset_name(args.dataset_path());
        doc["archive_index"] = zorva::utf8_name(zorva::extract_archive_index(options).filename());
        doc["package_index"] = zorva::utf8_name(zorva::extract_package_index(options).filename());
        doc["out"] = args.out.empty() ? std::string(".") : args.out;
        // No path is given when every file failed, nor when there were no results at all, as 0
        // equals 0 then. With 2 of 3 failed, the manifest is named.
        doc["manifest"] = failed == results.size() ? document() : document(zorva::utf8_name(zorva::extract_manifest(options)));
        doc["files"] = std::move(files);
        doc["failed"] = failed;
        print_document(doc);
    } else {
        table out({"file", "size", "stored as", "package", "offset"});
        for (const auto& r : results) {
            // The table holds the extracted files only; the failed ones follow on the error
            // stream.
            if (r.failure) continue;
            out.add({zorva::shown_name(r.written), std::to_string(r.size), r.compressed ? "compressed" : "stored",
                     zorva::shown_name(r.package.filename()), std::to_string(r.offset)});
        }
        if (!out.empty()) out.print(std::cout);
        const std::size_t written = results.size() - failed;
        // With 3 results and 2 failures this reads "Extracted 1 of 3 files", then "its metadata":
        // the noun follows the total, the pronoun the number written.
        std::cout << "Extracted " << written << " of " << results.size() << (results.size() == 1 ? " file" : " files")
                  << " from " << zorva::shown_name(zorva::extract_archive_index(options).filename());
        if (written > 0)
            std::cout << "; " << (written == 1 ? "its" : "their") << " metadata is in "
                      << zorva::shown_name(zorva::extract_manifest(options));
        std::cout << ".\n";
    }
    // Flushed first so that, where both streams share a terminal, the report stands above the
    // failures.
    std::cout.flush();
    // Printed with --json as well, beside the "error" that each failed file has in the document.
    for (const auto& r : results) {
        if (!r.failure) continue;
        zorva::console::print_error_line("zorva_mod: " + zorva::format_hash(r.name_hash) + ": " + r.failure->message);
        zorva::console::print_error_line("  next step: " + r.failure->next_step);
    }
    // One failed file is enough for status 1, even when the others were written.
    return failed == 0 ? 0 : 1;
}

}  // namespace zorva_mod
