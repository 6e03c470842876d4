// Which of the data set's binary files a file is, told by its bytes (and,
// for the package index, which has no magic, by its name or shape).
#include "layout.hpp"
#include "zorva_mod_lib/formats.hpp"

#include <algorithm>
#include <array>

namespace zorva {
namespace {

// The records looked at to tell a package index by its shape.
constexpr std::uint64_t shape_records = 4096;

bool is_package_index(const std::string& name, const byte_source& source) {
    const std::uint64_t size = source.size();
    if (!holds_whole_rdx_records(size)) return false;
    if (name.starts_with("root.rdx") || name.ends_with(".rdx")) return true;
    if (count_rdx_records(size) < 2) return false;
    bytes head(static_cast<std::size_t>(std::min<std::uint64_t>(size, shape_records * layout::rdx_record_size)));
    if (source.read_at(0, head) != head.size()) return false;
    const auto records = decode_rdx_records(head, source.name());
    if (records.front().number < 0) return false;
    for (std::size_t i = 1; i < records.size(); ++i)
        if (records[i].number != records[i - 1].number + 1) return false;
    return true;
}

}  // namespace

std::string_view name_data_file_kind(data_file_kind kind) {
    switch (kind) {
        case data_file_kind::package: return "package";
        case data_file_kind::archive_index: return "archive index";
        case data_file_kind::package_index: return "package index";
    }
    return "";
}

std::optional<data_file_kind> tell_data_file_kind(const std::filesystem::path& filename, const byte_source& source) {
    const std::string name = utf8_name(filename.filename());
    // Enough for the package header and for the archive index's first magic.
    std::array<std::uint8_t, layout::rdb_header_size + layout::rdb_magic_size> head{};
    static_assert(head.size() >= layout::fdata_header_size);
    const byte_view found(head.data(), source.read_at(0, head));
    if (decode_fdata_header(found)) return data_file_kind::package;
    if (begins_archive_index(found)) return data_file_kind::archive_index;
    if (name.starts_with("root.rdb") && source.size() == layout::rdb_header_size) return data_file_kind::archive_index;
    if (is_package_index(name, source)) return data_file_kind::package_index;
    return std::nullopt;
}

}  // namespace zorva
