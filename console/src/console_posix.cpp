// The console on POSIX: arguments arrive as UTF-8 bytes and a terminal takes
// UTF-8 as it is, so there is nothing to convert.
#include <zorva_console/console.hpp>

#include <cstdio>
#include <vector>

#include <unistd.h>

namespace zorva::console {

int run_main(int argc, native_char** argv, main_body body) {
    const std::vector<std::string> args(argv, argv + argc);
    return body(args);
}

void use_utf8_console_output() {}

void print_error_line(std::string_view utf8) {
    const std::string line = escape_for_terminal(utf8, true);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
}

bool stderr_is_terminal() { return ::isatty(STDERR_FILENO) != 0; }

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) != 0; }

// A terminal window does not close with the program it ran.
bool started_by_double_click() { return false; }

void wait_for_enter() {}

}  // namespace zorva::console
