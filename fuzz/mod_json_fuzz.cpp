// Mod descriptions come from strangers: any bytes go through decode_mod_json,
// the decoding read_decode_mod_json applies to a file's bytes. Only
// zorva::error may escape. The fields are then put through the conversions
// the install run applies to them.
//
// Properties: a description that decodes, written out again as canonical
// JSON (UTF-8, padded Base64), decodes to the same values; a text that the
// quick reading takes (the form tools write) gives the same values, of the
// same kinds, through the general decoding.
#include "formats/internal.hpp"
#include "fuzz_input.hpp"

#include <cmath>
#include <vector>

namespace {

using namespace zorva;
using zorva::detail::to_field_value;

// Nesting depth of a value, counted without recursion.
std::size_t depth_of(const json& root) {
    std::size_t deepest = 0;
    std::vector<std::pair<const json*, std::size_t>> pending{{&root, 1}};
    while (!pending.empty()) {
        auto [value, depth] = pending.back();
        pending.pop_back();
        deepest = std::max(deepest, depth);
        if (value->is_structured())
            for (const auto& child : *value) pending.emplace_back(&child, depth + 1);
    }
    return deepest;
}

std::size_t depth_of(const mod_data& mod) {
    std::size_t deepest = depth_of(mod.other);
    if (mod.fdata_hash) deepest = std::max(deepest, depth_of(*mod.fdata_hash));
    for (const auto& f : mod.files) {
        deepest = std::max(deepest, depth_of(f.other));
        for (const auto* v : {&f.name_hash, &f.tkid_hash, &f.string_size})
            deepest = std::max(deepest, *v ? depth_of(**v) : 0);
    }
    return deepest;
}

bool holds_infinity(const mod_data& mod) {
    const auto infinite = [](const std::optional<json>& v) {
        return v && v->is_number_float() && !std::isfinite(v->get<double>());
    };
    if (infinite(mod.fdata_hash)) return true;
    for (const auto& f : mod.files)
        if (infinite(f.name_hash) || infinite(f.tkid_hash) || infinite(f.string_size)) return true;
    return false;
}

json reencode(const mod_data& mod) {
    json doc = mod.other;
    if (mod.fdata_hash) doc["fdata_hash"] = *mod.fdata_hash;
    json files = json::array();
    for (const auto& f : mod.files) {
        json element = f.other;
        if (f.name_hash) element["name_hash"] = *f.name_hash;
        if (f.tkid_hash) element["tkid_hash"] = *f.tkid_hash;
        if (f.string_size) element["string_size"] = *f.string_size;
        element["f_extradata"] = fuzz::encode_base64(f.f_extradata);
        element["r_extradata"] = fuzz::encode_base64(f.r_extradata);
        files.push_back(std::move(element));
    }
    doc["files"] = std::move(files);
    return doc;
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

// `same_kinds`: numbers must also be of the same kind (unsigned, signed,
// floating-point); the JSON model compares them by value alone.
void check_same_values(const mod_data& a, const mod_data& b, bool same_kinds) {
    const auto same = [&](const std::optional<json>& x, const std::optional<json>& y) {
        return x == y && (!same_kinds || !x || x->type() == y->type());
    };
    ZORVA_FUZZ_CHECK(same(a.fdata_hash, b.fdata_hash));
    ZORVA_FUZZ_CHECK(a.other == b.other);
    ZORVA_FUZZ_CHECK(a.files.size() == b.files.size());
    for (std::size_t i = 0; i < a.files.size(); ++i) {
        const auto& x = a.files[i];
        const auto& y = b.files[i];
        ZORVA_FUZZ_CHECK(same(x.name_hash, y.name_hash));
        ZORVA_FUZZ_CHECK(same(x.tkid_hash, y.tkid_hash));
        ZORVA_FUZZ_CHECK(same(x.string_size, y.string_size));
        ZORVA_FUZZ_CHECK(x.f_extradata == y.f_extradata);
        ZORVA_FUZZ_CHECK(x.r_extradata == y.r_extradata);
        ZORVA_FUZZ_CHECK(x.other == y.other);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text_as_is(reinterpret_cast<const char*>(data), size);
    if (mod_data quick; detail::decode_plain_mod_json(text_as_is, quick)) {
        mod_data general;
        try {
            general = detail::decode_mod_json_document(std::string(text_as_is), "fuzz.zorvamod.json");
        } catch (const error& e) {
            std::fprintf(stderr, "%s\n", e.what());
            ZORVA_FUZZ_CHECK(!"a text that the quick reading takes decodes");
        }
        check_same_values(quick, general, true);
    }

    mod_data mod;
    try {
        mod = decode_mod_json(byte_view(data, size), "fuzz.zorvamod.json");
    } catch (const error&) {
        return 0;
    }
    use_fields(mod);

    // The check's own serializer and comparison recurse; very deep values are
    // left to the decoding above.
    if (depth_of(mod) > 200) return 0;
    // A number beyond the range of a double, under a key the system reads, is
    // held as an infinite number, which JSON text cannot carry back.
    if (holds_infinity(mod)) return 0;
    const std::string text = reencode(mod).dump();
    const bytes again_text(text.begin(), text.end());
    mod_data again;
    try {
        again = decode_mod_json(again_text, "again.zorvamod.json");
    } catch (const error& e) {
        std::fprintf(stderr, "%s\n", e.what());
        ZORVA_FUZZ_CHECK(!"the canonical form of a decoded description decodes");
    }
    check_same_values(again, mod, false);  // "-0" comes back as an unsigned 0
    return 0;
}
