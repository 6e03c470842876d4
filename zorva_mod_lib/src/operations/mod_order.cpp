// The order the player sets, read from the folder's order file and applied
// to its descriptions, and changed by name: a mod moved, the order reset, a
// mod chosen to supply one file.
#include "../files/file_system.hpp"
#include "operations.hpp"
#include "transaction.hpp"

#include <algorithm>
#include <unordered_map>

namespace zorva {
namespace {

constexpr std::string_view mod_json_suffix = ".zorvamod.json";
// Far more than a line for every mod of the largest folder.
constexpr std::uint64_t largest_order_file = std::uint64_t{16} << 20;

std::filesystem::path order_path(const std::filesystem::path& folder) {
    return files::join_folder(folder, std::filesystem::path(mod_order_filename));
}

// The position in `names` of `name`: the same bytes, else (where the system
// ignores letter case) the file of that name as the folder spells it. The
// folder is asked only for a name not found as written.
template <class Names>
std::optional<std::size_t> find_name(const std::filesystem::path& folder, const Names& names,
                                     const std::filesystem::path& name, const std::filesystem::path& disk_suffix = {}) {
    const auto at = [&](const std::filesystem::path& wanted) -> std::optional<std::size_t> {
        const auto found = std::find(names.begin(), names.end(), wanted);
        if (found == names.end()) return std::nullopt;
        return static_cast<std::size_t>(found - names.begin());
    };
    if (auto found = at(name)) return found;
    const std::string suffix = utf8_name(disk_suffix);
    const std::string asked = utf8_name(name) + suffix;
    std::string on_disk = utf8_name(files::name_on_disk(files::join_folder(folder, path_from_utf8(asked))));
    if (on_disk == asked || on_disk.size() != asked.size()) return std::nullopt;
    on_disk.resize(on_disk.size() - suffix.size());
    return at(path_from_utf8(on_disk));
}

// A mod's name as the commands take it: with or without ".zorvamod.json".
std::filesystem::path description_name(const std::filesystem::path& given) {
    std::string name = utf8_name(given);
    if (!matches_mod_json_pattern(path_from_utf8(name))) name += mod_json_suffix;
    return path_from_utf8(name);
}

// The mods of a folder by name: enabled, disabled (without ".disabled"),
// and the order file's, in that order of looking.
struct known_mods {
    std::vector<std::filesystem::path> enabled;
    std::vector<std::filesystem::path> disabled;
};

known_mods mods_of(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& descriptions) {
    known_mods known;
    for (const auto& path : descriptions) known.enabled.push_back(path.filename());
    for (const auto& path : list_disabled_mod_json_files(folder)) {
        std::string name = utf8_name(path.filename());
        name.resize(name.size() - disabled_suffix.size());
        known.disabled.push_back(path_from_utf8(name));
    }
    return known;
}

// The description the folder has under `given`, spelled as the folder
// spells it. Refuses a name the folder has no mod of, listing the ones it has.
std::filesystem::path resolve_mod(const std::filesystem::path& folder, const known_mods& known, const std::filesystem::path& given) {
    const auto name = description_name(given);
    if (const auto at = find_name(folder, known.enabled, name)) return known.enabled[*at];
    if (const auto at = find_name(folder, known.disabled, name, std::filesystem::path(disabled_suffix)))
        return known.disabled[*at];
    std::string there;
    for (const auto& m : known.enabled) there += (there.empty() ? "" : ", ") + shown_name(m);
    for (const auto& m : known.disabled) there += (there.empty() ? "" : ", ") + shown_name(m) + " (disabled)";
    throw error(error_kind::missing_file,
                shown_name(absolute_folder(folder)) + " has no mod \"" + shown_name(given) + "\"" +
                    (there.empty() ? "; it has no mod at all" : "; the mods there are: " + there) + ". Nothing was changed.",
                {}, "give the name of one of the mods there (\"zorva_mod order\" lists them)");
}

// Writes `order` as the folder's order file unless it already says exactly
// that: a temporary file, flushed, renamed, under the folder's lock.
bool write_order(detail::transaction& writing, const std::filesystem::path& folder, const mod_order& order,
                 const std::optional<std::string>& current_text) {
    const std::string text = encode_mod_order(order);
    if (current_text && *current_text == text) return false;
    const auto path = order_path(folder);
    files::atomic_file file(path);
    file.write(byte_view(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    file.commit();
    writing.replace(path, [&] { file.replace(); }, {});
    writing.commit();
    return true;
}

// The order file's bytes (absent without one), read once: opened as a
// description is, and refused when far larger than an order file can be.
std::optional<bytes> read_order_bytes(const std::filesystem::path& folder) {
    const auto path = order_path(folder);
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        throw error(files::kind_of(ec), shown_name(path) + ": cannot read its status: " + ec.message(), path);
    if (ec || !std::filesystem::exists(status)) return std::nullopt;
    const auto opened = files::open_looked_at(path, files::final_link::follow);
    if (opened->size() > largest_order_file)
        throw error(error_kind::damaged_file,
                    shown_name(path) + ": " + std::to_string(opened->size()) + " bytes, far more than an order file holds",
                    path, "remove it, or run \"zorva_mod order --reset\" to write a new one");
    return files::read_all(*opened);
}

mod_order decode_order_file(const std::filesystem::path& folder, const bytes& raw) {
    try {
        return decode_mod_order(raw);
    } catch (const error& e) {
        const auto path = order_path(folder);
        throw error(error_kind::description, shown_name(path) + ": " + e.message(), path,
                    "save it as UTF-8 text (in Notepad: Save as, Encoding UTF-8), or run \"zorva_mod order --reset\"");
    }
}

// The order file's text as it stands (absent without one), decoded; a new
// order begins with the comment that says how to write it.
struct read_order {
    std::optional<std::string> text;
    mod_order order;
};

read_order read_for_change(const std::filesystem::path& folder) {
    read_order read;
    const auto raw = read_order_bytes(folder);
    if (!raw) {
        read.order.header = default_mod_order_header();
        return read;
    }
    read.order = decode_order_file(folder, *raw);
    read.text.emplace(raw->begin(), raw->end());
    return read;
}

}  // namespace

std::optional<mod_order> read_mod_order(const std::filesystem::path& folder) {
    const auto raw = read_order_bytes(folder);
    if (!raw) return std::nullopt;
    return decode_order_file(folder, *raw);
}

std::vector<std::filesystem::path> apply_mod_order(const std::filesystem::path& folder,
                                                   std::vector<std::filesystem::path> descriptions,
                                                   const mod_order& order, std::vector<bool>* listed) {
    std::vector<std::filesystem::path> names;
    names.reserve(descriptions.size());
    for (const auto& d : descriptions) names.push_back(d.filename());
    std::vector<bool> taken(descriptions.size(), false);
    std::vector<std::filesystem::path> ordered;
    ordered.reserve(descriptions.size());
    // A flat map of the names: an order file may list thousands of mods.
    std::unordered_map<std::string, std::size_t> by_name;
    for (std::size_t i = 0; i < names.size(); ++i) by_name.emplace(utf8_name(names[i]), i);
    for (const auto& m : order.mods) {
        std::optional<std::size_t> at;
        if (const auto found = by_name.find(utf8_name(m.name)); found != by_name.end()) at = found->second;
        else at = find_name(folder, names, m.name);
        if (!at || taken[*at]) continue;
        taken[*at] = true;
        ordered.push_back(std::move(descriptions[*at]));
    }
    const std::size_t listed_count = ordered.size();
    for (std::size_t i = 0; i < descriptions.size(); ++i)
        if (!taken[i]) ordered.push_back(std::move(descriptions[i]));
    if (listed) {
        listed->assign(ordered.size(), false);
        std::fill(listed->begin(), listed->begin() + static_cast<std::ptrdiff_t>(listed_count), true);
    }
    return ordered;
}

std::optional<std::size_t> detail::find_planned_mod(const install_plan& plan, const std::filesystem::path& name) {
    std::vector<std::filesystem::path> names;
    names.reserve(plan.mods.size());
    for (const auto& m : plan.mods) names.push_back(m.description.filename());
    return find_name(plan.folder, names, name);
}

order_change move_mod(const std::filesystem::path& folder, const std::filesystem::path& name, const mod_placement& placement) {
    detail::transaction writing(folder);
    auto [text, order] = read_for_change(folder);
    // Everything is read before the file is written: a command that fails
    // after its change has taken its name would report a failure where the
    // change was made.
    auto descriptions = list_mod_json_files(folder);
    const auto known = mods_of(folder, descriptions);
    const auto moved = resolve_mod(folder, known, name);
    std::optional<std::filesystem::path> other;
    if (placement.at == mod_placement::where::before || placement.at == mod_placement::where::after) {
        other = resolve_mod(folder, known, placement.other);
        if (*other == moved)
            throw error(error_kind::usage, "a mod cannot be moved " +
                                               std::string(placement.at == mod_placement::where::before ? "before" : "after") +
                                               " itself (" + shown_name(moved) + ")");
    }

    // The file lists every mod of the folder from now on, in the order in
    // effect: the mods it lists (present or not: a disabled mod keeps its
    // place), then the others as the folder lists them.
    std::vector<std::filesystem::path> listed_names;
    for (const auto& m : order.mods) listed_names.push_back(m.name);
    const auto in_list = [&](const std::filesystem::path& n) { return find_name(folder, listed_names, n); };
    for (const auto& m : known.enabled) {
        if (in_list(m)) continue;
        order.mods.push_back({m, {}});
        listed_names.push_back(m);
    }
    const std::filesystem::path* const wanted_ones[] = {&moved, other ? &*other : nullptr};
    for (const auto* wanted : wanted_ones) {
        if (!wanted || in_list(*wanted)) continue;
        order.mods.push_back({*wanted, {}});
        listed_names.push_back(*wanted);
    }

    // The moved mod takes its comments along.
    const auto from = *in_list(moved);
    mod_order::listed_mod entry = std::move(order.mods[from]);
    order.mods.erase(order.mods.begin() + static_cast<std::ptrdiff_t>(from));
    listed_names.erase(listed_names.begin() + static_cast<std::ptrdiff_t>(from));
    std::size_t to = 0;
    switch (placement.at) {
        case mod_placement::where::first: to = 0; break;
        case mod_placement::where::last: to = order.mods.size(); break;
        case mod_placement::where::before: to = *in_list(*other); break;
        case mod_placement::where::after: to = *in_list(*other) + 1; break;
    }
    order.mods.insert(order.mods.begin() + static_cast<std::ptrdiff_t>(to), std::move(entry));

    order_change change;
    change.order = apply_mod_order(folder, std::move(descriptions), order);
    change.changed = write_order(writing, folder, order, text);
    return change;
}

order_change reset_mod_order(const std::filesystem::path& folder) {
    detail::transaction writing(folder);
    auto [text, order] = read_for_change(folder);
    // The comments written above listed mods stay, above the choices.
    for (auto& m : order.mods)
        for (auto& line : m.comments)
            if (!line.empty()) order.header.push_back(std::move(line));
    order.mods.clear();
    order_change change;
    change.order = list_mod_json_files(folder);
    change.changed = text && write_order(writing, folder, order, text);
    return change;
}

order_change prefer_file(const std::filesystem::path& folder, std::uint32_t name_hash, const std::filesystem::path& name) {
    detail::transaction writing(folder);
    auto [text, order] = read_for_change(folder);
    auto descriptions = list_mod_json_files(folder);
    const auto existing = std::find_if(order.preferred.begin(), order.preferred.end(),
                                       [&](const mod_order::preferred_file& p) { return p.name_hash == name_hash; });
    if (name.empty()) {
        if (existing != order.preferred.end()) order.preferred.erase(existing);
    } else {
        const auto mod = resolve_mod(folder, mods_of(folder, descriptions), name);
        if (existing != order.preferred.end())
            existing->mod = mod;
        else
            order.preferred.push_back({name_hash, mod, {}});
    }
    order_change change;
    change.order = apply_mod_order(folder, std::move(descriptions), order);
    // Removing a choice from a folder without an order file changes nothing.
    change.changed = (text || !name.empty()) && write_order(writing, folder, order, text);
    return change;
}

order_report report_mod_order(const std::filesystem::path& folder) {
    order_report report;
    report.order = read_mod_order(folder);
    report.disabled = list_disabled_mod_json_files(folder);
    auto listed = list_mod_json_files(folder);
    if (!report.order) {
        report.listed.assign(listed.size(), false);
        report.mods = std::move(listed);
        return report;
    }
    report.mods = apply_mod_order(folder, std::move(listed), *report.order, &report.listed);
    known_mods known;
    for (const auto& m : report.mods) known.enabled.push_back(m.filename());
    for (const auto& d : report.disabled) {
        std::string name = utf8_name(d.filename());
        name.resize(name.size() - disabled_suffix.size());
        known.disabled.push_back(path_from_utf8(name));
    }
    report.notes = detail::notes_of_order(folder, *report.order, known.enabled, known.disabled);
    return report;
}

std::vector<dataset_note> detail::notes_of_order(const std::filesystem::path& folder, const mod_order& order,
                                                 const std::vector<std::filesystem::path>& enabled,
                                                 const std::vector<std::filesystem::path>& disabled) {
    const std::filesystem::path file(mod_order_filename);
    const std::string name = std::string(mod_order_filename);
    std::vector<dataset_note> notes;
    for (const auto& problem : order.problems)
        notes.push_back({"order_line", file, name + ": " + problem + "; the line is passed over. Correct it, or remove it"});
    const auto present = [&](const std::filesystem::path& mod) { return find_name(folder, enabled, mod).has_value(); };
    const auto switched_off = [&](const std::filesystem::path& mod) {
        return find_name(folder, disabled, mod, std::filesystem::path(disabled_suffix)).has_value();
    };
    for (const auto& m : order.mods) {
        if (present(m.name) || switched_off(m.name)) continue;  // a disabled mod keeps its place for when it comes back
        notes.push_back({"order_unknown_mod", file,
                         name + " lists " + shown_name(m.name) +
                             ", which is not in the folder: the line is passed over. Remove it if the mod is gone for good"});
    }
    for (const auto& choice : order.preferred) {
        if (present(choice.mod)) continue;
        notes.push_back({"choice_not_applied", file,
                         name + " chooses " + shown_name(choice.mod) + " to supply " + format_hash(choice.name_hash) +
                             ", but that mod is " + (switched_off(choice.mod) ? "disabled" : "not in the folder") +
                             ": the order decides who supplies it. Run \"zorva_mod prefer " + format_hash(choice.name_hash) +
                             " --clear\" to drop the choice"});
    }
    return notes;
}

}  // namespace zorva
