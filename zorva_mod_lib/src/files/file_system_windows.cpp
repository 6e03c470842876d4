// File-system layer for Windows. Every path goes to the system as UTF-16
// (the *W functions); the ANSI code page is never involved, so folder and
// file names in any script work. Messages carry names as UTF-8.
//
// Other programs often hold a data set's files open: the application that
// reads the data set, and, for a moment after a file is written, virus
// scanners and indexers. An open or rename that fails because another handle
// denies sharing is tried again for about a second; after that the message
// names the file and asks for the program that uses it to be closed.
#include "file_system.hpp"
#include "background_writer.hpp"
#include "early_flusher.hpp"

#include <algorithm>
#include <string_view>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace zorva {
namespace {

constexpr std::size_t write_buffer_size = std::size_t{1} << 20;
constexpr std::wstring_view temporary_infix = L".tmp-";
// The largest piece one ReadFile or WriteFile call is given.
constexpr std::size_t io_piece = std::size_t{1} << 30;

// A file another program holds open is tried again this many times, this
// far apart: about a second in all.
constexpr int busy_attempts = 10;
constexpr DWORD busy_pause_ms = 100;

std::string utf8_of(std::wstring_view text) {
    if (text.empty()) return {};
    // Without WC_ERR_INVALID_CHARS an unpaired surrogate becomes U+FFFD, so
    // that every name, even a malformed one, can be shown.
    const int length = static_cast<int>(std::min<std::size_t>(text.size(), 0x7fffffff));
    const int needed = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) return "?";
    std::string out(static_cast<std::size_t>(needed), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), length, out.data(), needed, nullptr, nullptr);
    return out;
}

// The system's text for an error code, in the user's language, as UTF-8.
std::string system_message(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD length = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
        reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message;
    if (length > 0 && text != nullptr) {
        std::wstring_view view(text, length);
        while (!view.empty() && (view.back() == L'\r' || view.back() == L'\n' || view.back() == L' ' || view.back() == L'.'))
            view.remove_suffix(1);
        message = utf8_of(view);
    }
    if (text != nullptr) ::LocalFree(text);
    if (message.empty()) message = "system error " + std::to_string(code);
    return message;
}

// The kind of failure a system error code tells: the causes a person can act
// on (a protected folder, a full drive, a busy file) each have their own.
error_kind kind_of_code(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND: return error_kind::missing_file;
        case ERROR_ACCESS_DENIED:
        case ERROR_WRITE_PROTECT: return error_kind::permission_denied;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return error_kind::no_space;
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION: return error_kind::in_use;
        default: return error_kind::io;
    }
}

// Fails naming `path`, which is always the file the user knows: a failure
// while writing a temporary file is told as the target's.
[[noreturn]] void fail_win32(const std::string& what, const std::filesystem::path& path, DWORD code) {
    throw error(kind_of_code(code), shown_name(path) + ": " + what + ": " + system_message(code), path);
}

// fail_win32 with the calling thread's last error, read before anything
// else can change it.
[[noreturn]] void fail_last(const char* what, const std::filesystem::path& path) {
    const DWORD code = ::GetLastError();
    fail_win32(what, path, code);
}

// True for the codes an open gets while another handle denies sharing.
bool is_sharing_conflict(DWORD code) { return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION; }

// A rename over a file that another handle holds open without
// FILE_SHARE_DELETE fails with ERROR_ACCESS_DENIED.
bool is_rename_conflict(DWORD code) { return is_sharing_conflict(code) || code == ERROR_ACCESS_DENIED; }

[[noreturn]] void fail_in_use(const std::string& what, const std::filesystem::path& path) {
    throw error(error_kind::in_use, shown_name(path) + ": " + what + ": the file is in use by another program", path);
}

bool is_read_only(const std::filesystem::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

[[noreturn]] void fail_read_only(const std::string& what, const std::filesystem::path& path) {
    throw error(error_kind::permission_denied, shown_name(path) + ": " + what + ": the file is read-only", path,
                "clear the file's read-only attribute (Properties), then run this again");
}

// Calls `attempt` (which returns false and leaves the error code in
// GetLastError() when it fails) until it succeeds, fails for a reason that
// `retry_on` does not accept, or has been tried busy_attempts times. Returns
// 0 on success, else the last error code.
template <class Attempt, class RetryOn>
DWORD with_retries(Attempt attempt, RetryOn retry_on) {
    for (int tried = 1;; ++tried) {
        if (attempt()) return 0;
        const DWORD code = ::GetLastError();
        if (!retry_on(code) || tried == busy_attempts) return code == 0 ? ERROR_GEN_FAILURE : code;
        ::Sleep(busy_pause_ms);
    }
}

class handle_guard {
public:
    explicit handle_guard(HANDLE handle = INVALID_HANDLE_VALUE) : handle_(handle) {}
    ~handle_guard() { close(); }
    handle_guard(const handle_guard&) = delete;
    handle_guard& operator=(const handle_guard&) = delete;
    HANDLE get() const { return handle_; }
    bool close() {
        if (handle_ == INVALID_HANDLE_VALUE) return true;
        const bool closed = ::CloseHandle(handle_) != 0;
        handle_ = INVALID_HANDLE_VALUE;
        return closed;
    }
    HANDLE release() {
        HANDLE handle = handle_;
        handle_ = INVALID_HANDLE_VALUE;
        return handle;
    }

private:
    HANDLE handle_;
};

HANDLE as_handle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }
std::intptr_t from_handle(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }

files::file_identity identity_of(const BY_HANDLE_FILE_INFORMATION& info) {
    return {info.dwVolumeSerialNumber, std::uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow};
}

// Opens `path` for its attributes only, shared with everyone (the game may
// hold it open), folders too; with `own_name`, a reparse point (a symbolic
// link, a junction) itself rather than what it leads to. INVALID_HANDLE_VALUE
// when it cannot be opened, the cause in GetLastError().
HANDLE open_for_facts(const std::filesystem::path& path, bool own_name) {
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (own_name ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    return ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, flags, nullptr);
}

// Opens an existing file, trying again while another program denies sharing.
// `flags`: FILE_ATTRIBUTE_NORMAL, or flags of CreateFileW such as
// FILE_FLAG_OPEN_REPARSE_POINT.
HANDLE open_existing(const std::filesystem::path& path, DWORD access, DWORD share, const std::string& what,
                     DWORD flags = FILE_ATTRIBUTE_NORMAL) {
    HANDLE handle = INVALID_HANDLE_VALUE;
    const DWORD code = with_retries(
        [&] {
            handle = ::CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, flags, nullptr);
            return handle != INVALID_HANDLE_VALUE;
        },
        is_sharing_conflict);
    if (code == 0) return handle;
    if (is_sharing_conflict(code)) fail_in_use(what, path);
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        throw error(error_kind::io, shown_name(path) + ": not a regular file");
    fail_win32(what, path, code);
}

void write_all(HANDLE handle, const std::uint8_t* data, std::size_t size, const std::filesystem::path& path) {
    while (size > 0) {
        const DWORD piece = static_cast<DWORD>(std::min(size, io_piece));
        DWORD written = 0;
        if (!::WriteFile(handle, data, piece, &written, nullptr)) fail_last("cannot write", path);
        if (written == 0) fail_win32("cannot write", path, ERROR_WRITE_FAULT);
        data += written;
        size -= written;
    }
}

// The folder of `path`, as a path that can be listed ("." for a bare name).
std::filesystem::path folder_of(const std::filesystem::path& path) {
    auto parent = path.parent_path();
    return parent.empty() ? std::filesystem::path(L".") : parent;
}

std::wstring temporary_prefix(const std::filesystem::path& target) {
    return L"." + target.filename().native() + std::wstring(temporary_infix);
}

// A fresh candidate name for a temporary file beside `target`.
std::filesystem::path temporary_candidate(const std::filesystem::path& target) {
    const std::string hex = files::temporary_tag();
    return target.parent_path() / (temporary_prefix(target) + std::wstring(hex.begin(), hex.end()));
}

// Creates the new file `temporary` exclusively, for `target`, and returns its
// handle; INVALID_HANDLE_VALUE when a file of that name exists.
HANDLE create_exclusive(const std::filesystem::path& temporary, const std::filesystem::path& target) {
    HANDLE handle =
        ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) return handle;
    const DWORD code = ::GetLastError();
    if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS)
        fail_win32("cannot create a temporary file in its folder", target, code);
    return INVALID_HANDLE_VALUE;
}

// Creates a new file exclusively beside `target`, named after it, and
// returns its handle; `temporary` receives its path.
HANDLE create_temporary(const std::filesystem::path& target, std::filesystem::path& temporary) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        temporary = temporary_candidate(target);
        HANDLE handle = create_exclusive(temporary, target);
        if (handle != INVALID_HANDLE_VALUE) return handle;
    }
    throw error(error_kind::io, shown_name(target) + ": cannot create a temporary file in its folder");
}

// Removes a temporary file of ours, read-only or not. A scanner that opened
// it a moment ago is waited for briefly; what cannot be removed now is
// removed by the next run (remove_stale_temporaries).
void remove_temporary(const std::filesystem::path& temporary) noexcept {
    if (temporary.empty()) return;
    ::SetFileAttributesW(temporary.c_str(), FILE_ATTRIBUTE_NORMAL);
    with_retries([&] { return ::DeleteFileW(temporary.c_str()) != 0 || ::GetLastError() == ERROR_FILE_NOT_FOUND; },
                 is_rename_conflict);
}

// Renames `from` over `to` (replacing it when `replace`), trying again while
// another program holds either file open.
void move_file(const std::filesystem::path& from, const std::filesystem::path& to, bool replace,
               const std::string& what) {
    const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
    if (replace && is_read_only(to)) fail_read_only(what, to);
    const DWORD code = with_retries([&] { return ::MoveFileExW(from.c_str(), to.c_str(), flags) != 0; },
                                    is_rename_conflict);
    if (code == 0) return;
    if (replace && is_read_only(to)) fail_read_only(what, to);
    if (is_rename_conflict(code)) fail_in_use(what, to);
    fail_win32(what, to, code);
}

// Fails unless `target` is absent or could be renamed over now: no other
// handle holds it without FILE_SHARE_DELETE, and it is not read-only.
void check_replaceable(const std::filesystem::path& target, const std::string& what) {
    HANDLE handle = INVALID_HANDLE_VALUE;
    const DWORD code = with_retries(
        [&] {
            handle = ::CreateFileW(target.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
            return handle != INVALID_HANDLE_VALUE;
        },
        is_sharing_conflict);
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return;
    if (code == 0) ::CloseHandle(handle);
    if (is_read_only(target)) fail_read_only(what, target);
    if (is_sharing_conflict(code)) fail_in_use(what, target);
    // Anything else is left to the rename itself, which reports it.
}

}  // namespace

namespace files {

// Large pages on Windows need a privilege that players do not have.
void advise_huge_pages(void*, std::size_t) {}

// A hint only: on Windows fresh pages come in at their first touch.
void make_pages_present(void*, std::size_t) noexcept {}

}  // namespace files

namespace files {

void remove_stale_temporaries(const std::filesystem::path& target) {
    const std::wstring prefix = temporary_prefix(target);
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder_of(target), ec), end; !ec && it != end; it.increment(ec)) {
        const std::wstring name = it->path().filename().native();
        if (name.size() == prefix.size() + 8 && name.starts_with(prefix) &&
            std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                        [](wchar_t c) { return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f'); }))
            remove_temporary(it->path());
    }
}

std::filesystem::path copy_file_keeping_times(const std::filesystem::path& from, const std::filesystem::path& to,
                                              bool rename_into_place) {
    // The source's times and attributes, read through a handle so that they
    // belong to the file that is copied.
    BY_HANDLE_FILE_INFORMATION info{};
    {
        handle_guard in(open_existing(from, GENERIC_READ, FILE_SHARE_READ, "cannot open"));
        if (!::GetFileInformationByHandle(in.get(), &info))
            fail_last("cannot read its status", from);
    }

    std::filesystem::path temporary;
    try {
        // The copy goes to a fresh name beside the target; CopyFileExW never
        // overwrites, so a name that is taken is skipped.
        for (int attempt = 0;; ++attempt) {
            if (attempt == 100) throw error(error_kind::io, shown_name(to) + ": cannot create a temporary file in its folder");
            auto candidate = temporary_candidate(to);
            const DWORD code = with_retries(
                [&] {
                    return ::CopyFileExW(from.c_str(), candidate.c_str(), nullptr, nullptr, nullptr,
                                         COPY_FILE_FAIL_IF_EXISTS) != 0;
                },
                is_sharing_conflict);
            if (code == 0) {
                temporary = std::move(candidate);
                break;
            }
            if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) continue;
            if (is_sharing_conflict(code)) fail_in_use("cannot copy it to " + shown_name(to.filename()), from);
            fail_win32("cannot copy it to " + shown_name(to.filename()), from, code);
        }

        // Times as the source had them, the bytes on the disk, then the
        // source's attributes (a read-only source gives a read-only copy).
        ::SetFileAttributesW(temporary.c_str(), FILE_ATTRIBUTE_NORMAL);
        {
            // A scanner may be reading the new file already: readers are let be.
            handle_guard out(
                open_existing(temporary, GENERIC_WRITE | FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, "cannot open"));
            if (!::SetFileTime(out.get(), &info.ftCreationTime, &info.ftLastAccessTime, &info.ftLastWriteTime))
                fail_last("cannot set times", to);
            if (!::FlushFileBuffers(out.get())) fail_last("cannot flush", to);
            if (!out.close()) fail_last("cannot write", to);
        }
        constexpr DWORD kept = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                               FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
        const DWORD attributes = info.dwFileAttributes & kept;
        ::SetFileAttributesW(temporary.c_str(), attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL);

        if (rename_into_place)
            move_file(temporary, to, false, "cannot put the copy of " + shown_name(from.filename()) + " in its place");
    } catch (...) {
        remove_temporary(temporary);
        throw;
    }
    return rename_into_place ? to : temporary;
}

}  // namespace files

// --- file_source ------------------------------------------------------------

files::file_source::file_source(const std::filesystem::path& path, const std::filesystem::path& shown_as)
    : handle_(from_handle(INVALID_HANDLE_VALUE)), name_(utf8_name(shown_as.empty() ? path : shown_as)) {
    open(path, {}, shown_as.empty() ? path : shown_as);
}

files::file_source::file_source(const std::filesystem::path& path, const expected_file& expected,
                                const std::filesystem::path& shown_as)
    : handle_(from_handle(INVALID_HANDLE_VALUE)), name_(utf8_name(shown_as.empty() ? path : shown_as)) {
    open(path, expected, shown_as.empty() ? path : shown_as);
}

void files::file_source::open(const std::filesystem::path& path, const expected_file& expected,
                              const std::filesystem::path& shown) {
    // With FILE_FLAG_OPEN_REPARSE_POINT a link is opened itself, not what it
    // leads to; its attributes then tell it, and it is refused.
    const bool no_link = expected.links == final_link::refuse;
    handle_guard handle(open_existing(path, GENERIC_READ, FILE_SHARE_READ, "cannot open",
                                      no_link ? FILE_FLAG_OPEN_REPARSE_POINT : FILE_ATTRIBUTE_NORMAL));
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle.get(), &info)) fail_last("cannot read its status", shown);
    if (no_link && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) refuse_symbolic_link(shown);
    if (::GetFileType(handle.get()) != FILE_TYPE_DISK || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        throw error(error_kind::io, shown_text(name_) + ": not a regular file", shown);
    identity_ = identity_of(info);
    if (expected.identity && *expected.identity != identity_) refuse_replaced_file(shown);
    size_ = std::uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow;
    handle_ = from_handle(handle.release());
}

files::file_facts files::facts_of(const std::filesystem::path& path, final_link links) {
    const bool own_name = links == final_link::refuse;
    handle_guard handle(open_for_facts(path, own_name));
    if (handle.get() == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {};
        fail_win32("cannot read its status", path, code);
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle.get(), &info)) fail_last("cannot read its status", path);
    file_facts facts;
    facts.identity = identity_of(info);
    if (own_name && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        facts.kind = file_kind::symbolic_link;
    else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        facts.kind = file_kind::folder;
    else if (::GetFileType(handle.get()) == FILE_TYPE_DISK)
        facts.kind = file_kind::regular;
    else
        facts.kind = file_kind::other;
    return facts;
}

// --- opened_folder ----------------------------------------------------------

// The folder is held with every kind of sharing: a handle that denied
// renames would fail runs whenever another program (a file manager, a
// scanner) has the folder open with delete access. The swap of its name is
// caught by verify() instead.
files::opened_folder::opened_folder(const std::filesystem::path& folder)
    : path_(folder), handle_(from_handle(INVALID_HANDLE_VALUE)) {
    const std::filesystem::path opened = folder.empty() ? std::filesystem::path(L".") : folder;
    handle_guard handle(open_for_facts(opened, true));
    if (handle.get() == INVALID_HANDLE_VALUE) fail_last("cannot open the folder", opened);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle.get(), &info)) fail_last("cannot read its status", opened);
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) refuse_linked_folder(opened);
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) refuse_not_a_folder(opened);
    identity_ = identity_of(info);
    handle_ = from_handle(handle.release());
}

files::opened_folder::~opened_folder() {
    if (as_handle(handle_) != INVALID_HANDLE_VALUE) ::CloseHandle(as_handle(handle_));
}

void files::opened_folder::verify() const {
    const std::filesystem::path named = path_.empty() ? std::filesystem::path(L".") : path_;
    handle_guard handle(open_for_facts(named, true));
    BY_HANDLE_FILE_INFORMATION info{};
    if (handle.get() == INVALID_HANDLE_VALUE || !::GetFileInformationByHandle(handle.get(), &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 || identity_of(info) != identity_)
        refuse_swapped_folder(named);
}

files::file_source::~file_source() {
    if (as_handle(handle_) != INVALID_HANDLE_VALUE) ::CloseHandle(as_handle(handle_));
}

std::size_t files::file_source::read_at(std::uint64_t offset, std::span<std::uint8_t> into) const {
    std::size_t done = 0;
    while (done < into.size()) {
        const std::uint64_t at = offset + done;
        if (at >= size_) break;
        // A positioned read: the offset travels in the OVERLAPPED structure,
        // so reads never depend on a shared file pointer.
        OVERLAPPED where{};
        where.Offset = static_cast<DWORD>(at & 0xffffffffu);
        where.OffsetHigh = static_cast<DWORD>(at >> 32);
        const DWORD piece = static_cast<DWORD>(std::min(into.size() - done, io_piece));
        DWORD got = 0;
        if (!::ReadFile(as_handle(handle_), into.data() + done, piece, &got, &where)) {
            const DWORD code = ::GetLastError();
            if (code == ERROR_HANDLE_EOF) break;
            throw error(kind_of_code(code), shown_text(name_) + ": cannot read at offset " + std::to_string(at) + ": " + system_message(code),
                        path_from_utf8(name_));
        }
        if (got == 0) break;
        done += got;
    }
    return done;
}

// --- atomic_file ------------------------------------------------------------

// Windows files have no permission bits: the rule is for POSIX systems.
files::atomic_file::atomic_file(const std::filesystem::path& target, const std::filesystem::path& mode_from, new_mode,
                                const opened_folder* folder)
    : target_(target), handle_(from_handle(INVALID_HANDLE_VALUE)), folder_(folder) {
    if (folder_) folder_->verify();
    files::remove_stale_temporaries(target_);
    handle_ = from_handle(create_temporary(target_, temporary_));
    finish_opening(mode_from);
    verify_folder();
}

files::atomic_file::atomic_file(staged, const std::filesystem::path& target, const std::filesystem::path& temporary,
                                const opened_folder* folder)
    : target_(target), temporary_(temporary), handle_(from_handle(INVALID_HANDLE_VALUE)), folder_(folder), batch_(true) {
    if (folder_) folder_->verify();
    HANDLE handle = create_exclusive(temporary_, target_);
    if (handle == INVALID_HANDLE_VALUE)
        fail_win32("cannot create a temporary file in its folder", target_, ERROR_FILE_EXISTS);
    handle_ = from_handle(handle);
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
        ::CloseHandle(as_handle(handle_));
        handle_ = from_handle(INVALID_HANDLE_VALUE);
        remove_temporary(temporary_);
        throw;
    }
}

void files::atomic_file::finish_opening(const std::filesystem::path& mode_from) {
    HANDLE handle = as_handle(handle_);
    // The new file keeps the attributes of the file it replaces (or of
    // `mode_from`), except read-only: a read-only target is reported when it
    // is replaced, and a read-only temporary file could not be written.
    DWORD attributes = ::GetFileAttributesW(target_.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES && !mode_from.empty()) attributes = ::GetFileAttributesW(mode_from.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        constexpr DWORD kept =
            FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
        FILE_BASIC_INFO basic{};  // zero times: left as they are
        basic.FileAttributes = (attributes & kept) != 0 ? (attributes & kept) : FILE_ATTRIBUTE_NORMAL;
        ::SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic);
    }
    buffer_.reserve(write_buffer_size);
}

files::atomic_file::~atomic_file() {
    stop_writer();  // before the file it writes to is closed
    if (as_handle(handle_) != INVALID_HANDLE_VALUE) ::CloseHandle(as_handle(handle_));
    if (!replaced_) remove_temporary(temporary_);
}

void files::atomic_file::write_out(const std::uint8_t* data, std::size_t size) {
    write_all(as_handle(handle_), data, size, target_);
}

// Windows writes from one buffer a call: the pieces go through the buffers.
void files::atomic_file::write_pieces(std::span<const byte_view> pieces) { byte_sink::write_pieces(pieces); }

// Besides flushing, commit() checks that the target can be replaced now: a
// run commits every file it writes before it replaces any, so a target that
// another program holds open fails the run while all targets are untouched.
void files::atomic_file::commit() {
    if (committed_) return;
    flush_buffer();
    bytes().swap(buffer_);  // a committed file holds no memory: a run may keep many
    HANDLE handle = as_handle(handle_);
    if (!batch_ && !::FlushFileBuffers(handle)) fail_last("cannot flush", target_);
    handle_ = from_handle(INVALID_HANDLE_VALUE);
    if (!::CloseHandle(handle)) fail_last("cannot write", target_);
    check_replaceable(target_, "cannot replace it");
    committed_ = true;
}

void files::atomic_file::replace() {
    commit();
    if (folder_) folder_->verify();
    move_file(temporary_, target_, true, "cannot replace it");
    replaced_ = true;
}

void files::staged_files::flush_kept() const {
    for (std::size_t i = 0; i < names_.size(); ++i) {
        const auto path = temporary(i);
        HANDLE handle = open_existing(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, "cannot open to flush");
        const BOOL flushed = ::FlushFileBuffers(handle);
        const DWORD code = ::GetLastError();
        ::CloseHandle(handle);
        if (!flushed) fail_win32("cannot flush", path, code);
    }
}

void files::rename_over(const std::filesystem::path& from, const std::filesystem::path& to, const std::string& what) {
    move_file(from, to, true, what);
}

void files::remove_temporary_file(const std::filesystem::path& temporary) noexcept { remove_temporary(temporary); }

bool files::may_create_in(const std::filesystem::path& folder) {
    const DWORD attributes = ::GetFileAttributesW(folder.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool files::may_replace(const std::filesystem::path& file) { return !is_read_only(file); }

std::filesystem::path files::name_on_disk(const std::filesystem::path& path) {
    WIN32_FIND_DATAW found{};
    const HANDLE search = ::FindFirstFileW(path.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return path.filename();
    ::FindClose(search);
    return std::filesystem::path(found.cFileName);
}

// A rename on NTFS is in its journal once it returns: no folder to flush.
void files::sync_folder_of(const std::filesystem::path&) {}

// The lock of a folder: a mutex named after the folder's identity, so that
// every path that reaches the folder (another spelling, a junction) takes the
// same one. A mutex whose owner ended without letting go is handed over as
// abandoned, which is taken here like a free one: the run it belonged to
// left its files for the next run to judge, as after any crash.
std::intptr_t files::folder_lock::try_take(const std::filesystem::path& folder) {
    const auto path = folder.empty() ? std::filesystem::path(".") : folder;
    HANDLE directory = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (directory == INVALID_HANDLE_VALUE) fail_win32("cannot open the folder to lock it", path, ::GetLastError());
    BY_HANDLE_FILE_INFORMATION info{};
    const BOOL got = ::GetFileInformationByHandle(directory, &info);
    const DWORD info_code = ::GetLastError();
    ::CloseHandle(directory);
    if (!got) fail_win32("cannot read the folder's identity to lock it", path, info_code);
    wchar_t name[96];
    ::swprintf(name, sizeof name / sizeof name[0], L"Local\\zorva_mod-folder-%08lx-%08lx%08lx",
               static_cast<unsigned long>(info.dwVolumeSerialNumber), static_cast<unsigned long>(info.nFileIndexHigh),
               static_cast<unsigned long>(info.nFileIndexLow));
    HANDLE mutex = ::CreateMutexW(nullptr, FALSE, name);
    if (mutex == nullptr) fail_win32("cannot lock the folder", path, ::GetLastError());
    const DWORD waited = ::WaitForSingleObject(mutex, 0);
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) return from_handle(mutex);
    ::CloseHandle(mutex);
    if (waited == WAIT_TIMEOUT) return -1;
    fail_win32("cannot lock the folder", path, ::GetLastError());
}

void files::folder_lock::let_go(std::intptr_t handle) noexcept {
    if (handle == -1) return;
    HANDLE mutex = reinterpret_cast<HANDLE>(handle);
    ::ReleaseMutex(mutex);
    ::CloseHandle(mutex);
}

bool files::same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    const auto identity = [](const std::filesystem::path& path, BY_HANDLE_FILE_INFORMATION& info) {
        // Attributes only, shared with everyone: the game may hold the file open.
        HANDLE handle = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (handle == INVALID_HANDLE_VALUE) return false;
        const BOOL got = ::GetFileInformationByHandle(handle, &info);
        ::CloseHandle(handle);
        return got != 0;
    };
    BY_HANDLE_FILE_INFORMATION first{};
    BY_HANDLE_FILE_INFORMATION second{};
    if (!identity(a, first) || !identity(b, second)) return false;
    return first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
           first.nFileIndexHigh == second.nFileIndexHigh && first.nFileIndexLow == second.nFileIndexLow;
}

std::filesystem::path current_executable_path() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) throw error(error_kind::io, "cannot find the running executable: " + system_message(::GetLastError()));
        if (length < buffer.size()) {
            buffer.resize(length);
            return std::filesystem::path(buffer);
        }
        // The name was cut to fit: try again with room for more.
        if (buffer.size() >= 0x10000) throw error(error_kind::io, "cannot find the running executable: its path is too long");
        buffer.resize(buffer.size() * 2);
    }
}

bool files::name_ends_with(const std::filesystem::path& filename, std::string_view suffix) {
    const std::wstring& name = filename.native();
    const std::wstring wide = std::filesystem::path(std::u8string(suffix.begin(), suffix.end())).native();
    if (name.size() < wide.size()) return false;
    // Windows file names ignore letter case; so does the match.
    return ::CompareStringOrdinal(name.data() + (name.size() - wide.size()), static_cast<int>(wide.size()),
                                  wide.data(), static_cast<int>(wide.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace zorva
