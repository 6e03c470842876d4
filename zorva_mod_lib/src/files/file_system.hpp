// The file layer: the only part of the library that touches the disk, and
// the only place with platform code. It knows files (names, handles, atomic
// replacement, listing), not the data set: which files a data set holds and
// what their names mean is the operations' to say. Each platform function has one
// implementation per platform (file_system_posix.cpp, file_system_windows.cpp);
// file_system.cpp holds what reads the same on both.
#pragma once

#include "zorva_mod_lib/byte_stream.hpp"
#include "zorva_mod_lib/error.hpp"
#include "zorva_mod_lib/file_fingerprint.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zorva::detail {
class matching_sink;
}

namespace zorva::files {

// What tells one file on disk from every other while it exists: device and
// inode on POSIX, volume serial number and file index on Windows.
struct file_identity {
    std::uint64_t device = 0;
    std::uint64_t index = 0;
    friend bool operator==(const file_identity&, const file_identity&) = default;
};

// Whether a symbolic link that a path ends in is followed. Links met before
// the last name are always followed. On Windows every reparse point (a
// symbolic link, a junction) counts as a link.
enum class final_link { follow, refuse };

// What a name holds, looked at without opening it.
enum class file_kind { missing, regular, folder, symbolic_link, other };
struct file_facts {
    file_kind kind = file_kind::missing;
    file_identity identity;  // for a file that is not missing
};

// What `path` names: with final_link::refuse, the name itself (a link is
// told as a link, lstat); with final_link::follow, what a final link leads
// to (a dangling link is missing). Refuses when the system cannot tell.
file_facts facts_of(const std::filesystem::path& path, final_link links);

// How a file that was looked at before is opened: through a final symbolic
// link or not, and, where it was looked at, the file it must still be. What
// stands under the name when it is opened is what counts: a check of the name
// beforehand says nothing of the file opened after it.
struct expected_file {
    final_link links = final_link::follow;
    std::optional<file_identity> identity;
};

// The refusals the platforms' opens share, each naming the file the user
// knows: a folder, pipe or device where only a file can be read; a final
// symbolic link that is not followed; a file whose name another file took
// since it was looked at; an output folder that is a link, is not a folder,
// or was swapped for another while files were written into it.
[[noreturn]] void refuse_not_a_regular_file(const std::filesystem::path& path);
[[noreturn]] void refuse_symbolic_link(const std::filesystem::path& path);
[[noreturn]] void refuse_replaced_file(const std::filesystem::path& path);
[[noreturn]] void refuse_linked_folder(const std::filesystem::path& folder);
[[noreturn]] void refuse_not_a_folder(const std::filesystem::path& folder);
[[noreturn]] void refuse_swapped_folder(const std::filesystem::path& folder);

// An open file read by position. The file stays open for the object's life.
// Refuses a file that cannot be opened or is not a regular file. `shown_as`:
// the name its messages give it, for a file read under a temporary name.
class file_source final : public byte_source {
public:
    explicit file_source(const std::filesystem::path& path, const std::filesystem::path& shown_as = {});
    // Opens `path` as `expected` says: without final_link::follow, a final
    // symbolic link is refused ("is a symbolic link") rather than followed;
    // with an identity, a file that is not that one (its name was taken by
    // another file since it was looked at) is refused. The type and identity
    // are checked on the file opened, never on the name.
    file_source(const std::filesystem::path& path, const expected_file& expected,
                const std::filesystem::path& shown_as = {});
    ~file_source() override;
    file_source(const file_source&) = delete;
    file_source& operator=(const file_source&) = delete;
    std::uint64_t size() const override { return size_; }
    std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> into) const override;
    std::string name() const override { return name_; }
    const file_identity& identity() const { return identity_; }

private:
    void open(const std::filesystem::path& path, const expected_file& expected, const std::filesystem::path& shown);
    std::intptr_t handle_;
    std::uint64_t size_ = 0;
    std::string name_;
    file_identity identity_;
};

// Opens the regular file `path` only once its name has been looked at: a
// folder, pipe or device (or, with final_link::follow, a link to one) is
// refused without being opened, since opening a pipe waits for a writer and
// opening a device can act on it. The file opened must be the one looked at.
// With final_link::refuse, a symbolic link is refused as such.
std::unique_ptr<file_source> open_looked_at(const std::filesystem::path& path, final_link links);

// A folder that files are written into, held open from before the first is
// written until the last takes its name, so that a swap of the folder's name
// for a link or another folder is noticed before a file is put there. The
// folder is opened without following a final symbolic link (a link there is
// refused). On Windows the handle also keeps the folder from being renamed
// or removed while it is held.
class opened_folder {
public:
    explicit opened_folder(const std::filesystem::path& folder);
    ~opened_folder();
    opened_folder(const opened_folder&) = delete;
    opened_folder& operator=(const opened_folder&) = delete;
    // Refuses when the folder's name no longer names the folder opened.
    void verify() const;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::intptr_t handle_;
    file_identity identity_;
};

// Where a new file's permission bits come from (POSIX; Windows keeps a
// file's attributes instead). A symbolic link is never read through for them,
// and set-uid, set-gid and sticky bits are never given: a file written here
// holds a mod's bytes, not a program's.
enum class new_mode {
    // Those of the file it replaces when that is a regular file, else those
    // of `mode_from` when that is one, else what the creation mask leaves of
    // 0666.
    kept,
    // Those of `mode_from` (a regular file) less its execute bits, and never
    // more than the creation mask leaves of 0666; what the creation mask
    // leaves of 0644 when `mode_from` is not a regular file. For a file that
    // must be read by no one who cannot read `mode_from`.
    no_wider_than_mode_from,
};

// A new file that replaces `target` only when committed: bytes go to a
// temporary file created exclusively in the target's folder; commit() flushes
// it to disk, replace() renames it over the target. Destroyed before
// replace(), it removes the temporary file and leaves the target alone.
// Files written together make theirs through staged_files instead.
class atomic_file final : public byte_sink {
public:
    // `mode_from`: the file whose permission bits the new file takes (the
    // target when it exists, else this one); may be empty.
    // `rule`: how `mode_from` counts (see new_mode). `folder`: the opened
    // folder of `target`, where one is held: the temporary file is made and
    // renamed only while the folder's name still names it.
    explicit atomic_file(const std::filesystem::path& target, const std::filesystem::path& mode_from = {},
                         new_mode rule = new_mode::kept, const opened_folder* folder = nullptr);
    ~atomic_file() override;
    atomic_file(const atomic_file&) = delete;
    atomic_file& operator=(const atomic_file&) = delete;
    void write(byte_view data) override;
    // Many small pieces that make a large run (a window of a walk with
    // entries replaced in it) go to the system in one call, from the
    // caller's thread, where the platform can: a copy of them into the
    // buffers would cost about what writing them beside the caller saves.
    void write_pieces(std::span<const byte_view> pieces) override;
    void commit();   // flush and sync; the target is still untouched
    void replace();  // commit() if needed, then rename over the target
    const std::filesystem::path& target() const { return target_; }
    const std::filesystem::path& temporary() const { return temporary_; }

private:
    friend class staged_files;
    // A file of a staged_files set: its temporary file has the given name,
    // commit() closes it without flushing it, and the set takes it over.
    struct staged {};
    atomic_file(staged, const std::filesystem::path& target, const std::filesystem::path& temporary,
                const opened_folder* folder);
    // Pieces of at least this many bytes (the walks hand over window-sized
    // runs) go to the system as they are: a copy into the buffers would only
    // slow them down.
    static constexpr std::size_t direct_write = std::size_t{256} << 10;
    class background_writer;
    class early_flusher;
    void finish_opening(const std::filesystem::path& mode_from);  // once the temporary file is open
    void verify_folder();  // refuses, removing the temporary file, when the folder was swapped
    void write_pending();  // what the buffers hold, to the system; the writer thread stays
    void flush_buffer();   // write_pending(), and the writer thread ends
    void stop_writer() noexcept;  // and the early flushes
    void stop_early_flushes();     // throws when one failed (POSIX)
    void write_out(const std::uint8_t* data, std::size_t size);
    void wrote_out(std::size_t size);  // after the system took `size` more bytes (POSIX)
    // Threads (the rules are in threads/worker.hpp). An atomic file is used
    // by one thread, its owner. Once it grows large, a background writer
    // writes the buffers the owner hands it, and an early flusher flushes
    // what has been written:
    // - The output state (written_, writeback_from_, flusher_,
    //   flusher_refused_, and the position of the handle) is changed only
    //   by write_out() and wrote_out(), on the thread that writes the data
    //   at the time: the writer's thread from background_writer::hand()
    //   until the next hand() or finish() returns, the owner's otherwise.
    //   The owner writes for itself (a direct write, write_pieces, commit)
    //   only after write_pending() or flush_buffer(), whose wait on the
    //   writer's mutex passes the state back to it.
    // - The early flusher is made on whichever thread writes the data; it is
    //   stopped (joined) by the owner, in commit() or the destructor, after
    //   the writer has finished.
    // - The rest (the names, buffer_, the flags) is the owner's alone.
    std::filesystem::path target_;
    std::filesystem::path temporary_;
    std::intptr_t handle_;
    const opened_folder* folder_ = nullptr;  // the target's folder, where one is held open
    unsigned mode_ = 0;  // permission bits, where the platform has them
    bytes buffer_;
    std::uint64_t written_ = 0;         // bytes handed to the system
    std::uint64_t writeback_from_ = 0;  // where the next early write-back starts
    bool committed_ = false;
    bool replaced_ = false;     // or taken over by a staged_files set: no longer ours to remove
    bool batch_ = false;
    // Once a file grows large, full buffers are handed to the system on a
    // thread of its own while the caller fills the next one.
    std::unique_ptr<background_writer> writer_;
    bool writer_refused_ = false;  // no thread could be had for it
    // Once a file grows large, its data is flushed on another thread while
    // the rest is written, where the platform does that.
    std::unique_ptr<early_flusher> flusher_;
    bool flusher_refused_ = false;
};

// A new version of `target`, written only if it differs from the target as
// it stands (`current`, null when there is none). While the bytes streamed in
// match the current ones nothing is written, so a run that changes nothing
// writes, flushes and renames nothing. At the first difference the
// temporary file is opened and the matching bytes are copied into it from
// the current file.
//
// With `fingerprint_current`, the comparison also gives the current file's
// fingerprint (current_fingerprint()): the bytes it compares are hashed as
// they are read, and after the first difference the rest of the file is read
// for it on another thread, so the file is read once.
class changed_file final : public byte_sink {
public:
    changed_file(const std::filesystem::path& target, const std::filesystem::path& mode_from,
                 const byte_source* current, bool fingerprint_current = false);
    ~changed_file() override;
    changed_file(const changed_file&) = delete;
    changed_file& operator=(const changed_file&) = delete;
    void write(byte_view data) override;
    void write_pieces(std::span<const byte_view> pieces) override;
    // After the last write: whether the new version differs from the target
    // (a shorter one does too; so does any version where there is no target).
    // From then on `current` is not read again and may be closed.
    bool changed();
    // After changed(): the current file's fingerprint, where it was asked for
    // and there is a current file.
    const std::optional<file_fingerprint>& current_fingerprint() const { return current_print_; }
    void commit();   // changed() files only: flush and sync
    void replace();  // changed() files only: rename over the target

private:
    void open_file();
    std::filesystem::path target_;
    std::filesystem::path mode_from_;
    std::unique_ptr<detail::matching_sink> compare_;  // against the current file, until it differs
    std::optional<atomic_file> file_;
    bool fingerprint_current_ = false;
    std::optional<file_fingerprint> current_print_;
    bool decided_ = false;
};

// Many new files in one folder that take their names together, once all are
// written: each goes to a temporary file of its own, closed unflushed; then
// replace_all() flushes them all at once where the platform can (one flush
// of the file system on Linux; each file on Windows), renames each over its
// name, and flushes the folder. Destroyed before that, the set removes the
// temporary files it holds and leaves every target as it was.
//
// What a set keeps per file is its name: the temporary files are all named
// after their targets with one tag of the set's (".name.tmp-" + eight hex
// digits), so a package of many small entries costs little memory.
class staged_files {
public:
    // `names`: the files' names inside `folder` (UTF-8, plain file names), in
    // the order they are written. Removes temporary files that an interrupted
    // run left for any of them. `opened`: `folder` held open, where it is;
    // then no file is made or renamed there once its name names another.
    staged_files(std::filesystem::path folder, std::vector<std::string> names, const opened_folder* opened = nullptr);
    ~staged_files();
    staged_files(const staged_files&) = delete;
    staged_files& operator=(const staged_files&) = delete;
    // File `i` of the set (names[i]), for the caller to write and hand back
    // to keep(i, ...).
    std::unique_ptr<atomic_file> open(std::size_t i) const;
    // Closes a file that open(i) gave and takes over its temporary file.
    void keep(std::size_t i, std::unique_ptr<atomic_file> file);
    const std::string& name(std::size_t i) const { return names_[i]; }
    // Every file must have been kept.
    void replace_all();

private:
    std::filesystem::path target(std::size_t i) const;
    std::filesystem::path temporary(std::size_t i) const;
    void flush_kept() const;  // platform: the data of every kept file to disk
    std::filesystem::path folder_;
    const opened_folder* opened_ = nullptr;
    std::vector<std::string> names_;
    std::string tag_;  // eight hex digits, the same for all of the set's temporary files
    std::vector<bool> kept_;
    std::size_t kept_count_ = 0;
    std::size_t replaced_ = 0;  // files 0 to replaced_ - 1 have their names
};

// The random part of a new temporary file's name: eight hex digits. Safe to
// call from any thread: each thread draws from a generator of its own,
// seeded apart from every other thread's and process's, so that two threads
// writing files into one folder at once do not step on each other's names
// (the names are created exclusively all the same).
std::string temporary_tag();

// Renames the temporary file `from` over `to` (trying again on Windows while
// another program holds either open); `what` leads the message of a failure.
void rename_over(const std::filesystem::path& from, const std::filesystem::path& to, const std::string& what);
// Removes a temporary file of ours; what cannot be removed now is left to the
// next run's cleanup of stale temporary files.
void remove_temporary_file(const std::filesystem::path& temporary) noexcept;

// Flushes the folder that holds `file`, so that renames into it survive a
// power cut (nothing to do on Windows).
void sync_folder_of(const std::filesystem::path& file);

// Whether `path` exists. Refuses (rather than answering no) when the system
// cannot tell: a backup taken for absent on a failed check would be made
// again from modded files.
bool exists(const std::filesystem::path& path);

// Whether this process may create files in `folder` (and so rename new files
// into it), and whether it may replace `file` there by rename: asked of the
// system without writing anything. On Windows, the folder's access rights are
// left to the write itself; a file's read-only mark is what a rename over it
// meets.
bool may_create_in(const std::filesystem::path& folder);
bool may_replace(const std::filesystem::path& file);
// The name of the existing file `path` as its folder spells it: on systems
// whose names ignore letter case, the spelling may differ from the one asked.
std::filesystem::path name_on_disk(const std::filesystem::path& path);
// The kind of failure a system error tells (a full drive, refused access, a
// busy file; else io).
error_kind kind_of(const std::error_code& ec);

// Whether the symbolic link `link`, an entry of `folder`, leads to a file
// outside `folder`: its target, with every link on the way resolved, does not
// lie inside the folder's resolved path. A link whose target cannot be
// resolved counts as leading outside. (std::filesystem resolves the links of
// each platform: symbolic links, and on Windows junctions too.) `resolved`,
// where given, receives the target as it was resolved for the answer.
bool link_leads_outside(const std::filesystem::path& link, const std::filesystem::path& folder,
                        std::filesystem::path* resolved = nullptr);

// Whether `a` and `b` are one file on disk (a hard link, or the same name
// reached two ways); false when either does not exist. Platform: device and
// inode on POSIX, volume and file index on Windows.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// Why `backup` is not a file of its own beside the index file `file`:
// "is a symbolic link" or "is the same file as root.rdb (a hard link)";
// empty when it is a file of its own or absent. A backup that is the index
// file itself changes whenever the index file does, and no longer keeps
// the game's bytes.
std::string describe_linked_backup(const std::filesystem::path& backup, const std::filesystem::path& file);

// The fingerprint of a whole file, read through one reused 1 MiB buffer.
file_fingerprint fingerprint_file(const std::filesystem::path& path);
file_fingerprint fingerprint_file(const byte_source& file);

// A copy of `from` that takes the name `to` only when placed: made now under
// a temporary name in to's folder, with the times and permission bits of
// `from` (never its set-uid, set-gid or sticky bits), and flushed. Destroyed
// before place(), it removes the temporary copy (a placed copy is undone by the
// caller's transaction). Stale temporary files of `to` are
// the caller's to remove, under the folder's lock.
class staged_copy {
public:
    staged_copy(const std::filesystem::path& from, const std::filesystem::path& to);
    ~staged_copy();
    staged_copy(const staged_copy&) = delete;
    staged_copy& operator=(const staged_copy&) = delete;
    const std::filesystem::path& temporary() const { return temporary_; }
    void place();

private:
    std::filesystem::path to_;
    std::filesystem::path temporary_;
    bool placed_ = false;
};

// The present bytes of `file`, kept under a temporary name (a hard link where
// the file system has them, else a copy) while `file` is replaced, so that
// the replacement can be undone. Destroyed, it removes the kept name.
class kept_file {
public:
    explicit kept_file(const std::filesystem::path& file);
    ~kept_file();
    kept_file(const kept_file&) = delete;
    kept_file& operator=(const kept_file&) = delete;
    // Puts the kept bytes back under the file's name (removes the file when
    // there was none). Refuses when the system does.
    void put_back();

private:
    std::filesystem::path file_;
    std::filesystem::path kept_;
    bool had_file_ = false;
};

// A second name `to` (which must not exist yet) for the bytes of `from`: a
// hard link where the file system has them, else a copy made like
// copy_file_keeping_times.
void link_or_copy(const std::filesystem::path& from, const std::filesystem::path& to);

// Copies `from` to `to`, where `to` must not exist yet, keeping the access and
// modification times and permission bits (less set-uid, set-gid and sticky
// bits), and flushes it to disk. The copy is
// made under a temporary name beside `to` and renamed when complete; without
// `rename_into_place` it keeps the temporary name. Returns the copy's path.
std::filesystem::path copy_file_keeping_times(const std::filesystem::path& from, const std::filesystem::path& to,
                                              bool rename_into_place = true);

// Calls visit(entry) for every entry directly in `folder`, in the order the
// system lists them. Refuses a folder that cannot be listed, naming it.
void for_each_in_folder(const std::filesystem::path& folder,
                        const std::function<void(const std::filesystem::directory_entry&)>& visit);

// Whether the file name `filename` ends in `suffix` as the system compares
// names: exactly on POSIX, ignoring letter case on Windows.
bool name_ends_with(const std::filesystem::path& filename, std::string_view suffix);

// `name` inside `folder`; the bare name for the working directory ("." or
// empty), so that messages say "root.rdb", not "./root.rdb".
std::filesystem::path join_folder(const std::filesystem::path& folder, const std::filesystem::path& name);

// Asks for huge pages over the 2 MiB-aligned part of a large buffer that is
// about to be filled: first touches of fresh memory cost a page fault per
// 4 KiB otherwise. A hint only; does nothing where the platform has no such hint.
void advise_huge_pages(void* data, std::size_t size);

// Makes the whole pages inside a fresh buffer that is about to be filled
// present in one call: a first touch costs a page fault per 4 KiB otherwise,
// about 10 µs a page on some virtual machines against 0.64 µs this way. A
// hint only; does nothing where the platform has no such call.
void make_pages_present(void* data, std::size_t size) noexcept;

// Room for `size` bytes in `buffer` (its bytes stay), with the pages present:
// the large buffers that are filled again and again are made whole at once.
void reserve_present(bytes& buffer, std::size_t size);

// Reads a whole (small) file; refuses one that ends early while it is read.
bytes read_file_bytes(const std::filesystem::path& path);
bytes read_all(const file_source& file);

// Writes the bytes of `from` to `out` through one reused 1 MiB buffer.
void copy_into(const std::filesystem::path& from, atomic_file& out);

// An exclusive lock of the operating system on a folder, held while the
// object lives. The system releases it when the process ends, however it
// ends, so a crash never leaves a stale lock behind; and it creates no file.
// On POSIX it is flock() on the folder itself; on Windows a named mutex whose
// name is the folder's identity (its volume and file index), which every
// path to the folder shares.
class folder_lock {
public:
    // Waits up to `patience` for the lock; refuses with error_kind::busy
    // (naming the folder) when another process still holds it then.
    folder_lock(const std::filesystem::path& folder, std::chrono::milliseconds patience);
    ~folder_lock();
    folder_lock(const folder_lock&) = delete;
    folder_lock& operator=(const folder_lock&) = delete;
    // Whether another process holds the lock of `folder` now (the lock is
    // taken and let go at once when it is free); false when the folder
    // cannot be opened.
    static bool held_elsewhere(const std::filesystem::path& folder);

private:
    // The platform's lock, or an invalid handle when it is held elsewhere.
    static std::intptr_t try_take(const std::filesystem::path& folder);
    static void let_go(std::intptr_t handle) noexcept;
    std::intptr_t handle_;
};

// Removes temporary files that an interrupted run left for `target`.
void remove_stale_temporaries(const std::filesystem::path& target);
// The same for every target in `folder` whose file name is in `targets`, in
// one listing of the folder.
void remove_stale_temporaries_in(const std::filesystem::path& folder, std::span<const std::filesystem::path> targets);

}  // namespace zorva::files

namespace zorva {
// The path of the running executable (a link's target on Linux); the
// platform's own, so made here. Players' tools find it in dataset.hpp.
std::filesystem::path current_executable_path();
}  // namespace zorva
