// Files of a data set extracted by name hash: each one's archive-index entry
// found, its package locator followed through the package index to the
// package file, and the entry read back out of the package.
#include "../files/file_system.hpp"
#include "operations.hpp"
#include "zorva_mod_lib/mod_maker.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <unordered_set>

namespace zorva {
namespace {

// One file to extract, as the index files tell it.
struct extraction {
    std::size_t result = 0;  // its place in the results
    package_locator locator;
};

extract_failure failure_of(error_kind kind, std::string message, std::filesystem::path file, std::string next_step) {
    return {kind, std::move(message), std::move(file), std::move(next_step)};
}

// The package file of each package number the extractions need, from the
// package index's records.
std::map<int, std::filesystem::path> find_package_files(const std::filesystem::path& folder, byte_view package_index,
                                                        const std::vector<extraction>& extractions) {
    std::map<int, std::filesystem::path> packages;
    for (const auto& e : extractions) {
        const int number = e.locator.number;
        if (packages.contains(number)) continue;
        if (const auto hash = find_rdx_package_hash(package_index, number))
            packages.emplace(number, files::join_folder(folder, make_fdata_filename(*hash)));
    }
    return packages;
}

// Reads the entry at the locator's offset and writes its content into
// `out_folder`; refuses what the entry reader refuses, an entry cut short by
// the end of the file, and an entry of another name hash than the one the
// archive index points there for. `target` is set to the file it writes
// before it writes it. `opened`: the output folder once it has been made
// and opened (by the first file written); files are written into it only
// while its name still names it.
void extract_one(const byte_source& package, extracted_file& file, const package_locator& locator,
                 const std::filesystem::path& out_folder, bool overwrite, const std::string& index_name,
                 std::filesystem::path& target, std::optional<files::opened_folder>& opened) {
    const fdata_file entry = read_fdata_entry(package, locator.offset, files::advise_huge_pages);
    // The reader took the whole header, so it is there to be read again.
    std::array<std::uint8_t, idrk_header_size> raw{};
    package.read_at(locator.offset, raw);
    const idrk_header header = unpack_idrk_header(raw);
    const std::string where = package.name() + ": entry at offset " + std::to_string(locator.offset);
    if (header.name_hash != file.name_hash)
        throw error(error_kind::damaged_file, where + " holds name hash " + format_hash(header.name_hash) + ", not " +
                                                  format_hash(file.name_hash) + " that " + index_name + " points there for");
    // The reader gives what is there of an entry cut short by the end of the
    // file; a file written from it would silently lack its end.
    const auto layout = lay_out_package_entry(header);
    if (!layout || entry.f_metadata.size() != layout->metadata_size || entry.unc_data.size() != header.unc_size())
        throw error(error_kind::damaged_file, where + ": cut short by the end of the file (" +
                                                  std::to_string(entry.unc_data.size()) + " of " +
                                                  std::to_string(header.unc_size()) + " content bytes)");
    file.compressed = header.cmp_size() != header.unc_size();
    file.size = entry.unc_data.size();

    target = files::join_folder(out_folder, path_from_utf8(entry.filename));
    if (!overwrite && files::exists(target))
        throw error(error_kind::already_exists, shown_name(target) + ": already exists; it was left as it is");
    std::error_code ec;
    if (!opened) {
        if (!out_folder.empty()) {
            std::filesystem::create_directories(out_folder, ec);
            if (ec || !std::filesystem::is_directory(out_folder, ec))
                throw error(error_kind::io, shown_name(out_folder) + ": cannot create the folder" + (ec ? ": " + ec.message() : ""));
        }
        opened.emplace(out_folder);
    }
    files::atomic_file out(target, {}, files::new_mode::kept, &*opened);
    out.write(entry.unc_data);
    out.replace();
    file.written = target;
}

// The next step for a failure to read or write one file.
std::string next_step_for(error_kind kind, bool original) {
    switch (kind) {
        case error_kind::already_exists: return "remove it, or extract with --force to replace it";
        case error_kind::missing_file:
            return original ? "verify the game's files to get the package back, then extract again"
                            : "put the package file back (verify the game's files, or copy the mod's package beside "
                              "its description), then extract again";
        case error_kind::damaged_file:
            return original ? "verify the game's files, then extract again"
                            : "verify the game's files, or rebuild the mod's package (zorva_mod pack) and run the "
                              "installer, then extract again";
        default: return "check that the folder can be written (free space, permissions), then extract again";
    }
}

}  // namespace

std::filesystem::path extract_archive_index(const extract_options& options) {
    return files::join_folder(options.dataset, options.original ? "root.rdb.original" : "root.rdb");
}

std::filesystem::path extract_package_index(const extract_options& options) {
    return files::join_folder(options.dataset, options.original ? "root.rdx.original" : "root.rdx");
}

std::vector<extracted_file> extract_files(std::span<const std::uint32_t> name_hashes, const extract_options& options) {
    const auto rdb = extract_archive_index(options);
    const auto rdx = extract_package_index(options);
    for (const auto* index : {&rdb, &rdx}) {
        if (files::exists(*index)) continue;
        throw error(error_kind::missing_file,
                    shown_name(*index) + ": missing; nothing was extracted" +
                        (options.original ? " (the installer makes the .original copies on its first run; until then "
                                            "root.rdb and root.rdx are the game's own: extract without --original)"
                                          : " (verify the game's files, or run the installer, which rebuilds the "
                                            "index files from their .original copies)"));
    }

    // Each hash once, in the order given.
    std::vector<extracted_file> results;
    {
        std::unordered_set<std::uint32_t> seen;
        for (const std::uint32_t hash : name_hashes) {
            if (!seen.insert(hash).second) continue;
            results.emplace_back().name_hash = hash;
        }
    }
    std::vector<std::uint32_t> wanted;
    for (const auto& r : results) wanted.push_back(r.name_hash);

    // The archive index, walked once for all the hashes.
    const std::string rdb_name = shown_name(rdb);
    std::map<std::uint32_t, std::optional<package_locator>> located;
    {
        const files::file_source index(rdb);
        find_archive_index_entries(
            index, wanted,
            [&](archive_index_walker& walker, const archive_index_entry& entry) {
                located.emplace(entry.header.name_hash, read_package_locator(walker, entry));
            },
            [&](std::uint64_t offset) {
                if (options.progress) options.progress(true, offset, index.size());
            });
    }

    std::vector<extraction> extractions;
    for (std::size_t i = 0; i < results.size(); ++i) {
        auto& r = results[i];
        const auto found = located.find(r.name_hash);
        if (found == located.end()) {
            r.failure = failure_of(error_kind::missing_file,
                                   rdb_name + " does not list name hash " + format_hash(r.name_hash), rdb,
                                   "check the hash: \"zorva_mod list " + rdb_name + "\" lists the entries of the index");
        } else if (!found->second) {
            r.failure = failure_of(error_kind::damaged_file,
                                   rdb_name + ": the entry of name hash " + format_hash(r.name_hash) +
                                       " has no package locator, so it does not tell which package holds the file",
                                   rdb, "verify the game's files, then extract again");
        } else {
            extractions.push_back({i, *found->second});
        }
    }

    // The packages, each opened once, and their entries read in file order.
    const bytes package_index = files::read_file_bytes(rdx);
    const auto packages = find_package_files(options.dataset, package_index, extractions);
    std::sort(extractions.begin(), extractions.end(), [](const extraction& a, const extraction& b) {
        return a.locator.number != b.locator.number ? a.locator.number < b.locator.number : a.locator.offset < b.locator.offset;
    });
    std::uint64_t total = 0, done = 0;
    for (const auto& e : extractions) total += e.locator.entry_size;
    const std::filesystem::path& out_folder = options.out;
    std::unique_ptr<files::file_source> open_package;
    int open_number = -1;
    std::optional<files::opened_folder> opened_out;
    for (const auto& e : extractions) {
        auto& r = results[e.result];
        const auto package = packages.find(e.locator.number);
        if (package == packages.end()) {
            r.failure = failure_of(error_kind::damaged_file,
                                   shown_name(rdx) + " holds no record of package number " +
                                       std::to_string(e.locator.number) + ", which " + rdb_name +
                                       " gives for name hash " + format_hash(r.name_hash),
                                   rdx,
                                   options.original ? "verify the game's files, then extract again"
                                                    : "run the installer, which writes root.rdb and root.rdx together, "
                                                      "then extract again");
            continue;
        }
        r.package = package->second;
        r.offset = e.locator.offset;
        std::filesystem::path target;
        try {
            if (open_number != e.locator.number) {
                // A package that cannot be opened is tried again for its next entry.
                open_package.reset();
                open_number = -1;
                if (files::exists(r.package)) open_package = std::make_unique<files::file_source>(r.package);
                open_number = e.locator.number;
            }
            if (!open_package)
                throw error(error_kind::missing_file, shown_name(r.package) + ": missing; " + rdb_name +
                                                          " puts name hash " + format_hash(r.name_hash) + " in it");
            extract_one(*open_package, r, e.locator, out_folder, options.overwrite, rdb_name, target, opened_out);
        } catch (const error& failed) {
            r.failure = failure_of(failed.kind(), failed.message(), target.empty() ? r.package : target,
                                   next_step_for(failed.kind(), options.original));
        }
        done += e.locator.entry_size;
        if (options.progress) options.progress(false, done, total);
    }
    return results;
}

}  // namespace zorva
