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
using namespace std::string_literals;

namespace {

mod_data decode(std::string_view text) { return decode_mod_json(to_bytes(text), "a.zorvamod.json"); }

// `levels` objects, each but the innermost holding the next under "k", with a
// key given twice in each.
std::string nested_objects(std::size_t levels) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += R"({"k": 1, "k": )";
    text += "0";
    for (std::size_t i = 0; i < levels; ++i) text += "}";
    return text;
}

}  // namespace

TEST(DecodeModJson, KeepsValuesAsRead) {
    auto mod = decode(R"({"fdata_hash": 305441741, "author": "me",
        "files": [{"name_hash": 4294967296, "tkid_hash": -3, "string_size": 18446744073709551615,
                   "f_extradata": "AAAAAA==", "r_extradata": "", "note": [1, 2]},
                  {"name_hash": "abc", "tkid_hash": true, "f_extradata": "QU JD\nRA==", "r_extradata": "AAA="}]})");
    EXPECT_EQ(mod.source, "a.zorvamod.json");
    EXPECT_EQ(*mod.fdata_hash, 305441741);
    ASSERT_EQ(mod.files.size(), 2u);
    EXPECT_EQ(mod.files[0].name_hash->unsigned_value(), 4294967296u);
    EXPECT_EQ(mod.files[0].tkid_hash->negative_value(), -3);
    EXPECT_EQ(mod.files[0].string_size->unsigned_value(), UINT64_MAX);
    EXPECT_EQ(mod.files[0].f_extradata, bytes(4, 0));
    EXPECT_TRUE(mod.files[0].r_extradata.empty());
    EXPECT_EQ(*mod.files[1].name_hash, listed_value::of_string("abc"));
    EXPECT_EQ(mod.files[1].name_hash->string_value(), "abc");
    EXPECT_EQ(mod.files[1].tkid_hash->boolean_value(), true);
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

// What a read keeps, in one line: each kept value by its kind and text ("-"
// when absent), the extra data in hex; or "ERROR " and the message.
std::string hex(const bytes& data) {
    std::string text;
    char digits[3];
    for (const auto byte : data) {
        std::snprintf(digits, sizeof digits, "%02x", byte);
        text += digits;
    }
    return text;
}

std::string field(const std::optional<listed_value>& value) {
    return value ? std::string(value->type_name()) + ":" + value->text() : "-";
}

std::string summary(const std::function<mod_data()>& read) {
    try {
        const mod_data mod = read();
        std::string line = "fdata_hash=" + field(mod.fdata_hash) + " files=[";
        for (const auto& f : mod.files)
            line += "{" + field(f.name_hash) + " " + field(f.tkid_hash) + " " + field(f.string_size) +
                    " f=" + hex(f.f_extradata) + " r=" + hex(f.r_extradata) + "}";
        return line + "]";
    } catch (const error& e) {
        return std::string("ERROR ") + e.what();
    }
}

// Every form of description, the tools' plain one and any other, goes through
// the one reader, which keeps the five keys of each element and "fdata_hash"
// and passes over everything else as it is read: values, and the message of
// a failure, as the document model read them.
TEST(DecodeModJson, ReadsEveryFormOfDescription) {
    struct read_case {
        const char* text;
        const char* read;  // summary()
    };
    const read_case cases[] = {
        // The form tools write.
        {R"({"fdata_hash": 305441741, "files": [{"name_hash": 1, "tkid_hash": 2, "string_size": 3,
            "f_extradata": "AAAA", "r_extradata": "QU JD RA=="}]})",
         "fdata_hash=number:305441741 files=[{number:1 number:2 number:3 f=000000 r=41424344}]"},
        {" \r\n\t{ \"files\" : [ ] , \"fdata_hash\" : 0 } \n", "fdata_hash=number:0 files=[]"},
        {R"({"files": [{"r_extradata": "", "f_extradata": "QUJD RA==", "string_size": 18446744073709551615,
            "tkid_hash": -9223372036854775808, "name_hash": -0}, {"f_extradata": "", "r_extradata": ""}]})",
         "fdata_hash=- files=[{number:0 number:-9223372036854775808 number:18446744073709551615 f=41424344 r=}{- - - f= r=}]"},
        {R"({"files": []})", "fdata_hash=- files=[]"},
        // Other keys, keys given twice, other kinds of value.
        {R"({"fdata_hash": 1, "files": [], "author": "me"})", "fdata_hash=number:1 files=[]"},
        {R"({"files": [{"name_hash": 1, "f_extradata": "", "r_extradata": "", "note": 1}]})",
         "fdata_hash=- files=[{number:1 - - f= r=}]"},
        {R"({"fdata_hash": 1, "fdata_hash": 2, "files": []})", "fdata_hash=number:2 files=[]"},
        {R"({"files": [{"name_hash": 5, "name_hash": 6, "f_extradata": "", "r_extradata": ""}]})",
         "fdata_hash=- files=[{number:6 - - f= r=}]"},
        {R"({"files": [{"f_extradata": "QU\nJD", "r_extradata": ""}]})", "fdata_hash=- files=[{- - - f=414243 r=}]"},
        {R"({"fdata_hash": 1.5, "files": []})", "fdata_hash=number:1.5 files=[]"},
        {R"({"fdata_hash": 1e3, "files": []})", "fdata_hash=number:1000.0 files=[]"},
        {R"({"fdata_hash": "1", "files": []})", "fdata_hash=string:\"1\" files=[]"},
        {R"({"fdata_hash": null, "files": []})", "fdata_hash=null:null files=[]"},
        {R"({"files": [{"name_hash": true, "f_extradata": "", "r_extradata": ""}]})",
         "fdata_hash=- files=[{boolean:true - - f= r=}]"},
        // Keys given twice inside objects that are passed over, and keys of
        // this system's names where it does not read them.
        {R"({"files": [], "x": {"a": 1, "a": {"b": [1, 2]}, "files": 3}, "fdata_hash": 4})", "fdata_hash=number:4 files=[]"},
        {R"({"files": [{"f_extradata": "", "r_extradata": "", "note": {"r_extradata": 5, "r_extradata": [{}]}}]})",
         "fdata_hash=- files=[{- - - f= r=}]"},
        // "files" given twice: the later counts, also with what the earlier lacks.
        {R"({"files": [1], "files": [{"f_extradata": "", "r_extradata": "", "name_hash": 9}]})",
         "fdata_hash=- files=[{number:9 - - f= r=}]"},
        {R"({"files": [{"f_extradata": "", "r_extradata": ""}], "files": [{"r_extradata": ""}]})",
         "ERROR a.zorvamod.json: files[0].f_extradata: missing"},
        // Arrays and objects under a kept key: their kind, and their text for messages.
        {R"({"files": [{"f_extradata": "", "r_extradata": "", "name_hash": [1, {"b": "x", "a": null}], "tkid_hash": {"k": [true, 1.5]}}]})",
         "fdata_hash=- files=[{array:[1,{\"b\":\"x\",\"a\":null}] object:{\"k\":[true,1.5]} - f= r=}]"},
        {R"({"files": [{"f_extradata": "", "r_extradata": "", "string_size": [[]]}], "x": [{"y": [1, 2, 3]}, {}]})",
         "fdata_hash=- files=[{- - array:[[]] f= r=}]"},
        // Failures.
        {R"({"fdata_hash": 18446744073709551616, "files": []})",
         "ERROR a.zorvamod.json: fdata_hash: the integer 18446744073709551616 is outside -2^63 to 2^64-1"},
        {R"({"fdata_hash": -9223372036854775809, "files": []})",
         "ERROR a.zorvamod.json: fdata_hash: the integer -9223372036854775809 is outside -2^63 to 2^64-1"},
        {R"({"files": [], "x": [0, {"y": -9223372036854775809}]})",
         "ERROR a.zorvamod.json: x[1].y: the integer -9223372036854775809 is outside -2^63 to 2^64-1"},
        {R"({"fdata_hash": 01, "files": []})",
         "ERROR a.zorvamod.json: not valid JSON at line 1, column 17: while parsing object - unexpected number literal; expected '}'"},
        {R"({"files": [{"f_extradata": ""}]})", "ERROR a.zorvamod.json: files[0].r_extradata: missing"},
        {R"({"files": [{"f_extradata": "A", "r_extradata": ""}]})",
         "ERROR a.zorvamod.json: files[0].f_extradata: Base64: text ends inside a group of four (1 letter left over)"},
        {R"({"files": [{"f_extradata": "AAAA", "r_extradata": "é"}]})",
         "ERROR a.zorvamod.json: files[0].r_extradata: Base64: character outside ASCII at position 0"},
        {R"({"fdata_hash": "0x1234abcd", "files": [{"f_extradata": [1], "r_extradata": ""}]})",
         "ERROR a.zorvamod.json: files[0].f_extradata: expected a Base64 string, found [1]"},
        {R"({"files": [{"f_extradata": "", "r_extradata": {"a": "b"}}]})",
         "ERROR a.zorvamod.json: files[0].r_extradata: expected a Base64 string, found {\"a\":\"b\"}"},
        {R"({"files": [{"f_extradata": "", "r_extradata": null}]})",
         "ERROR a.zorvamod.json: files[0].r_extradata: expected a Base64 string, found null"},
        {R"({"files": [1]})", "ERROR a.zorvamod.json: files[0]: expected an object, found number"},
        {R"({"files": [{"f_extradata": "", "r_extradata": ""}, [1]]})",
         "ERROR a.zorvamod.json: files[1]: expected an object, found array"},
        {R"({"files": [{"f_extradata": "", "r_extradata": ""}, "s"]})",
         "ERROR a.zorvamod.json: files[1]: expected an object, found string"},
        {R"({"files": {}})", "ERROR a.zorvamod.json: \"files\": expected an array of objects, found object"},
        {R"({"files": null})", "ERROR a.zorvamod.json: \"files\": expected an array of objects, found null"},
        {R"({"files": 5})", "ERROR a.zorvamod.json: \"files\": expected an array of objects, found number"},
        {R"({"fdata_hash": 1})", "ERROR a.zorvamod.json: \"files\": missing"},
        {R"([{"files": []}])", "ERROR a.zorvamod.json: the document is not a JSON object"},
        {"7", "ERROR a.zorvamod.json: the document is not a JSON object"},
        {R"("text")", "ERROR a.zorvamod.json: the document is not a JSON object"},
        // Malformed JSON, also under a key this system does not read.
        {R"({"files": [],})",
         "ERROR a.zorvamod.json: not valid JSON at line 1, column 14: while parsing object key - unexpected '}'; expected string literal"},
        {R"({"files": []} x)",
         "ERROR a.zorvamod.json: not valid JSON at line 1, column 15: while parsing value - invalid literal; last read: '\"files\": []} x'; expected end of input"},
        {"", "ERROR a.zorvamod.json: not valid JSON at line 1, column 1: while parsing value - unexpected end of input; expected '[', '{', or a literal"},
        {R"({"files": [], "x": [1, 2,]})",
         "ERROR a.zorvamod.json: not valid JSON at line 1, column 26: while parsing value - unexpected ']'; expected '[', '{', or a literal"},
        {R"({"files": [{"f_extradata": "", "r_extradata": "", "note": tru}]})",
         "ERROR a.zorvamod.json: not valid JSON at line 1, column 62: while parsing value - invalid literal; last read: '\"note\": tru}'"},
        {R"({"files": [{"f_extradata": "", "r_extradata": "", "note": "\x"}]})",
         "ERROR a.zorvamod.json: not valid JSON at line 1, column 61: while parsing value - invalid string: forbidden character after backslash; last read: '\"\\x'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(summary([&] { return decode(c.text); }), c.read);
        // The reader of the parser's events alone, and the reading of the
        // tools' plain form where it takes the text.
        EXPECT_EQ(summary([&] { return detail::decode_mod_json_events(c.text, "a.zorvamod.json"); }), c.read);
        mod_data plain;
        plain.source = "a.zorvamod.json";
        if (detail::decode_plain_mod_json(c.text, plain)) {
            EXPECT_EQ(summary([&] { return plain; }), c.read);
        }
    }
    // The plain reading takes the tools' form with any other keys beside it,
    // and leaves the rest to the events.
    for (const char* text : {cases[0].text, R"({"fdata_hash": 1, "files": [], "author": "me"})"}) {
        mod_data plain;
        EXPECT_TRUE(detail::decode_plain_mod_json(text, plain)) << text;
    }
    mod_data plain;
    EXPECT_FALSE(detail::decode_plain_mod_json(R"({"files": [{"f_extradata": "\u0041AAA", "r_extradata": ""}]})", plain));
}

// The parser quotes what it read since its last string or number, which
// after a run of brackets and commas is most of the file: a broken
// description of megabytes must not print a message of megabytes. The end is
// kept, where the fault is, and what was expected after it.
TEST(DecodeModJson, AFaultAfterALongRunOfStructureIsToldBriefly) {
    struct long_case {
        const char* why;
        std::string text;
        std::string ends;  // how the message ends
    };
    std::string brackets;
    for (int i = 0; i < 100000; ++i) brackets += "{},";
    std::string accents;
    for (int i = 0; i < 300; ++i) accents += "\xc3\xa9";
    const long_case cases[] = {
        {"a literal after 100,000 empty objects", R"({"files": [], "x": [)" + brackets + "tru]}", "{},{},tru]'"},
        {"what was expected stays", R"({"files": []})" + std::string(100000, ' ') + "x", "     x'; expected end of input"},
        {"cut between characters, never inside one",
         R"({"files": [], "x": ")" + accents + "\x01\"}", "<U+0001>'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        try {
            (void)decode(c.text);
            ADD_FAILURE() << "decoded";
        } catch (const error& e) {
            EXPECT_THAT(e.message(), HasSubstr("; last read: '..."));
            EXPECT_TRUE(e.message().ends_with(c.ends)) << e.message();
            EXPECT_LT(e.message().size(), 400u) << e.message();
            EXPECT_THAT(e.message(), testing::Not(HasSubstr("\\x")));  // no character cut into bytes
        }
    }
}

// Texts in the tools' form with other keys beside the kept ones, at the top
// and in an element. The plain reading checks what those keys hold and
// passes over it; the values are the ones the parser's events give.
namespace {

constexpr const char* tools_file =
    R"({"name_hash": 1, "tkid_hash": 2, "string_size": 3, "f_extradata": "AAAA", "r_extradata": ""})";
constexpr const char* tools_summary = "fdata_hash=number:7 files=[{number:1 number:2 number:3 f=000000 r=}]";

// The tools' form with `member` ("key": value) in the document.
std::string in_document(std::string_view member) {
    return std::string(R"({"fdata_hash": 7, )") + std::string(member) + R"(, "files": [)" + tools_file + "]}";
}

// The tools' form with `member` in its element.
std::string in_element(std::string_view member) {
    std::string file = tools_file;
    file.insert(1, std::string(member) + ", ");
    return std::string(R"({"fdata_hash": 7, "files": [)") + file + "]}";
}

// Arrays and objects, `levels` of them, each inside the one before, the
// objects under "k": [{"k": [{"k": ... 0 ...}]}].
std::string nested_value(std::size_t levels) {
    std::string open, close;
    for (std::size_t i = 0; i < levels; ++i) {
        open += i % 2 == 0 ? "[" : R"({"k": )";
        close.insert(0, i % 2 == 0 ? "]" : "}");
    }
    return open + "0" + close;
}

std::string repeated(std::string_view piece, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += piece;
    return text;
}

struct plain_case {
    const char* why;
    std::string text;
    std::string read;  // summary() of the events, and of the plain reading where it takes the text
};

// What the plain reading gave, or "NOT TAKEN".
std::string plain_summary(const std::string& text) {
    mod_data plain;
    plain.source = "a.zorvamod.json";
    if (!detail::decode_plain_mod_json(text, plain)) return "NOT TAKEN";
    return summary([&] { return plain; });
}

std::string events_summary(const std::string& text) {
    return summary([&] { return detail::decode_mod_json_events(text, "a.zorvamod.json"); });
}

}  // namespace

TEST(DecodePlainModJson, PassesOverWhatOtherKeysHold) {
    const std::string tools = tools_summary;
    const std::vector<plain_case> cases = {
        {"null", in_document(R"("x": null)"), tools},
        {"true and false", in_element(R"("x": true, "y": false)"), tools},
        {"integers", in_document(R"("a": 0, "b": -0, "c": 12, "d": 18446744073709551615, "e": -9223372036854775808)"), tools},
        {"fractions and exponents", in_element(R"("x": [-1.5e+3, 1E-7, 0.25, 2e0, 10E+00, 1e-400])"), tools},
        {"numbers beyond a double", in_document(R"("x": [1e400, -1e400, 1.5e999, -2E+999])"), tools},
        {"an integer of 400 digits", in_element(R"("x": 9)" + std::string(399, '0')), tools},
        {"an integer of 309 digits beyond a double", in_document(R"("x": -2)" + std::string(308, '0')), tools},
        {"strings", in_document(R"("x": ["", "plain", "with \"escapes\" \\ \/ \b \f \n \r \t"])"), tools},
        {"\\u of either case", in_element(R"("x": "\u0041\u00e9\uABCD\uabcd\u0000\uFFFF")"), tools},
        {"surrogate pairs", in_document(R"("x": "\ud83d\ude00 \uD800\uDC00 \uDBFF\uDFFF")"), tools},
        {"UTF-8 at the ends of each length",
         in_element("\"x\": \"\x7f \xc2\x80 \xdf\xbf \xe0\xa0\x80 \xed\x9f\xbf \xee\x80\x80 \xef\xbf\xbf \xf0\x90\x80\x80 "
                    "\xf4\x8f\xbf\xbf\""),
         tools},
        {"arrays and objects", in_document(R"("x": [1, "a", [], {}, [null], {"a": {"b": [true, {"c": "d"}]}, "a": 1}])"),
         tools},
        {"kept names where they are not read",
         in_document(R"("x": {"files": 3, "fdata_hash": [1]}, "name_hash": "no", "r_extradata": 5)"), tools},
        {"kept names of the document in an element", in_element(R"("files": [], "fdata_hash": "no")"), tools},
        {"blanks everywhere", in_element(" \"x\" \t:\r\n[ \t\r\n1 , { \"a\" : 2 } ,\n[ ] ] "), tools},
        {"an unknown key given twice", in_document(R"("x": 1, "x": [2], "x": {"x": 3})"), tools},
        {"unknown keys with escapes",
         in_document(R"("fil\u0065": 1, "\u0066iles_": 2, "fdata_hash\u0000": 3, "\"files\"": 4, "f\/iles": 5)"), tools},
        {"unknown keys with escapes in an element", in_element(R"("name_hash\u0020": 1, "r_extradat\u0061s": 2)"), tools},
        {"keys beyond ASCII", in_element("\"\xc3\xa9\": 1, \"\\u00e9\": 2, \"files\xc2\x80\": 3"), tools},
        {"keys longer than a kept name", in_element(R"("string_sizes": 1, "f_extradata_and_more": 2)"), tools},
        {"depth at the limit in the document", in_document("\"x\": " + nested_value(max_mod_json_depth - 1)), tools},
        {"depth at the limit in an element", in_element("\"x\": " + nested_value(max_mod_json_depth - 3)), tools},
        {"many empty objects", in_document("\"x\": [" + repeated("{},", 100000) + "{}]"), tools},
        {"other keys before and between the kept ones",
         R"({"a": [1], "files": [{"b": {}, "f_extradata": "", "c": "", "r_extradata": "QUJD", "name_hash": 4}], "d": 0})",
         "fdata_hash=- files=[{number:4 - - f= r=414243}]"},
        {"only other keys in an element", R"({"files": [{"x": 1, "f_extradata": "", "r_extradata": ""}, {"f_extradata": "", "r_extradata": "", "y": []}]})",
         "fdata_hash=- files=[{- - - f= r=}{- - - f= r=}]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(events_summary(c.text), c.read);
        EXPECT_EQ(plain_summary(c.text), c.read);
    }
}

// Texts the plain reading leaves to the events: JSON the parser refuses, a
// nesting the event reader refuses, or a form it does not read. The events
// then decide: the same values as ever, or the message.
TEST(DecodePlainModJson, LeavesTheRestToTheEvents) {
    const std::string tools = tools_summary;
    const std::string invalid = "ERROR a.zorvamod.json: not valid JSON at ";
    const std::string too_deep = "ERROR a.zorvamod.json: arrays and objects nested more than 64 levels deep";
    const std::string outside = "is outside -2^63 to 2^64-1";
    const std::vector<plain_case> cases = {
        // Escapes.
        {"\\x", in_document(R"("x": "\x")"), "forbidden character after backslash"},
        {"\\U", in_element(R"("x": "\U0041")"), "forbidden character after backslash"},
        {"\\'", in_document(R"("x": "\'")"), "forbidden character after backslash"},
        {"\\u with a letter beyond f", in_document(R"("x": "\u00g0")"), "'\\u' must be followed by 4 hex digits"},
        {"\\u of two digits", in_element(R"("x": "\u12")"), "'\\u' must be followed by 4 hex digits"},
        {"\\u cut by the end", R"({"files": [], "x": "\u12)", "'\\u' must be followed by 4 hex digits"},
        {"a backslash at the end", R"({"files": [], "x": "\)", invalid},
        // Surrogates.
        {"a high surrogate alone", in_document(R"("x": "\ud800")"), "surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF"},
        {"a high surrogate before a letter", in_document(R"("x": "\ud800x")"), "must be followed by U+DC00..U+DFFF"},
        {"a high surrogate before another \\u", in_element(R"("x": "\uD800\u0041")"), "must be followed by U+DC00..U+DFFF"},
        {"two high surrogates", in_document(R"("x": "\udbff\udbff")"), "must be followed by U+DC00..U+DFFF"},
        {"a low surrogate alone", in_document(R"("x": "\udc00")"), "surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF"},
        {"a pair the wrong way round", in_element(R"("x": "\ude00\ud83d")"), "must follow U+D800..U+DBFF"},
        {"a high surrogate before a bad \\u", in_document(R"("x": "\ud800\u12")"), "'\\u' must be followed by 4 hex digits"},
        // UTF-8.
        {"a continuation byte alone", in_document("\"x\": \"\x80\""), "ill-formed UTF-8 byte"},
        {"C0 80, an overlong NUL", in_document("\"x\": \"\xc0\x80\""), "ill-formed UTF-8 byte"},
        {"C1 BF, overlong", in_element("\"x\": \"\xc1\xbf\""), "ill-formed UTF-8 byte"},
        {"E0 9F BF, overlong", in_document("\"x\": \"\xe0\x9f\xbf\""), "ill-formed UTF-8 byte"},
        {"ED A0 80, a surrogate", in_document("\"x\": \"\xed\xa0\x80\""), "ill-formed UTF-8 byte"},
        {"F0 8F BF BF, overlong", in_element("\"x\": \"\xf0\x8f\xbf\xbf\""), "ill-formed UTF-8 byte"},
        {"F4 90 80 80, above U+10FFFF", in_document("\"x\": \"\xf4\x90\x80\x80\""), "ill-formed UTF-8 byte"},
        {"F5", in_document("\"x\": \"\xf5\x80\x80\x80\""), "ill-formed UTF-8 byte"},
        {"FF", in_document("\"x\": \"\xff\""), "ill-formed UTF-8 byte"},
        {"a sequence cut by the quote", in_element("\"x\": \"\xe2\x82\""), "ill-formed UTF-8 byte"},
        {"a sequence cut by the end", "{\"files\": [], \"x\": \"\xf0\x9f", invalid},
        {"bad UTF-8 in a key", in_document("\"\xc3\x28\": 1"), "ill-formed UTF-8 byte"},
        // Control characters.
        {"a tab", in_document("\"x\": \"a\tb\""), "control character U+0009 (HT) must be escaped"},
        {"a line end", in_element("\"x\": \"a\nb\""), "control character U+000A (LF) must be escaped"},
        {"U+0001", in_document("\"x\": \"\x01\""), "control character U+0001 (SOH) must be escaped"},
        {"U+001F", in_element("\"x\": \"\x1f\""), "control character U+001F (US) must be escaped"},
        {"U+001F in a key", in_document("\"\x1f\": 1"), "control character U+001F (US) must be escaped"},
        {"U+0001 in a key with an escape", in_document("\"\\u0041\x01\": 1"), "control character U+0001 (SOH)"},
        // Numbers.
        {"01", in_document(R"("x": 01)"), invalid},
        {"-01", in_element(R"("x": -01)"), invalid},
        {"1.", in_document(R"("x": 1.)"), "invalid number; expected digit after '.'"},
        {".5", in_document(R"("x": .5)"), "invalid literal"},
        {"-", in_element(R"("x": -)"), "invalid number; expected digit after '-'"},
        {"1e", in_document(R"("x": 1e)"), "invalid number; expected '+', '-', or digit after exponent"},
        {"1e+", in_document(R"("x": 1e+)"), "invalid number; expected digit after exponent sign"},
        {"1.e5", in_document(R"("x": 1.e5)"), "invalid number; expected digit after '.'"},
        {"+1", in_element(R"("x": +1)"), "invalid literal"},
        {"1.5.2", in_document(R"("x": 1.5.2)"), invalid},
        {"0x10", in_document(R"("x": 0x10)"), invalid},
        {"a number at the end", R"({"files": [], "x": 1)", invalid},
        {"Infinity", in_document(R"("x": Infinity)"), "invalid literal"},
        {"NaN", in_document(R"("x": NaN)"), "invalid literal"},
        {"an integer just above 64 bits", in_document(R"("x": 18446744073709551616)"), outside},
        {"an integer just below -2^63", in_element(R"("x": -9223372036854775809)"), outside},
        {"an integer of 308 digits", in_document(R"("x": 9)" + std::string(307, '0')), outside},
        {"an integer of 309 digits within a double", in_element(R"("x": -1)" + std::string(308, '0')), outside},
        // Literals.
        {"tru", in_document(R"("x": tru)"), "invalid literal"},
        {"True", in_document(R"("x": True)"), "invalid literal"},
        {"nulll", in_element(R"("x": nulll)"), invalid},
        {"truefalse", in_document(R"("x": truefalse)"), invalid},
        {"a literal cut by the end", R"({"files": [], "x": fals)", "invalid literal"},
        // Structure.
        {"a trailing comma in an array", in_document(R"("x": [1,])"), "unexpected ']'"},
        {"a trailing comma in an object", in_element(R"("x": {"a": 1,})"), "unexpected '}'; expected string literal"},
        {"a trailing comma in the document", R"({"files": [], "x": 1,})", "unexpected '}'; expected string literal"},
        {"a trailing comma in an element", R"({"files": [{"f_extradata": "", "r_extradata": "", "x": 1,}]})",
         "unexpected '}'; expected string literal"},
        {"two commas", in_document(R"("x": [1,,2])"), "unexpected ','"},
        {"no colon", in_document(R"("x": {"a" 1})"), "expected ':'"},
        {"a key that is no string", in_element(R"("x": {1: 2})"), "expected string literal"},
        {"no comma", in_document(R"("x": [1 2])"), "expected ']'"},
        {"] for }", in_document(R"("x": {"a": 1])"), "expected '}'"},
        {"} for ]", in_element(R"("x": [})"), "unexpected '}'"},
        {"an array left open", R"({"files": [], "x": [[1])", invalid},
        {"no value", in_document(R"("x": )"), invalid},
        {"a comment", in_document(R"("x": /* note */ 1)"), invalid},
        {"a form feed as a blank", in_document("\"x\": [1,\f2]"), invalid},
        {"U+00A0 as a blank", in_element("\"x\":\xc2\xa0" "1"), invalid},
        // Depth.
        {"one level too deep in the document", in_document("\"x\": " + nested_value(max_mod_json_depth)), too_deep},
        {"one level too deep in an element", in_element("\"x\": " + nested_value(max_mod_json_depth - 2)), too_deep},
        {"far too deep", in_document("\"x\": " + repeated("[", 100000)), too_deep},
        // NUL.
        {"a NUL in a string", in_document("\"x\": \"a\0b\""s), "a NUL character"},
        {"a NUL in a key", in_element("\"x\0\": 1"s), "a NUL character"},
        {"a NUL for a blank", in_document("\"x\": [1,\0 2]"s), "a NUL character"},
        {"a NUL after the document", in_document(R"("x": 1)") + "\0"s, "a NUL character"},
        // Kept keys spelt with escapes, or given twice: read by the events.
        {"fdata_hash with an escape", R"({"fdata_h\u0061sh": 5, "files": []})", "fdata_hash=number:5 files=[]"},
        {"files with an escape", R"({"fdata_hash": 5, "\u0066iles": []})", "fdata_hash=number:5 files=[]"},
        {"name_hash with an escape", R"({"files": [{"name\u005fhash": 9, "f_extradata": "", "r_extradata": ""}]})",
         "fdata_hash=- files=[{number:9 - - f= r=}]"},
        {"r_extradata with an escape", R"({"files": [{"f_extradata": "", "r_extr\u0061data": "QUJD"}]})",
         "fdata_hash=- files=[{- - - f= r=414243}]"},
        {"a kept key twice", R"({"fdata_hash": 1, "x": 0, "fdata_hash": 2, "files": []})", "fdata_hash=number:2 files=[]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(plain_summary(c.text), "NOT TAKEN");
        const std::string events = events_summary(c.text);
        if (c.read.starts_with("fdata_hash="))
            EXPECT_EQ(events, c.read);
        else
            EXPECT_THAT(events, testing::AllOf(testing::StartsWith("ERROR "), HasSubstr(c.read)));
    }
}

// A kept key may hold an array of any size: it is read as "present, not an
// integer", with the start of its text for messages, and never built.
TEST(DecodeModJson, AKeptKeyHoldingAHugeArrayKeepsItsKindAndStart) {
    std::string text = R"({"files": [{"f_extradata": "", "r_extradata": "", "tkid_hash": 1, "string_size": 1, "name_hash": [)";
    for (int i = 0; i < 200000; ++i) text += std::to_string(i) + ",";
    text += R"("end"]}]})";
    const mod_data mod = decode(text);
    ASSERT_EQ(mod.files.size(), 1u);
    const listed_value& hash = *mod.files[0].name_hash;
    EXPECT_EQ(hash.type(), listed_value::kind::array);
    EXPECT_TRUE(hash.cut());
    EXPECT_FALSE(hash.within(UINT64_MAX));
    const std::string message = error_of([&] { to_field_value(mod.files[0].name_hash, 0xffffffffu, "k"); });
    EXPECT_THAT(message, testing::StartsWith("k: expected an integer, found [0,1,2,3,4,5,6,7,8,9,10,"));
    EXPECT_THAT(message, testing::EndsWith("..."));
    EXPECT_LE(message.size(), std::string("k: expected an integer, found ").size() + 203);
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

// Numbers beyond the range of a double: passed over under a key the system
// does not read; under one it reads, a number that is no integer, which
// fails only where the value is used.
TEST(DecodeModJson, NumbersBeyondADoubleFailOnlyWhereUsed) {
    const auto mod = decode(R"({"note": 1e400, "fdata_hash": 3, "list": [-2E+999, 1.5, "1e400"],
        "files": [{"name_hash": 1, "f_extradata": "", "r_extradata": "", "weight": 123e456}], "size": 7e-999})");
    EXPECT_EQ(*mod.fdata_hash, 3);  // the numbers after it are read as they stand
    EXPECT_EQ(*mod.files.at(0).name_hash, 1);

    // Unused: an earlier duplicate of a key (the later value counts), and the
    // fields of an element that are never built from.
    const auto twice = decode(R"({"fdata_hash": 1e400, "fdata_hash": 7, "files": [
        {"name_hash": 1e309, "tkid_hash": 9e999, "string_size": -1e999, "f_extradata": 1e400, "f_extradata": "",
         "r_extradata": ""}]})");
    EXPECT_EQ(to_field_value(twice.fdata_hash, 0xffffffffu, "k"), 7u);
    EXPECT_FALSE(twice.files.at(0).name_hash->within(0xffffffffu));  // matches no entry
    EXPECT_EQ(twice.files.at(0).string_size->type(), listed_value::kind::beyond_double);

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

    // A token that only begins as a number beyond a double is not JSON.
    for (const char* text : {R"({"files": [], "x": 1e400-5})", R"({"files": [], "x": 01e999})", R"({"files": [], "x": -1e400.5})"})
        EXPECT_THAT(error_of([&] { decode(text); }), HasSubstr("a.zorvamod.json: not valid JSON")) << text;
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
    EXPECT_EQ(to_field_value(4294967295u, 0xffffffffu, "k"), 4294967295u);
    EXPECT_EQ(to_field_value(UINT64_MAX, UINT64_MAX, "k"), UINT64_MAX);
    EXPECT_THAT(error_of([] { to_field_value(std::nullopt, 1, "f: key"); }), HasSubstr("f: key: missing"));
    EXPECT_THAT(error_of([] { to_field_value(false, 1, "k"); }), HasSubstr("expected an integer, found false"));
    EXPECT_EQ(error_of([] { to_field_value(listed_value::of_number(1.0), 1, "k"); }), "k: expected an integer, found 1.0");
    EXPECT_EQ(error_of([] { to_field_value(listed_value::of_string("1"), 1, "k"); }), "k: expected an integer, found \"1\"");
    EXPECT_EQ(error_of([] { to_field_value(listed_value::of_null(), 1, "k"); }), "k: expected an integer, found null");
    EXPECT_THAT(error_of([] { to_field_value(-1, 1, "k"); }), HasSubstr("-1 is outside 0 to 1"));
    EXPECT_THAT(error_of([] { to_field_value(2, 1, "k"); }), HasSubstr("2 is outside 0 to 1"));
    EXPECT_EQ(error_of([] { to_field_value(listed_value::of_beyond_double(true), 1, "k"); }),
              "k: a negative number beyond the range of a double is outside 0 to 1");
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

// The limit itself: 64 levels are read, 65 are not, also inside a key of an
// element that is passed over, and inside a kept key.
TEST(DecodeModJson, DepthLimit) {
    const auto at_depth = [](std::size_t levels) {  // the document object is the first level
        return std::string(R"({"files": [], "x": )") + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
    };
    EXPECT_NO_THROW(decode(at_depth(max_mod_json_depth)));
    EXPECT_THAT(error_of([&] { decode(at_depth(max_mod_json_depth + 1)); }), HasSubstr("nested more than 64 levels deep"));
    for (const char* key : {"note", "name_hash"}) {
        const auto in_element = [&](std::size_t levels) {  // the element is the third level
            return std::string(R"({"files": [{"f_extradata": "", "r_extradata": "", ")") + key + "\": " +
                   nested_objects(levels - 3) + "}]}";
        };
        const mod_data mod = decode(in_element(max_mod_json_depth));
        EXPECT_EQ(mod.files.size(), 1u) << key;
        EXPECT_THAT(error_of([&] { decode(in_element(max_mod_json_depth + 1)); }), HasSubstr("nested more than 64 levels deep"))
            << key;
    }
}

// Values of ordinary depth are still quoted in full in messages, long ones cut.
TEST(DescriptionRegression, ShallowValuesAreQuoted) {
    const auto name_hash_of = [](const std::string& value) {
        return decode(R"({"files": [{"f_extradata": "", "r_extradata": "", "name_hash": )" + value + "}]}").files.at(0).name_hash;
    };
    EXPECT_EQ(error_of([&] { to_field_value(name_hash_of("[[1]]"), 1, "k"); }), "k: expected an integer, found [[1]]");
    const std::string long_text(300, 'x');
    auto message = error_of([&] { to_field_value(name_hash_of("\"" + long_text + "\""), 1, "k"); });
    EXPECT_EQ(message, "k: expected an integer, found \"" + std::string(199, 'x') + "...");
    message = error_of([&] { to_field_value(listed_value::of_string(long_text), 1, "k"); });
    EXPECT_EQ(message, "k: expected an integer, found \"" + std::string(199, 'x') + "...");
    // Cut where a character begins, never inside one.
    message = error_of([&] { to_field_value(name_hash_of("[\"" + std::string(197, 'x') + "\xc3\xa9\"]"), 1, "k"); });
    EXPECT_EQ(message, "k: expected an integer, found [\"" + std::string(197, 'x') + "...");
}

}  // namespace

// ---------------------------------------------------------------------------
// A description written from integers: the text tools write, read back to the
// same values.

TEST(EncodeModJson, WritesTheToolsTextAndReadsBack) {
    const std::vector<file_metadata> files = {{0x1234, 0xabcd, 12, {1, 2}, {}}, {7, 8, 9, {}, {0xff}}};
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

// A field that a description cannot carry is refused, naming the element.
TEST(EncodeModJson, RefusesAFieldOutOfItsRange) {
    struct row {
        const char* what;
        void (*change)(file_metadata&);
        std::string refusal;
    };
    const std::vector<row> rows = {
        {"name_hash missing", [](file_metadata& f) { f.name_hash.reset(); }, "files[1].name_hash: missing"},
        {"tkid_hash above u32", [](file_metadata& f) { f.tkid_hash = std::uint64_t{4294967296}; },
         "files[1].tkid_hash: 4294967296 is outside 0 to 4294967295"},
        {"string_size missing", [](file_metadata& f) { f.string_size.reset(); }, "files[1].string_size: missing"},
        {"string_size negative", [](file_metadata& f) { f.string_size = -1; },
         "files[1].string_size: -1 is outside 0 to 18446744073709551615"},
        {"name_hash as text", [](file_metadata& f) { f.name_hash = listed_value::of_string("0x12"); },
         "files[1].name_hash: expected an integer, found \"0x12\""},
    };
    for (const auto& r : rows) {
        std::vector<file_metadata> files = {{1, 2, 3, {}, {}}, {4, 5, 6, {}, {}}};
        r.change(files[1]);
        EXPECT_EQ(error_of([&] { encode_mod_json(7, files); }), r.refusal) << r.what;
    }
}
