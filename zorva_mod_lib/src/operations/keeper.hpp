// The keeper of a data set's folder: the one place that tells whether an
// index file, a backup, a record or an entry is the game's or this tool's
// work. It goes by the install record where the folder holds one this tool
// can trust, and by the form of what an install run writes only where
// nothing was recorded. Every command that reads or writes the folder asks
// here and keeps no rule of its own.
#pragma once

#include "../formats/internal.hpp"
#include "zorva_mod_lib/dataset.hpp"

#include <memory>

namespace zorva::files {
class atomic_file;
}

namespace zorva::detail {


// The install record of a folder, as far as it can be trusted.
struct record_reading {
    std::optional<install_record> record;  // absent: there is none, or it is not trusted
    std::string problem;                   // why a record that exists is not trusted
    // The system's failure to read a record that is there (refused access,
    // a failing drive): no command may then act as if there were none.
    std::optional<error> failure;
};
// Throws the reading's failure, where it has one.
void require_readable(const record_reading& reading);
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

// The state of the index file `name` ("root.rdb" or "root.rdx") by the
// record's fingerprints: a version this tool wrote in the last run or an
// earlier one the record keeps derives from the backup.
index_file_check judge_by_record(std::string_view name, const install_record& record, const index_facts& facts);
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

// Without a record, the package numbers an entry of root.rdb that differs
// from its backup's may point at and still be this tool's: those root.rdx
// appends after its backup's records (find_appended_packages); where
// root.rdx is missing, every number the backup's records lack (no entry of
// the game's may point at a package it does not have); where root.rdx's
// backup is missing (root.rdx becomes the backup as it stands), the numbers
// of its records of the kind this tool appends (marker -1).
std::vector<int> own_packages_without_record(const std::filesystem::path& folder);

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

// This tool and its version, as the records it writes name them ("tool").
std::string this_tool();

// Whether root.rdb is what a rewrite of its backup with the replacing
// entries of fingerprint `entries` (replacement_table::fingerprint_entries)
// writes, known from the record alone: the backup and root.rdb are the
// versions its run read and wrote, and that run wrote entries of the same
// fingerprint (or others). nullopt where the record cannot tell (another
// version wrote it, whose rewrite may differ; it keeps no fingerprint of the
// entries; either file is another version): the files must be compared.
std::optional<bool> rewrite_known_by_record(const install_record& record, const file_fingerprint& backup,
                                            const file_fingerprint& current, const file_fingerprint& entries);
// Whether the record may know root.rdb's rewrite (rewrite_known_by_record)
// of a backup and root.rdb of these sizes, before either is read.
bool record_may_know_rewrite(const install_record& record, std::uint64_t backup_size, std::uint64_t current_size);

// What the record knows of a version of an index file: whether this tool
// wrote it (in the last run or an earlier one the record keeps).
bool written_by_this_tool(std::string_view name, const install_record& record, const file_fingerprint& version);
// The records the run that wrote root.rdx `version` appended to it: the
// last run's or an earlier one's; nullopt when no run the record keeps wrote it.
std::optional<std::vector<rdx_record>> appended_by_run_that_wrote(const install_record& record,
                                                                  const file_fingerprint& version);
// The earlier runs of the record that follows `last`: the run `last`
// describes, then its own earlier runs, each pair of index files once, at
// most max_earlier_runs.
std::vector<earlier_run> earlier_runs_after(const install_record& last);

// What of this tool's work the index files of `folder` hold, in words, for
// adopt-update, which must never take it for the game's; empty when none.
// `adopt_rdb`, `adopt_rdx`: the files it would take. By the record's every
// run: a version it wrote, a record it appended (number and package hash),
// an entry pointing at one. Where the record does not vouch for the backups
// (there is none, it is not trusted, or a backup is not the copy it took),
// also by form: records with marker -1 after the backup's, an entry of the
// built form pointing at a package number the game's records lack, unless
// the backup holds the very same entry (the game's own, however it points).
// `rdx`: root.rdx's bytes; `rdb_print`: root.rdb's fingerprint, given when
// `adopt_rdb` (both as the caller read them, once).
std::string find_own_work(const std::filesystem::path& folder, const record_reading& reading,
                          const backup_check& check, bool adopt_rdb, bool adopt_rdx, const bytes& rdx,
                          const std::optional<file_fingerprint>& rdb_print);

// Why the name of the install record is taken by something the installer
// cannot replace with its record (a folder, a link, a device); empty when it
// is free or a file.
std::string record_name_taken(const std::filesystem::path& folder);
// Refuses, changing nothing, where record_name_taken says why.
void require_record_name_free(const std::filesystem::path& folder);

// The time now in UTC, as the record gives it ("2026-12-17T09:30:00Z"), and
// as names of kept files give it ("20261217T093000Z").
std::string format_utc_now();
std::string format_utc_stamp();

// Files this tool keeps beside the index files, named after them: an
// original that adopt-update replaced (root.rdb.original.TIME), and an index
// file as a run found it where no trusted record accounted for it
// (root.rdb.as-found.TIME). `file` + "." + `kind` + "." + `stamp`, with
// "-2", "-3", ... added where that name is taken.
std::filesystem::path free_kept_name(const std::filesystem::path& file, std::string_view kind, const std::string& stamp);
// The kept files in `folder`, in name order.
std::vector<std::filesystem::path> list_kept_index_files(const std::filesystem::path& folder);

}  // namespace zorva::detail
