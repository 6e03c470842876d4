// Every file operation of a command that writes the data set's folder
// failing in turn: the install run, and zorva_mod's restore, adopt-update,
// disable and enable. The installer runs as players run it (its own
// executable, in the data set's folder), zorva_mod as a mod manager runs it
// (the folder named on its command line), each with a library preloaded in
// front of the C library (tests/fault/fault_shim.c) that counts the calls on
// the folder's files and fails the Nth with EIO or ENOSPC: that call only,
// or that call and every later one.
//
// A run that fails must leave the folder exactly as it was: the same files,
// byte for byte and with the same permission bits; no backup made, no
// temporary file left. A run that succeeds despite the fault must give the
// files of a run without faults. Either way, a following run without faults
// must give those files.
//
// Every case is run and every one that breaks the promise is listed in one
// failure message: the call that failed, and what differed.
//
// The default build fails every call with every error. A build with a
// sanitizer fails every call with one error, the errors taken in turn, so
// that its runs, ten to thirty times slower, stay well within the test's time
// limit while every call and every error is still tried.
#include "support/data_set.hpp"
#include "support/scratch_folder.hpp"
#include "test_util.hpp"

#if !defined(_WIN32) && defined(ZORVA_TOOL_PATH) && defined(ZORVA_FAULT_SHIM_PATH)

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>

extern char** environ;

using namespace zorva;
using namespace zorva::test;

namespace {

const std::string tool_name = "zorva_mod_insert_into_rdb";
// The free space a scratch folder in memory must find: the test makes
// thousands of runs on a few small copies of a data set.
constexpr std::uint64_t scratch_room = std::uint64_t{256} << 20;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized_build = true;
#else
constexpr bool sanitized_build = false;
#endif
const std::string shim_prefix = "fault_shim: ";

// ---------------------------------------------------------------------------
// Folders and their contents.

// A file as the comparisons see it: its kind, bytes and permission bits. The
// installer's own executable is compared by size only (it is large, and a run
// cannot write into the executable it runs from). The time of last change and
// the install record's bytes with their history are kept beside, for
// `exactly_the_same`; the comparisons leave them out.
struct file_image {
    bool regular = true;
    std::uint64_t size = 0;
    bytes content;
    unsigned mode = 0;
    std::int64_t modified_ns = 0;
    bytes record_as_written;
    bool operator==(const file_image& other) const {
        return regular == other.regular && size == other.size && content == other.content && mode == other.mode;
    }
};
using folder_image = std::map<std::string, file_image>;

// The install record says when it was written, and what each index file was
// before the run that wrote it: a run a second later, or one that follows a
// run cut short, writes a record that differs there alone. The comparisons
// leave those two out; the rest of the record (the backups, the files
// written, the mods) must be the same.
bytes without_record_history(const bytes& record) {
    static const std::regex written_at(R"("written_at": "[^"]*")");
    static const std::regex previous(R"("previous": (null|\{[^}]*\}))");
    std::string text = std::regex_replace(std::string(record.begin(), record.end()), written_at,
                                          R"x("written_at": "(any time)")x");
    text = std::regex_replace(text, previous, R"x("previous": "(as found)")x");
    return to_bytes(text);
}

// The folder's files. Without `contents`, only the install record's bytes are
// read (enough for `exactly_the_same` with an image taken later).
folder_image snapshot(const std::filesystem::path& folder, bool contents = true) {
    folder_image image;
    // An original that adopt-update keeps is named after the time it ran:
    // the comparisons see it as root.rdb.original.TIME.
    static const std::regex kept_original(R"((\.original)\.[0-9]{8}T[0-9]{6}Z(-[0-9]+)?$)");
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const auto name = std::regex_replace(entry.path().filename().string(), kept_original, "$1.TIME");
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) != 0)
            throw std::runtime_error("cannot read the status of " + entry.path().string() + ": " + std::strerror(errno));
        file_image file;
        file.regular = S_ISREG(st.st_mode);
        file.mode = st.st_mode & 07777;
        file.size = static_cast<std::uint64_t>(st.st_size);
        file.modified_ns = std::int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
        if (file.regular && name != tool_name && (contents || name == install_record_filename))
            file.content = read_file(entry.path());
        if (name == install_record_filename) {
            file.record_as_written = file.content;
            file.content = without_record_history(file.content);
            file.size = file.content.size();
        }
        image[name] = std::move(file);
    }
    return image;
}

// Whether two images show the folder exactly the same beyond what the
// comparisons look at: the same entries, each with the same mode, size and
// time of last change, and the install record's bytes whole.
bool exactly_the_same(const folder_image& a, const folder_image& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
        return x.first == y.first && x.second.regular == y.second.regular && x.second.mode == y.second.mode &&
               x.second.size == y.second.size && x.second.modified_ns == y.second.modified_ns &&
               x.second.record_as_written == y.second.record_as_written;
    });
}

// Temporary names carry random digits: a case's report names them by pattern.
std::string without_random_names(const std::string& text) {
    static const std::regex random_part(R"(\.tmp-[0-9a-f]{8})");
    return std::regex_replace(text, random_part, ".tmp-*");
}

// The shim's line with names relative to the data set's folder, and the
// random part of temporary names left out.
std::string inside_names(std::string line, const std::filesystem::path& folder) {
    const std::string prefix = folder.string();
    for (std::size_t at; (at = line.find(prefix)) != std::string::npos;) {
        const bool file = line.compare(at + prefix.size(), 1, "/") == 0;
        line.replace(at, prefix.size() + (file ? 1 : 0), file ? "" : ".");
    }
    return without_random_names(line);
}

// Which known file `content` is a copy of: a file of the folder before the
// run, or of a run without faults.
std::string known_as(const bytes& content, const folder_image& before, const folder_image& expected) {
    for (const auto& [name, file] : before)
        if (file.regular && name != tool_name && file.content == content) return name + " before the run";
    for (const auto& [name, file] : expected)
        if (file.regular && name != tool_name && file.content == content) return name + " of a run without faults";
    return std::to_string(content.size()) + " bytes of no known file";
}

std::string octal(unsigned mode) {
    std::ostringstream text;
    text << "0" << std::oct << mode;
    return text.str();
}

// Every way `found` differs from `wanted`; `before` and `expected` name the
// bytes a differing file holds.
std::vector<std::string> differences(const folder_image& wanted, const folder_image& found, const folder_image& before,
                                     const folder_image& expected) {
    std::vector<std::string> problems;
    for (const auto& [name, want] : wanted) {
        const auto it = found.find(name);
        if (it == found.end()) {
            problems.push_back(name + " is missing");
            continue;
        }
        const file_image& got = it->second;
        if (got.regular != want.regular)
            problems.push_back(name + " is no longer a regular file");
        else if (got.size != want.size || got.content != want.content)
            problems.push_back(name + " holds " + known_as(got.content, before, expected));
        else if (got.mode != want.mode)
            problems.push_back(name + " has mode " + octal(got.mode) + " instead of " + octal(want.mode));
    }
    for (const auto& [name, got] : found) {
        if (wanted.count(name)) continue;
        problems.push_back(without_random_names(name) + " was left behind" +
                           (got.regular ? " (" + known_as(got.content, before, expected) + ")" : ""));
    }
    return problems;
}

// The game's data set with three mods: they replace entries of the archive
// index, two of them the same one, and one supplies a file the index does
// not list. `extra_entries` more entries make the archive index long enough
// to be read in several blocks, the next read ahead while one is walked.
void write_first_run_data_set(const std::filesystem::path& folder, std::uint32_t extra_entries) {
    std::vector<bytes> entries;
    for (std::uint32_t h = 0x100; h < 0x118; ++h) entries.push_back(make_game_rdb_entry(h, 57 + h % 5));
    for (std::uint32_t i = 0; i < extra_entries; ++i) entries.push_back(make_game_rdb_entry(0x10000 + i, 3001 + i % 7));
    write_file(folder / "root.rdb", make_rdb(entries));
    write_file(folder / "root.rdx", make_rdx({{0, 0x1111}, {1, 0x2222}, {2, 0x3333}}));
    write_mod(folder, {"armor.zorvamod.json", 0x7e570001, {0x101, 0x105, 0x999}});
    write_mod(folder, {"banner.zorvamod.json", 0x7e570002, {0x105, 0x10a}});
    write_mod(folder, {"castle.zorvamod.json", 0x7e570003, {0x110, 0x111, 0x112}});
}

// ---------------------------------------------------------------------------
// Running the installer.

struct run_result {
    bool exited = false;  // ended by itself, not by a signal
    int code = -1;        // its exit status when it did
    int signal = 0;       // the signal that ended it otherwise
    std::string message;  // what it wrote to stderr, without the shim's lines
    std::vector<std::string> shim_lines;
};

// Runs the installer at `tool` from another working directory, with the
// given variables added to the environment (any fault settings of the test's
// own environment are dropped). A sanitizer runtime in the installer is told
// not to insist on coming first among the loaded libraries: the shim does.
// `leak_check` false skips the leak check at exit of an installer built with
// the sanitizers, for the runs without faults that follow the faulty ones:
// they are the slowest part of the test there, and the error paths, which
// the faulty runs take, are where a leak would be.
run_result run_tool(const std::filesystem::path& tool, const std::vector<std::string>& settings,
                    bool leak_check = true, std::vector<std::string> arguments = {}) {
    std::vector<std::string> environment;
    std::string sanitizer_options;
    for (char** variable = environ; *variable; ++variable) {
        const std::string_view text(*variable);
        if (text.starts_with("ASAN_OPTIONS="))
            sanitizer_options = std::string(text.substr(13)) + ":";
        else if (!text.starts_with("ZORVA_FAULT_") && !text.starts_with("LD_PRELOAD="))
            environment.emplace_back(text);
    }
    environment.push_back("ASAN_OPTIONS=" + sanitizer_options + "verify_asan_link_order=0" +
                          (leak_check ? "" : ":detect_leaks=0"));
    environment.insert(environment.end(), settings.begin(), settings.end());
    std::vector<char*> envp;
    for (auto& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::string program = tool.string();
    std::vector<char*> argv{program.data()};
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    // Spawned, not forked: a copy of this process's address space (large
    // under a sanitizer) would be made for every one of thousands of runs.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe failed: ") + std::strerror(errno));
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    ::posix_spawn_file_actions_addchdir_np(&actions, "/");
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(spawned));
    }
    ::close(fds[1]);
    std::string output;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }

    run_result result;
    result.exited = WIFEXITED(status);
    result.code = result.exited ? WEXITSTATUS(status) : -1;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(shim_prefix))
            result.shim_lines.push_back(line.substr(shim_prefix.size()));
        else
            result.message += line + "\n";
    }
    return result;
}

std::string describe_end(const run_result& run) {
    if (!run.exited) return "ended by signal " + std::to_string(run.signal) + " (" + strsignal(run.signal) + ")";
    return "exit status " + std::to_string(run.code);
}

// ---------------------------------------------------------------------------
// The cases.

// Copies the data set's files into `folder` (emptied first) in the order of
// their names, so that every copy lists its descriptions in the same order,
// and links (or else copies) the installer in beside them.
void set_up_folder(const std::filesystem::path& source, const std::filesystem::path& folder,
                   const std::filesystem::path& tool) {
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(source)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    for (const auto& file : files) std::filesystem::copy_file(file, folder / file.filename());
    std::error_code ec;
    std::filesystem::create_hard_link(tool, folder / tool_name, ec);
    if (ec) std::filesystem::copy_file(tool, folder / tool_name);
}

struct fault {
    unsigned long at;
    const char* error_name;
    const char* mode;
};

struct failed_case {
    fault where;
    std::string call;  // the call the shim failed
    std::string end;   // how the faulty run ended
    std::vector<std::string> problems;
};

struct scenario_outcome {
    unsigned long calls = 0;
    std::size_t cases = 0;
    std::size_t untouched = 0;  // failed runs that changed nothing at all
    std::vector<failed_case> failures;
};

// Kinds of calls that every install run makes on the data set's files, by
// the functions that make them: the shim must see at least one of each.
const std::map<std::string, std::set<std::string>> call_kinds = {
    {"opening a file", {"open", "open64", "openat", "openat64", "creat", "creat64", "fopen", "fopen64", "__open_2",
                 "__open64_2", "__openat_2", "__openat64_2"}},
    {"reading a file", {"read", "pread", "pread64", "readv", "preadv", "preadv64", "copy_file_range", "sendfile",
                 "sendfile64", "__read_chk", "__pread_chk", "__pread64_chk"}},
    {"writing a file", {"write", "pwrite", "pwrite64", "writev", "pwritev", "pwritev64", "copy_file_range", "sendfile",
                 "sendfile64"}},
    {"flushing a file", {"fsync", "fdatasync", "syncfs"}},
    {"putting a file in place", {"rename", "renameat", "renameat2", "link", "linkat"}},
};

// The command a scenario runs: the installer from the data set's folder, or
// zorva_mod's subcommand `name` with its arguments (and --dataset FOLDER).
struct command {
    const char* name = nullptr;
    std::vector<std::string> arguments;
    bool writes_files = true;  // false: it only renames (disable, enable)
};

#ifdef ZORVA_MOD_PATH
const std::filesystem::path zorva_mod_path = ZORVA_MOD_PATH;
#else
const std::filesystem::path zorva_mod_path;
#endif

// Runs the install in a copy of the data set at `source` with every counted
// call failing in turn, in the given mode ("once", "always"), with EIO and
// with ENOSPC (and, failing once, with EACCES); returns the number of counted calls and every case that broke
// the promise.
scenario_outcome fail_every_call(const std::filesystem::path& source, const temp_folder& scratch,
                                 const std::filesystem::path& tool_master, const char* mode, const command& what) {
    const auto folder = scratch / "data";
    const auto tool = folder / tool_name;
    const auto run = [&](const std::vector<std::string>& settings, bool leak_check = true) {
        if (!what.name) return run_tool(tool, settings, leak_check);
        std::vector<std::string> arguments{what.name};
        arguments.insert(arguments.end(), what.arguments.begin(), what.arguments.end());
        arguments.insert(arguments.end(), {"--dataset", folder.string()});
        return run_tool(zorva_mod_path, settings, leak_check, arguments);
    };
    const std::string program = what.name ? "zorva_mod" : tool_name;
    const std::string shim = std::string("LD_PRELOAD=") + ZORVA_FAULT_SHIM_PATH;
    const std::string fault_dir = "ZORVA_FAULT_DIR=" + folder.string();
    scenario_outcome outcome;

    // The folder before any run, and after a run without faults (twice, in
    // two copies: the result must not depend on the copy).
    set_up_folder(source, folder, tool_master);
    const folder_image before = snapshot(folder);
    const run_result clean = run({});
    EXPECT_TRUE(clean.exited && clean.code == 0 && clean.message.empty()) << describe_end(clean) << ": " << clean.message;
    const folder_image expected = snapshot(folder);
    set_up_folder(source, folder, tool_master);
    EXPECT_EQ(run({}).code, 0);
    EXPECT_TRUE(snapshot(folder) == expected) << "two runs without faults gave different files";
    EXPECT_FALSE(before == expected) << "the command changed nothing";

    // The number of counted calls, with the shim loaded but failing nothing:
    // the run must be the same as without it, and the shim must have seen
    // its files opened, read, written, flushed and put in place.
    set_up_folder(source, folder, tool_master);
    const auto count_file = scratch / "count.txt";
    std::filesystem::remove(count_file);
    const run_result counting =
        run({shim, fault_dir, "ZORVA_FAULT_COUNT_FILE=" + count_file.string(), "ZORVA_FAULT_LOG=all"});
    EXPECT_TRUE(counting.exited && counting.code == 0 && counting.message.empty())
        << describe_end(counting) << ": " << counting.message;
    EXPECT_TRUE(differences(expected, snapshot(folder), before, expected).empty()) << "the shim alone changed the run";
    if (!std::filesystem::exists(count_file)) {
        ADD_FAILURE() << "the shim wrote no count of calls";
        return outcome;
    }
    const bytes count_text = read_file(count_file);
    outcome.calls = std::stoul(std::string(count_text.begin(), count_text.end()));
    EXPECT_EQ(counting.shim_lines.size(), outcome.calls) << "the shim's count and its log differ";
    std::set<std::string> seen;
    static const std::regex logged_call(R"(call \d+, (\w+)\()");
    for (const auto& line : counting.shim_lines)
        if (std::smatch match; std::regex_search(line, match, logged_call)) seen.insert(match[1]);
    for (const auto& [kind, functions] : call_kinds) {
        if (!what.writes_files) break;  // a rename is all that disable and enable do
        const bool any = std::any_of(functions.begin(), functions.end(), [&](const auto& f) { return seen.count(f); });
        EXPECT_TRUE(any) << "the shim saw no call " << kind;
    }

    std::vector<const char*> error_names{"EIO", "ENOSPC"};
    if (std::string(mode) == "once") error_names.push_back("EACCES");
    for (unsigned long at = 1; at <= outcome.calls; ++at) {
        for (std::size_t e = 0; e < error_names.size(); ++e) {
            // Under a sanitizer the installer runs ten to thirty times
            // slower: there each call fails with one of the errors, in turn
            // (call 1 with the first, call 2 with the second, ...), so that
            // every call and every error is still tried, and every failure
            // path still runs under the sanitizer's checks.
            if (sanitized_build && e != at % error_names.size()) continue;
            const char* error_name = error_names[e];
            ++outcome.cases;
            const fault where{at, error_name, mode};
            set_up_folder(source, folder, tool_master);
            const folder_image set_up = snapshot(folder, false);
            const run_result faulty = run({shim, fault_dir, "ZORVA_FAULT_AT=" + std::to_string(at),
                                           std::string("ZORVA_FAULT_ERRNO=") + error_name,
                                           std::string("ZORVA_FAULT_MODE=") + mode, "ZORVA_FAULT_LOG=1"});
            const folder_image after = snapshot(folder);

            failed_case report{where, "", describe_end(faulty), {}};
            // The calls before the fault are those of the counting run,
            // so call `at` is always reached, and failed. Calls made on two
            // threads at once may reach the log in either order: the line of
            // call `at` is looked for, not taken to be the first.
            const std::string failed_prefix = "call " + std::to_string(at) + ", ";
            const auto failed_line = std::find_if(faulty.shim_lines.begin(), faulty.shim_lines.end(),
                                                  [&](const std::string& line) { return line.starts_with(failed_prefix); });
            if (failed_line != faulty.shim_lines.end())
                report.call = inside_names(failed_line->substr(failed_prefix.size()), folder);
            else
                report.problems.push_back("the shim failed no call " + std::to_string(at));

            // When every call fails from the fault on, the run cannot remove
            // its own temporary files, nor undo a step that has taken place:
            // what it must leave then is hidden temporary files that the next
            // run removes, or (when its message says so) a state that the
            // next run repairs. The run without faults below checks both.
            const bool nothing_can_be_undone = std::string(mode) == "always";
            const bool says_next_run_repairs =
                faulty.message.find("again once the cause is fixed") != std::string::npos;
            const auto tolerated = [&](const std::string& problem) {
                if (!nothing_can_be_undone) return false;
                const bool temporary_left = problem.starts_with(".") && problem.find(".tmp-") != std::string::npos &&
                                            problem.find(" was left behind") != std::string::npos;
                return temporary_left || says_next_run_repairs;
            };
            if (faulty.exited && faulty.code == 0) {
                if (!faulty.message.empty()) report.problems.push_back("succeeded but printed: " + faulty.message);
                for (const auto& p : differences(expected, after, before, expected))
                    if (!tolerated(p)) report.problems.push_back("after a successful run: " + p);
            } else {
                if (!faulty.exited || faulty.code != 1)
                    report.problems.push_back("failed with " + describe_end(faulty) + ", not exit status 1");
                const std::string message_start = program + ": ";
                if (!faulty.message.starts_with(message_start) || faulty.message.size() <= message_start.size() + 1)
                    report.problems.push_back("failed without a message on stderr: \"" + faulty.message + "\"");
                // The message names the files the player knows, and says
                // what to do about the cause.
                if (faulty.message.find(".tmp-") != std::string::npos)
                    report.problems.push_back("the message names a temporary file: " + faulty.message);
                const auto step = faulty.message.find("  next step: ");
                if (step == std::string::npos)
                    report.problems.push_back("the message gives no next step: " + faulty.message);
                else if (std::string(error_name) == "ENOSPC" &&
                         faulty.message.find("free space on the drive that holds", step) == std::string::npos)
                    report.problems.push_back("a full drive's next step does not say to free space: " + faulty.message);
                else if (std::string(error_name) == "EACCES" &&
                         faulty.message.find("allow your account", step) == std::string::npos)
                    report.problems.push_back("a refused access's next step does not say to allow it: " + faulty.message);
                for (const auto& p : differences(before, after, before, expected))
                    if (!tolerated(p)) report.problems.push_back("after the failed run: " + p);
            }

            // A failed run that left the folder exactly as it was set up
            // leaves the next run the input of the runs without faults above,
            // whose result is known: that run is made only when the faulty
            // one changed something.
            const bool untouched = !(faulty.exited && faulty.code == 0) && report.problems.empty() &&
                                   exactly_the_same(after, set_up);
            if (untouched) {
                ++outcome.untouched;
                continue;
            }
            // A command that succeeded despite the fault has given the files
            // it must; run again, adopt-update would find nothing to adopt.
            if (what.name && faulty.exited && faulty.code == 0) {
                if (!report.problems.empty()) outcome.failures.push_back(std::move(report));
                continue;
            }
            const run_result again = run({}, false);
            if (!again.exited || again.code != 0)
                report.problems.push_back("the run without faults that followed: " + describe_end(again) + ": " +
                                          again.message);
            for (const auto& p : differences(expected, snapshot(folder), before, expected))
                report.problems.push_back("after the run without faults that followed: " + p);

            if (!report.problems.empty()) outcome.failures.push_back(std::move(report));
        }
    }
    return outcome;
}

// The whole report of a scenario: a summary by what went wrong, then every
// failing case.
std::string describe_failures(const scenario_outcome& outcome) {
    std::map<std::string, std::size_t> kinds;
    for (const auto& f : outcome.failures) {
        std::string kind;
        for (const auto& p : f.problems) kind += (kind.empty() ? "" : "; ") + p;
        ++kinds[kind];
    }
    std::ostringstream text;
    text << outcome.failures.size() << " of " << outcome.cases << " cases (" << outcome.calls
         << " counted calls, each failed with every error tried) broke the promise.\n";
    text << "By what went wrong:\n";
    for (const auto& [kind, count] : kinds) text << "  " << count << " x " << kind << "\n";
    text << "Cases (call number, error, mode: the failed call -> how the run ended: what differed):\n";
    for (const auto& f : outcome.failures) {
        text << "  " << f.where.at << " " << f.where.error_name << " " << f.where.mode << ": " << f.call << " -> "
             << f.end << ":";
        for (std::size_t i = 0; i < f.problems.size(); ++i) text << (i ? "; " : " ") << f.problems[i];
        text << "\n";
    }
    return text.str();
}

// A scenario and a fault mode: one test each, so that each stays well within
// the test timeout under the sanitizers, where a run of the installer is
// more than ten times slower.
struct fault_test {
    const char* name;
    bool later_run;  // false: the first run; true: a later run with a mod removed
    const char* mode;
    std::uint32_t extra_entries = 0;  // in the archive index, beyond the 24 the mods replace among
};

void PrintTo(const fault_test& test, std::ostream* out) { *out << test.name; }

class FaultInjection : public testing::TestWithParam<fault_test> {
protected:
    void SetUp() override {
        std::filesystem::copy_file(ZORVA_TOOL_PATH, tool_master);
        std::filesystem::create_directories(game);
        write_first_run_data_set(game, GetParam().extra_entries);
    }

    const temp_folder scratch = scratch_folder(std::string("fault-") + GetParam().name, scratch_room);
    const std::filesystem::path tool_master = scratch / tool_name;
    const std::filesystem::path game = scratch / "game";
};

TEST_P(FaultInjection, EveryFailedCallLeavesTheDataSetWhole) {
    std::filesystem::path source = game;
    std::string scenario = "first run (no backups yet)";
    if (GetParam().later_run) {
        // The backups and the files of an earlier install of the three mods,
        // and one description deleted since.
        source = scratch / "installed";
        set_up_folder(game, source, tool_master);
        const run_result first = run_tool(source / tool_name, {});
        ASSERT_TRUE(first.exited && first.code == 0) << describe_end(first) << ": " << first.message;
        std::filesystem::remove(source / tool_name);
        std::filesystem::remove(source / "banner.zorvamod.json");
        ASSERT_TRUE(std::filesystem::exists(source / "root.rdb.original"));
        ASSERT_TRUE(std::filesystem::exists(source / "root.rdx.original"));
        scenario = "later run with a mod removed";
    }
    scenario += std::string(", mode ") + GetParam().mode;
    if (GetParam().extra_entries > 0) scenario += ", archive index of " + std::to_string(24 + GetParam().extra_entries) + " entries";

    const scenario_outcome outcome = fail_every_call(source, scratch, tool_master, GetParam().mode, command{});
    std::cout << scenario << ": " << outcome.calls << " counted calls, " << outcome.cases << " cases ("
              << outcome.untouched << " failed and changed nothing), " << outcome.failures.size()
              << " broke the promise\n";
    EXPECT_TRUE(outcome.failures.empty()) << scenario << ": " << describe_failures(outcome);
}

INSTANTIATE_TEST_SUITE_P(Install, FaultInjection,
                         testing::Values(fault_test{"FirstRunOnce", false, "once"},
                                         fault_test{"FirstRunAlways", false, "always"},
                                         fault_test{"LaterRunOnce", true, "once"},
                                         fault_test{"LaterRunAlways", true, "always"},
                                         fault_test{"LaterRunLongIndexOnce", true, "once", 380}),
                         [](const testing::TestParamInfo<fault_test>& info) { return std::string(info.param.name); });

#ifdef ZORVA_MOD_PATH
// zorva_mod's commands that write the folder, over an installed data set of
// three mods: each keeps the install run's promise.
struct command_fault_test {
    const char* name;
    const char* mode;
    command what;
};

void PrintTo(const command_fault_test& test, std::ostream* out) { *out << test.name; }

class CommandFaults : public testing::TestWithParam<command_fault_test> {
protected:
    void SetUp() override {
        std::filesystem::copy_file(ZORVA_TOOL_PATH, tool_master);
        std::filesystem::create_directories(game);
        write_first_run_data_set(game, 0);
    }

    const temp_folder scratch = scratch_folder(std::string("fault-") + GetParam().name, scratch_room);
    const std::filesystem::path tool_master = scratch / tool_name;
    const std::filesystem::path game = scratch / "game";
};

TEST_P(CommandFaults, EveryFailedCallLeavesTheDataSetWhole) {
    const auto source = scratch / "installed";
    set_up_folder(game, source, tool_master);
    const run_result first = run_tool(source / tool_name, {});
    ASSERT_TRUE(first.exited && first.code == 0) << describe_end(first) << ": " << first.message;
    std::filesystem::remove(source / tool_name);
    const std::string name = GetParam().what.name;
    if (name == "adopt-update") {
        // A game update that adds an entry to the archive index.
        bytes updated = read_file(source / "root.rdb.original");
        const bytes entry = make_game_rdb_entry(0x7777, 60);
        updated.insert(updated.end(), entry.begin(), entry.end());
        write_file(source / "root.rdb", updated);
    } else if (name == "enable") {
        for (const auto& mod : GetParam().what.arguments)
            std::filesystem::rename(source / (mod + ".zorvamod.json"), source / (mod + ".zorvamod.json.disabled"));
    } else if (name == "order") {
        write_file(source / "zorva_mod_order.txt", "# mine\ncastle\n");
    }
    const std::string scenario = "zorva_mod " + name + " over an installed data set, mode " + GetParam().mode;
    const scenario_outcome outcome = fail_every_call(source, scratch, tool_master, GetParam().mode, GetParam().what);
    std::cout << scenario << ": " << outcome.calls << " counted calls, " << outcome.cases << " cases ("
              << outcome.untouched << " failed and changed nothing), " << outcome.failures.size()
              << " broke the promise\n";
    EXPECT_TRUE(outcome.failures.empty()) << scenario << ": " << describe_failures(outcome);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, CommandFaults,
    testing::Values(command_fault_test{"RestoreOnce", "once", {"restore", {}}},
                    command_fault_test{"RestoreAlways", "always", {"restore", {}}},
                    command_fault_test{"AdoptUpdateOnce", "once", {"adopt-update", {}}},
                    command_fault_test{"AdoptUpdateAlways", "always", {"adopt-update", {}}},
                    command_fault_test{"DisableOnce", "once", {"disable", {"banner"}, false}},
                    command_fault_test{"DisableAlways", "always", {"disable", {"banner"}, false}},
                    command_fault_test{"EnableOnce", "once", {"enable", {"banner"}, false}},
                    command_fault_test{"EnableAlways", "always", {"enable", {"banner"}, false}},
                    // Two mods: a failed second rename puts the first back.
                    command_fault_test{"DisableTwoOnce", "once", {"disable", {"armor", "banner"}, false}},
                    command_fault_test{"EnableTwoOnce", "once", {"enable", {"armor", "banner"}, false}},
                    command_fault_test{"OrderOnce", "once", {"order", {"banner", "--first"}}},
                    command_fault_test{"OrderAlways", "always", {"order", {"banner", "--first"}}}),
    [](const testing::TestParamInfo<command_fault_test>& info) { return std::string(info.param.name); });
#endif

// A large archive index is flushed on another thread while it is written.
// A flush there that fails must fail the run: the system reports a failed
// flush once, so the flush at the end could succeed over data that never
// reached the disk. 8,000 entries of about 3 KB make a file of 24 MB, flushed
// early from its first 8 MiB on.
TEST(FaultInjectionEarlyFlush, AFlushThatFailsWhileTheIndexIsWrittenFailsTheRun) {
    const temp_folder scratch = scratch_folder("fault-EarlyFlush", scratch_room);
    const auto tool_master = scratch / tool_name;
    std::filesystem::copy_file(ZORVA_TOOL_PATH, tool_master);
    const auto game = scratch / "game";
    std::filesystem::create_directories(game);
    write_first_run_data_set(game, 8000);
    const auto folder = scratch / "data";
    const auto tool = folder / tool_name;

    set_up_folder(game, folder, tool_master);
    const folder_image before = snapshot(folder);
    ASSERT_EQ(run_tool(tool, {}).code, 0);
    const folder_image expected = snapshot(folder);

    for (const char* error_name : {"EIO", "ENOSPC"}) {
        set_up_folder(game, folder, tool_master);
        const run_result run =
            run_tool(tool, {std::string("LD_PRELOAD=") + ZORVA_FAULT_SHIM_PATH, "ZORVA_FAULT_DIR=" + folder.string(),
                            "ZORVA_FAULT_CALL=fdatasync", "ZORVA_FAULT_AT=1",
                            std::string("ZORVA_FAULT_ERRNO=") + error_name, "ZORVA_FAULT_LOG=1"});
        ASSERT_EQ(run.shim_lines.size(), 1u) << error_name << ": no early flush was made, or more than one failed";
        EXPECT_NE(run.shim_lines[0].find("fdatasync(" + (folder / ".root.rdb.tmp-").string()), std::string::npos)
            << run.shim_lines[0];
        EXPECT_TRUE(run.exited && run.code == 1) << error_name << ": " << describe_end(run);
        EXPECT_EQ(run.message.find(".tmp-"), std::string::npos) << run.message;
        EXPECT_NE(run.message.find("root.rdb: cannot flush"), std::string::npos) << run.message;
        EXPECT_NE(run.message.find(std::string(error_name) == "ENOSPC" ? "next step: free space on the drive that holds"
                                                                       : "next step: check that the drive holding"),
                  std::string::npos)
            << run.message;
        for (const auto& p : differences(before, snapshot(folder), before, expected))
            ADD_FAILURE() << error_name << ", after the failed run: " << p;

        EXPECT_EQ(run_tool(tool, {}).code, 0);
        for (const auto& p : differences(expected, snapshot(folder), before, expected))
            ADD_FAILURE() << error_name << ", after the run without faults that followed: " << p;
    }
}

}  // namespace

#endif
