// Figure 5: the entry reader (read_fdata_file) over one 64 MiB entry of
// 64 KiB zlib chunks, against the straightforward reader built on zlib, and
// the reader's peak memory in a fresh process.
#include "figures.hpp"

#include <zorva_mod_lib/formats.hpp>

#include <algorithm>
#include <span>
#include <stdexcept>
#include <string>

#include <zlib.h>

namespace zorva_bench {
namespace {

constexpr double reader_speedup = 1.6;    // zlib reader / ours
constexpr double reader_slack_mib = 4;    // peak memory above the content

std::uint32_t crc_of(const zorva::bytes& data) {
    uLong crc = crc32(0, nullptr, 0);
    std::size_t done = 0;
    while (done < data.size()) {
        const auto n = static_cast<uInt>(std::min<std::size_t>(data.size() - done, 1u << 30));
        crc = crc32(crc, data.data() + done, n);
        done += n;
    }
    return static_cast<std::uint32_t>(crc);
}

// The straightforward reader: the whole package into a fresh buffer, a fresh
// output buffer of unc_size, zlib's uncompress() per chunk. `package`
// receives the package's bytes, so that freeing them is not timed (ours
// frees nothing of that size either). The baseline of the figure: it reads
// and inflates without the library on purpose; only the entry header is the
// library's (48 bytes, once).
zorva::bytes zlib_read_entry(const fs::path& file, std::uint64_t offset, zorva::bytes& package) {
    package = read_whole(file);
    if (package.size() < offset + zorva::idrk_header_size) throw std::runtime_error("zlib reader: package too short");
    const auto header = zorva::unpack_idrk_header(
        std::span<const std::uint8_t, zorva::idrk_header_size>(package.data() + offset, zorva::idrk_header_size));
    const std::uint64_t entry_size = header.entry_size, cmp_size = header.cmp_size();
    if (cmp_size > entry_size || entry_size - cmp_size < zorva::idrk_header_size || offset + entry_size > package.size())
        throw std::runtime_error("zlib reader: entry sizes do not fit the package");

    // Each chunk: its zlib stream's size (u16, little-endian), 8 bytes no
    // reader interprets, the stream. Framed by hand, as such a reader would.
    constexpr std::size_t chunk_header = 10;
    const std::uint64_t end = offset + entry_size;
    zorva::bytes out(header.unc_size());
    std::size_t made = 0;
    for (std::uint64_t pos = end - cmp_size; pos + chunk_header <= end && made < out.size();) {
        const std::size_t zsize = package[pos] | (package[pos + 1] << 8);
        if (pos + chunk_header + zsize > end) throw std::runtime_error("zlib reader: chunk past the entry's end");
        uLongf length = static_cast<uLongf>(out.size() - made);
        if (uncompress(out.data() + made, &length, package.data() + pos + chunk_header, static_cast<uLong>(zsize)) != Z_OK)
            throw std::runtime_error("zlib reader: a chunk does not inflate");
        made += length;
        pos += chunk_header + zsize;
    }
    if (made != out.size()) throw std::runtime_error("zlib reader: content short");
    return out;
}

}  // namespace

void figure_reader(int runs, const fs::path& work, result_table& table) {
    const auto package = make_reader_package(work);

    log("figure 5: read_fdata_file against the zlib reader");
    auto [ours, base] = interleave(
        runs,
        [&] {
            const auto t = clock_type::now();
            auto entry = zorva::read_fdata_file(package.file, package.offset);
            const double seconds = seconds_since(t);
            if (entry.unc_data.size() != package.content_size || crc_of(entry.unc_data) != package.content_crc)
                throw std::runtime_error("figure 5: read_fdata_file returned other content");
            return seconds;
        },
        [&] {
            zorva::bytes input;
            const auto t = clock_type::now();
            auto content = zlib_read_entry(package.file, package.offset, input);
            const double seconds = seconds_since(t);
            if (crc_of(content) != package.content_crc) throw std::runtime_error("figure 5: the zlib reader's content differs");
            return seconds;
        });
    log(spread(ours, base));
    const double ratio = ours.best / base.best;
    table.add_judged("5. read_fdata_file, one 64 MiB entry of 64 KiB zlib chunks", format_seconds(ours.best),
                     format_seconds(base.best), format_ratio(ratio),
                     "<= " + fixed(1 / reader_speedup, 3) + "x (" + fixed(reader_speedup, 1) + "x faster)",
                     ratio <= 1 / reader_speedup);

    // Peak memory, in fresh processes: the reader, and the same program idle.
    const fs::path scratch = package.file.parent_path() / "peak.txt";
    const long peak = peak_rss_kib({ZORVA_BENCH_CHILD, package.file.string(), std::to_string(package.offset),
                                    std::to_string(package.content_size)},
                                   scratch, 3);
    const long idle = peak_rss_kib({ZORVA_BENCH_CHILD, "--idle"}, scratch, 3);
    log("  peak RSS of read_fdata_file: " + with_commas(std::uint64_t(peak)) + " KiB; of the same program idle: " +
        with_commas(std::uint64_t(idle)) + " KiB");
    const double limit = static_cast<double>(package.content_size) + reader_slack_mib * 1024 * 1024;
    table.add_judged("5. peak memory of read_fdata_file (fresh process; baseline: same program idle)",
                     format_mib(static_cast<double>(peak) * 1024), format_mib(static_cast<double>(idle) * 1024), "-",
                     "<= " + format_mib(limit) + " (content + 4 MiB)", static_cast<double>(peak) * 1024 <= limit);
}

}  // namespace zorva_bench
