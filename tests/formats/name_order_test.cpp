// The order of descriptions: names compared as NTFS lists them (UTF-16 code
// units, upper-cased one character to one), on every system.
#include "test_util.hpp"

#include <algorithm>

using namespace zorva;
using namespace zorva::test;

namespace {

// Names whose bytewise, lower-cased and upper-cased orders all differ, in the
// order NTFS lists them: upper-cased, "_" (0x5f) sorts after the letters and
// before "~" (0x7e), and the accented letters after every ASCII character.
const std::vector<std::string> listing_order = {"A", "ab", "a_", "Zed", "_x", "~t", "\u00e9t\u00e9", "\u00dcber"};

std::vector<std::string> sorted_by(std::vector<std::string> names,
                                   const std::function<bool(const std::string&, const std::string&)>& before) {
    std::stable_sort(names.begin(), names.end(), before);
    return names;
}

std::string lower_ascii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

TEST(NameOrder, SortsTheTableAsNtfsListsIt) {
    auto shuffled = listing_order;
    std::reverse(shuffled.begin(), shuffled.end());
    std::rotate(shuffled.begin(), shuffled.begin() + 3, shuffled.end());
    const auto sorted = sorted_by(shuffled, [](const std::string& a, const std::string& b) {
        return compare_names_in_listing_order(a, b) < 0;
    });
    EXPECT_EQ(sorted, listing_order);

    // The table tells the orders apart: neither the bytes nor the lower case give it.
    EXPECT_NE(sorted_by(listing_order, std::less<>()), listing_order);
    EXPECT_NE(sorted_by(listing_order, [](const std::string& a, const std::string& b) { return lower_ascii(a) < lower_ascii(b); }),
              listing_order);
}

TEST(NameOrder, ComparesPairs) {
    struct row {
        std::string a, b;
        int expected;  // sign of compare(a, b)
    };
    const std::vector<row> rows = {
        {"a.zorvamod.json", "a.zorvamod.json", 0},     // the same name
        {"A", "a", -1},                                // equal but for case: the bytes decide ("A" is 0x41)
        {"b", "A", 1},                                 // case ignored: B after A
        {"a", "ab", -1},                               // a prefix comes first
        {"a_", "ab", 1},                               // "_" after the letters once upper-cased
        {"_x", "a", 1},                                // ... though before them by bytes
        {"~t", "_x", 1},                               // "~" after "_"
        {"\u00e9", "F", 1},                            // é (É, 0xc9) after every ASCII letter
        {"\u00e9", "\u00c9", 1},                       // é and É tie: the bytes decide
        {"\u00fcber", "\u00dcBER", 1},                 // über and ÜBER tie: the bytes decide
        {"\u00e9t\u00e9", "\u00dcber", -1},            // É (0xc9) before Ü (0xdc)
        {"\u00df", "\u00de", 1},                       // ß has no one-letter upper case: 0xdf after Þ (0xde)
        {"\u00ff", "\u0177", 1},                       // ÿ is Ÿ (0x178), after ŷ's Ŷ (0x176)
        {"\u044f", "\u0430", 1},                       // я (Я) after а (А)
        {"\u0451", "\u0416", -1},                      // ё is Ё (0x401), before Ж (0x416)
        {"\u03c2", "\u03a4", -1},                      // final ς is Σ (0x3a3), before Τ (0x3a4)
        {"\U0001F600", "\uFFFD", -1},                  // outside the BMP: surrogates (0xd83d) before 0xfffd
        {"\xff", "\xc3\xa9", 1},                       // a byte that is not UTF-8 counts as 0xdcff
    };
    for (const auto& r : rows) {
        const int got = compare_names_in_listing_order(r.a, r.b);
        EXPECT_EQ((got > 0) - (got < 0), r.expected) << r.a << " vs " << r.b;
        const int back = compare_names_in_listing_order(r.b, r.a);
        EXPECT_EQ((back > 0) - (back < 0), -r.expected) << r.b << " vs " << r.a;
    }
}

TEST(NameOrder, UpperCasesOneCharacterToOne) {
    struct row {
        char16_t in, out;
    };
    const std::vector<row> rows = {
        {u'a', u'A'}, {u'z', u'Z'}, {u'_', u'_'}, {u'~', u'~'},   // ASCII
        {0x00e9, 0x00c9}, {0x00fe, 0x00de},                       // é, þ
        {0x00f7, 0x00f7}, {0x00df, 0x00df},                       // ÷ is no letter; ß has no one-letter upper case
        {0x00ff, 0x0178}, {0x00b5, 0x039c},                       // ÿ -> Ÿ, µ -> Μ
        {0x0101, 0x0100}, {0x0100, 0x0100}, {0x0131, 0x0049},     // ā, Ā, dotless ı
        {0x013a, 0x0139}, {0x0149, 0x0149}, {0x017e, 0x017d},     // ĺ, ŉ stays, ž
        {0x017f, 0x0053},                                         // long ſ -> S
        {0x03b1, 0x0391}, {0x03c2, 0x03a3}, {0x03c9, 0x03a9},     // α, final ς, ω
        {0x03ac, 0x0386}, {0x0390, 0x0390},                       // ά; ΐ stays
        {0x0430, 0x0410}, {0x044f, 0x042f}, {0x0451, 0x0401},     // а, я, ё
        {0x0461, 0x0460}, {0x04c2, 0x04c1}, {0x04d1, 0x04d0},     // ѡ, ӂ, ӑ
        {0x4e00, 0x4e00},                                         // no case
    };
    for (const auto& r : rows)
        EXPECT_EQ(static_cast<unsigned>(upper_case_utf16(r.in)), static_cast<unsigned>(r.out))
            << std::hex << static_cast<unsigned>(r.in);
}

// The listing of a real folder comes in that order whatever the file system yields.
TEST(NameOrder, ListingOfDescriptionsFollowsIt) {
    temp_folder dir;
    for (const auto& name : listing_order) write_file(dir / path_from_utf8(name + ".zorvamod.json"), "{}");
    write_file(dir / "other.json", "{}");
    std::vector<std::string> listed;
    for (const auto& path : list_mod_json_files(dir.path())) listed.push_back(utf8_name(path.filename()));
    std::vector<std::string> expected;
    for (const auto& name : listing_order) expected.push_back(name + ".zorvamod.json");
    EXPECT_EQ(listed, expected);
}

}  // namespace
