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
    // The extractions get sorted by package and offset while the results keep the caller's order;
    // this index is the only tie between the two.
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
        // Many files can share one package, so a number already resolved is not looked up again. A
        // number without a record gets no map entry, and extract_files turns that absence into a
        // failure of the files that need it.
        if (packages.contains(number)) continue;
        if (const auto hash = find_rdx_package_hash(package_index, number))
            packages.emplace(number, files::join_folder(folder, make_fdata_filename(*hash)));
    }
    return packages;
}

// A sink that notes whether writing to the file failed, as opposed to
// reading the entry that streams into it.
class noting_sink final : public byte_sink {
public:
    // Keeps a reference only, so the wrapped sink must outlive this one.
    explicit noting_sink(byte_sink& out) : out_(out) {}
    void write(byte_view data) override {
        try {
            out_.write(data);
        } catch (...) {
            // The same exception goes on unchanged. The flag is what lets extract_one tell a full
            // drive from a damaged entry, since both leave read_fdata_entry_to as an exception.
            failed_ = true;
            throw;
        }
    }
    bool failed() const { return failed_; }

private:
    byte_sink& out_;
    bool failed_ = false;
};

// A failure to write into the output folder: the whole extraction's, told
// once, with what the files written before it are.
[[noreturn]] void refuse_writing(const error& cause, const std::filesystem::path& out_folder, std::size_t written) {
    // An empty output folder means the current one and is shown as ".", so the message does not
    // begin with a bare colon.
    const std::string folder = shown_name(out_folder.empty() ? std::filesystem::path(".") : out_folder);
    // The folder named once: a cause that names it already is told without.
    std::string why = cause.message();
    // With the folder shown as "out", a cause of "out: disk full" is cut to "disk full"; the 2
    // covers the colon and the space.
    if (why.starts_with(folder + ": ")) why.erase(0, folder.size() + 2);
    std::string message = folder + ": cannot write the extracted files there: " + why;
    // Nothing is added for zero files; one gives " (1 file was extracted before)" and three give "
    // (3 files were extracted before)".
    if (written > 0)
        message += " (" + std::to_string(written) + (written == 1 ? " file was" : " files were") + " extracted before)";
    std::string next_step;
    switch (cause.kind()) {
        case error_kind::permission_denied:
            next_step = "pass --out with a folder your account can write, or allow it to write in " + folder + ", then extract again";
            break;
        case error_kind::no_space: next_step = "free space on the drive that holds " + folder + ", then extract again"; break;
        default: next_step = "pass --out with a folder that can be written (made when missing), then extract again"; break;
    }
    // The file it concerns, where it is one; never the folder.
    std::filesystem::path file = cause.file();
    // The overload with an error code keeps a failed folder test from throwing in place of the
    // error being reported.
    std::error_code ec;
    if (!file.empty() && std::filesystem::is_directory(file, ec)) file.clear();
    throw error(cause.kind(), message, file, next_step);
}

// Reads the entry at the locator's offset and streams its content into
// `out_folder`; refuses what the entry reader refuses, an entry cut short by
// the end of the file, and an entry of another name hash than the one the
// archive index points there for. `opened`: the output folder once it has
// been made and opened (by the first file written); files are written into
// it only while its name still names it. A failure to write there is the
// whole extraction's (refuse_writing); any other is this file's.
void extract_one(const byte_source& package, extracted_file& file, const package_locator& locator,
                 const std::filesystem::path& out_folder, bool overwrite, const std::string& index_name,
                 std::filesystem::path& target, std::optional<files::opened_folder>& opened, std::size_t written,
                 bool& writing_failed) {
    // The reader says what is wrong with an entry it cannot read, before anything is written.
    const fdata_entry_head head = read_fdata_entry_head(package, locator.offset);
    // Checked before the target is named or the output folder made, so a wrong locator leaves
    // nothing behind on the drive.
    if (head.header.name_hash != file.name_hash)
        throw error(error_kind::damaged_file, package.name() + ": entry at offset " + std::to_string(locator.offset) +
                                                  " holds name hash " + format_hash(head.header.name_hash) + ", not " +
                                                  format_hash(file.name_hash) + " that " + index_name + " points there for",
                    path_from_utf8(package.name()));
    // The type hash comes from the package entry's own header, not from the archive index.
    // Together with the name hash it decides the name of the extracted file.
    file.tkid_hash = head.header.tkid_hash;
    target = files::join_folder(out_folder, path_from_utf8(make_fdata_entry_filename(head.header.name_hash, head.header.tkid_hash)));
    // This refusal comes before any writing starts, so writing_failed stays false and
    // extract_files records it for this file alone and goes on with the next.
    if (!overwrite && files::exists(target))
        throw error(error_kind::already_exists, utf8_name(target) + ": already exists; it was left as it is", target);

    // Declared outside the try blocks because three separate steps use it: opening, streaming and
    // replacing. Each has its own rule for whose failure it is.
    std::optional<files::atomic_file> out;
    try {
        // True only for the first file that gets this far. When every entry is refused earlier,
        // the output folder is never created.
        if (!opened) {
            // An empty path stands for the current folder, which needs no creating.
            if (!out_folder.empty()) {
                std::error_code ec;
                std::filesystem::create_directories(out_folder, ec);
                // The return value of create_directories is no guide here, as it is also false for
                // a folder that already exists. The error code is tested first and then whether a
                // folder really stands there; without a system error the kind falls back to io.
                if (ec || !std::filesystem::is_directory(out_folder, ec))
                    throw error(ec ? kind_of_system_error(ec) : error_kind::io,
                                "cannot create the folder" + (ec ? ": " + ec.message() : std::string()));
            }
            opened.emplace(out_folder);
        }
        out.emplace(target, std::filesystem::path{}, files::new_mode::kept, &*opened);
    } catch (const error& e) {
        {
            // Set before the call because refuse_writing does not return. The caller holds this
            // flag by reference and reads it in its catch block to decide whether to stop the
            // whole run.
            writing_failed = true;
            refuse_writing(e, out_folder, written);
        }
    }
    noting_sink sink(*out);
    try {
        // Reading the package and writing the output happen interleaved inside this one call,
        // which is why the sink has to note which side failed.
        const fdata_entry_read entry = read_fdata_entry_to(package, head, sink);
        // Compression is inferred from the two sizes: 600 stored for 1000 unpacked counts as
        // compressed, 1000 for 1000 as stored plainly.
        file.compressed = entry.header.cmp_size() != entry.header.unc_size();
        file.size = entry.size;
        file.stored_size = entry.header.cmp_size();
        file.f_extradata = entry.f_metadata;
    } catch (const error& e) {
        if (sink.failed()) {
            writing_failed = true;
            refuse_writing(e, out_folder, written);
        }
        // A reading error that names no file is given the package's name. One that names a file
        // keeps it, along with its message and next step.
        throw error(e.kind(), e.message(), e.file().empty() ? path_from_utf8(package.name()) : e.file(), e.next_step());
    }
    try {
        // The target name is taken only once the whole entry has been read and written, so an
        // entry that fails halfway never appears under it. A failure here counts as a writing
        // failure and ends the run.
        out->replace();
    } catch (const error& e) {
        {
            writing_failed = true;
            refuse_writing(e, out_folder, written);
        }
    }
    // Set last, as the mark of success: extract_files leaves a file with an empty path here out of
    // the manifest.
    file.written = target;
}

// The next step for a failure to read one file out of its package.
std::string next_step_for(const error& failure, bool original) {
    const std::string file = failure.file().empty() ? std::string("the package") : utf8_name(failure.file());
    // The advice depends on where the package can come from. Extraction by the original indexes
    // points at the game's own files, while the current indexes may also lead to a mod's package,
    // which has to be copied or rebuilt instead.
    switch (failure.kind()) {
        case error_kind::already_exists: return "remove it, or extract with --force to replace it";
        case error_kind::missing_file:
            return original ? "verify the game's files to get the package back, then extract again"
                            : "put the package file back (verify the game's files, or copy the mod's package beside "
                              "its description), then extract again";
        case error_kind::damaged_file:
            return original ? "verify the game's files, then extract again"
                            : "verify the game's files, or rebuild the mod's package (zorva_mod pack) and run the "
                              "installer, then extract again";
        case error_kind::permission_denied: return "allow your account to read " + file + ", then extract again";
        case error_kind::in_use: return "close the program that holds " + file + " open, then extract again";
        default: return "check that the drive holding " + file + " works and is connected, then extract again";
    }
}

// An index file opened for reading; a refusal to read it says so.
std::unique_ptr<files::file_source> open_index(const std::filesystem::path& path) {
    try {
        return std::make_unique<files::file_source>(path);
    } catch (const error& e) {
        // Only a denied permission is reworded, to name the index file and the way out. Other
        // errors pass through as they were thrown.
        if (e.kind() != error_kind::permission_denied) throw;
        throw error(e.kind(), e.message(), path, "allow your account to read " + utf8_name(path) + ", then extract again");
    }
}

}  // namespace

// This and extract_package_index must follow the same flag. The package numbers found in one file
// are resolved through the other, so mixing a backup with a current index could lead to the wrong
// package.
std::filesystem::path extract_archive_index(const extract_options& options) {
    return files::join_folder(options.dataset, options.original ? "root.rdb.original" : "root.rdb");
}

std::filesystem::path extract_package_index(const extract_options& options) {
    return files::join_folder(options.dataset, options.original ? "root.rdx.original" : "root.rdx");
}

std::filesystem::path extract_manifest(const extract_options& options) {
    return files::join_folder(options.out, path_from_utf8(manifest_filename));
}

// Turns a type, a package or both into the name hashes extract_files takes. The filters narrow
// each other: an entry must pass each one that is set. Hashes come back in the order of the
// archive index, and an empty selection is thrown as an error instead of returned.
std::vector<std::uint32_t> select_dataset_files(const dataset_selection& which, const extract_options& options) {
    const auto rdb = extract_archive_index(options);
    const auto rdx = extract_package_index(options);
    std::unordered_set<std::uint32_t> types;
    if (which.type) {
        // One type name may stand for several hashes, so a set is kept and an entry matches when
        // it has one of them.
        const auto hashes = find_tkid_hashes(*which.type);
        if (hashes.empty())
            throw error(error_kind::usage, "type \"" + *which.type + "\": not a type of the type table", {},
                        "give an extension of the type table (g1t, g1m, ktid, ...) or \"0x\" and a type hash's digits");
        types.insert(hashes.begin(), hashes.end());
    }
    std::unordered_set<int> numbers;
    // Archive-index entries refer to packages by number, not by hash, so the hash is first
    // translated through the package index. All records with that hash count, as it may be listed
    // under more than one number.
    if (which.package) {
        const bytes records = files::read_all(*open_index(rdx));
        for (const auto& record : decode_rdx_records(records, utf8_name(rdx)))
            if (record.fdata_hash == *which.package) numbers.insert(record.number);
        // Refused here, before the walk over the archive index starts, so a mistyped package hash
        // fails early.
        if (numbers.empty())
            throw error(error_kind::usage,
                        utf8_name(rdx) + " holds no package " + format_hash(*which.package) + "; nothing was extracted", rdx,
                        "check the package hash: \"zorva_mod list " + utf8_name(rdx) + "\" lists the packages");
    }
    std::vector<std::uint32_t> selected;
    std::unordered_set<std::uint32_t> seen;
    const auto index = open_index(rdb);
    archive_index_walker walker(*index);
    archive_index_entry entry;
    std::uint64_t shown = 0;
    while (walker.next(entry)) {
        // Reports at most once per 1 MiB (1,048,576 bytes) of index. Entries at 0, 600,000 and
        // 1,200,000 give one call, at the third, and counting restarts from there. The unsigned
        // subtraction relies on the walk moving forward.
        if (options.progress && entry.offset - shown >= (std::uint64_t{1} << 20)) {
            shown = entry.offset;
            options.progress(true, entry.offset, index->size());
        }
        // The type is in the header already at hand, so this test comes before the locator is
        // read.
        if (which.type && !types.contains(entry.header.tkid_hash)) continue;
        if (which.package) {
            const auto locator = read_package_locator(walker, entry);
            // An entry without a locator cannot be placed in a package, so it is passed over here
            // rather than reported.
            if (!locator || !numbers.contains(locator->number)) continue;
        }
        // A name hash listed twice is selected once, at its first place among the entries that
        // passed the filters.
        if (seen.insert(entry.header.name_hash).second) selected.push_back(entry.header.name_hash);
    }
    if (selected.empty()) {
        std::string what;
        if (which.type) what = "of type \"" + *which.type + "\"";
        // With both filters set the text reads like: of type "g1t" in package, followed by the
        // hash. The space goes in only when a type came first.
        if (which.package) what += std::string(what.empty() ? "" : " ") + "in package " + format_hash(*which.package);
        throw error(error_kind::missing_file, utf8_name(rdb) + " lists no file " + what + "; nothing was extracted", rdb,
                    "check the selection: \"zorva_mod list " + utf8_name(rdb) + "\" lists the entries of the index");
    }
    return selected;
}

// Works in stages: check the folders and indexes, locate all hashes in one walk, read the packages
// in file order, then write the manifest. Trouble with a single file is stored in its result and
// the run goes on; trouble with an index, the output folder or the manifest is thrown. Callers
// must therefore look at each result's failure even when the call returns normally.
std::vector<extracted_file> extract_files(std::span<const std::uint32_t> name_hashes, const extract_options& options) {
    const auto rdb = extract_archive_index(options);
    const auto rdx = extract_package_index(options);
    // Both indexes are tested before either is opened, so a missing package index is reported
    // without first walking the archive index.
    for (const auto* index : {&rdb, &rdx}) {
        if (files::exists(*index)) continue;
        if (options.original)
            throw error(error_kind::missing_file,
                        utf8_name(*index) + ": missing; nothing was extracted (the installer makes the .original copies "
                                            "on its first run; until then root.rdb and root.rdx are the game's own)",
                        *index, "extract without --original");
        throw error(error_kind::missing_file, utf8_name(*index) + ": missing; nothing was extracted", *index,
                    "verify the game's files, or run the installer, which rebuilds the index files from their .original "
                    "copies; then extract again");
    }
    // The output folder: a file under its name is refused before anything is
    // read, and so is a manifest.json there that cannot be merged with.
    const std::filesystem::path& out_folder = options.out;
    const auto manifest_path = extract_manifest(options);
    std::string existing_manifest;
    {
        std::error_code ec;
        const auto status = std::filesystem::status(out_folder.empty() ? std::filesystem::path(".") : out_folder, ec);
        // A folder that does not exist yet passes, as extract_one makes it for the first file.
        // Only something else standing under that name is refused.
        if (std::filesystem::exists(status) && !std::filesystem::is_directory(status))
            throw error(error_kind::usage, utf8_name(out_folder) + ": not a folder; nothing was extracted", out_folder,
                        "pass --out with a folder (it is made when missing)");
        if (files::exists(manifest_path)) {
            try {
                // The text is kept for the merge at the end. The decoding below is done only for
                // its errors, so a broken manifest stops the run before files are extracted that
                // it could not then describe.
                existing_manifest = decode_text_to_utf8(files::read_file_bytes(manifest_path));
                decode_manifest(existing_manifest, utf8_name(manifest_path));
            } catch (const error& e) {
                // A usage error from the decoder is turned into damaged_file, because here it is
                // the file on the drive that is wrong and not what the caller passed.
                throw error(e.kind() == error_kind::usage ? error_kind::damaged_file : e.kind(),
                            e.message() + "; nothing was extracted", manifest_path,
                            "fix or remove " + utf8_name(manifest_path) + ", or extract into another folder (--out)");
            }
        }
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
    // Built from the results and not from name_hashes, so the search gets each hash once.
    std::vector<std::uint32_t> wanted;
    for (const auto& r : results) wanted.push_back(r.name_hash);

    // The archive index, walked once for all the hashes.
    const std::string rdb_name = shown_name(rdb);
    // What is copied out of the walk for use after the index is closed. An empty locator differs
    // from a hash absent from the map: the first means a damaged entry, the second a file the
    // index does not list, and each gets its own failure below.
    struct indexed {
        std::optional<package_locator> locator;
        std::uint64_t string_size = 0;
        std::optional<bytes> r_extradata;
    };
    std::map<std::uint32_t, indexed> located;
    {
        // The index file is open only within this block; everything needed later has been copied
        // into the map by its end.
        const auto index = open_index(rdb);
        find_archive_index_entries(
            *index, wanted,
            [&](archive_index_walker& walker, const archive_index_entry& entry) {
                // The locator and extra data are read inside the callback, through the walker that
                // found the entry. Since emplace does not overwrite, the first entry reported for
                // a name hash would win over a later one.
                located.emplace(entry.header.name_hash,
                                indexed{read_package_locator(walker, entry), entry.header.string_size(),
                                        detail::archive_index_extra_data(walker, entry)});
            },
            [&](std::uint64_t offset) {
                if (options.progress) options.progress(true, offset, index->size());
            });
    }

    std::vector<extraction> extractions;
    for (std::size_t i = 0; i < results.size(); ++i) {
        auto& r = results[i];
        const auto found = located.find(r.name_hash);
        // A failure set here or in the next branch is final for that file: it gets no extraction,
        // so its package is never looked for.
        if (found == located.end()) {
            r.failure = failure_of(error_kind::missing_file,
                                   rdb_name + " does not list name hash " + format_hash(r.name_hash), rdb,
                                   "check the hash: \"zorva_mod list " + rdb_name + "\" lists the entries of the index");
        } else if (!found->second.locator) {
            r.failure = failure_of(error_kind::damaged_file,
                                   rdb_name + ": the entry of name hash " + format_hash(r.name_hash) +
                                       " has no package locator, so it does not tell which package holds the file",
                                   rdb, "verify the game's files, then extract again");
        } else {
            r.string_size = found->second.string_size;
            r.r_extradata = found->second.r_extradata;
            // The locator is copied by value, and the index i leads back to this result once the
            // list has been sorted.
            extractions.push_back({i, *found->second.locator});
        }
    }

    // The packages, each opened once, and their entries read in file order.
    const bytes package_index = files::read_all(*open_index(rdx));
    const auto packages = find_package_files(options.dataset, package_index, extractions);
    // Orders by package number, then by offset: (2, 100), (1, 900), (1, 50) becomes (1, 50), (1,
    // 900), (2, 100). The grouping by number is what lets a single open package serve all of its
    // entries in turn.
    std::sort(extractions.begin(), extractions.end(), [](const extraction& a, const extraction& b) {
        return a.locator.number != b.locator.number ? a.locator.number < b.locator.number : a.locator.offset < b.locator.offset;
    });
    std::uint64_t total = 0, done = 0;
    // Progress is measured in stored entry sizes rather than in files, so one large file weighs
    // more than many small ones.
    for (const auto& e : extractions) total += e.locator.entry_size;
    std::unique_ptr<files::file_source> open_package;
    // -1 means no package has been settled yet. It is kept apart from open_package, which is also
    // null for a package already found to be missing.
    int open_number = -1;
    // Lives across the whole loop and beyond, so all the files and the manifest go through the
    // same opened folder.
    std::optional<files::opened_folder> opened_out;
    std::size_t written = 0;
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
            // The package and offset of this result stay unset, since no package file could be
            // named for it.
            continue;
        }
        r.package = package->second;
        r.offset = e.locator.offset;
        std::filesystem::path target;
        // Reset for each file; extract_one raises it only when the output side fails.
        bool writing_failed = false;
        try {
            if (open_number != e.locator.number) {
                // A package that cannot be opened is tried again for its next entry.
                open_package.reset();
                open_number = -1;
                if (files::exists(r.package)) open_package = std::make_unique<files::file_source>(r.package);
                // Also set when the file does not exist. The next entries of that package then
                // find the same number with a null source and fail as missing without another look
                // at the drive.
                open_number = e.locator.number;
            }
            if (!open_package)
                throw error(error_kind::missing_file,
                            utf8_name(r.package) + ": missing; " + rdb_name + " puts name hash " + format_hash(r.name_hash) + " in it",
                            r.package);
            extract_one(*open_package, r, e.locator, out_folder, options.overwrite, rdb_name, target, opened_out, written,
                        writing_failed);
            // Reached only when extract_one returns normally, so the count told by refuse_writing
            // covers finished files and not the one that failed.
            ++written;
        } catch (const error& failed) {
            // A failure to write is the whole extraction's: it stops here.
            if (writing_failed) throw;
            // Gives the error a file to name when it has none, so that next_step_for can speak of
            // this package's path instead of just "the package".
            const error located_failure(failed.kind(), failed.message(), failed.file().empty() ? r.package : failed.file());
            r.failure = failure_of(failed.kind(), failed.message(), located_failure.file(),
                                   next_step_for(located_failure, options.original));
        }
        // Counted for failed files too, so one refused entry does not hold the progress back.
        done += e.locator.entry_size;
        if (options.progress) options.progress(false, done, total);
    }

    // What pack needs of each file written, merged into the folder's manifest.
    std::vector<manifest_element> elements;
    for (const auto& r : results) {
        // Files that failed have no written path and add nothing to the manifest.
        if (r.written.empty()) continue;
        manifest_element element;
        // Only the file name is stored, without its folder, since the manifest lies beside the
        // files it describes.
        element.file = utf8_name(r.written.filename());
        element.name_hash = r.name_hash;
        element.tkid_hash = r.tkid_hash;
        element.string_size = r.string_size;
        element.r_extradata = r.r_extradata;
        element.offset = r.offset;
        element.f_extradata = r.f_extradata;
        element.compressed = r.compressed;
        element.stored_size = r.stored_size;
        elements.push_back(std::move(element));
    }
    // With nothing written, an existing manifest is left alone and none is created. The condition
    // also guards the use of opened_out below: a written file means extract_one has filled it.
    if (!elements.empty()) {
        try {
            // The text read at the start is the base of the merge, and it is empty when the folder
            // had no manifest.
            const std::string text = merge_manifest(existing_manifest, utf8_name(manifest_path), elements);
            files::atomic_file out(manifest_path, {}, files::new_mode::kept, &*opened_out);
            out.write(byte_view(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
            out.replace();
        } catch (const error& e) {
            // The extracted files already carry their names by now, so the message says how many
            // there are although the manifest failed.
            refuse_writing(e, out_folder, written);
        }
    }
    // One result for each distinct hash asked for, in the caller's order whatever order the
    // packages were read in.
    return results;
}

}  // namespace zorva
