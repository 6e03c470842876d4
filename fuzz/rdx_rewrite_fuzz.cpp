// The package-index rewrite over any backup bytes and any list of package
// hashes. Only zorva::error may escape.
//
// Input: u8 count (low 4 bits), then per hash u32 value and u8 kind (kind % 4:
// 0 and 1 the value, 2 the negative -1 - value, 3 the value + 2^32); the rest
// is the backup.
//
// Property: the rewrite refuses exactly the backups whose length is not a
// multiple of 8, an empty backup with hashes to add, a hash outside 0 to
// 2^32 - 1 and a number past 32767; otherwise it writes the backup followed by
// one record (number, -1, hash) per hash, numbered on from the last record.
#include "fuzz_input.hpp"

#include <vector>

namespace {

using namespace zorva;
using zorva::detail::rewrite_rdx;

std::int64_t load_i16(const std::uint8_t* p) { return static_cast<std::int16_t>(p[0] | (p[1] << 8)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::input_reader in(data, size);
    const int count = in.u8() & 15;
    std::vector<std::int64_t> hashes;
    for (int i = 0; i < count; ++i) {
        const std::int64_t value = in.u32();
        switch (in.u8() % 4) {
            case 2: hashes.push_back(-1 - value); break;
            case 3: hashes.push_back(value + (std::int64_t{1} << 32)); break;
            default: hashes.push_back(value); break;
        }
    }
    const byte_view backup = in.rest();

    bool refused = backup.size() % 8 != 0 || (backup.empty() && !hashes.empty());
    const std::int64_t last = backup.size() >= 8 ? load_i16(backup.data() + backup.size() - 8) : 0;
    for (std::size_t i = 0; i < hashes.size() && !refused; ++i)
        refused = hashes[i] < 0 || hashes[i] > 0xffffffffLL || last + 1 + static_cast<std::int64_t>(i) > 32767;

    memory_sink out;
    std::vector<int> numbers;
    try {
        numbers = rewrite_rdx(backup, hashes, out, "fuzz.rdx");
    } catch (const error&) {
        ZORVA_FUZZ_CHECK(refused);
        return 0;
    }
    ZORVA_FUZZ_CHECK(!refused);
    ZORVA_FUZZ_CHECK(numbers.size() == hashes.size());
    const bytes& written = out.data();
    ZORVA_FUZZ_CHECK(written.size() == backup.size() + 8 * hashes.size());
    ZORVA_FUZZ_CHECK(std::equal(backup.begin(), backup.end(), written.begin()));
    for (std::size_t i = 0; i < hashes.size(); ++i) {
        const std::uint8_t* record = written.data() + backup.size() + 8 * i;
        ZORVA_FUZZ_CHECK(numbers[i] == last + 1 + static_cast<std::int64_t>(i));
        ZORVA_FUZZ_CHECK(load_i16(record) == numbers[i]);
        ZORVA_FUZZ_CHECK(load_i16(record + 2) == -1);
        const std::uint32_t hash = record[4] | record[5] << 8 | record[6] << 16 | std::uint32_t{record[7]} << 24;
        ZORVA_FUZZ_CHECK(hash == hashes[i]);
    }
    return 0;
}
