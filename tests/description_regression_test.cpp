// Descriptions that crashed the library, found by the fuzz target
// mod_json_fuzz, kept so that the faults stay fixed.
//
// A value nested deeper than the stack allows, in a field whose error message
// quotes the value: quoting it wrote it out recursively, one stack frame per
// level, and the process died of a stack overflow instead of failing with a
// message. Each case runs on a thread with a 1 MiB stack, so that the fault
// would show the same way in every build and on every system.
#include "test_util.hpp"

#include <exception>
#include <functional>
#include <thread>

#ifndef _WIN32
#include <pthread.h>
#endif

using namespace zorva;
using namespace zorva::test;
using testing::HasSubstr;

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

TEST(DescriptionRegression, DeeplyNestedValuesFailWithAMessage) {
    struct row {
        const char* why;
        bytes input;
        std::function<void(const mod_data&)> use;  // what the install run does with the decoded fields
        const char* message;                         // empty: decoding and use succeed
    };
    auto fdata_hash = [](const mod_data& mod) { to_field_value(mod.fdata_hash, 0xffffffffu, "d: fdata_hash"); };
    auto first_entry = [](const mod_data& mod) { create_rdb_idrk(1, mod.files.at(0), 1, 16); };
    auto nothing = [](const mod_data&) {};
    const row rows[] = {
        // The package hash: its conversion quotes the value.
        {"fdata_hash", nested(R"({"files":[],"fdata_hash":)", "[", "]", "}"), fdata_hash,
         "d: fdata_hash: expected an integer, found an array nested more than 64 levels deep"},
        // The extra data: decoding quotes a value that is not a string.
        {"f_extradata", nested(R"({"fdata_hash":1,"files":[{"f_extradata":)", R"({"a":[)", "]}", R"(,"r_extradata":""}]})"),
         nothing, "d.zorvamod.json: files[0].f_extradata: expected a Base64 string, found an object nested more than 64 levels deep"},
        // A name hash: building the archive-index entry quotes it.
        {"name_hash",
         nested(R"({"fdata_hash":1,"files":[{"f_extradata":"","r_extradata":"","tkid_hash":1,"string_size":1,"name_hash":)",
                "[", "]", "}]}"),
         first_entry, "file_metadata.name_hash: expected an integer, found an array nested more than 64 levels deep"},
        // A key of no meaning is kept as read; nesting alone is no fault.
        {"other key", nested(R"({"fdata_hash":1,"files":[],"x":)", "[", "]", "}"), fdata_hash, ""},
    };
    for (const auto& r : rows) {
        std::string message;
        ASSERT_NO_FATAL_FAILURE(on_small_stack([&] {
            try {
                r.use(decode_mod_json(r.input, "d.zorvamod.json"));
            } catch (const error& e) {
                message = e.what();
            }
        })) << r.why;
        if (*r.message)
            EXPECT_EQ(message, r.message) << r.why;
        else
            EXPECT_EQ(message, "") << r.why;
    }
}

// Values of ordinary depth are still quoted in full in messages, long ones cut.
TEST(DescriptionRegression, ShallowValuesAreQuoted) {
    EXPECT_EQ(error_of([] { to_field_value(json::parse("[[1]]"), 1, "k"); }), "k: expected an integer, found [[1]]");
    const std::string long_text(300, 'x');
    const auto message = error_of([&] { to_field_value(json(long_text), 1, "k"); });
    EXPECT_EQ(message, "k: expected an integer, found \"" + std::string(199, 'x') + "...");
}

}  // namespace
