// zorva_mod list, unpack and pack: a mod maker's look into packages and
// index files, and packages taken apart and built.
#include "commands.hpp"

#include <zorva_console/console.hpp>
#include <zorva_console/progress.hpp>

#include <algorithm>
#include <deque>
#include <iostream>
#include <optional>

namespace zorva_mod {
namespace {

using zorva::console::stderr_is_terminal;

enum class file_kind { package, archive_index, package_index };

const char* kind_name(file_kind kind) {
    switch (kind) {
        case file_kind::package: return "package";
        case file_kind::archive_index: return "archive index";
        case file_kind::package_index: return "package index";
    }
    return "";
}

// The package index has no magic: a file named root.rdx* (or *.rdx), or one
// of the index's shape: two or more whole 8-byte records whose numbers count
// up by one from a number of 0 or more (the first 4096 records are looked at).
bool looks_like_package_index(const std::string& name, const zorva::byte_source& source) {
    const auto size = source.size();
    if (size % zorva::rdx_record_size != 0) return false;
    if (name.starts_with("root.rdx") || name.ends_with(".rdx")) return true;
    if (zorva::count_rdx_records(size) < 2) return false;
    zorva::bytes head(static_cast<std::size_t>(std::min<std::uint64_t>(size, 4096 * zorva::rdx_record_size)));
    if (source.read_at(0, head) != head.size()) return false;
    const auto records = zorva::decode_rdx_records(head, source.name());
    if (records.front().number < 0) return false;
    for (std::size_t i = 1; i < records.size(); ++i)
        if (records[i].number != records[i - 1].number + 1) return false;
    return true;
}

// The kind of a file, told by its bytes before anything is printed: a
// package by its magic "PDRK", an archive index by its first entry ("IDRK"
// after the 32-byte header; a root.rdb* of the header alone holds none), a
// package index by name or shape. Anything else is refused.
file_kind kind_of(const std::filesystem::path& file, const zorva::byte_source& source) {
    const auto name = zorva::utf8_name(file.filename());
    std::array<std::uint8_t, zorva::rdb_header_size + 4> head{};
    const std::size_t got = source.read_at(0, head);
    const zorva::byte_view found(head.data(), got);
    if (zorva::decode_fdata_header(found)) return file_kind::package;
    if (zorva::begins_archive_index(found)) return file_kind::archive_index;
    if (name.starts_with("root.rdb") && source.size() == zorva::rdb_header_size) return file_kind::archive_index;
    if (looks_like_package_index(name, source)) return file_kind::package_index;
    throw zorva::error(zorva::error_kind::usage,
                       source.name() + ": not a file list can read: not a package (it does not begin with a package header, \"PDRK0000\" first), "
                       "not an archive index (no \"IDRK\" entry after its 32-byte header), not a package index "
                       "(named root.rdx, or two or more 8-byte records numbered one after another)");
}

// Entries printed as they are walked: a table, or under --document one document
// whose "entries" array is written one entry per line as each is found.
class entry_printer {
public:
    entry_printer(bool as_json, const std::filesystem::path& file, file_kind kind) {
        if (as_json) streamed_.emplace(document{{"file", zorva::utf8_name(file.filename())}, {"kind", kind_name(kind)}}, "entries");
    }
    void header(const std::string& line) {
        if (!streamed_) std::cout << line << '\n';
    }
    void entry(const document& doc, const std::string& line) {
        if (streamed_)
            streamed_->add(doc);
        else
            std::cout << line << '\n';
    }
    void finish() {
        if (streamed_) streamed_->finish();
    }
    bool as_json() const { return streamed_.has_value(); }

private:
    std::optional<streamed_document> streamed_;
};

// The package index: 8-byte records (i16 number, i16 marker, u32 hash), and
// whether each package file lies beside it; read in pieces of whole records.
void list_package_index(const std::filesystem::path& file, const zorva::byte_source& source, entry_printer& out) {
    out.header(pad("offset", 12) + pad("number", 7) + pad("marker", 7) + pad("package", 17) + "package file");
    constexpr std::size_t piece_records = 1u << 17;  // 1 MiB
    zorva::bytes piece(static_cast<std::size_t>(std::min<std::uint64_t>(source.size(), piece_records * zorva::rdx_record_size)));
    for (std::uint64_t at = 0; at < source.size();) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), source.size() - at));
        const std::span<std::uint8_t> into(piece.data(), want);
        if (source.read_at(at, into) != want)
            throw zorva::error(zorva::error_kind::io, source.name() + ": the file ended early while reading it");
        const auto records = zorva::decode_rdx_records(into, source.name());
        for (std::size_t i = 0; i < records.size(); ++i, at += zorva::rdx_record_size) {
            const auto number = records[i].number;
            const auto marker = records[i].marker;
            const std::uint32_t hash = records[i].fdata_hash;
            const auto package = zorva::make_fdata_filename(hash);
            std::error_code ec;
            const bool present = std::filesystem::exists(file.parent_path() / package, ec);
            out.entry(out.as_json() ? document{{"offset", at}, {"number", number}, {"marker", marker}, {"fdata_hash", hash},
                                           {"package", zorva::utf8_name(package)}, {"package_present", present}}
                                    : document(),
                      pad(std::to_string(at), 12) + pad(std::to_string(number), 7) + pad(std::to_string(marker), 7) +
                          pad(zorva::utf8_name(package), 17) + (present ? "present" : "missing"));
        }
    }
}

}  // namespace

void declare_list(CLI::App& sub, arguments& args) {
    sub.add_option("FILE", args.file, "The package, archive index or package index")->required();
    sub.add_flag("--json", args.json, "Print one JSON document, its entries written as they are read");
}

int run_list(const arguments& args) {
    const auto file = zorva::path_from_utf8(args.file);
    const bool as_json = args.json;
    const auto source = zorva::open_file_source(file);
    const file_kind kind = kind_of(file, *source);
    entry_printer out(as_json, file, kind);
    if (kind == file_kind::package_index) {
        list_package_index(file, *source, out);
    } else if (kind == file_kind::package) {
        out.header(pad("offset", 12) + pad("name hash", 10) + pad("file name", 24) + pad("entry size", 11) + pad("cmp size", 11) +
                   pad("unc size", 11) + pad("metadata", 8) + "compressed");
        zorva::walk_package(*source, [&](const zorva::package_entry_info& e) {
            const auto name = zorva::make_fdata_entry_filename(e.header.name_hash, e.header.tkid_hash);
            if (as_json) {
                out.entry({{"offset", e.offset},
                           {"name_hash", e.header.name_hash},
                           {"tkid_hash", e.header.tkid_hash},
                           {"file", name},
                           {"entry_size", e.header.entry_size},
                           {"cmp_size", e.header.cmp_size()},
                           {"unc_size", e.header.unc_size()},
                           {"metadata_size", e.metadata_size()},
                           {"compressed", e.compressed()}},
                          {});
            } else {
                out.entry({}, pad(std::to_string(e.offset), 12) + pad(zorva::format_hash(e.header.name_hash), 10) + pad(name, 24) +
                                  pad(std::to_string(e.header.entry_size), 11) + pad(std::to_string(e.header.cmp_size()), 11) +
                                  pad(std::to_string(e.header.unc_size()), 11) + pad(std::to_string(e.metadata_size()), 8) +
                                  (e.compressed() ? "yes" : "no"));
            }
        });
    } else {
        out.header(pad("offset", 12) + pad("name hash", 10) + pad("file name", 24) + pad("string size", 11) +
                   pad("file size", 11) + pad("package", 7) + "package offset");
        zorva::walk_archive_index(*source, [&](const zorva::archive_index_entry& e) {
            const auto name = zorva::make_fdata_entry_filename(e.header.name_hash, e.header.tkid_hash);
            if (as_json) {
                document entry = {{"offset", e.offset},
                              {"name_hash", e.header.name_hash},
                              {"tkid_hash", e.header.tkid_hash},
                              {"file", name},
                              {"entry_size", e.header.entry_size},
                              {"string_size", e.header.string_size()},
                              {"file_size", e.header.file_size()},
                              {"flags", e.header.flags}};
                entry["package_number"] = e.locator ? document(e.locator->number) : document();
                entry["package_offset"] = e.locator ? document(e.locator->offset) : document();
                out.entry(entry, {});
            } else {
                out.entry({}, pad(std::to_string(e.offset), 12) + pad(zorva::format_hash(e.header.name_hash), 10) + pad(name, 24) +
                                  pad(std::to_string(e.header.string_size()), 11) +
                                  pad(std::to_string(e.header.file_size()), 11) +
                                  pad(e.locator ? std::to_string(e.locator->number) : "-", 7) +
                                  (e.locator ? std::to_string(e.locator->offset) : "-"));
            }
        });
    }
    out.finish();
    return 0;
}

// ---------------------------------------------------------------------------
// unpack

void declare_unpack(CLI::App& sub, arguments& args) {
    sub.add_option("PACKAGE", args.package, "The package (0x????????.fdata)")->required();
    sub.add_option("DIR", args.dir, "The folder to write into (created when missing)")->required();
    sub.add_flag("--force", args.force, "Overwrite files already in DIR");
    sub.add_flag("--json", args.json, "Print one JSON document");
}

int run_unpack(const arguments& args) {
    const auto package = zorva::path_from_utf8(args.package);
    const auto dir = zorva::path_from_utf8(args.dir);
    const bool force = args.force, as_json = args.json;
    zorva::console::progress_line progress("zorva_mod: unpacking", !as_json && stderr_is_terminal());
    // What is shown of each file, kept small and never moved: a package may
    // hold many.
    struct row {
        std::string file;
        std::uint32_t name_hash, tkid_hash;
        std::uint64_t offset, size, stored_size;
    };
    std::deque<row> files;
    zorva::unpack_package(
        package, dir, force,
        [&](const zorva::unpacked_file& f) {
            files.push_back({f.filename, f.header.name_hash, f.header.tkid_hash, f.offset, f.size, f.header.cmp_size()});
        },
        [&](const zorva::unpack_progress& p) { progress.update(p.offset, p.package_size); });
    progress.end();

    // Printed a line per file, never built whole.
    if (as_json) {
        streamed_document doc({{"package", zorva::utf8_name(package.filename())},
                                {"folder", zorva::utf8_name(dir)},
                                {"manifest", zorva::utf8_name(dir / zorva::manifest_filename)}},
                               "files");
        for (const auto& f : files)
            doc.add({{"file", f.file},
                     {"name_hash", f.name_hash},
                     {"tkid_hash", f.tkid_hash},
                     {"offset", f.offset},
                     {"size", f.size},
                     {"compressed", f.stored_size != f.size},
                     {"stored_size", f.stored_size}});
        doc.finish();
        return 0;
    }
    std::size_t name_width = 4, size_width = 4;
    for (const auto& f : files) {
        name_width = std::max(name_width, f.file.size());
        size_width = std::max(size_width, std::to_string(f.size).size());
    }
    std::cout << "  " << pad("file", name_width) << pad("size", size_width) << pad("stored as", 10) << "offset\n";
    for (const auto& f : files)
        std::cout << "  " << pad(f.file, name_width) << pad(std::to_string(f.size), size_width)
                  << pad(f.stored_size != f.size ? "compressed" : "stored", 10) << f.offset << '\n';
    std::cout << "Unpacked " << files.size() << (files.size() == 1 ? " file" : " files") << " into " << zorva::utf8_name(dir)
              << "; their metadata is in " << zorva::utf8_name(dir / zorva::manifest_filename) << ".\n";
    return 0;
}

// ---------------------------------------------------------------------------
// pack

void declare_pack(CLI::App& sub, arguments& args) {
    sub.add_option("DIR", args.dir, "The folder of files to pack")->required();
    sub.add_option("--hash", args.hash, "The package's hash (decimal or 0x-prefixed hex, at most 0xffffffff)")
        ->required()
        ->check(CLI::Validator(
            [](std::string& text) {
                return parse_package_hash(text) ? std::string() : "expected a number from 0 to 0xffffffff, found " + text;
            },
            "HASH"));
    sub.add_option("--dataset", args.pack_dataset,
                   "The data set's folder: the package and description go there, and its archive index tells "
                   "types, string sizes and extra data that names and manifest do not (default: the current "
                   "folder, whose archive index is asked when it has one)");
    sub.add_option("--name", args.name, "The description's name, NAME.zorvamod.document (default: DIR's name)");
    sub.add_flag("--force", args.force, "Replace an existing package or description");
    sub.add_flag("--json", args.json, "Print one JSON document");
}

int run_pack(const arguments& args) {
    zorva::pack_options options;
    options.folder = zorva::path_from_utf8(args.dir);
    options.fdata_hash = *parse_package_hash(args.hash);
    if (!args.pack_dataset.empty()) options.dataset = zorva::path_from_utf8(args.pack_dataset);
    options.name = args.name;
    options.overwrite = args.force;
    const bool as_json = args.json;
    zorva::console::progress_line progress("zorva_mod: packing", !as_json && stderr_is_terminal());
    options.progress = [&](std::uint64_t done, std::uint64_t total) { progress.update(done, total); };
    const auto result = zorva::pack_folder(options);
    progress.end();
    print_warnings(result.warnings);
    if (as_json) {
        document files = document::array();
        for (std::size_t i = 0; i < result.files.size(); ++i) {
            const auto& m = result.metadata[i];
            files.push_back({{"file", result.files[i]},
                             {"name_hash", *m.name_hash},
                             {"tkid_hash", *m.tkid_hash},
                             {"string_size", *m.string_size},
                             {"r_extradata", zorva::encode_base64(m.r_extradata)}});
        }
        const auto& u = result.uncompressed;
        print_document(document{{"schema", json_schema},
                          {"package", zorva::utf8_name(result.package)},
                          {"description", zorva::utf8_name(result.description)},
                          {"fdata_hash", options.fdata_hash},
                          {"package_size", result.package_size},
                          {"files", files},
                          {"warnings", result.warnings},
                          {"stored_uncompressed", u.files == 0 ? document() : document{{"files", u.files},
                                                                                {"stored_size", u.stored_size},
                                                                                {"size", u.size},
                                                                                {"bytes_larger", static_cast<std::int64_t>(u.size) -
                                                                                                     static_cast<std::int64_t>(u.stored_size)}}}});
        return 0;
    }
    table out({"file", "name hash", "type hash", "string size", "extra data"});
    for (std::size_t i = 0; i < result.files.size(); ++i) {
        const auto& m = result.metadata[i];
        out.add({result.files[i], zorva::format_hash(m.name_hash->get<std::uint64_t>()), zorva::format_hash(m.tkid_hash->get<std::uint64_t>()),
                 std::to_string(m.string_size->get<std::uint64_t>()), std::to_string(m.r_extradata.size()) + " bytes"});
    }
    out.print(std::cout);
    std::cout << "Wrote " << zorva::utf8_name(result.package) << " (" << result.files.size()
              << (result.files.size() == 1 ? " file, " : " files, ") << result.package_size << " bytes) and "
              << zorva::utf8_name(result.description) << ".\n";
    return 0;
}

}  // namespace zorva_mod
