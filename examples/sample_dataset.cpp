// Makes a small sample data set with the library's own writers, and shows
// what an install run changed in it.
//
//   zorva_sample make DIR   a root.rdb of 24 files, a root.rdx of 3 packages,
//                           the game's 3 packages that hold those files, and
//                           three mods (packages and descriptions)
//   zorva_sample diff DIR   each entry of root.rdb that differs from
//                           root.rdb.original, with its old and new locator
#include <zorva_mod_lib/formats.hpp>
#include <zorva_mod_lib/mod_maker.hpp>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace {

using zorva::bytes;

constexpr std::uint32_t first_file = 0x5a000100;
constexpr int file_count = 24;
constexpr std::uint32_t texture_type = 2948515340;  // "g1t"

void write_file(const std::filesystem::path& path, zorva::byte_view data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!out) throw zorva::error(zorva::error_kind::io, path.string() + ": cannot write");
}

bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw zorva::error(zorva::error_kind::io, path.string() + ": cannot open");
    bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw zorva::error(zorva::error_kind::io, path.string() + ": cannot read");
    return data;
}

// The game's own packages 0 to 2 (named by the package index's records) and
// its archive index, whose entries point at the files in them: file i is in
// package i % 3.
void make_game(const std::filesystem::path& dir, const bytes& rdx) {
    bytes rdb(zorva::rdb_header_size, 0);
    const char tag[] = "sample archive index";
    std::copy(tag, tag + sizeof tag - 1, rdb.begin());
    bytes packages[3] = {zorva::create_empty_fdata(), zorva::create_empty_fdata(), zorva::create_empty_fdata()};
    for (int i = 0; i < file_count; ++i) {
        zorva::file_metadata metadata;
        metadata.name_hash = first_file + static_cast<std::uint32_t>(i);
        metadata.tkid_hash = texture_type;
        metadata.string_size = 12u;
        metadata.r_extradata = bytes(4 * (i % 3), static_cast<std::uint8_t>(i));
        // The package entry carries as many metadata bytes as the archive
        // index's extra data, so that the locator's entry size is the entry's.
        metadata.f_extradata = metadata.r_extradata;
        const std::string text = "the game's texture " + std::to_string(i) + "\n";
        const bytes content(text.begin(), text.end());
        bytes& package = packages[i % 3];
        const std::uint64_t offset = package.size();
        package = zorva::append_to_fdata(package, content, metadata);
        const auto entry = zorva::create_rdb_idrk(content.size(), metadata, i % 3, offset);
        rdb.insert(rdb.end(), entry.begin(), entry.end());
    }
    write_file(dir / "root.rdb", rdb);
    for (const auto& record : zorva::decode_rdx_records(rdx, "root.rdx"))
        zorva::write_fdata(packages[record.number], record.fdata_hash, dir);
}

// One mod: a package of the given files and its description.
void make_mod(const std::filesystem::path& dir, const std::string& name, std::uint32_t fdata_hash,
              const std::vector<std::pair<std::uint32_t, std::string>>& files) {
    bytes fdata = zorva::create_empty_fdata();
    std::vector<zorva::file_metadata> described;
    for (const auto& [name_hash, content] : files) {
        const zorva::file_metadata file{name_hash, texture_type, 12, {}, {}};
        fdata = zorva::append_to_fdata(fdata, bytes(content.begin(), content.end()), file);
        described.push_back(file);
    }
    zorva::write_fdata(fdata, fdata_hash, dir);
    const auto text = zorva::encode_mod_json(fdata_hash, described);
    write_file(dir / (name + ".zorvamod.json"), bytes(text.begin(), text.end()));
}

void make(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    // Three records of the game's packages: number i, package hash 0x4i332211.
    bytes rdx;
    for (std::uint32_t i = 0; i < 3; ++i) {
        const auto record =
            zorva::encode_rdx_record({static_cast<std::int16_t>(i), zorva::rdx_appended_marker, 0x40332211u + (i << 24)});
        rdx.insert(rdx.end(), record.begin(), record.end());
    }
    write_file(dir / "root.rdx", rdx);
    make_game(dir, rdx);
    make_mod(dir, "sharper_textures", 0x7e570001,
             {{first_file + 2, "sharper texture two"}, {first_file + 5, "sharper texture five"}});
    make_mod(dir, "new_sky", 0x7e570002, {{first_file + 9, "a new sky"}});
    // Lists a file the archive index does not have: it is ignored.
    make_mod(dir, "extra_file", 0x7e570003, {{first_file + 7, "seven"}, {0x0badf00d, "not in the index"}});
}

// One entry of an archive index: its name hash, its bytes and, for an entry
// this system builds, its package locator.
struct rdb_entry {
    std::uint32_t name_hash = 0;
    bytes raw;
    std::optional<zorva::package_locator> locator;
};

std::vector<rdb_entry> split_rdb(const bytes& rdb, const std::string& name) {
    std::vector<rdb_entry> entries;
    const zorva::memory_source source(rdb, name);
    zorva::walk_archive_index(source, [&](const zorva::archive_index_entry& entry) {
        const auto begin = rdb.begin() + static_cast<std::ptrdiff_t>(entry.offset);
        entries.push_back({entry.header.name_hash, bytes(begin, rdb.begin() + static_cast<std::ptrdiff_t>(entry.next)),
                           entry.locator});
    });
    return entries;
}

std::string describe(const std::optional<zorva::package_locator>& locator) {
    char text[64];
    if (!locator) return "not a built entry";
    std::snprintf(text, sizeof text, "package %5u offset %6u", static_cast<unsigned>(locator->number),
                  static_cast<unsigned>(locator->offset));
    return text;
}

void diff(const std::filesystem::path& dir) {
    const auto before = split_rdb(read_file(dir / "root.rdb.original"), "root.rdb.original");
    const auto after = split_rdb(read_file(dir / "root.rdb"), "root.rdb");
    std::printf("%-12s %-26s %-26s\n", "name hash", "before (package/offset)", "after (package/offset)");
    int changed = 0;
    for (std::size_t i = 0; i < before.size() && i < after.size(); ++i) {
        if (before[i].raw == after[i].raw) continue;
        std::printf("0x%08x   %-26s %-26s\n", after[i].name_hash, describe(before[i].locator).c_str(),
                    describe(after[i].locator).c_str());
        ++changed;
    }
    const auto rdx_before = read_file(dir / "root.rdx.original").size() / 8;
    const auto rdx_after = read_file(dir / "root.rdx").size() / 8;
    std::printf("%d of %zu files replaced; package index: %zu records, %zu before\n", changed, after.size(), rdx_after,
                rdx_before);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::string mode = argc == 3 ? argv[1] : "";
        if (mode == "make") {
            make(argv[2]);
        } else if (mode == "diff") {
            diff(argv[2]);
        } else {
            std::fprintf(stderr, "usage: zorva_sample make DIR | diff DIR\n");
            return 2;
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zorva_sample: %s\n", e.what());
        return 1;
    }
}
