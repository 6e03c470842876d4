// The package index root.rdx: 8-byte records (i16 package number, i16 marker,
// u32 package hash) with no header. New packages are numbered on from the
// number in the last record, with the marker -1.
#include "../coding/byte_order.hpp"
#include "../coding/cursor.hpp"
#include "layout.hpp"
#include "zorva_mod_lib/detail/formats.hpp"

#include <algorithm>
#include <cstring>

namespace zorva {
namespace {

// Takes the next record and moves the cursor past it, so the loops below advance by calling this
// once per turn. A caller that needs the record's own offset must take it before the call.
rdx_record read_rdx_record(detail::cursor& in) {
    const byte_view raw = in.bytes(rdx_record_size, "package index record");
    return decode_rdx_record(raw.first<rdx_record_size>());
}

// The number in the last record; 0 for an index without records.
int last_number(byte_view index, const std::string& name) {
    if (index.empty()) return 0;
    // The length must already be a whole number of records, and both callers check that first. For
    // a 24-byte index this views bytes 16 to 23, with 16 passed along as the view's place in the
    // file.
    detail::cursor last(index.last(layout::rdx_record_size), name, index.size() - layout::rdx_record_size);
    return read_rdx_record(last).number;
}

// A package index is whole records, with nothing after the last.
[[noreturn]] void refuse_partial_record(const std::string& name, std::uint64_t size) {
    throw error(error_kind::damaged_file, name + ": length " + std::to_string(size) + " is not a multiple of the 8-byte record",
                path_from_utf8(name));
}

}  // namespace

// The inverse of decode_rdx_record: the number goes at byte 0, the marker at 2 and the hash at 4.
// The two must keep the same offsets.
std::array<std::uint8_t, rdx_record_size> encode_rdx_record(const rdx_record& record) {
    std::array<std::uint8_t, rdx_record_size> raw{};
    detail::encode_i16(raw.data(), record.number);
    detail::encode_i16(raw.data() + 2, record.marker);
    detail::encode_u32(raw.data() + 4, record.fdata_hash);
    return raw;
}

rdx_record decode_rdx_record(std::span<const std::uint8_t, rdx_record_size> raw) {
    return {detail::decode_i16(raw.data()), detail::decode_i16(raw.data() + 2), detail::decode_u32(raw.data() + 4)};
}

// Gives one number per new package, in order. If the last record holds 41 and count is 3, the
// result is 42, 43, 44. An empty backup is accepted only when count is 0, and the result is then
// empty.
std::vector<int> detail::number_new_packages(byte_view backup, std::size_t count, const std::string& backup_name) {
    if (!holds_whole_rdx_records(backup.size())) refuse_partial_record(backup_name, backup.size());
    if (backup.empty() && count > 0)
        throw error(error_kind::damaged_file,
                    backup_name + ": holds no record, so there is no package number to continue from",
                    path_from_utf8(backup_name));
    // The number taken is the last record's, not the largest in the file.
    int number = last_number(backup, backup_name);
    std::vector<int> numbers;
    numbers.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Counting in int rather than i16 lets the number pass 32767 and be caught, instead of
        // wrapping. With a last record of 32766 and two mods, the first gets 32767 and the second
        // is refused as mod 2.
        ++number;
        if (number > layout::rdx_max_number)
            throw error(error_kind::usage, backup_name + ": package number " + std::to_string(number) + " (mod " +
                                               std::to_string(i + 1) +
                                               ") is beyond 32767, the largest the package index holds");
        numbers.push_back(number);
    }
    return numbers;
}

// Writes the backup's bytes unchanged, then one record per hash, and returns the numbers given, in
// the order of new_fdata_list. Numbers and hashes are all checked before the first write, so a
// refusal leaves out untouched.
std::vector<int> detail::rewrite_rdx(byte_view backup, std::span<const std::int64_t> new_fdata_list, byte_sink& out,
                             const std::string& backup_name) {
    const std::vector<int> numbers = number_new_packages(backup, new_fdata_list.size(), backup_name);
    for (std::size_t i = 0; i < new_fdata_list.size(); ++i) {
        const std::int64_t hash = new_fdata_list[i];
        // Without this check the cast to u32 below would quietly change the value: -1 would be
        // stored as 4294967295.
        if (hash < 0 || hash > 0xffffffffLL)
            throw error(error_kind::usage, backup_name + ": package hash " + std::to_string(hash) + " (mod " +
                                               std::to_string(i + 1) + ") is outside 0 to 4294967295");
    }
    bytes records;
    records.reserve(new_fdata_list.size() * layout::rdx_record_size);
    // Both casts keep their values: number_new_packages stops at the largest number, and the loop
    // above has bounded the hashes.
    for (std::size_t i = 0; i < numbers.size(); ++i)
        detail::put_bytes(records, encode_rdx_record({static_cast<std::int16_t>(numbers[i]), rdx_appended_marker,
                                                      static_cast<std::uint32_t>(new_fdata_list[i])}));
    // The backup goes first, byte for byte, because find_rdx_mismatch expects the current index to
    // begin with it.
    out.write(backup);
    out.write(records);
    return numbers;
}

std::vector<rdx_record> decode_rdx_records(byte_view index, const std::string& name) {
    if (!holds_whole_rdx_records(index.size())) refuse_partial_record(name, index.size());
    std::vector<rdx_record> records;
    records.reserve(index.size() / layout::rdx_record_size);
    detail::cursor in(index, name);
    while (!in.at_end()) records.push_back(read_rdx_record(in));
    return records;
}

// Visits the records in file order while holding at most one piece in memory. A read that fails
// partway throws after the records of earlier pieces have been visited, so visit must tolerate an
// incomplete walk.
void walk_package_index(const byte_source& index,
                        const std::function<void(std::uint64_t offset, const rdx_record& record)>& visit) {
    const std::uint64_t size = index.size();
    const std::string name = index.name();
    if (!holds_whole_rdx_records(size)) refuse_partial_record(name, size);
    constexpr std::size_t piece_records = std::size_t{1} << 17;  // 1 MiB
    // Both the file size and the full piece are multiples of 8, so no record straddles two pieces.
    // An empty index gives an empty piece and the loop never runs.
    bytes piece(static_cast<std::size_t>(std::min<std::uint64_t>(size, piece_records * layout::rdx_record_size)));
    for (std::uint64_t at = 0; at < size;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - at));
        // This view is made before the read fills the buffer; it sees the new bytes because piece
        // is never resized.
        const byte_view records(piece.data(), want);
        if (index.read_at(at, std::span<std::uint8_t>(piece.data(), want)) != want)
            throw error(error_kind::io, name + ": the file ended early while reading it");
        // Passing at as the base makes in.offset() count from the start of the file, not of the
        // piece.
        detail::cursor in(records, name, at);
        while (!in.at_end()) {
            const std::uint64_t offset = in.offset();
            visit(offset, read_rdx_record(in));
        }
        at += want;
    }
}

// A linear scan in which the first match wins, so a hash listed twice gives the number of its
// earlier record.
std::optional<int> find_rdx_package(byte_view index, std::uint32_t fdata_hash) {
    detail::cursor records(whole_rdx_records(index), "root.rdx");
    while (!records.at_end()) {
        const rdx_record record = read_rdx_record(records);
        if (record.fdata_hash == fdata_hash) return record.number;
    }
    return std::nullopt;
}

// The reverse lookup, also taking the first match. A number outside the i16 range matches no
// record and gives nullopt.
std::optional<std::uint32_t> find_rdx_package_hash(byte_view index, int number) {
    detail::cursor records(whole_rdx_records(index), "root.rdx");
    while (!records.at_end()) {
        const rdx_record record = read_rdx_record(records);
        if (record.number == number) return record.fdata_hash;
    }
    return std::nullopt;
}

// Returns an empty string when current is the backup plus properly appended records, or the backup
// alone; otherwise the first mismatch found, worded to follow a name. The hashes of appended
// records are not compared with anything.
std::string detail::find_rdx_mismatch(byte_view backup, byte_view current) {
    // The numbering below starts from the backup's last whole record.
    if (!holds_whole_rdx_records(backup.size()))
        return "its backup cannot be read: its length " + std::to_string(backup.size()) +
               " is not a multiple of the 8-byte record";
    // This must come before the memcmp, which reads backup.size() bytes from both views.
    if (current.size() < backup.size())
        return "it is shorter than its backup (" + std::to_string(current.size()) + " against " +
               std::to_string(backup.size()) + " bytes)";
    if (std::memcmp(current.data(), backup.data(), backup.size()) != 0) {
        // The search needs no bound, since memcmp has just shown that some byte within the
        // backup's length differs.
        std::size_t at = 0;
        while (current[at] == backup[at]) ++at;
        return "it differs from its backup at offset " + std::to_string(at);
    }
    if (!holds_whole_rdx_records(current.size() - backup.size()))
        return "what follows the backup's bytes is not a whole number of 8-byte records";
    // The records an install run appends are numbered on from the backup's
    // last record, one by one, with the marker -1.
    int number = last_number(backup, "backup");
    // If the backup is 24 bytes and ends with number 7, the records at offsets 24 and 32 must
    // carry 8 and 9.
    detail::cursor appended(current.subspan(backup.size()), "root.rdx", backup.size());
    while (!appended.at_end()) {
        const std::uint64_t at = appended.offset();
        const rdx_record record = read_rdx_record(appended);
        ++number;
        if (record.number != number || record.marker != layout::rdx_appended_marker)
            return "the record at offset " + std::to_string(at) + " is not one this tool appends (number " +
                   std::to_string(record.number) + ", marker " + std::to_string(record.marker) + "; expected " +
                   std::to_string(number) + " and -1)";
    }
    return {};
}

}  // namespace zorva
