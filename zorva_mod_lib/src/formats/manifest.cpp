// manifest.json: what unpacking a package keeps of each entry beyond its
// file's name and bytes, one element per line so that it streams.
#include "internal.hpp"

#include <unordered_set>

namespace zorva {

// The head leaves the "files" array open. A whole manifest is this text, then one
// encode_manifest_element per entry with first true only for the first of them, then
// encode_manifest_tail. The package name goes through dump() so that quotes and backslashes in it
// come out escaped.
std::string encode_manifest_head(std::string_view package_name) {
    return "{\n  \"package\": " + json(std::string(package_name)).dump() + ",\n  \"files\": [";
}

namespace {

// The separator stands before the element, so a streaming writer need not know whether another
// follows. dump() without an indent keeps the element on one line.
std::string element_line(const nlohmann::ordered_json& element, bool first) {
    return (first ? "\n    " : ",\n    ") + element.dump();
}

// string_size and r_extradata are written only when set; decode_manifest then leaves them unset as
// well.
nlohmann::ordered_json element_json(const manifest_element& element) {
    nlohmann::ordered_json text = {{"file", element.file}, {"name_hash", element.name_hash}, {"tkid_hash", element.tkid_hash}};
    if (element.string_size) text["string_size"] = *element.string_size;
    if (element.r_extradata) text["r_extradata"] = encode_base64(*element.r_extradata);
    text["offset"] = element.offset;
    text["f_extradata"] = encode_base64(element.f_extradata);
    text["compressed"] = element.compressed;
    text["stored_size"] = element.stored_size;
    return text;
}

}  // namespace

std::string encode_manifest_element(const manifest_element& element, bool first) {
    return element_line(element_json(element), first);
}

// Kept elements come first in their old order, then the added ones; an old element gives way to an
// added one of the same file. Existing a, b merged with added b, c gives a, new b, c. Empty
// existing text starts a new manifest without a "package" line.
std::string merge_manifest(std::string_view existing, const std::string& name, std::span<const manifest_element> added) {
    std::unordered_set<std::string> replaced;
    for (const auto& element : added) replaced.insert(element.file);
    std::string text = "{";
    std::vector<nlohmann::ordered_json> kept;
    if (!existing.empty()) {
        // Called only for its exceptions: once it returns, "files" is an array of objects with a
        // string "file", which the at() and get() calls below rely on.
        decode_manifest(existing, name);  // refuses what pack would refuse
        // Parsed again as ordered_json so that kept elements are written back with their key order
        // and with keys decode_manifest does not read, such as "offset".
        const auto document = nlohmann::ordered_json::parse(existing);
        if (const auto package = document.find("package"); package != document.end() && package->is_string())
            text += "\n  \"package\": " + package->dump() + ",";
        for (const auto& element : document.at("files"))
            if (!replaced.contains(element.at("file").get<std::string>())) kept.push_back(element);
    }
    text += "\n  \"files\": [";
    bool first = true;
    for (const auto& element : kept) {
        text += element_line(element, first);
        first = false;
    }
    // first carries over from the loop above, so the first added element gets a comma if anything
    // was kept.
    for (const auto& element : added) {
        text += element_line(element_json(element), first);
        first = false;
    }
    return text + encode_manifest_tail(first);
}

// empty means that no element was written, and the list then closes on its own line as [].
std::string encode_manifest_tail(bool empty) { return empty ? "]\n}\n" : "\n  ]\n}\n"; }

namespace {

// A field that is present and not null.
const json* field(const json& element, const char* key) {
    const auto it = element.find(key);
    // The pointer refers into element and is valid only as long as that lives.
    return it == element.end() || it->is_null() ? nullptr : &*it;
}

std::optional<bytes> base64_field(const json& element, const char* key, const std::string& context) {
    const json* value = field(element, key);
    if (!value) return std::nullopt;
    if (!value->is_string())
        throw error(error_kind::usage, context + "." + key + ": expected a Base64 string, found " + detail::describe_json_value(*value));
    try {
        return decode_base64_lenient(value->get_ref<const std::string&>());
    } catch (const error& e) {
        // Rethrown with the element and key in front, as in "files[2].f_extradata".
        throw error(error_kind::usage, context + "." + key + ": " + e.message());
    }
}

std::optional<std::uint64_t> integer_field(const json& element, const char* key, std::uint64_t max, const std::string& context) {
    const json* value = field(element, key);
    if (!value) return std::nullopt;
    return detail::to_field_value(*value, max, context + "." + key);
}

}  // namespace

// Only "file" is required of an element; entries keep the order of the list.
std::vector<manifest_entry> decode_manifest(std::string_view text, const std::string& name) {
    json manifest;
    try {
        manifest = json::parse(text);
    } catch (const json::exception& e) {
        throw error(error_kind::usage, name + ": not valid JSON: " + e.what());
    }
    const json* files = manifest.is_object() ? field(manifest, "files") : nullptr;
    if (!files || !files->is_array()) throw error(error_kind::usage, name + ": \"files\": expected an array of objects");
    std::vector<manifest_entry> entries;
    std::unordered_set<std::string> named;
    for (std::size_t i = 0; i < files->size(); ++i) {
        const json& element = (*files)[i];
        manifest_entry entry;
        entry.context = name + ": files[" + std::to_string(i) + "]";
        // An element that is no object fails here too, so the field lookups below work on an
        // object.
        const json* file = element.is_object() ? field(element, "file") : nullptr;
        if (!file || !file->is_string()) throw error(error_kind::usage, entry.context + ".file: expected the file's name");
        entry.file = file->get<std::string>();
        if (!named.insert(entry.file).second)
            throw error(error_kind::usage, entry.context + ".file: " + entry.file + " is listed twice");
        // The limit matches the cast to 32 bits.
        if (const auto v = integer_field(element, "name_hash", 0xffffffffu, entry.context)) entry.name_hash = static_cast<std::uint32_t>(*v);
        if (const auto v = integer_field(element, "tkid_hash", 0xffffffffu, entry.context)) entry.tkid_hash = static_cast<std::uint32_t>(*v);
        entry.string_size = integer_field(element, "string_size", UINT64_MAX, entry.context);
        entry.f_extradata = base64_field(element, "f_extradata", entry.context);
        entry.r_extradata = base64_field(element, "r_extradata", entry.context);
        // A value that is not a boolean is passed over, and the entry keeps its default.
        if (const json* value = field(element, "compressed"); value && value->is_boolean()) entry.compressed = value->get<bool>();
        entry.stored_size = integer_field(element, "stored_size", UINT64_MAX, entry.context);
        entries.push_back(std::move(entry));
    }
    return entries;
}

}  // namespace zorva
