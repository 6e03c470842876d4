// Reading one entry out of a package. Only zorva::error may escape.
//
// The first byte chooses the mode:
//   bit 0 clear, any package: u16 offset (bit 1 set: u64 offset instead),
//      then the package bytes. Property: an entry that reads has the magic
//      at the offset, its metadata is the bytes after the header, its name
//      comes from the header's hashes, a stored payload is the bytes after
//      the metadata and an inflated one is at least unc_size long.
//   bit 0 set, a package built by the builder: u8 count of entries before
//      (low 2 bits) and per entry u8 content length; then the entry read:
//      u32 name hash, u32 type hash, u16 content length (at most 4095),
//      u8 extra-data length, u8 trailing bytes after the entry, then for a
//      compressed payload u8 chunk length ((value + 1) * 16 bytes), u8 zlib
//      level, u8 junk bytes after each stream, u32 for the chunks' unread
//      field; contents come from the rest. Bit 1 set: the payload is
//      compressed into chunks here, instead of stored.
//      Property: the entry reads back as exactly its content and extra data.
#include "fuzz_input.hpp"

#include <zlib.h>

#include <cstring>

namespace {

using namespace zorva;

std::uint64_t u64_at(byte_view b, std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | b[at + static_cast<std::size_t>(i)];
    return v;
}

std::uint32_t u32_at(byte_view b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t{b[at + 3]} << 24;
}

void any_package(std::uint8_t mode, fuzz::input_reader& in) {
    std::uint64_t offset = in.u16();
    if (mode & 2) offset = in.u32() | std::uint64_t{in.u32()} << 32;
    const byte_view package = in.rest();
    fdata_file entry;
    try {
        entry = read_fdata_entry(memory_source(package, "fuzz.fdata"), offset);
    } catch (const error&) {
        return;
    }
    ZORVA_FUZZ_CHECK(offset < package.size() && package.size() - offset >= idrk_header_size);
    const byte_view header = package.subspan(static_cast<std::size_t>(offset), idrk_header_size);
    ZORVA_FUZZ_CHECK(std::equal(idrk_magic.begin(), idrk_magic.end(), header.begin()));
    const std::uint64_t entry_size = u64_at(header, 8);
    const std::uint64_t cmp_size = u64_at(header, 16);
    const std::uint64_t unc_size = u64_at(header, 24);
    ZORVA_FUZZ_CHECK(entry.filename == make_fdata_entry_filename(u32_at(header, 36), u32_at(header, 40)));

    const std::size_t metadata_at = static_cast<std::size_t>(offset) + idrk_header_size;
    const std::uint64_t metadata_size = entry_size - cmp_size - idrk_header_size;
    const std::size_t metadata_present = static_cast<std::size_t>(std::min<std::uint64_t>(metadata_size, package.size() - metadata_at));
    ZORVA_FUZZ_CHECK(std::ranges::equal(entry.f_metadata, package.subspan(metadata_at, metadata_present)));
    const byte_view after = package.subspan(metadata_at + metadata_present);
    if (cmp_size == unc_size) {
        ZORVA_FUZZ_CHECK(std::ranges::equal(entry.unc_data, after.first(static_cast<std::size_t>(std::min<std::uint64_t>(unc_size, after.size())))));
    } else {
        ZORVA_FUZZ_CHECK(entry.unc_data.size() >= unc_size);
    }
}

// One zlib stream of `data`. The compressors are kept, one per level, and
// reset for each stream: setting one up costs far more than a small chunk.
bytes zlib_stream(byte_view data, int level) {
    static z_stream streams[10];
    static bool ready[10];
    z_stream& z = streams[level];
    if (!ready[level]) {
        ZORVA_FUZZ_CHECK(deflateInit(&z, level) == Z_OK);
        ready[level] = true;
    }
    ZORVA_FUZZ_CHECK(deflateReset(&z) == Z_OK);
    bytes out(deflateBound(&z, static_cast<uLong>(data.size())));
    z.next_in = const_cast<Bytef*>(data.data());  // zlib does not write through it
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    ZORVA_FUZZ_CHECK(deflate(&z, Z_FINISH) == Z_STREAM_END);
    out.resize(out.size() - z.avail_out);
    return out;
}

void built_package(std::uint8_t mode, fuzz::input_reader& in) {
    bytes package = create_empty_fdata();
    const int before = in.u8() & 3;
    std::vector<std::size_t> before_sizes;
    for (int i = 0; i < before; ++i) before_sizes.push_back(in.u8());
    const std::uint32_t name = in.u32();
    const std::uint32_t tkid = in.u32();
    const std::size_t content_size = in.u16() & 0xfff;
    const std::size_t extra_size = in.u8();
    const std::size_t trailing = in.u8();
    const std::size_t chunk_length = (std::size_t{in.u8()} + 1) * 16;
    const int level = in.u8() % 10;
    const std::size_t junk = in.u8() % 4;
    const std::uint32_t unread = in.u32();

    for (std::size_t n : before_sizes) {
        file_metadata f;
        f.name_hash = 1;
        f.tkid_hash = 2;
        package = append_to_fdata(package, in.take(n), f);
    }
    const auto content = in.take(content_size);
    const auto extra = in.take(extra_size);
    const std::uint64_t offset = package.size();

    if (!(mode & 2)) {
        file_metadata f;
        f.name_hash = name;
        f.tkid_hash = tkid;
        f.f_extradata.assign(extra.begin(), extra.end());
        package = append_to_fdata(package, content, f);
    } else {
        // Chunks: u16 zsize, u64 not read, a zlib stream and `junk` bytes after it.
        bytes payload;
        for (std::size_t at = 0; at < content.size(); at += chunk_length) {
            bytes stream = zlib_stream(content.subspan(at, std::min(chunk_length, content.size() - at)), level);
            stream.insert(stream.end(), junk, 0x5a);
            fuzz::input_writer chunk;
            chunk.u16(static_cast<std::uint16_t>(stream.size())).u32(unread).u32(~unread).raw(stream);
            payload.insert(payload.end(), chunk.data().begin(), chunk.data().end());
        }
        if (!payload.empty() && payload.size() == content.size()) {
            // cmp_size equal to unc_size would mean stored: one more byte after the last stream.
            payload.push_back(0);
            std::size_t last = 0;  // the last chunk's header
            for (std::size_t at = 0; at + 1 < payload.size();) {
                last = at;
                at += 10 + (payload[at] | payload[at + 1] << 8);
            }
            const std::uint16_t zsize = static_cast<std::uint16_t>((payload[last] | payload[last + 1] << 8) + 1);
            payload[last] = static_cast<std::uint8_t>(zsize);
            payload[last + 1] = static_cast<std::uint8_t>(zsize >> 8);
        }
        idrk_header h;
        h.magic = idrk_magic;
        h.entry_size = idrk_header_size + extra.size() + payload.size();
        h.second_size = payload.size();
        h.third_size = content.size();
        h.name_hash = name;
        h.tkid_hash = tkid;
        const auto raw = pack_idrk_header(h);
        package.insert(package.end(), raw.begin(), raw.end());
        package.insert(package.end(), extra.begin(), extra.end());
        package.insert(package.end(), payload.begin(), payload.end());
    }
    const auto rest = in.take(trailing);
    package.insert(package.end(), rest.begin(), rest.end());

    fdata_file entry;
    try {
        entry = read_fdata_entry(memory_source(package, "built.fdata"), offset);
    } catch (const error& e) {
        std::fprintf(stderr, "%s\n", e.what());
        ZORVA_FUZZ_CHECK(!"a built entry reads");
    }
    ZORVA_FUZZ_CHECK(std::ranges::equal(entry.unc_data, content));
    ZORVA_FUZZ_CHECK(std::ranges::equal(entry.f_metadata, extra));
    ZORVA_FUZZ_CHECK(entry.filename == make_fdata_entry_filename(name, tkid));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::input_reader in(data, size);
    const std::uint8_t mode = in.u8();
    if (mode % 2 == 0)
        any_package(mode, in);
    else
        built_package(mode, in);
    return 0;
}
