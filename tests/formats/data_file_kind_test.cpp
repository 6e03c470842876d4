// Which of the data set's binary files a file is: by the package magic, by
// the archive index's first entry, and, for the package index, by its name
// or the shape of its records.
#include "test_util.hpp"

using namespace zorva;
using namespace zorva::test;

namespace {

// Builds a package index from the given record numbers, in the given order and without checking
// them, so that gaps and negative numbers can be made. The marker is the one for appended records,
// and the last field differs from record to record.
bytes rdx_records(const std::vector<std::int16_t>& numbers) {
    bytes out;
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        const auto raw = encode_rdx_record({numbers[i], rdx_appended_marker, static_cast<std::uint32_t>(0x100 + i)});
        out.insert(out.end(), raw.begin(), raw.end());
    }
    return out;
}

// `then` starts at offset `header_bytes`. With 32 it sits right behind the header; with 31 the
// same text begins one byte early, and offset 32 holds its second letter.
bytes archive_index_of(std::size_t header_bytes, std::string_view then) {
    bytes out(header_bytes, 0x20);
    out.insert(out.end(), then.begin(), then.end());
    return out;
}

}  // namespace

// The rows settle how name and content weigh against each other. A package header, or an entry
// magic at offset 32, decides under any name. A bare 32-byte header needs the name root.rdb or
// root.rdb.original. A package index name still needs whole records, though none at all will do;
// without such a name it takes at least two records counting up by one from a number that is not
// negative.
TEST(DataFileKind, ToldByMagicNameAndShape) {
    using kind = data_file_kind;
    struct row {
        const char* what;
        const char* name;
        bytes data;
        // Empty when the file must not be taken for any of the three kinds.
        std::optional<kind> expected;
    };
    const bytes package = create_empty_fdata();
    // Near misses stand beside the rows they resemble. "PDRK0000" is only 8 of the 16 header
    // bytes, and 12 zero bytes are one and a half records, so the right name does not help them.
    const std::vector<row> rows = {
        // Packages: the 16-byte header with its magic, whatever the name.
        {"an empty package", "0x00000abc.fdata", package, kind::package},
        {"a package under another name", "root.rdb", package, kind::package},
        {"the magic without the rest of the header", "0x00000abc.fdata", to_bytes("PDRK0000"), std::nullopt},
        {"a package magic one letter off", "0x00000abc.fdata", to_bytes("PDRK0001aaaabbbb"), std::nullopt},
        {"an error page saved as a package", "0x00000abc.fdata", to_bytes("<html><body>404</body></html>"), std::nullopt},
        // Archive indexes: "IDRK" after the 32-byte header.
        {"an archive index", "root.rdb", archive_index_of(32, "IDRK0000"), kind::archive_index},
        {"an archive index under any name", "game.bin", archive_index_of(32, "IDRK"), kind::archive_index},
        {"IDRK one byte early", "root.rdb", archive_index_of(31, "IDRK0"), std::nullopt},
        {"the header alone, named root.rdb", "root.rdb", bytes(32, 0), kind::archive_index},
        {"the header alone, named root.rdb.original", "root.rdb.original", bytes(32, 0), kind::archive_index},
        {"the header alone under another name", "index.bin", bytes(32, 0), std::nullopt},
        {"31 bytes named root.rdb", "root.rdb", bytes(31, 0), std::nullopt},
        // Package indexes: no magic.
        {"root.rdx of one record", "root.rdx", rdx_records({0}), kind::package_index},
        {"an empty root.rdx", "root.rdx", bytes{}, kind::package_index},
        {"root.rdx.original", "root.rdx.original", rdx_records({5, 9}), kind::package_index},
        {"any *.rdx", "old.rdx", rdx_records({-1}), kind::package_index},
        {"root.rdx not of whole records", "root.rdx", bytes(12, 0), std::nullopt},
        {"records counting up from 0", "records.bin", rdx_records({0, 1, 2}), kind::package_index},
        {"records counting up from 7", "records.bin", rdx_records({7, 8}), kind::package_index},
        {"one record is too little to tell", "records.bin", rdx_records({0}), std::nullopt},
        {"records with a gap", "records.bin", rdx_records({0, 2}), std::nullopt},
        {"records counting from a negative number", "records.bin", rdx_records({-1, 0}), std::nullopt},
        {"an empty file", "empty.bin", bytes{}, std::nullopt},
        {"two short bytes", "short", to_bytes("PD"), std::nullopt},
    };
    for (const auto& r : rows) {
        const memory_source source(r.data, r.name);
        EXPECT_EQ(tell_data_file_kind(r.name, source), r.expected) << r.what;
    }
    // The names are compared letter by letter, so rewording one in the library fails here.
    EXPECT_EQ(name_data_file_kind(kind::package), "package");
    EXPECT_EQ(name_data_file_kind(kind::archive_index), "archive index");
    EXPECT_EQ(name_data_file_kind(kind::package_index), "package index");
}

TEST(DataFileKind, TheFolderDoesNotCount) {
    // A single record is too little to tell by shape, so the answers below can come only from the
    // path.
    const bytes records = rdx_records({3});
    // The source carries a neutral name: if it were used in place of the path, the second
    // expectation would fail.
    const memory_source source(records, "x");
    EXPECT_EQ(tell_data_file_kind(std::filesystem::path("root.rdx") / "data.bin", source), std::nullopt);
    EXPECT_EQ(tell_data_file_kind(std::filesystem::path("data") / "root.rdx", source), data_file_kind::package_index);
}

TEST(EntryFileNames, WrittenInPlaceAsMade) {
    // Starts out longer than the results, so characters left behind by an incomplete overwrite
    // would show in the comparison.
    std::string name = "a longer text that is replaced";
    write_fdata_entry_filename(name, 0x1234, "g1t");
    EXPECT_EQ(name, "0x00001234.g1t");
    // For this type hash the extension is the hash itself in hex, "0x100", without padding, while
    // the file's own hash is padded to eight digits.
    write_fdata_entry_filename(name, 0x89abcdef, find_tkid_extension(0x100));
    EXPECT_EQ(name, "0x89abcdef.0x100");
    EXPECT_EQ(name, make_fdata_entry_filename(0x89abcdef, 0x100));
    // Ten characters are exactly "0x" and eight digits, with no room for a closing zero. Every
    // hash fills them all, as 0xabc does with its leading zeros, so the array needs no initial
    // value and can be used again.
    std::array<char, 10> text;
    EXPECT_EQ(write_hash(0xabc, text), "0x00000abc");
    EXPECT_EQ(write_hash(0xffffffff, text), format_hash(0xffffffff));
}
