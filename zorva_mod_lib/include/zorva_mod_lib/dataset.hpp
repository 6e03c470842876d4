// For players' tools and mod managers: a data set's operations beyond the
// install run itself (zorva_mod_lib.hpp): the install planned without
// writing, the report a dry run shows, the install record, the data set's
// files found by name, mods switched off and on, the game's update adopted.
// A mod maker's work with packages is in mod_maker.hpp.
#pragma once

#include "zorva_mod_lib/file_fingerprint.hpp"
#include "zorva_mod_lib/formats.hpp"

#include <functional>

namespace zorva {

// ---------------------------------------------------------------------------
// Finding a data set's files.

// True when a file name matches "*.zorvamod.json": exactly on Linux, ignoring
// letter case on Windows; a name that begins with "." never matches.
bool matches_mod_json_pattern(const std::filesystem::path& filename);

// The entries of `folder` whose names match "*.zorvamod.json", as paths
// inside `folder`, in the order Windows lists them on NTFS
// (compare_names_in_listing_order) on every system. Refuses a folder that
// cannot be listed.
std::vector<std::filesystem::path> list_mod_json_files(const std::filesystem::path& folder);

// A folder as documents and messages name it: absolute, without "." steps or
// a closing separator.
std::filesystem::path absolute_folder(const std::filesystem::path& folder);

// Refuses, naming the folder by its absolute path, a folder that has neither
// root.rdb nor root.rdb.original: it is not a data set.
void require_dataset(const std::filesystem::path& folder);

// ---------------------------------------------------------------------------
// Mods turned off and on: a disabled description is renamed to
// NAME.zorvamod.json.disabled, outside the installer's pattern.

inline constexpr std::string_view disabled_suffix = ".disabled";

// The disabled descriptions of `folder` (NAME.zorvamod.json.disabled), in
// listing order (compare_names_in_listing_order).
std::vector<std::filesystem::path> list_disabled_mod_json_files(const std::filesystem::path& folder);

struct switched_mod {
    std::string name;            // NAME, without suffixes
    std::filesystem::path from;  // renamed from ...
    std::filesystem::path to;    // ... to this
    bool already = false;        // it already had the asked state: nothing was renamed
};

// Renames NAME.zorvamod.json to NAME.zorvamod.json.disabled (disable_mods) or
// back (enable_mods) for every name, given with or without ".zorvamod.json".
// Every name is checked first: refuses, renaming nothing, a folder that is
// not a data set, an unknown name (the message lists the mods that exist),
// and a name whose two files both exist. A failed rename undoes the earlier ones.
std::vector<switched_mod> disable_mods(const std::filesystem::path& folder, std::span<const std::string> names);
std::vector<switched_mod> enable_mods(const std::filesystem::path& folder, std::span<const std::string> names);

// ---------------------------------------------------------------------------
// The order the player sets: a plain text file beside the index files,
// zorva_mod_order.txt, listing descriptions in the order the install run
// takes them (the mods it does not list come after, in listing order), and
// the files one chosen mod supplies whatever that order ("prefer" lines).
// Without the file, the order is the listing order alone.

inline constexpr std::string_view mod_order_filename = "zorva_mod_order.txt";

struct mod_order {
    struct listed_mod {
        std::filesystem::path name;         // a description's file name
        std::vector<std::string> comments;  // the comment and blank lines just above it, kept as written
    };
    struct preferred_file {
        std::uint32_t name_hash = 0;
        std::filesystem::path mod;          // the description whose entry for it is written
        std::vector<std::string> comments;
    };
    std::vector<std::string> header;     // the lines above the first mod or choice
    std::vector<listed_mod> mods;        // in the order set
    std::vector<preferred_file> preferred;
    std::vector<std::string> trailer;    // the lines below the last
    // Lines that could not be taken ("line 7 (...): why"): each is kept as
    // a comment ("# (passed over) " and the line), so that writing the order
    // back loses nothing and means what the runs applied.
    std::vector<std::string> problems;
};

// The order file's text (UTF-8, or UTF-16 with a byte-order mark; a UTF-8
// mark and CRLF line ends are taken) and back. Decoding refuses only text
// that is not valid in its encoding (a zorva::error of kind description); a
// line it cannot take is one of `problems`. A name may leave out
// ".zorvamod.json"; "./NAME" writes a name as it is, "hex:HEX" by its bytes.
mod_order decode_mod_order(byte_view raw);
std::string encode_mod_order(const mod_order& order);
// The comment a new order file begins with: what it is and how to write it.
std::vector<std::string> default_mod_order_header();

// The folder's order file, read (opened as descriptions are); absent when the
// folder has none. Refuses a file that cannot be read or decoded, naming it:
// an install run in another order than the player set would pick other winners.
std::optional<mod_order> read_mod_order(const std::filesystem::path& folder);

// The descriptions of `folder` (list_mod_json_files) in the order the install
// run takes them: those `order` lists, in its order, then the others in
// listing order. `listed`, when given, receives for each whether the order
// file lists it.
std::vector<std::filesystem::path> apply_mod_order(const std::filesystem::path& folder,
                                                   std::vector<std::filesystem::path> descriptions,
                                                   const mod_order& order, std::vector<bool>* listed = nullptr);

// Where `move_mod` puts a mod: first, last, or just before or after another.
struct mod_placement {
    enum class where { first, last, before, after } at = where::last;
    std::filesystem::path other;  // the mod it goes before or after
};
// The order set anew, and what it is now.
struct order_change {
    std::vector<std::filesystem::path> order;  // the descriptions in their new install order
    bool changed = false;                      // false when the file already said so: nothing was written
};

// Moves the mod NAME (with or without ".zorvamod.json"; a disabled mod too)
// in the folder's order: the order file is written to list every mod of the
// folder, in the order in effect, with NAME moved. Refuses, changing
// nothing, an unknown name (listing the mods there are), OTHER the same as
// NAME, and an order file that cannot be read. Written like every file of the
// data set: a temporary file, flushed, renamed, under the folder's lock.
order_change move_mod(const std::filesystem::path& folder, const std::filesystem::path& name, const mod_placement& placement);
// Lists no mod any more: the order goes back to listing order. The choices
// of preferred files and the comments stay.
order_change reset_mod_order(const std::filesystem::path& folder);
// Makes the mod NAME supply the file `name_hash` whatever the order
// (`name` empty: removes the choice for it). The mod must exist; whether it
// has the file is for status to say, since a choice may be made before the
// mod's package is in place.
order_change prefer_file(const std::filesystem::path& folder, std::uint32_t name_hash, const std::filesystem::path& name);

// A file opened for reading by position, named by its path in messages.
// Refuses a file that cannot be opened or is not a regular file.
std::unique_ptr<byte_source> open_file_source(const std::filesystem::path& path);

// The path of the running executable (a link's target on Linux).
std::filesystem::path current_executable_path();

// ---------------------------------------------------------------------------
// The install record: what the last install run that committed wrote, kept
// beside the index files. Whether an index file is still what this tool wrote
// is decided from it, never from the shape of the file's bytes: the game's
// own entries and records look exactly like the ones this tool builds.

// Its file name in the data set's folder (never matches "*.zorvamod.json").
inline constexpr std::string_view install_record_filename = "zorva_mod_install_record.json";
// The version of its layout (docs/json.md), written as "schema".
inline constexpr int install_record_schema = 1;

// A file's size and the XXH3-128 hash of its bytes: file_fingerprint
// (file_fingerprint.hpp).
// The hash as 32 lowercase hex digits, upper half first.
std::string format_fingerprint_hash(const file_fingerprint& fingerprint);

// What a run recorded of one index file and its backup.
struct recorded_index_file {
    file_fingerprint backup;                  // the backup (.original) the run rebuilt from
    file_fingerprint written;                 // the index file as the run wrote it
    // The index file as the run found it, where it derived from the backup:
    // the record takes its name before the index files take theirs, so a run
    // cut short in between leaves this version in place.
    std::optional<file_fingerprint> previous;
    // The backup that adopt-update replaced with this one: the record takes
    // its name before the new backup does, so a backup still holding these
    // bytes tells of an adopt-update cut short ("replaced_backup"; absent
    // where none was replaced).
    std::optional<file_fingerprint> replaced_backup;
    // root.rdb only: the fingerprint of the entries the run's rewrite put in
    // place of the backup's (replacement_table::fingerprint_entries: each
    // name hash of the backup that a mod supplied, with the entry written
    // for it). A rewrite of the same backup with the same entries gives
    // `written` again, so `status` knows that root.rdb is what an install run
    // would write from three fingerprints, without comparing the files
    // ("replacements"; absent from records of earlier versions, and after a
    // restore or an adopt-update).
    std::optional<file_fingerprint> replacements;
    // Whether `current` is a version of the index file that derives from
    // the backup: the backup's own bytes, what the run wrote, or what it found.
    bool accepts(const file_fingerprint& current) const {
        return current == backup || current == written || (previous && current == *previous);
    }
};

struct recorded_mod {
    std::string description;           // its file name
    std::uint32_t fdata_hash = 0;
    int package_number = 0;            // of the record appended for it
    std::uint64_t files_replaced = 0;  // entries of root.rdb that hold its files
    bool operator==(const recorded_mod&) const = default;
};

// A file that several mods supplied and the archive index lists.
struct recorded_conflict {
    std::uint32_t name_hash = 0;
    std::vector<std::string> mods;  // the descriptions that supply it, in install order
    std::string winner;             // the one whose entry root.rdb holds (the last)
    bool operator==(const recorded_conflict&) const = default;
};

// What an earlier install run wrote: kept so that index files the installer
// wrote then (a copy a player kept and put back, say) are still known as this
// tool's work, never taken for the game's.
struct earlier_run {
    std::string written_at;
    // root.rdb and root.rdx as that run wrote them; absent where it wrote
    // its backup's bytes (the game's own, which are no work of this tool).
    std::optional<file_fingerprint> rdb;
    std::optional<file_fingerprint> rdx;
    std::vector<rdx_record> appended;  // the records it appended to root.rdx
    bool operator==(const earlier_run&) const = default;
};
// How many earlier runs a record keeps (the most recent; a few kilobytes each).
inline constexpr std::size_t max_earlier_runs = 32;
struct install_record {
    std::string tool;        // the tool and its version that wrote it
    std::string written_at;  // UTC, "YYYY-MM-DDTHH:MM:SSZ"
    recorded_index_file rdb;
    recorded_index_file rdx;
    std::vector<recorded_mod> mods;  // in install order
    std::vector<recorded_conflict> conflicts;
    // The records the run appended to root.rdx after its backup's (marker -1).
    std::vector<rdx_record> appended;
    // The runs before it that wrote other index files, most recent first, at
    // most max_earlier_runs ("earlier_runs"; absent from records of earlier
    // versions, which read as none).
    std::vector<earlier_run> earlier;
};

// The record as its JSON text, and back. Decoding refuses, as a damaged file
// named `name`, anything but a complete record of this schema.
std::string encode_install_record(const install_record& record);
install_record decode_install_record(std::string_view text, const std::string& name);

// ---------------------------------------------------------------------------
// The install run, computed without writing anything. install_mods runs this
// plan and then writes what it computed; a dry run shows it.

// The steps of the install run, in the order it takes them.
enum class install_step {
    descriptions,   // every description is read
    package_hashes, // every "fdata_hash" is checked
    backups,        // the index files still derive from their backups
    package_index,  // the package numbers are assigned (root.rdx)
    packages,       // every package is scanned
    archive_index,  // root.rdb is rewritten
};

// One description as the install run takes it.
struct planned_mod {
    std::filesystem::path description;       // its path, as listed in the folder
    std::optional<mod_data> mod;             // absent when it cannot be read
    std::optional<std::uint32_t> fdata_hash; // absent when missing or out of range
    std::optional<int> number;               // the package number it gets; absent when they cannot be assigned
    std::filesystem::path package;           // its package file in the folder; empty without a hash
    bool package_present = false;
    // The archive-index entries its package scan builds (name hash -> entry);
    // absent when the package was not scanned or the scan failed.
    std::optional<idrk_struct> entries;
    bool ordered = false;  // the order file lists it (it then comes before the mods it does not list)
    std::string problem;  // what about this mod stops an install run; empty when nothing does
    error_kind problem_kind = error_kind::io;  // the problem's kind and next step (suggest_next_step)
    std::string problem_next_step;
};

struct install_plan {
    std::filesystem::path folder;
    std::vector<planned_mod> mods;  // in the order the install run takes them
    // The first failure of an install run and its step; unset when none of
    // the steps up to the package scans fails.
    std::optional<install_step> failed_step;
    std::string failure;
    error_kind failure_kind = error_kind::io;
    std::filesystem::path failure_file;  // the file it concerns, when one does
    std::string failure_next_step;       // suggest_next_step of the failure

    // The package index the run numbers from (root.rdx.original, or root.rdx
    // before the first run) and the root.rdx it writes. Empty when the
    // package index step failed.
    bytes package_index_base;
    bytes package_index;

    // The folder's order file, as read (absent without one).
    std::optional<mod_order> order;
    // The choices of the order file that apply: name hash -> index into
    // `mods` of the mod whose entry is written for it (a choice of a mod
    // that is not installed, or whose scan found no such file, is not here).
    std::map<std::uint32_t, std::size_t> chosen;
    // The index into `mods` of the mod whose entry is written for
    // `name_hash`, among the mods `suppliers` (indices, in install order):
    // the chosen one where a choice applies, else the last.
    std::size_t winner_of(std::uint32_t name_hash, std::span<const std::size_t> suppliers) const;

    // Every mod's entries merged, a later mod's entry for a name hash
    // replacing an earlier one's, a chosen mod's entry replacing every
    // other: what the install run writes into root.rdb.
    idrk_struct replacements() const;
};

// Plans the install run over `folder`: lists the descriptions and puts them
// in the order the folder's order file sets (apply_mod_order), reads them,
// checks their package hashes, checks the backups, assigns the package
// numbers (from root.rdx.original, or root.rdx where no backup exists yet)
// and scans the packages. Nothing is written. A step that fails is recorded
// with the message the install run fails with, and the plan goes on with what
// can still be computed (a mod whose package is missing is not scanned, an
// unreadable description has no files). Fails only on errors that are not the
// data set's (out of memory, say).
install_plan plan_install(const std::filesystem::path& folder);

// What an install run did: the record of the installation it leaves (the
// mods in order with their package numbers, the conflicts and their winners),
// and whether it wrote anything: a run that finds the index files already
// as it would write them changes no file.
struct install_outcome {
    install_record record;
    bool changed = false;
    // The files it wrote, in the order they took their names: new backups,
    // the install record, root.rdx, root.rdb (those it left as they were are
    // not listed); empty when it changed nothing.
    std::vector<std::filesystem::path> written;
};

// Installs every mod whose description lies in `folder`, and tells what it
// did. Everything is computed first (descriptions, package numbers, package
// scans, both new index files written to temporary files); only then are
// root.rdx and root.rdb replaced. A run that fails leaves both index files as
// they were. Refuses index files that no longer derive from their backups (a
// game update).
install_outcome install_mods(const std::filesystem::path& folder);

// Refuses, with a message that says what was found and what to do, when
// either index file of `folder` no longer derives from its backup.
void require_backups_match(const std::filesystem::path& folder);

// One file a description lists, as a dry run sees it.
struct planned_file {
    std::optional<listed_value> name_hash;         // as listed (absent when missing)
    std::optional<std::uint32_t> hash;             // the name hash when it is a u32
    bool in_archive_index = false;                 // the archive index has an entry for it
    bool in_package = false;                       // the package scan found it
    std::optional<std::uint64_t> package_offset;   // where the scan found it
    std::optional<std::uint64_t> size;             // its content's size (the entry's unc_size)
    bool wins = false;  // its entry is the one written: no later mod supplies the name hash
};

struct conflict {
    std::uint32_t name_hash = 0;
    std::vector<std::size_t> mods;  // indices into install_report::plan.mods, in install order
    // The index into install_report::plan.mods of the mod whose entry is
    // written: a chosen one (prefer), else the last of `mods`; only where
    // in_archive_index.
    std::size_t winner = 0;
    bool in_archive_index = false;
};

// Whether the index files are what an install run over the folder as it is
// now would write (computed in memory: nothing is written).
enum class install_state {
    up_to_date,     // root.rdb and root.rdx are byte for byte what an install run would write
    out_of_date,    // they are not (mods added, removed or changed, or the run would fail): run the installer
    not_installed,  // no mod is installed: the installer has never run here, or the index files are their backups' bytes (after a restore) while mods are present
    game_updated,   // the index files no longer derive from their backups
    backup_problem, // a backup is missing, a link, or changed since the installer made it
};

// The identifier of a state ("up_to_date", ...), as programs print it.
std::string_view name_install_state(install_state state);
// The identifier of a step of the install run ("package_index", ...).
std::string_view name_install_step(install_step step);

// A package record that an install run appended to root.rdx (by the install
// record, else the records after the backup's), and the descriptions present
// now that name its package.
struct installed_package {
    int number = 0;
    std::uint32_t fdata_hash = 0;
    std::filesystem::path package;  // its package file in the folder
    bool package_present = false;
    std::vector<std::size_t> mods;  // indices into install_report::plan.mods whose "fdata_hash" is this hash
};

// An entry of root.rdb that an install run built, pointing at an installed
// package whose file is missing now: the game would not find the file.
struct entry_without_package {
    std::uint32_t name_hash = 0;
    int number = 0;                 // the package number in its locator
    std::filesystem::path package;  // the missing package file
};

// One problem of the data set: its kind (an error_kind's name where the
// install run fails on it with that error, so that one fault has one kind
// whichever tool meets it), the file it concerns, what is wrong and what to do.
struct dataset_problem {
    std::string kind;
    std::filesystem::path file;
    std::string problem;
    std::string next_step;
    // An install run would fail on it. A problem that does not block is one
    // the run passes over: a mod, or some of its files, left out.
    bool blocking = false;
};

// Something the install run passes over without a word that may not be what
// the player meant: a description in a subfolder ("description_in_subfolder"),
// a name that matches "*.zorvamod.json" only when letter case is ignored, on
// systems where the match is exact ("name_case"), a package file that no
// description names and the game's package index does not list
// ("unused_package").
struct dataset_note {
    std::string kind;
    std::filesystem::path file;  // inside the folder (a subfolder's file with the subfolder)
    std::string note;            // what was found, and what to do if it was meant to be installed
};

// The order in effect in a folder, without reading a description or package:
// what `zorva_mod order` shows.
struct order_report {
    std::optional<mod_order> order;              // the order file, absent without one
    std::vector<std::filesystem::path> mods;     // the descriptions in install order
    std::vector<bool> listed;                    // for each, whether the order file lists it
    std::vector<std::filesystem::path> disabled; // NAME.zorvamod.json.disabled, in listing order
    // What the order file says that is passed over: a line that cannot be
    // taken ("order_line"), a listed mod that is not in the folder
    // ("order_unknown_mod"), a choice of a mod that is not installed
    // ("choice_not_applied").
    std::vector<dataset_note> notes;
};
order_report report_mod_order(const std::filesystem::path& folder);

// What `status` shows: the plan, each listed file's fate, and the backups.
struct install_report {
    install_plan plan;
    std::vector<std::vector<planned_file>> files;  // per mod, in the order the description lists them
    std::vector<conflict> conflicts;               // by name hash
    std::optional<backup_check> backups;  // absent when the index files or backups cannot be read
    std::filesystem::path archive_index;  // the file the entries are compared with (the backup, or root.rdb)
    bool archive_index_read = false;      // false when it is missing or damaged
    // Why an install run would fail when writing, seen without writing (a
    // folder this account cannot change); empty when nothing says so.
    std::string write_failure;
    bool install_would_fail() const { return plan.failed_step.has_value() || !write_failure.empty(); }
    // The one thing to do now, in words; empty when nothing is to be done.
    std::string next_step;

    install_state state = install_state::out_of_date;
    std::string state_reason;  // why the state is what it is, in words
    // What the last committing install run recorded; absent when there is no
    // record or it cannot be trusted (record_problem says why), and then the
    // installed packages are found by form: root.rdx's records after its backup's.
    std::optional<install_record> record;
    std::string record_problem;
    std::vector<installed_package> installed;               // in root.rdx order
    std::vector<entry_without_package> entries_without_package;
    std::vector<std::filesystem::path> disabled;            // NAME.zorvamod.json.disabled, in listing order
    // Whether each mod of plan.mods is installed now: root.rdx holds the
    // package record an install run appended for it (by the install record
    // where root.rdx is a file it knows, else by form), under its package hash
    // and, by a trusted record, under its description.
    std::vector<bool> installed_now;
    // The disabled mods (`disabled`, in the same order), read as the install
    // run would read them if they were enabled.
    struct disabled_mod {
        std::filesystem::path description;
        std::optional<mod_data> mod;              // absent when it cannot be read
        std::string problem;                      // why it cannot be read; empty when it can
        std::optional<std::uint32_t> fdata_hash;  // absent when missing or out of range
        std::filesystem::path package;            // its package file; empty without a hash
        bool package_present = false;
        std::vector<planned_file> files;          // `wins` is false: a disabled mod supplies nothing
        bool installed = false;                   // as installed_now
    };
    std::vector<disabled_mod> disabled_mods;
    std::vector<dataset_problem> problems;                  // every problem found, each with a next step
    std::vector<dataset_note> notes;                        // near-misses, in listing order
    // Another run of the installer or of a writing command held the folder's
    // lock when the report was made: what it shows may change as that run ends.
    bool run_in_progress = false;
    // Index files this tool kept beside the index files, in name order: an
    // original adopt-update replaced (root.rdb.original.TIME), an index file
    // as a run without a trusted record found it (root.rdb.as-found.TIME).
    std::vector<std::filesystem::path> kept_files;
};

// plan_install, the archive index's name hashes, and check_backups. When the
// plan has no failure up to the package scans and the archive index cannot be
// walked, that is recorded as the plan's failure at install_step::archive_index.
// Then the install state: root.rdx is compared with the plan's package index
// and root.rdb with the rewrite of its backup streamed into a comparing sink,
// the records root.rdx holds after the backup's, the built entries of root.rdb
// whose package file is missing, and every problem found with its next step.
install_report report_install(const std::filesystem::path& folder);

// What an install run that just ended passed over without failing, which may
// not be what the player meant: the notes report_install gives (descriptions
// one folder down, names that match only when letter case is ignored, unused
// packages) and, as notes of the same kinds as those problems of
// report_install, descriptions named with a suffix after ".zorvamod.json"
// ("description_name"), listed files whose name hash is not an integer
// ("file_metadata") and mods of which no file was written ("changes_no_file").
// `outcome` is what install_mods returned for `folder`.
std::vector<dataset_note> notes_after_install(const std::filesystem::path& folder, const install_outcome& outcome);

// ---------------------------------------------------------------------------
// After a game update.

struct adopted_update {
    backup_state rdb_state = backup_state::updated;  // of each index file against its old backup
    backup_state rdx_state = backup_state::updated;
    std::string rdb_detail;  // what was found
    std::string rdx_detail;
    bool rdb_adopted = false;  // it became its new original; else it kept its backup
    bool rdx_adopted = false;
    // Where the original an adopted file replaced is kept now
    // (root.rdb.original.TIME); empty when there was none of its own.
    std::filesystem::path rdb_kept_as;
    std::filesystem::path rdx_kept_as;
};

// Makes each index file that no longer derives from its backup (check_backups:
// changed by an update, or with a backup that is missing, a link or changed)
// its new original: copied, with its times and permission bits, to a
// temporary file in the folder, flushed, and renamed into the backup's
// place; the old backup, where it is a file of its own, is kept as
// NAME.original.TIME (UTC, "20261218T093000Z"), never deleted; the install
// record learns the new original's fingerprint. A file that still
// derives keeps its backup. Refuses, changing nothing: a folder that is not a
// data set, a missing index file, two files that still derive (no update
// happened), and a file to adopt that still holds what this tool wrote: by
// the install record, a record it appended (number and package hash) or an
// entry pointing at one; without a record, records with marker -1 after the
// backup's, or a built entry pointing at a package number the game's records
// lack.
adopted_update adopt_update(const std::filesystem::path& folder);

}  // namespace zorva
