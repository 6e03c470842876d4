// zorva_bench_peak: runs a command and prints its peak memory.
//
//   zorva_bench_peak COMMAND [ARGUMENT...]
//
// Prints "MAX_RSS_KIB EXIT_STATUS" on stdout (exit status -1 when the command
// did not exit normally). Linux keeps a process's peak across execve, and
// execve adds the peak of the memory it replaces: a command started straight
// from the large benchmark driver would report the driver's memory. Started
// from this small program, with a real fork, it reports its own (or this
// program's, about a megabyte, when that is larger).
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s COMMAND [ARGUMENT...]\n", argv[0]);
        return 2;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::fprintf(stderr, "zorva_bench_peak: cannot fork: %s\n", std::strerror(errno));
        return 2;
    }
    if (pid == 0) {
        // What the command prints is not what is measured, and must not mix
        // with this program's one line.
        const int null = ::open("/dev/null", O_WRONLY);
        if (null >= 0) ::dup2(null, 1);
        ::execvp(argv[1], argv + 1);
        std::fprintf(stderr, "zorva_bench_peak: cannot run %s: %s\n", argv[1], std::strerror(errno));
        ::_exit(127);
    }
    int status = 0;
    struct rusage usage {};
    while (::wait4(pid, &status, 0, &usage) < 0) {
        if (errno != EINTR) {
            std::fprintf(stderr, "zorva_bench_peak: cannot wait: %s\n", std::strerror(errno));
            return 2;
        }
    }
    std::printf("%ld %d\n", usage.ru_maxrss, WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return 0;
}
