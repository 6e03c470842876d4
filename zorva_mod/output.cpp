// What every command's output shares: documents for mod managers, tables for
// people.
#include "commands.hpp"

#include <zorva_console/console.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <iostream>

namespace zorva_mod {
namespace {

std::string dump(const document& value, int indent = -1) {
    return value.dump(indent, ' ', false, document::error_handler_t::replace);
}

// Characters, not bytes: UTF-8 continuation bytes take no column.
std::size_t display_width(const std::string& text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; }));
}

}  // namespace

std::optional<std::uint32_t> parse_package_hash(const std::string& text) { return zorva::parse_hash_text(text); }

void print_document(const document& doc) { std::cout << dump(doc, 2) << '\n'; }

output_buffer::output_buffer() : data_(new char[capacity]) {}

output_buffer::~output_buffer() {
    if (size_ > 0) std::fwrite(data_.get(), 1, size_, stdout);
    std::fflush(stdout);
}

void output_buffer::write_out(std::string_view text) {
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), stdout) != text.size())
        throw zorva::error(zorva::error_kind::io, "standard output: cannot write to it");
}

void output_buffer::flush() {
    const std::size_t held = size_;
    size_ = 0;
    write_out(std::string_view(data_.get(), held));
}

streamed_document::streamed_document(const document& head, std::string_view array_key) {
    out_.append("{\n  \"schema\": ");
    out_.append_number(static_cast<std::int64_t>(json_schema));
    for (const auto& [key, value] : head.items()) {
        out_.append(",\n  ");
        out_.append(dump(key));
        out_.append(": ");
        out_.append(dump(value));
    }
    out_.append(",\n  ");
    out_.append(dump(std::string(array_key)));
    out_.append(": [");
}

output_buffer& streamed_document::next_element() {
    out_.append(first_ ? "\n    " : ",\n    ");
    first_ = false;
    return out_;
}

void streamed_document::add(const document& element) { next_element().append(dump(element)); }

void streamed_document::finish() {
    out_.append(first_ ? "]\n}\n" : "\n  ]\n}\n");
    out_.flush();
}

void table::print(std::ostream& out, const std::string& indent) const {
    std::vector<std::size_t> widths;
    for (const auto& row : rows_) {
        widths.resize(std::max(widths.size(), row.size()));
        for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], display_width(row[i]));
    }
    for (const auto& row : rows_) {
        std::string line = indent;
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            if (i + 1 < row.size()) line += std::string(widths[i] - display_width(row[i]) + 2, ' ');
        }
        out << line << '\n';
    }
}

std::string pad(const std::string& text, std::size_t width) {
    return text.size() >= width ? text + "  " : text + std::string(width - text.size() + 2, ' ');
}

void print_warnings(const std::vector<std::string>& warnings) {
    for (const auto& w : warnings) zorva::console::print_error_line("zorva_mod: warning: " + w);
}

}  // namespace zorva_mod
