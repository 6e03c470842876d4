// Turning mods off and on without deleting them: a disabled description is
// renamed to NAME.zorvamod.json.disabled, a name outside the installer's
// pattern, and enabled by renaming it back. Also what makes a folder a data
// set.
#include "../files/file_system.hpp"
#include "operations.hpp"
#include "transaction.hpp"
#include "zorva_mod_lib/dataset.hpp"

#include <algorithm>
#include <vector>

namespace zorva {
namespace {

constexpr std::string_view mod_json_suffix = ".zorvamod.json";

// Names joined by appending, not by operator+ on temporaries: GCC 12's
// optimizer then warns of overlapping copies that cannot happen (-Wrestrict).
std::string joined(std::initializer_list<std::string_view> parts) {
    std::string text;
    for (const auto part : parts) text.append(part);
    return text;
}

std::string quoted(std::string_view text) { return joined({"\"", text, "\""}); }

// The mod's name: NAME, NAME.zorvamod.json or NAME.zorvamod.json.disabled
// without the suffixes. Refuses an empty name and one that names a folder.
std::string name_from_argument(std::string_view given) {
    std::string name(given);
    if (name.ends_with(disabled_suffix)) name.resize(name.size() - disabled_suffix.size());
    if (name.ends_with(mod_json_suffix)) name.resize(name.size() - mod_json_suffix.size());
    if (name.empty() || name.find_first_of("/\\") != std::string::npos || name == "." || name == "..")
        throw error(error_kind::usage, quoted(given) +
                                           " is not the name of a mod: give the description's name, with or "
                                           "without .zorvamod.json, and no folder");
    return name;
}

// The names an argument may mean, most likely first: without its suffixes
// (NAME.zorvamod.json means the mod NAME), then with fewer of them, since a
// mod's own name may end in ".zorvamod.json" (the description
// x.zorvamod.json.zorvamod.json is the mod "x.zorvamod.json", as the list of
// mods names it).
std::vector<std::string> names_from_argument(std::string_view given) {
    std::vector<std::string> names{name_from_argument(given)};
    std::string_view shorter = given;
    if (shorter.ends_with(disabled_suffix)) shorter.remove_suffix(disabled_suffix.size());
    for (std::string_view candidate : {shorter, given}) {
        const std::string name(candidate);
        if (name.ends_with(mod_json_suffix) && std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(name);
    }
    return names;
}

std::string name_of_description(const std::filesystem::path& description) {
    std::string name = utf8_name(description.filename());
    if (name.ends_with(disabled_suffix)) name.resize(name.size() - disabled_suffix.size());
    if (name.size() >= mod_json_suffix.size()) name.resize(name.size() - mod_json_suffix.size());
    return name;
}


std::vector<switched_mod> switch_mods(const std::filesystem::path& folder, std::span<const std::string> names,
                                      bool enable) {
    require_dataset(folder);
    detail::transaction writing(folder);
    // Every name is resolved before anything is renamed: an unknown name
    // changes nothing.
    std::vector<switched_mod> plan;
    std::vector<std::string> unknown;
    for (const auto& given : names) {
        switched_mod item;
        bool have_from = false;
        bool have_to = false;
        for (const std::string& name : names_from_argument(given)) {
            item.name = name;
            const auto on = files::join_folder(folder, path_from_utf8(joined({name, mod_json_suffix})));
            const auto off = files::join_folder(folder, path_from_utf8(joined({name, mod_json_suffix, disabled_suffix})));
            item.from = enable ? off : on;
            item.to = enable ? on : off;
            have_from = files::exists(item.from);
            have_to = files::exists(item.to);
            if (have_from || have_to) break;
        }
        if (have_from && have_to)
            throw error(error_kind::already_exists,
                        shown_name(item.from) + " and " + shown_name(item.to) +
                            " both exist: renaming one would replace the other. Move one of them out of the "
                            "folder and try again. Nothing was renamed.",
                        item.to);
        if (!have_from && !have_to) {
            unknown.push_back(std::string(given));
            continue;
        }
        item.already = !have_from;
        // Where names ignore letter case (Windows), the file found may be
        // spelled otherwise than asked: it keeps its spelling, and is named
        // by it.
        if (have_from) {
            item.from = files::join_folder(folder, files::name_on_disk(item.from));
            std::string spelled = utf8_name(item.from.filename());
            if (enable)
                spelled.resize(spelled.size() - disabled_suffix.size());
            else
                spelled += disabled_suffix;
            item.to = files::join_folder(folder, path_from_utf8(spelled));
        } else {
            item.to = files::join_folder(folder, files::name_on_disk(item.to));
        }
        item.name = name_of_description(enable ? item.to : item.from);
        if (std::none_of(plan.begin(), plan.end(), [&](const switched_mod& m) { return m.name == item.name; }))
            plan.push_back(std::move(item));
    }
    if (!unknown.empty()) {
        std::string known;
        const auto enabled = list_mod_json_files(folder);
        const auto disabled = list_disabled_mod_json_files(folder);
        for (const auto& p : enabled) known += (known.empty() ? "" : ", ") + shown_text(name_of_description(p));
        for (const auto& p : disabled) known += (known.empty() ? "" : ", ") + shown_text(name_of_description(p)) + " (disabled)";
        std::string listed;
        for (const auto& u : unknown) listed += (listed.empty() ? "\"" : ", \"") + shown_text(u) + "\"";
        throw error(error_kind::missing_file,
                    shown_name(absolute_folder(folder)) + " has no mod " + listed +
                        (known.empty() ? "; it has no mod at all" : "; the mods there are: " + known) +
                        ". Nothing was renamed.",
                    files::join_folder(folder, path_from_utf8(joined({name_from_argument(unknown.front()), mod_json_suffix,
                                                                      enable ? disabled_suffix : std::string_view()}))));
    }

    // A rename that fails puts the earlier ones back.
    for (const auto& item : plan) {
        if (item.already) continue;
        const auto rename = [](const std::filesystem::path& from, const std::filesystem::path& to) {
            std::error_code ec;
            std::filesystem::rename(from, to, ec);
            if (ec)
                throw error(files::kind_of(ec), shown_name(from) + ": cannot rename it to " +
                                                    shown_name(to.filename()) + ": " + ec.message(), from);
        };
        writing.step([&] { rename(item.from, item.to); }, [&] { rename(item.to, item.from); },
                     shown_name(item.to) + " could not be renamed back to " + shown_name(item.from.filename()) +
                         ": rename it by hand");
    }
    writing.commit();
    return plan;
}

}  // namespace

std::filesystem::path absolute_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(folder, ec);
    if (ec) absolute = folder;
    absolute = absolute.lexically_normal();
    if (!absolute.has_filename() && absolute.has_relative_path()) absolute = absolute.parent_path();  // "/a/b/" -> "/a/b"
    return absolute;
}

void require_dataset(const std::filesystem::path& folder) {
    const auto paths = detail::index_paths_of(folder);
    if (files::exists(paths.rdb) || files::exists(paths.rdb_backup)) return;
    throw error(error_kind::missing_file,
                shown_name(absolute_folder(folder)) + " is not a data set: it has neither root.rdb nor root.rdb.original", {},
                "run it in the game's data folder (the one that holds root.rdb and root.rdx), or name that folder");
}

std::vector<std::filesystem::path> list_disabled_mod_json_files(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> found;
    files::for_each_in_folder(folder, [&](const std::filesystem::directory_entry& entry) {
        const std::string name = utf8_name(entry.path().filename());
        if (!name.ends_with(disabled_suffix)) return;
        const auto enabled_name = path_from_utf8(std::string_view(name).substr(0, name.size() - disabled_suffix.size()));
        if (matches_mod_json_pattern(enabled_name)) found.push_back(files::join_folder(folder, entry.path().filename()));
    });
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
        return compare_names_in_listing_order(utf8_name(a.filename()), utf8_name(b.filename())) < 0;
    });
    return found;
}

std::vector<switched_mod> disable_mods(const std::filesystem::path& folder, std::span<const std::string> names) {
    return switch_mods(folder, names, false);
}

std::vector<switched_mod> enable_mods(const std::filesystem::path& folder, std::span<const std::string> names) {
    return switch_mods(folder, names, true);
}

}  // namespace zorva
