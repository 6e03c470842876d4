/* A preloaded library (LD_PRELOAD) that makes file operations fail on
 * purpose, for the fault-injection test of the install run.
 *
 * It stands in front of the C library's file functions and counts every call
 * that works on a file inside one folder: calls given a path inside it (or
 * the folder itself), and calls on a descriptor, stream or folder listing
 * that was opened on such a path. Calls on anything else pass straight
 * through and are not counted.
 *
 * Environment:
 *   ZORVA_FAULT_DIR         the folder whose files count (nothing is counted without it)
 *   ZORVA_FAULT_AT=N        the counted call to fail, from 1 (none when unset or 0)
 *   ZORVA_FAULT_CALL=name   only calls of that function (fdatasync, say) are
 *                           numbered for ZORVA_FAULT_AT; every counted call
 *                           still counts for the count file and the log
 *   ZORVA_FAULT_ERRNO       EIO (the default), ENOSPC, EDQUOT, EROFS, EACCES, or a number
 *   ZORVA_FAULT_MODE        once (the default): only call N fails;
 *                           always: call N and every later counted call fail
 *   ZORVA_FAULT_COUNT_FILE  at exit, the number of counted calls is written there
 *   ZORVA_FAULT_LOG=1       each failed call is named on stderr, in a line that
 *                           starts with "fault_shim: "
 *   ZORVA_FAULT_LOG=all     every counted call is named so, with its number
 *
 * The C library declares some path arguments as never null where the kernel
 * takes null (utimensat); the library is built with
 * -fno-delete-null-pointer-checks so that its own null checks stay.
 *
 * A failed call does nothing and returns its failure value (-1, or a null
 * pointer) with errno set; close, fclose and closedir release the descriptor
 * all the same, as close does on Linux when it reports an error.
 *
 * Relative paths are resolved against the working directory at the time of
 * the call (the installer changes into its own folder), and against the
 * folder of the descriptor for the *at functions. The resolution is lexical:
 * "." and ".." are folded, symbolic links are not followed.
 */
#define _GNU_SOURCE 1
#undef _FORTIFY_SOURCE

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

/* ------------------------------------------------------------------------ */
/* The functions behind this library's: the C library's (or a sanitizer's,
 * which passes the call on to the C library). */

_Static_assert(sizeof(void *) == sizeof(void (*)(void)), "function pointers are data-pointer sized");

static void load_symbol(void *pointer_to_function_pointer, const char *name) {
    void *symbol = dlsym(RTLD_NEXT, name);
    if (!symbol) {
        fprintf(stderr, "fault_shim: no next definition of %s\n", name);
        abort();
    }
    __atomic_store((void **)pointer_to_function_pointer, &symbol, __ATOMIC_RELEASE);
}

/* Calls may come from several threads (a run reads ahead on one while it
 * writes on another): the looked-up functions, the count and the table of
 * descriptors are read and written atomically. Two threads that look up the
 * same function store the same value. */
#define REAL(name)                                                                      \
    (__atomic_load_n(&real_##name, __ATOMIC_ACQUIRE)                                    \
         ? __atomic_load_n(&real_##name, __ATOMIC_ACQUIRE)                              \
         : (load_symbol(&real_##name, #name), __atomic_load_n(&real_##name, __ATOMIC_ACQUIRE)))

static int (*real_open)(const char *, int, ...);
static int (*real_open64)(const char *, int, ...);
static int (*real_openat)(int, const char *, int, ...);
static int (*real_openat64)(int, const char *, int, ...);
static int (*real___open_2)(const char *, int);
static int (*real___open64_2)(const char *, int);
static int (*real___openat_2)(int, const char *, int);
static int (*real___openat64_2)(int, const char *, int);
static int (*real_creat)(const char *, mode_t);
static int (*real_creat64)(const char *, mode_t);
static ssize_t (*real_read)(int, void *, size_t);
static ssize_t (*real___read_chk)(int, void *, size_t, size_t);
static ssize_t (*real_pread)(int, void *, size_t, off_t);
static ssize_t (*real_pread64)(int, void *, size_t, off64_t);
static ssize_t (*real___pread_chk)(int, void *, size_t, off_t, size_t);
static ssize_t (*real___pread64_chk)(int, void *, size_t, off64_t, size_t);
static ssize_t (*real_readv)(int, const struct iovec *, int);
static ssize_t (*real_preadv)(int, const struct iovec *, int, off_t);
static ssize_t (*real_preadv64)(int, const struct iovec *, int, off64_t);
static ssize_t (*real_write)(int, const void *, size_t);
static ssize_t (*real_pwrite)(int, const void *, size_t, off_t);
static ssize_t (*real_pwrite64)(int, const void *, size_t, off64_t);
static ssize_t (*real_writev)(int, const struct iovec *, int);
static ssize_t (*real_pwritev)(int, const struct iovec *, int, off_t);
static ssize_t (*real_pwritev64)(int, const struct iovec *, int, off64_t);
static int (*real_fsync)(int);
static int (*real_fdatasync)(int);
static int (*real_syncfs)(int);
static int (*real_close)(int);
static int (*real_ftruncate)(int, off_t);
static int (*real_ftruncate64)(int, off64_t);
static int (*real_truncate)(const char *, off_t);
static int (*real_truncate64)(const char *, off64_t);
static int (*real_fallocate)(int, int, off_t, off_t);
static int (*real_fallocate64)(int, int, off64_t, off64_t);
static int (*real_posix_fallocate)(int, off_t, off_t);
static int (*real_posix_fallocate64)(int, off64_t, off64_t);
static int (*real_rename)(const char *, const char *);
static int (*real_renameat)(int, const char *, int, const char *);
static int (*real_renameat2)(int, const char *, int, const char *, unsigned int);
static int (*real_link)(const char *, const char *);
static int (*real_linkat)(int, const char *, int, const char *, int);
static int (*real_symlink)(const char *, const char *);
static int (*real_unlink)(const char *);
static int (*real_unlinkat)(int, const char *, int);
static int (*real_remove)(const char *);
static int (*real_rmdir)(const char *);
static ssize_t (*real_copy_file_range)(int, off64_t *, int, off64_t *, size_t, unsigned int);
static ssize_t (*real_sendfile)(int, int, off_t *, size_t);
static ssize_t (*real_sendfile64)(int, int, off64_t *, size_t);
static int (*real_chmod)(const char *, mode_t);
static int (*real_fchmod)(int, mode_t);
static int (*real_fchmodat)(int, const char *, mode_t, int);
static int (*real_futimens)(int, const struct timespec[2]);
static int (*real_utimensat)(int, const char *, const struct timespec[2], int);
static int (*real_mkdir)(const char *, mode_t);
static int (*real_mkdirat)(int, const char *, mode_t);
static FILE *(*real_fopen)(const char *, const char *);
static FILE *(*real_fopen64)(const char *, const char *);
static int (*real_fclose)(FILE *);
static int (*real_stat)(const char *, struct stat *);
static int (*real_stat64)(const char *, struct stat64 *);
static int (*real_lstat)(const char *, struct stat *);
static int (*real_lstat64)(const char *, struct stat64 *);
static int (*real_fstat)(int, struct stat *);
static int (*real_fstat64)(int, struct stat64 *);
static int (*real_fstatat)(int, const char *, struct stat *, int);
static int (*real_fstatat64)(int, const char *, struct stat64 *, int);
static int (*real_statx)(int, const char *, int, unsigned int, struct statx *);
static DIR *(*real_opendir)(const char *);
static DIR *(*real_fdopendir)(int);
static struct dirent *(*real_readdir)(DIR *);
static struct dirent64 *(*real_readdir64)(DIR *);
static int (*real_closedir)(DIR *);

/* ------------------------------------------------------------------------ */
/* Settings and state. */

static int configured;        /* ZORVA_FAULT_DIR was given */
static char folder[PATH_MAX]; /* its absolute path, resolved */
static size_t folder_length;
static unsigned long fail_at; /* 0: never */
static int fail_always;
static int fail_errno = EIO;
static int log_failures;
static int log_all;
static char count_file[PATH_MAX];
static unsigned long counted; /* calls counted so far */
static char fail_call[64];    /* ZORVA_FAULT_CALL, or empty */
static unsigned long counted_of_call; /* calls of that function counted so far */

enum { max_tracked_fd = 65536 };
static unsigned char tracked[max_tracked_fd]; /* 1: the descriptor was opened inside the folder */

static int is_tracked(int fd) {
    return configured && fd >= 0 && fd < max_tracked_fd && __atomic_load_n(&tracked[fd], __ATOMIC_ACQUIRE);
}

static void set_tracked(int fd, int inside) {
    if (fd >= 0 && fd < max_tracked_fd) __atomic_store_n(&tracked[fd], (unsigned char)(inside != 0), __ATOMIC_RELEASE);
}

static int parse_errno(const char *text) {
    if (!text || !*text) return EIO;
    if (strcmp(text, "EIO") == 0) return EIO;
    if (strcmp(text, "ENOSPC") == 0) return ENOSPC;
    if (strcmp(text, "EDQUOT") == 0) return EDQUOT;
    if (strcmp(text, "EROFS") == 0) return EROFS;
    if (strcmp(text, "EACCES") == 0) return EACCES;
    const int number = atoi(text);
    return number > 0 ? number : EIO;
}

__attribute__((constructor)) static void read_settings(void) {
    const char *dir = getenv("ZORVA_FAULT_DIR");
    if (dir && *dir && realpath(dir, folder)) {
        folder_length = strlen(folder);
        while (folder_length > 1 && folder[folder_length - 1] == '/') folder[--folder_length] = '\0';
        configured = 1;
    }
    const char *at = getenv("ZORVA_FAULT_AT");
    fail_at = at ? strtoul(at, NULL, 10) : 0;
    const char *call = getenv("ZORVA_FAULT_CALL");
    if (call && strlen(call) < sizeof fail_call) strcpy(fail_call, call);
    const char *mode = getenv("ZORVA_FAULT_MODE");
    fail_always = mode && strcmp(mode, "always") == 0;
    fail_errno = parse_errno(getenv("ZORVA_FAULT_ERRNO"));
    const char *log = getenv("ZORVA_FAULT_LOG");
    log_all = log && strcmp(log, "all") == 0;
    log_failures = log_all || (log && strcmp(log, "1") == 0);
    const char *count = getenv("ZORVA_FAULT_COUNT_FILE");
    if (count && strlen(count) < sizeof count_file) strcpy(count_file, count);
}

__attribute__((destructor)) static void write_count(void) {
    if (!count_file[0]) return;
    char text[32];
    const int length = snprintf(text, sizeof text, "%lu\n", __atomic_load_n(&counted, __ATOMIC_SEQ_CST));
    const int fd = REAL(open)(count_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (REAL(write)(fd, text, (size_t)length) != length) {
        /* nothing to do: the test sees a missing or short count */
    }
    REAL(close)(fd);
}

/* ------------------------------------------------------------------------ */
/* Which calls count. */

/* Appends `path` to the absolute `base` in `out`, folding "." and "..". */
static int resolve(const char *base, const char *path, char *out, size_t size) {
    char joined[2 * PATH_MAX + 2];
    const int n = path[0] == '/' ? snprintf(joined, sizeof joined, "%s", path)
                                 : snprintf(joined, sizeof joined, "%s/%s", base, path);
    if (n < 0 || (size_t)n >= sizeof joined) return 0;
    size_t length = 0;
    out[0] = '\0';
    char *position = NULL;
    for (char *part = strtok_r(joined, "/", &position); part; part = strtok_r(NULL, "/", &position)) {
        if (strcmp(part, ".") == 0) continue;
        if (strcmp(part, "..") == 0) {
            while (length > 0 && out[length - 1] != '/') --length;
            if (length > 0) --length;
            out[length] = '\0';
            continue;
        }
        const size_t part_length = strlen(part);
        if (length + 1 + part_length + 1 > size) return 0;
        out[length++] = '/';
        memcpy(out + length, part, part_length + 1);
        length += part_length;
    }
    if (length == 0) {
        out[0] = '/';
        out[1] = '\0';
    }
    return 1;
}

/* The path of an open descriptor, as the kernel reports it. */
static int descriptor_path(int fd, char *out, size_t size) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, out, size - 1);
    if (n < 0) return 0;
    out[n] = '\0';
    return 1;
}

/* Whether `path`, relative to `dirfd` as the *at functions take it, is the
 * folder or lies inside it. Leaves errno as it was. */
static int path_inside(int dirfd, const char *path) {
    if (!configured || !path) return 0;
    const int saved = errno;
    char base[PATH_MAX];
    char full[PATH_MAX];
    int inside = 0;
    int have_base = 1;
    if (path[0] != '/') {
        if (dirfd == AT_FDCWD)
            have_base = getcwd(base, sizeof base) != NULL;
        else
            have_base = descriptor_path(dirfd, base, sizeof base);
    } else {
        base[0] = '\0';
    }
    if (have_base && resolve(base, path, full, sizeof full))
        inside = strncmp(full, folder, folder_length) == 0 &&
                 (full[folder_length] == '\0' || full[folder_length] == '/' || folder_length == 1);
    errno = saved;
    return inside;
}

/* A path that names the descriptor itself (AT_EMPTY_PATH with "", or a null
 * path where utimensat takes one) counts as the descriptor does. */
static int at_inside(int dirfd, const char *path, int flags) {
    if (!path || (path[0] == '\0' && (flags & AT_EMPTY_PATH))) return is_tracked(dirfd);
    return path_inside(dirfd, path);
}

/* Names a counted call on stderr. */
static void log_call(unsigned long number, const char *operation, int fd, const char *path, int fails) {
    const int saved = errno;
    char name[PATH_MAX];
    if (!path || !*path) path = fd >= 0 && descriptor_path(fd, name, sizeof name) ? name : "?";
    const char *error_name = strerrorname_np(fail_errno);
    char line[3 * PATH_MAX];
    int length = fails ? snprintf(line, sizeof line, "%s%lu, %s(%s), fails with %s\n", "fault_shim: call ", number,
                                  operation, path, error_name ? error_name : "?")
                       : snprintf(line, sizeof line, "%s%lu, %s(%s)\n", "fault_shim: call ", number, operation, path);
    if (length > 0) {
        const size_t size = (size_t)length < sizeof line ? (size_t)length : sizeof line - 1;
        if (REAL(write)(2, line, size) < 0) {
            /* the log is a help only */
        }
    }
    errno = saved;
}

/* Counts a call that works inside the folder; says whether it must fail.
 * `path`, or else `fd`, names the file for the log. */
static int inject(const char *operation, int fd, const char *path) {
    const unsigned long number = __atomic_add_fetch(&counted, 1, __ATOMIC_SEQ_CST);
    unsigned long numbered = number;
    if (fail_call[0]) numbered = strcmp(operation, fail_call) == 0 ? __atomic_add_fetch(&counted_of_call, 1, __ATOMIC_SEQ_CST) : 0;
    const int fails = fail_at != 0 && numbered != 0 && (numbered == fail_at || (numbered > fail_at && fail_always));
    if ((fails && log_failures) || log_all) log_call(number, operation, fd, path, fails);
    return fails;
}

static int fail_int(void) {
    errno = fail_errno;
    return -1;
}

static ssize_t fail_size(void) {
    errno = fail_errno;
    return -1;
}

static int needs_mode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

static int opened(int fd, int inside) {
    if (fd >= 0) set_tracked(fd, inside);
    return fd;
}

/* ------------------------------------------------------------------------ */
/* Opening. */

#define OPEN_WRAPPER(name)                                                   \
    int name(const char *path, int flags, ...) {                             \
        mode_t mode = 0;                                                     \
        if (needs_mode(flags)) {                                             \
            va_list arguments;                                               \
            va_start(arguments, flags);                                      \
            mode = va_arg(arguments, mode_t);                                \
            va_end(arguments);                                               \
        }                                                                    \
        const int inside = path_inside(AT_FDCWD, path);                      \
        if (inside && inject(#name, -1, path)) return fail_int();            \
        return opened(REAL(name)(path, flags, mode), inside);                \
    }

#define OPENAT_WRAPPER(name)                                                 \
    int name(int dirfd, const char *path, int flags, ...) {                  \
        mode_t mode = 0;                                                     \
        if (needs_mode(flags)) {                                             \
            va_list arguments;                                               \
            va_start(arguments, flags);                                      \
            mode = va_arg(arguments, mode_t);                                \
            va_end(arguments);                                               \
        }                                                                    \
        const int inside = path_inside(dirfd, path);                         \
        if (inside && inject(#name, -1, path)) return fail_int();            \
        return opened(REAL(name)(dirfd, path, flags, mode), inside);         \
    }

OPEN_WRAPPER(open)
OPEN_WRAPPER(open64)
OPENAT_WRAPPER(openat)
OPENAT_WRAPPER(openat64)

int __open_2(const char *path, int flags);
int __open64_2(const char *path, int flags);
int __openat_2(int dirfd, const char *path, int flags);
int __openat64_2(int dirfd, const char *path, int flags);

#define OPEN_2_WRAPPER(name)                                                 \
    int name(const char *path, int flags) {                                  \
        const int inside = path_inside(AT_FDCWD, path);                      \
        if (inside && inject(#name, -1, path)) return fail_int();            \
        return opened(REAL(name)(path, flags), inside);                      \
    }

#define OPENAT_2_WRAPPER(name)                                               \
    int name(int dirfd, const char *path, int flags) {                       \
        const int inside = path_inside(dirfd, path);                         \
        if (inside && inject(#name, -1, path)) return fail_int();            \
        return opened(REAL(name)(dirfd, path, flags), inside);               \
    }

OPEN_2_WRAPPER(__open_2)
OPEN_2_WRAPPER(__open64_2)
OPENAT_2_WRAPPER(__openat_2)
OPENAT_2_WRAPPER(__openat64_2)

#define CREAT_WRAPPER(name)                                                  \
    int name(const char *path, mode_t mode) {                                \
        const int inside = path_inside(AT_FDCWD, path);                      \
        if (inside && inject(#name, -1, path)) return fail_int();            \
        return opened(REAL(name)(path, mode), inside);                       \
    }

CREAT_WRAPPER(creat)
CREAT_WRAPPER(creat64)

#define FOPEN_WRAPPER(name)                                                  \
    FILE *name(const char *path, const char *mode) {                         \
        const int inside = path_inside(AT_FDCWD, path);                      \
        if (inside && inject(#name, -1, path)) {                             \
            errno = fail_errno;                                              \
            return NULL;                                                     \
        }                                                                    \
        FILE *file = REAL(name)(path, mode);                                 \
        if (file) set_tracked(fileno(file), inside);                         \
        return file;                                                         \
    }

FOPEN_WRAPPER(fopen)
FOPEN_WRAPPER(fopen64)

DIR *opendir(const char *path) {
    const int inside = path_inside(AT_FDCWD, path);
    if (inside && inject("opendir", -1, path)) {
        errno = fail_errno;
        return NULL;
    }
    DIR *dir = REAL(opendir)(path);
    if (dir) set_tracked(dirfd(dir), inside);
    return dir;
}

DIR *fdopendir(int fd) {
    if (is_tracked(fd) && inject("fdopendir", fd, NULL)) {
        errno = fail_errno;
        return NULL;
    }
    return REAL(fdopendir)(fd);
}

/* ------------------------------------------------------------------------ */
/* Calls on a descriptor. */

#define FD_WRAPPER(result, fail, name, parameters, arguments)                \
    result name parameters {                                                 \
        if (is_tracked(fd) && inject(#name, fd, NULL)) return fail();        \
        return REAL(name) arguments;                                         \
    }

ssize_t __read_chk(int fd, void *buffer, size_t size, size_t buffer_size);
ssize_t __pread_chk(int fd, void *buffer, size_t size, off_t offset, size_t buffer_size);
ssize_t __pread64_chk(int fd, void *buffer, size_t size, off64_t offset, size_t buffer_size);

FD_WRAPPER(ssize_t, fail_size, read, (int fd, void *buffer, size_t size), (fd, buffer, size))
FD_WRAPPER(ssize_t, fail_size, __read_chk, (int fd, void *buffer, size_t size, size_t buffer_size),
           (fd, buffer, size, buffer_size))
FD_WRAPPER(ssize_t, fail_size, pread, (int fd, void *buffer, size_t size, off_t offset), (fd, buffer, size, offset))
FD_WRAPPER(ssize_t, fail_size, pread64, (int fd, void *buffer, size_t size, off64_t offset), (fd, buffer, size, offset))
FD_WRAPPER(ssize_t, fail_size, __pread_chk, (int fd, void *buffer, size_t size, off_t offset, size_t buffer_size),
           (fd, buffer, size, offset, buffer_size))
FD_WRAPPER(ssize_t, fail_size, __pread64_chk, (int fd, void *buffer, size_t size, off64_t offset, size_t buffer_size),
           (fd, buffer, size, offset, buffer_size))
FD_WRAPPER(ssize_t, fail_size, readv, (int fd, const struct iovec *parts, int count), (fd, parts, count))
FD_WRAPPER(ssize_t, fail_size, preadv, (int fd, const struct iovec *parts, int count, off_t offset),
           (fd, parts, count, offset))
FD_WRAPPER(ssize_t, fail_size, preadv64, (int fd, const struct iovec *parts, int count, off64_t offset),
           (fd, parts, count, offset))
FD_WRAPPER(ssize_t, fail_size, write, (int fd, const void *buffer, size_t size), (fd, buffer, size))
FD_WRAPPER(ssize_t, fail_size, pwrite, (int fd, const void *buffer, size_t size, off_t offset), (fd, buffer, size, offset))
FD_WRAPPER(ssize_t, fail_size, pwrite64, (int fd, const void *buffer, size_t size, off64_t offset),
           (fd, buffer, size, offset))
FD_WRAPPER(ssize_t, fail_size, writev, (int fd, const struct iovec *parts, int count), (fd, parts, count))
FD_WRAPPER(ssize_t, fail_size, pwritev, (int fd, const struct iovec *parts, int count, off_t offset),
           (fd, parts, count, offset))
FD_WRAPPER(ssize_t, fail_size, pwritev64, (int fd, const struct iovec *parts, int count, off64_t offset),
           (fd, parts, count, offset))
FD_WRAPPER(int, fail_int, fsync, (int fd), (fd))
FD_WRAPPER(int, fail_int, fdatasync, (int fd), (fd))
FD_WRAPPER(int, fail_int, syncfs, (int fd), (fd))
FD_WRAPPER(int, fail_int, ftruncate, (int fd, off_t size), (fd, size))
FD_WRAPPER(int, fail_int, ftruncate64, (int fd, off64_t size), (fd, size))
FD_WRAPPER(int, fail_int, fallocate, (int fd, int mode, off_t offset, off_t size), (fd, mode, offset, size))
FD_WRAPPER(int, fail_int, fallocate64, (int fd, int mode, off64_t offset, off64_t size), (fd, mode, offset, size))
FD_WRAPPER(int, fail_int, fchmod, (int fd, mode_t mode), (fd, mode))
FD_WRAPPER(int, fail_int, futimens, (int fd, const struct timespec times[2]), (fd, times))
FD_WRAPPER(int, fail_int, fstat, (int fd, struct stat *status), (fd, status))
FD_WRAPPER(int, fail_int, fstat64, (int fd, struct stat64 *status), (fd, status))

/* posix_fallocate reports its error as its result, not through errno. */
int posix_fallocate(int fd, off_t offset, off_t size) {
    if (is_tracked(fd) && inject("posix_fallocate", fd, NULL)) return fail_errno;
    return REAL(posix_fallocate)(fd, offset, size);
}

int posix_fallocate64(int fd, off64_t offset, off64_t size) {
    if (is_tracked(fd) && inject("posix_fallocate64", fd, NULL)) return fail_errno;
    return REAL(posix_fallocate64)(fd, offset, size);
}

ssize_t copy_file_range(int in, off64_t *in_offset, int out, off64_t *out_offset, size_t size, unsigned int flags) {
    if ((is_tracked(in) || is_tracked(out)) && inject("copy_file_range", is_tracked(out) ? out : in, NULL))
        return fail_size();
    return REAL(copy_file_range)(in, in_offset, out, out_offset, size, flags);
}

ssize_t sendfile(int out, int in, off_t *offset, size_t size) {
    if ((is_tracked(in) || is_tracked(out)) && inject("sendfile", is_tracked(out) ? out : in, NULL)) return fail_size();
    return REAL(sendfile)(out, in, offset, size);
}

ssize_t sendfile64(int out, int in, off64_t *offset, size_t size) {
    if ((is_tracked(in) || is_tracked(out)) && inject("sendfile64", is_tracked(out) ? out : in, NULL))
        return fail_size();
    return REAL(sendfile64)(out, in, offset, size);
}

struct dirent *readdir(DIR *dir) {
    if (is_tracked(dirfd(dir)) && inject("readdir", dirfd(dir), NULL)) {
        errno = fail_errno;
        return NULL;
    }
    return REAL(readdir)(dir);
}

struct dirent64 *readdir64(DIR *dir) {
    if (is_tracked(dirfd(dir)) && inject("readdir64", dirfd(dir), NULL)) {
        errno = fail_errno;
        return NULL;
    }
    return REAL(readdir64)(dir);
}

/* Closing releases the descriptor even when the call reports a failure. */
int close(int fd) {
    if (!is_tracked(fd)) return REAL(close)(fd);
    const int fail = inject("close", fd, NULL);
    set_tracked(fd, 0);
    const int result = REAL(close)(fd);
    return fail ? fail_int() : result;
}

int fclose(FILE *file) {
    const int fd = file ? fileno(file) : -1;
    if (!is_tracked(fd)) return REAL(fclose)(file);
    const int fail = inject("fclose", fd, NULL);
    set_tracked(fd, 0);
    const int result = REAL(fclose)(file);
    if (fail) {
        errno = fail_errno;
        return EOF;
    }
    return result;
}

int closedir(DIR *dir) {
    const int fd = dirfd(dir);
    if (!is_tracked(fd)) return REAL(closedir)(dir);
    const int fail = inject("closedir", fd, NULL);
    set_tracked(fd, 0);
    const int result = REAL(closedir)(dir);
    return fail ? fail_int() : result;
}

/* ------------------------------------------------------------------------ */
/* Calls on a path. */

#define PATH_WRAPPER(name, parameters, arguments)                            \
    int name parameters {                                                    \
        if (path_inside(AT_FDCWD, path) && inject(#name, -1, path)) return fail_int(); \
        return REAL(name) arguments;                                         \
    }

PATH_WRAPPER(truncate, (const char *path, off_t size), (path, size))
PATH_WRAPPER(truncate64, (const char *path, off64_t size), (path, size))
PATH_WRAPPER(unlink, (const char *path), (path))
PATH_WRAPPER(remove, (const char *path), (path))
PATH_WRAPPER(rmdir, (const char *path), (path))
PATH_WRAPPER(chmod, (const char *path, mode_t mode), (path, mode))
PATH_WRAPPER(mkdir, (const char *path, mode_t mode), (path, mode))
PATH_WRAPPER(stat, (const char *path, struct stat *status), (path, status))
PATH_WRAPPER(stat64, (const char *path, struct stat64 *status), (path, status))
PATH_WRAPPER(lstat, (const char *path, struct stat *status), (path, status))
PATH_WRAPPER(lstat64, (const char *path, struct stat64 *status), (path, status))

#define AT_WRAPPER(name, flags, parameters, arguments)                       \
    int name parameters {                                                    \
        if (at_inside(dirfd, path, flags) && inject(#name, dirfd, path)) return fail_int(); \
        return REAL(name) arguments;                                         \
    }

AT_WRAPPER(unlinkat, 0, (int dirfd, const char *path, int flags), (dirfd, path, flags))
AT_WRAPPER(mkdirat, 0, (int dirfd, const char *path, mode_t mode), (dirfd, path, mode))
AT_WRAPPER(fchmodat, flags, (int dirfd, const char *path, mode_t mode, int flags), (dirfd, path, mode, flags))
AT_WRAPPER(utimensat, flags, (int dirfd, const char *path, const struct timespec times[2], int flags),
           (dirfd, path, times, flags))
AT_WRAPPER(fstatat, flags, (int dirfd, const char *path, struct stat *status, int flags), (dirfd, path, status, flags))
AT_WRAPPER(fstatat64, flags, (int dirfd, const char *path, struct stat64 *status, int flags),
           (dirfd, path, status, flags))
AT_WRAPPER(statx, flags, (int dirfd, const char *path, int flags, unsigned int mask, struct statx *status),
           (dirfd, path, flags, mask, status))

/* Calls on two paths count when either lies inside the folder; the log line
 * names both. */
static int inject_pair(const char *operation, const char *from, const char *to) {
    char both[2 * PATH_MAX + 8] = "";
    if (log_failures) snprintf(both, sizeof both, "%s, %s", from ? from : "?", to ? to : "?");
    return inject(operation, -1, both);
}

int rename(const char *from, const char *to) {
    if ((path_inside(AT_FDCWD, from) || path_inside(AT_FDCWD, to)) && inject_pair("rename", from, to)) return fail_int();
    return REAL(rename)(from, to);
}

int renameat(int from_dir, const char *from, int to_dir, const char *to) {
    if ((path_inside(from_dir, from) || path_inside(to_dir, to)) && inject_pair("renameat", from, to)) return fail_int();
    return REAL(renameat)(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned int flags) {
    if ((path_inside(from_dir, from) || path_inside(to_dir, to)) && inject_pair("renameat2", from, to)) return fail_int();
    return REAL(renameat2)(from_dir, from, to_dir, to, flags);
}

int link(const char *from, const char *to) {
    if ((path_inside(AT_FDCWD, from) || path_inside(AT_FDCWD, to)) && inject_pair("link", from, to)) return fail_int();
    return REAL(link)(from, to);
}

int linkat(int from_dir, const char *from, int to_dir, const char *to, int flags) {
    if ((at_inside(from_dir, from, flags) || path_inside(to_dir, to)) && inject_pair("linkat", from, to)) return fail_int();
    return REAL(linkat)(from_dir, from, to_dir, to, flags);
}

int symlink(const char *target, const char *path) {
    if (path_inside(AT_FDCWD, path) && inject_pair("symlink", target, path)) return fail_int();
    return REAL(symlink)(target, path);
}
