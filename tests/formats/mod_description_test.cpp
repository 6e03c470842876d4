// Mod descriptions: decoding of the JSON document into mod_data, values kept
// as read, and the failures, each naming the file and the key.
#include "formats/internal.hpp"
#include "test_util.hpp"

#include <zorva_mod_lib/mod_maker.hpp>

#ifndef _WIN32
#include <pthread.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>
#endif
#endif

#include <exception>
#include <functional>
#include <thread>
#include <variant>

using namespace zorva;
using zorva::detail::to_field_value;
using namespace zorva::test;
using testing::HasSubstr;

namespace {

mod_data decode(std::string_view text) { return decode_mod_json(to_bytes(text), "a.zorvamod.json"); }

}  // namespace

TEST(DecodeModJson, KeepsValuesAsRead) {
    auto mod = decode(R"({"fdata_hash": 305441741, "author": "me",
        "files": [{"name_hash": 4294967296, "tkid_hash": -3, "string_size": 18446744073709551615,
                   "f_extradata": "AAAAAA==", "r_extradata": "", "note": [1, 2]},
                  {"name_hash": "abc", "tkid_hash": true, "f_extradata": "QU JD\nRA==", "r_extradata": "AAA="}]})");
    EXPECT_EQ(mod.source, "a.zorvamod.json");
    EXPECT_EQ(*mod.fdata_hash, 305441741);
    EXPECT_EQ(mod.other, json({{"author", "me"}}));
    ASSERT_EQ(mod.files.size(), 2u);
    EXPECT_EQ(mod.files[0].name_hash->get<std::uint64_t>(), 4294967296u);
    EXPECT_EQ(mod.files[0].tkid_hash->get<std::int64_t>(), -3);
    EXPECT_EQ(mod.files[0].string_size->get<std::uint64_t>(), UINT64_MAX);
    EXPECT_EQ(mod.files[0].f_extradata, bytes(4, 0));
    EXPECT_TRUE(mod.files[0].r_extradata.empty());
    EXPECT_EQ(mod.files[0].other, json({{"note", {1, 2}}}));
    EXPECT_EQ(*mod.files[1].name_hash, "abc");
    EXPECT_EQ(*mod.files[1].tkid_hash, true);
    EXPECT_FALSE(mod.files[1].string_size.has_value());
    EXPECT_EQ(mod.files[1].f_extradata, to_bytes("ABCD"));
    EXPECT_EQ(mod.files[1].r_extradata, bytes(2, 0));
}

TEST(DecodeModJson, LaterOfTwoEqualKeysCounts) {
    auto mod = decode(R"({"fdata_hash": 1, "files": [{"name_hash": 5, "name_hash": 6, "f_extradata": "",
                          "r_extradata": "AAAAAA==", "r_extradata": ""}], "fdata_hash": 2})");
    EXPECT_EQ(*mod.fdata_hash, 2);
    EXPECT_EQ(*mod.files[0].name_hash, 6);
    EXPECT_TRUE(mod.files[0].r_extradata.empty());
}

TEST(DecodeModJson, AcceptsAnEmptyListAndNoHash) {
    auto mod = decode(R"({"files": []})");
    EXPECT_TRUE(mod.files.empty());
    EXPECT_FALSE(mod.fdata_hash.has_value());  // checked where it is used, not here
}

TEST(DecodeModJson, ReadsOtherEncodings) {
    // UTF-16LE with a mark: the text encodings are chosen by the first bytes.
    const std::string text = R"({"fdata_hash": 7, "files": []})";
    bytes raw{0xff, 0xfe};
    for (char c : text) {
        raw.push_back(static_cast<std::uint8_t>(c));
        raw.push_back(0);
    }
    EXPECT_EQ(*decode_mod_json(raw, "u.zorvamod.json").fdata_hash, 7);
}

// Descriptions in the form tools write are read without building a JSON
// document; everything else goes through the general decoding. Either way the
// values, or the message of the failure, must be the same.
TEST(DecodeModJson, TheQuickReadingGivesWhatTheGeneralOneGives) {
    struct quick_case {
        const char* text;
        bool quick;  // read without the general decoding
    };
    const quick_case cases[] = {
        {R"({"fdata_hash": 305441741, "files": [{"name_hash": 1, "tkid_hash": 2, "string_size": 3,
            "f_extradata": "AAAA", "r_extradata": "QU JD RA=="}]})", true},
        {" \r\n\t{ \"files\" : [ ] , \"fdata_hash\" : 0 } \n", true},
        {R"({"files": [{"r_extradata": "", "f_extradata": "QUJD RA==", "string_size": 18446744073709551615,
            "tkid_hash": -9223372036854775808, "name_hash": -0}, {"f_extradata": "", "r_extradata": ""}]})", true},
        {R"({"files": []})", true},
        // Left to the general decoding.
        {R"({"fdata_hash": 1, "files": [], "author": "me"})", false},
        {R"({"files": [{"name_hash": 1, "f_extradata": "", "r_extradata": "", "note": 1}]})", false},
        {R"({"fdata_hash": 1, "fdata_hash": 2, "files": []})", false},
        {R"({"files": [{"name_hash": 5, "name_hash": 6, "f_extradata": "", "r_extradata": ""}]})", false},
        {R"({"files": [{"f_extradata": "QU\nJD", "r_extradata": ""}]})", false},
        {R"({"fdata_hash": 1.5, "files": []})", false},
        {R"({"fdata_hash": 1e3, "files": []})", false},
        {R"({"fdata_hash": 18446744073709551616, "files": []})", false},
        {R"({"fdata_hash": -9223372036854775809, "files": []})", false},
        {R"({"fdata_hash": 01, "files": []})", false},
        {R"({"fdata_hash": "1", "files": []})", false},
        {R"({"fdata_hash": null, "files": []})", false},
        {R"({"files": [{"name_hash": true, "f_extradata": "", "r_extradata": ""}]})", false},
        {R"({"files": [{"f_extradata": ""}]})", false},
        {R"({"files": [{"f_extradata": "A", "r_extradata": ""}]})", false},
        {R"({"files": [{"f_extradata": "AAAA", "r_extradata": "é"}]})", false},
        {R"({"files": [1]})", false},
        {R"({"files": {}})", false},
        {R"({"fdata_hash": 1})", false},
        {R"({"files": [],})", false},
        {R"({"files": []} x)", false},
        {R"([{"files": []}])", false},
        {"", false},
    };
    const auto outcome = [](const std::function<mod_data()>& decode) -> std::variant<mod_data, std::string> {
        try {
            return decode();
        } catch (const error& e) {
            return std::string(e.what());
        }
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        mod_data quick;
        EXPECT_EQ(detail::decode_plain_mod_json(c.text, quick), c.quick);
        const auto got = outcome([&] { return decode(c.text); });
        const auto general = outcome([&] { return detail::decode_mod_json_document(c.text, "a.zorvamod.json"); });
        ASSERT_EQ(got.index(), general.index());
        if (got.index() == 1) {
            EXPECT_EQ(std::get<1>(got), std::get<1>(general));
            continue;
        }
        const auto& a = std::get<0>(got);
        const auto& b = std::get<0>(general);
        EXPECT_EQ(a.source, b.source);
        EXPECT_EQ(a.fdata_hash, b.fdata_hash);
        EXPECT_EQ(a.other, b.other);
        ASSERT_EQ(a.files.size(), b.files.size());
        for (std::size_t i = 0; i < a.files.size(); ++i) {
            for (const auto field : {&file_metadata::name_hash, &file_metadata::tkid_hash, &file_metadata::string_size}) {
                ASSERT_EQ((a.files[i].*field).has_value(), (b.files[i].*field).has_value());
                if ((a.files[i].*field).has_value()) {
                    // The same value of the same kind (the JSON model compares numbers across kinds).
                    EXPECT_EQ(*(a.files[i].*field), *(b.files[i].*field));
                    EXPECT_EQ((a.files[i].*field)->type(), (b.files[i].*field)->type());
                }
            }
            EXPECT_EQ(a.files[i].f_extradata, b.files[i].f_extradata);
            EXPECT_EQ(a.files[i].r_extradata, b.files[i].r_extradata);
            EXPECT_EQ(a.files[i].other, b.files[i].other);
        }
        if (a.fdata_hash) {
            EXPECT_EQ(a.fdata_hash->type(), b.fdata_hash->type());
        }
    }
}

TEST(DecodeModJson, FailuresNameTheFileAndTheKey) {
    struct row {
        const char* why;
        const char* text;
        const char* message;
    };
    const row rows[] = {
        {"not JSON", R"({"files": [)", "a.zorvamod.json: not valid JSON"},
        {"not an object", R"([1, 2])", "a.zorvamod.json: the document is not a JSON object"},
        {"no files", R"({"fdata_hash": 1})", "a.zorvamod.json: \"files\": missing"},
        {"files an empty object", R"({"files": {}})", "\"files\": expected an array of objects, found object"},
        {"files an empty string", R"({"files": ""})", "\"files\": expected an array of objects, found string"},
        {"element not an object", R"({"files": [{"f_extradata": "", "r_extradata": ""}, 3]})",
         "a.zorvamod.json: files[1]: expected an object, found number"},
        {"f_extradata missing", R"({"files": [{"r_extradata": ""}]})", "a.zorvamod.json: files[0].f_extradata: missing"},
        {"r_extradata not a string", R"({"files": [{"f_extradata": "", "r_extradata": 5}]})",
         "files[0].r_extradata: expected a Base64 string, found 5"},
        {"Base64 ends inside a group", R"({"files": [{"f_extradata": "AAA", "r_extradata": ""}]})",
         "a.zorvamod.json: files[0].f_extradata: Base64"},
        {"integer above 2^64-1", R"({"fdata_hash": 18446744073709551616, "files": []})",
         "a.zorvamod.json: fdata_hash: the integer 18446744073709551616 is outside -2^63 to 2^64-1"},
        {"integer below -2^63", R"({"files": [{"tkid_hash": -9223372036854775809, "f_extradata": "", "r_extradata": ""}]})",
         "a.zorvamod.json: files[0].tkid_hash: the integer -9223372036854775809 is outside"},
        {"invalid UTF-8", "{\"files\": [], \"x\": \"\xc3\x28\"}", "a.zorvamod.json: text is not valid UTF-8"},
    };
    for (const auto& r : rows) EXPECT_THAT(error_of([&] { decode(r.text); }), HasSubstr(r.message)) << r.why;
}

// A document that is not JSON is named by file, line and column, with what
// the parser expected, in words of its own (no parser-internal prefix).
TEST(DecodeModJson, MalformedJsonGivesLineColumnAndWhatWasExpected) {
    struct row {
        const char* why;
        std::string text;
        const char* position;  // "line L, column C" of the character where the parser stopped
        const char* expected;  // part of what the parser expected or found
    };
    const row rows[] = {
        {"cut short", "{\"files\": [", "line 1, column 12", "unexpected end of input"},
        {"a key without quotes", "{\n  files: []}", "line 2, column 4", "expected string literal"},  // at "fi"
        {"a missing comma on the third line", "{\"files\": [],\n\"a\": 1\n\"b\": 2}", "line 3, column 3",
         "expected '}'"},  // after the string "b"
        {"a column counted in characters", "{\"\u00e9\u00e9\": x}", "line 1, column 8", "invalid literal"},
        {"text after the document", "{\"files\": []} x", "line 1, column 15", "expected end of input"},
        {"a NUL after the document", std::string("{\"files\": []}\n\0garbage", 22), "line 2, column 1", "NUL"},
        {"a NUL and nothing else after it", std::string("{\"files\": []}\0", 14), "line 1, column 14", "NUL"},
    };
    for (const auto& r : rows) {
        const auto message = error_of([&] { decode(r.text); });
        EXPECT_THAT(message, HasSubstr(std::string("a.zorvamod.json: not valid JSON at ") + r.position)) << r.why;
        EXPECT_THAT(message, HasSubstr(r.expected)) << r.why;
        EXPECT_THAT(message, testing::Not(HasSubstr("json.exception"))) << r.why;
        EXPECT_THAT(message, testing::Not(HasSubstr("parse_error"))) << r.why;
    }
}

// Numbers beyond the range of a double: kept as their text under a key the
// system does not read; under one it reads, a number that is no integer,
// which fails only where the value is used.
TEST(DecodeModJson, NumbersBeyondADoubleFailOnlyWhereUsed) {
    const auto mod = decode(R"({"note": 1e400, "fdata_hash": 3, "list": [-2E+999, 1.5, "1e400"],
        "files": [{"name_hash": 1, "f_extradata": "", "r_extradata": "", "weight": 123e456}]})");
    EXPECT_EQ(mod.other["note"], "1e400");
    EXPECT_EQ(mod.other["list"], json({"-2E+999", 1.5, "1e400"}));
    EXPECT_EQ(*mod.fdata_hash, 3);  // the numbers after it are read as they stand
    EXPECT_EQ(mod.files.at(0).other["weight"], "123e456");

    // Unused: an earlier duplicate of a key (the later value counts), and the
    // fields of an element that are never built from.
    const auto twice = decode(R"({"fdata_hash": 1e400, "fdata_hash": 7, "files": [
        {"name_hash": 1e309, "tkid_hash": 9e999, "string_size": -1e999, "f_extradata": 1e400, "f_extradata": "",
         "r_extradata": ""}]})");
    EXPECT_EQ(to_field_value(twice.fdata_hash, 0xffffffffu, "k"), 7u);
    EXPECT_FALSE(detail::integer_within(*twice.files.at(0).name_hash, 0xffffffffu));  // matches no entry

    // Used: each fails where it is read, naming the key.
    const auto hash = decode(R"({"fdata_hash": 1e400, "files": []})");
    EXPECT_EQ(error_of([&] { to_field_value(hash.fdata_hash, 0xffffffffu, "a.zorvamod.json: fdata_hash"); }),
              "a.zorvamod.json: fdata_hash: a number beyond the range of a double is outside 0 to 4294967295");
    const auto file = decode(R"({"files": [{"name_hash": 1, "tkid_hash": 9e999, "string_size": 1, "f_extradata": "",
        "r_extradata": ""}]})");
    EXPECT_THAT(error_of([&] { create_rdb_idrk(1, file.files.at(0), 1, 16); }),
                HasSubstr("tkid_hash: a number beyond the range of a double is outside 0 to 4294967295"));
    struct row {
        const char* why;
        const char* text;
        const char* message;
    };
    const row rows[] = {
        {"files", R"({"files": 1e400})", "a.zorvamod.json: \"files\": expected an array of objects, found number"},
        {"r_extradata", R"({"files": [{"f_extradata": "", "r_extradata": -1e400}]})",
         "files[0].r_extradata: expected a Base64 string, found a negative number beyond the range of a double"},
    };
    for (const auto& r : rows) EXPECT_THAT(error_of([&] { decode(r.text); }), HasSubstr(r.message)) << r.why;
}

// U+FEFF is a byte order mark only as the first character; a second one is
// not JSON whitespace.
TEST(DecodeModJson, RefusesASecondByteOrderMark) {
    const std::string json_text = R"({"files": []})";
    EXPECT_NO_THROW(decode("\xef\xbb\xbf" + json_text));
    bytes utf16{0xff, 0xfe, 0xff, 0xfe};  // UTF-16LE: the mark, then U+FEFF again
    for (char c : json_text) {
        utf16.push_back(static_cast<std::uint8_t>(c));
        utf16.push_back(0);
    }
    const std::string message = "a.zorvamod.json: not valid JSON at line 1, column 1: a second byte order mark (U+FEFF)";
    EXPECT_THAT(error_of([&] { decode("\xef\xbb\xbf\xef\xbb\xbf" + json_text); }), HasSubstr(message));
    EXPECT_THAT(error_of([&] { decode_mod_json(utf16, "a.zorvamod.json"); }), HasSubstr(message));
}

// A description larger than the limit is refused before it is read: a sparse
// file of the limit plus one byte takes no memory and no disk.
TEST(ReadDecodeModJson, RefusesADescriptionAboveTheSizeLimitUnread) {
    temp_folder dir;
    const auto path = dir / "big.zorvamod.json";
    write_file(path, R"({"files": []})");
    std::filesystem::resize_file(path, max_mod_json_size + 1);
    const auto message = error_of([&] { read_decode_mod_json(path); });
    EXPECT_THAT(message, HasSubstr("big.zorvamod.json: 67108865 bytes, more than a description may have (64 MiB)"));
    std::filesystem::resize_file(path, max_mod_json_size);  // at the limit it is read (and is no JSON: NULs follow)
    EXPECT_THAT(error_of([&] { read_decode_mod_json(path); }), HasSubstr("not valid JSON"));
}

#ifndef _WIN32
// A FIFO under a description's name is refused at once, naming it: opening it
// to read would wait for a writer for ever.
TEST(ReadDecodeModJson, RefusesAFifoWithoutWaiting) {
    temp_folder dir;
    const auto path = dir / "pipe.zorvamod.json";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_THAT(error_of([&] { read_decode_mod_json(path); }), HasSubstr("pipe.zorvamod.json: not a regular file"));
}
#endif

#if defined(__linux__)
// A description under a name that holds a pipe or a device, itself or
// through a symbolic link, is refused without being opened: opening a pipe
// waits for a writer, and opening a device can act on it. An inotify watch
// on the pipe sees every open of it; the test's own open shows the watch
// works.
TEST(ReadDecodeModJson, RefusesAPipeOrDeviceBehindALinkUnopened) {
    temp_folder dir;
    const auto pipe = dir / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    std::filesystem::create_symlink(pipe, dir / "to_pipe.zorvamod.json");
    std::filesystem::create_symlink("/dev/zero", dir / "to_zero.zorvamod.json");
    std::filesystem::create_symlink(dir / "to_pipe.zorvamod.json", dir / "to_link.zorvamod.json");
    // The pipe itself under a description's name (a second name of it).
    ASSERT_EQ(::link(pipe.c_str(), (dir / "pipe.zorvamod.json").c_str()), 0);

    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, pipe.c_str(), IN_OPEN), 0);
    const auto opens_seen = [&] {
        int seen = 0;
        alignas(inotify_event) char events[4096];
        for (ssize_t n; (n = ::read(watch, events, sizeof events)) > 0;)
            for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(sizeof(inotify_event)) +
                                             reinterpret_cast<const inotify_event*>(events + at)->len)
                ++seen;
        return seen;
    };

    const char* names[] = {"to_pipe.zorvamod.json", "to_zero.zorvamod.json", "to_link.zorvamod.json",
                           "pipe.zorvamod.json"};
    for (const char* name : names) {
        EXPECT_THAT(error_of([&] { read_decode_mod_json(dir / name); }),
                    HasSubstr(std::string(name) + ": not a regular file"))
            << name;
        EXPECT_EQ(opens_seen(), 0) << name << ": the pipe was opened";
    }
    const int opened = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(opened, 0);
    ::close(opened);
    EXPECT_EQ(opens_seen(), 1);
    ::close(watch);
}

// A link to a regular file is read, as the file it leads to.
TEST(ReadDecodeModJson, ReadsALinkToAFile) {
    temp_folder dir;
    write_file(dir / "kept.json", R"({"fdata_hash": 5, "files": []})");
    std::filesystem::create_symlink(dir / "kept.json", dir / "m.zorvamod.json");
    EXPECT_EQ(*read_decode_mod_json(dir / "m.zorvamod.json").fdata_hash, 5);
    std::filesystem::create_symlink(dir / "gone.json", dir / "dangling.zorvamod.json");
    EXPECT_THAT(error_of([&] { read_decode_mod_json(dir / "dangling.zorvamod.json"); }),
                HasSubstr("dangling.zorvamod.json: cannot open"));
}
#endif

TEST(ReadDecodeModJson, ReadsAFileAndRefusesAFolder) {
    temp_folder dir;
    write_file(dir / "m.zorvamod.json", R"({"fdata_hash": 3, "files": []})");
    EXPECT_EQ(*read_decode_mod_json(dir / "m.zorvamod.json").fdata_hash, 3);
    std::filesystem::create_directory(dir / "d.zorvamod.json");
    EXPECT_THAT(error_of([&] { read_decode_mod_json(dir / "d.zorvamod.json"); }), HasSubstr("d.zorvamod.json"));
    EXPECT_THAT(error_of([&] { read_decode_mod_json(dir / "none.zorvamod.json"); }), HasSubstr("cannot open"));
}

TEST(ToFieldValue, ChecksPresenceTypeAndRange) {
    EXPECT_EQ(to_field_value(json(4294967295u), 0xffffffffu, "k"), 4294967295u);
    EXPECT_EQ(to_field_value(json(UINT64_MAX), UINT64_MAX, "k"), UINT64_MAX);
    EXPECT_THAT(error_of([] { to_field_value(std::nullopt, 1, "f: key"); }), HasSubstr("f: key: missing"));
    EXPECT_THAT(error_of([] { to_field_value(json(false), 1, "k"); }), HasSubstr("expected an integer, found false"));
    EXPECT_THAT(error_of([] { to_field_value(json(1.0), 1, "k"); }), HasSubstr("expected an integer"));
    EXPECT_THAT(error_of([] { to_field_value(json("1"), 1, "k"); }), HasSubstr("expected an integer"));
    EXPECT_THAT(error_of([] { to_field_value(json(-1), 1, "k"); }), HasSubstr("-1 is outside 0 to 1"));
    EXPECT_THAT(error_of([] { to_field_value(json(2), 1, "k"); }), HasSubstr("2 is outside 0 to 1"));
}

TEST(ListModJsonFiles, MatchesThePattern) {
    temp_folder dir;
    struct row {
        const char* name;
        bool listed;
    };
    const row rows[] = {
        {"a.zorvamod.json", true},
        {"x.y.zorvamod.json", true},
        {".hidden.zorvamod.json", false},  // names that begin with "." never match
        {"a.zorvamod.json.bak", false},
        {"a.zorvamod.jsonx", false},
        {"zorvamod.json", false},
#ifdef _WIN32
        {"B.ZorvaMod.JSON", true},  // letter case is ignored on Windows
#else
        {"B.ZorvaMod.JSON", false},  // and exact elsewhere
#endif
    };
    std::vector<std::string> expected;
    for (const auto& r : rows) {
        write_file(dir / r.name, "{}");
        if (r.listed) expected.push_back(r.name);
    }
    std::vector<std::string> found;
    for (const auto& p : list_mod_json_files(dir.path())) found.push_back(p.filename().string());
    std::sort(found.begin(), found.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected);
}

// ---------------------------------------------------------------------------
// Descriptions that crashed the library, found by the fuzz target
// mod_json_fuzz, kept so that the faults stay fixed.
//
// A value nested deeper than the stack allows, in a field whose error message
// quotes the value: quoting it wrote it out recursively, one stack frame per
// level, and the process died of a stack overflow instead of failing with a
// message. Each case runs on a thread with a 1 MiB stack, so that the fault
// would show the same way in every build and on every system.
namespace {

// Levels of nesting: far more than a 1 MiB stack holds frames of a recursive writer.
constexpr std::size_t depth = 20000;

// The input: `before`, then `open` repeated `depth` times, then `close` as often, then `after`.
bytes nested(std::string_view before, std::string_view open, std::string_view close, std::string_view after) {
    std::string text(before);
    for (std::size_t i = 0; i < depth; ++i) text += open;
    for (std::size_t i = 0; i < depth; ++i) text += close;
    text += after;
    return to_bytes(text);
}

// Runs `body` on a thread with a 1 MiB stack and passes on what it throws.
void on_small_stack(const std::function<void()>& body) {
    std::exception_ptr thrown;
    auto run = [&] {
        try {
            body();
        } catch (...) {
            thrown = std::current_exception();
        }
    };
#ifndef _WIN32
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, std::size_t{1} << 20), 0);
    pthread_t thread;
    auto start = [](void* f) -> void* {
        (*static_cast<decltype(run)*>(f))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attributes, start, &run), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
#else
    std::thread(run).join();  // the default stack of a thread there: 1 to 2 MiB
#endif
    if (thrown) std::rethrow_exception(thrown);
}

// Nesting beyond the depth limit is refused as it opens, in whichever key it
// stands, before the document is built further (and before a message could
// quote the value).
TEST(DescriptionRegression, DeeplyNestedValuesFailWithAMessage) {
    struct row {
        const char* why;
        bytes input;
    };
    const row rows[] = {
        {"fdata_hash", nested(R"({"files":[],"fdata_hash":)", "[", "]", "}")},
        {"f_extradata", nested(R"({"fdata_hash":1,"files":[{"f_extradata":)", R"({"a":[)", "]}", R"(,"r_extradata":""}]})")},
        {"name_hash",
         nested(R"({"fdata_hash":1,"files":[{"f_extradata":"","r_extradata":"","tkid_hash":1,"string_size":1,"name_hash":)",
                "[", "]", "}]}")},
        {"a key of no meaning", nested(R"({"fdata_hash":1,"files":[],"x":)", "[", "]", "}")},
    };
    for (const auto& r : rows) {
        std::string message;
        ASSERT_NO_FATAL_FAILURE(on_small_stack([&] {
            try {
                decode_mod_json(r.input, "d.zorvamod.json");
            } catch (const error& e) {
                message = e.what();
            }
        })) << r.why;
        EXPECT_EQ(message, "d.zorvamod.json: arrays and objects nested more than 64 levels deep (a description needs "
                           "3): it is not read")
            << r.why;
    }
}

// The limit itself: 64 levels are read, 65 are not.
TEST(DecodeModJson, DepthLimit) {
    const auto at_depth = [](std::size_t levels) {  // the document object is the first level
        return std::string(R"({"files": [], "x": )") + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
    };
    EXPECT_NO_THROW(decode(at_depth(max_mod_json_depth)));
    EXPECT_THAT(error_of([&] { decode(at_depth(max_mod_json_depth + 1)); }), HasSubstr("nested more than 64 levels deep"));
}

// Values of ordinary depth are still quoted in full in messages, long ones cut.
TEST(DescriptionRegression, ShallowValuesAreQuoted) {
    EXPECT_EQ(error_of([] { to_field_value(json::parse("[[1]]"), 1, "k"); }), "k: expected an integer, found [[1]]");
    const std::string long_text(300, 'x');
    const auto message = error_of([&] { to_field_value(json(long_text), 1, "k"); });
    EXPECT_EQ(message, "k: expected an integer, found \"" + std::string(199, 'x') + "...");
}

}  // namespace

// ---------------------------------------------------------------------------
// A description written from integers: the text tools write, read back to the
// same values.

TEST(EncodeModJson, WritesTheToolsTextAndReadsBack) {
    const std::vector<mod_file> files = {{0x1234, 0xabcd, 12, {1, 2}, {}}, {7, 8, 9, {}, {0xff}}};
    const std::string text = encode_mod_json(0x7e570001, files);
    EXPECT_EQ(text,
              "{\n"
              "  \"fdata_hash\": 2119630849,\n"
              "  \"files\": [\n"
              "    {\n"
              "      \"name_hash\": 4660,\n"
              "      \"tkid_hash\": 43981,\n"
              "      \"string_size\": 12,\n"
              "      \"f_extradata\": \"AQI=\",\n"
              "      \"r_extradata\": \"\"\n"
              "    },\n"
              "    {\n"
              "      \"name_hash\": 7,\n"
              "      \"tkid_hash\": 8,\n"
              "      \"string_size\": 9,\n"
              "      \"f_extradata\": \"\",\n"
              "      \"r_extradata\": \"/w==\"\n"
              "    }\n"
              "  ]\n"
              "}\n");
    const mod_data mod = decode_mod_json(bytes(text.begin(), text.end()), "m.zorvamod.json");
    EXPECT_EQ(*mod.fdata_hash, 0x7e570001u);
    ASSERT_EQ(mod.files.size(), 2u);
    EXPECT_EQ(*mod.files[0].name_hash, 0x1234u);
    EXPECT_EQ(mod.files[0].f_extradata, (bytes{1, 2}));
    EXPECT_EQ(mod.files[1].r_extradata, (bytes{0xff}));
    EXPECT_EQ(*mod.files[1].string_size, 9u);
}
