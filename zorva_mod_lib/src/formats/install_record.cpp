// The install record's JSON: a small document the install run writes beside
// the index files. Decoding is strict: a record that lacks a key, holds a
// value of another type or comes from another schema is not trusted at all.
#include "internal.hpp"
#include "zorva_mod_lib/dataset.hpp"

#include <cstdio>

namespace zorva {
namespace {

using ordered = nlohmann::ordered_json;

// Pads with zeros to exactly 16 digits, so two results joined can be split again at a fixed place:
// 0xab gives "00000000000000ab". The 17th char holds the terminating NUL.
std::string hex64(std::uint64_t v) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
    return text;
}

ordered encode_fingerprint(const file_fingerprint& f) {
    // The 128-bit hash goes out as a hex string because no JSON integer this library holds is
    // wider than 64 bits; the size stays a number.
    return ordered{{"size", f.size}, {"xxh3_128", format_fingerprint_hash(f)}};
}

ordered encode_index_file(const recorded_index_file& file) {
    ordered out;
    out["backup"] = encode_fingerprint(file.backup);
    out["written"] = encode_fingerprint(file.written);
    // An absent previous fingerprint is written as null, and the key itself must be there:
    // index_file refuses a record without it. The two keys below work the other way round: they
    // are left out when absent, and a null in them is refused.
    out["previous"] = file.previous ? encode_fingerprint(*file.previous) : ordered();
    if (file.replaced_backup) out["replaced_backup"] = encode_fingerprint(*file.replaced_backup);
    if (file.replacements) out["replacements"] = encode_fingerprint(*file.replacements);
    return out;
}

// Reading: every step names the key it wanted.
class reader {
public:
    explicit reader(std::string name) : name_(std::move(name)) {}

    // Every failed check ends here and never returns, which is why the callers go on to use a
    // value without testing it again, and why unsigned_value can end without a return.
    [[noreturn]] void refuse(const std::string& what) const {
        throw error(error_kind::damaged_file, name_ + ": not an install record this tool can trust (" + what + ")");
    }

    // The result refers into the parsed document, so it must not outlive it. Asking for a key of a
    // non-object is refused here, so callers can pass list elements or nested values without
    // checking their type first.
    const json& member(const json& object, const char* key, const std::string& where) const {
        if (!object.is_object()) refuse(where + " is not an object");
        const auto found = object.find(key);
        if (found == object.end()) refuse(where + " has no \"" + key + "\"");
        return *found;
    }

    std::uint64_t unsigned_value(const json& object, const char* key, const std::string& where, std::uint64_t max) const {
        const json& value = member(object, key, where);
        const auto v = detail::integer_within(value, max);
        if (v) return *v;
        // The second try, with the widest limit, only picks the message. With a max of 0x7fff,
        // 40000 fails the first try and passes this one, so it is "out of range"; -1 or "7" fails
        // both and is "not a non-negative integer".
        if (detail::integer_within(value, UINT64_MAX)) refuse(where + "." + key + " is out of range");
        refuse(where + "." + key + " is not a non-negative integer");
    }

    std::string text(const json& object, const char* key, const std::string& where) const {
        const json& value = member(object, key, where);
        if (!value.is_string()) refuse(where + "." + key + " is not a string");
        return value.get<std::string>();
    }

    const json& array(const json& object, const char* key, const std::string& where) const {
        const json& value = member(object, key, where);
        if (!value.is_array()) refuse(where + "." + key + " is not an array");
        return value;
    }

    // Takes exactly the form encode_fingerprint writes. The digits are checked before std::stoull
    // sees them, since it would accept a sign, leading blanks or a 0x prefix, and throw an
    // exception of its own for text that is no number.
    file_fingerprint fingerprint(const json& value, const std::string& where) const {
        file_fingerprint f;
        f.size = unsigned_value(value, "size", where, UINT64_MAX);
        const std::string hash = text(value, "xxh3_128", where);
        if (hash.size() != 32 || hash.find_first_not_of("0123456789abcdef") != std::string::npos)
            refuse(where + ".xxh3_128 is not 32 lowercase hex digits");
        // The first 16 digits are the high half, as format_fingerprint_hash joins them. Sixteen
        // hex digits are at most 64 bits, so neither conversion can overflow.
        f.high = std::stoull(hash.substr(0, 16), nullptr, 16);
        f.low = std::stoull(hash.substr(16), nullptr, 16);
        return f;
    }

    recorded_index_file index_file(const json& files, const char* key) const {
        const std::string where = std::string("index_files.") + key;
        const json& value = member(files, key, "index_files");
        recorded_index_file file;
        file.backup = fingerprint(member(value, "backup", where), where + ".backup");
        file.written = fingerprint(member(value, "written", where), where + ".written");
        const json& previous = member(value, "previous", where);
        if (!previous.is_null()) file.previous = fingerprint(previous, where + ".previous");
        // The contains() test has to come first: operator[] on a const JSON object must not be
        // given a key the object lacks. That value is an object is settled by the member() calls
        // above.
        if (value.contains("replaced_backup"))
            file.replaced_backup = fingerprint(value["replaced_backup"], where + ".replaced_backup");
        if (value.contains("replacements"))
            file.replacements = fingerprint(value["replacements"], where + ".replacements");
        return file;
    }

    // The package records of "appended_records" in `object`.
    std::vector<rdx_record> appended(const json& object, const std::string& where, const char* key) const {
        const json& list = array(object, key, where);
        std::vector<rdx_record> records;
        for (std::size_t i = 0; i < list.size(); ++i) {
            const std::string at = std::string(key) + "[" + std::to_string(i) + "]";
            rdx_record one;
            // The limit is the largest std::int16_t, so the cast keeps the value: 32767 is taken,
            // while 32768 is refused instead of turning into -32768.
            one.number = static_cast<std::int16_t>(unsigned_value(list[i], "number", at, 0x7fff));
            // The marker is not in the JSON. Each record read back gets this constant, whatever
            // marker it had when it was encoded.
            one.marker = rdx_appended_marker;
            one.fdata_hash = static_cast<std::uint32_t>(unsigned_value(list[i], "fdata_hash", at, 0xffffffffu));
            records.push_back(one);
        }
        return records;
    }

private:
    std::string name_;
};

}  // namespace

// High half first, 32 lowercase digits in all. reader::fingerprint relies on both the order and
// the fixed width.
std::string format_fingerprint_hash(const file_fingerprint& fingerprint) {
    return hex64(fingerprint.high) + hex64(fingerprint.low);
}

// Keys come out in the order they are set here. Apart from earlier_runs, decode_install_record
// requires each top-level key written below, so dropping or renaming one makes new records
// unreadable to it.
std::string encode_install_record(const install_record& record) {
    ordered doc;
    doc["schema"] = install_record_schema;
    doc["tool"] = record.tool;
    doc["written_at"] = record.written_at;
    doc["index_files"] = ordered{{"root.rdb", encode_index_file(record.rdb)}, {"root.rdx", encode_index_file(record.rdx)}};
    // Starting from an explicit empty array makes a run without mods give [] rather than null,
    // which the decoder would refuse as not an array. The lists below do the same.
    doc["mods"] = ordered::array();
    for (const auto& mod : record.mods)
        doc["mods"].push_back(ordered{{"description", mod.description},
                                      {"fdata_hash", mod.fdata_hash},
                                      {"package_number", mod.package_number},
                                      {"files_replaced", mod.files_replaced}});
    doc["conflicts"] = ordered::array();
    for (const auto& conflict : record.conflicts)
        doc["conflicts"].push_back(
            ordered{{"name_hash", conflict.name_hash}, {"mods", conflict.mods}, {"winner", conflict.winner}});
    doc["appended_records"] = ordered::array();
    for (const auto& appended : record.appended)
        doc["appended_records"].push_back(ordered{{"number", appended.number}, {"fdata_hash", appended.fdata_hash}});
    doc["earlier_runs"] = ordered::array();
    // Runs are written however many there are, but the decoder refuses a record with more than
    // max_earlier_runs, so the list has to be within that limit when it gets here.
    for (const auto& run : record.earlier) {
        ordered appended = ordered::array();
        for (const auto& one : run.appended) appended.push_back(ordered{{"number", one.number}, {"fdata_hash", one.fdata_hash}});
        doc["earlier_runs"].push_back(ordered{{"written_at", run.written_at},
                                              {"root.rdb", run.rdb ? encode_fingerprint(*run.rdb) : ordered()},
                                              {"root.rdx", run.rdx ? encode_fingerprint(*run.rdx) : ordered()},
                                              {"appended_records", std::move(appended)}});
    }
    // A description's name that is not valid UTF-8 is written with U+FFFD in
    // place of its bad bytes: the record names mods for people, and decides
    // nothing by those names.
    return doc.dump(2, ' ', false, ordered::error_handler_t::replace) + "\n";
}

// Gives a complete record or throws; a partly filled one never gets out. Keys it does not ask for
// are ignored. `name` only serves to begin the messages.
install_record decode_install_record(std::string_view text, const std::string& name) {
    const reader in(name);
    // Declared outside the try block because the references taken below (files, mods, runs) point
    // into it until the function returns.
    json doc;
    try {
        doc = json::parse(text);
    } catch (const json::exception&) {
        in.refuse("it is not valid JSON");
    }
    if (!doc.is_object()) in.refuse("it is not a JSON object");
    // Checked before the other keys, so a record of another schema is refused for that and not for
    // some key it lacks. The wide limit lets a large schema number reach this comparison instead
    // of being called out of range.
    if (in.unsigned_value(doc, "schema", "the record", UINT64_MAX) != static_cast<std::uint64_t>(install_record_schema))
        in.refuse("its schema is not " + std::to_string(install_record_schema));

    install_record record;
    record.tool = in.text(doc, "tool", "the record");
    record.written_at = in.text(doc, "written_at", "the record");
    const json& files = in.member(doc, "index_files", "the record");
    record.rdb = in.index_file(files, "root.rdb");
    record.rdx = in.index_file(files, "root.rdx");

    const json& mods = in.array(doc, "mods", "the record");
    for (std::size_t i = 0; i < mods.size(); ++i) {
        const std::string where = "mods[" + std::to_string(i) + "]";
        recorded_mod mod;
        mod.description = in.text(mods[i], "description", where);
        mod.fdata_hash = static_cast<std::uint32_t>(in.unsigned_value(mods[i], "fdata_hash", where, 0xffffffffu));
        // The same limit as for the number of an appended record, so the cast to int cannot change
        // the value.
        mod.package_number = static_cast<int>(in.unsigned_value(mods[i], "package_number", where, 0x7fff));
        mod.files_replaced = in.unsigned_value(mods[i], "files_replaced", where, UINT64_MAX);
        record.mods.push_back(std::move(mod));
    }
    const json& conflicts = in.array(doc, "conflicts", "the record");
    for (std::size_t i = 0; i < conflicts.size(); ++i) {
        const std::string where = "conflicts[" + std::to_string(i) + "]";
        recorded_conflict conflict;
        conflict.name_hash = static_cast<std::uint32_t>(in.unsigned_value(conflicts[i], "name_hash", where, 0xffffffffu));
        const json& supplying = in.array(conflicts[i], "mods", where);
        for (const json& mod : supplying) {
            if (!mod.is_string()) in.refuse(where + ".mods holds a value that is not a string");
            conflict.mods.push_back(mod.get<std::string>());
        }
        conflict.winner = in.text(conflicts[i], "winner", where);
        record.conflicts.push_back(std::move(conflict));
    }
    record.appended = in.appended(doc, "the record", "appended_records");
    // Records of earlier versions have no earlier runs.
    if (doc.contains("earlier_runs")) {
        const json& runs = in.array(doc, "earlier_runs", "the record");
        // The count is checked before any run is decoded, so an overlong list is refused without
        // building its runs.
        if (runs.size() > max_earlier_runs) in.refuse("earlier_runs holds more than " + std::to_string(max_earlier_runs) + " runs");
        for (std::size_t i = 0; i < runs.size(); ++i) {
            const std::string where = "earlier_runs[" + std::to_string(i) + "]";
            earlier_run run;
            run.written_at = in.text(runs[i], "written_at", where);
            // Handles both files by pairing each key with the address of the optional it fills.
            // The key must be present, but null is taken and leaves the optional empty, matching
            // what the encoder writes for a run without that fingerprint.
            for (const auto& [key, into] : {std::pair{"root.rdb", &run.rdb}, std::pair{"root.rdx", &run.rdx}}) {
                const json& value = in.member(runs[i], key, where);
                if (!value.is_null()) *into = in.fingerprint(value, where + "." + key);
            }
            run.appended = in.appended(runs[i], where, "appended_records");
            // Moved only now, as the pointers in the loop above refer to this local run.
            record.earlier.push_back(std::move(run));
        }
    }
    return record;
}

}  // namespace zorva
