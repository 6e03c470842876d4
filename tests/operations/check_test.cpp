// Mods checked against a data set before they are installed: a clean mod,
// and one mod per kind of problem, each named with the file it concerns and
// a next step; nothing is written.
#include "test_util.hpp"

#include <zorva_mod_lib/mod_maker.hpp>

#include <functional>

using namespace zorva;
using namespace zorva::test;

namespace {

constexpr std::uint32_t mit = 0x0bd05b27;  // the type of make_game_rdb_entry's entries
constexpr std::uint32_t g1t = 2948515340u;
constexpr std::uint32_t mod_hash = 0xabc;

json file_json(std::uint32_t name_hash, std::uint32_t tkid_hash = mit) {
    return {{"name_hash", name_hash}, {"tkid_hash", tkid_hash}, {"string_size", 3}, {"f_extradata", ""}, {"r_extradata", ""}};
}

// The game (root.rdb with name hashes 0x100 to 0x10f; root.rdx numbering
// packages 0x1111 and 0x2222), and a mod maker's folder beside it with one
// mod: its description lists 0x105 and 0x106, its package holds both.
struct makers_mod {
    makers_mod() {
        std::vector<bytes> entries;
        for (std::uint32_t h = 0x100; h < 0x110; ++h) entries.push_back(make_game_rdb_entry(h, 57 + h % 5));
        write_file(game / "root.rdb", make_rdb(entries));
        write_file(game / "root.rdx", make_rdx({{0, 0x1111}, {1, 0x2222}}));
        description = {{"fdata_hash", mod_hash}, {"files", {file_json(0x105), file_json(0x106)}}};
        package = {0x105, 0x106};
    }

    // Writes the mod as it stands now and checks it.
    checked_mod check() {
        write_file(maker / description_name, description.dump());
        bytes fdata = create_empty_fdata();
        for (auto h : package) fdata = append_to_fdata(fdata, to_bytes("content"), make_metadata(h, mit));
        std::uint32_t hash = mod_hash;
        if (description.is_object() && description.contains("fdata_hash") && description["fdata_hash"].is_number_integer() &&
            description["fdata_hash"].get<std::int64_t>() >= 0 && description["fdata_hash"].get<std::int64_t>() <= 0xffffffffLL)
            hash = description["fdata_hash"].get<std::uint32_t>();
        if (write_package) write_fdata(fdata, hash, maker.path());
        const std::filesystem::path given[] = {maker / description_name};
        auto checked = check_mods(given, game.path());
        EXPECT_EQ(checked.size(), 1u);
        return checked.at(0);
    }

    temp_folder game;
    temp_folder maker;
    std::string description_name = "mod.zorvamod.json";
    json description;
    std::vector<std::uint32_t> package;
    bool write_package = true;
};

class MakersMod : public testing::Test, protected makers_mod {};

TEST_F(MakersMod, ACleanModHasNoProblem) {
    const auto checked = check();
    EXPECT_TRUE(checked.ok());
    for (const auto& p : checked.problems) ADD_FAILURE() << name_mod_problem_kind(p.kind) << ": " << p.message;
    EXPECT_EQ(checked.fdata_hash, mod_hash);
    EXPECT_EQ(checked.package, maker / "0x00000abc.fdata");
    EXPECT_EQ(checked.files, 2u);
}

TEST_F(MakersMod, EachProblemIsFoundWithItsFileAndNextStep) {
    struct problem_case {
        const char* name;
        std::function<void(makers_mod&)> make;
        std::vector<std::string> kinds;  // found, in order
        std::string file;                // the first problem concerns it
    };
    const std::vector<problem_case> cases = {
        {"the installer's pattern", [](makers_mod& m) { m.description_name = "mod.json"; }, {"description_name"}, "mod.json"},
        {"more after the pattern", [](makers_mod& m) { m.description_name = "mod.zorvamod.json.txt"; }, {"description_name"},
         "mod.zorvamod.json.txt"},
        {"a name hash written as text", [](makers_mod& m) { m.description["files"][0]["name_hash"] = "0x105"; },
         {"file_metadata"}, "mod.zorvamod.json"},
        {"no file the install would change", [](makers_mod& m) { m.package = {}; },
         {"file_not_in_package", "file_not_in_package", "changes_no_file"}, "0x00000abc.fdata"},
        {"not an object", [](makers_mod& m) { m.description = json::array(); }, {"description"}, "mod.zorvamod.json"},
        {"no fdata_hash", [](makers_mod& m) { m.description.erase("fdata_hash"); }, {"package_hash"}, "mod.zorvamod.json"},
        {"fdata_hash too large", [](makers_mod& m) { m.description["fdata_hash"] = 4294967296u; }, {"package_hash"}, "mod.zorvamod.json"},
        {"no package", [](makers_mod& m) { m.write_package = false; }, {"package_missing"}, "0x00000abc.fdata"},
        {"a game package's hash", [](makers_mod& m) { m.description["fdata_hash"] = 0x2222; }, {"game_package"}, "mod.zorvamod.json"},
        {"another mod's package",
         [](makers_mod& m) { write_file(m.game / "other.zorvamod.json.disabled", m.description.dump()); },
         {"shared_package"}, "mod.zorvamod.json"},
        {"a type hash out of range",
         [](makers_mod& m) { m.description["files"][0]["tkid_hash"] = -1; }, {"file_metadata"}, "mod.zorvamod.json"},
        {"no name hash", [](makers_mod& m) { m.description["files"][1].erase("name_hash"); }, {"file_metadata"}, "mod.zorvamod.json"},
        {"listed twice", [](makers_mod& m) { m.description["files"].push_back(file_json(0x105)); }, {"file_listed_twice"}, "mod.zorvamod.json"},
        {"not in the package", [](makers_mod& m) { m.package = {0x105}; }, {"file_not_in_package"}, "0x00000abc.fdata"},
        {"not in the archive index",
         [](makers_mod& m) {
             m.description["files"].push_back(file_json(0x999));
             m.package.push_back(0x999);
         },
         {"file_not_in_archive_index"}, "mod.zorvamod.json"},
        {"another type", [](makers_mod& m) { m.description["files"][1]["tkid_hash"] = g1t; }, {"type_mismatch"}, "mod.zorvamod.json"},
        {"a damaged root.rdb", [](makers_mod& m) { write_file(m.game / "root.rdb", make_rdb({to_bytes("IDRX")})); },
         {"archive_index_unreadable"}, "root.rdb"},
        {"no root.rdx", [](makers_mod& m) { std::filesystem::remove(m.game / "root.rdx"); }, {"package_index_unreadable"}, "root.rdx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh data set and mod for each case.
        makers_mod fresh;
        c.make(fresh);
        const auto checked = fresh.check();
        std::vector<std::string> kinds;
        for (const auto& p : checked.problems) {
            kinds.emplace_back(name_mod_problem_kind(p.kind));
            EXPECT_FALSE(p.message.empty());
            EXPECT_FALSE(p.next_step.empty());
        }
        EXPECT_EQ(kinds, c.kinds);
        if (!checked.problems.empty()) {
            EXPECT_EQ(checked.problems[0].file.filename(), c.file);
        }
    }
}

TEST_F(MakersMod, APackageThatIsNoneOrCannotBeWalked) {
    const std::pair<bytes, const char*> cases[] = {
        {to_bytes("not a package at all"), "not_a_package"},
        {make_package({to_bytes("fill")}), "damaged_package"},  // no entry after the header
    };
    for (const auto& [bytes_of_package, kind] : cases) {
        SCOPED_TRACE(kind);
        write_package = false;
        write_file(maker / "0x00000abc.fdata", bytes_of_package);
        const auto checked = check();
        ASSERT_EQ(checked.problems.size(), 1u);
        EXPECT_EQ(name_mod_problem_kind(checked.problems[0].kind), kind);
        EXPECT_EQ(checked.problems[0].file, maker / "0x00000abc.fdata");
    }
}

// Several mods at once: one pass over root.rdb for all, each mod judged on
// its own; two mods of one package hash both hear of it; nothing is written.
TEST_F(MakersMod, SeveralModsAreCheckedTogetherAndNothingIsWritten) {
    check();
    json second = {{"fdata_hash", mod_hash}, {"files", {file_json(0x107)}}};
    write_file(maker / "second.zorvamod.json", second.dump());
    const auto listing = [](const std::filesystem::path& folder) {
        std::map<std::string, bytes> files;
        for (const auto& e : std::filesystem::directory_iterator(folder)) files[e.path().filename().string()] = read_file(e.path());
        return files;
    };
    const auto game_before = listing(game.path());
    const auto maker_before = listing(maker.path());
    const std::filesystem::path given[] = {maker / "mod.zorvamod.json", maker / "second.zorvamod.json"};
    const auto checked = check_mods(given, game.path());
    ASSERT_EQ(checked.size(), 2u);
    ASSERT_EQ(checked[0].problems.size(), 1u);
    EXPECT_EQ(checked[0].problems[0].kind, mod_problem_kind::shared_package);
    EXPECT_THAT(checked[0].problems[0].message, testing::HasSubstr("second.zorvamod.json"));
    std::vector<mod_problem_kind> second_kinds;
    for (const auto& p : checked[1].problems) second_kinds.push_back(p.kind);
    EXPECT_EQ(second_kinds, (std::vector{mod_problem_kind::shared_package, mod_problem_kind::file_not_in_package,
                                         mod_problem_kind::changes_no_file}));
    EXPECT_EQ(listing(game.path()), game_before);
    EXPECT_EQ(listing(maker.path()), maker_before);
}

// Copies of one mod, some given, some in the data set's folder, one given
// twice: each mod hears once that its package is shared, with how many
// others share it and the first of them; a description given twice is not
// its own sharer.
TEST_F(MakersMod, APackageManyDescriptionsShareIsToldOncePerMod) {
    check();
    const std::string text = description.dump();
    write_file(maker / "copy_1.zorvamod.json", text);
    write_file(maker / "copy_2.zorvamod.json", text);
    write_file(game / "copy_3.zorvamod.json", text);
    write_file(game / "copy_4.zorvamod.json.disabled", text);
    const std::filesystem::path given[] = {maker / "mod.zorvamod.json", maker / "copy_1.zorvamod.json",
                                           maker / "copy_2.zorvamod.json", maker / "mod.zorvamod.json"};
    const auto checked = check_mods(given, game.path());
    ASSERT_EQ(checked.size(), 4u);
    for (const auto& mod : checked) {
        SCOPED_TRACE(mod.description.string());
        ASSERT_EQ(mod.problems.size(), 1u);
        EXPECT_EQ(mod.problems[0].kind, mod_problem_kind::shared_package);
        EXPECT_THAT(mod.problems[0].message, testing::HasSubstr("and 1 more description: 5 mods would share one package file"));
    }
    EXPECT_THAT(checked[0].problems[0].message, testing::Not(testing::HasSubstr("is also the package of mod.zorvamod.json")));
    EXPECT_THAT(checked[0].problems[0].message, testing::HasSubstr("copy_3.zorvamod.json"));
}

}  // namespace

// A description renamed by a slip (Windows hides the last extension) is
// told with the name it was meant to have.
TEST_F(MakersMod, ANameWithMoreAfterThePatternSaysWhatToRenameItTo) {
    description_name = "mod.zorvamod.json (1)";
    const auto checked = check();
    ASSERT_EQ(checked.problems.size(), 1u);
    EXPECT_THAT(checked.problems[0].message, testing::HasSubstr("goes on after \".zorvamod.json\" (\" (1)\")"));
    EXPECT_THAT(checked.problems[0].next_step, testing::HasSubstr("rename it to mod.zorvamod.json"));
}
namespace {

// Which entries are damaged, told alike by check, the installer's scan and
// the entry reader: an entry of a listed name hash whose entry_size is less
// than cmp_size + 48 (a negative metadata length) is refused by all three,
// any other is taken by all three.
TEST(DamagedEntries, CheckInstallAndTheReadersAgree) {
    struct sizes_case {
        std::uint64_t entry_size, cmp_size;
        bool damaged;
        const char* note;
    };
    const std::vector<sizes_case> cases = {
        {48 + 3, 3, false, "no metadata"},
        {48 + 8 + 3, 3, false, "8 metadata bytes"},
        {48 + 2, 3, true, "one byte short of cmp_size + 48"},
        {51, 1000, true, "cmp_size far beyond entry_size (the security review's entry)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.note);
        temp_folder game;
        write_file(game / "root.rdb", make_rdb({make_game_rdb_entry(0x105, 57)}));
        write_file(game / "root.rdx", make_rdx({{0, 0x1111}}));
        bytes entry = entry_header_bytes({.entry_size = c.entry_size, .second_size = c.cmp_size, .third_size = c.cmp_size,
                                          .name_hash = 0x105, .tkid_hash = mit});
        entry.resize(static_cast<std::size_t>(std::max<std::uint64_t>(c.entry_size, 48)), 'x');
        const bytes package = make_package({entry});
        write_file(game / "0x00000abc.fdata", package);
        const json description = {{"fdata_hash", mod_hash}, {"files", {file_json(0x105)}}};
        write_file(game / "mod.zorvamod.json", description.dump());

        const std::filesystem::path given[] = {game / "mod.zorvamod.json"};
        const auto checked = check_mods(given, game.path());
        ASSERT_EQ(checked.size(), 1u);
        const bool check_refuses = std::any_of(checked[0].problems.begin(), checked[0].problems.end(),
                                               [](const mod_problem& p) { return p.kind == mod_problem_kind::damaged_package; });
        const memory_source source(package, "0x00000abc.fdata");
        bool scan_refuses = false, reader_refuses = false;
        try {
            read_fdata_for_rbd_insertion(read_decode_mod_json(game / "mod.zorvamod.json"), 1, game.path());
        } catch (const error&) {
            scan_refuses = true;
        }
        try {
            read_fdata_entry(source, 16);
        } catch (const error&) {
            reader_refuses = true;
        }
        EXPECT_EQ(check_refuses, c.damaged);
        EXPECT_EQ(scan_refuses, c.damaged);
        EXPECT_EQ(reader_refuses, c.damaged);
        bool install_refuses = false;
        try {
            install_mods(game.path());
        } catch (const error&) {
            install_refuses = true;
        }
        EXPECT_EQ(install_refuses, c.damaged);
    }
}

}  // namespace
