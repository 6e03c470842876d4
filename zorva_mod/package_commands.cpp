// zorva_mod list, unpack and pack: a mod maker's look into packages and
// index files, and packages taken apart and built.
#include "commands.hpp"

#include <zorva_console/console.hpp>
#include <zorva_console/progress.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <deque>
#include <iostream>
#include <optional>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace zorva_mod {
namespace {

using zorva::console::stderr_is_terminal;

// The kind of a file, told by its bytes before anything is printed (the
// library's rule). A file that has none of the three forms is damaged (or
// not one of them), as unpack and the installer tell the same bytes.
zorva::data_file_kind kind_of(const std::filesystem::path& file, const zorva::byte_source& source) {
    if (const auto kind = zorva::tell_data_file_kind(file, source)) return *kind;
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
    entry_printer(bool as_json, const std::filesystem::path& file, zorva::data_file_kind kind) {
        if (as_json)
            streamed_.emplace(document{{"file", zorva::utf8_name(file.filename())},
                                       {"kind", std::string(zorva::name_data_file_kind(kind))}},
                              "entries");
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

// make_fdata_entry_filename(name_hash, tkid_hash) through one reused string,
// from a table of the extensions met so far: a listing meets few types and
// many entries.
class entry_names {
public:
    std::string_view name(std::uint32_t name_hash, std::uint32_t tkid_hash) {
        if (tkid_hash != last_tkid_ || !known_) {
            auto found = extensions_.find(tkid_hash);
            if (found == extensions_.end()) found = extensions_.emplace(tkid_hash, zorva::find_tkid_extension(tkid_hash)).first;
            extension_ = found->second;
            last_tkid_ = tkid_hash;
            known_ = true;
        }
        zorva::write_fdata_entry_filename(text_, name_hash, extension_);
        return text_;
    }

private:
    std::unordered_map<std::uint32_t, std::string> extensions_;
    std::string_view extension_;
    std::uint32_t last_tkid_ = 0;
    bool known_ = false;
    std::string text_;
};

// ---------------------------------------------------------------------------
// Listings as column tables: each listing is one list of columns, and the
// table and the JSON document are both printed from it. A column's value is
// a cell, whose type says how it prints.

struct hash_cell {  // table: "0x" and eight hex digits; JSON: the number
    std::uint32_t value;
};
struct flag_cell {  // table: one of two words; JSON: true or false
    bool value;
    std::string_view yes;
    std::string_view no;
};
using maybe_count = std::optional<std::uint64_t>;  // table: the number or "-"; JSON: the number or null

// A cell in the table: padded to `width` and two spaces, or, in the last
// column (width 0), as it stands.
void print_text(output_buffer& o, std::string_view text, std::size_t width) {
    if (width)
        o.append_padded(text, width);
    else
        o.append(text);
}
void print_text(output_buffer& o, std::uint64_t value, std::size_t width) {
    if (width)
        o.append_padded(value, width);
    else
        o.append_number(value);
}
void print_text(output_buffer& o, std::int64_t value, std::size_t width) {
    char text[24];
    const auto end = std::to_chars(text, text + sizeof text, value).ptr;
    print_text(o, std::string_view(text, static_cast<std::size_t>(end - text)), width);
}
void print_text(output_buffer& o, hash_cell hash, std::size_t width) {
    std::array<char, 10> text;
    print_text(o, zorva::write_hash(hash.value, text), width);
}
void print_text(output_buffer& o, flag_cell flag, std::size_t width) { print_text(o, flag.value ? flag.yes : flag.no, width); }
void print_text(output_buffer& o, const maybe_count& value, std::size_t width) {
    if (value)
        print_text(o, *value, width);
    else
        print_text(o, std::string_view("-"), width);
}

void print_json(output_buffer& o, std::string_view text) { append_json_string(o, text); }
void print_json(output_buffer& o, std::uint64_t value) { o.append_number(value); }
void print_json(output_buffer& o, std::int64_t value) { o.append_number(value); }
void print_json(output_buffer& o, hash_cell hash) { o.append_number(std::uint64_t{hash.value}); }
void print_json(output_buffer& o, flag_cell flag) { o.append(flag.value ? "true" : "false"); }
void print_json(output_buffer& o, const maybe_count& value) {
    if (value)
        o.append_number(*value);
    else
        o.append("null");
}

// One column of a listing.
template <class Get>
struct column {
    std::string_view heading;  // in the table; empty: only in JSON
    std::size_t width;         // of the table's column (two spaces follow); the last column's cells stand as they are
    std::string_view key;      // in JSON; empty: only in the table
    Get get;                   // the cell of a row
};

// The columns of a listing, printed as a table's heading and lines or as
// JSON elements ({"key":value,...} in column order).
template <class... Getters>
class column_table {
public:
    explicit column_table(column<Getters>... columns) : columns_(std::move(columns)...) {
        std::size_t i = 0;
        bool first = true;
        const auto note = [&](const auto& c) {
            if (!c.heading.empty()) last_text_ = i;
            if (!c.key.empty()) {
                keys_[i] = (first ? "{\"" : ",\"") + std::string(c.key) + "\":";
                first = false;
            }
            ++i;
        };
        std::apply([&](const auto&... c) { (note(c), ...); }, columns_);
    }

    // The table's heading line, each heading padded as its column.
    std::string heading() const {
        std::string line;
        std::size_t i = 0;
        const auto add = [&](const auto& c) {
            if (!c.heading.empty()) line += i == last_text_ ? std::string(c.heading) : pad(std::string(c.heading), c.width);
            ++i;
        };
        std::apply([&](const auto&... c) { (add(c), ...); }, columns_);
        return line;
    }

    template <class Row>
    void print_line(output_buffer& o, const Row& row) const {
        print_line(o, row, std::index_sequence_for<Getters...>{});
    }
    template <class Row>
    void print_element(output_buffer& o, const Row& row) const {
        print_element(o, row, std::index_sequence_for<Getters...>{});
        o.append('}');
    }
    // A row as a line of the table, or under --json as the document's next element.
    template <class Row>
    void print(entry_printer& out, const Row& row) const {
        if (out.as_json()) {
            print_element(out.element(), row);
        } else {
            print_line(out.line(), row);
            out.end_line();
        }
    }

private:
    template <class Row, std::size_t... I>
    void print_line(output_buffer& o, const Row& row, std::index_sequence<I...>) const {
        (print_text_cell<I>(o, row), ...);
    }
    template <std::size_t I, class Row>
    void print_text_cell(output_buffer& o, const Row& row) const {
        const auto& c = std::get<I>(columns_);
        if (!c.heading.empty()) print_text(o, c.get(row), I == last_text_ ? 0 : c.width);
    }
    template <class Row, std::size_t... I>
    void print_element(output_buffer& o, const Row& row, std::index_sequence<I...>) const {
        (print_json_cell<I>(o, row), ...);
    }
    template <std::size_t I, class Row>
    void print_json_cell(output_buffer& o, const Row& row) const {
        const auto& c = std::get<I>(columns_);
        if (c.key.empty()) return;
        o.append(keys_[I]);
        print_json(o, c.get(row));
    }

    std::tuple<column<Getters>...> columns_;
    std::array<std::string, sizeof...(Getters)> keys_;  // "{\"key\":" for the first in JSON, ",\"key\":" after
    std::size_t last_text_ = 0;
};

// A row of a package or archive-index listing: the entry and its file name.
template <class Entry>
struct entry_row {
    const Entry& entry;
    std::string_view name;
};
using package_row = entry_row<zorva::package_entry_info>;
using archive_row = entry_row<zorva::archive_index_entry>;

// A row of the package-index listing: one record, and whether its package
// file lies beside the index.
struct package_index_row {
    std::uint64_t offset;
    const zorva::rdx_record& record;
    std::string_view package;
    bool present;
};

const auto package_columns = column_table(
    column{"offset", 12, "offset", [](const package_row& r) { return r.entry.offset; }},
    column{"name hash", 10, "name_hash", [](const package_row& r) { return hash_cell{r.entry.header.name_hash}; }},
    column{"", 0, "tkid_hash", [](const package_row& r) { return std::uint64_t{r.entry.header.tkid_hash}; }},
    column{"file name", 24, "file", [](const package_row& r) { return r.name; }},
    column{"entry size", 11, "entry_size", [](const package_row& r) { return std::uint64_t{r.entry.header.entry_size}; }},
    column{"cmp size", 11, "cmp_size", [](const package_row& r) { return std::uint64_t{r.entry.header.cmp_size()}; }},
    column{"unc size", 11, "unc_size", [](const package_row& r) { return std::uint64_t{r.entry.header.unc_size()}; }},
    column{"metadata", 8, "metadata_size", [](const package_row& r) { return std::uint64_t{r.entry.metadata_size()}; }},
    column{"compressed", 0, "compressed", [](const package_row& r) { return flag_cell{r.entry.compressed(), "yes", "no"}; }});

const auto archive_index_columns = column_table(
    column{"offset", 12, "offset", [](const archive_row& r) { return r.entry.offset; }},
    column{"name hash", 10, "name_hash", [](const archive_row& r) { return hash_cell{r.entry.header.name_hash}; }},
    column{"", 0, "tkid_hash", [](const archive_row& r) { return std::uint64_t{r.entry.header.tkid_hash}; }},
    column{"file name", 24, "file", [](const archive_row& r) { return r.name; }},
    column{"", 0, "entry_size", [](const archive_row& r) { return std::uint64_t{r.entry.header.entry_size}; }},
    column{"string size", 11, "string_size", [](const archive_row& r) { return std::uint64_t{r.entry.header.string_size()}; }},
    column{"file size", 11, "file_size", [](const archive_row& r) { return std::uint64_t{r.entry.header.file_size()}; }},
    column{"", 0, "flags", [](const archive_row& r) { return std::uint64_t{r.entry.header.flags}; }},
    column{"package", 7, "package_number",
           [](const archive_row& r) { return r.entry.locator ? maybe_count(r.entry.locator->number) : maybe_count(); }},
    column{"package offset", 0, "package_offset",
           [](const archive_row& r) { return r.entry.locator ? maybe_count(r.entry.locator->offset) : maybe_count(); }});

const auto package_index_columns = column_table(
    column{"offset", 12, "offset", [](const package_index_row& r) { return r.offset; }},
    column{"number", 7, "number", [](const package_index_row& r) { return std::int64_t{r.record.number}; }},
    column{"marker", 7, "marker", [](const package_index_row& r) { return std::int64_t{r.record.marker}; }},
    column{"", 0, "fdata_hash", [](const package_index_row& r) { return std::uint64_t{r.record.fdata_hash}; }},
    column{"package", 17, "package", [](const package_index_row& r) { return r.package; }},
    column{"package file", 0, "package_present",
           [](const package_index_row& r) { return flag_cell{r.present, "present", "missing"}; }});

// The package index: 8-byte records (i16 number, i16 marker, u32 hash), and
// whether each package file lies beside it; read in pieces of whole records.
void list_package_index(const std::filesystem::path& file, const zorva::byte_source& source, entry_printer& out) {
    out.header(package_index_columns.heading());
    zorva::walk_package_index(source, [&](std::uint64_t offset, const zorva::rdx_record& record) {
        const auto package = zorva::utf8_name(zorva::make_fdata_filename(record.fdata_hash));
        std::error_code ec;
        const bool present = std::filesystem::exists(file.parent_path() / package, ec);
        package_index_columns.print(out, package_index_row{offset, record, package, present});
    });
}

// The type hashes --type asks for; empty for all. Refuses a type the type
// table does not know, and --type on a package index, whose records have none.
std::unordered_set<std::uint32_t> wanted_types(const arguments& args, const std::filesystem::path& file, zorva::data_file_kind kind) {
    if (args.type.empty()) return {};
    const auto hashes = zorva::find_tkid_hashes(args.type);
    if (hashes.empty())
        throw zorva::error(zorva::error_kind::usage, "--type " + args.type + ": not a type of the type table", {},
                           "give an extension of the type table (g1t, g1m, ktid, ...) or 0x and a type hash's digits");
    if (kind == zorva::data_file_kind::package_index)
        throw zorva::error(zorva::error_kind::usage, zorva::utf8_name(file) + ": a package index, whose records have no type", {},
                           "list without --type, or list a package or an archive index by type");
    return {hashes.begin(), hashes.end()};
}

// The entries of a package or an archive index whose type is wanted, walked
// once, each printed as it is met.
template <class Entry, class Table>
void list_entries(const zorva::byte_source& source, const std::unordered_set<std::uint32_t>& types, const Table& table,
                  entry_printer& out) {
    out.header(table.heading());
    entry_names names;
    const auto print = [&](const Entry& e) {
        if (!types.empty() && !types.contains(e.header.tkid_hash)) return;
        table.print(out, entry_row<Entry>{e, names.name(e.header.name_hash, e.header.tkid_hash)});
    };
    if constexpr (std::is_same_v<Entry, zorva::package_entry_info>)
        zorva::walk_package(source, print);
    else
        zorva::walk_archive_index(source, print);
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
    const auto source = zorva::open_file_source(file);
    const zorva::data_file_kind kind = kind_of(file, *source);
    const std::unordered_set<std::uint32_t> types = wanted_types(args, file, kind);
    entry_printer out(args.json, file, kind);
    switch (kind) {
        case zorva::data_file_kind::package_index: list_package_index(file, *source, out); break;
        case zorva::data_file_kind::package: list_entries<zorva::package_entry_info>(*source, types, package_columns, out); break;
        case zorva::data_file_kind::archive_index:
            list_entries<zorva::archive_index_entry>(*source, types, archive_index_columns, out);
            break;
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
