// The package index root.rdx: 8-byte records (i16 package number, i16 marker,
// u32 package hash) with no header. New packages are numbered on from the
// number in the last record.
#include "coding.hpp"
#include "file_system.hpp"
#include "format.hpp"


namespace zorva {

// The output is the backup's bytes unchanged, followed by one new record for each hash; the
// returned numbers stand in the order of new_fdata_list. An empty list therefore reproduces the
// backup and returns no numbers.
std::vector<int> rewrite_rdx(byte_view backup, std::span<const std::int64_t> new_fdata_list, byte_sink& out,
                             const std::string& backup_name) {
    if (backup.size() % layout::rdx_record_size != 0)
        throw error(backup_name + ": length " + std::to_string(backup.size()) +
                    " is not a multiple of the 8-byte record");
    if (backup.empty() && !new_fdata_list.empty())
        throw error(backup_name + ": holds no record, so there is no package number to continue from");

    // The number taken is the last record's, not the largest in the file.
    int number = backup.empty() ? 0 : decode_i16(backup.data() + backup.size() - layout::rdx_record_size);

    // The new records are gathered here first, so a hash or number that is refused throws before
    // anything reaches out.
    bytes records;
    records.reserve(new_fdata_list.size() * layout::rdx_record_size);
    std::vector<int> assigned;
    assigned.reserve(new_fdata_list.size());
    for (std::size_t i = 0; i < new_fdata_list.size(); ++i) {
        const std::int64_t hash = new_fdata_list[i];
        if (hash < 0 || hash > 0xffffffffLL)
            throw error(backup_name + ": package hash " + std::to_string(hash) + " (mod " + std::to_string(i + 1) +
                        ") is outside 0 to 4294967295");
        // If the last record holds 41, two new hashes get 42 and 43.
        ++number;
        // Counting in an int lets 32768 be seen here; the cast to i16 below would turn it into
        // -32768.
        if (number > 32767)
            throw error(backup_name + ": package number " + std::to_string(number) + " (mod " + std::to_string(i + 1) +
                        ") is beyond 32767, the largest the package index holds");
        std::uint8_t record[layout::rdx_record_size];
        encode_i16(record, static_cast<std::int16_t>(number));
        encode_i16(record + 2, -1);
        encode_u32(record + 4, static_cast<std::uint32_t>(hash));
        put_bytes(records, record);
        assigned.push_back(number);
    }
    out.write(backup);
    out.write(records);
    return assigned;
}

std::vector<int> append_rdx(std::span<const std::int64_t> new_fdata_list, const std::filesystem::path& rdx_file) {
    // The rewrite starts from the backup, not from rdx_file, so records found only in rdx_file are
    // not carried over.
    auto backup_path = ensure_backup(rdx_file);
    const bytes backup = platform::read_file_bytes(backup_path);
    atomic_file output(rdx_file, backup_path);
    auto assigned = rewrite_rdx(backup, new_fdata_list, output, platform::display_name(backup_path));
    // Reached only once rewrite_rdx has returned; an exception there skips the replacement.
    output.replace();
    return assigned;
}

}  // namespace zorva
