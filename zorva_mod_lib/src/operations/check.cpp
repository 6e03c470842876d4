// Mods checked before they are installed: everything an install run over the
// data set would meet with them, each problem with the file it concerns and
// what to do, and nothing written.
#include "../files/file_system.hpp"
#include "operations.hpp"
#include "parallel.hpp"
#include "zorva_mod_lib/mod_maker.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

namespace zorva {
namespace {

constexpr std::uint64_t u32_max = 0xffffffffu;

// Where the package walk found a listed name hash: the last entry of it, as
// the package scan takes it.
struct packaged_file {
    std::uint64_t offset = 0;
    std::uint64_t unc_size = 0;
};

// One description and what was learnt of it on the way.
struct mod_under_check {
    checked_mod result;
    std::optional<mod_data> mod;
    std::string name;  // the description's file name, for messages
    std::optional<std::map<std::uint32_t, packaged_file>> packaged;  // absent when the package was not walked
};

// What a piece of parallel work threw that was not a problem of its mod (out
// of memory, say): the first in the mods' order, as one thread would meet it.
void rethrow_first(const std::vector<std::exception_ptr>& failures) {
    for (const auto& failure : failures)
        if (failure) std::rethrow_exception(failure);
}

void add_problem(checked_mod& mod, mod_problem_kind kind, const std::filesystem::path& file, std::string message,
                 std::string next_step) {
    // Shown whole once more, as an error's message is: no name in it reaches
    // a terminal as it is, whichever way it came in.
    mod.problems.push_back({kind, file, escape_control_characters(message, false), escape_control_characters(next_step, false)});
}

// The description's own file: its name, and its decoding (one larger than
// decoded_alone_size while holding `large_ones`, as in the install run).
void check_description(mod_under_check& m, std::mutex& large_ones) {
    auto& r = m.result;
    if (!matches_mod_json_pattern(r.description.filename())) {
        // NAME.zorvamod.json.txt, NAME.zorvamod.json (1): a slip where the
        // last extension is hidden, or a second download.
        constexpr std::string_view suffix = ".zorvamod.json";
        const auto at = m.name.find(suffix);
        if (at != std::string::npos && at + suffix.size() < m.name.size())
            add_problem(r, mod_problem_kind::description_name, r.description,
                        m.name + ": its name goes on after \".zorvamod.json\" (\"" + m.name.substr(at + suffix.size()) +
                            "\"), and the installer reads only files named *.zorvamod.json, so it would never install "
                            "this mod",
                        "rename it to " + m.name.substr(0, at + suffix.size()) +
                            " (show file name extensions to see the whole name)");
        else
            add_problem(r, mod_problem_kind::description_name, r.description,
                        m.name + ": the installer reads only files named *.zorvamod.json, so it would never install "
                                 "this mod",
                        "rename it to NAME.zorvamod.json");
    }
    try {
        m.mod = detail::read_decode_mod_json_alongside(r.description, large_ones);
        r.files = m.mod->files.size();
    } catch (const error& e) {
        add_problem(r, mod_problem_kind::description, r.description, e.message(),
                    "fix the description (zorva_mod pack writes one that reads), then check again");
    }
}

// The package: its hash, its file beside the description, its header and
// the walk through its entries, noting where the listed name hashes are.
void check_package(mod_under_check& m) {
    auto& r = m.result;
    try {
        r.fdata_hash = static_cast<std::uint32_t>(detail::to_field_value(m.mod->fdata_hash, u32_max, m.name + ": fdata_hash"));
    } catch (const error& e) {
        add_problem(r, mod_problem_kind::package_hash, r.description, e.message(),
                    "set \"fdata_hash\" to the package's hash, an integer from 0 to 4294967295");
        return;
    }
    r.package = files::join_folder(r.description.parent_path(), make_fdata_filename(*r.fdata_hash));
    const std::string package_name = shown_name(r.package.filename());
    std::error_code ec;
    if (!std::filesystem::is_regular_file(r.package, ec)) {
        add_problem(r, mod_problem_kind::package_missing, r.package,
                    m.name + ": its package " + package_name + " is not beside it",
                    "put the package beside the description (zorva_mod pack writes both), or fix \"fdata_hash\"");
        return;
    }
    try {
        const files::file_source package(r.package);
        if (!read_fdata_header(package)) {
            add_problem(r, mod_problem_kind::not_a_package, r.package,
                        package_name + ": not a package (it does not begin with a 16-byte package header, \"PDRK0000\" first)",
                        "rebuild the package (zorva_mod pack)");
            return;
        }
        std::unordered_set<std::uint32_t> listed;
        for (const auto& f : m.mod->files)
            if (f.name_hash)
                if (const auto hash = detail::integer_within(*f.name_hash, u32_max)) listed.insert(static_cast<std::uint32_t>(*hash));
        std::map<std::uint32_t, packaged_file> packaged;
        walk_package(package, [&](const package_entry_info& entry) {
            if (!listed.contains(entry.header.name_hash)) return;
            // The same refusal as the installer's scan and the entry reader's.
            detail::require_entry_layout(package, entry);
            packaged[entry.header.name_hash] = {entry.offset, entry.header.unc_size()};
        });
        m.packaged = std::move(packaged);
    } catch (const error& e) {
        add_problem(r, mod_problem_kind::damaged_package, r.package, e.message(), "rebuild the package (zorva_mod pack)");
    }
}

// The descriptions that name each package hash, the data set's and the
// others given, with each one's identity on disk looked up once: a
// description given twice, or by two names of one file, shares nothing with
// itself.
class package_namers {
public:
    // `dataset`: the descriptions of the data set's folder; `given`: those
    // being checked, added where they are not among the data set's (each
    // file once, however often it is given).
    package_namers(std::vector<std::pair<std::filesystem::path, std::uint32_t>> dataset,
                   std::span<const std::pair<std::filesystem::path, std::uint32_t>> given)
        : descriptions_(std::move(dataset)) {
        for (const auto& d : descriptions_) identities_.push_back(identity_of(d.first));
        std::set<files::file_identity, identity_order> known;
        for (const auto& identity : identities_)
            if (identity) known.insert(*identity);
        for (const auto& d : given) {
            const auto identity = identity_of(d.first);
            if (identity && !known.insert(*identity).second) continue;
            descriptions_.push_back(d);
            identities_.push_back(identity);
        }
        for (std::size_t i = 0; i < descriptions_.size(); ++i) {
            by_hash_[descriptions_[i].second].push_back(i);
            if (identities_[i]) ++same_[{descriptions_[i].second, *identities_[i]}];
        }
    }

    // The other descriptions that name `hash`: how many, and the first few
    // of them, in listing order.
    std::pair<std::size_t, std::vector<std::filesystem::path>> others(const std::filesystem::path& description,
                                                                      std::uint32_t hash, std::size_t shown) const {
        const auto group = by_hash_.find(hash);
        if (group == by_hash_.end()) return {};
        const auto self = identity_of(description);
        const auto same = self ? same_.find({hash, *self}) : same_.end();
        const std::size_t count = group->second.size() - (same == same_.end() ? 0 : same->second);
        std::vector<std::filesystem::path> first;
        for (auto i = group->second.begin(); i != group->second.end() && first.size() < std::min(shown, count); ++i)
            if (!self || identities_[*i] != self) first.push_back(descriptions_[*i].first);
        return {count, std::move(first)};
    }

private:
    static std::optional<files::file_identity> identity_of(const std::filesystem::path& path) {
        try {
            const auto facts = files::facts_of(path, files::final_link::follow);
            if (facts.kind != files::file_kind::missing) return facts.identity;
        } catch (const error&) {
        }
        return std::nullopt;
    }
    struct identity_order {
        bool operator()(const files::file_identity& a, const files::file_identity& b) const {
            return std::tie(a.device, a.index) < std::tie(b.device, b.index);
        }
        bool operator()(const std::pair<std::uint32_t, files::file_identity>& a,
                        const std::pair<std::uint32_t, files::file_identity>& b) const {
            return a.first != b.first ? a.first < b.first : (*this)(a.second, b.second);
        }
    };

    std::vector<std::pair<std::filesystem::path, std::uint32_t>> descriptions_;
    std::vector<std::optional<files::file_identity>> identities_;
    std::unordered_map<std::uint32_t, std::vector<std::size_t>> by_hash_;
    std::map<std::pair<std::uint32_t, files::file_identity>, std::size_t, identity_order> same_;
};

// The package hash against the game's packages and the other descriptions'.
// A package several descriptions name is told once per description, with the
// count of the others and the first of them: many copies of one mod give a
// problem each, not one for every pair of them.
void check_package_hash(mod_under_check& m, const std::optional<bytes>& game_rdx, const std::filesystem::path& rdx_path,
                        const package_namers& namers) {
    auto& r = m.result;
    if (!r.fdata_hash) return;
    const std::string hash = format_hash(*r.fdata_hash);
    if (game_rdx) {
        if (const auto number = find_rdx_package(*game_rdx, *r.fdata_hash))
            add_problem(r, mod_problem_kind::game_package, r.description,
                        m.name + ": package hash " + hash + " is the game's own package number " + std::to_string(*number) +
                            " in " + shown_name(rdx_path) + ": installing the mod's package would replace the game's",
                        "give the mod a package hash of its own (zorva_mod pack --hash) and update \"fdata_hash\"");
    }
    constexpr std::size_t names_shown = 3;
    const auto [count, first] = namers.others(r.description, *r.fdata_hash, names_shown);
    if (count == 0) return;
    std::string names;
    for (std::size_t i = 0; i < first.size(); ++i)
        names += (i == 0 ? "" : i + 1 == first.size() && count == first.size() ? " and " : ", ") + shown_name(first[i]);
    if (count > first.size())
        names += " and " + std::to_string(count - first.size()) + (count - first.size() == 1 ? " more description" : " more descriptions");
    add_problem(r, mod_problem_kind::shared_package, r.description,
                m.name + ": package hash " + hash + " is also the package of " + names +
                    (count == 1 ? ": the two mods would share one package file"
                                : ": " + std::to_string(count + 1) + " mods would share one package file"),
                count == 1 ? "give one of the mods a package hash of its own (zorva_mod pack --hash)"
                           : "keep one of these descriptions, or give the mods package hashes of their own (zorva_mod "
                             "pack --hash)");
}

// Each listed file: its fields, its place in the package, and its entry in
// the game's archive index.
void check_files(mod_under_check& m, const std::optional<std::unordered_map<std::uint32_t, std::uint32_t>>& indexed,
                 const std::string& index_name) {
    auto& r = m.result;
    std::unordered_map<std::uint32_t, std::size_t> first_listing;
    for (std::size_t i = 0; i < m.mod->files.size(); ++i) {
        const file_metadata& f = m.mod->files[i];
        const std::string where = m.name + ": files[" + std::to_string(i) + "]";
        const std::string fix = "fix files[" + std::to_string(i) + "] in the description (zorva_mod pack writes the fields)";
        std::uint32_t hash = 0;
        try {
            hash = static_cast<std::uint32_t>(detail::to_field_value(f.name_hash, u32_max, where + ".name_hash"));
        } catch (const error& e) {
            add_problem(r, mod_problem_kind::file_metadata, r.description, e.message(), fix);
            continue;
        }
        const std::string name = "name hash " + format_hash(hash);
        if (const auto [earlier, fresh] = first_listing.emplace(hash, i); !fresh) {
            add_problem(r, mod_problem_kind::file_listed_twice, r.description,
                        where + ": " + name + " is listed already by files[" + std::to_string(earlier->second) +
                            "]: the installer uses the first listing's metadata",
                        "remove one of the two listings");
            continue;
        }
        std::optional<std::uint32_t> tkid;
        bool fields_ok = true;
        try {
            tkid = static_cast<std::uint32_t>(detail::to_field_value(f.tkid_hash, u32_max, where + ".tkid_hash"));
        } catch (const error& e) {
            fields_ok = false;
            add_problem(r, mod_problem_kind::file_metadata, r.description, e.message(), fix);
        }
        try {
            detail::to_field_value(f.string_size, UINT64_MAX, where + ".string_size");
        } catch (const error& e) {
            fields_ok = false;
            add_problem(r, mod_problem_kind::file_metadata, r.description, e.message(), fix);
        }

        if (m.packaged) {
            const auto found = m.packaged->find(hash);
            if (found == m.packaged->end()) {
                add_problem(r, mod_problem_kind::file_not_in_package, r.package,
                            where + ": " + name + " is not in its package " + shown_name(r.package.filename()) +
                                ": the installer skips the file",
                            "add the file to the package (zorva_mod pack), or remove it from \"files\"");
            } else if (fields_ok) {
                // The archive-index entry the install run builds for it, by
                // the same builder: what cannot be built fails the run.
                try {
                    detail::create_rdb_idrk_named(found->second.unc_size, f, 0, found->second.offset, [&] { return where; });
                } catch (const error& e) {
                    add_problem(r, mod_problem_kind::file_metadata, r.description, e.message(), fix);
                }
            }
        }

        if (indexed) {
            const auto entry = indexed->find(hash);
            if (entry == indexed->end()) {
                add_problem(r, mod_problem_kind::file_not_in_archive_index, r.description,
                            where + ": the game's archive index " + index_name + " does not list " + name +
                                ": the installer ignores the file (a mod replaces files, it adds none)",
                            "check the name hash (zorva_mod list " + index_name + " lists the game's files)");
            } else if (tkid && *tkid != entry->second) {
                add_problem(r, mod_problem_kind::type_mismatch, r.description,
                            where + ": tkid_hash " + format_hash(*tkid) + " (" + find_tkid_extension(*tkid) +
                                ") differs from the type of " + name + " in " + index_name + ", " +
                                format_hash(entry->second) + " (" + find_tkid_extension(entry->second) + ")",
                            "set \"tkid_hash\" to " + std::to_string(entry->second) + ", the type the game gives the file");
            }
        }
    }
}

// A mod that an install run would leave without a single file written: none
// of its listed files is both in its package and in the game's archive index.
// Each file's own problem is told already; this says what they add up to.
void check_changes_some_file(mod_under_check& m,
                             const std::optional<std::unordered_map<std::uint32_t, std::uint32_t>>& indexed) {
    if (!m.packaged || !indexed) return;
    for (const auto& f : m.mod->files) {
        if (!f.name_hash) continue;
        const auto hash = detail::integer_within(*f.name_hash, u32_max);
        if (hash && m.packaged->contains(static_cast<std::uint32_t>(*hash)) &&
            indexed->contains(static_cast<std::uint32_t>(*hash)))
            return;
    }
    add_problem(m.result, mod_problem_kind::changes_no_file, m.result.description,
                m.name + ": an install run would change no file for this mod: " +
                    (m.mod->files.empty() ? std::string("it lists no file")
                                          : "none of the files it lists is both in its package and listed by the "
                                            "game's archive index"),
                "check that the mod is made for this game and its version, or download it again");
}

// The package hashes of the descriptions in the data set's folder, enabled
// and disabled; those that cannot be read are left out (checking them is
// not this check's business).
std::vector<std::pair<std::filesystem::path, std::uint32_t>> list_dataset_packages(const std::filesystem::path& dataset) {
    std::vector<std::pair<std::filesystem::path, std::uint32_t>> packages;
    auto listed = list_mod_json_files(dataset);
    const auto disabled = list_disabled_mod_json_files(dataset);
    listed.insert(listed.end(), disabled.begin(), disabled.end());
    for (const auto& path : listed) {
        try {
            const auto mod = read_decode_mod_json(path);
            if (mod.fdata_hash)
                if (const auto hash = detail::integer_within(*mod.fdata_hash, u32_max))
                    packages.emplace_back(path, static_cast<std::uint32_t>(*hash));
        } catch (const error&) {
        }
    }
    return packages;
}

// The game's file of an index: its backup where the installer made one,
// else the index file itself.
std::filesystem::path game_index_file(const std::filesystem::path& dataset, const char* name) {
    const auto file = files::join_folder(dataset, name);
    const auto backup = detail::backup_path_of(file);
    return files::exists(backup) ? backup : file;
}

}  // namespace

std::string_view name_mod_problem_kind(mod_problem_kind kind) {
    switch (kind) {
        case mod_problem_kind::description_name: return "description_name";
        case mod_problem_kind::description: return "description";
        case mod_problem_kind::package_hash: return "package_hash";
        case mod_problem_kind::package_missing: return "package_missing";
        case mod_problem_kind::not_a_package: return "not_a_package";
        case mod_problem_kind::damaged_package: return "damaged_package";
        case mod_problem_kind::game_package: return "game_package";
        case mod_problem_kind::shared_package: return "shared_package";
        case mod_problem_kind::package_index_unreadable: return "package_index_unreadable";
        case mod_problem_kind::archive_index_unreadable: return "archive_index_unreadable";
        case mod_problem_kind::file_metadata: return "file_metadata";
        case mod_problem_kind::file_listed_twice: return "file_listed_twice";
        case mod_problem_kind::file_not_in_package: return "file_not_in_package";
        case mod_problem_kind::file_not_in_archive_index: return "file_not_in_archive_index";
        case mod_problem_kind::type_mismatch: return "type_mismatch";
        case mod_problem_kind::changes_no_file: return "changes_no_file";
    }
    return {};
}

std::vector<checked_mod> check_mods(std::span<const std::filesystem::path> descriptions, const std::filesystem::path& dataset) {
    // Each mod's description and package are its own: they are checked on
    // the cores' threads, each mod whole by one thread (a mod manager checks
    // thousands of descriptions at once).
    std::vector<mod_under_check> mods(descriptions.size());
    std::vector<std::exception_ptr> failures;
    std::mutex large_ones;
    detail::for_each_index_in_parallel(descriptions.size(), failures, [&](std::size_t i) {
        auto& m = mods[i];
        m.result.description = descriptions[i];
        m.name = shown_name(descriptions[i].filename());
        check_description(m, large_ones);
        if (m.mod) check_package(m);
    });
    rethrow_first(failures);

    // The game's package index, and the packages of the other descriptions:
    // the data set's and the others given.
    const auto rdx_path = game_index_file(dataset, "root.rdx");
    std::optional<bytes> game_rdx;
    std::string rdx_problem;
    try {
        if (!files::exists(rdx_path)) throw error(error_kind::missing_file, shown_name(rdx_path) + ": missing");
        game_rdx = files::read_file_bytes(rdx_path);
    } catch (const error& e) {
        rdx_problem = e.message();
    }
    std::vector<std::pair<std::filesystem::path, std::uint32_t>> given;
    for (const auto& m : mods)
        if (m.result.fdata_hash) given.emplace_back(m.result.description, *m.result.fdata_hash);
    const package_namers namers(list_dataset_packages(dataset), given);
    // The game's archive index, walked once for the listed files of all the mods.
    const auto rdb_path = game_index_file(dataset, "root.rdb");
    const std::string rdb_name = shown_name(rdb_path);
    std::vector<std::uint32_t> wanted;
    for (const auto& m : mods) {
        if (!m.mod) continue;
        for (const auto& f : m.mod->files)
            if (f.name_hash)
                if (const auto hash = detail::integer_within(*f.name_hash, u32_max)) wanted.push_back(static_cast<std::uint32_t>(*hash));
    }
    std::optional<std::unordered_map<std::uint32_t, std::uint32_t>> indexed;  // name hash -> type hash
    std::string rdb_problem;
    try {
        if (!files::exists(rdb_path)) throw error(error_kind::missing_file, rdb_name + ": missing");
        const files::file_source index(rdb_path);
        std::unordered_map<std::uint32_t, std::uint32_t> found;
        find_archive_index_entries(index, wanted, [&](archive_index_walker&, const archive_index_entry& entry) {
            found.emplace(entry.header.name_hash, entry.header.tkid_hash);
        });
        indexed = std::move(found);
    } catch (const error& e) {
        rdb_problem = e.message();
    }

    detail::for_each_index_in_parallel(mods.size(), failures, [&](std::size_t i) {
        auto& m = mods[i];
        if (m.mod) {
            check_package_hash(m, game_rdx, rdx_path, namers);
            check_files(m, indexed, rdb_name);
            check_changes_some_file(m, indexed);
            if (!rdx_problem.empty())
                add_problem(m.result, mod_problem_kind::package_index_unreadable, rdx_path,
                            rdx_problem + ": the mod's package hash cannot be checked against the game's packages, and "
                                          "an install run would fail",
                            "verify the game's files");
            if (!rdb_problem.empty())
                add_problem(m.result, mod_problem_kind::archive_index_unreadable, rdb_path,
                            rdb_problem + ": the mod's files cannot be checked against the game's, and an install run "
                                          "would fail",
                            "verify the game's files");
        }
    });
    rethrow_first(failures);
    std::vector<checked_mod> results;
    results.reserve(mods.size());
    for (auto& m : mods) results.push_back(std::move(m.result));
    return results;
}

}  // namespace zorva
