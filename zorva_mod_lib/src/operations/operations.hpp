// Declarations shared between the operations, not part of the interface.
#pragma once

#include "../formats/internal.hpp"
#include "zorva_mod_lib/dataset.hpp"

#include <memory>

namespace zorva::files {
class atomic_file;
}

namespace zorva::detail {

// The bytes of a description, refused without being read when the file is
// larger than max_mod_json_size or not a regular file.
bytes read_mod_json_bytes(const std::filesystem::path& mod_json_filename);

// ---------------------------------------------------------------------------
// Whether the index files are still what this tool wrote.

// The install record of a folder, as far as it can be trusted.
struct record_reading {
    std::optional<install_record> record;  // absent: there is none, or it is not trusted
    std::string problem;                   // why a record that exists is not trusted
};
std::filesystem::path install_record_path(const std::filesystem::path& folder);
record_reading read_install_record(const std::filesystem::path& folder);
// `record` written to a temporary file beside the record's name and flushed;
// replace() gives it the name.
std::unique_ptr<files::atomic_file> stage_install_record(const std::filesystem::path& folder,
                                                         const install_record& record);

// What is known of one index file and its backup.
struct index_facts {
    std::string link;  // describe_linked_backup of the backup; empty for a file of its own
    bool backup_exists = false;
    bool file_exists = false;
    std::optional<file_fingerprint> backup;   // of the backup, where it exists
    std::optional<file_fingerprint> current;  // of the index file, where it exists
};
// The facts of one index file (by its path and its backup's), with both
// fingerprints when `fingerprints`.
index_facts gather_index_facts(const std::filesystem::path& file, const std::filesystem::path& backup,
                               bool fingerprints);

// The state of an index file by the record's fingerprints.
index_file_check judge_by_record(const recorded_index_file& recorded, const index_facts& facts,
                                 const std::string& recorded_at);
// judge_by_record for the index file `name` ("root.rdb" or "root.rdx") of
// `folder`; a file found updated is described by what differs in it
// (read from the files by form, for the message only).
index_file_check judge_index_file(std::string_view name, const std::filesystem::path& folder,
                                  const install_record& record, const index_facts& facts);
// The state where there is no record to go by: the backup's link and
// presence, and the index file's presence; nullopt when both files stand
// and the file's bytes must tell (by their form).
std::optional<index_file_check> judge_without_record(const index_facts& facts);

// Without an install record, the records this tool appended are told by
// their place: the records of root.rdx after its backup's `backup_records`
// (none when it holds no more). Every judgement without a record starts from
// these and narrows them by its own question: the packages an entry may
// point at (find_appended_packages), what adopt-update must not take for the
// game's (those with the marker this tool writes), what status lists as
// installed.
std::span<const rdx_record> records_after_backup(std::span<const rdx_record> current, std::size_t backup_records);

// The package numbers that root.rdx `current` appends after its backup's
// records and that the backup's records do not hold: without a record, the
// only packages an entry this tool built may point at. Empty when root.rdx
// does not derive from its backup.
std::vector<int> find_appended_packages(byte_view backup, byte_view current);

// Refuses an index file whose state does not let a run rebuild it from its
// backup, with a message that says what was found, that nothing was changed,
// and the one next step. Returns for the states that derive.
void require_derives(std::string_view name, const index_file_check& check);

// "root.rdb no longer matches root.rdb.original (what differs)": how every
// command names an index file that an update changed.
std::string describe_no_longer_matches(std::string_view name, const std::string& what_differs);

// Refuses with the message of a game update: what was found, that nothing was
// changed, and what to do.
[[noreturn]] void throw_game_updated(const std::string& found, const std::filesystem::path& file);

// The install run's plan; `check_archive_index` false leaves root.rdb's check
// to the run's one pass over it (the package index is always checked, by
// `reading`'s record where it has one). `backups`: check_backups of the folder
// when the caller has it already (both files are then judged by it).
install_plan plan_install_run(const std::filesystem::path& folder, bool check_archive_index,
                              const record_reading& reading, const backup_check* backups = nullptr);

// What install_plan::replacements() holds, without copying the entries: the
// table refers to the plan's own, and the plan must outlive it. The mods are
// added from the last to the first, each in its entries' order.
replacement_table replacements_of(const install_plan& plan);

}  // namespace zorva::detail
