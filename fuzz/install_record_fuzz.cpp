// The install record's decoder over any text: a record is a file in the
// player's folder that anything may have written. Only zorva::error may
// escape, and a record that decodes encodes to a text that decodes to the
// same record (what a run reads is what the next run writes back).
#include "fuzz_input.hpp"

namespace {

using namespace zorva;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    install_record record;
    try {
        record = decode_install_record(std::string_view(reinterpret_cast<const char*>(data), size), "record");
    } catch (const error&) {
        return 0;
    }
    const std::string text = encode_install_record(record);
    install_record again;
    try {
        again = decode_install_record(text, "record");
    } catch (const error& e) {
        std::fprintf(stderr, "%s\n", e.what());
        ZORVA_FUZZ_CHECK(false);
    }
    ZORVA_FUZZ_CHECK(encode_install_record(again) == text);
    ZORVA_FUZZ_CHECK(again.rdb.accepts(record.rdb.written) && again.rdx.accepts(record.rdx.backup));
    return 0;
}
