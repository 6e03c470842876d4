// The type table: the file-name extension of each known type hash, read in
// both directions, and the names of files taken out of packages
// ("0x00001234.g1t"), made and parsed.
#include "zorva_mod_lib/formats.hpp"

#include <array>
#include <cstdio>

namespace zorva {
namespace {

// Type hash -> file-name extension.
constexpr std::array<std::pair<std::uint32_t, std::string_view>, 47> tkid_table{{
    {198204199u, "mit"},         {221529933u, "srst"},        {392252149u, "g1mx"},
    {534555200u, "kidstask"},    {547791035u, "kidsobjdb"},   {666653879u, "rigbin"},
    {1291911852u, "g1em"},       {1326895343u, "kts"},        {1364423323u, "mtl"},
    {1416858742u, "g1co"},       {1436133969u, "kscl"},       {1446764273u, "g1m"},
    {1457053402u, "sid"},        {1547588668u, "swg"},        {1873352305u, "g1a"},
    {1970489312u, "bpo"},        {2020461956u, "g1n"},        {2043094210u, "g1p"},
    {2077042591u, "g1s"},        {2629018806u, "oidex"},      {2686968939u, "mov"},
    {2832762214u, "g1cox"},      {2948515340u, "g1t"},        {2962740255u, "g1e"},
    {2963359028u, "sgcbin"},     {2976059217u, "kidsrender"}, {3151208237u, "srsa"},
    {3153704093u, "grp"},        {3189001080u, "ktid"},       {3211481799u, "name"},
    {3623124913u, "efpl"},       {3687543977u, "oid"},        {4060996663u, "texinfo"},
    {448006888u, "oid"},         {1458562140u, "grp"},        {3869492155u, "oidex"},
    {2386143799u, "ktid"},       {3007350298u, "mtl"},        {3980460688u, "kts"},
    {2190760516u, "lsqtree"},    {4046996975u, "sclshape"},   {1529442556u, "ktf2"},
    {850170883u, "g1fpose"},     {322776123u, "sid"},         {734792706u, "g1frani"},
    {1841131174u, "mit"},        {442695933u, "g1es"},
}};

// Changes only the ASCII letters A to Z and passes other bytes through, so the result does not
// depend on the locale, as it would with std::tolower.
char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
    return true;
}

// Gives 0 to 15, or -1 for a character that is no hex digit, so a caller must test the sign before
// shifting the result into a number.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = lower_ascii(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// "0x" + 1 to 8 hex digits (either case) as a number.
std::optional<std::uint32_t> parse_hex32(std::string_view text) {
    // Three characters are the prefix plus one digit and ten are the prefix plus eight, so the
    // value cannot outgrow 32 bits. The size is tested first because text[0] and text[1] must
    // exist.
    if (text.size() < 3 || text.size() > 10 || text[0] != '0' || lower_ascii(text[1]) != 'x') return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text.substr(2)) {
        const int digit = hex_value(c);
        if (digit < 0) return std::nullopt;
        // The earlier digits move up four bits for each new one: "0x1f" gives 1, then 1 << 4 | 15
        // = 31.
        value = value << 4 | static_cast<std::uint32_t>(digit);
    }
    return value;
}

}  // namespace

// Several hashes can share an extension, so all matches are returned in table order: "oid" gives
// 3687543977 and 448006888. An empty result means the text is neither a listed extension nor a hex
// number.
std::vector<std::uint32_t> find_tkid_hashes(std::string_view extension) {
    std::vector<std::uint32_t> hashes;
    for (const auto& [hash, name] : list_tkid_extensions())
        if (equal_ignoring_case(name, extension)) hashes.push_back(hash);
    // This undoes the fallback of find_tkid_extension, which spells an unlisted hash as hex:
    // "0x1234" gives 4660.
    if (hashes.empty()) {
        if (auto value = parse_hex32(extension)) hashes.push_back(*value);
    }
    return hashes;
}

// Also accepts a copy number between hash and extension, as in "0x00001234.2.g1t". The extension
// is not looked up in the table. Twelve characters are the least that fit: ten for the hash, the
// dot and one more.
std::optional<entry_file_name> parse_entry_file_name(std::string_view filename) {
    // "0x" + exactly eight hex digits, then "."
    if (filename.size() < 12 || filename[10] != '.') return std::nullopt;
    // parse_hex32 would take fewer digits; passing it exactly ten characters is what forces all
    // eight.
    const auto hash = parse_hex32(filename.substr(0, 10));
    if (!hash) return std::nullopt;
    entry_file_name parsed;
    parsed.name_hash = *hash;
    std::string_view rest = filename.substr(11);
    if (const auto dot = rest.find('.'); dot != std::string_view::npos) {
        const std::string_view copy = rest.substr(0, dot);
        // Refusing a leading zero rules out 0 and gives each copy number a single spelling. Nine
        // digits reach at most 999999999, which fits a 32-bit unsigned.
        if (copy.empty() || copy.size() > 9 || copy[0] == '0') return std::nullopt;
        for (char c : copy) {
            if (c < '0' || c > '9') return std::nullopt;
            // This counts on parsed.copy starting at 0: "12" gives 1, then 1 * 10 + 2 = 12.
            parsed.copy = parsed.copy * 10 + static_cast<unsigned>(c - '0');
        }
        rest = rest.substr(dot + 1);
    }
    // "0x00001234.2.a.b" is refused here, since "a.b" is left after the copy number.
    if (rest.empty() || rest.find('.') != std::string_view::npos) return std::nullopt;
    parsed.extension = std::string(rest);
    return parsed;
}

// The span views the static table, so it stays valid for the whole run of the program.
std::span<const std::pair<std::uint32_t, std::string_view>> list_tkid_extensions() { return tkid_table; }

std::string find_tkid_extension(std::uint32_t tkid_hash) {
    for (const auto& [hash, extension] : tkid_table) {
        if (hash == tkid_hash) return std::string(extension);
    }
    char text[16];
    const int length = std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(tkid_hash));
    return std::string(text, static_cast<std::size_t>(length));
}

// The returned view points into the caller's array, which must outlive it, and it has no
// terminating zero.
std::string_view write_hash(std::uint32_t hash, std::array<char, 10>& text) {
    static constexpr char hex[] = "0123456789abcdef";
    text[0] = '0';
    text[1] = 'x';
    // The shift runs from 28 down to 0, highest digit first: for 0x1234, i = 4 shifts by 12 and
    // gives '1'.
    for (std::size_t i = 0; i < 8; ++i) text[2 + i] = hex[(hash >> (28 - 4 * i)) & 15];
    return {text.data(), text.size()};
}

// The old content of name is dropped first, so extension must not be a view into name. Passing the
// same string again lets its buffer be reused.
void write_fdata_entry_filename(std::string& name, std::uint32_t name_hash, std::string_view extension) {
    std::array<char, 10> hash;
    name.assign(write_hash(name_hash, hash));
    name += '.';
    name += extension;
}

std::string make_fdata_entry_filename(std::uint32_t name_hash, std::uint32_t tkid_hash) {
    std::string name;
    write_fdata_entry_filename(name, name_hash, find_tkid_extension(tkid_hash));
    return name;
}

}  // namespace zorva
