// Whether the index files are still what this tool wrote: from the install
// record where the folder holds one this tool can trust, else from the form
// of what an install run writes. Every decision of the kind is made here.
#include "../files/file_system.hpp"
#include "../formats/internal.hpp"
#include "operations.hpp"

#include <algorithm>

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
    if (ec || !std::filesystem::exists(status)) return reading;
    try {
        if (!std::filesystem::is_regular_file(status))
            throw error(error_kind::damaged_file, utf8_name(path) + ": not a regular file");
        const files::file_source file(path);
        if (file.size() > largest_record)
            throw error(error_kind::damaged_file, utf8_name(path) + ": " + std::to_string(file.size()) +
                                                      " bytes, far more than an install record holds");
        const bytes raw = files::read_all(file);
        reading.record = decode_install_record(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()),
                                               utf8_name(path));
    } catch (const error& e) {
        reading.problem = e.what();
    }
    return reading;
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

index_file_check detail::judge_by_record(const recorded_index_file& recorded, const index_facts& facts,
                                         const std::string& recorded_at) {
    if (!facts.link.empty()) return {backup_state::linked_backup, facts.link};
    if (!facts.backup_exists) {
        // The game's own file, as the record knows it, may become the backup again.
        if (facts.current && *facts.current == recorded.backup)
            return {backup_state::no_backup, "the index file is the game's own, as the install record knows it"};
        return {backup_state::missing_backup, "the install record of " + recorded_at + " says it was made"};
    }
    if (facts.backup && *facts.backup != recorded.backup)
        return {backup_state::changed_backup, "its bytes are not those the install record of " + recorded_at + " took"};
    if (!facts.file_exists) return {backup_state::missing_file, {}};
    if (facts.current && facts.backup && *facts.current == *facts.backup) return {backup_state::untouched, {}};
    if (facts.current && recorded.accepts(*facts.current)) return {backup_state::modded, {}};
    return {backup_state::updated, "it is not what the installer wrote on " + recorded_at + " (" +
                                       std::to_string(facts.current ? facts.current->size : 0) + " bytes, written " +
                                       std::to_string(recorded.written.size) + ")"};
}

index_file_check detail::judge_index_file(std::string_view name, const std::filesystem::path& folder,
                                          const install_record& record, const index_facts& facts) {
    const bool rdb = name == "root.rdb";
    index_file_check check = judge_by_record(rdb ? record.rdb : record.rdx, facts, record.written_at);
    if (check.state != backup_state::updated) return check;
    // What differs, by form: the first difference that the rules for files
    // without a record would find, the record's packages counting as this
    // tool's. Where the form passes (an update whose entries look like this
    // tool's), the record alone tells.
    const auto paths = files::index_paths_of(folder);
    try {
        std::string found;
        const bytes rdx_backup = files::read_file_bytes(paths.rdx_backup);
        if (!rdb) {
            found = find_rdx_mismatch(rdx_backup, files::read_file_bytes(paths.rdx));
        } else {
            const auto own = numbers_outside(decode_rdx_records(rdx_backup, utf8_name(paths.rdx_backup)), record.appended);
            found = find_rdb_mismatch(files::file_source(paths.rdb_backup), files::file_source(paths.rdb), own);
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
    if (!find_rdx_mismatch(backup, current).empty()) return {};
    const auto game = decode_rdx_records(backup, "root.rdx.original");
    const auto all = decode_rdx_records(current, "root.rdx");
    return numbers_outside(game, records_after_backup(all, game.size()));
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

}  // namespace zorva
