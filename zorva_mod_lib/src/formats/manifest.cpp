// manifest.json: what unpacking a package keeps of each entry beyond its
// file's name and bytes, one element per line so that it streams.
#include "zorva_mod_lib/formats.hpp"

namespace zorva {

std::string encode_manifest_head(std::string_view package_name) {
    return "{\n  \"package\": " + json(std::string(package_name)).dump() + ",\n  \"files\": [";
}

std::string encode_manifest_element(const manifest_element& element, bool first) {
    const nlohmann::ordered_json text = {{"file", element.file},
                                         {"name_hash", element.name_hash},
                                         {"tkid_hash", element.tkid_hash},
                                         {"offset", element.offset},
                                         {"f_extradata", encode_base64(element.f_extradata)},
                                         {"compressed", element.compressed},
                                         {"stored_size", element.stored_size}};
    return (first ? "\n    " : ",\n    ") + text.dump();
}

std::string encode_manifest_tail(bool empty) { return empty ? "]\n}\n" : "\n  ]\n}\n"; }

}  // namespace zorva
