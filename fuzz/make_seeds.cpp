// Writes the seed corpora of the fuzz targets: small well-formed inputs of
// every format, built with the library's own writers, laid out the way each
// target reads its input (see the comment at the top of each target).
// Usage: make_seeds FOLDER   (creates FOLDER/<target>/<seed>)
#include "fuzz_input.hpp"

#include <nlohmann/json.hpp>
#include <zlib.h>

#include <fstream>
#include <iostream>
#include <vector>

namespace {

using namespace zorva;
using zorva::detail::rewrite_rdb;
using fuzz::input_writer;
using json = nlohmann::json;

// Set once by main before any seed function runs; seed() reads it for every path.
std::filesystem::path out_folder;

// Writes one corpus file under the target's own folder. A name used twice for one target keeps
// only the later data, since the file is truncated; a rerun replaces its files the same way.
void seed(const char* target, const std::string& name, byte_view data) {
    const auto folder = out_folder / target;
    std::filesystem::create_directories(folder);
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    // Opening is not checked separately: writing to a stream that failed to open also sets its
    // error state, so both failures end here and reach main as an exception.
    if (!out) throw std::runtime_error("cannot write " + (folder / name).string());
}

bytes text_bytes(std::string_view text) { return bytes(text.begin(), text.end()); }

// Compressible content of n bytes.
bytes content_of(std::size_t n, std::uint8_t seed) {
    // Every byte is one of the letters a to e, changing slowly with i. For seed 3 the term i * 3 /
    // 7 runs 0, 0, 0, 1, 1, 2, 2, 3, which gives "dddeeaab". The result depends on n and seed
    // alone, so reruns yield the same corpus.
    bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>('a' + (i * seed / 7 + seed) % 5);
    return out;
}

// The callers fill only the extra data their writer is meant to use: f_extra for package entries,
// r_extra for archive-index entries, and leave the other empty.
file_metadata metadata(std::uint32_t name, std::uint32_t tkid, std::uint64_t string_size, bytes f_extra, bytes r_extra) {
    file_metadata f;
    f.name_hash = name;
    f.tkid_hash = tkid;
    f.string_size = string_size;
    f.f_extradata = std::move(f_extra);
    f.r_extradata = std::move(r_extra);
    return f;
}

// --- descriptions -------------------------------------------------------------

// UTF-8 text re-encoded as UTF-16 or UTF-32 (unit 2 or 4), with or without a mark.
bytes transcode(std::string_view utf8, std::size_t unit, bool big_endian, bool mark) {
    // Decodes to code points first, then writes each in the wanted unit and byte order. The text
    // must be well-formed UTF-8: continuation bytes are neither checked nor bounded.
    std::vector<std::uint32_t> points;
    // The mark goes in as an ordinary first code point, so it takes the same unit and order as the
    // text: ff fe for UTF-16 little-endian, 00 00 fe ff for UTF-32 big-endian.
    if (mark) points.push_back(0xfeff);
    for (std::size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
        // The mask keeps the payload bits of the lead byte: 0x1f, 0x0f or 0x07 for lengths 2, 3
        // and 4. For c3 9c, c3 leaves 3, and 3 << 6 | 0x1c is 0xdc.
        std::uint32_t cp = length == 1 ? lead : lead & (0x3f >> (length - 1));
        for (std::size_t k = 1; k < length; ++k) cp = cp << 6 | (static_cast<unsigned char>(utf8[i + k]) & 0x3f);
        points.push_back(cp);
        i += length;
    }
    bytes out;
    // Writes the low `unit` bytes of v. Big-endian begins with the highest shift, so 0xfeff in two
    // bytes shifts by 8, then 0, and gives fe ff.
    auto put = [&](std::uint32_t v) {
        for (std::size_t k = 0; k < unit; ++k)
            out.push_back(static_cast<std::uint8_t>(v >> 8 * (big_endian ? unit - 1 - k : k)));
    };
    for (std::uint32_t cp : points) {
        // Only UTF-16 needs a pair for code points past 0xffff. U+1D11E less 0x10000 is 0xd11e;
        // its top bits give 0xd834 and its low ten bits 0xdd1e.
        if (unit == 2 && cp >= 0x10000) {
            put(0xd800 + ((cp - 0x10000) >> 10));
            put(0xdc00 + ((cp - 0x10000) & 0x3ff));
        } else {
            put(cp);
        }
    }
    return out;
}

void description_seeds() {
    const char* target = "mod_json_fuzz";
    // This JSON library sorts object keys by default, so the dumped text does not follow the order
    // written here. The seeds that need a fixed key order, a repeated key or a number such as
    // 1e400 are therefore raw text.
    json typical;
    typical["fdata_hash"] = 0x12345678;
    typical["files"] = json::array({
        {{"name_hash", 258}, {"tkid_hash", 2948515340u}, {"string_size", 17}, {"f_extradata", "AAECAw=="},
         {"r_extradata", "AAECAw=="}},
        {{"name_hash", 4294967295u}, {"tkid_hash", 0}, {"string_size", 0}, {"f_extradata", ""}, {"r_extradata", "QUI="},
         {"comment", "passed over"}},
    });
    const std::string text = typical.dump(2);
    seed(target, "typical", text_bytes(text));
    seed(target, "typical_bom", text_bytes("\xef\xbb\xbf" + text));
    // The name holds characters of two, three and four UTF-8 bytes beside plain ASCII, so
    // transcode takes each length branch, and its UTF-16 form needs a surrogate pair.
    const std::string with_names = R"({"fdata_hash": 7, "name": "Über ☃ 𝄞", "files": []})";
    seed(target, "names_utf8", text_bytes(with_names));
    // Two units, two byte orders, and with or without a mark make eight seeds, named like
    // "utf16be_bom".
    for (std::size_t unit : {2, 4}) {
        for (bool big : {false, true}) {
            for (bool mark : {false, true}) {
                const std::string name = std::string(unit == 2 ? "utf16" : "utf32") + (big ? "be" : "le") + (mark ? "_bom" : "");
                seed(target, name, transcode(with_names, unit, big, mark));
            }
        }
    }
    // The integers sit at 2^64 - 1 and 2^63 - 1, next to a negative and a fractional one. In a raw
    // string \n stays a JSON escape, so line breaks appear in the Base64 only after the JSON is
    // decoded.
    seed(target, "numbers", text_bytes(R"({"fdata_hash": 18446744073709551615, "files": [{"name_hash": -1,
        "tkid_hash": 1.5e3, "string_size": 9223372036854775807, "f_extradata": "QUJD\nREVG\n",
        "r_extradata": "QU JD-_="}], "extra": [null, true, {"a": []}]})"));
    // The form tools write.
    seed(target, "plain", text_bytes(R"({"fdata_hash": 1785700422, "files": [
        {"name_hash": 2023312811, "tkid_hash": 1873352305, "string_size": 119, "f_extradata": "e6xa/cEQXQ==", "r_extradata": "xctNs84mG13oNSY="},
        {"name_hash": -0, "tkid_hash": -9223372036854775808, "string_size": 18446744073709551615, "f_extradata": "", "r_extradata": "QU JD RA=="}]})"));
    // Each kept key is present but holds a value of the wrong kind: a string, a boolean, an array,
    // an object, a number and null.
    seed(target, "wrong_types", text_bytes(R"({"fdata_hash": "x", "files": [{"name_hash": true, "tkid_hash": [1],
        "string_size": {"n": 1}, "f_extradata": 5, "r_extradata": null}]})"));
    // The raw string leaves the escapes for the JSON reader: one inside a key, and a surrogate
    // pair that must be joined into one code point.
    seed(target, "escapes", text_bytes(R"({"files": [], "k\u00e9y": "\ud834\udd1e\n\t\"\\"})"));
    // A byte order mark and a second U+FEFF, which is refused.
    seed(target, "second_bom", text_bytes("\xef\xbb\xbf\xef\xbb\xbf" + text));
    // Numbers beyond a double where they are never used, and where they are.
    seed(target, "beyond_a_double", text_bytes(R"({"fdata_hash": 1e400, "fdata_hash": 5, "files": [{"name_hash": 1e309,
        "tkid_hash": -9e999, "string_size": 1e400, "f_extradata": "", "r_extradata": ""}], "note": 2e999})"));
    // Nested to the depth limit, and one level past it.
    for (std::size_t levels : {std::size_t{64}, std::size_t{65}})
        seed(target, "nested_" + std::to_string(levels),
             text_bytes(R"({"files": [], "x": )" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}"));
    // The tools' form with other keys beside the kept ones, which the plain
    // reader checks and passes over: every kind of value, keys with escapes
    // (one of them spelling a kept name), the edges of UTF-8 and of the
    // integers, and arrays and objects nested to the limit inside an element.
    seed(target, "plain_other_keys", text_bytes(R"({"fdata_hash": 7, "x": [null, true, false, -0, 1.5e-3, 1e400,
        18446744073709551615, -9223372036854775808, "\ud83d\ude00 \u00E9 \/", {"files": {}, "a": [], "a": ""}],
        "fil\u0065": 1, "files": [{"name_hash": 1, "note": {"k": [1, {}]}, "tkid_hash": 2, "string_size": 3,
        "f_extradata": "AAAA", "r_extradata": "", "name_hash\u0020": 0}], "x": 2})"));
    // Holds the first and last code points of the two-, three- and four-byte forms, and U+D7FF and
    // U+E000 on either side of the surrogate range.
    seed(target, "plain_utf8_edges", text_bytes("{\"files\": [], \"\xc3\xa9\": \"\x7f \xc2\x80 \xdf\xbf \xe0\xa0\x80 "
                                                "\xed\x9f\xbf \xee\x80\x80 \xef\xbf\xbf \xf0\x90\x80\x80 \xf4\x8f\xbf\xbf\"}"));
    seed(target, "plain_escaped_kept_key", text_bytes(R"({"fdata_h\u0061sh": 5, "files": [{"f_extradata": "",
        "r_extr\u0061data": "QUJD"}]})"));
    // The root object, the files array and the element already make three levels. The loop adds 61
    // more, from 3 to 63, for 64 in all, the same depth as nested_64.
    std::string mixed = R"({"files": [{"f_extradata": "", "r_extradata": "", "x": )";
    for (std::size_t level = 3; level < 64; ++level) mixed += level % 2 == 0 ? R"({"k": )" : "[";
    mixed += "0";
    // Closes from the innermost level outwards with the same parity test, so every bracket meets
    // its own opener. The element, array and root are closed in the seed call.
    for (std::size_t level = 63; level >= 3; --level) mixed += level % 2 == 0 ? "}" : "]";
    seed(target, "plain_nested_in_element", text_bytes(mixed + "}]}"));
    // The loop leaves a comma after each of its 1000 objects; the final {} takes the last one,
    // because JSON allows no trailing comma. That makes 1001 objects.
    seed(target, "plain_many_objects", text_bytes(R"({"files": [], "x": [)" + [] {
        std::string objects;
        for (int i = 0; i < 1000; ++i) objects += "{},";
        return objects;
    }() + "{}]}"));
}

// --- Base64 -------------------------------------------------------------------

void base64_seeds() {
    const char* target = "base64_fuzz";
    const std::pair<const char*, const char*> texts[] = {
        {"padded", "AAECAw=="}, {"unpadded", "QUJD"}, {"one_pad", "QUI="}, {"lines", "QUJD\r\nREVG\n  R0g=\n"},
        {"stray_pad", "A=B=CD=="}, {"url_safe", "-_QUJD_-"}, {"non_ascii", "QU\xc3\xa9JD"}, {"cut", "QUJDR"},
        {"after_end", "QQ==trailing"},
    };
    // The leading byte tells the two kinds of input apart: 0 before text, 1 before plain content.
    for (const auto& [name, text] : texts) seed(target, name, input_writer().u8(0).raw(text_bytes(text)).data());
    // The lengths leave remainders 0, 1, 2, 0 and 1 when divided by three, so both padding forms,
    // the unpadded form and empty content all occur.
    for (std::size_t n : {0, 1, 2, 3, 10}) seed(target, "round_trip_" + std::to_string(n), input_writer().u8(1).raw(content_of(n, 3)).data());
}

// --- order file ------------------------------------------------------------------

void mod_order_seeds() {
    const char* target = "mod_order_fuzz";
    // Mixes a byte order mark, CRLF line ends, comments and a blank line with four line forms: a
    // bare name, a name starting with # behind ./, a hex: name and a prefer line.
    seed(target, "hand_written", text_bytes("\xef\xbb\xbf# mine\r\n\r\nsky\r\n./#1 trees.zorvamod.json\r\n"
                                            "hex:61c3a9\r\nprefer 0x5a000101 sky\r\n# end\r\n"));
    // Has a path that climbs out of its folder, prefer lines lacking operands or digits, an odd
    // count of hex digits, a mod listed twice, and two different choices for the same hash.
    seed(target, "bad_lines", text_bytes("../x\nprefer\nprefer 0x zz\nhex:6\nsky\nsky\nprefer 1 a\nprefer 1 b\n"));
    // Little-endian UTF-16 behind its mark, spelling a name line and a prefer line, the last
    // without a line end.
    seed(target, "utf16", bytes{0xff, 0xfe, 'a', 0, '\n', 0, 'p', 0, 'r', 0, 'e', 0, 'f', 0, 'e', 0, 'r', 0, ' ', 0, '7', 0,
                                 ' ', 0, 'a', 0});
    // Both names would be misread if written bare: one starts like a prefer line, the other like a
    // comment. The seed thus holds whatever form the encoder gives such names.
    mod_order made;
    made.header = default_mod_order_header();
    made.mods.push_back({path_from_utf8("prefer x.zorvamod.json"), {"# a comment"}});
    made.preferred.push_back({0xffffffff, path_from_utf8("#.zorvamod.json"), {}});
    seed(target, "written", text_bytes(encode_mod_order(made)));
}

// --- archive index --------------------------------------------------------------

// An archive-index entry of the game's kind: header, payload bytes, fill to the stride.
bytes game_entry(std::uint32_t name, std::uint64_t entry_size) {
    idrk_header h;
    h.magic = idrk_magic;
    // This size covers header and payload but not the fill added below: an entry of 57 bytes takes
    // up 60 in the file. It must be at least idrk_header_size, or the header would state less than
    // is written.
    h.entry_size = entry_size;
    h.second_size = 7;
    h.third_size = 1234;
    h.name_hash = name;
    h.tkid_hash = 0x0bd05b27;
    h.flags = 0x11;
    const auto raw = pack_idrk_header(h);
    bytes entry(raw.begin(), raw.end());
    // For the small sizes used here these bytes are not zero, so payload can be told from the zero
    // fill after it.
    for (std::uint64_t i = idrk_header_size; i < entry_size; ++i) entry.push_back(static_cast<std::uint8_t>(0x5a + i));
    while (entry.size() % 4 != 0) entry.push_back(0);
    return entry;
}

// Builds a 32-byte file header and then entries with the name hashes 0x100, 0x101 and so on. Other
// seeds pick their keys by this numbering.
bytes archive_index(std::size_t entries) {
    bytes rdb;
    for (int i = 0; i < 32; ++i) rdb.push_back(static_cast<std::uint8_t>(0xa0 + i));
    for (std::uint32_t i = 0; i < entries; ++i) {
        // Every third entry is one the library builds, the rest are of the game's kind. With eight
        // entries the built ones are 0x102 and 0x105, and the sizes of the others need 3, 2, 0, 3,
        // 2 and 1 bytes of fill.
        const bytes e = i % 3 == 2 ? create_rdb_idrk(100 + i, metadata(0x100 + i, 5, 9, {}, bytes(i % 5, 1)), 4, 16 * i + 16)
                                   : game_entry(0x100 + i, 57 + i % 5);
        rdb.insert(rdb.end(), e.begin(), e.end());
    }
    return rdb;
}

void archive_index_seeds() {
    const char* target = "rdb_rewrite_fuzz";
    const bytes rdb = archive_index(8);
    // 0x103 is one of the game-kind entries, so the swap changes both its content and its form.
    const bytes replacement = create_rdb_idrk(42, metadata(0x103, 7, 3, {}, {1, 2, 3}), 9, 4096);
    seed(target, "no_replacements", input_writer().u8(0).raw(rdb).data());
    input_writer two;
    // After the count, each replacement is a u32 key, a u8 length and that many bytes. The length
    // must stay below 256, or the cast wraps and the remaining bytes are read as the next field.
    // The second replacement is four bytes that form no entry.
    two.u8(2).u32(0x103).u8(static_cast<std::uint8_t>(replacement.size())).raw(replacement).u32(0x105).u8(4).u32(0xdeadbeef).raw(rdb);
    seed(target, "two_replacements", two.data());
    input_writer missing;
    // The index holds only 0x100 to 0x107, so this key matches nothing; its replacement is empty
    // as well.
    missing.u8(1).u32(0x999).u8(0).raw(rdb);
    seed(target, "key_not_present", missing.data());
    input_writer far;
    // The first byte is 0xc9: 1 in the low bits for the single replacement, bit 3 set, and 12 in
    // the top four bits.
    far.u8(8 | 1 | (12 << 4)).u32(0x101).u8(static_cast<std::uint8_t>(replacement.size())).raw(replacement).raw(rdb);
    seed(target, "far_straddling_window", far.data());
    seed(target, "header_only", input_writer().u8(0).raw(bytes(32, 0)).data());
    bytes cut = rdb;
    // The last entry has 59 bytes and one of fill, so dropping 30 leaves half of it, less than its
    // own 48-byte header.
    cut.resize(cut.size() - 30);
    seed(target, "cut_short", input_writer().u8(0).raw(cut).data());
}

// --- package index --------------------------------------------------------------

void package_index_seeds() {
    const char* target = "rdx_rewrite_fuzz";
    bytes rdx;
    // Each round copies the records so far into a new writer and adds one of 8 bytes: number,
    // 0xffff, hash. The hashes are 0x1111, 0x2222 and 0x3333.
    for (std::uint16_t n = 0; n < 3; ++n) rdx = input_writer().raw(rdx).u16(n).u16(0xffff).u32(0x1111u * (n + 1)).data();
    seed(target, "three_records_no_hash", input_writer().u8(0).raw(rdx).data());
    seed(target, "three_records_two_hashes", input_writer().u8(2).u32(0xabcdef01).u8(0).u32(7).u8(1).raw(rdx).data());
    // The same hash is given twice, with different bytes after it.
    seed(target, "out_of_range", input_writer().u8(2).u32(5).u8(2).u32(5).u8(3).raw(rdx).data());
    // Counting on from 32765 for three hashes gives 32766, 32767 and 32768, the last one past the
    // largest signed 16-bit number.
    seed(target, "near_32767", input_writer().u8(3).u32(1).u8(0).u32(2).u8(0).u32(3).u8(0).u16(32765).u16(0xffff).u32(9).data());
    seed(target, "empty_backup", input_writer().u8(1).u32(1).u8(0).data());
}

// --- packages ---------------------------------------------------------------------

bytes zlib_stream(const bytes& data) {
    // compressBound gives the worst case for the buffer. compress2 then overwrites size with the
    // length really used.
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    bytes out(size);
    if (compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), 6) != Z_OK)
        throw std::runtime_error("compress2 failed");
    // Cuts the unused tail; compressed_entry stores this vector's size as the chunk length, so the
    // tail would otherwise count as part of the stream.
    out.resize(size);
    return out;
}

// A package entry whose payload is chunks: u16 zsize, u64 not interpreted, a zlib stream.
bytes compressed_entry(std::uint32_t name, const bytes& content, std::size_t chunk, const bytes& f_extra) {
    bytes payload;
    // Steps by chunk, which must not be 0 or the loop never ends. The last part is clipped: 300
    // bytes in chunks of 128 become 128, 128 and 44.
    for (std::size_t at = 0; at < content.size(); at += chunk) {
        const bytes part(content.begin() + static_cast<std::ptrdiff_t>(at),
                         content.begin() + static_cast<std::ptrdiff_t>(std::min(content.size(), at + chunk)));
        const bytes stream = zlib_stream(part);
        // The length field is a u16, so a chunk must compress to less than 65536 bytes. The two
        // u32 values together fill the u64, low half first.
        payload = input_writer().raw(payload).u16(static_cast<std::uint16_t>(stream.size())).u32(0x1234).u32(0).raw(stream).data();
    }
    idrk_header h;
    h.magic = idrk_magic;
    h.entry_size = idrk_header_size + f_extra.size() + payload.size();
    // second_size is the stored payload, including the 10 bytes before each stream; third_size is
    // the content once unpacked.
    h.second_size = payload.size();
    h.third_size = content.size();
    h.name_hash = name;
    h.tkid_hash = 2948515340u;
    const auto raw = pack_idrk_header(h);
    return input_writer().raw(raw).raw(f_extra).raw(payload).data();
}

// A package of stored entries and one compressed entry, with 4 bytes of fill
// before the last; `offsets` receives where each entry starts.
bytes sample_package(std::vector<std::uint64_t>* offsets = nullptr) {
    bytes package = create_empty_fdata();
    // Must run just before an entry is added, because the package's current size is where that
    // entry will start.
    auto mark = [&] {
        if (offsets) offsets->push_back(package.size());
    };
    mark();
    package = append_to_fdata(package, content_of(40, 1), metadata(0x201, 2948515340u, 0, {0, 1, 2, 3}, {}));
    mark();
    package = append_to_fdata(package, content_of(7, 2), metadata(0x202, 1, 0, {}, {}));
    mark();
    const bytes compressed = compressed_entry(0x203, content_of(300, 5), 128, {9, 9});
    package.insert(package.end(), compressed.begin(), compressed.end());
    package.insert(package.end(), 4, 0);
    // Taken after the four fill bytes, so the offset names the entry and not the fill. This entry
    // repeats name 0x201, which gives a scan an earlier and a later match.
    mark();
    package = append_to_fdata(package, content_of(3, 3), metadata(0x201, 2, 0, {5}, {}));
    return package;
}

void package_scan_seeds() {
    const char* target = "fdata_scan_fuzz";
    const bytes package = sample_package();
    // Writes the fields in the order read_listing takes them. With kinds 0x60 all three values
    // come out as plain u32 numbers. The extra count must stay below 64, as the reader reduces it
    // modulo 64.
    auto listing = [](input_writer& w, std::uint8_t kinds, std::uint32_t name, std::uint8_t extra) {
        w.u8(kinds).u32(name).u32(77).u32(5).u8(extra).raw(bytes(extra, 0x33));
    };
    input_writer any;
    // Mode 0 takes the bytes as a whole file, header included; the package number is 4 and three
    // files are listed. 0x201 occurs twice in the package, 0x203 is the compressed entry and 0x999
    // is absent.
    any.u8(0).u16(4).u8(3);
    listing(any, 0x60, 0x201, 4);
    listing(any, 0x60, 0x203, 0);
    listing(any, 0x60, 0x999, 1);
    seed(target, "listed_names", any.raw(package).data());
    input_writer odd;
    // Mode bit 1 adds 65536 and 0xffff is read as -1, so the package number becomes 65535.
    odd.u8(2).u16(0xffff).u8(2);
    listing(odd, 22, 0x201, 0);    // a name past u32
    listing(odd, 7, 0x202, 2);     // a boolean name
    seed(target, "odd_listing", odd.raw(package).data());
    bytes hidden = package;
    // Goes in right after the 16-byte package header, so the first entry starts at 19 and the
    // later ones also move by three.
    hidden.insert(hidden.begin() + 16, 3, 0);  // fill that is not a multiple of 4
    input_writer shifted;
    shifted.u8(0).u16(1).u8(1);
    listing(shifted, 0x60, 0x202, 0);
    seed(target, "odd_fill", shifted.raw(hidden).data());

    input_writer built;
    // Mode 1 selects the built package. The five entries take names 0, 1, 2, 0, 1, so the scan
    // must report entries 3 and 4 for names 0 and 1, and entry 2 for name 2.
    built.u8(1).u8(5);
    for (std::uint8_t i = 0; i < 5; ++i) built.u8(i % 3).u8(static_cast<std::uint8_t>(10 * i)).u8(i);
    // Mask 0x07 lists names 0 to 2. The entries use 100 bytes of content and 10 of extra data, so
    // the 200 bytes here do not run out.
    built.u8(0x07).u16(3).raw(content_of(200, 4));
    seed(target, "built_duplicates", built.data());
}

void package_entry_seeds() {
    const char* target = "fdata_entry_fuzz";
    std::vector<std::uint64_t> offsets;
    const bytes package = sample_package(&offsets);
    // One seed for each recorded start. The offset is written as a u16, so the sample package must
    // stay below 65536 bytes.
    for (std::size_t i = 0; i < offsets.size(); ++i)
        seed(target, "entry_" + std::to_string(i), input_writer().u8(0).u16(static_cast<std::uint16_t>(offsets[i])).raw(package).data());
    // First byte 2 goes with a 64-bit offset, written as two u32 halves; first byte 0 goes with a
    // u16 one.
    seed(target, "offset_past_the_end", input_writer().u8(2).u32(0xffffffffu).u32(0xffffffffu).raw(package).data());
    // The first entry starts at 16, so 20 lies four bytes into its header.
    seed(target, "offset_inside_an_entry", input_writer().u8(0).u16(20).raw(package).data());

    // Built entries: stored, and compressed in chunks of 48 bytes at level 6 with 2 bytes of junk.
    const bytes content = content_of(200, 6);
    // The two modes passed in, 1 and 3, differ only in bit 1, which sets stored apart from
    // compressed; every other field is the same.
    auto built = [&](std::uint8_t mode) {
        input_writer w;
        w.u8(mode).u8(2).u8(10).u8(0);  // two entries before, of 10 and 0 bytes
        w.u32(0xabc).u32(2948515340u).u16(static_cast<std::uint16_t>(content.size())).u8(3).u8(5);
        w.u8(2).u8(6).u8(2).u32(0x12345678);
        // The bytes follow in the order of the lengths given above: 10, 0, 200, 3 and 5. A length
        // changed without its bytes shifts everything after it.
        w.raw(content_of(10, 9)).raw(content).raw(bytes{7, 8, 9}).raw(bytes(5, 0xcc));
        return w.data();
    };
    seed(target, "built_stored", built(1));
    seed(target, "built_compressed", built(3));
}

void backup_check_seeds() {
    const char* target = "backup_check_fuzz";
    const bytes rdb = archive_index(8);
    memory_sink rewritten;
    idrk_struct replacements;
    // 0x102 is an entry the index already has, so the rewrite replaces it.
    replacements[0x102] = create_rdb_idrk(42, metadata(0x102, 7, 3, {}, {1, 2, 3}), 9, 4096);
    rewrite_rdb(memory_source(rdb, "seed"), rewritten, replacements);
    // The u16 length marks where the original ends; all that remains is the rewritten index.
    seed(target, "rdb_and_its_rewrite", input_writer().u8(0).u16(static_cast<std::uint16_t>(rdb.size())).raw(rdb).raw(rewritten.data()).data());
    const bytes rdx = input_writer().u16(0).u16(0xffff).u32(0x1111).u16(1).u16(0xffff).u32(0x2222).data();
    // The length 16 covers the two records; the third, 8 bytes long, is what remains after them.
    seed(target, "rdx_and_a_record", input_writer().u8(0).u16(static_cast<std::uint16_t>(rdx.size())).raw(rdx).u16(2).u16(0xffff).u32(5).data());
    input_writer written;
    // Shifts bind tighter than |, so this is 0x15: bit 0 set, 2 from bit 1 up and 1 from bit 4 up.
    // Two groups of five fields and one lone u32 follow, so counts and fields must change
    // together.
    written.u8(1 | 2 << 1 | 1 << 4);
    written.u32(0x101).u16(300).u8(5).u16(4).u32(16).u32(0x104).u16(7).u8(0).u16(4).u32(200).u32(0xabc);
    seed(target, "written_rdb", written.raw(rdb).data());
    // The 3 from bit 4 up matches the three u32 values that follow.
    seed(target, "written_rdx", input_writer().u8(1 | 3 << 4).u32(1).u32(2).u32(3).raw(rdx).data());
}

void install_record_seeds() {
    const char* target = "install_record_fuzz";
    // One record serves two seeds and is encoded in between, so the order matters: two_mods must
    // be written before `earlier` is filled.
    install_record record;
    record.tool = "zorva_mod_lib 0.1.0";
    record.written_at = "2026-12-17T09:30:00Z";
    record.rdb = {{1000, 1, 2}, {1064, 3, 4}, file_fingerprint{1000, 1, 2}, file_fingerprint{990, 9, 10},
                  file_fingerprint{76, 13, 14}};
    record.rdx = {{16, 5, 6}, {24, 7, 8}, std::nullopt, std::nullopt, std::nullopt};
    // The parts agree with each other: two mods, a conflict between those two whose winner is one
    // of them, and one appended record for each mod's number and hash.
    record.mods = {{"a.zorvamod.json", 0xa, 2, 1}, {"b.zorvamod.json", 0xb, 3, 1}};
    record.conflicts = {{4, {"a.zorvamod.json", "b.zorvamod.json"}, "b.zorvamod.json"}};
    record.appended = {{2, -1, 0xa}, {3, -1, 0xb}};
    seed(target, "two_mods", text_bytes(encode_install_record(record)));
    record.earlier = {{"2026-12-16T20:02:11Z", file_fingerprint{1040, 11, 12}, std::nullopt, {{2, -1, 0xa}}}};
    seed(target, "earlier_runs", text_bytes(encode_install_record(record)));
    // A default record, so every list is empty and every optional value absent unless the type
    // sets it.
    seed(target, "empty", text_bytes(encode_install_record(install_record{})));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: make_seeds FOLDER\n";
        return 2;
    }
    // Has to come before the first seed function, as seed() builds its paths from it.
    out_folder = argv[1];
    // The first failure ends the run; seeds written before it stay on disk. Exit code 1 means a
    // failed run, 2 a wrong command line.
    try {
        description_seeds();
        base64_seeds();
        mod_order_seeds();
        archive_index_seeds();
        package_index_seeds();
        package_scan_seeds();
        package_entry_seeds();
        backup_check_seeds();
        install_record_seeds();
    } catch (const std::exception& e) {
        std::cerr << "make_seeds: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
