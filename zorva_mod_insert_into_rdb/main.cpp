// zorva_mod_insert_into_rdb: installs every mod whose description lies in the
// folder of this executable. Reads no arguments; prints nothing on success.
#include <zorva_mod_lib/dataset.hpp>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace {

#ifdef _WIN32

// Writes one line of UTF-8 text to stderr. A console is given UTF-16
// (WriteConsoleW), so that names in any script show whatever the console's
// code page; a pipe or file gets the UTF-8 bytes.
void print_line(const std::string& text) {
    HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
    if (err == nullptr || err == INVALID_HANDLE_VALUE) return;
    DWORD mode = 0;
    if (::GetConsoleMode(err, &mode)) {
        std::wstring wide;
        if (!text.empty()) {
            const int length = static_cast<int>(text.size());
            const int needed = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
            if (needed > 0) {
                wide.resize(static_cast<std::size_t>(needed));
                ::MultiByteToWideChar(CP_UTF8, 0, text.data(), length, wide.data(), needed);
            }
        }
        wide += L"\r\n";
        DWORD written = 0;
        ::WriteConsoleW(err, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
    } else {
        const std::string line = text + "\r\n";
        DWORD written = 0;
        ::WriteFile(err, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    }
}

// True when the console belongs to this process alone and reads from a
// keyboard: the program was started by a double click, and its window closes
// as soon as it ends. From a shell the console is shared with the shell.
bool console_is_ours_alone() {
    DWORD processes[2] = {};
    if (::GetConsoleProcessList(processes, 2) != 1) return false;
    DWORD mode = 0;
    return ::GetConsoleMode(::GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

// Keeps the window open, so that the message can be read, until Enter.
void wait_for_enter() {
    print_line("Press Enter to close this window.");
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    wchar_t typed[64];
    for (;;) {
        DWORD count = 0;
        if (!::ReadConsoleW(in, typed, 64, &count, nullptr) || count == 0) return;
        for (DWORD i = 0; i < count; ++i)
            if (typed[i] == L'\r' || typed[i] == L'\n') return;
    }
}

#else

void print_line(const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); }

#endif

int run() {
    try {
        const auto folder = zorva::current_executable_path().parent_path();
        std::error_code ec;
        std::filesystem::current_path(folder, ec);
        if (ec) throw zorva::error(zorva::error_kind::io, folder.string() + ": cannot make it the working directory: " + ec.message());
        zorva::install_mods(".");
        return 0;
    } catch (const std::exception& e) {
        print_line(std::string("zorva_mod_insert_into_rdb: ") + e.what());
        return 1;
    }
}

}  // namespace

#ifdef _WIN32
// The wide entry point (linked with -municode): nothing reaches the program
// through the ANSI code page.
int wmain() {
    const int status = run();
    if (status != 0 && console_is_ours_alone()) wait_for_enter();
    return status;
}
#else
int main() { return run(); }
#endif
