// The console on Windows: arguments arrive as UTF-16 and are carried on as
// UTF-8; text for a console is written as UTF-16 (WriteConsoleW), whatever the
// console's code page, and text for a pipe or file as UTF-8 bytes.
#include <zorva_console/console.hpp>

#include <cstdio>
#include <cwchar>
#include <vector>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <io.h>
#include <windows.h>

namespace zorva::console {

namespace {

std::string utf8_of(const wchar_t* wide) {
    const int length = static_cast<int>(std::wcslen(wide));
    const int needed = ::WideCharToMultiByte(CP_UTF8, 0, wide, length, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(needed > 0 ? needed : 0), '\0');
    if (needed > 0) ::WideCharToMultiByte(CP_UTF8, 0, wide, length, text.data(), needed, nullptr, nullptr);
    return text;
}

std::wstring utf16_of(std::string_view utf8) {
    std::wstring wide;
    if (utf8.empty()) return wide;
    const int length = static_cast<int>(utf8.size());
    const int needed = ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, nullptr, 0);
    if (needed > 0) {
        wide.resize(static_cast<std::size_t>(needed));
        ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), length, wide.data(), needed);
    }
    return wide;
}

}  // namespace

int run_main(int argc, native_char** argv, main_body body) {
    std::vector<std::string> args;
    args.reserve(static_cast<std::size_t>(argc > 0 ? argc : 0));
    for (int i = 0; i < argc; ++i) args.push_back(utf8_of(argv[i]));
    return body(args);
}

void use_utf8_console_output() { ::SetConsoleOutputCP(CP_UTF8); }

void print_error_line(std::string_view text) {
    const std::string utf8 = escape_for_terminal(text, true);
    HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
    if (err == nullptr || err == INVALID_HANDLE_VALUE) return;
    DWORD mode = 0;
    DWORD written = 0;
    if (::GetConsoleMode(err, &mode)) {
        const std::wstring line = utf16_of(utf8) + L"\r\n";
        ::WriteConsoleW(err, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    } else {
        const std::string line = utf8 + "\r\n";
        ::WriteFile(err, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    }
}

bool stderr_is_terminal() { return _isatty(_fileno(stderr)) != 0; }

bool stdout_is_terminal() { return _isatty(_fileno(stdout)) != 0; }

// A double click gives the program a console of its own, which closes as soon
// as it ends; from a shell the console is shared with the shell. Its input
// must be a keyboard too, or nobody could press Enter.
bool started_by_double_click() {
    DWORD processes[2] = {};
    if (::GetConsoleProcessList(processes, 2) != 1) return false;
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

void wait_for_enter() {
    print_error_line("Press Enter to close this window.");
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    wchar_t typed[64];
    for (;;) {
        DWORD count = 0;
        if (!::ReadConsoleW(in, typed, 64, &count, nullptr) || count == 0) return;
        for (DWORD i = 0; i < count; ++i)
            if (typed[i] == L'\r' || typed[i] == L'\n') return;
    }
}

}  // namespace zorva::console
