// A folder of files built into a package with its description. File names in
// the folder say each file's name hash and type ("0x00001234.g1t");
// manifest.json, where unpacking left one, keeps what a name cannot
// (metadata bytes, the order of the entries).
#include "../files/file_system.hpp"
#include "../formats/internal.hpp"
#include "../formats/layout.hpp"
#include "zorva_mod_lib/dataset.hpp"
#include "zorva_mod_lib/mod_maker.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace zorva {
namespace {

// A description's name: one plain file name, valid on every platform.
void check_description_name(const std::string& name) {
    static constexpr std::string_view refused = "/\\:*?\"<>|";
    const bool bad_char = std::any_of(name.begin(), name.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || refused.find(c) != std::string_view::npos;
    });
    if (name.empty() || name.front() == '.' || name.back() == ' ' || bad_char)
        throw error(error_kind::usage, "description name \"" + name +
                    "\": expected a plain file name (no folder, not starting with \".\", none of / \\ : * ? \" < > |)");
}

bytes text_bytes(const std::string& text) { return bytes(text.begin(), text.end()); }

// The archive index of a data set: root.rdb.original where it exists (the
// game's own entries), else root.rdb.
std::filesystem::path archive_index_of(const std::filesystem::path& dataset) {
    auto backup = files::join_folder(dataset, "root.rdb.original");
    std::error_code ec;
    return std::filesystem::exists(backup, ec) ? backup : files::join_folder(dataset, "root.rdb");
}

// The same for the package index; empty when the data set has neither.
std::filesystem::path package_index_of(const std::filesystem::path& dataset) {
    std::error_code ec;
    for (const char* name : {"root.rdx.original", "root.rdx"}) {
        auto path = files::join_folder(dataset, name);
        if (std::filesystem::exists(path, ec)) return path;
    }
    return {};
}

// ---------------------------------------------------------------------------
// The phases of pack_folder.

// The files directly in the folder, by UTF-8 name (manifest.json aside).
std::map<std::string, std::filesystem::path> list_folder_files(const std::filesystem::path& folder) {
    const std::string folder_name = utf8_name(folder);
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) throw error(error_kind::usage, folder_name + ": not a folder");
    std::map<std::string, std::filesystem::path> present;
    files::for_each_in_folder(folder, [&](const std::filesystem::directory_entry& entry) {
        const std::string name = utf8_name(entry.path().filename());
        if (name == manifest_filename) return;
        std::error_code kind_ec;
        if (entry.is_directory(kind_ec))
            throw error(error_kind::usage, utf8_name(entry.path()) + ": a folder; a package holds only the files directly in " +
                        folder_name);
        if (!entry.is_regular_file(kind_ec)) throw error(error_kind::io, utf8_name(entry.path()) + ": not a regular file");
        present.emplace(name, entry.path());
    });

    return present;
}

// The order of the files: those manifest.json names first, in its order, then
// the others by name; and the manifest's element for each file it names.
struct folder_order {
    std::unordered_map<std::string, manifest_entry> described;
    std::vector<std::string> order;
};

void read_manifest(const std::filesystem::path& folder, const std::map<std::string, std::filesystem::path>& present,
                   folder_order& result) {
    const std::string folder_name = utf8_name(folder);
    std::error_code ec;
    auto& described = result.described;
    auto& order = result.order;
    const auto manifest_path = folder / manifest_filename;
    const std::string manifest_name = utf8_name(manifest_path);
    if (std::filesystem::exists(manifest_path, ec)) {
        std::string text;
        try {
            text = decode_text_to_utf8(files::read_file_bytes(manifest_path));
        } catch (const error& e) {
            throw error(error_kind::usage, manifest_name + ": " + e.what());
        }
        for (auto& entry : decode_manifest(text, manifest_name)) {
            if (!present.contains(entry.file))
                throw error(error_kind::usage, entry.context + ".file: " + entry.file + " is not in " + folder_name);
            order.push_back(entry.file);
            described.emplace(entry.file, std::move(entry));
        }
    }
    for (const auto& [name, path] : present) {
        if (!described.contains(name)) order.push_back(name);
    }
    if (order.empty()) throw error(error_kind::usage, folder_name + ": holds no file to pack");

}

// Each file's metadata as the manifest and the file's name tell it; what they
// leave open is marked for the archive index.
struct pending {
    std::string name;
    file_metadata metadata;
    std::uint32_t name_hash = 0;
    std::string extension;  // for the message when the type stays open
    std::vector<std::uint32_t> candidates;
    bool need_type = false;
    bool need_string_size = false;
    bool need_r_extradata = false;
    // What manifest.json says of the entry this file was unpacked from.
    bool was_compressed = false;
    std::optional<std::uint64_t> stored_size;
};

std::vector<pending> resolve_from_folder(const folder_order& folder,
                                         const std::map<std::string, std::filesystem::path>& present) {
    std::vector<pending> planned;
    for (const auto& name : folder.order) {
        pending p;
        p.name = name;
        const std::string where = utf8_name(present.at(name));
        const auto found = folder.described.find(name);
        const manifest_entry* element = found != folder.described.end() ? &found->second : nullptr;
        const auto parsed = parse_entry_file_name(name);

        if (element && element->name_hash) {
            p.metadata.name_hash = *element->name_hash;
        } else if (parsed) {
            p.metadata.name_hash = parsed->name_hash;
        } else {
            throw error(error_kind::usage, where + ": cannot tell its name hash: the name is not \"0x\", eight hex digits, \".\" and an "
                        "extension (as in 0x00001234.g1t), and manifest.json gives none");
        }
        p.name_hash = static_cast<std::uint32_t>(p.metadata.name_hash->get<std::uint64_t>());
        if (element && element->tkid_hash) {
            p.metadata.tkid_hash = *element->tkid_hash;
        } else {
            const auto dot = name.rfind('.');
            p.extension = parsed ? parsed->extension : dot == std::string::npos ? std::string() : name.substr(dot + 1);
            p.candidates = find_tkid_hashes(p.extension);
            if (p.candidates.size() == 1)
                p.metadata.tkid_hash = p.candidates.front();
            else
                p.need_type = true;
        }
        if (element && element->string_size)
            p.metadata.string_size = *element->string_size;
        else
            p.need_string_size = true;
        if (element && element->f_extradata) p.metadata.f_extradata = *element->f_extradata;
        if (element && element->r_extradata)
            p.metadata.r_extradata = *element->r_extradata;
        else
            p.need_r_extradata = true;
        if (element) {
            p.was_compressed = element->compressed;
            p.stored_size = element->stored_size;
        }
        planned.push_back(std::move(p));
    }

    // One name hash, one file: the description can give only one set of
    // metadata per name hash, and the install run points the name hash at one
    // entry of the package; a second file would be lost without a word.
    std::unordered_map<std::uint32_t, const pending*> by_hash;
    for (const auto& p : planned) {
        const auto [it, fresh] = by_hash.try_emplace(p.name_hash, &p);
        if (!fresh)
            throw error(error_kind::usage, utf8_name(present.at(it->second->name)) + " and " + utf8_name(present.at(p.name)) +
                        " both have name hash " + format_hash(p.name_hash) + "; a package holds one file per name hash; " +
                        "nothing was written");
    }
    return planned;
}

// The extra data of an archive-index entry of the built form: the bytes
// between its 48-byte header and its package locator. Absent for an entry of
// any other form, whose extra data cannot be told apart from what follows.
std::optional<bytes> archive_index_extra_data(archive_index_walker& walker, const archive_index_entry& entry) {
    const std::optional<std::uint64_t> locator_at = locate_package_locator(entry.header.entry_size);
    if (!entry.locator || !locator_at) return std::nullopt;
    const std::uint64_t length = *locator_at - idrk_header_size;
    if (length > 0xffff) return std::nullopt;  // the walker's view is bounded; no game entry comes near
    const byte_view raw = walker.view(entry.offset + idrk_header_size, static_cast<std::size_t>(length));
    if (raw.size() != length) return std::nullopt;
    return bytes(raw.begin(), raw.end());
}

// Names for a message: the first eight, and how many more.
std::string name_list(const std::vector<std::string>& names) {
    constexpr std::size_t shown = 8;
    std::string text;
    for (std::size_t i = 0; i < names.size() && i < shown; ++i) text += (i ? ", " : "") + names[i];
    if (names.size() > shown) text += " and " + std::to_string(names.size() - shown) + " more";
    return text;
}

struct indexed_entry {
    idrk_header header;
    std::optional<bytes> extra_data;
};

// Fills in, from the data set's archive index, the type hashes, string sizes
// and extra data that the folder left open, and says what it assumed.
void resolve_from_archive_index(std::vector<pending>& planned, const std::map<std::string, std::filesystem::path>& present,
                                const std::optional<std::filesystem::path>& dataset, std::vector<std::string>& warnings) {
    std::error_code ec;
    // The archive index at hand: the given data set's, else the working
    // directory's when it is a data set.
    std::filesystem::path index_path = archive_index_of(dataset.value_or(std::filesystem::path()));
    const bool have_index = std::filesystem::exists(index_path, ec);
    if (dataset && !have_index)
        throw error(error_kind::missing_file, utf8_name(*dataset) + ": no archive index (root.rdb or root.rdb.original) " +
                    "to ask for type hashes, string sizes and extra data");

    std::unordered_map<std::uint32_t, indexed_entry> indexed;
    if (have_index) {
        std::unordered_set<std::uint32_t> wanted;
        for (const auto& p : planned) wanted.insert(p.name_hash);
        const files::file_source index(index_path);
        archive_index_walker walker(index);
        archive_index_entry entry;
        while (walker.next(entry)) {
            if (!wanted.contains(entry.header.name_hash) || indexed.contains(entry.header.name_hash)) continue;
            indexed.emplace(entry.header.name_hash, indexed_entry{entry.header, archive_index_extra_data(walker, entry)});
        }
    }

    // What was assumed, by file; one warning per kind, however many files.
    std::vector<const pending*> unlisted, untold;
    std::vector<std::string> defaulted;  // files that took string size 0 and no extra data without an archive index
    for (auto& p : planned) {
        const auto entry = indexed.find(p.name_hash);
        const std::string where = utf8_name(present.at(p.name));
        if (have_index && entry == indexed.end()) unlisted.push_back(&p);
        if (p.need_type) {
            if (entry != indexed.end()) {
                p.metadata.tkid_hash = entry->second.header.tkid_hash;
            } else {
                std::string why;
                if (p.candidates.empty()) {
                    why = "the extension \"" + p.extension + "\" is not in the type table";
                } else {
                    why = "the extension \"" + p.extension + "\" stands for " + std::to_string(p.candidates.size()) +
                          " type hashes (";
                    for (std::size_t i = 0; i < p.candidates.size(); ++i) why += (i ? ", " : "") + format_hash(p.candidates[i]);
                    why += ")";
                }
                const std::string asked =
                    have_index ? ", and the archive index " + utf8_name(index_path) +
                                     " has no entry for name hash " + format_hash(p.name_hash)
                               : ", and no data set was given whose archive index could tell";
                throw error(error_kind::usage, where + ": cannot tell its type hash: " + why + asked +
                            " (manifest.json can give it as tkid_hash)");
            }
        }
        if (entry != indexed.end()) {
            if (p.need_string_size) p.metadata.string_size = entry->second.header.string_size();
            if (p.need_r_extradata) {
                if (entry->second.extra_data)
                    p.metadata.r_extradata = *entry->second.extra_data;
                else
                    untold.push_back(&p);
            }
        } else {
            if (p.need_string_size) p.metadata.string_size = std::uint64_t{0};
            if (!have_index && (p.need_string_size || p.need_r_extradata)) defaulted.push_back(p.name);
        }
    }
    if (unlisted.size() == 1) {
        warnings.push_back(utf8_name(present.at(unlisted[0]->name)) + ": the archive index " + utf8_name(index_path) +
                           " does not list name hash " + format_hash(unlisted[0]->name_hash) + "; the installer will ignore this file");
    } else if (!unlisted.empty()) {
        std::vector<std::string> names;
        for (const auto* p : unlisted) names.push_back(p->name);
        warnings.push_back("the archive index " + utf8_name(index_path) + " does not list the name hashes of " +
                           std::to_string(unlisted.size()) + " files; the installer will ignore them (" +
                           name_list(names) + ")");
    }
    if (untold.size() == 1) {
        warnings.push_back(utf8_name(present.at(untold[0]->name)) + ": the archive index's entry for name hash " +
                           format_hash(untold[0]->name_hash) + " has a form whose extra data cannot be told; the description " +
                           "gives none (manifest.json can give it as r_extradata)");
    } else if (!untold.empty()) {
        std::vector<std::string> names;
        for (const auto* p : untold) names.push_back(p->name);
        warnings.push_back("the archive index's entries for " + std::to_string(untold.size()) +
                           " files have a form whose extra data cannot be told; the description gives none for them "
                           "(manifest.json can give it as r_extradata): " + name_list(names));
    }
    if (!defaulted.empty()) {
        const std::string names = name_list(defaulted);
        warnings.push_back("no archive index at hand (no --dataset, and the current folder has no root.rdb): " +
                           std::to_string(defaulted.size()) + (defaulted.size() == 1 ? " file takes" : " files take") +
                           " string size 0 and no extra data where manifest.json gives none (" + names + ")");
    }
}

// Where the package and its description go; refuses a package hash that the
// data set's package index holds, and files that stand in the way.
pack_result choose_targets(const pack_options& options) {
    std::error_code ec;
    const auto& folder = options.folder;
    const std::filesystem::path target = options.dataset.value_or(std::filesystem::path());
    std::string name = options.name;
    if (name.empty()) {
        auto absolute = std::filesystem::absolute(folder, ec).lexically_normal();
        if (!absolute.has_filename()) absolute = absolute.parent_path();
        name = utf8_name(absolute.filename());
    }
    check_description_name(name);
    pack_result result;
    result.package = files::join_folder(target, make_fdata_filename(options.fdata_hash));
    result.description = files::join_folder(target, path_from_utf8(name + ".zorvamod.json"));

    if (const auto rdx = package_index_of(target); !rdx.empty()) {
        if (const auto number = find_rdx_package(files::read_file_bytes(rdx), options.fdata_hash))
            throw error(error_kind::usage, utf8_name(rdx) + ": already holds package hash " + format_hash(options.fdata_hash) +
                                               " (package number " + std::to_string(*number) +
                                               "); a mod's package needs a hash of its own");
    }
    if (!options.overwrite) {
        for (const auto* path : {&result.package, &result.description}) {
            if (std::filesystem::exists(*path, ec))
                throw error(error_kind::already_exists, utf8_name(*path) + ": already exists; nothing was written");
        }
    }

    return result;
}

// The sizes of every file and the package's total, refused before anything
// is written when the total does not fit the header's u32.
struct measured_package {
    std::vector<std::uint64_t> sizes;
    std::uint64_t total = 0;
};

measured_package measure_package(std::span<const package_input> files) {
    measured_package measured;
    std::vector<package_entry_size> entries;
    for (const auto& file : files) {
        std::error_code ec;
        const std::uint64_t size = std::filesystem::file_size(file.content, ec);
        if (ec) throw error(error_kind::io, utf8_name(file.content) + ": cannot read its size: " + ec.message());
        measured.sizes.push_back(size);
        entries.push_back({file.metadata.f_extradata.size(), size});
    }
    measured.total = compute_package_size(entries);
    if (measured.total > layout::fdata_max_size) {
        // Name the first file that takes the total over the limit.
        std::size_t over = 0;
        for (std::uint64_t running = layout::fdata_header_size; over + 1 < files.size(); ++over) {
            const std::uint64_t entry = compute_package_size(std::span(entries).subspan(over, 1)) - layout::fdata_header_size;
            if (entry > layout::fdata_max_size - running) break;
            running += entry;
        }
        throw error(error_kind::usage, utf8_name(files[over].content) + ": the package cannot hold it: its total size would be " +
                    std::to_string(measured.total) + " bytes, more than 4294967295; nothing was written");
    }
    return measured;
}

void write_measured_package(byte_sink& out, std::span<const package_input> files, const measured_package& measured,
                            const std::function<void(std::uint64_t done, std::uint64_t total)>& progress) {
    out.write(encode_fdata_header({static_cast<std::uint32_t>(fdata_header_size), static_cast<std::uint32_t>(measured.total)}));
    std::uint64_t done = layout::fdata_header_size;
    // One reused piece for every file: the contents stream through it.
    constexpr std::size_t piece_size = std::size_t{1} << 20;
    const std::uint64_t largest = measured.sizes.empty() ? 0 : *std::max_element(measured.sizes.begin(), measured.sizes.end());
    bytes piece(static_cast<std::size_t>(std::min<std::uint64_t>(piece_size, largest)));
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto name = utf8_name(files[i].content);
        const std::uint64_t size = measured.sizes[i];
        const bytes head = detail::create_fdata_idrk_head_named(size, files[i].metadata, name);
        out.write(head);
        done += head.size();
        const files::file_source source(files[i].content);
        if (source.size() != size) throw error(error_kind::io, name + ": changed while the package was being built");
        for (std::uint64_t at = 0; at < size;) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - at));
            const std::size_t got = source.read_at(at, std::span<std::uint8_t>(piece.data(), want));
            if (got == 0) throw error(error_kind::io, name + ": changed while the package was being built (it ended early)");
            out.write(byte_view(piece.data(), got));
            at += got;
            done += got;
            if (progress) progress(done, measured.total);
        }
    }
    if (progress) progress(done, measured.total);
}

// The package, then its description, each complete on disk before either
// replaces anything; the description last, so that it never names a package
// that is not there.
void write_package_and_description(const pack_options& options, std::vector<pending>& planned,
                                   const std::map<std::string, std::filesystem::path>& present, pack_result& result) {
    std::vector<package_input> inputs;
    std::vector<mod_file> described;
    for (auto& p : planned) {
        inputs.push_back({present.at(p.name), p.metadata});
        // Resolved before: every value is an integer in its field's range.
        described.push_back({static_cast<std::uint32_t>(p.metadata.name_hash->get<std::uint64_t>()),
                             static_cast<std::uint32_t>(p.metadata.tkid_hash->get<std::uint64_t>()),
                             p.metadata.string_size->get<std::uint64_t>(), p.metadata.f_extradata,
                             p.metadata.r_extradata});
    }
    const measured_package measured = measure_package(inputs);
    result.package_size = measured.total;
    for (std::size_t i = 0; i < planned.size(); ++i) {
        auto& p = planned[i];
        if (p.was_compressed) {
            ++result.uncompressed.files;
            result.uncompressed.stored_size += p.stored_size.value_or(measured.sizes[i]);
            result.uncompressed.size += measured.sizes[i];
        }
        result.files.push_back(p.name);
        result.metadata.push_back(std::move(p.metadata));
    }
    if (result.uncompressed.files > 0) {
        const auto& u = result.uncompressed;
        const std::int64_t larger = static_cast<std::int64_t>(u.size) - static_cast<std::int64_t>(u.stored_size);
        result.warnings.push_back(std::to_string(u.files) + (u.files == 1 ? " file was" : " files were") +
                                  " compressed in the unpacked package; the new package stores " +
                                  (u.files == 1 ? "it" : "them") + " uncompressed: " + std::to_string(u.size) +
                                  " bytes instead of " + std::to_string(u.stored_size) + " (" + std::to_string(larger) +
                                  " bytes larger)");
    }

    files::atomic_file package_out(result.package);
    write_measured_package(package_out, inputs, measured, options.progress);
    files::atomic_file description_out(result.description);
    description_out.write(text_bytes(encode_mod_json(options.fdata_hash, described)));
    package_out.commit();
    description_out.commit();
    package_out.replace();
    description_out.replace();
}

}  // namespace

std::uint64_t compute_package_size(std::span<const package_entry_size> entries) {
    // Each part is at most 2^64 / 4 here or the sum saturates: the result
    // only has to be compared with the u32 limit, never to wrap below it.
    constexpr std::uint64_t saturated = UINT64_MAX;
    std::uint64_t total = layout::fdata_header_size;
    for (const auto& entry : entries) {
        for (const std::uint64_t part : {std::uint64_t{idrk_header_size}, entry.metadata, entry.content}) {
            if (part > saturated - total) return saturated;
            total += part;
        }
    }
    return total;
}

void write_package(byte_sink& out, std::span<const package_input> files) {
    // The total size goes into the header, so every size is known first.
    write_measured_package(out, files, measure_package(files), {});
}

pack_result pack_folder(const pack_options& options) {
    const auto present = list_folder_files(options.folder);
    folder_order order;
    read_manifest(options.folder, present, order);
    auto planned = resolve_from_folder(order, present);
    std::vector<std::string> warnings;
    resolve_from_archive_index(planned, present, options.dataset, warnings);
    pack_result result = choose_targets(options);
    result.warnings = std::move(warnings);
    write_package_and_description(options, planned, present, result);
    return result;
}

}  // namespace zorva
