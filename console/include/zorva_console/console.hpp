// The console as the command-line tools meet it: the entry point, the error
// line, whether a stream is a terminal, and the pause of a program started by
// a double click. Every text is UTF-8; each platform half
// (src/console_posix.cpp, src/console_windows.cpp) turns it into what its
// console takes.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace zorva::console {

// A tool's work: its arguments as UTF-8, the program's name first; returns
// the exit status.
using main_body = int (*)(std::span<const std::string> args);

#ifdef _WIN32
// Windows hands the arguments over as UTF-16 to wmain (the tools link with
// -municode), so that none passes through the ANSI code page.
using native_char = wchar_t;
#define ZORVA_CONSOLE_ENTRY_POINT wmain
#else
// POSIX hands the arguments over as the bytes given, taken to be UTF-8.
using native_char = char;
#define ZORVA_CONSOLE_ENTRY_POINT main
#endif

// Turns the entry point's arguments into UTF-8 and runs `body` with them.
int run_main(int argc, native_char** argv, main_body body);

// Defines the program's entry point (main, or wmain on Windows) as a call of
// run_main with `body`. Written once in a tool's main.cpp, outside any
// namespace:
//     ZORVA_CONSOLE_MAIN(run)
#define ZORVA_CONSOLE_MAIN(body)                                                    \
    int ZORVA_CONSOLE_ENTRY_POINT(int argc, ::zorva::console::native_char** argv) { \
        return ::zorva::console::run_main(argc, argv, body);                        \
    }

// Has a console show UTF-8 bytes written to stdout and stderr as UTF-8
// (Windows: the console's output code page; POSIX: nothing to do). The code
// page is the console's, so a shell that shares the console keeps it.
void use_utf8_console_output();

// Writes `utf8` and a line end to stderr. A Windows console is given UTF-16,
// so that names in any script show whatever its code page; a pipe or file gets
// the UTF-8 bytes, with "\r\n" on Windows and "\n" elsewhere.
void print_error_line(std::string_view utf8);

// `utf8` with every character that a terminal would take as a command shown
// as text instead, so that a file's name cannot retitle, recolour or clear
// the player's terminal: control characters U+0000 to U+001F and U+007F as
// "\x" and two hex digits (ESC is "\x1b", a tab "\x09"), U+0080 to U+009F as
// "\u" and four (U+009B is "\u009b"), and a byte that is not UTF-8 as "\x"
// and its value. A line end stays one when `keep_line_ends`. A backslash is
// left as it is (Windows paths are full of them). It is the library's
// escape_control_characters, which its messages give each name through
// (shown_name); print_error_line applies it to every message as a last guard.
std::string escape_for_terminal(std::string_view utf8, bool keep_line_ends = false);

bool stderr_is_terminal();
bool stdout_is_terminal();

// True when the program was started by a double click (Windows: its console
// belongs to it alone and reads from a keyboard), so that its window closes
// as soon as it ends. Always false on POSIX.
bool started_by_double_click();

// Prints "Press Enter to close this window." and waits until Enter, so that a
// message stays readable in a window that closes when the program ends
// (Windows; it returns when the console cannot be read). Does nothing on
// POSIX, where a terminal outlives the program.
void wait_for_enter();

}  // namespace zorva::console
