// A package taken apart into a folder of files plus manifest.json, and a
// folder of files built into a package with its description. File names in
// the folder say each file's name hash and type ("0x00001234.g1t"); the
// manifest keeps what a name cannot (metadata bytes, a second entry of the
// same name).
#include "coding.hpp"
#include "file_system.hpp"
#include "format.hpp"
#include "internal.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace zorva {
namespace {

// Converts in both directions between a package and a folder of plain files. Unpacking collects
// the package's entries, settles every output name, then writes the contents one by one and a
// manifest at the end. Packing lists the folder, settles each file's hashes and string size from
// the manifest, the file name and a data set's archive index in that order, then builds the
// package and a JSON description of it. The manifest joins the two directions: packing reads back
// the "file", "name_hash", "tkid_hash" and "f_extradata" that unpacking wrote.
constexpr std::uint64_t u32_max = 0xffffffffu;

std::string utf8_of(const std::filesystem::path& path) {
    const auto text = path.u8string();
    return std::string(text.begin(), text.end());
}

// The char8_t string marks the bytes as UTF-8; a path made from a plain char string would be read
// in the platform's own narrow encoding, which on Windows need not be UTF-8.
std::filesystem::path path_of_utf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string hex(std::uint32_t value) { return "0x" + format_hash_hex(value); }

// A name the entry reader derives is "0x", hex digits, dots and the letters
// and digits of an extension: never a separator or a parent folder, so it
// always names a file inside the folder. Checked all the same.
bool is_plain_entry_name(std::string_view name) {
    // Dots are allowed characters, so "." and ".." would pass the test below and need a refusal of
    // their own.
    if (name.empty() || name == "." || name == "..") return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '_';
    });
}

// A description's name: one plain file name, valid on every platform.
void check_description_name(const std::string& name) {
    static constexpr std::string_view refused = "/\\:*?\"<>|";
    // The cast matters where char is signed: a UTF-8 byte from 0x80 up would be negative there,
    // count as a control character and make every non-ASCII name fail.
    const bool bad_char = std::any_of(name.begin(), name.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || refused.find(c) != std::string_view::npos;
    });
    // The empty test stands first because front() and back() are undefined on an empty string.
    // Refusing a leading dot covers "." and ".." too.
    if (name.empty() || name.front() == '.' || name.back() == ' ' || bad_char)
        throw error("description name \"" + name +
                    "\": expected a plain file name (no folder, not starting with \".\", none of / \\ : * ? \" < > |)");
}

// replace() is reached only when write() did not throw, so a failed write never gets as far as
// taking the target's name.
void write_whole(const std::filesystem::path& target, byte_view data) {
    atomic_file out(target);
    out.write(data);
    out.replace();
}

bytes text_bytes(const std::string& text) { return bytes(text.begin(), text.end()); }

// The archive index of a data set: root.rdb.original where it exists (the
// game's own entries), else root.rdb.
std::filesystem::path archive_index_of(const std::filesystem::path& dataset) {
    // The result is never empty: with neither file present it is still the path of root.rdb, and
    // the caller has to test that it exists. A failed existence test counts as "not there".
    auto backup = platform::join_folder(dataset, "root.rdb.original");
    std::error_code ec;
    return std::filesystem::exists(backup, ec) ? backup : platform::join_folder(dataset, "root.rdb");
}

// The same for the package index; empty when the data set has neither.
std::filesystem::path package_index_of(const std::filesystem::path& dataset) {
    std::error_code ec;
    // The order of the two names is the preference: the .original file wins when both exist.
    for (const char* name : {"root.rdx.original", "root.rdx"}) {
        auto path = platform::join_folder(dataset, name);
        if (std::filesystem::exists(path, ec)) return path;
    }
    return {};
}

// Ties a listed file to its manifest element; the context is the prefix for error messages about
// that element's fields.
struct manifest_file {
    std::string context;  // "manifest.json: files[3]"
    // Borrowed from the JSON document parsed in pack_folder, which must outlive this struct and
    // stay unmodified while it is in use.
    const json* element;
};

// A manifest field that is present and not null.
const json* field(const json& element, const char* key) {
    // Null counts as absent, so "tkid_hash": null sends pack_folder on to the file name and the
    // archive index, just as leaving the key out does.
    auto it = element.find(key);
    return it == element.end() || it->is_null() ? nullptr : &*it;
}

// An absent field gives empty bytes and is no error; a field of another type, or text the decoder
// refuses, is an error that names the field.
bytes manifest_base64(const json& element, const char* key, const std::string& context) {
    const json* value = field(element, key);
    if (!value) return {};
    if (!value->is_string()) throw error(context + "." + key + ": expected a Base64 string, found " + detail::describe_json_value(*value));
    try {
        return decode_base64_lenient(value->get_ref<const std::string&>());
    } catch (const error& e) {
        throw error(context + "." + key + ": " + e.what());
    }
}

}  // namespace

// Works in passes: check the magic, collect the entries, settle the names, check the folder, then
// write. One entry's content is in memory at a time; the returned list, in package order, keeps
// only names, headers, sizes and metadata.
std::vector<unpacked_file> unpack_package(const std::filesystem::path& package, const std::filesystem::path& folder,
                                          bool overwrite, const std::function<void(const unpack_progress&)>& progress) {
    const file_source source(package);
    {
        std::array<std::uint8_t, 4> magic{};
        // A file shorter than four bytes gives a short read and is refused here as well. Only the
        // first four bytes of the magic are compared.
        if (source.read_at(0, magic) != magic.size() || !std::equal(magic.begin(), magic.end(), fdata_magic.begin()))
            throw error(source.name() + ": not a package (it does not begin with \"PDRK\")");
    }
    // Collected up front because the names, the progress total and the offset of the following
    // entry are all needed before or while the contents are written.
    std::vector<package_entry_info> entries;
    walk_package(source, [&](const package_entry_info& entry) { entries.push_back(entry); });

    // Names first, so that nothing is written when one is taken.
    std::vector<std::string> names;
    std::unordered_set<std::string> used;
    for (const auto& entry : entries) {
        const std::string base = make_fdata_entry_filename(entry.header.name_hash, entry.header.tkid_hash);
        std::string name = base;
        // The plain name is tried first and the number grows until a name is free: three entries
        // with hash 0x00001234 and type g1t become "0x00001234.g1t", "0x00001234.1.g1t" and
        // "0x00001234.2.g1t".
        for (unsigned copy = 1; used.contains(name); ++copy)
            name = "0x" + format_hash_hex(entry.header.name_hash) + "." + std::to_string(copy) + "." +
                   find_tkid_extension(entry.header.tkid_hash);
        if (!is_plain_entry_name(name))
            throw error(source.name() + ": entry at offset " + std::to_string(entry.offset) + ": the name \"" + name +
                        "\" is not a plain file name");
        // Copied into the set before the move below, which leaves the string's value unspecified.
        used.insert(name);
        names.push_back(std::move(name));
    }

    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    // create_directories reports no error for a folder that already exists, so the outcome is
    // judged by ec and by what now stands there, not by its return value.
    if (ec || !std::filesystem::is_directory(folder, ec))
        throw error(platform::display_name(folder) + ": cannot create the folder" + (ec ? ": " + ec.message() : ""));
    if (!overwrite) {
        for (const auto& name : names) {
            if (std::filesystem::exists(folder / name, ec))
                throw error(platform::display_name(folder / name) + ": already exists; nothing was written");
        }
        // The manifest's name is not among the entry names, so it needs a test of its own before
        // the first write.
        if (std::filesystem::exists(folder / manifest_filename, ec))
            throw error(platform::display_name(folder / manifest_filename) + ": already exists; nothing was written");
    }

    std::vector<unpacked_file> written;
    // The ordered JSON type keeps keys as inserted, so "package" comes before "files". The
    // explicit array() makes an entry-less package give an empty list rather than null.
    nlohmann::ordered_json manifest = {{"package", utf8_of(package.filename())}, {"files", nlohmann::ordered_json::array()}};
    unpack_progress state;
    state.entries_total = entries.size();
    state.package_size = source.size();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& entry = entries[i];
        fdata_file content = read_fdata_entry(source, entry.offset);
        // The reader gives what is there of an entry cut short by the end of
        // the file; a file written from it would silently lack its end.
        if (content.f_metadata.size() != entry.metadata_size() || content.unc_data.size() != entry.header.third_size)
            throw error(source.name() + ": entry at offset " + std::to_string(entry.offset) +
                        ": cut short by the end of the file (" + std::to_string(content.unc_data.size()) + " of " +
                        std::to_string(entry.header.third_size) + " content bytes)");
        // Reached only after the size check above, so an entry that was cut short never produces a
        // file.
        write_whole(folder / names[i], content.unc_data);

        unpacked_file file;
        file.filename = names[i];
        file.offset = entry.offset;
        file.header = entry.header;
        file.size = content.unc_data.size();
        file.f_extradata = std::move(content.f_metadata);
        // The metadata is encoded from the result object because content.f_metadata has just been
        // moved from. No "string_size" is written, so pack_folder takes it from the archive index,
        // or uses 0, unless someone adds the field by hand.
        manifest["files"].push_back({{"file", file.filename},
                                     {"name_hash", file.header.name_hash},
                                     {"tkid_hash", file.header.tkid_hash},
                                     {"offset", file.offset},
                                     {"f_extradata", encode_base64(file.f_extradata)}});
        // Comes after the manifest element, which still reads this object's fields.
        written.push_back(std::move(file));

        if (progress) {
            state.entries_done = i + 1;
            // The offset reported is where the next entry starts, or the package's size after the
            // last one: with three entries, the final call says 3 done at the full size. A package
            // without entries makes no call.
            state.offset = std::min(source.size(), i + 1 < entries.size() ? entries[i + 1].offset : source.size());
            progress(state);
        }
    }
    // Written last, so it is not there yet when an entry fails in a folder that had none before.
    write_whole(folder / manifest_filename, text_bytes(manifest.dump(2) + "\n"));
    return written;
}

// Goes over the files twice: sizes first, then contents. Only one file's content is loaded at a
// time, but it exists twice for a moment, as read and inside the entry built from it.
void write_package(byte_sink& out, std::span<const package_input> files) {
    // The total size goes into the header, so every size is known first.
    std::vector<std::uint64_t> sizes;
    std::uint64_t total = layout::fdata_header_size;
    for (const auto& file : files) {
        std::error_code ec;
        const std::uint64_t size = std::filesystem::file_size(file.content, ec);
        if (ec) throw error(platform::display_name(file.content) + ": cannot read its size: " + ec.message());
        sizes.push_back(size);
        // Each entry costs its 48-byte header and metadata besides the content: 12 metadata bytes
        // and 100 content bytes take the total from 16 to 176.
        const std::uint64_t entry = idrk_header_size + file.metadata.f_extradata.size();
        // total stays at most u32_max, so the sum cannot wrap once each part is below it.
        if (size > u32_max || entry > u32_max || total + entry + size > u32_max)
            throw error(platform::display_name(file.content) + ": the package cannot hold it: its total size would " +
                        "exceed 4294967295 bytes");
        total += entry + size;
    }
    // The empty package's header states a total of 16; the field at offset 12 is overwritten with
    // the real total, which the loop above has kept within 32 bits.
    bytes header = create_empty_fdata();
    encode_u32(header.data() + 12, static_cast<std::uint32_t>(total));
    out.write(header);
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto name = platform::display_name(files[i].content);
        const bytes content = platform::read_file_bytes(files[i].content);
        // The header with the total is already out, so a file that grew or shrank since the first
        // pass would make it wrong. The length is compared because the total depends on nothing
        // else in the content.
        if (content.size() != sizes[i]) throw error(name + ": changed while the package was being built");
        out.write(detail::create_fdata_idrk_named(content, files[i].metadata, name));
    }
}

// Runs in stages: list the folder, read the manifest, settle each file's metadata, check names and
// conflicts, then write. The checks come before the output files are opened, and a problem with
// any one file stops the whole pack.
pack_result pack_folder(const pack_options& options) {
    const auto& folder = options.folder;
    const std::string folder_name = platform::display_name(folder);
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) throw error(folder_name + ": not a folder");

    // The files directly in the folder, by UTF-8 name.
    std::map<std::string, std::filesystem::path> present;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) throw error(folder_name + ": cannot list the folder: " + ec.message());
    for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) throw error(folder_name + ": cannot list the folder: " + ec.message());
        const std::string name = utf8_of(it->path().filename());
        // Skipped before the tests on the kind of entry, since the manifest describes the package
        // and is not part of it.
        if (name == manifest_filename) continue;
        if (it->is_directory(ec))
            throw error(platform::display_name(it->path()) + ": a folder; a package holds only the files directly in " +
                        folder_name);
        // Both tests follow links, so a link to a regular file is packed as that file, while a
        // dangling link ends here.
        if (!it->is_regular_file(ec)) throw error(platform::display_name(it->path()) + ": not a regular file");
        present.emplace(name, it->path());
    }
    // An increment that fails turns the iterator into the end iterator and leaves the loop just as
    // a finished listing does; only ec tells the two apart.
    if (ec) throw error(folder_name + ": cannot list the folder: " + ec.message());

    // The manifest's elements by file name, and the order of the files.
    json manifest;
    // Its values point into the manifest document above, which therefore must not be changed or
    // reassigned once this map is being filled.
    std::unordered_map<std::string, manifest_file> described;
    std::vector<std::string> order;
    const auto manifest_path = folder / manifest_filename;
    const std::string manifest_name = platform::display_name(manifest_path);
    // The manifest is optional; without it each file's name has to yield the name hash.
    if (std::filesystem::exists(manifest_path, ec)) {
        try {
            manifest = json::parse(decode_text_to_utf8(platform::read_file_bytes(manifest_path)));
        } catch (const json::exception& e) {
            throw error(manifest_name + ": not valid JSON: " + e.what());
        } catch (const error& e) {
            throw error(manifest_name + ": " + e.what());
        }
        // A manifest that exists must have the array: a missing or null "files" is an error, not
        // an empty list.
        const json* files = manifest.is_object() ? field(manifest, "files") : nullptr;
        if (!files || !files->is_array()) throw error(manifest_name + ": \"files\": expected an array of objects");
        for (std::size_t i = 0; i < files->size(); ++i) {
            const json& element = (*files)[i];
            const std::string context = manifest_name + ": files[" + std::to_string(i) + "]";
            const json* file = element.is_object() ? field(element, "file") : nullptr;
            if (!file || !file->is_string()) throw error(context + ".file: expected the file's name");
            const std::string& name = file->get_ref<const std::string&>();
            // Only names found by the listing are accepted, so a manifest cannot bring in a file
            // from another folder, and present.at() further down always finds its key.
            if (!present.contains(name)) throw error(context + ".file: " + name + " is not in " + folder_name);
            if (!described.emplace(name, manifest_file{context, &element}).second)
                throw error(context + ".file: " + name + " is listed twice");
            order.push_back(name);
        }
    }
    for (const auto& [name, path] : present) {
        // Unlisted files follow the manifest's in the map's sorted order, so the result does not
        // depend on how the system lists a folder: a manifest naming b, a beside files d and c
        // gives b, a, c, d.
        if (!described.contains(name)) order.push_back(name);
    }
    if (order.empty()) throw error(folder_name + ": holds no file to pack");

    // Each file's metadata: what the manifest and the name tell, then the
    // archive index for what they leave open.
    struct pending {
        std::string name;
        // Filled in two passes; after the second, the name hash, type hash and string size are all
        // set, and the description below dereferences them without a test.
        file_metadata metadata;
        std::string extension;  // for the message when the type stays open
        // Type hashes the extension may stand for. A single one is taken at once; none or several
        // set need_type.
        std::vector<std::uint32_t> candidates;
        bool need_type = false;
        bool need_string_size = false;
    };
    std::vector<pending> planned;
    bool ask_index = false;
    for (const auto& name : order) {
        pending p;
        p.name = name;
        const std::string where = platform::display_name(present.at(name));
        const auto found = described.find(name);
        const json* element = found != described.end() ? found->second.element : nullptr;
        const std::string context = found != described.end() ? found->second.context : std::string();
        const auto parsed = parse_entry_file_name(name);

        // The manifest takes precedence over the file name, so a renamed file keeps its hash as
        // long as its element lists the new name.
        if (const json* value = element ? field(*element, "name_hash") : nullptr) {
            p.metadata.name_hash = to_field_value(*value, u32_max, context + ".name_hash");
        } else if (parsed) {
            p.metadata.name_hash = parsed->name_hash;
        } else {
            throw error(where + ": cannot tell its name hash: the name is not \"0x\", eight hex digits, \".\" and an "
                        "extension (as in 0x00001234.g1t), and manifest.json gives none");
        }
        if (const json* value = element ? field(*element, "tkid_hash") : nullptr) {
            p.metadata.tkid_hash = to_field_value(*value, u32_max, context + ".tkid_hash");
        } else {
            // The last dot counts when the name does not parse as an entry name: "armor.v2.g1t"
            // has the extension "g1t", and a name without a dot has an empty one.
            const auto dot = name.rfind('.');
            p.extension = parsed ? parsed->extension : dot == std::string::npos ? std::string() : name.substr(dot + 1);
            p.candidates = find_tkid_hashes(p.extension);
            if (p.candidates.size() == 1)
                p.metadata.tkid_hash = p.candidates.front();
            else
                p.need_type = true;
        }
        if (const json* value = element ? field(*element, "string_size") : nullptr)
            p.metadata.string_size = to_field_value(*value, UINT64_MAX, context + ".string_size");
        else
            p.need_string_size = true;
        if (element) {
            p.metadata.f_extradata = manifest_base64(*element, "f_extradata", context);
            p.metadata.r_extradata = manifest_base64(*element, "r_extradata", context);
        }
        // An open type has to be settled, whereas an open string size is only looked up when a
        // data set is given and otherwise becomes 0.
        ask_index = ask_index || p.need_type || (p.need_string_size && options.dataset);
        planned.push_back(std::move(p));
    }

    // The archive index's entries for the name hashes still open.
    std::unordered_map<std::uint32_t, idrk_header> indexed;
    std::filesystem::path index_path;
    if (ask_index && options.dataset) {
        std::unordered_set<std::uint32_t> wanted;
        // The hashes of all planned files go in, even settled ones; the need_ flags decide later
        // which fields are taken from the index. The narrowing loses nothing, as each hash was
        // held to 32 bits when it was set.
        for (const auto& p : planned) wanted.insert(static_cast<std::uint32_t>(p.metadata.name_hash->get<std::uint64_t>()));
        index_path = archive_index_of(*options.dataset);
        if (!std::filesystem::exists(index_path, ec))
            throw error(platform::display_name(*options.dataset) + ": no archive index (root.rdb or root.rdb.original) " +
                        "to ask for type hashes and string sizes");
        const file_source index(index_path);
        walk_archive_index(index, [&](const archive_index_entry& entry) {
            // The first index entry for a name hash is kept; try_emplace ignores later ones.
            if (wanted.contains(entry.header.name_hash)) indexed.try_emplace(entry.header.name_hash, entry.header);
        });
    }
    for (auto& p : planned) {
        const auto name_hash = static_cast<std::uint32_t>(p.metadata.name_hash->get<std::uint64_t>());
        // When the index was not asked the map is empty, so every file takes the "not found"
        // branches below.
        const auto entry = indexed.find(name_hash);
        if (p.need_type) {
            if (entry != indexed.end()) {
                p.metadata.tkid_hash = entry->second.tkid_hash;
            } else {
                std::string why;
                if (p.candidates.empty()) {
                    why = "the extension \"" + p.extension + "\" is not in the type table";
                } else {
                    why = "the extension \"" + p.extension + "\" stands for " + std::to_string(p.candidates.size()) +
                          " type hashes (";
                    for (std::size_t i = 0; i < p.candidates.size(); ++i) why += (i ? ", " : "") + hex(p.candidates[i]);
                    why += ")";
                }
                // index_path is set whenever a data set was given here, because an open type alone
                // is enough to have the index opened.
                const std::string asked =
                    options.dataset ? ", and the archive index " + platform::display_name(index_path) +
                                          " has no entry for name hash " + hex(name_hash)
                                    : ", and no data set was given whose archive index could tell";
                throw error(platform::display_name(present.at(p.name)) + ": cannot tell its type hash: " + why + asked +
                            " (manifest.json can give it as tkid_hash)");
            }
        }
        // The string size goes only into the description; the package entry's own size fields are
        // built from the content's length.
        if (p.need_string_size)
            p.metadata.string_size = entry != indexed.end() ? entry->second.second_size : std::uint64_t{0};
    }

    // Where it goes, and what stands in the way.
    const std::filesystem::path target = options.dataset.value_or(std::filesystem::path());
    std::string name = options.name;
    if (name.empty()) {
        // Made absolute so that "." has a name to offer: inside /mods/armor it normalizes to
        // "/mods/armor/", which has no file name, and the parent path then gives "armor". A root
        // folder yields an empty name, which the check below refuses.
        auto absolute = std::filesystem::absolute(folder, ec).lexically_normal();
        if (!absolute.has_filename()) absolute = absolute.parent_path();
        name = utf8_of(absolute.filename());
    }
    // Applies to a derived name too, since a folder may be called something a description may not,
    // such as ".mods".
    check_description_name(name);
    pack_result result;
    // read_fdata_for_rbd_insertion finds the package again by passing the description's fdata_hash
    // to this same naming function, so the file name has to follow from the hash alone.
    result.package = platform::join_folder(target, make_fdata_filename(options.fdata_hash));
    result.description = platform::join_folder(target, path_of_utf8(name + ".zorvamod.json"));

    // This check holds even with overwrite set, which only permits replacing the two output files.
    // Without a package index there is nothing to compare.
    if (const auto rdx = package_index_of(target); !rdx.empty()) {
        const bytes records = platform::read_file_bytes(rdx);
        // The condition keeps each read inside a whole record; a tail shorter than one record is
        // not looked at.
        for (std::size_t at = 0; at + layout::rdx_record_size <= records.size(); at += layout::rdx_record_size) {
            if (decode_u32(records.data() + at + 4) == options.fdata_hash)
                throw error(platform::display_name(rdx) + ": already holds package hash " + hex(options.fdata_hash) +
                            " (package number " + std::to_string(decode_i16(records.data() + at)) +
                            "); a mod's package needs a hash of its own");
        }
    }
    if (!options.overwrite) {
        // Both outputs are tested before either is opened, so a leftover description alone also
        // stops the run.
        for (const auto* path : {&result.package, &result.description}) {
            if (std::filesystem::exists(*path, ec))
                throw error(platform::display_name(*path) + ": already exists; nothing was written");
        }
    }

    // The package, then its description, each complete on disk before either
    // replaces anything; the description last, so that it never names a
    // package that is not there.
    std::vector<package_input> inputs;
    nlohmann::ordered_json description = {{"fdata_hash", options.fdata_hash}, {"files", nlohmann::ordered_json::array()}};
    for (auto& p : planned) {
        // The metadata is copied here because write_package still needs it after the original is
        // moved into the result below.
        inputs.push_back({present.at(p.name), p.metadata});
        description["files"].push_back({{"name_hash", *p.metadata.name_hash},
                                        {"tkid_hash", *p.metadata.tkid_hash},
                                        {"string_size", *p.metadata.string_size},
                                        {"f_extradata", encode_base64(p.metadata.f_extradata)},
                                        {"r_extradata", encode_base64(p.metadata.r_extradata)}});
        result.files.push_back(p.name);
        // Names and metadata are parallel lists: the same index means the same file, in package
        // order.
        result.metadata.push_back(std::move(p.metadata));
    }
    atomic_file package_out(result.package);
    // May still throw, for instance when a file changed size meanwhile; no replace() has run by
    // then, so neither target has been given its new version.
    write_package(package_out, inputs);
    atomic_file description_out(result.description);
    description_out.write(text_bytes(description.dump(2) + "\n"));
    package_out.commit();
    description_out.commit();
    package_out.replace();
    description_out.replace();
    return result;
}

}  // namespace zorva
