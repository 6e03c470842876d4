// Faults during an install run: the run killed at random moments, and writes
// that fail (a file-size limit, a full file system, a folder that refuses new
// files). None may leave a broken data set: every index file is either as it
// was before the run or as the run meant to leave it, a backup is absent or
// an exact copy of the game's file, and a later run succeeds.
//
// The runs happen in forked children (the library's install_mods, as the tool
// calls it), so that a child can be killed or given limits of its own.
#include "support/data_set.hpp"
#include "support/scratch_folder.hpp"
#include "test_util.hpp"

#ifndef _WIN32

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <iostream>
#include <random>
#include <set>
#include <thread>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZORVA_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define ZORVA_SANITIZED 1
#endif
#endif

using namespace zorva;
using namespace zorva::test;
using testing::HasSubstr;

namespace {

using clock_type = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Data sets built with the library's own writers.

// Reads a whole file with one read per megabyte; nothing when it is absent.
std::optional<bytes> read_if_present(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        throw std::runtime_error("cannot open " + path.string() + ": " + std::strerror(errno));
    }
    struct stat st {};
    ::fstat(fd, &st);
    bytes data(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::read(fd, data.data() + done, data.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    data.resize(done);
    return data;
}

// Which of `states` the file at `path` is in (absent, or holding exactly
// those bytes): bit i set for states[i]. Read once through a reused buffer:
// the kill test compares tens of megabytes after every kill.
unsigned match_file(const std::filesystem::path& path, std::initializer_list<const std::optional<bytes>*> states) {
    const std::vector<const std::optional<bytes>*> candidates(states);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno != ENOENT) throw std::runtime_error("cannot open " + path.string() + ": " + std::strerror(errno));
    unsigned matches = 0;
    for (std::size_t i = 0; i < candidates.size(); ++i)
        if (candidates[i]->has_value() == (fd >= 0)) matches |= 1u << i;
    if (fd < 0) return matches;

    static bytes buffer(std::size_t{1} << 20);
    std::size_t at = 0;
    while (matches != 0) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const auto got = static_cast<std::size_t>(n);
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            const bytes& expected = **candidates[i];
            if ((matches >> i & 1) && (got > expected.size() - at || std::memcmp(buffer.data(), expected.data() + at, got) != 0))
                matches &= ~(1u << i);
        }
        at += got;
    }
    ::close(fd);
    for (std::size_t i = 0; i < candidates.size(); ++i)
        if ((matches >> i & 1) && (*candidates[i])->size() != at) matches &= ~(1u << i);
    return matches;
}

// An archive index of `count` entries of the game's kind (sizes 57 to 61, so
// that the fill to the 4-byte stride varies), name hashes 0x1000 upwards.
bytes big_archive_index(std::uint32_t count) {
    bytes rdb = make_rdb({});
    rdb.reserve(rdb.size() + std::size_t{count} * 64);
    for (std::uint32_t i = 0; i < count; ++i) {
        const bytes entry = make_game_rdb_entry(0x1000 + i, 57 + i % 5, true, static_cast<std::uint8_t>(i));
        rdb.insert(rdb.end(), entry.begin(), entry.end());
    }
    return rdb;
}

// Mods whose files replace random entries of an index of `entries` entries
// (some shared between mods, one per mod not in the index at all).
std::vector<mod_plan> make_mods(int count, int files, std::uint32_t entries, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<mod_plan> mods;
    for (int m = 0; m < count; ++m) {
        mod_plan plan{"mod" + std::to_string(m) + ".zorvamod.json", 0x7000u + static_cast<std::uint32_t>(m), {}};
        for (int f = 0; f < files; ++f) plan.names.push_back(0x1000 + random() % entries);
        plan.names.push_back(0xfff00000u + static_cast<std::uint32_t>(m));
        mods.push_back(std::move(plan));
    }
    return mods;
}


// ---------------------------------------------------------------------------
// Children.

struct child_result {
    bool exited = false;  // ended by itself (not by a signal)
    int code = -1;        // its exit status when it did
    std::string text;     // what it wrote to the pipe
};

// Runs `body` in a forked child; its return value comes back as `text`. A
// zorva::error or other exception that escapes is reported with exit status 1.
child_result run_in_child(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::close(fds[0]);
        std::string text;
        int code = 0;
        try {
            text = body();
        } catch (const std::exception& e) {
            text = std::string("exception: ") + e.what();
            code = 1;
        }
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = ::write(fds[1], text.data() + done, text.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::_exit(code);
    }
    ::close(fds[1]);
    child_result result;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        result.text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.exited = WIFEXITED(status);
    result.code = result.exited ? WEXITSTATUS(status) : -1;
    return result;
}

// Runs `body` in a forked child and kills it after `delay`: whether it ended
// by itself first, and its exit status then (1 when `body` threw).
child_result kill_after(const std::function<void()>& body, std::chrono::microseconds delay) {
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        try {
            body();
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    std::this_thread::sleep_for(delay);
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    child_result result;
    result.exited = WIFEXITED(status);
    result.code = result.exited ? WEXITSTATUS(status) : -1;
    return result;
}

// ---------------------------------------------------------------------------
// Kill test.

#ifdef ZORVA_SANITIZED
constexpr int kill_count = 40;  // the sanitizers make every run several times slower
constexpr std::uint32_t index_entries = 100'000;
#else
constexpr int kill_count = 200;
constexpr std::uint32_t index_entries = 300'000;
#endif
constexpr int mod_count = 20;
constexpr int files_per_mod = 30;

// What a file is at one moment of the test: absent, or these bytes.
using file_state = std::optional<bytes>;

const char* const index_names[] = {"root.rdb", "root.rdx", "root.rdb.original", "root.rdx.original"};
const std::string record_name(install_record_filename);

// A starting state of the data set: the bytes of each of index_names, and
// of the install record.
// An index file a run kept as it found it, where no record accounted for it
// (root.rdb.as-found.TIME): a run over a folder without a record leaves it.
bool kept_as_found(const std::string& name) {
    return name.starts_with("root.rdb.as-found.") || name.starts_with("root.rdx.as-found.");
}

struct starting_state {
    const char* why;
    std::array<const file_state*, 4> files;
    const file_state* record;
    std::filesystem::path folder;  // the data set's folder, with the mods of this state's run
};

// Whether the install record is whole: as it was before the run, absent as
// before, or a record that reads (it holds the time it was written, so its
// bytes after the run are not known ahead).
bool record_is_whole(const std::filesystem::path& path, const file_state& before) {
    const auto now = read_if_present(path);
    if (now == before) return true;
    if (!now) return false;
    try {
        decode_install_record(std::string(now->begin(), now->end()), record_name);
        return true;
    } catch (const error&) {
        return false;
    }
}

TEST(KillDuringInstall, EveryIndexFileIsWholeAndALaterRunSucceeds) {
    // About 1 GiB at its peak: the data sets and a copy for every run.
    const temp_folder base = scratch_folder("kill", std::uint64_t{1} << 30);
    const auto data = base / "data";
    const auto partial = base / "partial";
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(partial);

    const file_state game_rdb = big_archive_index(index_entries);
    const file_state game_rdx = make_rdx({{0, 0x1111}, {1, 0x2222}, {2, 0x3333}});
    const auto mods = make_mods(mod_count, files_per_mod, index_entries, 1234);
    for (const auto& m : mods) write_mod(data, m);
    for (int m = 0; m < mod_count / 2; ++m) write_mod(partial, mods[static_cast<std::size_t>(m)]);

    // The installed files: all mods, and half of them (a previous install),
    // each with the record its run wrote.
    struct installation {
        file_state rdb, rdx, record;
    };
    auto installed = [&](const std::filesystem::path& folder) {
        write_file(folder / "root.rdb", *game_rdb);
        write_file(folder / "root.rdx", *game_rdx);
        install_mods(folder);
        installation result{read_if_present(folder / "root.rdb"), read_if_present(folder / "root.rdx"),
                            read_if_present(folder / record_name)};
        for (const char* name : index_names) std::filesystem::remove(folder / name);
        std::filesystem::remove(folder / record_name);
        return result;
    };
    const installation full = installed(data);
    const installation half = installed(partial);
    ASSERT_NE(full.rdb, game_rdb);
    ASSERT_NE(full.rdb, half.rdb);
    ASSERT_NE(full.rdx, half.rdx);
    ASSERT_TRUE(full.record && half.record);
    const file_state absent;

    // rdb, rdx, rdb backup, rdx backup; the record. The runs in `data`
    // install all the mods; those in `partial` install half of them, which
    // removes the others from a full install.
    const starting_state states[] = {
        {"a fresh data set: no backups yet", {&game_rdb, &game_rdx, &absent, &absent}, &absent, data},
        {"a previous install of half the mods, before install records", {&half.rdb, &half.rdx, &game_rdb, &game_rdx}, &absent, data},
        {"a previous install of half the mods, with its record", {&half.rdb, &half.rdx, &game_rdb, &game_rdx}, &half.record, data},
        {"index files deleted, backups present", {&absent, &absent, &game_rdb, &game_rdx}, &full.record, data},
        {"only the archive index backed up", {&game_rdb, &game_rdx, &game_rdb, &absent}, &absent, data},
        {"half the mods removed from a full install", {&full.rdb, &full.rdx, &game_rdb, &game_rdx}, &full.record, partial},
    };
    auto expected_after = [&](const starting_state& state) {
        return state.folder == data ? std::array<const file_state*, 4>{&full.rdb, &full.rdx, &game_rdb, &game_rdx}
                                    : std::array<const file_state*, 4>{&half.rdb, &half.rdx, &game_rdb, &game_rdx};
    };

    std::map<std::filesystem::path, std::set<std::string>> data_set_names;
    for (const auto& folder : {data, partial}) {
        for (const auto& e : std::filesystem::directory_iterator(folder)) data_set_names[folder].insert(e.path().filename().string());
        for (const char* name : index_names) data_set_names[folder].insert(name);
        data_set_names[folder].insert(record_name);
    }

    // The starting files are hard links to copies written once: a run never
    // writes into a file it did not create (it renames new files over old
    // ones), and were it to, the comparisons below with the bytes held in
    // memory would show it.
    const auto masters = base / "masters";
    std::filesystem::create_directories(masters);
    std::map<const file_state*, std::filesystem::path> master_of;
    for (const file_state* f : {&game_rdb, &game_rdx, &half.rdb, &half.rdx, &full.rdb, &full.rdx, &half.record, &full.record}) {
        master_of[f] = masters / std::to_string(master_of.size());
        write_file(master_of[f], **f);
    }
    // A master linked twice in one state (a backup equal to its index file)
    // is copied the second time: two names of one file are a backup that is
    // the index file itself, which the run refuses.
    auto set_up = [&](const starting_state& state) {
        for (const auto& folder : {data, partial}) {
            for (const char* name : index_names) std::filesystem::remove(folder / name);
            std::filesystem::remove(folder / record_name);
            for (const auto& e : std::filesystem::directory_iterator(folder))
                if (kept_as_found(e.path().filename().string())) std::filesystem::remove(e.path());
        }
        std::set<const file_state*> linked;
        for (std::size_t i = 0; i < 4; ++i) {
            if (!*state.files[i]) continue;
            if (linked.insert(state.files[i]).second)
                std::filesystem::create_hard_link(master_of.at(state.files[i]), state.folder / index_names[i]);
            else
                std::filesystem::copy_file(master_of.at(state.files[i]), state.folder / index_names[i]);
        }
        if (*state.record) std::filesystem::create_hard_link(master_of.at(state.record), state.folder / record_name);
    };
    auto install_in_child = [&](const std::filesystem::path& folder) {
        return run_in_child([&] {
            install_mods(folder);
            return std::string();
        });
    };

    // How long an undisturbed run takes from each state: the kills are spread
    // over that time and a little past it.
    std::vector<std::chrono::microseconds> run_time;
    for (const auto& state : states) {
        std::array<std::chrono::microseconds, 3> times{};
        for (auto& t : times) {
            set_up(state);
            const auto start = clock_type::now();
            const auto result = install_in_child(state.folder);
            t = std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - start);
            ASSERT_TRUE(result.exited && result.code == 0) << state.why << ": " << result.text;
        }
        std::sort(times.begin(), times.end());
        run_time.push_back(times[1]);
    }

    std::mt19937 random(20240607);
    int finished = 0;         // kills that came after the run had ended
    int killed = 0;           // kills that ended a run before it finished
    int interrupted = 0;      // of those, kills that found some file already changed
    std::map<std::string, int> outcomes;  // "rdb/rdx" -> count: which index files were before or after
    for (int k = 0; k < kill_count; ++k) {
        const auto& state = states[static_cast<std::size_t>(k) % std::size(states)];
        const auto budget = run_time[static_cast<std::size_t>(k) % std::size(states)];
        const auto& folder = state.folder;
        const auto after = expected_after(state);
        set_up(state);
        // Every other kill falls late in the run, where the index files are replaced.
        const auto span = static_cast<std::uint64_t>(budget.count()) + 1;
        const auto delay = std::chrono::microseconds(k % 2 == 0 ? random() % span : span * 6 / 10 + random() % (span / 2));

        const child_result run = kill_after([&] { install_mods(folder); }, delay);
        const bool ran_to_end = run.exited;
        if (ran_to_end) {
            ASSERT_EQ(run.code, 0) << state.why << ": the undisturbed run failed";
            ++finished;
        }

        // Every index file and backup: as before the run or as after it, never a mixture.
        const std::string where = std::string(state.why) + ", kill " + std::to_string(k) + " after " +
                                  std::to_string(delay.count()) + " us";
        std::string outcome;
        bool changed = false;
        for (std::size_t i = 0; i < 4; ++i) {
            const unsigned found = match_file(folder / index_names[i], {state.files[i], after[i]});
            const bool before = found & 1;
            const bool after = found & 2;
            ASSERT_TRUE(before || after) << where << ": " << index_names[i] << " is neither as before nor as after";
            if (i < 2) outcome += std::string(i ? "/" : "") + (before ? "before" : "after");
            changed = changed || !before;
        }
        ASSERT_TRUE(record_is_whole(folder / record_name, *state.record)) << where << ": the install record is torn";
        ++outcomes[outcome];
        if (!ran_to_end) ++killed;
        if (!ran_to_end && changed) ++interrupted;
        // Nothing else but hidden temporary files.
        const auto& names = data_set_names.at(folder);
        for (const auto& e : std::filesystem::directory_iterator(folder)) {
            const auto name = e.path().filename().string();
            ASSERT_TRUE(names.count(name) || name.starts_with(".") || kept_as_found(name)) << where << ": left " << name;
        }

        // A following run succeeds, gives the expected files, a record that
        // accepts them, and leaves nothing behind.
        ASSERT_NO_THROW(install_mods(folder)) << where;
        for (std::size_t i = 0; i < 4; ++i)
            ASSERT_EQ(match_file(folder / index_names[i], {after[i]}), 1u) << where << ": " << index_names[i];
        ASSERT_TRUE(std::filesystem::exists(folder / record_name)) << where;
        const auto check = check_backups(folder);
        ASSERT_TRUE(check.rdb.state == backup_state::modded && check.rdx.state == backup_state::modded)
            << where << ": " << describe_backup_state(check.rdb.state) << ", " << describe_backup_state(check.rdx.state);
        for (const auto& e : std::filesystem::directory_iterator(folder))
            ASSERT_TRUE(names.count(e.path().filename().string()) || kept_as_found(e.path().filename().string()))
                << where << ": left " << e.path().filename();
    }

    std::cout << "kills: " << kill_count << ", after the run ended: " << finished << ", during the run: " << killed
              << ", of those with files already changed: " << interrupted << "; root.rdb/root.rdx:";
    for (const auto& [outcome, count] : outcomes) std::cout << " " << outcome << " " << count;
    std::cout << "; undisturbed run (us):";
    for (auto t : run_time) std::cout << " " << t.count();
    std::cout << "\n";
    // The kills must have reached into the runs, or nothing above was tested.
    // A run changes files only in its last steps (the renames), which a kill
    // hits only now and then: the runs killed are what is counted.
    EXPECT_GT(killed, 0);
    EXPECT_LT(finished, kill_count);
}

// restore and adopt-update killed at random moments. restore: each index
// file is the installed one or the game's, never root.rdx the game's while
// root.rdb still points at the mods' packages; the backups stay; a later
// restore gives the game. adopt-update after an update of root.rdb: its
// backup is the old original or the updated file, the old original is never
// lost (kept under a name of its own where it left its place), the record
// reads; a later adopt-update finishes the job, and the installer then
// installs over the update.
TEST(KillDuringRestoreAndAdoptUpdate, TheOriginalsAreNeverLostNorTheFilesMixed) {
    const temp_folder base = scratch_folder("kill-commands", std::uint64_t{1} << 30);
    const auto folder = base / "data";
    std::filesystem::create_directories(folder);
    const file_state game_rdb = big_archive_index(index_entries);
    const file_state game_rdx = make_rdx({{0, 0x1111}, {1, 0x2222}, {2, 0x3333}});
    for (const auto& m : make_mods(mod_count, files_per_mod, index_entries, 1234)) write_mod(folder, m);
    write_file(folder / "root.rdb", *game_rdb);
    write_file(folder / "root.rdx", *game_rdx);
    install_mods(folder);
    const file_state full_rdb = read_if_present(folder / "root.rdb");
    const file_state full_rdx = read_if_present(folder / "root.rdx");
    const file_state full_record = read_if_present(folder / record_name);
    file_state updated_rdb = game_rdb;
    const bytes entry = make_game_rdb_entry(0x7fff0000, 60);
    updated_rdb->insert(updated_rdb->end(), entry.begin(), entry.end());  // one entry more
    const file_state absent;

    const auto kept_originals = [&] {
        std::vector<std::filesystem::path> kept;
        for (const auto& e : std::filesystem::directory_iterator(folder))
            if (e.path().filename().string().starts_with("root.rdb.original.")) kept.push_back(e.path());
        return kept;
    };
    const auto set_up = [&](bool update) {
        for (const auto& k : kept_originals()) std::filesystem::remove(k);
        write_file(folder / "root.rdb", update ? *updated_rdb : *full_rdb);
        write_file(folder / "root.rdx", *full_rdx);
        write_file(folder / "root.rdb.original", *game_rdb);
        write_file(folder / "root.rdx.original", *game_rdx);
        write_file(folder / record_name, *full_record);
    };
    const auto in_child = [&](const std::function<void()>& body) {
        return run_in_child([&] {
            body();
            return std::string();
        });
    };
    const std::function<void()> restore = [&] { restore_backups(folder); };
    const std::function<void()> adopt = [&] { adopt_update(folder); };

    std::mt19937 random(20261218);
    for (const bool adopting : {false, true}) {
        const auto& command = adopting ? adopt : restore;
        const char* what = adopting ? "adopt-update" : "restore";
        std::array<std::chrono::microseconds, 3> times{};
        for (auto& t : times) {
            set_up(adopting);
            const auto start = clock_type::now();
            const auto result = in_child(command);
            t = std::chrono::duration_cast<std::chrono::microseconds>(clock_type::now() - start);
            ASSERT_TRUE(result.exited && result.code == 0) << what << ": " << result.text;
        }
        std::sort(times.begin(), times.end());
        const auto span = static_cast<std::uint64_t>(times[1].count()) + 1;
        int killed = 0;
        for (int k = 0; k < kill_count / 4; ++k) {
            set_up(adopting);
            const auto delay = std::chrono::microseconds(k % 2 == 0 ? random() % span : span / 2 + random() % span);
            if (!kill_after(command, delay).exited) ++killed;
            const std::string where = std::string(what) + ", kill " + std::to_string(k) + " after " +
                                      std::to_string(delay.count()) + " us";
            ASSERT_TRUE(record_is_whole(folder / record_name, full_record)) << where;
            ASSERT_EQ(match_file(folder / "root.rdx.original", {&game_rdx}), 1u) << where;
            if (!adopting) {
                const unsigned rdb = match_file(folder / "root.rdb", {&full_rdb, &game_rdb});
                const unsigned rdx = match_file(folder / "root.rdx", {&full_rdx, &game_rdx});
                ASSERT_TRUE(rdb != 0 && rdx != 0) << where << ": an index file is neither installed nor the game's";
                ASSERT_FALSE(rdb == 1 && rdx == 2) << where << ": root.rdx is the game's while root.rdb holds the mods";
                ASSERT_EQ(match_file(folder / "root.rdb.original", {&game_rdb}), 1u) << where;
                ASSERT_NO_THROW(restore_backups(folder)) << where;
                ASSERT_EQ(match_file(folder / "root.rdb", {&game_rdb}), 1u) << where;
                ASSERT_EQ(match_file(folder / "root.rdx", {&game_rdx}), 1u) << where;
                continue;
            }
            // The old original: in its place, or kept under a name of its own.
            const unsigned backup = match_file(folder / "root.rdb.original", {&game_rdb, &updated_rdb});
            ASSERT_NE(backup, 0u) << where << ": root.rdb.original is neither the old original nor the update";
            ASSERT_EQ(match_file(folder / "root.rdb", {&updated_rdb}), 1u) << where;
            bool old_kept = backup == 1;
            for (const auto& k : kept_originals()) old_kept = old_kept || match_file(k, {&game_rdb}) == 1;
            ASSERT_TRUE(old_kept) << where << ": the old original is in no file";
            try {
                adopt_update(folder);
            } catch (const error& e) {
                ASSERT_EQ(e.kind(), error_kind::usage) << where << ": " << e.what();  // nothing was left to adopt
            }
            ASSERT_EQ(match_file(folder / "root.rdb.original", {&updated_rdb}), 1u) << where;
            ASSERT_NO_THROW(install_mods(folder)) << where;
            ASSERT_EQ(report_install(folder).state, install_state::up_to_date) << where;
        }
        std::cout << what << ": " << kill_count / 4 << " kills, " << killed << " during the run; undisturbed run (us): "
                  << times[1].count() << "\n";
        EXPECT_GT(killed, 0) << what;
    }
}

// ---------------------------------------------------------------------------
// Write failures. Each case runs in a child that sets up the data set, puts
// the fault in place, runs the install and compares the folder with what it
// was; the child reports lines "skip: ", "message: " and "problem: ".

// A small data set: the archive index large enough (about 60 kB) that the
// limits below fall between the sizes of the files the run writes.
constexpr std::uint32_t small_entries = 1000;

std::map<std::string, bytes> snapshot(const std::filesystem::path& folder) {
    std::map<std::string, bytes> files;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        files[e.path().filename().string()] = *read_if_present(e.path());
    return files;
}

void write_small_data_set(const std::filesystem::path& folder, bool backups) {
    const bytes rdb = big_archive_index(small_entries);
    const bytes rdx = make_rdx({{0, 0x1111}, {1, 0x2222}});
    write_file(folder / "root.rdb", rdb);
    write_file(folder / "root.rdx", rdx);
    if (backups) {
        write_file(folder / "root.rdb.original", rdb);
        write_file(folder / "root.rdx.original", rdx);
    }
    for (const auto& m : make_mods(2, 5, small_entries, 99)) write_mod(folder, m);
}

// Runs the install in `folder` and reports its message and every way the
// folder differs from before: a file changed or removed, a file added other
// than a backup that is an exact copy of its index file.
std::string install_and_compare(const std::filesystem::path& folder) {
    const auto before = snapshot(folder);
    std::string report;
    try {
        install_mods(folder);
        report += "problem: the install run succeeded\n";
    } catch (const error& e) {
        report += std::string("message: ") + e.what() + "\n";
    }
    const auto after = snapshot(folder);
    for (const auto& [name, content] : before) {
        auto it = after.find(name);
        if (it == after.end())
            report += "problem: " + name + " was removed\n";
        else if (it->second != content)
            report += "problem: " + name + " was changed\n";
    }
    for (const auto& [name, content] : after) {
        if (before.count(name)) continue;
        const bool backup = name.ends_with(".original") && before.count(name.substr(0, name.size() - 9)) &&
                            before.at(name.substr(0, name.size() - 9)) == content;
        if (!backup) report += "problem: " + name + " was left behind\n";
    }
    return report;
}

struct fault_case {
    const char* why;
    bool backups;  // whether the backups exist before the run
    // In the child, after the data set is written: puts the fault in place;
    // returns a reason to skip the case, or nothing.
    std::function<std::string(const std::filesystem::path&)> fault;
    std::vector<std::string> message;  // what the error message must hold
};

// Runs the cases; skips the test when the first one reports a skip (every
// case of a test needs the same facility).
void run_fault_cases(const std::vector<fault_case>& cases,
                     const std::function<std::string(const std::filesystem::path&)>& prepare_folder = {}) {
    for (const auto& c : cases) {
        temp_folder dir;
        const auto result = run_in_child([&] {
            if (prepare_folder) {
                if (auto skip = prepare_folder(dir.path()); !skip.empty()) return "skip: " + skip;
            }
            write_small_data_set(dir.path(), c.backups);
            if (auto skip = c.fault(dir.path()); !skip.empty()) return "skip: " + skip;
            return install_and_compare(dir.path());
        });
        if (result.text.starts_with("skip: ")) GTEST_SKIP() << result.text.substr(6);
        ASSERT_TRUE(result.exited && result.code == 0) << c.why << ": " << result.text;
        EXPECT_THAT(result.text, testing::Not(HasSubstr("problem: "))) << c.why;
        for (const auto& part : c.message) EXPECT_THAT(result.text, HasSubstr(part)) << c.why;
    }
}

// A file-size limit (RLIMIT_FSIZE) with SIGXFSZ ignored, so that a write past
// it fails with EFBIG.
std::function<std::string(const std::filesystem::path&)> size_limit(rlim_t bytes_allowed) {
    return [bytes_allowed](const std::filesystem::path&) {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {bytes_allowed, bytes_allowed};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("setrlimit failed: ") + std::strerror(errno);
        return std::string();
    };
}

TEST(WriteFailure, FileSizeLimitLeavesEveryFileAsItWas) {
    const std::string too_large = std::strerror(EFBIG);
    run_fault_cases({
        // The package index's backup is the first file written.
        {"limit below the package index", false, size_limit(4), {"root.rdx", too_large}},
        // The package index's backup fits, the archive index's does not.
        {"limit between the index files", false, size_limit(4096), {"root.rdb", too_large}},
        // Backups present: the new archive index is the file that fails.
        {"limit below the archive index, backups present", true, size_limit(4096), {"root.rdb", too_large}},
    });
}

// Mounts a tmpfs of 1 MiB over `folder`, seen by this child only (a mount
// namespace of its own), or says why it cannot.
std::string mount_private_tmpfs(const std::filesystem::path& folder) {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("no mount namespace: ") + std::strerror(errno);
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("cannot make the mounts private: ") + std::strerror(errno);
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=1m") != 0)
        return std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    return {};
}

// Fills the file system until `room` bytes (rounded down to pages) are left.
std::function<std::string(const std::filesystem::path&)> leave_room(std::size_t room) {
    return [room](const std::filesystem::path& folder) {
        const auto filler = folder / ".filler";
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) return std::string("cannot create the filler: ") + std::strerror(errno);
        const bytes block(4096, 0xee);
        off_t size = 0;
        while (::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size())) size += 4096;
        if (errno != ENOSPC) return std::string("filling stopped early: ") + std::strerror(errno);
        const off_t keep = size > static_cast<off_t>(room) ? size - static_cast<off_t>(room) : 0;
        if (::ftruncate(fd, keep / 4096 * 4096) != 0) return std::string("ftruncate failed: ") + std::strerror(errno);
        ::close(fd);
        return std::string();
    };
}

TEST(WriteFailure, FullFileSystemLeavesEveryFileAsItWas) {
    const std::string no_space = std::strerror(ENOSPC);
    run_fault_cases(
        {
            {"no room at all", false, leave_room(0), {"root.rdx", no_space}},
            {"room for the package index only", false, leave_room(8192), {"root.rdb", no_space}},
            {"room for the package index only, backups present", true, leave_room(8192), {"root.rdb", no_space}},
        },
        mount_private_tmpfs);
}

// A folder that refuses new files: mode 0555. Root is not stopped by the
// mode, so a child running as root gives up its rights first (to the
// "nobody" user), which the folder's mode then binds.
std::function<std::string(const std::filesystem::path&)> read_only_folder() {
    return [](const std::filesystem::path& folder) {
        for (const auto& e : std::filesystem::directory_iterator(folder)) ::chmod(e.path().c_str(), 0644);
        if (::chmod(folder.c_str(), 0555) != 0) return std::string("chmod failed: ") + std::strerror(errno);
        if (::geteuid() == 0) {
            const gid_t nobody = 65534;
            if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)
                return std::string("running as root and cannot give up root's rights: ") + std::strerror(errno);
        }
        // Only go on when the mode really binds.
        const auto probe = folder / "probe";
        const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd >= 0) {
            ::close(fd);
            ::unlink(probe.c_str());
            return std::string("a folder of mode 0555 still takes new files here");
        }
        return std::string();
    };
}

TEST(WriteFailure, FolderThatRefusesNewFilesLeavesEveryFileAsItWas) {
    const std::string denied = std::strerror(EACCES);
    run_fault_cases({
        // The backup copy is made under a temporary name first.
        {"read-only folder, no backups yet", false, read_only_folder(),
         {"root.rdx", "cannot create a temporary file in its folder", denied}},
        // With backups present the first new file is the package index's temporary file.
        {"read-only folder, backups present", true, read_only_folder(),
         {"root.rdx", "cannot create a temporary file in its folder", denied}},
    });
}

}  // namespace

#endif  // _WIN32
