// zorva_mod list, unpack and pack: a mod maker's look into packages and
// index files, and packages taken apart and built.
#include "commands.hpp"

#include <zorva_console/console.hpp>
#include <zorva_console/progress.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <deque>
#include <iostream>
#include <optional>
#include <unordered_map>
#include <unordered_set>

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
    // A file that has none of the three forms is damaged (or not one of
    // them), as unpack and the installer tell the same bytes.
    throw zorva::error(zorva::error_kind::damaged_file,
                       zorva::shown_text(source.name()) + ": not a file list can read: not a package (it does not begin with a package header, \"PDRK0000\" first), "
                       "not an archive index (no \"IDRK\" entry after its 32-byte header), not a package index "
                       "(named root.rdx, or two or more 8-byte records numbered one after another)",
                       zorva::path_from_utf8(source.name()));
}

// Entries printed as they are walked: a table, or under --json one document
// whose "entries" array is written one entry per line as each is found. A
// listing may run to millions of lines: each line is formatted by hand into
// one reused buffer, handed to the system a megabyte at a time; the bytes
// are those that document::dump() and pad() give.
class entry_printer {
public:
    entry_printer(bool as_json, const std::filesystem::path& file, file_kind kind) {
        if (as_json) streamed_.emplace(document{{"file", zorva::utf8_name(file.filename())}, {"kind", kind_name(kind)}}, "entries");
    }
    bool as_json() const { return streamed_.has_value(); }
    // The heading line of the table (nothing under --json).
    void header(const std::string& line) {
        if (!streamed_) {
            table_.append(line);
            table_.append('\n');
        }
    }
    // The next element of the document: its text is appended to the buffer
    // given, "{" first.
    output_buffer& element() { return streamed_->next_element(); }
    // The next line of the table: its text is appended, then end_line().
    output_buffer& line() { return table_; }
    void end_line() { table_.append('\n'); }
    void finish() {
        if (streamed_)
            streamed_->finish();
        else
            table_.flush();
    }

private:
    std::optional<streamed_document> streamed_;
    output_buffer table_;
};

// A JSON string of plain characters as document::dump() writes it; other
// text goes through the document writer.
void append_json_string(output_buffer& out, std::string_view text) {
    const bool plain = std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
    if (!plain) {
        out.append(document(std::string(text)).dump(-1, ' ', false, document::error_handler_t::replace));
        return;
    }
    out.append('"');
    out.append(text);
    out.append('"');
}

// make_fdata_entry_filename(name_hash, tkid_hash), made in place from a table
// of the extensions met so far: a listing meets few types and many entries.
class entry_names {
public:
    std::string_view name(std::uint32_t name_hash, std::uint32_t tkid_hash) {
        if (tkid_hash != last_tkid_ || extension_.empty()) {
            auto found = extensions_.find(tkid_hash);
            if (found == extensions_.end()) found = extensions_.emplace(tkid_hash, zorva::find_tkid_extension(tkid_hash)).first;
            extension_ = found->second;
            last_tkid_ = tkid_hash;
        }
        static constexpr char hex[] = "0123456789abcdef";
        text_.resize(11 + extension_.size());
        text_[0] = '0';
        text_[1] = 'x';
        for (int i = 0; i < 8; ++i) text_[static_cast<std::size_t>(2 + i)] = hex[(name_hash >> (28 - 4 * i)) & 15];
        text_[10] = '.';
        std::memcpy(text_.data() + 11, extension_.data(), extension_.size());
        return text_;
    }

private:
    std::unordered_map<std::uint32_t, std::string> extensions_;
    std::string_view extension_;
    std::uint32_t last_tkid_ = 0;
    std::string text_;
};

std::string_view hash_text(std::uint32_t value, char (&text)[10]) {
    static constexpr char hex[] = "0123456789abcdef";
    text[0] = '0';
    text[1] = 'x';
    for (int i = 0; i < 8; ++i) text[2 + i] = hex[(value >> (28 - 4 * i)) & 15];
    return {text, 10};
}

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
            const auto& record = records[i];
            const auto package = zorva::utf8_name(zorva::make_fdata_filename(record.fdata_hash));
            std::error_code ec;
            const bool present = std::filesystem::exists(file.parent_path() / package, ec);
            if (out.as_json()) {
                auto& o = out.element();
                o.append("{\"offset\":");
                o.append_number(at);
                o.append(",\"number\":");
                o.append_number(std::int64_t{record.number});
                o.append(",\"marker\":");
                o.append_number(std::int64_t{record.marker});
                o.append(",\"fdata_hash\":");
                o.append_number(std::uint64_t{record.fdata_hash});
                o.append(",\"package\":");
                append_json_string(o, package);
                o.append(",\"package_present\":");
                o.append(present ? "true}" : "false}");
            } else {
                auto& o = out.line();
                o.append_padded(std::uint64_t{at}, 12);
                o.append_padded(std::to_string(record.number), 7);
                o.append_padded(std::to_string(record.marker), 7);
                o.append_padded(package, 17);
                o.append(present ? "present" : "missing");
                out.end_line();
            }
        }
    }
}

}  // namespace

void declare_list(CLI::App& sub, arguments& args) {
    sub.add_option("FILE", args.file, "The package, archive index or package index")->required();
    sub.add_option("--type", args.type,
                   "Only the entries of this type: an extension (g1t, ktid, ...) or 0x and a type hash's digits");
    sub.add_flag("--json", args.json, "Print one JSON document, its entries written as they are read");
}

int run_list(const arguments& args) {
    const auto file = name_argument(args.file);
    const bool as_json = args.json;
    const auto source = zorva::open_file_source(file);
    const file_kind kind = kind_of(file, *source);
    std::unordered_set<std::uint32_t> types;
    if (!args.type.empty()) {
        const auto hashes = zorva::find_tkid_hashes(args.type);
        if (hashes.empty())
            throw zorva::error(zorva::error_kind::usage, "--type " + args.type + ": not a type of the type table", {},
                               "give an extension of the type table (g1t, g1m, ktid, ...) or 0x and a type hash's digits");
        if (kind == file_kind::package_index)
            throw zorva::error(zorva::error_kind::usage,
                               zorva::utf8_name(file) + ": a package index, whose records have no type", {},
                               "list without --type, or list a package or an archive index by type");
        types.insert(hashes.begin(), hashes.end());
    }
    const auto wanted = [&](std::uint32_t tkid_hash) { return types.empty() || types.contains(tkid_hash); };
    entry_printer out(as_json, file, kind);
    entry_names names;
    char hash[10];
    if (kind == file_kind::package_index) {
        list_package_index(file, *source, out);
    } else if (kind == file_kind::package) {
        out.header(pad("offset", 12) + pad("name hash", 10) + pad("file name", 24) + pad("entry size", 11) + pad("cmp size", 11) +
                   pad("unc size", 11) + pad("metadata", 8) + "compressed");
        zorva::walk_package(*source, [&](const zorva::package_entry_info& e) {
            if (!wanted(e.header.tkid_hash)) return;
            const auto name = names.name(e.header.name_hash, e.header.tkid_hash);
            if (as_json) {
                auto& o = out.element();
                o.append("{\"offset\":");
                o.append_number(e.offset);
                o.append(",\"name_hash\":");
                o.append_number(std::uint64_t{e.header.name_hash});
                o.append(",\"tkid_hash\":");
                o.append_number(std::uint64_t{e.header.tkid_hash});
                o.append(",\"file\":");
                append_json_string(o, name);
                o.append(",\"entry_size\":");
                o.append_number(std::uint64_t{e.header.entry_size});
                o.append(",\"cmp_size\":");
                o.append_number(std::uint64_t{e.header.cmp_size()});
                o.append(",\"unc_size\":");
                o.append_number(std::uint64_t{e.header.unc_size()});
                o.append(",\"metadata_size\":");
                o.append_number(std::uint64_t{e.metadata_size()});
                o.append(",\"compressed\":");
                o.append(e.compressed() ? "true}" : "false}");
            } else {
                auto& o = out.line();
                o.append_padded(std::uint64_t{e.offset}, 12);
                o.append_padded(hash_text(e.header.name_hash, hash), 10);
                o.append_padded(name, 24);
                o.append_padded(std::uint64_t{e.header.entry_size}, 11);
                o.append_padded(std::uint64_t{e.header.cmp_size()}, 11);
                o.append_padded(std::uint64_t{e.header.unc_size()}, 11);
                o.append_padded(std::uint64_t{e.metadata_size()}, 8);
                o.append(e.compressed() ? "yes" : "no");
                out.end_line();
            }
        });
    } else {
        out.header(pad("offset", 12) + pad("name hash", 10) + pad("file name", 24) + pad("string size", 11) +
                   pad("file size", 11) + pad("package", 7) + "package offset");
        zorva::walk_archive_index(*source, [&](const zorva::archive_index_entry& e) {
            if (!wanted(e.header.tkid_hash)) return;
            const auto name = names.name(e.header.name_hash, e.header.tkid_hash);
            if (as_json) {
                auto& o = out.element();
                o.append("{\"offset\":");
                o.append_number(e.offset);
                o.append(",\"name_hash\":");
                o.append_number(std::uint64_t{e.header.name_hash});
                o.append(",\"tkid_hash\":");
                o.append_number(std::uint64_t{e.header.tkid_hash});
                o.append(",\"file\":");
                append_json_string(o, name);
                o.append(",\"entry_size\":");
                o.append_number(std::uint64_t{e.header.entry_size});
                o.append(",\"string_size\":");
                o.append_number(std::uint64_t{e.header.string_size()});
                o.append(",\"file_size\":");
                o.append_number(std::uint64_t{e.header.file_size()});
                o.append(",\"flags\":");
                o.append_number(std::uint64_t{e.header.flags});
                o.append(",\"package_number\":");
                if (e.locator)
                    o.append_number(std::uint64_t{e.locator->number});
                else
                    o.append("null");
                o.append(",\"package_offset\":");
                if (e.locator)
                    o.append_number(std::uint64_t{e.locator->offset});
                else
                    o.append("null");
                o.append('}');
            } else {
                auto& o = out.line();
                o.append_padded(std::uint64_t{e.offset}, 12);
                o.append_padded(hash_text(e.header.name_hash, hash), 10);
                o.append_padded(name, 24);
                o.append_padded(std::uint64_t{e.header.string_size()}, 11);
                o.append_padded(std::uint64_t{e.header.file_size()}, 11);
                if (e.locator) {
                    o.append_padded(std::uint64_t{e.locator->number}, 7);
                    o.append_number(std::uint64_t{e.locator->offset});
                } else {
                    o.append_padded("-", 7);
                    o.append('-');
                }
                out.end_line();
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
    const auto package = name_argument(args.package);
    const auto dir = name_argument(args.dir);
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
    std::vector<std::string> warnings;
    zorva::unpack_package(
        package, dir, force,
        [&](const zorva::unpacked_file& f) {
            files.push_back({f.filename, f.header.name_hash, f.header.tkid_hash, f.offset, f.size, f.header.cmp_size()});
            // A last chunk that inflates past unc_size: the file holds all
            // of it, as the entry reader gives it, and the maker is told.
            if (f.size > f.header.unc_size())
                warnings.push_back(f.filename + ": its chunks inflate to " + std::to_string(f.size) + " bytes, " +
                                   std::to_string(f.size - f.header.unc_size()) + " more than the entry's unc_size " +
                                   std::to_string(f.header.unc_size()) + "; the file holds all " + std::to_string(f.size) +
                                   " bytes, as the entry reader gives them");
        },
        [&](const zorva::unpack_progress& p) { progress.update(p.offset, p.package_size); });
    progress.end();
    print_warnings(warnings);

    // Printed a line per file, never built whole.
    if (as_json) {
        streamed_document doc({{"package", zorva::utf8_name(package.filename())},
                                {"folder", zorva::utf8_name(dir)},
                                {"manifest", zorva::utf8_name(dir / zorva::manifest_filename)},
                                {"warnings", warnings}},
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
    std::cout << "Unpacked " << files.size() << (files.size() == 1 ? " file" : " files") << " into " << zorva::shown_name(dir)
              << "; " << (files.size() == 1 ? "its" : "their") << " metadata is in "
              << zorva::shown_name(dir / zorva::manifest_filename) << ".\n";
    return 0;
}

// ---------------------------------------------------------------------------
// pack

void declare_pack(CLI::App& sub, arguments& args) {
    sub.add_option("DIR", args.dir, "The folder of files to pack (0x<name hash>.<extension>, and manifest.json)")->required();
    sub.add_option("--hash", args.hash,
                   "The package's hash (decimal or 0x-prefixed hex, at most 0xffffffff; default: one that no package, "
                   "package index or description in the output folder and data set uses, printed)")
        ->check(CLI::Validator(
            [](std::string& text) {
                return parse_package_hash(text) ? std::string() : "expected a number from 0 to 0xffffffff, found " + text;
            },
            "HASH"));
    sub.add_option("--out", args.out,
                   "The folder the package and description go to (default: the current folder; never DIR or inside it)");
    sub.add_option("--dataset", args.pack_dataset,
                   "The data set's folder, only read: its archive index tells types, string sizes and extra data that "
                   "names and manifest do not (default: the current folder, whose archive index is asked when it has one)");
    sub.add_option("--name", args.name, "The description's name, NAME.zorvamod.json (default: DIR's name)");
    sub.add_option("--exclude", args.exclude,
                   "Leave out the files of DIR whose names match GLOB (* any characters, ? one); repeatable")
        ->type_name("GLOB")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    sub.add_flag("--follow-symlinks", args.follow_symlinks,
                 "Pack what symbolic links leading out of DIR point at (refused otherwise)");
    sub.add_flag("--changed-only", args.changed_only,
                 "Leave out the files identical to the game's (each file is compared with the game's entry of its "
                 "name hash; the identical ones are named either way)");
    sub.add_flag("--force", args.force, "Replace this description and the package it names (never another mod's package)");
    sub.add_flag("--json", args.json, "Print one JSON document");
    sub.footer(
        "Entries are stored uncompressed: the chunk header's second field (8 bytes, unk0) is not understood, so pack "
        "writes no compressed entry. A package costs the files' full size (plus 48 bytes and the metadata per "
        "file), where the game's compressed entries take less; a folder unpacked from compressed entries packs "
        "larger, and pack says by how much.");
}

int run_pack(const arguments& args) {
    zorva::pack_options options;
    options.folder = name_argument(args.dir);
    if (!args.hash.empty()) options.fdata_hash = *parse_package_hash(args.hash);
    if (!args.out.empty()) options.out = name_argument(args.out);
    if (!args.pack_dataset.empty()) options.dataset = name_argument(args.pack_dataset);
    options.name = args.name;
    options.overwrite = args.force;
    options.exclude = args.exclude;
    options.follow_symlinks = args.follow_symlinks;
    options.changed_only = args.changed_only;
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
                             {"name_hash", *m.name_hash->unsigned_value()},
                             {"tkid_hash", *m.tkid_hash->unsigned_value()},
                             {"string_size", *m.string_size->unsigned_value()},
                             {"r_extradata", zorva::encode_base64(m.r_extradata)}});
        }
        const auto& u = result.uncompressed;
        print_document(document{{"schema", json_schema},
                          {"package", zorva::utf8_name(result.package)},
                          {"description", zorva::utf8_name(result.description)},
                          {"fdata_hash", result.fdata_hash},
                          {"fdata_hash_chosen", result.fdata_hash_chosen},
                          {"package_size", result.package_size},
                          {"files", files},
                          {"warnings", result.warnings},
                          {"identical", result.identical},
                          {"identical_left_out", result.identical_left_out},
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
        out.add({zorva::shown_text(result.files[i]), zorva::format_hash(*m.name_hash->unsigned_value()), zorva::format_hash(*m.tkid_hash->unsigned_value()),
                 std::to_string(*m.string_size->unsigned_value()), std::to_string(m.r_extradata.size()) + " bytes"});
    }
    out.print(std::cout);
    if (result.fdata_hash_chosen)
        std::cout << "Package hash " << zorva::format_hash(result.fdata_hash)
                  << " chosen: no package, package index or other description here uses it.\n";
    std::cout << "Wrote " << zorva::shown_name(result.package) << " (" << result.files.size()
              << (result.files.size() == 1 ? " file, " : " files, ") << result.package_size << " bytes) and "
              << zorva::shown_name(result.description) << ".\n";
    return 0;
}

}  // namespace zorva_mod
