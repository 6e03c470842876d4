// Mod descriptions come from strangers: any bytes go through decode_mod_json,
// the decoding read_decode_mod_json applies to a file's bytes. Only
// zorva::error may escape. The fields are then put through the conversions
// the install run applies to them.
//
// Properties: a description that decodes, written out again as canonical
// JSON (UTF-8, padded Base64, each kept value as its text), decodes to the
// same values; a value of which only the start was kept comes back of the
// same kind; a text that the plain reading takes (the form tools write) gives
// the same values through the reader of the parser's events.
#include "formats/internal.hpp"
#include "fuzz_input.hpp"

#include <cmath>
#include <vector>

namespace {

using namespace zorva;
using zorva::detail::to_field_value;

// A kept value as JSON text; a string, array or object of which only the
// start was kept as an empty one of its kind.
std::string text_of(const listed_value& value) {
    using kind = listed_value::kind;
    switch (value.type()) {
        case kind::beyond_double: return value.text().starts_with("a negative") ? "-1e400" : "1e400";
        case kind::string: return value.cut() ? "\"\"" : json(value.string_value()).dump();
        case kind::array: return value.cut() ? "[]" : value.text();
        case kind::object: return value.cut() ? "{}" : value.text();
        default: return value.text();
    }
}

std::string reencode(const mod_data& mod) {
    std::string text = "{";
    if (mod.fdata_hash) text += "\"fdata_hash\":" + text_of(*mod.fdata_hash) + ",";
    text += "\"files\":[";
    for (std::size_t i = 0; i < mod.files.size(); ++i) {
        const auto& f = mod.files[i];
        if (i != 0) text += ",";
        text += "{";
        if (f.name_hash) text += "\"name_hash\":" + text_of(*f.name_hash) + ",";
        if (f.tkid_hash) text += "\"tkid_hash\":" + text_of(*f.tkid_hash) + ",";
        if (f.string_size) text += "\"string_size\":" + text_of(*f.string_size) + ",";
        text += "\"f_extradata\":" + json(fuzz::encode_base64(f.f_extradata)).dump() + ",";
        text += "\"r_extradata\":" + json(fuzz::encode_base64(f.r_extradata)).dump() + "}";
    }
    return text + "]}";
}

void use_fields(const mod_data& mod) {
    try {
        to_field_value(mod.fdata_hash, 0xffffffffu, "fdata_hash");
    } catch (const error&) {
    }
    for (const auto& f : mod.files) {
        try {
            create_rdb_idrk(f.f_extradata.size(), f, 1, 16);
        } catch (const error&) {
        }
        try {
            create_fdata_idrk(f.r_extradata, f);
        } catch (const error&) {
        }
    }
}

void check_same_values(const mod_data& a, const mod_data& b) {
    const auto same = [&](const std::optional<listed_value>& x, const std::optional<listed_value>& y) {
        if (!x || !y) return !x && !y;
        if (x->cut() || y->cut()) return x->type() == y->type();
        return *x == *y;
    };
    ZORVA_FUZZ_CHECK(same(a.fdata_hash, b.fdata_hash));
    ZORVA_FUZZ_CHECK(a.files.size() == b.files.size());
    for (std::size_t i = 0; i < a.files.size(); ++i) {
        const auto& x = a.files[i];
        const auto& y = b.files[i];
        ZORVA_FUZZ_CHECK(same(x.name_hash, y.name_hash));
        ZORVA_FUZZ_CHECK(same(x.tkid_hash, y.tkid_hash));
        ZORVA_FUZZ_CHECK(same(x.string_size, y.string_size));
        ZORVA_FUZZ_CHECK(x.f_extradata == y.f_extradata);
        ZORVA_FUZZ_CHECK(x.r_extradata == y.r_extradata);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text_as_is(reinterpret_cast<const char*>(data), size);
    if (mod_data plain; detail::decode_plain_mod_json(text_as_is, plain)) {
        mod_data events;
        try {
            events = detail::decode_mod_json_events(text_as_is, "fuzz.zorvamod.json");
        } catch (const error& e) {
            std::fprintf(stderr, "%s\n", e.what());
            ZORVA_FUZZ_CHECK(!"a text that the plain reading takes decodes");
        }
        check_same_values(plain, events);
    }

    mod_data mod;
    try {
        mod = decode_mod_json(byte_view(data, size), "fuzz.zorvamod.json");
    } catch (const error&) {
        return 0;
    }
    use_fields(mod);

    const std::string text = reencode(mod);
    const bytes again_text(text.begin(), text.end());
    mod_data again;
    try {
        again = decode_mod_json(again_text, "again.zorvamod.json");
    } catch (const error& e) {
        std::fprintf(stderr, "%s\n%s\n", e.what(), text.c_str());
        ZORVA_FUZZ_CHECK(!"the canonical form of a decoded description decodes");
    }
    check_same_values(again, mod);
    return 0;
}
