// Mod descriptions "*.zorvamod.json": a JSON object with "fdata_hash" and a
// list "files" of objects that carry each file's hashes and extra data
// (Base64). Values are kept as read; their ranges are checked where used.
#include "internal.hpp"

namespace zorva {
namespace {

// Builds the document like the library's DOM parser, and in addition refuses
// an integer too large for the document model: the lexer would silently turn
// it into a floating-point value and lose its digits.
class checking_sax : public nlohmann::detail::json_sax_dom_parser<json> {
    using base = nlohmann::detail::json_sax_dom_parser<json>;

public:
    checking_sax(json& root, std::string source) : base(root, true), source_(std::move(source)) {}

    bool null() { return value(), base::null(); }
    bool boolean(bool v) { return value(), base::boolean(v); }
    bool number_integer(json::number_integer_t v) { return value(), base::number_integer(v); }
    bool number_unsigned(json::number_unsigned_t v) { return value(), base::number_unsigned(v); }
    bool number_float(json::number_float_t v, const json::string_t& text) {
        value();
        if (text.find_first_of(".eE") == json::string_t::npos)
            throw error(error_kind::description, source_ + ": " + path() + ": the integer " + text + " is outside -2^63 to 2^64-1");
        return base::number_float(v, text);
    }
    bool string(json::string_t& v) { return value(), base::string(v); }
    bool binary(json::binary_t& v) { return value(), base::binary(v); }
    bool start_object(std::size_t n) {
        value();
        frames_.push_back({false, {}, 0});
        return base::start_object(n);
    }
    bool key(json::string_t& k) {
        frames_.back().key = k;
        return base::key(k);
    }
    bool end_object() {
        frames_.pop_back();
        return base::end_object();
    }
    bool start_array(std::size_t n) {
        value();
        frames_.push_back({true, {}, 0});
        return base::start_array(n);
    }
    bool end_array() {
        frames_.pop_back();
        return base::end_array();
    }

private:
    struct frame {
        bool array;
        std::string key;
        std::size_t next_index;  // in an array: the index the next value gets
    };

    void value() {
        if (!frames_.empty() && frames_.back().array) ++frames_.back().next_index;
    }

    std::string path() const {
        std::string text;
        for (const auto& f : frames_) {
            if (f.array) {
                text += '[';
                text += std::to_string(f.next_index - 1);
                text += ']';
            } else {
                if (!text.empty()) text += '.';
                text += f.key;
            }
        }
        return text.empty() ? "value" : text;
    }

    std::string source_;
    std::vector<frame> frames_;
};

std::optional<json> take(json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    std::optional<json> value(std::move(*it));
    object.erase(it);
    return value;
}

bytes take_base64(json& element, const char* key, const std::string& context) {
    auto value = take(element, key);
    if (!value) throw error(error_kind::description, context + "." + key + ": missing");
    if (!value->is_string())
        throw error(error_kind::description, context + "." + key + ": expected a Base64 string, found " + detail::describe_json_value(*value));
    try {
        return decode_base64_lenient(value->get_ref<const std::string&>());
    } catch (const error& e) {
        throw error(error_kind::description, context + "." + key + ": " + e.what());
    }
}

}  // namespace

mod_data decode_mod_json(byte_view raw, const std::filesystem::path& source) {
    const std::string name = utf8_name(source);
    std::string text;
    try {
        text = decode_text_to_utf8(raw);
    } catch (const error& e) {
        throw error(error_kind::description, name + ": " + e.what());
    }

    json document;
    checking_sax sax(document, name);
    try {
        json::sax_parse(text, &sax);
    } catch (const json::exception& e) {
        throw error(error_kind::description, name + ": not valid JSON: " + e.what());
    }
    if (!document.is_object()) throw error(error_kind::description, name + ": the document is not a JSON object");

    mod_data mod;
    mod.source = source;
    mod.fdata_hash = take(document, "fdata_hash");
    auto files = take(document, "files");
    if (!files) throw error(error_kind::description, name + ": \"files\": missing");
    if (!files->is_array()) throw error(error_kind::description, name + ": \"files\": expected an array of objects, found " + files->type_name());
    mod.files.reserve(files->size());
    for (std::size_t i = 0; i < files->size(); ++i) {
        json& element = (*files)[i];
        const std::string context = name + ": files[" + std::to_string(i) + "]";
        if (!element.is_object()) throw error(error_kind::description, context + ": expected an object, found " + element.type_name());
        file_metadata metadata;
        metadata.name_hash = take(element, "name_hash");
        metadata.tkid_hash = take(element, "tkid_hash");
        metadata.string_size = take(element, "string_size");
        metadata.f_extradata = take_base64(element, "f_extradata", context);
        metadata.r_extradata = take_base64(element, "r_extradata", context);
        metadata.other = std::move(element);
        mod.files.push_back(std::move(metadata));
    }
    mod.other = std::move(document);
    return mod;
}

}  // namespace zorva
