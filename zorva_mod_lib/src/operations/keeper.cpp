// The keeper of a data set's folder: whether the index files, their
// backups, the record and the entries are still what this tool wrote, from
// the install record where the folder holds one this tool can trust, else
// from the form of what an install run writes. Every decision of the kind is
// made here.
#include "keeper.hpp"

#include "../coding/fingerprint.hpp"
#include "../files/file_system.hpp"
#include "../formats/internal.hpp"
#include "operations.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <unordered_map>

namespace zorva {
namespace {

// A record is a few kilobytes even with thousands of mods; anything far
// larger is not one this tool wrote, and is not read whole.
constexpr std::uint64_t largest_record = std::uint64_t{16} << 20;

// The step that fits every problem of a backup: the game's own files back
// first, then adopt-update, which makes copies of their own from them.
constexpr const char* verify_then_adopt =
    "verify the game's files (the game's launcher puts its own index files back), then run "
    "\"zorva_mod adopt-update\": it makes copies of the game's files the new originals";

// The numbers of `appended` that none of the game's records `game` holds,
// sorted: the packages an entry this tool built may point at. A number the
// game numbers too is the game's as well, and cannot tell the two apart.
std::vector<int> numbers_outside(const std::vector<rdx_record>& game, std::span<const rdx_record> appended) {
    std::vector<int> numbers;
    for (const rdx_record& record : appended) {
        if (std::none_of(game.begin(), game.end(), [&](const rdx_record& r) { return r.number == record.number; }))
            numbers.push_back(record.number);
    }
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

}  // namespace

std::filesystem::path detail::install_record_path(const std::filesystem::path& folder) {
    return files::join_folder(folder, std::filesystem::path(std::string(install_record_filename)));
}

detail::record_reading detail::read_install_record(const std::filesystem::path& folder) {
    const auto path = install_record_path(folder);
    record_reading reading;
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        // A record that is there but cannot be read is not a record that is
        // absent: judged without it, the run would take this tool's own
        // files for the game's.
        reading.failure = error(files::kind_of(ec), shown_name(path) + ": cannot read its status: " + ec.message(), path);
        return reading;
    }
    if (ec || !std::filesystem::exists(status)) return reading;
    if (!std::filesystem::is_regular_file(status)) {
        reading.problem = record_name_taken(folder) + ", not the install record this tool writes";
        return reading;
    }
    bytes raw;
    try {
        const files::file_source file(path);
        if (file.size() > largest_record) {
            reading.problem = shown_name(path) + ": " + std::to_string(file.size()) +
                              " bytes, far more than an install record holds";
            return reading;
        }
        raw = files::read_all(file);
    } catch (const error& e) {
        reading.failure = e;
        return reading;
    }
    try {
        reading.record = decode_install_record(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()),
                                               shown_name(path));
    } catch (const error& e) {
        reading.problem = e.message();
    }
    return reading;
}

void detail::require_readable(const record_reading& reading) {
    if (reading.failure) throw *reading.failure;
}

std::unique_ptr<files::atomic_file> detail::stage_install_record(const std::filesystem::path& folder,
                                                                 const install_record& record) {
    const std::string text = encode_install_record(record);
    // The record tells which mods are installed and what the index files
    // hold: it is readable by no one who cannot read root.rdb. Its bits are
    // root.rdb's (never read through a link), less execute bits and what the
    // creation mask takes; a record that stands already does not widen them.
    auto file = std::make_unique<files::atomic_file>(install_record_path(folder), files::join_folder(folder, "root.rdb"),
                                                     files::new_mode::no_wider_than_mode_from);
    file->write(byte_view(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    file->commit();
    return file;
}

detail::index_facts detail::gather_index_facts(const std::filesystem::path& file, const std::filesystem::path& backup,
                                               bool fingerprints) {
    index_facts facts;
    facts.link = files::describe_linked_backup(backup, file);
    facts.backup_exists = files::exists(backup);
    facts.file_exists = files::exists(file);
    if (fingerprints && facts.link.empty()) {
        if (facts.backup_exists) facts.backup = files::fingerprint_file(backup);
        if (facts.file_exists) facts.current = files::fingerprint_file(file);
    }
    return facts;
}

std::string detail::this_tool() { return std::string("zorva_mod_lib ") + ZORVA_VERSION; }

bool detail::record_may_know_rewrite(const install_record& record, std::uint64_t backup_size, std::uint64_t current_size) {
    return record.tool == this_tool() && record.rdb.replacements && record.rdb.backup.size == backup_size &&
           record.rdb.written.size == current_size;
}

std::optional<bool> detail::rewrite_known_by_record(const install_record& record, const file_fingerprint& backup,
                                                    const file_fingerprint& current, const file_fingerprint& entries) {
    if (!record_may_know_rewrite(record, backup.size, current.size) || backup != record.rdb.backup ||
        current != record.rdb.written)
        return std::nullopt;
    return entries == *record.rdb.replacements;
}

index_file_check detail::judge_by_record(std::string_view name, const install_record& record, const index_facts& facts) {
    const recorded_index_file& recorded = name == "root.rdb" ? record.rdb : record.rdx;
    const std::string& recorded_at = record.written_at;
    if (!facts.link.empty()) return {backup_state::linked_backup, facts.link};
    if (!facts.backup_exists) {
        // The game's own file, as the record knows it, may become the backup again.
        if (facts.current && *facts.current == recorded.backup)
            return {backup_state::no_backup, "the index file is the game's own, as the install record knows it"};
        return {backup_state::missing_backup, "the install record of " + recorded_at + " says it was made"};
    }
    if (facts.backup && recorded.replaced_backup && *facts.backup == *recorded.replaced_backup &&
        *facts.backup != recorded.backup)
        return {backup_state::updated, "adopt-update was cut short before the backup took the new original's bytes"};
    if (facts.backup && *facts.backup != recorded.backup)
        return {backup_state::changed_backup, "its bytes are not those the install record of " + recorded_at + " took"};
    if (!facts.file_exists) return {backup_state::missing_file, {}};
    if (facts.current && facts.backup && *facts.current == *facts.backup) return {backup_state::untouched, {}};
    if (facts.current && (recorded.accepts(*facts.current) || written_by_this_tool(name, record, *facts.current)))
        return {backup_state::modded, {}};
    return {backup_state::updated, "it is not what the installer wrote on " + recorded_at + " (" +
                                       std::to_string(facts.current ? facts.current->size : 0) + " bytes, written " +
                                       std::to_string(recorded.written.size) + ")"};
}

index_file_check detail::judge_index_file(std::string_view name, const std::filesystem::path& folder,
                                          const install_record& record, const index_facts& facts) {
    const bool rdb = name == "root.rdb";
    index_file_check check = judge_by_record(name, record, facts);
    if (check.state != backup_state::updated) return check;
    // What differs, by form: the first difference that the rules for files
    // without a record would find, the record's packages counting as this
    // tool's. Where the form passes (an update whose entries look like this
    // tool's), the record alone tells.
    const auto paths = detail::index_paths_of(folder);
    try {
        std::string found;
        const bytes rdx_backup = files::read_file_bytes(paths.rdx_backup);
        if (!rdb) {
            found = detail::find_rdx_mismatch(rdx_backup, files::read_file_bytes(paths.rdx));
        } else {
            const auto own = numbers_outside(decode_rdx_records(rdx_backup, utf8_name(paths.rdx_backup)), record.appended);
            found = detail::find_rdb_mismatch(files::file_source(paths.rdb_backup), files::file_source(paths.rdb), own);
        }
        if (!found.empty()) {
            check.detail = found;
            return check;
        }
    } catch (const error&) {
        // A backup or file that cannot be read by form: the record's word stands.
    }
    check.detail = "it has the form of this tool's work, but is not what the installer wrote on " + record.written_at;
    return check;
}

std::optional<index_file_check> detail::judge_without_record(const index_facts& facts) {
    if (!facts.link.empty()) return index_file_check{backup_state::linked_backup, facts.link};
    if (!facts.backup_exists) return index_file_check{backup_state::no_backup, {}};
    if (!facts.file_exists) return index_file_check{backup_state::missing_file, {}};
    return std::nullopt;
}

std::span<const rdx_record> detail::records_after_backup(std::span<const rdx_record> current, std::size_t backup_records) {
    return backup_records < current.size() ? current.subspan(backup_records) : std::span<const rdx_record>{};
}

std::vector<int> detail::find_appended_packages(byte_view backup, byte_view current) {
    if (!detail::find_rdx_mismatch(backup, current).empty()) return {};
    const auto game = decode_rdx_records(backup, "root.rdx.original");
    const auto all = decode_rdx_records(current, "root.rdx");
    return numbers_outside(game, records_after_backup(all, game.size()));
}

std::vector<int> detail::own_packages_without_record(const std::filesystem::path& folder) {
    const auto paths = detail::index_paths_of(folder);
    const bool have_backup = files::exists(paths.rdx_backup);
    const bool have_file = files::exists(paths.rdx);
    if (have_backup && have_file)
        return find_appended_packages(files::read_file_bytes(paths.rdx_backup), files::read_file_bytes(paths.rdx));
    std::vector<int> numbers;
    if (!have_backup && !have_file) return numbers;
    // A package index that is not whole records is the package-index step's
    // failure, told there with the file it numbers from.
    if (!holds_whole_rdx_records(std::filesystem::file_size(have_backup ? paths.rdx_backup : paths.rdx))) return numbers;
    if (have_backup) {
        std::vector<bool> game(0x8000, false);
        for (const rdx_record& r : decode_rdx_records(files::read_file_bytes(paths.rdx_backup), "root.rdx.original"))
            if (r.number >= 0) game[static_cast<std::size_t>(r.number)] = true;
        for (int n = 0; n < 0x8000; ++n)
            if (!game[static_cast<std::size_t>(n)]) numbers.push_back(n);
    } else if (have_file) {
        for (const rdx_record& r : decode_rdx_records(files::read_file_bytes(paths.rdx), "root.rdx"))
            if (r.marker == rdx_appended_marker) numbers.push_back(r.number);
        std::sort(numbers.begin(), numbers.end());
        numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    }
    return numbers;
}

std::string detail::describe_no_longer_matches(std::string_view name, const std::string& what_differs) {
    const std::string file(name);
    return file + " no longer matches " + file + ".original (" + what_differs + ")";
}

void detail::require_derives(std::string_view name, const index_file_check& check) {
    const std::string file(name);
    const std::string backup = file + ".original";
    switch (check.state) {
        case backup_state::no_backup:
        case backup_state::missing_file:
        case backup_state::untouched:
        case backup_state::modded: return;
        case backup_state::updated:
            throw_game_updated(describe_no_longer_matches(name, check.detail), file);
        case backup_state::missing_backup:
            throw error(error_kind::missing_file,
                        backup + " is missing: it was the installer's copy of the game's own " + file + " (" +
                            check.detail + "), and " + file +
                            " is not the game's file as the installer recorded it. Nothing was changed.",
                        backup, "put " + backup + " back (from the recycle bin, say), or verify the game's files (the "
                                "game's launcher puts its own index files back) and run the installer again");
        case backup_state::linked_backup:
            throw error(error_kind::damaged_file,
                        backup + " " + check.detail + ": it changes with the file it leads to, and no longer keeps "
                                                      "the game's bytes. Nothing was changed.",
                        backup, verify_then_adopt);
        case backup_state::changed_backup:
            throw error(error_kind::damaged_file,
                        backup + " has changed since the installer made it (" + check.detail +
                            "): it is no longer the copy of the game's file the installer rebuilds from. Nothing "
                            "was changed.",
                        backup, verify_then_adopt);
    }
}

void detail::throw_game_updated(const std::string& found, const std::filesystem::path& file) {
    throw error(error_kind::game_updated,
                found + ": the game's files seem to have been updated since the backup was made. Nothing was "
                        "changed.",
                file);
}

bool detail::written_by_this_tool(std::string_view name, const install_record& record, const file_fingerprint& version) {
    const bool rdb = name == "root.rdb";
    // A run that wrote its backup's bytes wrote the game's file, no work of its own.
    const recorded_index_file& last = rdb ? record.rdb : record.rdx;
    if (version == last.written && last.written != last.backup) return true;
    return std::any_of(record.earlier.begin(), record.earlier.end(),
                       [&](const earlier_run& run) { return version == (rdb ? run.rdb : run.rdx); });
}

std::optional<std::vector<rdx_record>> detail::appended_by_run_that_wrote(const install_record& record,
                                                                          const file_fingerprint& version) {
    if (version == record.rdx.written) return record.appended;
    for (const earlier_run& run : record.earlier)
        if (version == run.rdx) return run.appended;
    return std::nullopt;
}

std::vector<earlier_run> detail::earlier_runs_after(const install_record& last) {
    std::vector<earlier_run> runs;
    const auto add = [&](earlier_run run) {
        const bool listed = std::any_of(runs.begin(), runs.end(), [&](const earlier_run& r) {
            return r.rdb == run.rdb && r.rdx == run.rdx;
        });
        if (!listed && runs.size() < max_earlier_runs) runs.push_back(std::move(run));
    };
    const auto own = [](const recorded_index_file& file) {
        return file.written != file.backup ? std::optional(file.written) : std::nullopt;
    };
    earlier_run latest{last.written_at, own(last.rdb), own(last.rdx), last.appended};
    if (latest.rdb || latest.rdx || !latest.appended.empty()) add(std::move(latest));
    for (const earlier_run& run : last.earlier) add(run);
    return runs;
}

namespace {

std::string describe_package(int number, std::uint32_t fdata_hash) {
    return "number " + std::to_string(number) + ", package " + shown_name(make_fdata_filename(fdata_hash));
}

// A run of the record: what it appended, and when.
struct recorded_run {
    const std::vector<rdx_record>* appended;
    const std::string* written_at;
};

std::vector<recorded_run> runs_of(const install_record& record) {
    std::vector<recorded_run> runs{{&record.appended, &record.written_at}};
    for (const earlier_run& run : record.earlier) runs.push_back({&run.appended, &run.written_at});
    return runs;
}

// What of this tool's work, by the record's every run, the index files to
// adopt hold: the records a run appended (number and package hash), and
// entries of root.rdb that point at those packages where root.rdx still has
// them (or numbers nothing).
std::string find_recorded_work(const install_record& record, const std::filesystem::path& rdb, const bytes& rdx,
                               bool adopt_rdb, bool adopt_rdx) {
    const auto records = decode_rdx_records(rdx, "root.rdx");
    const auto holds = [&](const rdx_record& own) {
        return std::any_of(records.begin(), records.end(), [&](const rdx_record& r) {
            return r.number == own.number && r.fdata_hash == own.fdata_hash;
        });
    };
    if (adopt_rdx) {
        for (const recorded_run& run : runs_of(record))
            for (const auto& own : *run.appended)
                if (holds(own))
                    return "root.rdx holds the record the installer appended on " + *run.written_at + " (" +
                           describe_package(own.number, own.fdata_hash) + ")";
    }
    if (!adopt_rdb) return {};
    std::map<int, const std::string*> own_numbers;  // and when it was appended
    for (const recorded_run& run : runs_of(record)) {
        for (const auto& own : *run.appended) {
            const bool numbered = std::any_of(records.begin(), records.end(), [&](const rdx_record& r) { return r.number == own.number; });
            if (holds(own) || !numbered) own_numbers.emplace(own.number, run.written_at);
        }
    }
    if (own_numbers.empty()) return {};
    std::string found;
    const files::file_source current(rdb);
    walk_archive_index(current, [&](const archive_index_entry& entry) {
        if (!entry.locator) return true;
        const auto own = own_numbers.find(entry.locator->number);
        if (own == own_numbers.end()) return true;
        found = "root.rdb: the entry at offset " + std::to_string(entry.offset) + " (name hash " +
                format_hash(entry.header.name_hash) + ") points at package number " +
                std::to_string(entry.locator->number) + ", which the installer appended on " + *own->second;
        return false;
    });
    return found;
}

// A print of the entry `walker` just gave: its bytes (up to the first
// 64 KiB) and its length. Two entries with one print are byte for byte the
// same.
std::uint64_t entry_print(archive_index_walker& walker, const archive_index_entry& entry) {
    const std::uint64_t length = entry.next - entry.offset;
    const byte_view bytes = walker.view(entry.offset, static_cast<std::size_t>(std::min<std::uint64_t>(length, 64u << 10)));
    return detail::fingerprint_of(bytes).low ^ (length * 0x9e3779b97f4a7c15ull);
}

// The prints of every entry of an archive index, sorted.
std::vector<std::uint64_t> entry_prints(const byte_source& index) {
    std::vector<std::uint64_t> prints;
    archive_index_walker walker(index, false);
    archive_index_entry entry;
    while (walker.next(entry)) prints.push_back(entry_print(walker, entry));
    std::sort(prints.begin(), prints.end());
    return prints;
}

// The same without a record to vouch for the backups, by form: records of
// root.rdx beyond the backup's with marker -1 are the kind the install run
// appends, and an entry of root.rdb of the built form that points at a
// package number outside the game's records can only be the install run's
// too, unless the backup holds the very same entry (then it is the game's,
// however it points). A guess, taken only where nothing recorded vouches.
std::string find_own_work_by_form(const std::filesystem::path& rdb, const std::filesystem::path& rdb_backup,
                                  const bytes& rdx, std::size_t backup_records) {
    const auto records = decode_rdx_records(rdx, "root.rdx");
    const auto after = detail::records_after_backup(records, backup_records);
    std::set<int> game_numbers;
    std::size_t appended = 0;
    for (std::size_t i = 0; i < records.size() - after.size(); ++i) game_numbers.insert(records[i].number);
    for (const rdx_record& record : after) {
        if (record.marker == rdx_appended_marker)
            ++appended;
        else
            game_numbers.insert(record.number);
    }
    if (appended > 0)
        return "root.rdx holds " + std::to_string(appended) +
               (appended == 1 ? " record" : " records") + " that the installer appends (marker -1, after the backup's " +
               std::to_string(backup_records) + " records)";

    std::vector<std::uint64_t> game_entries;
    if (files::exists(rdb_backup) && files::describe_linked_backup(rdb_backup, rdb).empty()) {
        try {
            game_entries = entry_prints(files::file_source(rdb_backup));
        } catch (const error&) {
            // A damaged backup vouches for no entry.
        }
    }
    std::string found;
    const files::file_source current(rdb);
    archive_index_walker walker(current);
    archive_index_entry entry;
    while (walker.next(entry)) {
        if (!entry.locator || game_numbers.contains(entry.locator->number)) continue;
        if (std::binary_search(game_entries.begin(), game_entries.end(), entry_print(walker, entry))) continue;
        found = "root.rdb: the entry at offset " + std::to_string(entry.offset) + " (name hash " +
                format_hash(entry.header.name_hash) + ") is one the installer builds, and points at package number " +
                std::to_string(entry.locator->number) + ", which the game's package index does not have";
        break;
    }
    return found;
}

bool vouches(const backup_state state) {
    return state != backup_state::changed_backup && state != backup_state::missing_backup &&
           state != backup_state::linked_backup;
}

}  // namespace

std::string detail::find_own_work(const std::filesystem::path& folder, const record_reading& reading,
                                  const backup_check& check, bool adopt_rdb, bool adopt_rdx, const bytes& rdx,
                                  const std::optional<file_fingerprint>& rdb_print) {
    const auto paths = detail::index_paths_of(folder);
    if (reading.record) {
        const install_record& record = *reading.record;
        // A version the installer wrote, whatever became of its backup.
        if (adopt_rdx && written_by_this_tool("root.rdx", record, fingerprint_of(rdx)))
            return "root.rdx is a version the installer wrote (its install record keeps it)";
        if (adopt_rdb && rdb_print && written_by_this_tool("root.rdb", record, *rdb_print))
            return "root.rdb is a version the installer wrote (its install record keeps it)";
        std::string found = find_recorded_work(record, paths.rdb, rdx, adopt_rdb, adopt_rdx);
        if (!found.empty() || (vouches(check.rdb.state) && vouches(check.rdx.state))) return found;
    }
    const std::size_t backup_records =
        files::exists(paths.rdx_backup) && files::describe_linked_backup(paths.rdx_backup, paths.rdx).empty()
            ? static_cast<std::size_t>(count_rdx_records(std::filesystem::file_size(paths.rdx_backup)))
            : count_rdx_records(rdx.size());
    return find_own_work_by_form(paths.rdb, paths.rdb_backup, rdx, backup_records);
}

std::string detail::record_name_taken(const std::filesystem::path& folder) {
    const auto path = install_record_path(folder);
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(path, ec);
    if (ec || !std::filesystem::exists(status) || std::filesystem::is_regular_file(status)) return {};
    const std::string name = shown_name(path.filename());
    if (std::filesystem::is_symlink(status)) return name + " is a symbolic link";
    if (std::filesystem::is_directory(status)) return name + " is a folder";
    return name + " is not a file (a pipe or device)";
}

void detail::require_record_name_free(const std::filesystem::path& folder) {
    const std::string taken = record_name_taken(folder);
    if (taken.empty()) return;
    const auto path = install_record_path(folder);
    throw error(error_kind::damaged_file,
                taken + ", not the install record this tool writes there: the installer cannot write its record. "
                        "Nothing was changed.",
                path,
                "move " + shown_name(path.filename()) +
                    " out of the folder (this tool did not make it), then run the installer again");
}

namespace {

// The time now in UTC, with the pattern's %04d year, then month, day, hour,
// minute and second.
std::string format_now(const char* pattern) {
    using namespace std::chrono;
    const auto now = floor<seconds>(system_clock::now());
    const auto day = floor<days>(now);
    const year_month_day date(day);
    const hh_mm_ss time(now - day);
    char text[32];
    std::snprintf(text, sizeof text, pattern, static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                  static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()));
    return text;
}

constexpr std::string_view kept_kinds[] = {"original", "as-found"};

}  // namespace

std::string detail::format_utc_now() { return format_now("%04d-%02u-%02uT%02d:%02d:%02dZ"); }
std::string detail::format_utc_stamp() { return format_now("%04d%02u%02uT%02d%02d%02dZ"); }

std::filesystem::path detail::free_kept_name(const std::filesystem::path& file, std::string_view kind,
                                             const std::string& stamp) {
    const std::string base = utf8_name(file.filename()) + "." + std::string(kind) + "." + stamp;
    for (int n = 1;; ++n) {
        const auto name = files::join_folder(file.parent_path(), path_from_utf8(n == 1 ? base : base + "-" + std::to_string(n)));
        std::error_code ec;
        if (!std::filesystem::exists(std::filesystem::symlink_status(name, ec))) return name;
    }
}

std::vector<std::filesystem::path> detail::list_kept_index_files(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> kept;
    files::for_each_in_folder(folder, [&](const std::filesystem::directory_entry& entry) {
        const std::string name = utf8_name(entry.path().filename());
        for (const std::string_view file : {"root.rdb.", "root.rdx."}) {
            for (const std::string_view kind : kept_kinds) {
                const std::string prefix = std::string(file) + std::string(kind) + ".";
                if (name.size() > prefix.size() && name.starts_with(prefix) && std::isdigit(static_cast<unsigned char>(name[prefix.size()])))
                    kept.push_back(files::join_folder(folder, entry.path().filename()));
            }
        }
    });
    std::sort(kept.begin(), kept.end());
    return kept;
}

}  // namespace zorva
