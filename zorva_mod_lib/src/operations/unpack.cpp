// A package taken apart into a folder: one file per entry, named by its name
// hash and type ("0x00001234.g1t"), and manifest.json for what a name cannot
// keep (metadata bytes, offsets, a second entry of the same name).
#include "../files/file_system.hpp"
#include "../formats/internal.hpp"
#include "zorva_mod_lib/mod_maker.hpp"

#include <algorithm>
#include <memory>
#include <optional>

namespace zorva {
namespace {

// A name the entry reader derives is "0x", hex digits, dots and the letters
// and digits of an extension: never a separator or a parent folder, so it
// always names a file inside the folder. Checked all the same.
bool is_plain_entry_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '_';
    });
}

bytes text_bytes(const std::string& text) { return bytes(text.begin(), text.end()); }

constexpr std::size_t copy_piece_size = std::size_t{1} << 20;

// Entries of one name after the first, in package order, get the copy
// numbers 1, 2, ...: "0x00001234.g1t", "0x00001234.1.g1t". An extension has no
// dot, so a name with a copy number never equals a name without one. Sorted
// positions rather than a set of names: 8 bytes per entry at most.
void give_copies_their_numbers(std::vector<std::string>& names) {
    std::vector<std::uint32_t> order(names.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return names[a] < names[b]; });
    for (std::size_t first = 0; first < order.size();) {
        std::size_t end = first + 1;
        while (end < order.size() && names[order[end]] == names[order[first]]) ++end;
        const std::string& base = names[order[first]];
        const std::size_t dot = base.find('.');
        for (std::size_t k = first + 1; k < end; ++k)
            names[order[k]] = base.substr(0, dot) + "." + std::to_string(k - first) + base.substr(dot);
        first = end;
    }
}

}  // namespace

std::size_t unpack_package(const std::filesystem::path& package, const std::filesystem::path& folder, bool overwrite,
                           const std::function<void(const unpacked_file&)>& on_file,
                           const std::function<void(const unpack_progress&)>& progress) {
    const files::file_source source(package);
    if (!read_fdata_header(source))
        throw error(error_kind::damaged_file,
                    source.name() + ": not a package (it does not begin with a 16-byte package header, \"PDRK0000\" first)",
                    path_from_utf8(source.name()));

    // Names first, so that nothing is written when one is taken. The package
    // is walked twice (its headers only) rather than its entries kept: a
    // name is all that is kept of an entry.
    std::vector<std::string> names;
    std::uint64_t largest_stored = 0;
    walk_package(source, [&](const package_entry_info& entry) {
        names.push_back(make_fdata_entry_filename(entry.header.name_hash, entry.header.tkid_hash));
        if (!is_plain_entry_name(names.back()))
            throw error(error_kind::damaged_file, source.name() + ": entry at offset " + std::to_string(entry.offset) +
                        ": the name \"" + names.back() + "\" is not a plain file name");
        if (!entry.compressed()) largest_stored = std::max(largest_stored, entry.header.unc_size());
    });
    give_copies_their_numbers(names);
    const std::size_t count = names.size();
    names.emplace_back(manifest_filename);

    std::error_code ec;
    const bool folder_existed = std::filesystem::exists(folder, ec);
    std::filesystem::create_directories(folder, ec);
    if (ec || !std::filesystem::is_directory(folder, ec))
        throw error(error_kind::io, shown_name(folder) + ": cannot create the folder" + (ec ? ": " + ec.message() : ""));
    // The folder is opened once, not through a link, and every file is made
    // and renamed there only while its name still names it: a swap of the
    // folder for a link after the checks sends no file elsewhere.
    std::optional<files::opened_folder> opened;
    try {
        opened.emplace(folder);
        // What stands under an output name: refused without `overwrite`;
        // with it, only a file can be replaced (a rename never replaces a
        // folder), so anything else is refused before a byte is written.
        for (const auto& name : names) {
            const auto path = folder / path_from_utf8(name);
            const auto status = std::filesystem::symlink_status(path, ec);
            if (!std::filesystem::exists(status)) continue;
            if (!overwrite)
                throw error(error_kind::already_exists, utf8_name(path) + ": already exists; nothing was written", path,
                            "unpack with --force to replace the files, or into another folder");
            if (std::filesystem::is_directory(status))
                throw error(error_kind::usage, shown_name(path) + ": a folder stands where unpack would write a file; nothing was "
                            "written: move the folder away, or unpack into another folder");
        }
        // Every file goes to a temporary file of its own, unflushed; once all
        // are written they are flushed together and only then take their
        // names. A run that fails removes its temporary files (and the folder
        // it made), and leaves every file it would have replaced as it was.
        files::staged_files outputs(folder, std::move(names), &*opened);

        // The manifest is written as the entries are: its "files" one element
        // per line, never held whole.
        auto manifest = outputs.open(count);
        manifest->write(text_bytes(encode_manifest_head(utf8_name(package.filename()))));
        unpack_progress state;
        state.entries_total = count;
        state.package_size = source.size();
        // Stored contents stream through one reused piece of at most 1 MiB.
        bytes piece(static_cast<std::size_t>(std::min<std::uint64_t>(largest_stored, copy_piece_size)));
        std::size_t i = 0;
        walk_package(source, [&](const package_entry_info& entry) {
            // A package that changed since the names were made is not unpacked
            // under names that no longer fit it.
            if (i >= count || !outputs.name(i).starts_with(format_hash(entry.header.name_hash) + "."))
                throw error(error_kind::io, source.name() + ": the package changed while it was unpacked");
            if (progress && i > 0) {
                state.entries_done = i;
                state.offset = std::min(source.size(), entry.offset);
                progress(state);
            }
            auto out = outputs.open(i);
            unpacked_file file;
            file.filename = outputs.name(i);
            file.offset = entry.offset;
            file.header = entry.header;
            if (entry.compressed()) {
                // Inflated chunk by chunk straight into the file: the memory
                // follows one chunk, never the content. The content is never
                // shorter than unc_size (the chunks are inflated until it is
                // reached, or the read fails), and a last chunk that
                // overshoots leaves it longer: the file holds it as the
                // reader gives it. Metadata cut short is refused.
                const fdata_entry_read content = read_fdata_entry_to(source, entry.offset, *out);
                file.size = content.size;
                file.f_extradata = content.f_metadata;
            } else {
                file.f_extradata = detail::copy_stored_entry(source, entry, *out, piece);
                file.size = entry.header.unc_size();
            }
            outputs.keep(i, std::move(out));
            manifest->write(text_bytes(encode_manifest_element({file.filename, file.header.name_hash, file.header.tkid_hash,
                                                                file.offset, file.f_extradata, entry.compressed(),
                                                                entry.header.cmp_size(), std::nullopt, std::nullopt},
                                                               i == 0)));
            if (on_file) on_file(file);
            ++i;
        });
        if (i != count) throw error(error_kind::io, source.name() + ": the package changed while it was unpacked");
        if (progress && count > 0) {
            state.entries_done = count;
            state.offset = source.size();
            progress(state);
        }
        manifest->write(text_bytes(encode_manifest_tail(count == 0)));
        outputs.keep(count, std::move(manifest));
        outputs.replace_all();
        return count;
    } catch (...) {
        // The folder made here is removed (only when empty), unless its name
        // now names something else.
        bool ours = true;
        try {
            if (opened) opened->verify();
        } catch (const error&) {
            ours = false;
        }
        if (!folder_existed && ours) std::filesystem::remove(folder, ec);
        throw;
    }
}

}  // namespace zorva
