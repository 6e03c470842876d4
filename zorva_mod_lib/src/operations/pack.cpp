// A folder of files built into a package with its description. File names in
// the folder say each file's name hash and type ("0x00001234.g1t");
// manifest.json, where unpacking left one, keeps what a name cannot
// (metadata bytes, the order of the entries).
#include "../files/file_system.hpp"
#include "../formats/internal.hpp"
#include "../coding/matching_sink.hpp"
#include "zorva_mod_lib/dataset.hpp"
#include "zorva_mod_lib/mod_maker.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace zorva {
namespace {

// A description's name: one plain file name, valid on every platform.
void check_description_name(const std::string& name) {
    // A control character (a line end, ESC, DEL, U+009B) in a file's name
    // would reach every listing and terminal that shows it: a name made here
    // holds none.
    if (const auto control = find_control_character(name))
        throw error(error_kind::usage, "description name \"" + shown_text(name) + "\": holds the control character " +
                                           control->second + " at byte " + std::to_string(control->first + 1) +
                                           "; expected a name without control characters");
    static constexpr std::string_view refused = "/\\:*?\"<>|";
    const bool bad_char = std::any_of(name.begin(), name.end(), [](char c) { return refused.find(c) != std::string_view::npos; });
    if (name.empty() || name.front() == '.' || name.back() == ' ' || bad_char)
        throw error(error_kind::usage, "description name \"" + name +
                    "\": expected a plain file name (no folder, not starting with \".\", none of / \\ : * ? \" < > |)",
                    {}, "give --name a plain file name, as in --name my_mod");
}

bytes text_bytes(const std::string& text) { return bytes(text.begin(), text.end()); }

// Names for a message: the first eight, and how many more.
std::string name_list(const std::vector<std::string>& names) {
    constexpr std::size_t shown = 8;
    std::string text;
    for (std::size_t i = 0; i < names.size() && i < shown; ++i) text += (i ? ", " : "") + shown_text(names[i]);
    if (names.size() > shown) text += " and " + std::to_string(names.size() - shown) + " more";
    return text;
}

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

// Whether `name` matches `glob`, where "*" stands for any run of characters
// (none too) and "?" for one; every other character stands for itself. A
// match of the whole name, letter case counted.
bool matches_glob(std::string_view glob, std::string_view name) {
    std::size_t g = 0, n = 0;
    // Where the last "*" stood, and the name position it has taken up to:
    // on a mismatch the star takes one character more.
    std::size_t star = std::string_view::npos, taken = 0;
    while (n < name.size()) {
        if (g < glob.size() && (glob[g] == '?' || glob[g] == name[n])) {
            ++g;
            ++n;
        } else if (g < glob.size() && glob[g] == '*') {
            star = g++;
            taken = n;
        } else if (star != std::string_view::npos) {
            g = star + 1;
            n = ++taken;
        } else {
            return false;
        }
    }
    while (g < glob.size() && glob[g] == '*') ++g;
    return g == glob.size();
}

// The files directly in the folder that go into the package, by UTF-8 name
// (manifest.json aside). Hidden files (a name starting with ".": a system's
// or an editor's) and files an exclude glob matches are left out. A symbolic
// link that leads outside the folder is refused unless `follow_symlinks`:
// pack reads only what the folder holds.
//
// `opening` receives, for each file listed and for manifest.json, how it is
// opened when it is read. Without `follow_symlinks` that is the file looked
// at here and no other: a regular file is opened without following a link
// (a link that took its name since is refused), and a link that leads
// inside the folder is resolved here, once, and must still lead to the file
// it led to then. What the listing saw is checked on the file opened, so a
// name swapped for a link to a file outside between the two never has the
// outside file read.
std::map<std::string, std::filesystem::path> list_folder_files(const std::filesystem::path& folder,
                                                               std::span<const std::string> exclude, bool follow_symlinks,
                                                               std::map<std::string, files::expected_file>& opening) {
    const std::string folder_name = shown_name(folder);
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec))
        throw error(error_kind::usage, folder_name + ": not a folder", std::filesystem::exists(folder, ec) ? folder : std::filesystem::path(),
                    "give pack the folder that holds the files to pack");
    std::map<std::string, std::filesystem::path> present;
    std::vector<std::string> leading_out;
    files::for_each_in_folder(folder, [&](const std::filesystem::directory_entry& entry) {
        const std::string name = utf8_name(entry.path().filename());
        if (name.starts_with('.')) return;
        if (name != manifest_filename &&
            std::any_of(exclude.begin(), exclude.end(), [&](const std::string& glob) { return matches_glob(glob, name); }))
            return;
        const files::file_facts named = files::facts_of(entry.path(), files::final_link::refuse);
        files::file_kind kind = named.kind;
        files::expected_file how{files::final_link::refuse, named.identity};
        if (named.kind == files::file_kind::symbolic_link && follow_symlinks) {
            // Asked for: what the link leads to when it is read.
            kind = files::facts_of(entry.path(), files::final_link::follow).kind;
            how = {files::final_link::follow, std::nullopt};
        } else if (named.kind == files::file_kind::symbolic_link) {
            std::filesystem::path resolved;
            if (files::link_leads_outside(entry.path(), folder, &resolved)) {
                leading_out.push_back(name);
                return;
            }
            // The target as it was resolved, no link left in its path.
            const files::file_facts target = files::facts_of(resolved, files::final_link::refuse);
            kind = target.kind;
            how = {files::final_link::follow, target.identity};
        }
        if (name == manifest_filename) {
            if (kind != files::file_kind::missing) opening.emplace(name, how);
            return;
        }
        if (kind == files::file_kind::folder)
            throw error(error_kind::usage, utf8_name(entry.path()) + ": a folder; a package holds only the files directly in " +
                        folder_name, {}, "move the folder out of " + folder_name + ", or leave it out with --exclude '" +
                        name + "'");
        if (kind != files::file_kind::regular)
            throw error(error_kind::io, utf8_name(entry.path()) + ": not a regular file", entry.path(),
                        "move it out of " + folder_name + ", or leave it out with --exclude '" + name + "'");
        present.emplace(name, entry.path());
        opening.emplace(name, how);
    });
    if (!leading_out.empty()) {
        std::sort(leading_out.begin(), leading_out.end());
        const std::string names = name_list(leading_out);
        throw error(error_kind::usage, folder_name + ": " + (leading_out.size() == 1 ? "a symbolic link leads" : "symbolic links lead") +
                    " outside the folder (" + names + "); pack reads only what the folder holds", {},
                    "copy the file in, or pass --follow-symlinks to pack what the link points at");
    }
    return present;
}

// The order of the files: those manifest.json names first, in its order, then
// the others by name; and the manifest's element for each file it names.
struct folder_order {
    std::unordered_map<std::string, manifest_entry> described;
    std::vector<std::string> order;
};

// `opening`: how the listing says manifest.json is opened; absent when the
// listing found none.
void read_manifest(const std::filesystem::path& folder, const std::map<std::string, std::filesystem::path>& present,
                   const std::optional<files::expected_file>& opening, folder_order& result, std::vector<std::string>& warnings) {
    const std::string folder_name = utf8_name(folder);
    auto& described = result.described;
    auto& order = result.order;
    const auto manifest_path = folder / manifest_filename;
    const std::string manifest_name = shown_name(manifest_path);
    if (opening) {
        std::string text;
        try {
            text = decode_text_to_utf8(files::read_all(files::file_source(manifest_path, *opening)));
        } catch (const error& e) {
            // The reader's message names the file already: named once.
            const std::string what = e.message();
            throw error(error_kind::usage, what.starts_with(manifest_name) ? what : manifest_name + ": " + what, manifest_path,
                        "fix " + manifest_name + " (extract and unpack write it), or remove it and let the file names tell");
        }
        // A file the manifest lists and the folder no longer holds was
        // deleted on purpose (a maker keeps only the files they change):
        // left out, with a note.
        std::vector<std::string> gone;
        for (auto& entry : decode_manifest(text, manifest_name)) {
            if (!present.contains(entry.file)) {
                gone.push_back(entry.file);
                continue;
            }
            order.push_back(entry.file);
            described.emplace(entry.file, std::move(entry));
        }
        if (!gone.empty())
            warnings.push_back(manifest_name + " lists " + (gone.size() == 1 ? "a file" : std::to_string(gone.size()) + " files") +
                               " that " + folder_name + " no longer holds, left out of the package: " + name_list(gone));
    }
    for (const auto& [name, path] : present) {
        if (!described.contains(name)) order.push_back(name);
    }
    if (order.empty())
        throw error(error_kind::usage, folder_name + ": holds no file to pack", {},
                    "put the files into it (zorva_mod extract NAME_HASH --out " + folder_name + "), then pack again");

}

// Files that are neither named as a package entry (0x<name hash>.<extension>)
// nor listed by manifest.json: notes or leftovers that a package must not
// carry without a word. Refused, naming them, before anything is read.
void refuse_stray_files(const std::filesystem::path& folder, const std::map<std::string, std::filesystem::path>& present,
                        const folder_order& order) {
    std::vector<std::string> stray;
    for (const auto& [name, path] : present)
        if (!order.described.contains(name) && !parse_entry_file_name(name)) stray.push_back(name);
    if (stray.empty()) return;
    const std::string names = name_list(stray);
    throw error(error_kind::usage, shown_name(folder) + ": " + (stray.size() == 1 ? "a file is" : std::to_string(stray.size()) + " files are") +
                " not named 0x<name hash>.<extension> (as in 0x00001234.g1t) and manifest.json does not list " +
                (stray.size() == 1 ? "it" : "them") + ": " + names, stray.size() == 1 ? present.at(stray.front()) : std::filesystem::path(),
                "move " + std::string(stray.size() == 1 ? "it" : "them") + " out of the folder, or leave " +
                    (stray.size() == 1 ? "it" : "them") + " out with --exclude GLOB (as in --exclude '" +
                    (stray.front().rfind('.') != std::string::npos ? "*" + stray.front().substr(stray.front().rfind('.')) : stray.front()) + "')");
}

// Each file's metadata as the manifest and the file's name tell it; what they
// leave open is marked for the archive index.
struct pending {
    std::string name;
    file_metadata metadata;
    std::uint32_t name_hash = 0;
    std::string extension;  // for the messages when the type comes from the name
    bool type_from_name = false;  // manifest.json gives no tkid_hash
    std::vector<std::uint32_t> candidates;
    bool need_type = false;
    bool need_string_size = false;
    bool need_r_extradata = false;
    // What manifest.json says of the entry this file was unpacked from.
    bool was_compressed = false;
    std::optional<std::uint64_t> stored_size;
    bool f_extradata_known = false;  // manifest.json gives f_extradata
};

std::vector<pending> resolve_from_folder(const folder_order& folder,
                                         const std::map<std::string, std::filesystem::path>& present) {
    std::vector<pending> planned;
    for (const auto& name : folder.order) {
        pending p;
        p.name = name;
        const std::string where = shown_name(present.at(name));
        const auto found = folder.described.find(name);
        const manifest_entry* element = found != folder.described.end() ? &found->second : nullptr;
        const auto parsed = parse_entry_file_name(name);

        if (element && element->name_hash) {
            p.metadata.name_hash = *element->name_hash;
        } else if (parsed) {
            p.metadata.name_hash = parsed->name_hash;
        } else {
            throw error(error_kind::usage, where + ": cannot tell its name hash: the name is not \"0x\", eight hex digits, \".\" and an "
                        "extension (as in 0x00001234.g1t), and manifest.json gives none", present.at(name),
                        "rename the file 0x<name hash>.<extension>, or give its name_hash in manifest.json");
        }
        p.name_hash = static_cast<std::uint32_t>(*p.metadata.name_hash->unsigned_value());
        if (element && element->tkid_hash) {
            p.metadata.tkid_hash = *element->tkid_hash;
        } else {
            const auto dot = name.rfind('.');
            p.type_from_name = true;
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
        if (element && element->f_extradata) {
            p.metadata.f_extradata = *element->f_extradata;
            p.f_extradata_known = true;
        }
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
            throw error(error_kind::usage, shown_name(present.at(it->second->name)) + " and " + shown_name(present.at(p.name)) +
                        " both have name hash " + format_hash(p.name_hash) + "; a package holds one file per name hash; " +
                        "nothing was written", present.at(p.name), "move one of the two out of the folder, then pack again");
    }
    return planned;
}

struct indexed_entry {
    idrk_header header;
    std::optional<bytes> extra_data;
    std::optional<package_locator> locator;
};

// The game's entries of the files packed, as the archive index at hand
// tells them, and the data set's folder that holds their packages.
struct game_entries {
    std::filesystem::path folder;
    std::unordered_map<std::uint32_t, package_locator> located;
};

// The archive index pack asks: the given data set's, else the working
// directory's when it is a data set; empty when there is none at hand.
// Refuses a data set given without one.
std::filesystem::path find_archive_index_at_hand(const std::optional<std::filesystem::path>& dataset) {
    std::error_code ec;
    const std::filesystem::path index_path = archive_index_of(dataset.value_or(std::filesystem::path()));
    if (std::filesystem::exists(index_path, ec)) return index_path;
    if (dataset)
        throw error(error_kind::missing_file, shown_name(*dataset) + ": no archive index (root.rdb or root.rdb.original) " +
                    "to ask for type hashes, string sizes and extra data");
    return {};
}

// The first entry of each planned file's name hash in the archive index,
// in one walk.
std::unordered_map<std::uint32_t, indexed_entry> read_indexed_entries(const std::filesystem::path& index_path,
                                                                      const std::vector<pending>& planned) {
    std::unordered_map<std::uint32_t, indexed_entry> indexed;
    std::unordered_set<std::uint32_t> wanted;
    for (const auto& p : planned) wanted.insert(p.name_hash);
    const files::file_source index(index_path);
    archive_index_walker walker(index);
    archive_index_entry entry;
    while (walker.next(entry)) {
        if (!wanted.contains(entry.header.name_hash) || indexed.contains(entry.header.name_hash)) continue;
        indexed.emplace(entry.header.name_hash, indexed_entry{entry.header, detail::archive_index_extra_data(walker, entry),
                                                               read_package_locator(walker, entry)});
    }
    return indexed;
}

// The name says one type and the game another: the installer would hand the
// game a file of the wrong kind under that name.
void warn_of_other_type(const pending& p, const indexed_entry& entry, const std::string& where,
                        const std::filesystem::path& index_path, std::vector<std::string>& warnings) {
    const std::uint32_t listed = entry.header.tkid_hash;
    const std::string as_listed = format_hash(listed) + " (\"" + find_tkid_extension(listed) + "\")";
    if (p.candidates.empty()) {
        warnings.push_back(where + ": the extension \"" + shown_text(p.extension) + "\" is not in the type table; the file takes " +
                           "the type the archive index " + shown_name(index_path) + " lists for name hash " +
                           format_hash(p.name_hash) + ", " + as_listed);
    } else if (std::find(p.candidates.begin(), p.candidates.end(), listed) == p.candidates.end()) {
        std::string named;
        for (std::size_t i = 0; i < p.candidates.size(); ++i) named += (i ? " or " : "") + format_hash(p.candidates[i]);
        warnings.push_back(where + ": the extension \"" + shown_text(p.extension) + "\" is type " + named + ", but the archive index " +
                           shown_name(index_path) + " lists name hash " + format_hash(p.name_hash) + " as type " +
                           as_listed + "; the description gives " +
                           (p.need_type ? format_hash(listed) : format_hash(p.candidates.front())) +
                           " (rename the file, or give tkid_hash in manifest.json)");
    }
}

// A type hash that neither manifest.json, the extension nor the archive
// index tells: the file cannot be packed.
[[noreturn]] void refuse_unknown_type(const pending& p, const std::string& where, const std::filesystem::path& file,
                                      const std::filesystem::path& index_path) {
    const bool have_index = !index_path.empty();
    std::string why;
    if (p.candidates.empty()) {
        why = "the extension \"" + p.extension + "\" is not in the type table";
    } else {
        why = "the extension \"" + p.extension + "\" stands for " + std::to_string(p.candidates.size()) + " type hashes (";
        for (std::size_t i = 0; i < p.candidates.size(); ++i) why += (i ? ", " : "") + format_hash(p.candidates[i]);
        why += ")";
    }
    const std::string asked = have_index ? ", and the archive index " + shown_name(index_path) +
                                               " has no entry for name hash " + format_hash(p.name_hash)
                                         : ", and no data set was given whose archive index could tell";
    throw error(error_kind::usage, where + ": cannot tell its type hash: " + why + asked, file,
                "give its tkid_hash in manifest.json" + std::string(have_index ? "" : ", or pass --dataset with the game's folder"));
}

// What was assumed, by file: one warning per kind, however many files.
struct assumed {
    std::vector<const pending*> unlisted;  // the archive index does not list the name hash
    std::vector<const pending*> untold;    // its entry has a form whose extra data cannot be told
    std::vector<std::string> defaulted;    // took string size 0 and no extra data without an archive index
};

void warn_of_assumptions(const assumed& a, const std::map<std::string, std::filesystem::path>& present,
                         const std::filesystem::path& index_path, std::vector<std::string>& warnings) {
    if (a.unlisted.size() == 1) {
        warnings.push_back(shown_name(present.at(a.unlisted[0]->name)) + ": the archive index " + shown_name(index_path) +
                           " does not list name hash " + format_hash(a.unlisted[0]->name_hash) + "; the installer will ignore this file");
    } else if (!a.unlisted.empty()) {
        std::vector<std::string> names;
        for (const auto* p : a.unlisted) names.push_back(p->name);
        warnings.push_back("the archive index " + shown_name(index_path) + " does not list the name hashes of " +
                           std::to_string(a.unlisted.size()) + " files; the installer will ignore them (" +
                           name_list(names) + ")");
    }
    if (a.untold.size() == 1) {
        warnings.push_back(shown_name(present.at(a.untold[0]->name)) + ": the archive index's entry for name hash " +
                           format_hash(a.untold[0]->name_hash) + " has a form whose extra data cannot be told; the description " +
                           "gives none (manifest.json can give it as r_extradata)");
    } else if (!a.untold.empty()) {
        std::vector<std::string> names;
        for (const auto* p : a.untold) names.push_back(p->name);
        warnings.push_back("the archive index's entries for " + std::to_string(a.untold.size()) +
                           " files have a form whose extra data cannot be told; the description gives none for them "
                           "(manifest.json can give it as r_extradata): " + name_list(names));
    }
    if (!a.defaulted.empty()) {
        const std::string names = name_list(a.defaulted);
        warnings.push_back("no archive index at hand (no --dataset, and the current folder has no root.rdb): " +
                           std::to_string(a.defaulted.size()) + (a.defaulted.size() == 1 ? " file takes" : " files take") +
                           " string size 0 and no extra data where manifest.json gives none (" + names + ")");
    }
}

// One file's open fields filled in from its archive-index entry (`entry`,
// null when the index has none), and what was assumed noted in `a`.
void resolve_file(pending& p, const indexed_entry* entry, const std::filesystem::path& file,
                  const std::filesystem::path& index_path, assumed& a, std::vector<std::string>& warnings) {
    const bool have_index = !index_path.empty();
    const std::string where = shown_name(file);
    if (have_index && !entry) a.unlisted.push_back(&p);
    if (p.type_from_name && entry) warn_of_other_type(p, *entry, where, index_path, warnings);
    if (p.need_type) {
        if (!entry) refuse_unknown_type(p, where, file, index_path);
        p.metadata.tkid_hash = entry->header.tkid_hash;
    }
    if (entry) {
        if (p.need_string_size) p.metadata.string_size = entry->header.string_size();
        if (p.need_r_extradata) {
            if (entry->extra_data)
                p.metadata.r_extradata = *entry->extra_data;
            else
                a.untold.push_back(&p);
        }
    } else {
        if (p.need_string_size) p.metadata.string_size = std::uint64_t{0};
        if (!have_index && (p.need_string_size || p.need_r_extradata)) a.defaulted.push_back(p.name);
    }
}

// Fills in, from the data set's archive index, the type hashes, string sizes
// and extra data that the folder left open, and says what it assumed.
game_entries resolve_from_archive_index(std::vector<pending>& planned, const std::map<std::string, std::filesystem::path>& present,
                                        const std::optional<std::filesystem::path>& dataset, std::vector<std::string>& warnings) {
    const std::filesystem::path index_path = find_archive_index_at_hand(dataset);
    std::unordered_map<std::uint32_t, indexed_entry> indexed;
    if (!index_path.empty()) indexed = read_indexed_entries(index_path, planned);
    assumed a;
    for (auto& p : planned) {
        const auto found = indexed.find(p.name_hash);
        resolve_file(p, found == indexed.end() ? nullptr : &found->second, present.at(p.name), index_path, a, warnings);
    }
    warn_of_assumptions(a, present, index_path, warnings);
    game_entries game;
    if (!index_path.empty()) {
        game.folder = index_path.parent_path();
        for (const auto& [hash, entry] : indexed)
            if (entry.locator) game.located.emplace(hash, *entry.locator);
    }
    return game;
}

// The game's entry of each file, read through the package index of the
// data set at hand: its metadata bytes for a file whose manifest.json gives
// none, and its content compared with the file's (by size, then byte by
// byte as the entry reader gives it, never held whole). Returns the names
// of the files identical to the game's. Warns of the files whose metadata
// bytes nothing tells: they are packed with none.
std::vector<std::string> compare_with_game(std::vector<pending>& planned, const std::map<std::string, std::filesystem::path>& present,
                                           const std::map<std::string, files::expected_file>& opening, const game_entries& game,
                                           std::vector<std::string>& warnings) {
    std::vector<std::string> identical;
    std::optional<bytes> package_index;
    if (!game.located.empty()) {
        if (const auto rdx = package_index_of(game.folder); !rdx.empty()) {
            try {
                package_index = files::read_file_bytes(rdx);
            } catch (const error&) {
                // Without it no game entry can be read: the files are told below.
            }
        }
    }
    for (auto& p : planned) {
        const auto located = game.located.find(p.name_hash);
        if (located == game.located.end() || !package_index) continue;
        const auto hash = find_rdx_package_hash(*package_index, located->second.number);
        if (!hash) continue;
        try {
            const files::file_source package(files::join_folder(game.folder, make_fdata_filename(*hash)));
            const fdata_entry_head head = read_fdata_entry_head(package, located->second.offset);
            const idrk_header& header = head.header;
            if (header.name_hash != p.name_hash) continue;
            if (!p.f_extradata_known) {
                p.metadata.f_extradata = read_fdata_entry_metadata(package, head);
                p.f_extradata_known = true;
            }
            const files::file_source file(present.at(p.name), opening.at(p.name));
            if (file.size() != header.unc_size()) continue;
            detail::matching_sink against(file);
            const fdata_entry_read read = read_fdata_entry_to(package, head, against);
            if (read.size == file.size() && against.equal()) identical.push_back(p.name);
        } catch (const error&) {
            // A game entry that cannot be read tells nothing: the file is
            // packed as it is.
        }
    }
    // A file the game has an entry of, whose metadata bytes could not be
    // read from it (a new file has none to keep; without an archive index
    // the warning of the defaults says so).
    std::vector<std::string> unknown;
    for (const auto& p : planned)
        if (!p.f_extradata_known && package_index && game.located.contains(p.name_hash)) unknown.push_back(p.name);
    if (!unknown.empty())
        warnings.push_back(std::string(unknown.size() == 1 ? "1 file is" : std::to_string(unknown.size()) + " files are") +
                           " packed without metadata bytes (f_extradata): manifest.json gives none, and the game's entry of " +
                           (unknown.size() == 1 ? "its" : "their") + " name hash cannot be read from its package (" +
                           name_list(unknown) + ")");
    return identical;
}

// The description's name: given, else the packed folder's.
std::string description_name(const pack_options& options) {
    std::string name = options.name;
    if (name.empty()) {
        std::error_code ec;
        auto absolute = std::filesystem::absolute(options.folder, ec).lexically_normal();
        if (!absolute.has_filename()) absolute = absolute.parent_path();
        name = utf8_name(absolute.filename());
    }
    check_description_name(name);
    return name;
}

// A folder as a comparable path: absolute, links resolved where it exists.
std::filesystem::path resolved_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    auto path = std::filesystem::weakly_canonical(folder.empty() ? std::filesystem::path(".") : folder, ec);
    if (ec) path = std::filesystem::absolute(folder.empty() ? std::filesystem::path(".") : folder, ec).lexically_normal();
    return path;
}

// Whether `inner` is `outer` or lies inside it (both resolved).
bool is_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
    const auto relative = inner.lexically_relative(outer);
    return !relative.empty() && *relative.begin() != "..";
}

// The package hashes other mods and the game hold in the folders pack writes
// into or asks: the hashes that another description names (NAME.zorvamod.json
// and its disabled form are this mod's own), those the game's package index
// lists, and those the current package index lists beyond it.
struct claimed_hashes {
    std::vector<std::filesystem::path> folders;  // the output folder first
    std::map<std::uint32_t, std::vector<std::string>> descriptions;
    std::vector<std::string> unreadable;  // descriptions whose package hash cannot be told
    std::map<std::uint32_t, std::filesystem::path> game_index;  // root.rdx.original, else root.rdx
    std::unordered_set<std::uint32_t> installed;  // root.rdx records beyond the game's
    std::optional<std::uint32_t> own;  // what the output folder's NAME.zorvamod.json names

    bool taken_by_others(std::uint32_t hash) const { return descriptions.contains(hash) || game_index.contains(hash); }
};

std::optional<std::uint32_t> package_hash_of(const mod_data& mod) {
    if (!mod.fdata_hash) return std::nullopt;
    if (const auto value = mod.fdata_hash->within(0xffffffffu)) return static_cast<std::uint32_t>(*value);
    return std::nullopt;
}

void add_package_index(const std::filesystem::path& path, std::map<std::uint32_t, std::filesystem::path>* into,
                       std::unordered_set<std::uint32_t>* also) {
    const bytes data = files::read_file_bytes(path);
    for (const auto& record : decode_rdx_records(whole_rdx_records(data), utf8_name(path))) {
        if (into) into->try_emplace(record.fdata_hash, path);
        if (also) also->insert(record.fdata_hash);
    }
}

claimed_hashes find_claimed_hashes(const std::filesystem::path& out, const std::filesystem::path& dataset, const std::string& name) {
    claimed_hashes claimed;
    claimed.folders.push_back(out);
    if (resolved_folder(dataset) != resolved_folder(out)) claimed.folders.push_back(dataset);
    const std::string own_name = name + ".zorvamod.json";
    for (std::size_t f = 0; f < claimed.folders.size(); ++f) {
        const auto& folder = claimed.folders[f];
        const auto listed = folder.empty() ? std::filesystem::path(".") : folder;  // the working directory
        auto descriptions = list_mod_json_files(listed);
        for (auto& disabled : list_disabled_mod_json_files(listed)) descriptions.push_back(std::move(disabled));
        for (const auto& path : descriptions) {
            const std::string file = utf8_name(path.filename());
            const bool own = file == own_name || file == own_name + std::string(disabled_suffix);
            std::optional<std::uint32_t> hash;
            try {
                hash = package_hash_of(read_decode_mod_json(path));
            } catch (const error&) {
            }
            if (own) {
                if (f == 0 && file == own_name) claimed.own = hash;
                continue;
            }
            if (hash)
                claimed.descriptions[*hash].push_back(shown_name(path));
            else
                claimed.unreadable.push_back(shown_name(path));
        }
        if (const auto game = package_index_of(folder); !game.empty()) add_package_index(game, &claimed.game_index, nullptr);
        if (const auto current = files::join_folder(folder, "root.rdx"); files::exists(current))
            add_package_index(current, nullptr, &claimed.installed);
    }
    return claimed;
}

// The first package hash from the name's FNV-1a hash on (or the hash this
// description names already, so that packing a mod again replaces its own
// package) that no other description names, no package index lists and no
// package file in the folders takes.
std::uint32_t choose_package_hash(const claimed_hashes& claimed, const std::string& name) {
    const auto free = [&](std::uint32_t hash) {
        if (claimed.taken_by_others(hash)) return false;
        if (claimed.own == hash) return true;
        if (claimed.installed.contains(hash)) return false;
        for (const auto& folder : claimed.folders)
            if (files::exists(files::join_folder(folder, make_fdata_filename(hash)))) return false;
        return true;
    };
    if (claimed.own && free(*claimed.own)) return *claimed.own;
    std::uint32_t hash = 2166136261u;
    for (unsigned char c : name) hash = (hash ^ c) * 16777619u;
    for (std::uint32_t tries = 0; tries < (1u << 20); ++tries, ++hash)
        if (free(hash)) return hash;
    throw error(error_kind::usage, "no free package hash found near " + format_hash(hash), {}, "give one with --hash");
}

// Where the package and its description go, and under which package hash.
// Refuses a hash that the game's package index or another mod's description
// holds, a package file that is not this description's own (even with
// `overwrite`), and files that stand in the way without `overwrite`.
pack_result choose_targets(const pack_options& options) {
    std::error_code ec;
    const std::string name = description_name(options);
    const std::filesystem::path dataset = options.dataset.value_or(std::filesystem::path());
    if (!std::filesystem::is_directory(options.out.empty() ? std::filesystem::path(".") : options.out, ec))
        throw error(error_kind::usage, utf8_name(options.out) + ": not a folder", {},
                    "create it first, or pass --out with a folder that exists");
    const claimed_hashes claimed = find_claimed_hashes(options.out, dataset, name);

    pack_result result;
    result.fdata_hash_chosen = !options.fdata_hash;
    result.fdata_hash = options.fdata_hash ? *options.fdata_hash : choose_package_hash(claimed, name);
    const std::uint32_t hash = result.fdata_hash;
    result.package = files::join_folder(options.out, make_fdata_filename(hash));
    result.description = files::join_folder(options.out, path_from_utf8(name + ".zorvamod.json"));
    const std::string next_step = "choose another --hash, or leave --hash out and pack chooses a free one";

    if (const auto listed = claimed.game_index.find(hash); listed != claimed.game_index.end()) {
        const auto number = find_rdx_package(files::read_file_bytes(listed->second), hash);
        throw error(error_kind::usage, shown_name(listed->second) + ": already holds package hash " + format_hash(hash) +
                                           " (package number " + std::to_string(number.value_or(-1)) +
                                           "), a package of the game; a mod's package needs a hash of its own",
                    {}, next_step);
    }
    if (const auto named = claimed.descriptions.find(hash); named != claimed.descriptions.end())
        throw error(error_kind::usage, shown_name(result.package) + ": the package of another mod (" + name_list(named->second) +
                                           (named->second.size() == 1 ? " names it" : " name it") +
                                           "); nothing was written",
                    result.package, next_step);
    if (files::exists(result.package)) {
        if (claimed.own != hash) {
            std::string why = "no description of this folder names it";
            if (!claimed.unreadable.empty()) why += " that can be read (" + name_list(claimed.unreadable) + " cannot)";
            throw error(error_kind::usage, utf8_name(result.package) + ": already exists and is not the package of " +
                                               utf8_name(result.description) + " (" + why +
                                               "); --force replaces only a package of the same description; nothing was written",
                        result.package, next_step);
        }
        if (!options.overwrite)
            throw error(error_kind::already_exists, shown_name(result.package) + ": already exists; nothing was written");
    }
    if (!options.overwrite && files::exists(result.description))
        throw error(error_kind::already_exists, shown_name(result.description) + ": already exists; nothing was written");
    return result;
}

// The sizes of every file and the package's total, refused before anything
// is written when the total does not fit the header's u32.
struct measured_package {
    std::vector<std::uint64_t> sizes;
    std::uint64_t total = 0;
};

// `opening`: how each file is opened (as the folder's listing says), or null
// for files named by the caller, opened as they stand.
measured_package measure_package(std::span<const package_input> files, const std::vector<files::expected_file>* opening) {
    measured_package measured;
    std::vector<package_entry_size> entries;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& file = files[i];
        std::uint64_t size = 0;
        if (opening) {
            // The size of the file the listing saw, never of what a link
            // that took its name leads to.
            size = files::file_source(file.content, (*opening)[i]).size();
        } else {
            std::error_code ec;
            size = std::filesystem::file_size(file.content, ec);
            if (ec) throw error(error_kind::io, shown_name(file.content) + ": cannot read its size: " + ec.message());
        }
        measured.sizes.push_back(size);
        entries.push_back({file.metadata.f_extradata.size(), size});
    }
    measured.total = compute_package_size(entries);
    // Named: the first file that takes the total over what a package holds.
    if (const auto over = find_entry_over_package_limit(entries))
        throw error(error_kind::usage, utf8_name(files[*over].content) + ": the package cannot hold it: its total size would be " +
                    std::to_string(measured.total) + " bytes, more than 4294967295; nothing was written",
                    files[*over].content, "pack the files into two or more mods, each under 4 GiB");
    return measured;
}

void write_measured_package(byte_sink& out, std::span<const package_input> files, const measured_package& measured,
                            const std::function<void(std::uint64_t done, std::uint64_t total)>& progress,
                            const std::vector<files::expected_file>* opening) {
    const files::expected_file as_it_stands;
    fdata_writer writer(out, measured.total);
    // One reused piece for every file: the contents stream through it.
    constexpr std::size_t piece_size = std::size_t{1} << 20;
    const std::uint64_t largest = measured.sizes.empty() ? 0 : *std::max_element(measured.sizes.begin(), measured.sizes.end());
    bytes piece(static_cast<std::size_t>(std::min<std::uint64_t>(piece_size, largest)));
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto name = shown_name(files[i].content);
        const std::uint64_t size = measured.sizes[i];
        writer.begin_entry(files[i].metadata, size, name);
        const files::file_source source(files[i].content, opening ? (*opening)[i] : as_it_stands);
        if (source.size() != size) throw error(error_kind::io, name + ": changed while the package was being built");
        for (std::uint64_t at = 0; at < size;) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - at));
            const std::size_t got = source.read_at(at, std::span<std::uint8_t>(piece.data(), want));
            if (got == 0) throw error(error_kind::io, name + ": changed while the package was being built (it ended early)");
            writer.write_content(byte_view(piece.data(), got));
            at += got;
            if (progress) progress(writer.written(), measured.total);
        }
    }
    writer.finish();
    if (progress) progress(writer.written(), measured.total);
}

// The package, then its description, each complete on disk before either
// replaces anything; the description last, so that it never names a package
// that is not there.
void write_package_and_description(const pack_options& options, std::vector<pending>& planned,
                                   const std::map<std::string, std::filesystem::path>& present,
                                   const std::map<std::string, files::expected_file>& opening, pack_result& result) {
    std::vector<package_input> inputs;
    std::vector<files::expected_file> how;  // inputs' ways of opening, in their order
    for (auto& p : planned) {
        inputs.push_back({present.at(p.name), p.metadata});
        how.push_back(opening.at(p.name));
    }
    const measured_package measured = measure_package(inputs, &how);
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
    write_measured_package(package_out, inputs, measured, options.progress, &how);
    files::atomic_file description_out(result.description);
    // Resolved before: every value is an integer in its field's range.
    description_out.write(text_bytes(encode_mod_json(result.fdata_hash, result.metadata)));
    package_out.commit();
    description_out.commit();
    package_out.replace();
    description_out.replace();
}

}  // namespace

void write_package(byte_sink& out, std::span<const package_input> files) {
    // The total size goes into the header, so every size is known first.
    write_measured_package(out, files, measure_package(files, nullptr), {}, nullptr);
}

pack_result pack_folder(const pack_options& options) {
    // The package and description never land in the folder they are built
    // from: the next pack would read them as files to pack.
    const auto source = resolved_folder(options.folder);
    if (is_within(resolved_folder(options.out), source))
        throw error(error_kind::usage, utf8_name(options.out.empty() ? std::filesystem::path(".") : options.out) +
                    ": the package and description would be written into the folder being packed (" + utf8_name(options.folder) +
                    ")", {}, "pass --out DIR with a folder outside it");
    std::map<std::string, files::expected_file> opening;
    const auto present = list_folder_files(options.folder, options.exclude, options.follow_symlinks, opening);
    std::optional<files::expected_file> manifest;
    if (const auto found = opening.find(std::string(manifest_filename)); found != opening.end()) manifest = found->second;
    folder_order order;
    std::vector<std::string> warnings;
    read_manifest(options.folder, present, manifest, order, warnings);
    refuse_stray_files(options.folder, present, order);
    auto planned = resolve_from_folder(order, present);
    const game_entries game = resolve_from_archive_index(planned, present, options.dataset, warnings);
    std::vector<std::string> identical = compare_with_game(planned, present, opening, game, warnings);
    if (!identical.empty()) {
        if (options.changed_only) {
            const std::unordered_set<std::string> same(identical.begin(), identical.end());
            std::erase_if(planned, [&](const pending& p) { return same.contains(p.name); });
            if (planned.empty())
                throw error(error_kind::usage,
                            utf8_name(options.folder) + ": every file is identical to the game's (" + name_list(identical) +
                                "); nothing was written",
                            {}, "edit the files you mean to change, then pack again");
            warnings.push_back(std::string(identical.size() == 1 ? "1 file is" : std::to_string(identical.size()) + " files are") +
                               " identical to the game's and left out (--changed-only): " + name_list(identical));
        } else {
            warnings.push_back(std::string(identical.size() == 1 ? "1 file is" : std::to_string(identical.size()) + " files are") +
                               " identical to the game's, and the mod would replace " + (identical.size() == 1 ? "it" : "them") +
                               " with the same bytes: " + name_list(identical) + " (--changed-only leaves " +
                               (identical.size() == 1 ? "it" : "them") + " out)");
        }
    }
    pack_result result = choose_targets(options);
    result.warnings = std::move(warnings);
    result.identical = std::move(identical);
    result.identical_left_out = options.changed_only;
    write_package_and_description(options, planned, present, opening, result);
    return result;
}

std::filesystem::path create_mod_folder(const std::string& name, const std::filesystem::path& out) {
    check_description_name(name);
    const auto folder = files::join_folder(out, path_from_utf8(name));
    std::error_code ec;
    if (std::filesystem::exists(folder, ec)) {
        if (!std::filesystem::is_directory(folder, ec))
            throw error(error_kind::already_exists, utf8_name(folder) + ": a file of that name exists; nothing was written",
                        folder, "choose another name, or move the file away");
        if (!std::filesystem::is_empty(folder, ec))
            throw error(error_kind::already_exists, utf8_name(folder) + ": already exists and holds files; nothing was written",
                        {}, "choose another name, or pass --out with another folder");
    }
    std::filesystem::create_directories(folder, ec);
    if (ec || !std::filesystem::is_directory(folder, ec))
        throw error(ec ? kind_of_system_error(ec) : error_kind::io,
                    utf8_name(folder) + ": cannot create the folder" + (ec ? ": " + ec.message() : std::string()), {},
                    "pass --out with a folder that can be written");
    const std::string manifest = "{\n  \"files\": []\n}\n";
    const std::string about =
        "This folder becomes one mod: zorva_mod pack " + name + " --dataset GAME --out GAME\n"
        "builds its package (0x????????.fdata) and its description (" + name + ".zorvamod.json).\n"
        "\n"
        "Put here the game's files that the mod replaces, each under its name 0x<name hash>.<type>:\n"
        "  zorva_mod extract 0x5a000102 --dataset GAME --out " + name + "\n"
        "writes the game's file 0x5a000102.g1t here and its metadata into manifest.json; edit the file,\n"
        "keeping its name. --type EXT and --package HASH extract many files at once; delete the ones\n"
        "you do not change (pack leaves them out), or pack with --changed-only.\n"
        "\n"
        "manifest.json keeps what a file name cannot: each file's hashes, string size and metadata\n"
        "bytes. pack reads it; leave it as extract and unpack write it. This text is not packed:\n"
        "its name starts with \".\".\n";
    const files::opened_folder opened(folder);
    for (const auto& [file, text] : {std::pair{std::string(manifest_filename), manifest},
                                     std::pair{std::string(starter_text_filename), about}}) {
        files::atomic_file written(folder / path_from_utf8(file), {}, files::new_mode::kept, &opened);
        written.write(text_bytes(text));
        written.replace();
    }
    return folder;
}

}  // namespace zorva
