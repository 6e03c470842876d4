// File-system layer for POSIX systems.
#include "../coding/read_window.hpp"
#include "background_writer.hpp"
#include "early_flusher.hpp"
#include "file_system.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/limits.h>
#endif

namespace zorva {
namespace {

constexpr std::size_t write_buffer_size = std::size_t{1} << 20;
constexpr const char* temporary_infix = ".tmp-";

// The kind of failure an error number tells: the causes a person can act on
// (a protected folder, a full drive, a busy file) each have their own.
error_kind kind_of_errno(int code) {
    switch (code) {
        case ENOENT: return error_kind::missing_file;
        case EACCES:
        case EPERM:
        case EROFS: return error_kind::permission_denied;
        case ENOSPC:
        case EDQUOT: return error_kind::no_space;
        case EBUSY:
        case ETXTBSY: return error_kind::in_use;
        default: return error_kind::io;
    }
}

// Fails naming `path`, which is always the file the user knows: a failure
// while writing a temporary file is told as the target's.
[[noreturn]] void fail_errno(const std::string& what, const std::filesystem::path& path, int code = errno) {
    throw error(kind_of_errno(code), shown_name(path) + ": " + what + ": " + std::strerror(code), path);
}

using files::refuse_not_a_regular_file;

files::file_identity identity_of(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

void write_all(int fd, const std::uint8_t* data, std::size_t size, const std::filesystem::path& path) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail_errno("cannot write", path);
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// The folder of `path`, as a path that can be opened ("." for a bare name).
std::filesystem::path folder_of(const std::filesystem::path& path) {
    auto parent = path.parent_path();
    return parent.empty() ? std::filesystem::path(".") : parent;
}

// Flushes a folder, so that a rename into it survives a power cut.
void sync_folder(const std::filesystem::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;  // not every file system lets a folder be opened; the rename has happened
    ::fsync(fd);
    ::close(fd);
}

// The process's file-creation mask, read once: reading it means setting it.
mode_t creation_mask() {
    static const mode_t mask = [] {
        const mode_t m = ::umask(0);
        ::umask(m);
        return m;
    }();
    return mask;
}

// The permission bits (read, write, execute: never set-uid, set-gid or
// sticky) of `path` when it names a regular file itself; nothing when it is
// absent, a symbolic link or anything else. A link is not read through: its
// target may be any file of the system (a set-uid program, a shared
// temporary folder), whose bits say nothing of a file written here. A status
// that cannot be read is a failure, not a reason to guess the bits.
std::optional<mode_t> regular_file_mode(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        fail_errno("cannot read its status", path);
    }
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    return st.st_mode & 0777;
}

// The permission bits of a new file for `target`, by `rule` (see
// files::new_mode).
mode_t mode_for(const std::filesystem::path& target, const std::filesystem::path& mode_from, files::new_mode rule) {
    const mode_t fallback = 0666 & ~creation_mask();
    const auto from = [&] { return mode_from.empty() ? std::nullopt : regular_file_mode(mode_from); };
    if (rule == files::new_mode::no_wider_than_mode_from) {
        const auto bits = from();
        return bits ? *bits & fallback : 0644 & fallback;
    }
    if (const auto own = regular_file_mode(target)) return *own;
    if (const auto bits = from()) return *bits;
    return fallback;
}

// Creates the new file `temporary` exclusively, for `target`, with the bits of
// `mode` that the creation mask allows, and returns its descriptor; -1 when a
// file of that name exists.
int create_exclusive(const std::filesystem::path& temporary, const std::filesystem::path& target, mode_t mode) {
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) fail_errno("cannot create a temporary file in its folder", target);
    return fd;
}

// Creates a new file exclusively beside `target`, named after it, and returns
// its descriptor; `temporary` receives its path.
int create_temporary(const std::filesystem::path& target, std::filesystem::path& temporary, mode_t mode) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name(1, '.');
        name += target.filename().string();
        name += temporary_infix;
        name += files::temporary_tag();
        temporary = target.parent_path() / name;
        const int fd = create_exclusive(temporary, target, mode);
        if (fd >= 0) return fd;
    }
    throw error(error_kind::io, shown_name(target) + ": cannot create a temporary file in its folder");
}

}  // namespace

namespace files {

void make_pages_present(void* data, std::size_t size) noexcept {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
    // Linux 5.14 and later; older kernels refuse the call, and the pages
    // then come one fault at a time as before.
    constexpr std::uintptr_t page = 4096;
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
    if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
    (void)data;
    (void)size;
#endif
}

// Read windows prepare their fresh buffers with it: every window over a file
// reads a file_source, which lives in this file, so the hint is in place
// before the first one.
[[maybe_unused]] const bool window_buffers_made_present =
    (detail::fresh_window_buffer_hint.store(&make_pages_present, std::memory_order_relaxed), true);

void advise_huge_pages(void* data, std::size_t size) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t huge_page = std::uintptr_t{2} << 20;
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + huge_page - 1) & ~(huge_page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(huge_page - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
    (void)data;
    (void)size;
#endif
}

void remove_stale_temporaries(const std::filesystem::path& target) {
    std::string prefix(1, '.');
    prefix += target.filename().string();
    prefix += temporary_infix;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder_of(target), ec), end; !ec && it != end; it.increment(ec)) {
        auto name = it->path().filename().string();
        if (name.size() == prefix.size() + 8 && name.starts_with(prefix)) {
            std::error_code ignored;
            std::filesystem::remove(it->path(), ignored);
        }
    }
}

std::filesystem::path copy_file_keeping_times(const std::filesystem::path& from, const std::filesystem::path& to,
                                              bool rename_into_place) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);  // a FIFO must not wait for a writer
    if (in < 0) fail_errno("cannot open", from);
    struct stat st {};
    if (::fstat(in, &st) != 0) {
        int code = errno;
        ::close(in);
        fail_errno("cannot read its status", from, code);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(in);
        refuse_not_a_regular_file(from);
    }
    std::filesystem::path temporary;
    int out = -1;
    try {
        out = create_temporary(to, temporary, 0600);
        off_t remaining = st.st_size;
        bool fallback = false;
#if defined(__linux__)
        // The kernel copies (or shares extents) without passing the bytes
        // through this process.
        while (remaining > 0 && !fallback) {
            ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, static_cast<std::size_t>(remaining), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
                fallback = true;
                break;
            }
            if (n < 0) fail_errno("cannot copy it to " + shown_name(to.filename()), from);
            if (n == 0) break;
            remaining -= n;
        }
#else
        fallback = true;
#endif
        if (fallback) {
            bytes buffer(write_buffer_size);
            for (;;) {
                ssize_t n = ::read(in, buffer.data(), buffer.size());
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) fail_errno("cannot read", from);
                if (n == 0) break;
                write_all(out, buffer.data(), static_cast<std::size_t>(n), to);
            }
        }
        // The copy is a data file: the bits that make a program run as its
        // owner, or a folder shared, are not carried over.
        if (::fchmod(out, st.st_mode & 0777) != 0) fail_errno("cannot set permissions", to);
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        if (::futimens(out, times) != 0) fail_errno("cannot set times", to);
        if (::fsync(out) != 0) fail_errno("cannot flush", to);
        if (::close(out) != 0) {
            out = -1;
            fail_errno("cannot write", to);
        }
        out = -1;
        if (rename_into_place) {
            if (::rename(temporary.c_str(), to.c_str()) != 0)
                fail_errno("cannot put the copy of " + shown_name(from.filename()) + " in its place", to);
            sync_folder(folder_of(to));
        }
    } catch (...) {
        if (out >= 0) ::close(out);
        if (!temporary.empty()) ::unlink(temporary.c_str());
        ::close(in);
        throw;
    }
    ::close(in);
    return rename_into_place ? to : temporary;
}

}  // namespace files

// --- file_source ------------------------------------------------------------

files::file_source::file_source(const std::filesystem::path& path, const std::filesystem::path& shown_as)
    : handle_(-1), name_(utf8_name(shown_as.empty() ? path : shown_as)) {
    open(path, {}, shown_as.empty() ? path : shown_as);
}

files::file_source::file_source(const std::filesystem::path& path, const expected_file& expected,
                                const std::filesystem::path& shown_as)
    : handle_(-1), name_(utf8_name(shown_as.empty() ? path : shown_as)) {
    open(path, expected, shown_as.empty() ? path : shown_as);
}

void files::file_source::open(const std::filesystem::path& path, const expected_file& expected,
                              const std::filesystem::path& shown) {
    // Without O_NONBLOCK, opening a FIFO would wait for a writer for ever;
    // with it the open returns, and the check below refuses the FIFO. On a
    // regular file the flag changes nothing. O_NOFOLLOW makes a final link
    // fail the open (ELOOP) instead of opening what it leads to.
    const bool no_link = expected.links == final_link::refuse;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (no_link ? O_NOFOLLOW : 0));
    if (fd < 0) {
        const int code = errno;
        if (no_link && code == ELOOP) refuse_symbolic_link(shown);
        fail_errno("cannot open", shown, code);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int code = errno;
        ::close(fd);
        fail_errno("cannot read its status", shown, code);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        refuse_not_a_regular_file(shown);
    }
    identity_ = identity_of(st);
    if (expected.identity && *expected.identity != identity_) {
        ::close(fd);
        refuse_replaced_file(shown);
    }
    handle_ = fd;
    size_ = static_cast<std::uint64_t>(st.st_size);
}

files::file_facts files::facts_of(const std::filesystem::path& path, final_link links) {
    struct stat st {};
    const int got = links == final_link::follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (got != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return {};
        fail_errno("cannot read its status", path);
    }
    file_facts facts;
    facts.identity = identity_of(st);
    facts.kind = S_ISREG(st.st_mode)   ? file_kind::regular
                 : S_ISDIR(st.st_mode) ? file_kind::folder
                 : S_ISLNK(st.st_mode) ? file_kind::symbolic_link
                                       : file_kind::other;
    return facts;
}

// --- opened_folder ----------------------------------------------------------

files::opened_folder::opened_folder(const std::filesystem::path& folder) : path_(folder), handle_(-1) {
    const std::filesystem::path opened = folder.empty() ? std::filesystem::path(".") : folder;
    // A final link fails the open: ELOOP, or ENOTDIR together with
    // O_DIRECTORY; the name's own status tells which it was.
    const int fd = ::open(opened.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int code = errno;
        if ((code == ELOOP || code == ENOTDIR) && facts_of(opened, final_link::refuse).kind == file_kind::symbolic_link)
            refuse_linked_folder(opened);
        if (code == ENOTDIR) refuse_not_a_folder(opened);
        fail_errno("cannot open the folder", opened, code);
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int code = errno;
        ::close(fd);
        fail_errno("cannot read its status", opened, code);
    }
    handle_ = fd;
    identity_ = identity_of(st);
}

files::opened_folder::~opened_folder() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

void files::opened_folder::verify() const {
    const std::filesystem::path named = path_.empty() ? std::filesystem::path(".") : path_;
    struct stat st {};
    if (::lstat(named.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || identity_of(st) != identity_)
        refuse_swapped_folder(named);
}

files::file_source::~file_source() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

std::size_t files::file_source::read_at(std::uint64_t offset, std::span<std::uint8_t> into) const {
    std::size_t done = 0;
    while (done < into.size()) {
        std::uint64_t at = offset + done;
        if (at >= size_) break;
        ssize_t n = ::pread(static_cast<int>(handle_), into.data() + done, into.size() - done, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int code = errno;
            throw error(kind_of_errno(code), shown_text(name_) + ": cannot read at offset " + std::to_string(at) + ": " +
                                                 std::strerror(code), path_from_utf8(name_));
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// --- atomic_file ------------------------------------------------------------

// The new file keeps the permission bits of the file it replaces (see
// files::new_mode).
files::atomic_file::atomic_file(const std::filesystem::path& target, const std::filesystem::path& mode_from,
                                new_mode rule, const opened_folder* folder)
    : target_(target), handle_(-1), folder_(folder) {
    if (folder_) folder_->verify();
    files::remove_stale_temporaries(target_);
    mode_ = mode_for(target_, mode_from, rule);
    handle_ = create_temporary(target_, temporary_, static_cast<mode_t>(mode_));
    finish_opening(mode_from);
    verify_folder();
}

files::atomic_file::atomic_file(staged, const std::filesystem::path& target, const std::filesystem::path& temporary,
                                const opened_folder* folder)
    : target_(target), temporary_(temporary), handle_(-1), folder_(folder), batch_(true) {
    if (folder_) folder_->verify();
    mode_ = mode_for(target_, {}, new_mode::kept);
    handle_ = create_exclusive(temporary_, target_, static_cast<mode_t>(mode_));
    if (handle_ < 0) fail_errno("cannot create a temporary file in its folder", target_, EEXIST);
    finish_opening({});
    verify_folder();
}

// The temporary file was made by name: were the folder's name swapped for
// another folder just before, the file would be there, not in the folder
// opened. It is then removed, and nothing is written.
void files::atomic_file::verify_folder() {
    if (!folder_) return;
    try {
        folder_->verify();
    } catch (...) {
        ::close(static_cast<int>(handle_));
        handle_ = -1;
        ::unlink(temporary_.c_str());
        throw;
    }
}

// The file was made with its bits (the mode was chosen before it was made);
// what the creation mask took from them is set here. A file that cannot take
// the target's permission bits must not replace it.
void files::atomic_file::finish_opening(const std::filesystem::path&) {
    if ((mode_ & creation_mask()) != 0 && ::fchmod(static_cast<int>(handle_), static_cast<mode_t>(mode_)) != 0) {
        const int code = errno;
        ::close(static_cast<int>(handle_));
        handle_ = -1;
        ::unlink(temporary_.c_str());
        fail_errno("cannot set permissions", target_, code);
    }
    buffer_.reserve(write_buffer_size);
}

files::atomic_file::~atomic_file() {
    stop_writer();  // before the file it writes to is closed
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    if (!replaced_) ::unlink(temporary_.c_str());
}

// The disk starts on what is written while the rest is still being made, so
// that the flush at the end has little left to do. Every 8 MiB, a file of
// its own has what it holds so far flushed on another thread (see
// early_flusher.hpp). A file of a staged set (flushed with the others at
// once) only has the pages queued for write-back, a hint that does not wait.
constexpr std::uint64_t writeback_step = std::uint64_t{8} << 20;

namespace {

int flush_file_data(std::intptr_t handle) noexcept {
    for (;;) {
        if (::fdatasync(static_cast<int>(handle)) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

}  // namespace

void files::atomic_file::write_out(const std::uint8_t* data, std::size_t size) {
    write_all(static_cast<int>(handle_), data, size, target_);
    wrote_out(size);
}

void files::atomic_file::write_pieces(std::span<const byte_view> pieces) {
    std::size_t total = 0;
    for (const byte_view piece : pieces) total += piece.size();
    if (total < direct_write) {
        byte_sink::write_pieces(pieces);  // into the buffers, one by one
        return;
    }
    if (committed_) throw error(error_kind::io, shown_name(target_) + ": write after commit");
    write_pending();  // what was handed over or gathered before goes first
    // At most IOV_MAX pieces a call; a call that writes less than it was
    // given goes on from where it stopped.
    constexpr std::size_t most = IOV_MAX;
    iovec parts[most];
    std::size_t next = 0;  // the first piece not yet wholly written
    std::size_t skip = 0;  // bytes of it already written
    while (next < pieces.size()) {
        std::size_t count = 0;
        std::size_t asked = 0;
        for (std::size_t i = next; i < pieces.size() && count < most; ++i, ++count) {
            const std::size_t from = i == next ? skip : 0;
            parts[count].iov_base = const_cast<std::uint8_t*>(pieces[i].data() + from);
            parts[count].iov_len = pieces[i].size() - from;
            asked += parts[count].iov_len;
        }
        const ssize_t n = ::writev(static_cast<int>(handle_), parts, static_cast<int>(count));
        if (n < 0) {
            if (errno == EINTR) continue;
            fail_errno("cannot write", target_);
        }
        if (n == 0 && asked > 0) fail_errno("cannot write", target_, EIO);
        wrote_out(static_cast<std::size_t>(n));
        auto left = static_cast<std::size_t>(n);
        while (next < pieces.size() && left >= pieces[next].size() - skip) {
            left -= pieces[next].size() - skip;
            skip = 0;
            ++next;
        }
        skip += left;
    }
}

void files::atomic_file::wrote_out(std::size_t size) {
    written_ += size;
    if (written_ - writeback_from_ < writeback_step) return;
    if (!flusher_ && !flusher_refused_ && !batch_) {
        auto flusher = std::make_unique<early_flusher>(&flush_file_data, handle_);
        if (flusher->started())
            flusher_ = std::move(flusher);
        else
            flusher_refused_ = true;  // no thread to be had: the hints below do what they can
    }
    if (flusher_) {
        flusher_->written(written_);
    } else {
        // Errors surface at the flush, which this does not replace.
        (void)::sync_file_range(static_cast<int>(handle_), static_cast<off_t>(writeback_from_),
                                static_cast<off_t>(written_ - writeback_from_), SYNC_FILE_RANGE_WRITE);
    }
    writeback_from_ = written_;
}

void files::atomic_file::stop_early_flushes() {
    if (!flusher_) return;
    const int code = flusher_->stop();
    flusher_.reset();
    if (code != 0) fail_errno("cannot flush", target_, code);
}

void files::atomic_file::commit() {
    if (committed_) return;
    flush_buffer();
    bytes().swap(buffer_);  // a committed file holds no memory: a run may keep many
    stop_early_flushes();
    int fd = static_cast<int>(handle_);
    if (!batch_ && ::fsync(fd) != 0) fail_errno("cannot flush", target_);
    handle_ = -1;
    if (::close(fd) != 0) fail_errno("cannot write", target_);
    committed_ = true;
}

void files::atomic_file::replace() {
    commit();
    if (folder_) folder_->verify();
    if (::rename(temporary_.c_str(), target_.c_str()) != 0)
        fail_errno("cannot replace it with its new version", target_);
    replaced_ = true;
    if (!batch_) sync_folder(folder_of(target_));
}

void files::staged_files::flush_kept() const {
    if (kept_count_ == 0) return;
#if defined(__linux__)
    // One flush of the file system that holds them writes every file's data
    // out together, as `sync` does, instead of one wait per file.
    const auto folder = folder_of(temporary(0));
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail_errno("cannot open the folder to flush it", folder);
    const int synced = ::syncfs(fd);
    const int code = errno;
    ::close(fd);
    if (synced != 0) fail_errno("cannot flush", folder, code);
#else
    for (std::size_t i = 0; i < names_.size(); ++i) {
        const auto path = temporary(i);
        int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) fail_errno("cannot open to flush", path);
        const int synced = ::fsync(fd);
        const int code = errno;
        ::close(fd);
        if (synced != 0) fail_errno("cannot flush", path, code);
    }
#endif
}

void files::rename_over(const std::filesystem::path& from, const std::filesystem::path& to, const std::string& what) {
    if (::rename(from.c_str(), to.c_str()) != 0) fail_errno(what, to);
}

void files::remove_temporary_file(const std::filesystem::path& temporary) noexcept { ::unlink(temporary.c_str()); }

// A rename needs write and search permission on the folder; the file's own
// bits do not matter to it.
bool files::may_create_in(const std::filesystem::path& folder) { return ::access(folder.c_str(), W_OK | X_OK) == 0; }

bool files::may_replace(const std::filesystem::path& file) { return may_create_in(folder_of(file)); }

// Names are exact here: the one asked is the one on disk.
std::filesystem::path files::name_on_disk(const std::filesystem::path& path) { return path.filename(); }

void files::sync_folder_of(const std::filesystem::path& file) { sync_folder(folder_of(file)); }

// The lock of a folder: flock() on a descriptor of the folder itself. A
// folder that cannot be opened is a failure of the run, not a free lock.
std::intptr_t files::folder_lock::try_take(const std::filesystem::path& folder) {
    const auto path = folder.empty() ? std::filesystem::path(".") : folder;
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail_errno("cannot open the folder to lock it", path);
    int taken = 0;
    do {
        taken = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (taken != 0 && errno == EINTR);
    if (taken == 0) return fd;
    const int code = errno;
    ::close(fd);
    if (code == EWOULDBLOCK) return -1;
    fail_errno("cannot lock the folder", path, code);
}

void files::folder_lock::let_go(std::intptr_t handle) noexcept {
    if (handle != -1) ::close(static_cast<int>(handle));  // closing the descriptor releases the lock
}

bool files::same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    struct stat first {};
    struct stat second {};
    if (::stat(a.c_str(), &first) != 0 || ::stat(b.c_str(), &second) != 0) return false;
    return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

}  // namespace zorva

namespace zorva {

std::filesystem::path current_executable_path() {
#if defined(__linux__)
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) throw error(error_kind::io, "cannot find the running executable: " + ec.message());
    return path;
#else
#error "current_executable_path needs an implementation for this system"
#endif
}

bool files::name_ends_with(const std::filesystem::path& filename, std::string_view suffix) {
    return filename.native().ends_with(suffix);
}

}  // namespace zorva
