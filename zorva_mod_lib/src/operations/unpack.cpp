// A package taken apart into a folder: one file per entry, named by its name
// hash and type ("0x00001234.g1t"), and manifest.json for what a name cannot
// keep (metadata bytes, offsets, a second entry of the same name).
#include "../files/file_system.hpp"
#include "zorva_mod_lib/dataset.hpp"

#include <algorithm>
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

void write_whole(const std::filesystem::path& target, byte_view data) {
    files::atomic_file out(target);
    out.write(data);
    out.replace();
}

bytes text_bytes(const std::string& text) { return bytes(text.begin(), text.end()); }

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

    std::vector<unpacked_file> written;
    nlohmann::ordered_json manifest = {{"package", utf8_name(package.filename())}, {"files", nlohmann::ordered_json::array()}};
    unpack_progress state;
    state.entries_total = entries.size();
    state.package_size = source.size();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& entry = entries[i];
        fdata_file content = read_fdata_entry(source, entry.offset);
        // The reader gives what is there of an entry cut short by the end of
        // the file; a file written from it would silently lack its end.
        if (content.f_metadata.size() != entry.metadata_size() || content.unc_data.size() != entry.header.unc_size())
            throw error(error_kind::damaged_file, source.name() + ": entry at offset " + std::to_string(entry.offset) +
                        ": cut short by the end of the file (" + std::to_string(content.unc_data.size()) + " of " +
                        std::to_string(entry.header.unc_size()) + " content bytes)");
        write_whole(folder / names[i], content.unc_data);

        unpacked_file file;
        file.filename = names[i];
        file.offset = entry.offset;
        file.header = entry.header;
        file.size = content.unc_data.size();
        file.f_extradata = std::move(content.f_metadata);
        manifest["files"].push_back({{"file", file.filename},
                                     {"name_hash", file.header.name_hash},
                                     {"tkid_hash", file.header.tkid_hash},
                                     {"offset", file.offset},
                                     {"f_extradata", encode_base64(file.f_extradata)},
                                     {"compressed", entry.compressed()},
                                     {"stored_size", entry.header.cmp_size()}});
        written.push_back(std::move(file));

        if (progress) {
            state.entries_done = i + 1;
            state.offset = std::min(source.size(), i + 1 < entries.size() ? entries[i + 1].offset : source.size());
            progress(state);
        }
    }
    write_whole(folder / manifest_filename, text_bytes(manifest.dump(2) + "\n"));
    return written;
}

}  // namespace zorva
