// zorva_mod: the companion command for players and mod makers.
//
//   status  [DATASET]     what an install run would do, without doing it
//   restore [DATASET]     put the untouched game's index files back
//   disable NAME...       take mods out of the install run (renamed to *.disabled)
//   enable  NAME...       put them back
//   adopt-update [DATASET] after a game update: its index files become the originals
//   list    FILE          the entries of a package or an archive index
//   unpack  PACKAGE DIR   a package's files into a folder, with manifest.json
//   pack    DIR --hash H  a package and its description from a folder
//
// Exit status: 0 on success, 1 when the work fails ("zorva_mod: <message>" on
// the error stream; with --json, an error document on standard output), 2 for
// a usage error.
#include "commands.hpp"

#include <zorva_console/console.hpp>
#include <zorva_console/progress.hpp>
#include <zorva_mod_lib/dataset.hpp>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <cstdio>
#include <exception>
#include <iostream>
#include <span>
#include <string>
#include <vector>

namespace {

using json = zorva_mod::document;
using zorva_mod::new_document;
using zorva_mod::backup_state_id;

// ---------------------------------------------------------------------------
// Every name is carried as UTF-8 and turned into a path only through its
// UTF-8 form (zorva::path_from_utf8), so that a name in any script reaches the
// file system unchanged on every platform.
std::string hex(std::uint64_t value) { return "0x" + zorva::format_hash_hex(value); }

using zorva::console::stderr_is_terminal;

// A plain table: columns padded to their widest cell, two spaces apart.
class table {
public:
    explicit table(std::vector<std::string> header) : rows_{std::move(header)} {}
    void add(std::vector<std::string> row) { rows_.push_back(std::move(row)); }
    bool empty() const { return rows_.size() == 1; }
    void print(std::ostream& out, const std::string& indent = "  ") const {
        std::vector<std::size_t> widths;
        for (const auto& row : rows_) {
            widths.resize(std::max(widths.size(), row.size()));
            for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], display_width(row[i]));
        }
        for (const auto& row : rows_) {
            std::string line = indent;
            for (std::size_t i = 0; i < row.size(); ++i) {
                line += row[i];
                if (i + 1 < row.size()) line += std::string(widths[i] - display_width(row[i]) + 2, ' ');
            }
            out << line << '\n';
        }
    }

private:
    // Characters, not bytes: UTF-8 continuation bytes take no column.
    static std::size_t display_width(const std::string& text) {
        return static_cast<std::size_t>(
            std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
    }
    std::vector<std::vector<std::string>> rows_;
};

// ---------------------------------------------------------------------------
// status

std::string overall_backup_state(const zorva::backup_check& check) {
    using zorva::backup_state;
    const auto rdb = check.rdb.state, rdx = check.rdx.state;
    if (rdb == backup_state::updated || rdx == backup_state::updated) return "game update detected";
    if (!check.rdb.derives() || !check.rdx.derives()) return "a backup is missing, a link or changed";
    if (rdb == backup_state::no_backup && rdx == backup_state::no_backup) return "none yet";
    if (rdb == backup_state::untouched && rdx == backup_state::untouched) return "untouched game";
    if (rdb == backup_state::no_backup || rdx == backup_state::no_backup) return "one backup missing";
    return "mods installed";
}

// The same, as an identifier for documents.
std::string overall_backup_state_id(const zorva::backup_check& check) {
    using zorva::backup_state;
    const auto rdb = check.rdb.state, rdx = check.rdx.state;
    if (rdb == backup_state::updated || rdx == backup_state::updated) return "game_updated";
    if (!check.rdb.derives() || !check.rdx.derives()) return "backup_problem";
    if (rdb == backup_state::no_backup && rdx == backup_state::no_backup) return "none_yet";
    if (rdb == backup_state::untouched && rdx == backup_state::untouched) return "untouched";
    if (rdb == backup_state::no_backup || rdx == backup_state::no_backup) return "one_backup_missing";
    return "modded";
}

std::string step_name(zorva::install_step step) {
    switch (step) {
        case zorva::install_step::descriptions: return "descriptions";
        case zorva::install_step::package_hashes: return "package_hashes";
        case zorva::install_step::backups: return "backups";
        case zorva::install_step::package_index: return "package_index";
        case zorva::install_step::packages: return "packages";
        case zorva::install_step::archive_index: return "archive_index";
    }
    return {};
}

// A listed name hash for people: hex when it is one, else what was listed
// (a nested value only by its kind: descriptions come from anywhere).
std::string listed_hash_text(const zorva::planned_file& file) {
    if (file.hash) return hex(*file.hash);
    if (file.name_hash.is_null()) return "(missing)";
    if (file.name_hash.is_structured()) return std::string("(") + file.name_hash.type_name() + ")";
    std::string text = file.name_hash.dump();
    if (text.size() > 40) text = text.substr(0, 37) + "...";
    return text;
}

json status_json(const zorva::install_report& report) {
    const auto& plan = report.plan;
    json doc = new_document();
    doc["dataset"] = zorva::utf8_name(plan.folder);
    doc["install_state"] = zorva::name_install_state(report.state);
    doc["install_state_reason"] = report.state_reason;
    if (report.record) {
        json installed_mods = json::array();
        for (const auto& mod : report.record->mods)
            installed_mods.push_back({{"description", mod.description},
                                      {"fdata_hash", mod.fdata_hash},
                                      {"package_number", mod.package_number},
                                      {"files_replaced", mod.files_replaced}});
        doc["install_record"] = {{"state", "present"},
                                 {"written_at", report.record->written_at},
                                 {"tool", report.record->tool},
                                 {"mods", std::move(installed_mods)},
                                 {"problem", nullptr}};
    } else {
        doc["install_record"] = {{"state", report.record_problem.empty() ? "none" : "untrusted"},
                                 {"written_at", nullptr},
                                 {"tool", nullptr},
                                 {"mods", nullptr},
                                 {"problem", report.record_problem.empty() ? json() : json(report.record_problem)}};
    }
    doc["mods"] = json::array();
    for (std::size_t i = 0; i < plan.mods.size(); ++i) {
        const auto& mod = plan.mods[i];
        json m;
        m["description"] = zorva::utf8_name(mod.description.filename());
        m["fdata_hash"] = mod.fdata_hash ? json(*mod.fdata_hash) : json();
        m["package"] = mod.package.empty() ? json() : json(zorva::utf8_name(mod.package.filename()));
        m["package_present"] = mod.package_present;
        m["number"] = mod.number ? json(*mod.number) : json();
        m["scanned"] = mod.entries.has_value();
        m["problem"] = mod.problem.empty() ? json() : json(mod.problem);
        m["files"] = json::array();
        for (const auto& file : report.files[i]) {
            m["files"].push_back({{"name_hash", file.hash ? json(*file.hash) : json(listed_hash_text(file))},
                                  {"in_archive_index", file.in_archive_index},
                                  {"in_package", file.in_package},
                                  {"package_offset", file.package_offset ? json(*file.package_offset) : json()},
                                  {"size", file.size ? json(*file.size) : json()},
                                  {"wins", file.wins}});
        }
        doc["mods"].push_back(std::move(m));
    }
    doc["conflicts"] = json::array();
    for (const auto& c : report.conflicts) {
        json mods = json::array();
        for (auto index : c.mods) mods.push_back(zorva::utf8_name(plan.mods[index].description.filename()));
        // A file the archive index does not list is never written: no mod wins it.
        doc["conflicts"].push_back({{"name_hash", c.name_hash},
                                    {"mods", mods},
                                    {"winner", c.in_archive_index ? mods.back() : json()},
                                    {"in_archive_index", c.in_archive_index}});
    }
    doc["disabled"] = json::array();
    for (const auto& d : report.disabled) doc["disabled"].push_back(zorva::utf8_name(d.filename()));
    doc["installed_packages"] = json::array();
    for (const auto& p : report.installed) {
        json mods = json::array();
        for (auto index : p.mods) mods.push_back(zorva::utf8_name(plan.mods[index].description.filename()));
        doc["installed_packages"].push_back({{"number", p.number},
                                             {"fdata_hash", p.fdata_hash},
                                             {"package", zorva::utf8_name(p.package.filename())},
                                             {"package_present", p.package_present},
                                             {"descriptions", mods}});
    }
    doc["entries_without_package"] = json::array();
    for (const auto& e : report.entries_without_package)
        doc["entries_without_package"].push_back(
            {{"name_hash", e.name_hash}, {"number", e.number}, {"package", zorva::utf8_name(e.package.filename())}});
    doc["archive_index"] = zorva::utf8_name(report.archive_index.filename());
    if (report.backups) {
        const auto& b = *report.backups;
        doc["backups"] = {{"state", overall_backup_state_id(b)},
                          {"root.rdb", {{"state", backup_state_id(b.rdb.state)}, {"detail", b.rdb.detail}}},
                          {"root.rdx", {{"state", backup_state_id(b.rdx.state)}, {"detail", b.rdx.detail}}}};
    } else {
        doc["backups"] = nullptr;
    }
    doc["install_would_fail"] = report.install_would_fail();
    doc["failure"] = plan.failed_step ? json{{"step", step_name(*plan.failed_step)},
                                             {"kind", zorva::name_error_kind(plan.failure_kind)},
                                             {"message", plan.failure}}
                                      : json();
    doc["problems"] = json::array();
    for (const auto& p : report.problems)
        doc["problems"].push_back(
            {{"file", zorva::utf8_name(p.file.filename())}, {"problem", p.problem}, {"next_step", p.next_step}});
    return doc;
}

void print_status(const zorva::install_report& report) {
    const auto& plan = report.plan;
    auto& out = std::cout;
    auto name_of = [&](std::size_t i) { return zorva::utf8_name(plan.mods[i].description.filename()); };

    if (plan.mods.empty()) {
        out << "Mods: none (no *.zorvamod.json in this folder)\n";
    } else {
        out << "Mods, in the order the install run takes them:\n";
        table mods({"#", "description", "package", "package file", "number", "files", "in index", "in package"});
        for (std::size_t i = 0; i < plan.mods.size(); ++i) {
            const auto& mod = plan.mods[i];
            const auto& files = report.files[i];
            const auto in_index = std::count_if(files.begin(), files.end(), [](auto& f) { return f.in_archive_index; });
            const auto in_package = std::count_if(files.begin(), files.end(), [](auto& f) { return f.in_package; });
            mods.add({std::to_string(i + 1), name_of(i), mod.package.empty() ? "-" : zorva::utf8_name(mod.package.filename()),
                      mod.package.empty() ? "-" : mod.package_present ? "present" : "missing",
                      mod.number ? std::to_string(*mod.number) : "-", mod.mod ? std::to_string(files.size()) : "-",
                      report.archive_index_read && mod.mod ? std::to_string(in_index) : "-",
                      mod.entries ? std::to_string(in_package) : "-"});
        }
        mods.print(out);
    }

    out << '\n';
    if (report.conflicts.empty()) {
        out << "Conflicts: none\n";
    } else {
        out << "Conflicts (files that several mods supply; the later mod wins):\n";
        table conflicts({"name hash", "mods", "winner"});
        for (const auto& c : report.conflicts) {
            std::string mods;
            for (auto index : c.mods) mods += (mods.empty() ? "" : ", ") + name_of(index);
            conflicts.add({hex(c.name_hash) + (c.in_archive_index ? "" : " (not in the archive index)"), mods,
                           c.in_archive_index ? name_of(c.mods.back()) : "none (ignored)"});
        }
        conflicts.print(out);
    }

    table unlisted({"mod", "name hash"});
    table missing({"mod", "name hash"});
    for (std::size_t i = 0; i < plan.mods.size(); ++i) {
        for (const auto& file : report.files[i]) {
            if (report.archive_index_read && !file.in_archive_index) unlisted.add({name_of(i), listed_hash_text(file)});
            if (plan.mods[i].entries && !file.in_package) missing.add({name_of(i), listed_hash_text(file)});
        }
    }
    out << '\n';
    if (!report.archive_index_read) {
        out << "Files the archive index does not list: unknown (it could not be read)\n";
    } else if (unlisted.empty()) {
        out << "Files the archive index does not list: none\n";
    } else {
        out << "Files the archive index does not list (the install run ignores them):\n";
        unlisted.print(out);
    }
    out << '\n';
    if (missing.empty()) {
        out << "Files missing from their package: none\n";
    } else {
        out << "Files missing from their package:\n";
        missing.print(out);
    }

    out << '\n';
    if (report.backups) {
        const auto& b = *report.backups;
        out << "Backups: " << overall_backup_state(b) << '\n';
        table backups({"file", "state"});
        for (auto [name, check] : {std::pair{"root.rdb", &b.rdb}, std::pair{"root.rdx", &b.rdx}}) {
            std::string state(zorva::describe_backup_state(check->state));
            if (!check->detail.empty()) state += ": " + check->detail;
            backups.add({name, state});
        }
        backups.print(out);
    } else {
        out << "Backups: cannot be checked\n";
    }

    out << '\n';
    if (report.disabled.empty()) {
        out << "Disabled mods: none\n";
    } else {
        out << "Disabled mods (zorva_mod enable NAME puts one back):\n";
        for (const auto& d : report.disabled) out << "  " << zorva::utf8_name(d.filename()) << '\n';
    }

    out << '\n';
    if (report.installed.empty()) {
        out << "Installed packages: none\n";
    } else {
        out << (report.record ? "Installed packages (the records the last install run appended to root.rdx):\n"
                              : "Installed packages (records of root.rdx after its backup's):\n");
        table installed({"number", "package", "package file", "descriptions"});
        for (const auto& p : report.installed) {
            std::string mods;
            for (auto index : p.mods) mods += (mods.empty() ? "" : ", ") + name_of(index);
            installed.add({std::to_string(p.number), zorva::utf8_name(p.package.filename()),
                           p.package_present ? "present" : "missing", mods.empty() ? "none now" : mods});
        }
        installed.print(out);
    }
    if (!report.entries_without_package.empty()) {
        out << "\nInstalled entries whose package file is missing:\n";
        table entries({"name hash", "number", "package"});
        for (const auto& e : report.entries_without_package)
            entries.add({hex(e.name_hash), std::to_string(e.number), zorva::utf8_name(e.package.filename())});
        entries.print(out);
    }

    out << "\nInstall state: " << zorva::name_install_state(report.state) << " (" << report.state_reason << ")\n";
    if (report.record) {
        out << "Install record: written " << report.record->written_at << " by " << report.record->tool;
        if (report.record->mods.empty()) out << ", no mods installed";
        out << "\n";
        for (const auto& mod : report.record->mods)
            out << "  installed " << mod.description << " as package " << mod.package_number << " ("
                << mod.files_replaced << (mod.files_replaced == 1 ? " file" : " files") << " in root.rdb)\n";
    }
    else if (!report.record_problem.empty())
        out << "Install record: not trusted (" << report.record_problem
            << "); the state above is judged by the files' form, and the next install run writes a new record\n";
    else
        out << "Install record: none yet; the state above is judged by the files' form, and the next install run "
               "writes one\n";
    if (!report.problems.empty()) {
        out << "\nProblems:\n";
        for (const auto& p : report.problems)
            out << "  " << zorva::utf8_name(p.file.filename()) << ": " << p.problem << "\n    next step: " << p.next_step
                << '\n';
    }
    out << '\n'
        << (report.install_would_fail() ? "An install run would fail; nothing was written.\n"
                                        : "An install run would succeed; nothing was written.\n");
}

int run_status(const std::filesystem::path& dataset, bool as_json) {
    const auto report = zorva::report_install(dataset);
    if (as_json)
        std::cout << status_json(report).dump(2) << '\n';
    else
        print_status(report);
    std::cout.flush();
    if (report.install_would_fail()) {
        std::fprintf(stderr, "zorva_mod: an install run would fail: %s\n", report.plan.failure.c_str());
        return 1;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// restore

int run_restore(const std::filesystem::path& dataset, bool force, bool as_json) {
    try {
        zorva::restore_backups(dataset, force);
    } catch (const zorva::error& e) {
        if (force || e.kind() != zorva::error_kind::game_updated) throw;
        throw zorva::error(e.kind(), std::string(e.what()) +
                                         " Run \"zorva_mod restore --force\" to put the backups back all the same.");
    }
    const auto descriptions = zorva::list_mod_json_files(dataset);
    if (as_json) {
        json names = json::array();
        for (const auto& d : descriptions) names.push_back(zorva::utf8_name(d.filename()));
        auto doc = new_document();
        doc["restored"] = {"root.rdb", "root.rdx"};
        doc["descriptions"] = names;
        std::cout << doc.dump(2) << '\n';
        return 0;
    }
    std::cout << "Restored root.rdb and root.rdx from root.rdb.original and root.rdx.original; the backups are kept.\n";
    if (descriptions.empty()) {
        std::cout << "No mod description is left in the folder: the game is as it was before any mod.\n";
    } else {
        std::cout << "The " << descriptions.size() << (descriptions.size() == 1 ? " description" : " descriptions")
                  << " (*.zorvamod.json) are still there: the next install run installs them again.\n"
                  << "Move them out of the folder first to keep the game untouched.\n";
    }
    return 0;
}

// ---------------------------------------------------------------------------
// list

// Fixed-width columns, so that entries are printed as they are read.
std::string pad(const std::string& text, std::size_t width) {
    return text.size() >= width ? text + "  " : text + std::string(width - text.size() + 2, ' ');
}

// Every document printed under --json carries the version of its shape.
constexpr int json_schema = 1;

enum class file_kind { package, archive_index, package_index };

const char* kind_name(file_kind kind) {
    switch (kind) {
        case file_kind::package: return "package";
        case file_kind::archive_index: return "archive index";
        case file_kind::package_index: return "package index";
    }
    return "";
}

// The package index has no magic: a file named root.rdx* (or *.rdx), or one
// of the index's shape: two or more whole 8-byte records whose numbers count
// up by one from a number of 0 or more (the first 4096 records are looked at).
bool looks_like_package_index(const std::string& name, const zorva::byte_source& source) {
    const auto size = source.size();
    if (size % 8 != 0) return false;
    if (name.starts_with("root.rdx") || name.ends_with(".rdx")) return true;
    if (size < 16) return false;
    zorva::bytes head(static_cast<std::size_t>(std::min<std::uint64_t>(size, 4096 * 8)));
    if (source.read_at(0, head) != head.size()) return false;
    const auto records = zorva::decode_rdx_records(head, source.name());
    if (records.front().number < 0) return false;
    for (std::size_t i = 1; i < records.size(); ++i)
        if (records[i].number != records[i - 1].number + 1) return false;
    return true;
}

// The kind of a file, told by its bytes before anything is printed: a
// package by its magic "PDRK", an archive index by its first entry ("IDRK"
// after the 32-byte header; a root.rdb* of the header alone holds none), a
// package index by name or shape. Anything else is refused.
file_kind kind_of(const std::filesystem::path& file, const zorva::byte_source& source) {
    const auto name = zorva::utf8_name(file.filename());
    std::array<std::uint8_t, zorva::rdb_header_size + 4> head{};
    const std::size_t got = source.read_at(0, head);
    const auto starts = [&](std::size_t at, std::string_view magic) {
        return got >= at + magic.size() && std::equal(magic.begin(), magic.end(), head.begin() + static_cast<std::ptrdiff_t>(at));
    };
    if (starts(0, "PDRK")) return file_kind::package;
    if (starts(zorva::rdb_header_size, "IDRK")) return file_kind::archive_index;
    if (name.starts_with("root.rdb") && source.size() == zorva::rdb_header_size) return file_kind::archive_index;
    if (looks_like_package_index(name, source)) return file_kind::package_index;
    throw zorva::error(zorva::error_kind::usage,
                       source.name() + ": not a file list can read: not a package (it does not begin with \"PDRK\"), "
                       "not an archive index (no \"IDRK\" entry after its 32-byte header), not a package index "
                       "(named root.rdx, or two or more 8-byte records numbered one after another)");
}

// Entries printed as they are walked: a table, or under --json one document
// whose "entries" array is written one entry per line as each is found.
class entry_printer {
public:
    entry_printer(bool as_json, const std::filesystem::path& file, file_kind kind) : as_json_(as_json) {
        if (as_json_)
            std::cout << "{\n  \"schema\": " << json_schema << ",\n  \"file\": " << json(zorva::utf8_name(file.filename())).dump()
                      << ",\n  \"kind\": " << json(kind_name(kind)).dump() << ",\n  \"entries\": [";
    }
    void header(const std::string& line) {
        if (!as_json_) std::cout << line << '\n';
    }
    void entry(const json& doc, const std::string& line) {
        if (as_json_)
            std::cout << (first_ ? "\n    " : ",\n    ") << doc.dump();
        else
            std::cout << line << '\n';
        first_ = false;
    }
    void finish() {
        if (as_json_) std::cout << (first_ ? "]\n}\n" : "\n  ]\n}\n");
    }
    bool as_json() const { return as_json_; }

private:
    bool as_json_;
    bool first_ = true;
};

// The package index: 8-byte records (i16 number, i16 marker, u32 hash), and
// whether each package file lies beside it; read in pieces of whole records.
void list_package_index(const std::filesystem::path& file, const zorva::byte_source& source, entry_printer& out) {
    out.header(pad("offset", 12) + pad("number", 7) + pad("marker", 7) + pad("package", 17) + "package file");
    constexpr std::size_t piece_records = 1u << 17;  // 1 MiB
    zorva::bytes piece(static_cast<std::size_t>(std::min<std::uint64_t>(source.size(), piece_records * 8)));
    for (std::uint64_t at = 0; at < source.size();) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), source.size() - at));
        const std::span<std::uint8_t> into(piece.data(), want);
        if (source.read_at(at, into) != want)
            throw zorva::error(zorva::error_kind::io, source.name() + ": the file ended early while reading it");
        const auto records = zorva::decode_rdx_records(into, source.name());
        for (std::size_t i = 0; i < records.size(); ++i, at += 8) {
            const auto number = records[i].number;
            const auto marker = records[i].marker;
            const std::uint32_t hash = records[i].fdata_hash;
            const auto package = zorva::make_fdata_filename(hash);
            std::error_code ec;
            const bool present = std::filesystem::exists(file.parent_path() / package, ec);
            out.entry(out.as_json() ? json{{"offset", at}, {"number", number}, {"marker", marker}, {"fdata_hash", hash},
                                           {"package", zorva::utf8_name(package)}, {"package_present", present}}
                                    : json(),
                      pad(std::to_string(at), 12) + pad(std::to_string(number), 7) + pad(std::to_string(marker), 7) +
                          pad(zorva::utf8_name(package), 17) + (present ? "present" : "missing"));
        }
    }
}

int run_list(const std::filesystem::path& file, bool as_json) {
    const auto source = zorva::open_file_source(file);
    const file_kind kind = kind_of(file, *source);
    entry_printer out(as_json, file, kind);
    if (kind == file_kind::package_index) {
        list_package_index(file, *source, out);
    } else if (kind == file_kind::package) {
        out.header(pad("offset", 12) + pad("name hash", 10) + pad("file name", 24) + pad("entry size", 11) + pad("cmp size", 11) +
                   pad("unc size", 11) + pad("metadata", 8) + "compressed");
        zorva::walk_package(*source, [&](const zorva::package_entry_info& e) {
            const auto name = zorva::make_fdata_entry_filename(e.header.name_hash, e.header.tkid_hash);
            if (as_json) {
                out.entry({{"offset", e.offset},
                           {"name_hash", e.header.name_hash},
                           {"tkid_hash", e.header.tkid_hash},
                           {"file", name},
                           {"entry_size", e.header.entry_size},
                           {"cmp_size", e.header.cmp_size()},
                           {"unc_size", e.header.unc_size()},
                           {"metadata_size", e.metadata_size()},
                           {"compressed", e.compressed()}},
                          {});
            } else {
                out.entry({}, pad(std::to_string(e.offset), 12) + pad(hex(e.header.name_hash), 10) + pad(name, 24) +
                                  pad(std::to_string(e.header.entry_size), 11) + pad(std::to_string(e.header.cmp_size()), 11) +
                                  pad(std::to_string(e.header.unc_size()), 11) + pad(std::to_string(e.metadata_size()), 8) +
                                  (e.compressed() ? "yes" : "no"));
            }
        });
    } else {
        out.header(pad("offset", 12) + pad("name hash", 10) + pad("file name", 24) + pad("string size", 11) +
                   pad("file size", 11) + pad("package", 7) + "package offset");
        zorva::walk_archive_index(*source, [&](const zorva::archive_index_entry& e) {
            const auto name = zorva::make_fdata_entry_filename(e.header.name_hash, e.header.tkid_hash);
            if (as_json) {
                json entry = {{"offset", e.offset},
                              {"name_hash", e.header.name_hash},
                              {"tkid_hash", e.header.tkid_hash},
                              {"file", name},
                              {"entry_size", e.header.entry_size},
                              {"string_size", e.header.string_size()},
                              {"file_size", e.header.file_size()},
                              {"flags", e.header.flags}};
                entry["package_number"] = e.locator ? json(e.locator->number) : json();
                entry["package_offset"] = e.locator ? json(e.locator->offset) : json();
                out.entry(entry, {});
            } else {
                out.entry({}, pad(std::to_string(e.offset), 12) + pad(hex(e.header.name_hash), 10) + pad(name, 24) +
                                  pad(std::to_string(e.header.string_size()), 11) +
                                  pad(std::to_string(e.header.file_size()), 11) +
                                  pad(e.locator ? std::to_string(e.locator->number) : "-", 7) +
                                  (e.locator ? std::to_string(e.locator->offset) : "-"));
            }
        });
    }
    out.finish();
    return 0;
}

// Warnings go to the error stream, one line each, whatever the output.
void print_warnings(const std::vector<std::string>& warnings) {
    for (const auto& w : warnings) zorva::console::print_error_line("zorva_mod: warning: " + w);
}

// ---------------------------------------------------------------------------
// unpack

int run_unpack(const std::filesystem::path& package, const std::filesystem::path& dir, bool force, bool as_json) {
    zorva::console::progress_line progress("zorva_mod: unpacking", !as_json && stderr_is_terminal());
    // What is shown of each file, kept small and never moved: a package may
    // hold many.
    struct row {
        std::string file;
        std::uint32_t name_hash, tkid_hash;
        std::uint64_t offset, size, stored_size;
    };
    std::deque<row> files;
    zorva::unpack_package(
        package, dir, force,
        [&](const zorva::unpacked_file& f) {
            files.push_back({f.filename, f.header.name_hash, f.header.tkid_hash, f.offset, f.size, f.header.cmp_size()});
        },
        [&](const zorva::unpack_progress& p) { progress.update(p.offset, p.package_size); });
    progress.end();

    // Printed a line per file, never built whole.
    if (as_json) {
        std::cout << "{\n  \"schema\": " << json_schema << ",\n  \"package\": " << json(zorva::utf8_name(package.filename())).dump()
                  << ",\n  \"folder\": " << json(zorva::utf8_name(dir)).dump()
                  << ",\n  \"manifest\": " << json(zorva::utf8_name(dir / zorva::manifest_filename)).dump()
                  << ",\n  \"files\": [";
        for (std::size_t i = 0; i < files.size(); ++i) {
            const auto& f = files[i];
            std::cout << (i == 0 ? "\n    " : ",\n    ")
                      << json{{"file", f.file},
                              {"name_hash", f.name_hash},
                              {"tkid_hash", f.tkid_hash},
                              {"offset", f.offset},
                              {"size", f.size},
                              {"compressed", f.stored_size != f.size},
                              {"stored_size", f.stored_size}}
                             .dump();
        }
        std::cout << (files.empty() ? "]\n}\n" : "\n  ]\n}\n");
        return 0;
    }
    std::size_t name_width = 4, size_width = 4;
    for (const auto& f : files) {
        name_width = std::max(name_width, f.file.size());
        size_width = std::max(size_width, std::to_string(f.size).size());
    }
    std::cout << "  " << pad("file", name_width) << pad("size", size_width) << pad("stored as", 10) << "offset\n";
    for (const auto& f : files)
        std::cout << "  " << pad(f.file, name_width) << pad(std::to_string(f.size), size_width)
                  << pad(f.stored_size != f.size ? "compressed" : "stored", 10) << f.offset << '\n';
    std::cout << "Unpacked " << files.size() << (files.size() == 1 ? " file" : " files") << " into " << zorva::utf8_name(dir)
              << "; their metadata is in " << zorva::utf8_name(dir / zorva::manifest_filename) << ".\n";
    return 0;
}

// ---------------------------------------------------------------------------
// pack

int run_pack(zorva::pack_options options, bool as_json) {
    zorva::console::progress_line progress("zorva_mod: packing", !as_json && stderr_is_terminal());
    options.progress = [&](std::uint64_t done, std::uint64_t total) { progress.update(done, total); };
    const auto result = zorva::pack_folder(options);
    progress.end();
    print_warnings(result.warnings);
    if (as_json) {
        json files = json::array();
        for (std::size_t i = 0; i < result.files.size(); ++i) {
            const auto& m = result.metadata[i];
            files.push_back({{"file", result.files[i]},
                             {"name_hash", *m.name_hash},
                             {"tkid_hash", *m.tkid_hash},
                             {"string_size", *m.string_size},
                             {"r_extradata", zorva::encode_base64(m.r_extradata)}});
        }
        const auto& u = result.uncompressed;
        std::cout << json{{"schema", json_schema},
                          {"package", zorva::utf8_name(result.package)},
                          {"description", zorva::utf8_name(result.description)},
                          {"fdata_hash", options.fdata_hash},
                          {"package_size", result.package_size},
                          {"files", files},
                          {"warnings", result.warnings},
                          {"stored_uncompressed", u.files == 0 ? json() : json{{"files", u.files},
                                                                                {"stored_size", u.stored_size},
                                                                                {"size", u.size},
                                                                                {"bytes_larger", static_cast<std::int64_t>(u.size) -
                                                                                                     static_cast<std::int64_t>(u.stored_size)}}}}
                         .dump(2)
                  << '\n';
        return 0;
    }
    table out({"file", "name hash", "type hash", "string size", "extra data"});
    for (std::size_t i = 0; i < result.files.size(); ++i) {
        const auto& m = result.metadata[i];
        out.add({result.files[i], hex(m.name_hash->get<std::uint64_t>()), hex(m.tkid_hash->get<std::uint64_t>()),
                 std::to_string(m.string_size->get<std::uint64_t>()), std::to_string(m.r_extradata.size()) + " bytes"});
    }
    out.print(std::cout);
    std::cout << "Wrote " << zorva::utf8_name(result.package) << " (" << result.files.size()
              << (result.files.size() == 1 ? " file, " : " files, ") << result.package_size << " bytes) and "
              << zorva::utf8_name(result.description) << ".\n";
    return 0;
}

// A package hash: decimal, or "0x" and hex digits; at most 0xffffffff.
std::optional<std::uint32_t> parse_package_hash(const std::string& text) {
    std::uint64_t value = 0;
    std::string_view digits = text;
    int base = 10;
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits.remove_prefix(2);
        base = 16;
    }
    if (digits.empty() || digits.size() > 10) return std::nullopt;
    for (char c : digits) {
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
        if (d >= base) return std::nullopt;
        value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    }
    if (value > 0xffffffffu) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

// ---------------------------------------------------------------------------

// A failure: its message on the error stream, and with --json also an error
// document on standard output, for mod managers that read only that.
int report_failure(zorva::error_kind kind, const std::string& message, bool as_json) {
    if (as_json) {
        auto doc = new_document();
        doc["error"] = {{"kind", zorva::name_error_kind(kind)}, {"message", message}};
        std::cout << doc.dump(2, ' ', false, json::error_handler_t::replace) << '\n';
    }
    std::cout.flush();
    std::fprintf(stderr, "zorva_mod: %s\n", message.c_str());
    return 1;
}

int run(std::span<const std::string> args) {
    // std::cout and stderr carry UTF-8 bytes: a console is to show them as such.
    zorva::console::use_utf8_console_output();
    CLI::App app{"Companion of the mod installer: what an install would do, the untouched game back, "
                 "and packages taken apart and built."};
    app.name("zorva_mod");
    app.require_subcommand(1);

    std::string dataset_text = ".";
    std::string file_text, package_text, dir_text, hash_text, name_text, pack_dataset_text;
    std::vector<std::string> mod_names;
    bool as_json = false, force = false;

    auto* status = app.add_subcommand("status", "What an install run would do: mods, package numbers, conflicts, "
                                                "files it would ignore, the backups. Writes nothing; exits 1 when an "
                                                "install run would fail.");
    status->add_option("DATASET", dataset_text, "The data set's folder (default: the current folder)");
    status->add_flag("--json", as_json, "Print one JSON document");

    auto* restore = app.add_subcommand("restore", "Put root.rdb.original and root.rdx.original back over root.rdb and "
                                                  "root.rdx, keeping the backups.");
    restore->add_option("DATASET", dataset_text, "The data set's folder (default: the current folder)");
    restore->add_flag("--force", force, "Restore even when the game seems to have been updated since the backups");
    restore->add_flag("--json", as_json, "Print one JSON document");

    auto* disable = app.add_subcommand("disable", "Take mods out of the install run: NAME.zorvamod.json is renamed to "
                                                  "NAME.zorvamod.json.disabled. Run the installer afterwards.");
    disable->add_option("NAME", mod_names, "The mods' names, with or without .zorvamod.json")->required();
    disable->add_option("--dataset", dataset_text, "The data set's folder (default: the current folder)");
    disable->add_flag("--json", as_json, "Print one JSON document");

    auto* enable = app.add_subcommand("enable", "Put disabled mods back: NAME.zorvamod.json.disabled is renamed to "
                                                "NAME.zorvamod.json. Run the installer afterwards.");
    enable->add_option("NAME", mod_names, "The mods' names, with or without .zorvamod.json")->required();
    enable->add_option("--dataset", dataset_text, "The data set's folder (default: the current folder)");
    enable->add_flag("--json", as_json, "Print one JSON document");

    auto* adopt = app.add_subcommand("adopt-update", "After a game update: make the current root.rdb and root.rdx the "
                                                     "new originals (root.rdb.original, root.rdx.original). Refuses "
                                                     "index files that still hold installed mods.");
    adopt->add_option("DATASET", dataset_text, "The data set's folder (default: the current folder)");
    adopt->add_flag("--json", as_json, "Print one JSON document");

    auto* list = app.add_subcommand("list", "The entries of a package (a file starting with \"PDRK\"), of an "
                                            "archive index (\"IDRK\" after its 32-byte header) or of a package "
                                            "index (root.rdx*, or 8-byte records numbered one after another). "
                                            "Refuses any other file before printing anything.");
    list->add_option("FILE", file_text, "The package, archive index or package index")->required();
    list->add_flag("--json", as_json, "Print one JSON document, its entries written as they are read");

    auto* unpack = app.add_subcommand("unpack", "Write every file of a package into DIR, named by name hash and type "
                                                "(a repeated name gets a copy number: 0x00001234.1.g1t), with "
                                                "DIR/manifest.json holding each file's metadata.");
    unpack->add_option("PACKAGE", package_text, "The package (0x????????.fdata)")->required();
    unpack->add_option("DIR", dir_text, "The folder to write into (created when missing)")->required();
    unpack->add_flag("--force", force, "Overwrite files already in DIR");
    unpack->add_flag("--json", as_json, "Print one JSON document");

    auto* pack = app.add_subcommand("pack", "Build a package from the files in DIR and a description listing them. "
                                            "Names are 0x<name hash>.<extension>; DIR/manifest.json, when present, "
                                            "gives metadata and order.");
    pack->add_option("DIR", dir_text, "The folder of files to pack")->required();
    pack->add_option("--hash", hash_text, "The package's hash (decimal or 0x-prefixed hex, at most 0xffffffff)")
        ->required()
        ->check(CLI::Validator(
            [](std::string& text) {
                return parse_package_hash(text) ? std::string() : "expected a number from 0 to 0xffffffff, found " + text;
            },
            "HASH"));
    pack->add_option("--dataset", pack_dataset_text,
                     "The data set's folder: the package and description go there, and its archive index tells "
                     "types, string sizes and extra data that names and manifest do not (default: the current "
                     "folder, whose archive index is asked when it has one)");
    pack->add_option("--name", name_text, "The description's name, NAME.zorvamod.json (default: DIR's name)");
    pack->add_flag("--force", force, "Replace an existing package or description");
    pack->add_flag("--json", as_json, "Print one JSON document");

    try {
        std::vector<const char*> argv;
        for (const auto& a : args) argv.push_back(a.c_str());
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::ParseError& e) {
        const bool json_asked = std::find(args.begin(), args.end(), "--json") != args.end();
        if (json_asked && e.get_exit_code() != 0) {
            auto doc = new_document();
            doc["error"] = {{"kind", zorva::name_error_kind(zorva::error_kind::usage)}, {"message", e.what()}};
            std::cout << doc.dump(2) << '\n';
        }
        const int code = app.exit(e);
        return code == 0 ? 0 : 2;
    }

    try {
        const auto dataset = zorva::path_from_utf8(dataset_text);
        if (status->parsed() || restore->parsed() || disable->parsed() || enable->parsed() || adopt->parsed()) {
            std::error_code ec;
            if (!std::filesystem::is_directory(dataset, ec)) throw zorva::error(zorva::error_kind::usage, dataset_text + ": not a folder");
            zorva::require_dataset(dataset);
        }
        if (status->parsed()) return run_status(dataset, as_json);
        if (restore->parsed()) return run_restore(dataset, force, as_json);
        if (disable->parsed() || enable->parsed()) return zorva_mod::run_switch(dataset, mod_names, enable->parsed(), as_json);
        if (adopt->parsed()) return zorva_mod::run_adopt_update(dataset, as_json);
        if (list->parsed()) return run_list(zorva::path_from_utf8(file_text), as_json);
        if (unpack->parsed()) return run_unpack(zorva::path_from_utf8(package_text), zorva::path_from_utf8(dir_text), force, as_json);
        zorva::pack_options options;
        options.folder = zorva::path_from_utf8(dir_text);
        options.fdata_hash = *parse_package_hash(hash_text);
        if (!pack_dataset_text.empty()) options.dataset = zorva::path_from_utf8(pack_dataset_text);
        options.name = name_text;
        options.overwrite = force;
        return run_pack(options, as_json);
    } catch (const zorva::error& e) {
        std::string message = e.what();
        if ((unpack->parsed() || pack->parsed()) && e.kind() == zorva::error_kind::already_exists)
            message += " (--force replaces it)";
        return report_failure(e.kind(), message, as_json);
    } catch (const std::exception& e) {
        // Not the data set's failure (out of memory, say): reported as the system's.
        return report_failure(zorva::error_kind::io, e.what(), as_json);
    }
}

}  // namespace

ZORVA_CONSOLE_MAIN(run)
