// The install run end to end, over small data sets built with the library's
// own writers: through install_mods, and through the built tool itself.
#include "test_util.hpp"

#include <chrono>
#include <cstdlib>
#include <map>

#ifndef _WIN32
#include <sys/stat.h>
#endif

using namespace zorva;
using namespace zorva::test;
using testing::HasSubstr;

namespace {

// A file that a mod supplies: its metadata and content.
struct mod_file {
    std::uint32_t name_hash;
    std::string content;
    std::uint32_t tkid_hash = 0xafbec60c;
    std::uint64_t string_size = 17;
    std::string r_extradata_b64 = "AAECAw==";  // 00 01 02 03
};

std::string describe(std::uint32_t fdata_hash, const std::vector<mod_file>& files) {
    json doc;
    doc["fdata_hash"] = fdata_hash;
    doc["files"] = json::array();
    for (const auto& f : files)
        doc["files"].push_back({{"name_hash", f.name_hash},
                                {"tkid_hash", f.tkid_hash},
                                {"string_size", f.string_size},
                                {"f_extradata", "AAECAw=="},
                                {"r_extradata", f.r_extradata_b64}});
    return doc.dump(2);
}

class InstallRun : public testing::Test {
protected:
    void SetUp() override {
        std::vector<bytes> entries;
        for (std::uint32_t h = 0x100; h < 0x110; ++h) entries.push_back(make_game_rdb_entry(h, 57 + h % 5));
        game_rdb = make_rdb(entries);
        game_rdx = make_rdx({{0, 0x1111}, {1, 0x2222}, {2, 0x3333}});
        write_file(dir / "root.rdb", game_rdb);
        write_file(dir / "root.rdx", game_rdx);
    }

    // Writes a package and its description; returns the description's file name.
    // `folder`: another data set than `dir`, given the same game files.
    std::string add_mod(const std::string& name, std::uint32_t fdata_hash, const std::vector<mod_file>& files,
                        bool with_package = true, std::filesystem::path folder = {}) {
        if (folder.empty()) folder = dir.path();
        if (!std::filesystem::exists(folder / "root.rdb")) {
            write_file(folder / "root.rdb", game_rdb);
            write_file(folder / "root.rdx", game_rdx);
        }
        bytes fdata = create_empty_fdata();
        for (const auto& f : files)
            fdata = append_to_fdata(fdata, to_bytes(f.content), make_metadata(f.name_hash, f.tkid_hash, 0, {0, 1, 2, 3}));
        if (with_package) write_fdata(fdata, fdata_hash, folder);
        write_file(folder / (name + ".zorvamod.json"), describe(fdata_hash, files));
        return name + ".zorvamod.json";
    }

    // The names of the descriptions in the order the install run takes them.
    std::vector<std::string> listing() const {
        std::vector<std::string> names;
        for (const auto& p : list_mod_json_files(dir.path())) names.push_back(p.filename().string());
        return names;
    }

    bytes rdb_with(const std::map<std::uint32_t, bytes>& replaced) const {
        std::vector<bytes> entries;
        for (std::uint32_t h = 0x100; h < 0x110; ++h) {
            auto it = replaced.find(h);
            entries.push_back(it != replaced.end() ? it->second : make_game_rdb_entry(h, 57 + h % 5));
        }
        return make_rdb(entries);
    }

    // The replacement entry for a file at `offset` of package number `number`.
    static bytes built(const mod_file& f, int number, std::uint64_t offset) {
        return create_rdb_idrk(f.content.size(), make_metadata(f.name_hash, f.tkid_hash, f.string_size, {}, {0, 1, 2, 3}),
                               number, offset);
    }

    void expect_untouched() const {
        EXPECT_EQ(read_file(dir / "root.rdb"), game_rdb);
        EXPECT_EQ(read_file(dir / "root.rdx"), game_rdx);
    }

    temp_folder dir;
    bytes game_rdb;
    bytes game_rdx;
};

TEST_F(InstallRun, NoDescriptionsRewritesTheBackupsBytes) {
    install_mods(dir.path());
    expect_untouched();
    EXPECT_EQ(read_file(dir / "root.rdb.original"), game_rdb);
    EXPECT_EQ(read_file(dir / "root.rdx.original"), game_rdx);
}

// A rerun whose index files would come out as they are replaces neither (a
// modification time set back shows whether the file was replaced); once a
// mod is gone, both are written again.
TEST_F(InstallRun, ARerunThatChangesNothingReplacesNothing) {
    add_mod("a", 0xa, {{0x105, "from a"}});
    install_mods(dir.path());
    const bytes installed_rdb = read_file(dir / "root.rdb");
    const bytes installed_rdx = read_file(dir / "root.rdx");
    ASSERT_NE(installed_rdb, game_rdb);
    const auto long_ago = std::filesystem::last_write_time(dir / "root.rdb") - std::chrono::hours(24 * 400);
    for (const char* name : {"root.rdb", "root.rdx"}) std::filesystem::last_write_time(dir / name, long_ago);

    install_mods(dir.path());
    for (const char* name : {"root.rdb", "root.rdx"})
        EXPECT_EQ(std::filesystem::last_write_time(dir / name), long_ago) << name << " was replaced";
    EXPECT_EQ(read_file(dir / "root.rdb"), installed_rdb);
    EXPECT_EQ(read_file(dir / "root.rdx"), installed_rdx);

    std::filesystem::remove(dir / "a.zorvamod.json");
    install_mods(dir.path());
    expect_untouched();
    for (const char* name : {"root.rdb", "root.rdx"})
        EXPECT_NE(std::filesystem::last_write_time(dir / name), long_ago) << name << " was not written";
}

TEST_F(InstallRun, InstallsModsAndTheLaterOneWinsASharedFile) {
    const mod_file shared_a{0x105, "from a"}, only_a{0x106, "only in a"}, shared_b{0x105, "from mod b!"};
    const mod_file unknown{0x999, "not in the archive index"};
    add_mod("a", 0xa, {shared_a, only_a});
    add_mod("b", 0xb, {unknown, shared_b});
    install_mods(dir.path());

    const auto order = listing();
    ASSERT_EQ(order.size(), 2u);
    const int number_a = order[0] == "a.zorvamod.json" ? 3 : 4;
    const int number_b = 7 - number_a;
    const std::uint64_t a_second = 16 + 48 + 4 + shared_a.content.size();
    const std::uint64_t b_second = 16 + 48 + 4 + unknown.content.size();
    const bytes winner = number_b > number_a ? built(shared_b, number_b, b_second) : built(shared_a, number_a, 16);
    EXPECT_EQ(read_file(dir / "root.rdb"), rdb_with({{0x105, winner}, {0x106, built(only_a, number_a, a_second)}}));

    std::vector<std::pair<int, std::uint32_t>> records{{0, 0x1111}, {1, 0x2222}, {2, 0x3333}};
    for (const auto& name : order) records.push_back({name == "a.zorvamod.json" ? number_a : number_b, name[0] == 'a' ? 0xa : 0xb});
    EXPECT_EQ(read_file(dir / "root.rdx"), make_rdx(records));

    // A second run gives the same bytes; a removed description is undone.
    const auto rdb_once = read_file(dir / "root.rdb");
    install_mods(dir.path());
    EXPECT_EQ(read_file(dir / "root.rdb"), rdb_once);
    std::filesystem::remove(dir / "a.zorvamod.json");
    std::filesystem::remove(dir / "b.zorvamod.json");
    install_mods(dir.path());
    expect_untouched();
}

TEST_F(InstallRun, TwoDescriptionsOfOnePackageAndAnEmptyList) {
    const mod_file f{0x101, "content"};
    add_mod("one", 0xc, {f});
    write_file(dir / "two.zorvamod.json", describe(0xc, {f}));  // the same package again
    add_mod("empty", 0xe, {});
    install_mods(dir.path());

    // Every description gets its own record; the entry carries the later one's number.
    const auto order = listing();
    std::vector<std::pair<int, std::uint32_t>> records{{0, 0x1111}, {1, 0x2222}, {2, 0x3333}};
    int last_c = 0;
    for (std::size_t i = 0; i < order.size(); ++i) {
        const bool empty = order[i] == "empty.zorvamod.json";
        records.push_back({3 + static_cast<int>(i), empty ? 0xe : 0xc});
        if (!empty) last_c = 3 + static_cast<int>(i);
    }
    EXPECT_EQ(read_file(dir / "root.rdx"), make_rdx(records));
    EXPECT_EQ(read_file(dir / "root.rdb"), rdb_with({{0x101, built(f, last_c, 16)}}));
}

TEST_F(InstallRun, FailuresLeaveBothIndexFilesAsTheyWere) {
    // First a good install, so that "as they were" is not the game's state.
    add_mod("good", 0xa, {{0x103, "good"}});
    install_mods(dir.path());
    game_rdb = read_file(dir / "root.rdb");
    game_rdx = read_file(dir / "root.rdx");

    struct row {
        const char* why;
        std::function<void()> arrange;
        const char* message;
    };
    const row rows[] = {
        {"a package file that is missing", [&] { add_mod("missing", 0xdead, {{0x104, "x"}}, false); },
         "missing.zorvamod.json: its package 0x0000dead.fdata is missing"},
        {"a description that is not JSON", [&] { write_file(dir / "bad.zorvamod.json", "{\"files\": ["); },
         "bad.zorvamod.json: not valid JSON"},
        {"a description without fdata_hash", [&] { write_file(dir / "nohash.zorvamod.json", R"({"files": []})"); },
         "nohash.zorvamod.json: fdata_hash: missing"},
        {"a folder that matches the pattern", [&] { std::filesystem::create_directory(dir / "folder.zorvamod.json"); },
         "folder.zorvamod.json"},
        {"a damaged package", [&] {
             add_mod("damaged", 0xd, {{0x104, "x"}});
             auto p = read_file(dir / "0x0000000d.fdata");
             p.resize(p.size() - 2);
             p.back() = 0;
             p[16] = 'J';
             p[12] = static_cast<std::uint8_t>(p.size());  // the header's total size stays true
             p[13] = static_cast<std::uint8_t>(p.size() >> 8);
             write_file(dir / "0x0000000d.fdata", p);
         },
         "0x0000000d.fdata: no entry found from offset 16"},
    };
    for (const auto& r : rows) {
        r.arrange();
        EXPECT_THAT(error_of([&] { install_mods(dir.path()); }), HasSubstr(r.message)) << r.why;
        expect_untouched();
        // Nothing but the data set's own files is left behind.
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
        for (const auto& name : {"missing", "bad", "nohash", "folder", "damaged"})
            std::filesystem::remove(dir / (std::string(name) + ".zorvamod.json"));
    }
}

// A file that is not a whole package, under a package's name: the run fails
// naming the mod, the package and what to do, and changes nothing.
TEST_F(InstallRun, APackageThatIsNotAPackageFailsTheRunAndChangesNothing) {
    add_mod("good", 0xa, {{0x103, "good"}});
    install_mods(dir.path());
    game_rdb = read_file(dir / "root.rdb");
    game_rdx = read_file(dir / "root.rdx");
    add_mod("broken", 0xb, {{0x104, "four"}, {0x105, "five"}});
    const bytes whole = read_file(dir / "0x0000000b.fdata");
    const auto first = [&](std::size_t n) { return bytes(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(n)); };
    struct row {
        const char* why;
        bytes package;
        const char* message;
    };
    const row rows[] = {
        {"an empty file", {}, "not a package: 0 bytes, shorter than the 16-byte package header"},
        {"cut to 10 bytes", first(10), "not a package: 10 bytes"},
        {"cut after its header", first(16), "cut short: its header gives"},
        {"cut after its first entry", first(16 + 48 + 4 + 4), "cut short: its header gives"},
        {"an error page saved under its name", to_bytes("<!DOCTYPE html><html><body>404 Not Found</body></html>"),
         "not a package: it does not begin with \"PDRK0000\""},
    };
    for (const auto& r : rows) {
        write_file(dir / "0x0000000b.fdata", r.package);
        const auto message = told_error_of([&] { install_mods(dir.path()); });
        EXPECT_THAT(message, HasSubstr("broken.zorvamod.json: its package is damaged")) << r.why;
        EXPECT_THAT(message, HasSubstr("0x0000000b.fdata")) << r.why;
        EXPECT_THAT(message, HasSubstr(r.message)) << r.why;
        EXPECT_THAT(message, HasSubstr("next step: download the mod again")) << r.why;
        expect_untouched();
    }
    // The whole package installs.
    write_file(dir / "0x0000000b.fdata", whole);
    install_mods(dir.path());
    EXPECT_NE(read_file(dir / "root.rdb"), game_rdb);
}

#ifndef _WIN32
// A FIFO under a name the run reads is refused at once, naming it; opening it
// to read would wait for a writer for ever. Nothing is changed.
TEST_F(InstallRun, AFifoUnderANameTheRunReadsIsRefusedWithoutWaiting) {
    add_mod("good", 0xa, {{0x103, "good"}});
    // The package index of a data set not installed yet.
    std::filesystem::remove(dir / "root.rdx");
    ASSERT_EQ(::mkfifo((dir / "root.rdx").c_str(), 0600), 0);
    EXPECT_THAT(error_of([&] { install_mods(dir.path()); }), HasSubstr("root.rdx: not a regular file"));
    EXPECT_FALSE(std::filesystem::exists(dir / "root.rdx.original"));
    EXPECT_FALSE(std::filesystem::exists(dir / "root.rdb.original"));
    EXPECT_EQ(read_file(dir / "root.rdb"), game_rdb);
    std::filesystem::remove(dir / "root.rdx");
    write_file(dir / "root.rdx", game_rdx);

    // A description.
    install_mods(dir.path());
    game_rdb = read_file(dir / "root.rdb");
    game_rdx = read_file(dir / "root.rdx");
    ASSERT_EQ(::mkfifo((dir / "pipe.zorvamod.json").c_str(), 0600), 0);
    EXPECT_THAT(error_of([&] { install_mods(dir.path()); }), HasSubstr("pipe.zorvamod.json: not a regular file"));
    expect_untouched();
}
#endif

TEST_F(InstallRun, BackupsAreMadeOnceAndRemadeWhenDeleted) {
    const mod_file f{0x102, "v1"};
    add_mod("m", 0xa, {f});
    install_mods(dir.path());
    EXPECT_EQ(read_file(dir / "root.rdb.original"), game_rdb);
    const auto installed_rdb = read_file(dir / "root.rdb");
    const auto installed_rdx = read_file(dir / "root.rdx");

    // Deleted backups are missing while the install record says they were
    // made: the index files hold the mod, and must not become the base.
    std::filesystem::remove(dir / "root.rdb.original");
    std::filesystem::remove(dir / "root.rdx.original");
    std::filesystem::remove(dir / "m.zorvamod.json");
    EXPECT_THAT(error_of([&] { install_mods(dir.path()); }), HasSubstr("root.rdx.original is missing"));
    EXPECT_EQ(read_file(dir / "root.rdb"), installed_rdb);

    // Without a record (as a data set installed before there were records),
    // the installed files become the new base.
    std::filesystem::remove(dir / std::string(install_record_filename));
    install_mods(dir.path());
    EXPECT_EQ(read_file(dir / "root.rdb.original"), installed_rdb);
    EXPECT_EQ(read_file(dir / "root.rdx.original"), installed_rdx);
    EXPECT_EQ(read_file(dir / "root.rdb"), installed_rdb);

    // A missing index file is written anew from its backup.
    std::filesystem::remove(dir / "root.rdb");
    std::filesystem::remove(dir / "root.rdx");
    install_mods(dir.path());
    EXPECT_EQ(read_file(dir / "root.rdb"), installed_rdb);
    EXPECT_EQ(read_file(dir / "root.rdx"), installed_rdx);
}

#if defined(ZORVA_TOOL_PATH) && !defined(_WIN32)

// The tool works in its own folder whatever the working directory, prints
// nothing on success, and names the problem on failure.
TEST_F(InstallRun, TheToolRunsInItsOwnFolder) {
    const auto tool = dir / "zorva_mod_insert_into_rdb";
    std::filesystem::copy_file(ZORVA_TOOL_PATH, tool);
    const mod_file f{0x10a, "replaced"};
    add_mod("m", 0xa, {f});
    temp_folder elsewhere;
    const auto out = elsewhere / "out.txt";
    const auto command = "cd '" + elsewhere.path().string() + "' && '" + tool.string() + "' > '" + out.string() + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << std::string(read_file(out).begin(), read_file(out).end());
    EXPECT_TRUE(read_file(out).empty());
    EXPECT_EQ(read_file(dir / "root.rdb"), rdb_with({{0x10a, built(f, 3, 16)}}));
    EXPECT_FALSE(std::filesystem::exists(elsewhere / "root.rdb.original"));

    std::filesystem::remove(dir / "0x0000000a.fdata");
    const int status = std::system(command.c_str());
    EXPECT_NE(status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const auto message = read_file(out);
    EXPECT_EQ(std::string(message.begin(), message.end()),
              "zorva_mod_insert_into_rdb: m.zorvamod.json: its package 0x0000000a.fdata is missing\n"
              "  next step: put the mod's package file beside its description, or disable the mod (zorva_mod disable NAME)\n");
    EXPECT_EQ(read_file(dir / "root.rdb"), rdb_with({{0x10a, built(f, 3, 16)}}));
}

// --help, -h and --version answer and change nothing: no install, no backup,
// every file byte-identical.
TEST_F(InstallRun, HelpAndVersionLeaveEveryFileAsItWas) {
    const auto tool = dir / "zorva_mod_insert_into_rdb";
    std::filesystem::copy_file(ZORVA_TOOL_PATH, tool);
    add_mod("m", 0xa, {mod_file{0x10a, "replaced"}});
    const auto snapshot = [&] {
        std::map<std::string, bytes> files;
        for (const auto& e : std::filesystem::directory_iterator(dir.path())) files[e.path().filename().string()] = read_file(e.path());
        return files;
    };
    const auto before = snapshot();
    const auto out = dir.path().parent_path() / (dir.path().filename().string() + "-out.txt");
    const struct {
        const char* argument;
        const char* shown;
    } rows[] = {{"--help", "Usage: zorva_mod_insert_into_rdb"}, {"-h", "Usage: zorva_mod_insert_into_rdb"},
                {"--version", "zorva_mod_insert_into_rdb 0."}};
    for (const auto& r : rows) {
        const auto command = "'" + tool.string() + "' " + r.argument + " > '" + out.string() + "' 2>&1";
        const int status = std::system(command.c_str());
        const auto printed = read_file(out);
        std::filesystem::remove(out);
        EXPECT_EQ(status, 0) << r.argument;
        EXPECT_THAT(std::string(printed.begin(), printed.end()), HasSubstr(r.shown)) << r.argument;
        EXPECT_EQ(snapshot(), before) << r.argument << " changed a file";
    }
    // Without them it installs.
    ASSERT_EQ(std::system(("'" + tool.string() + "'").c_str()), 0);
    EXPECT_NE(read_file(dir / "root.rdb"), game_rdb);
}

// With no creation mask, no file the run writes is writable by all: the index
// files keep their bits (less a set-gid bit), the backups take them, and the
// record takes root.rdb's.
TEST_F(InstallRun, WithNoCreationMaskEachFileTakesTheBitsItShould) {
    const auto tool = dir / "zorva_mod_insert_into_rdb";
    std::filesystem::copy_file(ZORVA_TOOL_PATH, tool);
    add_mod("m", 0xa, {mod_file{0x10a, "replaced"}});
    ASSERT_EQ(::chmod((dir / "root.rdb").c_str(), 02644), 0);
    ASSERT_EQ(::chmod((dir / "root.rdx").c_str(), 0640), 0);
    ASSERT_EQ(std::system(("umask 000 && '" + tool.string() + "'").c_str()), 0);
    ASSERT_NE(read_file(dir / "root.rdb"), game_rdb);
    const std::map<std::string, mode_t> expected = {
        {"root.rdb", 0644}, {"root.rdb.original", 0644}, {"root.rdx", 0640}, {"root.rdx.original", 0640},
        {std::string(install_record_filename), 0644}};
    for (const auto& [name, mode] : expected) {
        struct stat st {};
        ASSERT_EQ(::lstat((dir / name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 07777, mode) << name;
    }
}

// A tool that is not beside a data set's index files names its folder in
// full, and says to copy it there: it takes no folder argument.
TEST(InstallTool, NamesAFolderThatIsNotADataSetByItsAbsolutePath) {
    temp_folder dir;
    const auto tool = dir / "zorva_mod_insert_into_rdb";
    std::filesystem::copy_file(ZORVA_TOOL_PATH, tool);
    temp_folder capture;
    const auto out = capture / "out.txt";
    const int status = std::system(("cd / && '" + tool.string() + "' > '" + out.string() + "' 2>&1").c_str());
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const auto printed = read_file(out);
    EXPECT_EQ(std::string(printed.begin(), printed.end()),
              "zorva_mod_insert_into_rdb: " + std::filesystem::canonical(dir.path()).string() +
                  " is not the game's data folder: the installer looks for root.rdb and root.rdx (or its backup "
                  "root.rdb.original) in its own folder, and found neither\n"
                  "  next step: copy zorva_mod_insert_into_rdb into the game's data folder (the one that holds "
                  "root.rdb and root.rdx) and run it there; the mods' *.zorvamod.json and 0x????????.fdata files go "
                  "into that folder too\n");
}

#endif

}  // namespace

namespace {

std::string text_of(const std::filesystem::path& file) {
    const auto b = read_file(file);
    return std::string(b.begin(), b.end());
}

// Three mods that share files, so that the order decides every winner.
const mod_file sky_a{0x105, "sky of a"}, sky_b{0x105, "sky of b, longer"}, sky_c{0x105, "c's sky"};
const mod_file tree_a{0x106, "tree of a"}, tree_c{0x106, "tree of c"};

// The order the player sets gives, byte for byte, the install of the same
// mods renamed into that order: the winners and the package numbers follow it.
TEST_F(InstallRun, AnOrderFileInstallsAsRenamedDescriptionsWould) {
    add_mod("a", 0xa, {sky_a, tree_a});
    add_mod("b", 0xb, {sky_b});
    add_mod("c", 0xc, {tree_c, sky_c});
    write_file(dir / "zorva_mod_order.txt", "# mine\nc\nb.zorvamod.json\n");  // then a, which it does not list
    install_mods(dir.path());

    temp_folder renamed;
    add_mod("1_c", 0xc, {tree_c, sky_c}, true, renamed.path());
    add_mod("2_b", 0xb, {sky_b}, true, renamed.path());
    add_mod("3_a", 0xa, {sky_a, tree_a}, true, renamed.path());
    install_mods(renamed.path());

    EXPECT_EQ(read_file(dir / "root.rdb"), read_file(renamed / "root.rdb"));
    EXPECT_EQ(read_file(dir / "root.rdx"), read_file(renamed / "root.rdx"));
    const auto record = decode_install_record(text_of(dir / "zorva_mod_install_record.json"), "record");
    ASSERT_EQ(record.mods.size(), 3u);
    EXPECT_EQ(record.mods[0].description, "c.zorvamod.json");
    EXPECT_EQ(record.mods[2].description, "a.zorvamod.json");
    EXPECT_EQ(record.mods[2].package_number, 5);

    // Without the file, the order is the names' again.
    std::filesystem::remove(dir / "zorva_mod_order.txt");
    install_mods(dir.path());
    EXPECT_NE(read_file(dir / "root.rdb"), read_file(renamed / "root.rdb"));
    EXPECT_EQ(plan_install(dir.path()).mods[0].description.filename(), "a.zorvamod.json");
}

// A chosen mod's entry is written for its file whatever the order; the other
// files shared keep the order's winner, and the package numbers stay.
TEST_F(InstallRun, AChosenModSuppliesItsFileWhateverTheOrder) {
    add_mod("a", 0xa, {sky_a, tree_a});
    add_mod("c", 0xc, {tree_c, sky_c});
    write_file(dir / "zorva_mod_order.txt", "prefer 0x105 a\n");
    install_mods(dir.path());
    // a is number 3 with its sky first; c is number 4 with its tree first.
    EXPECT_EQ(read_file(dir / "root.rdb"), rdb_with({{0x105, built(sky_a, 3, 16)}, {0x106, built(tree_c, 4, 16)}}));
    const auto record = decode_install_record(text_of(dir / "zorva_mod_install_record.json"), "record");
    ASSERT_EQ(record.conflicts.size(), 2u);
    EXPECT_EQ(record.conflicts[0].winner, "a.zorvamod.json");
    EXPECT_EQ(record.conflicts[1].winner, "c.zorvamod.json");

    // The report shows the same winners, and notes a choice that no longer
    // applies: a mod whose package lacks the file chosen.
    write_file(dir / "zorva_mod_order.txt", "prefer 0x105 a\nprefer 0x106 b\nprefer 0x107 c\nghost\n");
    add_mod("b", 0xb, {sky_b});
    const auto report = report_install(dir.path());
    ASSERT_EQ(report.conflicts.size(), 2u);
    EXPECT_EQ(report.plan.mods[report.conflicts[0].winner].description.filename(), "a.zorvamod.json");
    std::vector<std::string> kinds;
    for (const auto& n : report.notes)
        if (n.file == "zorva_mod_order.txt") kinds.push_back(n.kind + ": " + n.note);
    EXPECT_EQ(kinds.size(), 3u);
    EXPECT_THAT(testing::PrintToString(kinds), HasSubstr("order_unknown_mod: zorva_mod_order.txt lists ghost.zorvamod.json"));
    EXPECT_THAT(testing::PrintToString(kinds), HasSubstr("chooses b.zorvamod.json to supply 0x00000106, but its package has no such file"));
    EXPECT_THAT(testing::PrintToString(kinds), HasSubstr("chooses c.zorvamod.json to supply 0x00000107"));
}

// An order file that cannot be read stops the run before anything is written:
// installed in another order, other mods would win.
TEST_F(InstallRun, AnUnreadableOrderFileStopsTheRun) {
    add_mod("a", 0xa, {sky_a});
    write_file(dir / "zorva_mod_order.txt", "\xe9t\xe9\n");
    try {
        install_mods(dir.path());
        FAIL() << "installed";
    } catch (const error& e) {
        EXPECT_THAT(e.what(), HasSubstr("zorva_mod_order.txt: text is not valid UTF-8"));
        EXPECT_EQ(e.file().filename(), "zorva_mod_order.txt");
    }
    expect_untouched();
    EXPECT_FALSE(std::filesystem::exists(dir / "root.rdb.original"));
}

std::vector<std::string> filenames(const std::vector<std::filesystem::path>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(utf8_name(p.filename()));
    return out;
}

// Moving a mod writes the whole order in effect, keeps the player's comments
// and a disabled mod's place, and says when there was nothing to change.
TEST_F(InstallRun, MovingModsSetsTheOrderFile) {
    for (const char* name : {"a", "b", "c", "d"}) add_mod(name, 0xa, {});
    write_file(dir / "zorva_mod_order.txt", "# keep me\nd\n# about b\nb\n");
    std::filesystem::rename(dir / "b.zorvamod.json", dir / "b.zorvamod.json.disabled");

    using where = mod_placement::where;
    auto change = move_mod(dir.path(), "a", {where::first, {}});
    EXPECT_TRUE(change.changed);
    EXPECT_EQ(filenames(change.order), (std::vector<std::string>{"a.zorvamod.json", "d.zorvamod.json", "c.zorvamod.json"}));
    EXPECT_EQ(text_of(dir / "zorva_mod_order.txt"),
              "# keep me\na.zorvamod.json\nd.zorvamod.json\n# about b\nb.zorvamod.json\nc.zorvamod.json\n");
    EXPECT_FALSE(move_mod(dir.path(), "a.zorvamod.json", {where::first, {}}).changed);

    change = move_mod(dir.path(), "c", {where::before, "d"});
    EXPECT_EQ(filenames(change.order), (std::vector<std::string>{"a.zorvamod.json", "c.zorvamod.json", "d.zorvamod.json"}));
    EXPECT_EQ(text_of(dir / "zorva_mod_order.txt"),
              "# keep me\na.zorvamod.json\nc.zorvamod.json\nd.zorvamod.json\n# about b\nb.zorvamod.json\n");

    // Refused, changing nothing: an unknown mod (the message lists the
    // mods there are, the disabled one too), a mod placed against itself.
    try {
        move_mod(dir.path(), "zz", {where::last, {}});
        FAIL() << "moved an unknown mod";
    } catch (const error& e) {
        EXPECT_EQ(e.kind(), error_kind::missing_file);
        EXPECT_THAT(e.what(), HasSubstr("has no mod \"zz\"; the mods there are: a.zorvamod.json, c.zorvamod.json, "
                                        "d.zorvamod.json, b.zorvamod.json (disabled)"));
    }
    EXPECT_THROW(move_mod(dir.path(), "c", {where::after, "c.zorvamod.json"}), error);
    EXPECT_EQ(text_of(dir / "zorva_mod_order.txt"),
              "# keep me\na.zorvamod.json\nc.zorvamod.json\nd.zorvamod.json\n# about b\nb.zorvamod.json\n");

    // A choice is a line of its own; removing it leaves the rest.
    EXPECT_TRUE(prefer_file(dir.path(), 0x105, "d").changed);
    EXPECT_THAT(text_of(dir / "zorva_mod_order.txt"), testing::EndsWith("b.zorvamod.json\n\nprefer 0x00000105 d.zorvamod.json\n"));
    EXPECT_THROW(prefer_file(dir.path(), 0x105, "nobody"), error);

    // Reset: back to the names' order; the comments and the choice stay.
    change = reset_mod_order(dir.path());
    EXPECT_EQ(filenames(change.order), (std::vector<std::string>{"a.zorvamod.json", "c.zorvamod.json", "d.zorvamod.json"}));
    EXPECT_EQ(text_of(dir / "zorva_mod_order.txt"), "# keep me\n# about b\n\nprefer 0x00000105 d.zorvamod.json\n");
    EXPECT_TRUE(prefer_file(dir.path(), 0x105, {}).changed);
    EXPECT_FALSE(prefer_file(dir.path(), 0x105, {}).changed);
    EXPECT_EQ(text_of(dir / "zorva_mod_order.txt"), "# keep me\n# about b\n\n");
}

}  // namespace
