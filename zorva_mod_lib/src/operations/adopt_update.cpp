// After a game update: the updated index files become the new originals, so
// that install runs build on them. Each index file is judged on its own: one
// that still derives from its backup keeps it; one that changed becomes its
// new original, unless it still holds what this tool wrote.
#include "../files/file_system.hpp"
#include "../formats/internal.hpp"
#include "operations.hpp"

#include <algorithm>
#include <set>

namespace zorva {
namespace {

std::string describe_package(int number, std::uint32_t fdata_hash) {
    return "number " + std::to_string(number) + ", package " + utf8_name(make_fdata_filename(fdata_hash));
}

// What of this tool's work the index files to adopt still hold, in words;
// empty when they hold none. By the record: the records it says this tool
// appended (number and package hash), and entries of root.rdb that point at
// those packages where root.rdx still has them.
std::string find_recorded_work(const install_record& record, const std::filesystem::path& rdb, const bytes& rdx,
                               bool adopt_rdb, bool adopt_rdx) {
    const auto records = decode_rdx_records(rdx, "root.rdx");
    const auto holds = [&](const rdx_record& own) {
        return std::any_of(records.begin(), records.end(), [&](const rdx_record& r) {
            return r.number == own.number && r.fdata_hash == own.fdata_hash;
        });
    };
    if (adopt_rdx) {
        for (const auto& own : record.appended) {
            if (holds(own))
                return "root.rdx holds the record the installer appended on " + record.written_at + " (" +
                       describe_package(own.number, own.fdata_hash) + ")";
        }
    }
    if (!adopt_rdb) return {};
    // A package number of the installer's is ours where root.rdx still maps
    // it to the installer's package, or maps it to nothing.
    std::set<int> own_numbers;
    for (const auto& own : record.appended) {
        const bool numbered = std::any_of(records.begin(), records.end(), [&](const rdx_record& r) { return r.number == own.number; });
        if (holds(own) || !numbered) own_numbers.insert(own.number);
    }
    std::string found;
    const files::file_source current(rdb);
    walk_archive_index(current, [&](const archive_index_entry& entry) {
        if (!entry.locator || !own_numbers.contains(entry.locator->number)) return true;
        found = "root.rdb: the entry at offset " + std::to_string(entry.offset) + " (name hash " +
                format_hash(entry.header.name_hash) + ") points at package number " +
                std::to_string(entry.locator->number) + ", which the installer appended on " + record.written_at;
        return false;
    });
    return found;
}

// The same without a record, by form: records of root.rdx beyond the
// backup's with marker -1 are the kind the install run appends, and an entry
// of root.rdb of the built form that points at a package number outside the
// game's records can only be the install run's too. A guess, taken only
// where nothing was recorded.
std::string find_own_work_by_form(const std::filesystem::path& rdb, const bytes& rdx, std::size_t backup_records) {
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

    std::string found;
    const files::file_source current(rdb);
    walk_archive_index(current, [&](const archive_index_entry& entry) {
        if (!entry.locator || game_numbers.contains(entry.locator->number)) return true;
        found = "root.rdb: the entry at offset " + std::to_string(entry.offset) + " (name hash " +
                format_hash(entry.header.name_hash) + ") is one the installer builds, and points at package number " +
                std::to_string(entry.locator->number) + ", which the game's package index does not have";
        return false;
    });
    return found;
}

}  // namespace

adopted_update adopt_update(const std::filesystem::path& folder) {
    require_dataset(folder);
    const auto paths = files::index_paths_of(folder);
    for (const auto* file : {&paths.rdb, &paths.rdx}) {
        if (!files::exists(*file))
            throw error(error_kind::missing_file, utf8_name(*file) + " is missing: there is no updated index file to "
                                                                     "adopt. Verify the game's files. Nothing was changed.");
    }

    const auto reading = detail::read_install_record(folder);
    const auto check = check_backups(folder);
    adopted_update result;
    result.rdb_state = check.rdb.state;
    result.rdx_state = check.rdx.state;
    result.rdb_detail = check.rdb.detail;
    result.rdx_detail = check.rdx.detail;
    // A file that derives from its backup keeps it; any other becomes its new
    // original: changed by an update, or with a backup that is missing, a
    // link, or no longer the copy that was recorded.
    result.rdb_adopted = !check.rdb.derives();
    result.rdx_adopted = !check.rdx.derives();
    if (!result.rdb_adopted && !result.rdx_adopted)
        throw error(error_kind::usage,
                    "root.rdb and root.rdx still derive from root.rdb.original and root.rdx.original (" +
                        std::string(describe_backup_state(check.rdb.state)) + ", " +
                        std::string(describe_backup_state(check.rdx.state)) +
                        "): no game update happened since the backups were made. Nothing was changed.");

    const bytes rdx = files::read_file_bytes(paths.rdx);
    std::string own;
    if (reading.record) {
        own = find_recorded_work(*reading.record, paths.rdb, rdx, result.rdb_adopted, result.rdx_adopted);
    } else {
        const std::size_t backup_records =
            files::exists(paths.rdx_backup) && result.rdx_state != backup_state::linked_backup
                ? static_cast<std::size_t>(count_rdx_records(std::filesystem::file_size(paths.rdx_backup)))
                : count_rdx_records(rdx.size());
        own = find_own_work_by_form(paths.rdb, rdx, backup_records);
    }
    if (!own.empty())
        throw error(error_kind::game_updated,
                    own + ": the index files still hold mods this tool installed, and must not become the originals. "
                          "Nothing was changed.",
                    {}, "verify the game's files (its launcher puts its own index files back), then run adopt-update "
                        "again");

    // The record learns the new originals: each adopted file is its own
    // backup now, and no version written over the old backup counts any more.
    std::unique_ptr<files::atomic_file> new_record;
    if (reading.record) {
        install_record record = *reading.record;
        const auto adopt_into = [](recorded_index_file& file, const std::filesystem::path& path) {
            file.backup = files::fingerprint_file(path);
            file.written = file.backup;
            file.previous.reset();
        };
        if (result.rdb_adopted) adopt_into(record.rdb, paths.rdb);
        if (result.rdx_adopted) adopt_into(record.rdx, paths.rdx);
        new_record = detail::stage_install_record(folder, record);
    }

    // Every copy is complete and on disk under a temporary name before any
    // takes its name; what it replaces is kept until the last one stands, and
    // put back when a step fails. A link in a backup's place is replaced by
    // the copy itself, never written through.
    std::optional<files::staged_copy> new_rdx_backup;
    std::optional<files::staged_copy> new_rdb_backup;
    if (result.rdx_adopted) {
        new_rdx_backup.emplace(paths.rdx, paths.rdx_backup);
        if (files::read_file_bytes(new_rdx_backup->temporary()) != rdx)
            throw error(error_kind::io, utf8_name(paths.rdx) + ": changed while it was read. Nothing was changed.");
    }
    if (result.rdb_adopted) new_rdb_backup.emplace(paths.rdb, paths.rdb_backup);
    std::optional<files::kept_file> old_rdx_backup;
    std::optional<files::kept_file> old_rdb_backup;
    std::optional<files::kept_file> old_record;
    try {
        if (new_rdx_backup) {
            old_rdx_backup.emplace(paths.rdx_backup);
            new_rdx_backup->place();
        }
        if (new_rdb_backup) {
            old_rdb_backup.emplace(paths.rdb_backup);
            new_rdb_backup->place();
        }
        if (new_record) {
            old_record.emplace(detail::install_record_path(folder));
            new_record->replace();
        }
    } catch (const error&) {
        if (old_rdb_backup) old_rdb_backup->put_back();
        if (old_rdx_backup) old_rdx_backup->put_back();
        throw;
    }
    return result;
}

}  // namespace zorva
