// A package taken apart into a folder: one file per entry, named by its name
// hash and type ("0x00001234.g1t"), and manifest.json for what a name cannot
// keep (metadata bytes, offsets, a second entry of the same name).
#include "../files/file_system.hpp"
#include "zorva_mod_lib/dataset.hpp"

#include <algorithm>
#include <memory>
#include <unordered_set>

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

error cut_short(const byte_source& source, const package_entry_info& entry, std::uint64_t present) {
    return error(error_kind::damaged_file, source.name() + ": entry at offset " + std::to_string(entry.offset) +
                 ": cut short by the end of the file (" + std::to_string(present) + " of " +
                 std::to_string(entry.header.unc_size()) + " content bytes)");
}

// A stored entry's content copied to `out` through `piece`, without holding
// the content: the same bytes read_fdata_entry gives, and the same refusals.
// Returns the entry's metadata bytes.
bytes copy_stored_entry(const byte_source& source, const package_entry_info& entry, byte_sink& out, bytes& piece) {
    const idrk_header& header = entry.header;
    const std::uint64_t cmp_size = header.cmp_size();
    if (cmp_size > header.entry_size || header.entry_size - cmp_size < idrk_header_size)
        throw error(error_kind::damaged_file, source.name() + ": entry at offset " + std::to_string(entry.offset) +
                    ": entry_size " + std::to_string(header.entry_size) + " is less than cmp_size " +
                    std::to_string(cmp_size) + " + 48, so the metadata length would be negative");
    const std::uint64_t size = source.size();
    const std::uint64_t metadata_at = entry.offset + idrk_header_size;  // the walker read the whole header
    const std::uint64_t metadata_size = entry.metadata_size();
    const std::uint64_t content_size = header.unc_size();
    if (metadata_size > size - metadata_at) throw cut_short(source, entry, 0);
    const std::uint64_t content_at = metadata_at + metadata_size;
    if (content_size > size - content_at) throw cut_short(source, entry, size - content_at);

    bytes metadata(static_cast<std::size_t>(metadata_size));
    if (source.read_at(metadata_at, metadata) != metadata.size()) throw cut_short(source, entry, 0);
    for (std::uint64_t done = 0; done < content_size;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), content_size - done));
        const std::size_t got = source.read_at(content_at + done, std::span<std::uint8_t>(piece.data(), want));
        if (got == 0) throw cut_short(source, entry, done);
        out.write(byte_view(piece.data(), got));
        done += got;
    }
    return metadata;
}

}  // namespace

std::vector<unpacked_file> unpack_package(const std::filesystem::path& package, const std::filesystem::path& folder,
                                          bool overwrite, const std::function<void(const unpack_progress&)>& progress) {
    const files::file_source source(package);
    {
        std::array<std::uint8_t, 4> magic{};
        if (source.read_at(0, magic) != magic.size() || !std::equal(magic.begin(), magic.end(), fdata_magic.begin()))
            throw error(error_kind::damaged_file, source.name() + ": not a package (it does not begin with \"PDRK\")");
    }
    std::vector<package_entry_info> entries;
    walk_package(source, [&](const package_entry_info& entry) { entries.push_back(entry); });

    // Names first, so that nothing is written when one is taken.
    std::vector<std::string> names;
    std::unordered_set<std::string> used;
    for (const auto& entry : entries) {
        const std::string base = make_fdata_entry_filename(entry.header.name_hash, entry.header.tkid_hash);
        std::string name = base;
        for (unsigned copy = 1; used.contains(name); ++copy)
            name = "0x" + format_hash_hex(entry.header.name_hash) + "." + std::to_string(copy) + "." +
                   find_tkid_extension(entry.header.tkid_hash);
        if (!is_plain_entry_name(name))
            throw error(error_kind::damaged_file, source.name() + ": entry at offset " + std::to_string(entry.offset) + ": the name \"" + name +
                        "\" is not a plain file name");
        used.insert(name);
        names.push_back(std::move(name));
    }

    std::error_code ec;
    const bool folder_existed = std::filesystem::exists(folder, ec);
    std::filesystem::create_directories(folder, ec);
    if (ec || !std::filesystem::is_directory(folder, ec))
        throw error(error_kind::io, utf8_name(folder) + ": cannot create the folder" + (ec ? ": " + ec.message() : ""));
    if (!overwrite) {
        for (const auto& name : names) {
            if (std::filesystem::exists(folder / name, ec))
                throw error(error_kind::already_exists, utf8_name(folder / name) + ": already exists; nothing was written");
        }
        if (std::filesystem::exists(folder / manifest_filename, ec))
            throw error(error_kind::already_exists, utf8_name(folder / manifest_filename) + ": already exists; nothing was written");
    }

    // Every file goes to a temporary file of its own, unflushed; once all are
    // written they are flushed together and only then take their names. A
    // run that fails removes its temporary files (and the folder it made),
    // and leaves every file it would have replaced as it was.
    std::vector<std::unique_ptr<files::atomic_file>> outputs;
    {
        std::vector<std::filesystem::path> targets;
        for (const auto& name : names) targets.push_back(path_from_utf8(name));
        targets.push_back(path_from_utf8(manifest_filename));
        files::remove_stale_temporaries_in(folder, targets);
    }
    try {
        std::vector<unpacked_file> written;
        // The manifest is written as the entries are: its "files" one element
        // per line, never held whole.
        auto manifest = std::make_unique<files::atomic_file>(folder / manifest_filename, std::filesystem::path(), true);
        manifest->write(text_bytes("{\n  \"package\": " + nlohmann::json(utf8_name(package.filename())).dump() +
                                   ",\n  \"files\": ["));
        unpack_progress state;
        state.entries_total = entries.size();
        state.package_size = source.size();
        // Stored contents stream through one reused piece of at most 1 MiB.
        std::uint64_t largest_stored = 0;
        for (const auto& entry : entries)
            if (!entry.compressed()) largest_stored = std::max(largest_stored, entry.header.unc_size());
        bytes piece(static_cast<std::size_t>(std::min<std::uint64_t>(largest_stored, copy_piece_size)));
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const auto& entry = entries[i];
            auto out = std::make_unique<files::atomic_file>(folder / names[i], std::filesystem::path(), true);
            unpacked_file file;
            file.filename = names[i];
            file.offset = entry.offset;
            file.header = entry.header;
            if (entry.compressed()) {
                fdata_file content = read_fdata_entry(source, entry.offset, files::advise_huge_pages);
                // The reader gives what is there of an entry cut short by the end of
                // the file; a file written from it would silently lack its end.
                if (content.f_metadata.size() != entry.metadata_size() || content.unc_data.size() != entry.header.unc_size())
                    throw cut_short(source, entry, content.unc_data.size());
                out->write(content.unc_data);
                file.size = content.unc_data.size();
                file.f_extradata = std::move(content.f_metadata);
            } else {
                file.f_extradata = copy_stored_entry(source, entry, *out, piece);
                file.size = entry.header.unc_size();
            }
            out->commit();
            outputs.push_back(std::move(out));
            const nlohmann::ordered_json element = {{"file", file.filename},
                                                    {"name_hash", file.header.name_hash},
                                                    {"tkid_hash", file.header.tkid_hash},
                                                    {"offset", file.offset},
                                                    {"f_extradata", encode_base64(file.f_extradata)},
                                                    {"compressed", entry.compressed()},
                                                    {"stored_size", entry.header.cmp_size()}};
            manifest->write(text_bytes((i == 0 ? "\n    " : ",\n    ") + element.dump()));
            written.push_back(std::move(file));

            if (progress) {
                state.entries_done = i + 1;
                state.offset = std::min(source.size(), i + 1 < entries.size() ? entries[i + 1].offset : source.size());
                progress(state);
            }
        }
        manifest->write(text_bytes(entries.empty() ? "]\n}\n" : "\n  ]\n}\n"));
        manifest->commit();
        outputs.push_back(std::move(manifest));

        files::sync_committed(outputs);
        for (auto& out : outputs) out->replace();
        files::sync_folder_of(folder / manifest_filename);
        return written;
    } catch (...) {
        outputs.clear();  // removes the temporary files
        if (!folder_existed) std::filesystem::remove(folder, ec);  // only when empty
        throw;
    }
}

}  // namespace zorva
