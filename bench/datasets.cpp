// Data-set generators for the benchmarks. The files are written with plain
// stdio and little-endian stores of our own, not with the library: the
// benchmarks must not measure the library against data it shaped itself.
#include "datasets.hpp"

#include "harness.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>

#if defined(ZORVA_BENCH_HAVE_LIBDEFLATE)
#include <libdeflate.h>
#endif

namespace zorva_bench {
namespace {

constexpr std::array<std::uint8_t, 8> entry_magic{'I', 'D', 'R', 'K', '0', '0', '0', '0'};
constexpr std::array<std::uint8_t, 8> package_magic{'P', 'D', 'R', 'K', '0', '0', '0', '0'};
// 8 bytes of magic, three u64 sizes and four u32 fields: 8 + 24 + 16 = 48. pack_header's offsets
// and the size sums below rely on this total.
constexpr std::size_t entry_header_size = 48;
constexpr std::uint32_t archive_entry_flags = 0x00020000;
constexpr std::uint16_t locator_lead = 0x0401;

// Type hashes that occur in real data sets, so that entries look the part.
constexpr std::array<std::uint32_t, 8> type_hashes{2948515340u, 1446764273u, 1364423323u, 4060996663u,
                                                   3189001080u, 2629018806u, 1873352305u, 3687543977u};

// Being noreturn, it can end an error branch without a return after it. Callers that want the
// system's reason build the text from errno themselves, before the call.
[[noreturn]] void fail(const fs::path& path, const std::string& what) {
    throw std::runtime_error(path.string() + ": " + what);
}

// splitmix64: small, fast and good enough to shape test data.
class random_bits {
public:
    explicit random_bits(std::uint64_t seed) : state_(seed) {}
    // The state just steps by an odd constant and wraps modulo 2^64, and the mixing works on a
    // copy. A seed thus fixes the whole sequence, and adding or dropping one draw shifts all later
    // values of the same generator.
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // A number in [0, n).
    std::uint32_t below(std::uint32_t n) { return static_cast<std::uint32_t>((next() >> 32) * n >> 32); }

private:
    std::uint64_t state_;
};

// A bijection on 32-bit numbers (the finaliser of MurmurHash3 after an odd
// multiply and an offset), so that distinct indices give distinct name hashes.
std::uint32_t name_hash_of(std::uint32_t index, std::uint32_t salt) {
    // Each step can be undone modulo 2^32, both the odd multiplies and the xor-shifts, so no two
    // indices collide under one salt. Another salt gives another order of names.
    std::uint32_t h = index * 0x9E3779B1u + salt;
    h ^= h >> 16;
    h *= 0x85EBCA6Bu;
    h ^= h >> 13;
    h *= 0xC2B2AE35u;
    h ^= h >> 16;
    return h;
}

// Length of an archive-index entry's extra data: a mix of lengths that are
// and are not multiples of 4, averaging about 9 bytes.
std::uint32_t pick_extra_length(random_bits& random) {
    // The shares are 30% zero, 20% four, 30% from 1 to 16 and 20% from 17 to 40, so the mean is
    // 0.8 + 2.55 + 5.7, about 9. The maximum of 40 bounds the size of an index entry, which
    // write_archive_index stores in a byte after dividing by 4.
    const std::uint32_t r = random.below(100);
    if (r < 30) return 0;
    if (r < 50) return 4;
    if (r < 80) return 1 + random.below(16);
    return 17 + random.below(24);
}

// The extra-data length a name always gets in this data set.
std::uint32_t extra_length_of_name(std::uint32_t name_hash, std::uint64_t seed) {
    // A generator of its own, seeded from the name, makes the length independent of how many
    // numbers the caller has drawn so far. The same name and seed give the same length in
    // whichever mod and at whichever position it turns up.
    random_bits random(seed ^ (std::uint64_t{name_hash} * 0x100000001B3ull));
    return pick_extra_length(random);
}

// Storing byte by byte gives little-endian files on a host of either byte order and needs no
// alignment of p: 0x0401 becomes 01 04. Locator fields do land on odd addresses when the extra
// data has an odd length.
void store_u16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void store_u32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void store_u64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// entry_size counts the header and what follows it, but no fill or padding after the entry. In the
// packages second_size is the stored payload and third_size the content it stands for, so the two
// are equal unless the entry is compressed. flags stays 0 there; only index entries set it.
struct entry_fields {
    std::uint64_t entry_size = 0;
    std::uint64_t second_size = 0;
    std::uint64_t third_size = 0;
    std::uint32_t name_hash = 0;
    std::uint32_t tkid_hash = 0;
    std::uint32_t flags = 0;
};

// The magic takes bytes 0 to 7, the sizes start at 8, 16 and 24, and the u32 fields at 32, 36, 40
// and 44. The field at 32 is written as 0 for every entry.
std::array<std::uint8_t, entry_header_size> pack_header(const entry_fields& f) {
    std::array<std::uint8_t, entry_header_size> h{};
    std::memcpy(h.data(), entry_magic.data(), entry_magic.size());
    store_u64(h.data() + 8, f.entry_size);
    store_u64(h.data() + 16, f.second_size);
    store_u64(h.data() + 24, f.third_size);
    store_u32(h.data() + 32, 0);
    store_u32(h.data() + 36, f.name_hash);
    store_u32(h.data() + 40, f.tkid_hash);
    store_u32(h.data() + 44, f.flags);
    return h;
}

// Uses one draw for each 8 bytes begun, so n also decides where the generator stands afterwards.
// With n = 0 it draws nothing and does not touch p, which may then be null.
void fill_bytes(random_bits& random, std::uint8_t* p, std::size_t n) {
    while (n >= 8) {
        store_u64(p, random.next());
        p += 8;
        n -= 8;
    }
    if (n > 0) {
        // The last draw goes through a full word so that nothing is written past p + n. For n =
        // 13, one word fills 8 bytes and the first 5 bytes of a second word fill the rest.
        std::uint8_t tail[8];
        store_u64(tail, random.next());
        std::memcpy(p, tail, n);
    }
}

// A file written through a large stdio buffer.
class output_file {
public:
    // path_ is declared before file_, so it already holds the moved path when fopen reads it.
    // Swapping the two members would open the file by a path not yet constructed.
    explicit output_file(fs::path path) : path_(std::move(path)), file_(std::fopen(path_.c_str(), "wb")) {
        if (file_ == nullptr) fail(path_, std::string("cannot create: ") + std::strerror(errno));
        // setvbuf has to come before the first read or write on the stream, hence its place in the
        // constructor.
        std::setvbuf(file_, nullptr, _IOFBF, std::size_t{1} << 20);
    }
    // Closes the file when an exception skipped close(). A failure here goes unreported because a
    // destructor must not throw, so each writer calls close() itself once its data is complete.
    ~output_file() {
        if (file_ != nullptr) std::fclose(file_);
    }
    // A copy would hold the same FILE pointer and close it a second time.
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;

    void put(const void* data, std::size_t size) {
        if (size != 0 && std::fwrite(data, 1, size, file_) != size)
            fail(path_, std::string("cannot write: ") + std::strerror(errno));
        // Counts bytes handed to stdio, including those still in the buffer, so written() can give
        // the final size before close().
        written_ += size;
    }
    template <std::size_t N>
    void put(const std::array<std::uint8_t, N>& data) {
        put(data.data(), N);
    }
    void put_zeros(std::size_t size) {
        // Zeros go out in blocks of at most 64 bytes: a size of 100 becomes puts of 64 and 36.
        static constexpr std::array<std::uint8_t, 64> zeros{};
        while (size > 0) {
            const std::size_t n = std::min(size, zeros.size());
            put(zeros.data(), n);
            size -= n;
        }
    }
    std::uint64_t written() const { return written_; }
    void close() {
        // Up to 1 MiB may still sit in the buffer, so an error such as a full disk can first show
        // in this result. file_ is cleared before the check because fclose has released the stream
        // even when it fails, and the destructor must not close it again.
        const int result = std::fclose(file_);
        file_ = nullptr;
        if (result != 0) fail(path_, std::string("cannot write: ") + std::strerror(errno));
    }

private:
    fs::path path_;
    std::FILE* file_;
    std::uint64_t written_ = 0;
};

// Writes the 16 bytes before the first entry: magic, the header's own length at 8 and the total
// size at 12. Callers that learn the size only at the end pass 0 here and overwrite the four bytes
// at offset 12 afterwards.
void write_package_header(output_file& out, std::uint64_t total_size) {
    std::array<std::uint8_t, 16> h{};
    std::memcpy(h.data(), package_magic.data(), package_magic.size());
    store_u32(h.data() + 8, 16);
    // The field is a u32: a package beyond 4 GiB keeps the low 32 bits.
    store_u32(h.data() + 12, static_cast<std::uint32_t>(total_size));
    out.put(h);
}

std::string base64(const std::uint8_t* data, std::size_t size) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    // Every group of 3 bytes begun makes 4 characters: 5 bytes give (5 + 2) / 3 * 4 = 8. Empty
    // input gives an empty string.
    text.reserve((size + 2) / 3 * 4);
    for (std::size_t i = 0; i < size; i += 3) {
        const std::uint32_t b0 = data[i];
        // Bytes beyond the end count as 0 and are not read; their characters become '=' below. The
        // single byte 0x4D makes the group 0x4D0000, whose first two sextets are 19 and 16, so the
        // text is "TQ==".
        const std::uint32_t b1 = i + 1 < size ? data[i + 1] : 0;
        const std::uint32_t b2 = i + 2 < size ? data[i + 2] : 0;
        const std::uint32_t group = (b0 << 16) | (b1 << 8) | b2;
        text += alphabet[(group >> 18) & 63];
        text += alphabet[(group >> 12) & 63];
        text += i + 1 < size ? alphabet[(group >> 6) & 63] : '=';
        text += i + 2 < size ? alphabet[group & 63] : '=';
    }
    return text;
}

// One element of a description's "files".
struct described_file {
    std::uint32_t name_hash = 0;
    std::uint32_t tkid_hash = 0;
    std::uint64_t string_size = 0;
    // Metadata that also stands in the package, between the entry's header and its content. Only
    // write_mods fills it.
    std::vector<std::uint8_t> f_extradata;
    // Extra data that appears in the description alone and is not written to the package. Its
    // length decides how large the replaced index entry becomes.
    std::vector<std::uint8_t> r_extradata;
};

void write_description(const fs::path& path, std::uint32_t package_hash, const std::vector<described_file>& files) {
    // The text is put together by hand without any escaping, which holds because the values are
    // decimal numbers and base64, neither of which contains a quote or a backslash.
    std::string text = "{\n  \"fdata_hash\": " + std::to_string(package_hash) + ",\n  \"files\": [";
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& f = files[i];
        // The separator goes before each element, so no comma follows the last one and an empty
        // list still makes valid JSON.
        text += i == 0 ? "\n    " : ",\n    ";
        text += "{\"name_hash\": " + std::to_string(f.name_hash) + ", \"tkid_hash\": " + std::to_string(f.tkid_hash) +
                ", \"string_size\": " + std::to_string(f.string_size) + ", \"f_extradata\": \"" +
                base64(f.f_extradata.data(), f.f_extradata.size()) + "\", \"r_extradata\": \"" +
                base64(f.r_extradata.data(), f.r_extradata.size()) + "\"}";
    }
    text += "\n  ]\n}\n";
    output_file out(path);
    out.put(text.data(), text.size());
    out.close();
}

std::vector<std::uint8_t> random_vector(random_bits& random, std::size_t size) {
    std::vector<std::uint8_t> v(size);
    fill_bytes(random, v.data(), v.size());
    return v;
}

fs::path package_name(const fs::path& folder, std::uint32_t hash) {
    char name[32];
    // The hash is padded to 8 hex digits, so 0x1f gives 0x0000001f.fdata. The name follows from
    // the hash alone: two packages of one hash in one folder would be the same file.
    std::snprintf(name, sizeof name, "0x%08x.fdata", static_cast<unsigned>(hash));
    return folder / name;
}

// Text-like content: words of a fixed vocabulary drawn with a skew (a few
// common words, a long tail), in sentences and lines, with numbers now and
// then. zlib makes about a third of it.
class text_maker {
public:
    // The vocabulary comes from the same generator that later picks the words, so one seed fixes
    // both. A word has 1 to 4 syllables, and the list may hold the same word more than once.
    explicit text_maker(std::uint64_t seed) : random_(seed) {
        static constexpr const char* syllables[] = {"ka", "ro", "mi", "tel", "an", "vor", "si", "du", "ge", "lun",
                                                    "pra", "eth", "no", "qua", "ri", "bel", "os", "tin", "ze", "har"};
        constexpr std::uint32_t syllable_count = sizeof syllables / sizeof syllables[0];
        for (int i = 0; i < 3000; ++i) {
            std::string word;
            const std::uint32_t parts = 1 + random_.below(4);
            for (std::uint32_t p = 0; p < parts; ++p) word += syllables[random_.below(syllable_count)];
            words_.push_back(word);
        }
    }

    // Successive calls continue one stream of text: what is left of a sentence stays in pending_
    // for the next call. Cutting the content into chunks of another size therefore leaves the text
    // itself unchanged.
    void fill(std::uint8_t* out, std::size_t size) {
        std::size_t done = 0;
        while (done < size) {
            if (pending_.empty()) make_sentence();
            // pending_at_ is below the length here, since a used-up sentence is cleared at once
            // and make_sentence adds at least four words. So n is above 0 and the loop advances.
            const std::size_t n = std::min(size - done, pending_.size() - pending_at_);
            std::memcpy(out + done, pending_.data() + pending_at_, n);
            done += n;
            pending_at_ += n;
            if (pending_at_ == pending_.size()) {
                pending_.clear();
                pending_at_ = 0;
            }
        }
    }

private:
    void make_sentence() {
        const std::uint32_t length = 4 + random_.below(14);
        for (std::uint32_t i = 0; i < length; ++i) {
            std::string word;
            if (random_.below(25) == 0) {
                word = std::to_string(random_.below(100000));
            } else {
                // u lies in [0, 1), and cubing it pushes the picks towards the front of the list:
                // u = 0.5 gives 0.125 * 3000 = 375, so half the draws fall on the first 375 words.
                // As u stays below 1, the index stays below the size.
                const double u = static_cast<double>(random_.below(1u << 30)) / static_cast<double>(1u << 30);
                word = words_[static_cast<std::size_t>(u * u * u * static_cast<double>(words_.size()))];
                // This works because every syllable begins with a lower-case letter. A sentence
                // that begins with a number keeps it as it is.
                if (i == 0) word[0] = static_cast<char>(word[0] - 'a' + 'A');
            }
            // The 1 is for the space before the word. At column 67 a word of 4 letters still fits,
            // as 67 + 4 + 1 = 72; at column 68 it starts a new line, and the newline takes the
            // place of the space.
            if (column_ + word.size() + 1 > 72) {
                pending_ += '\n';
                column_ = 0;
            } else if (column_ > 0) {
                pending_ += ' ';
                ++column_;
            }
            pending_ += word;
            column_ += word.size();
        }
        pending_ += random_.below(6) == 0 ? "," : ".";
        // The column carries over to the next sentence, which thus continues the same line after a
        // space.
        ++column_;
    }

    random_bits random_;
    std::vector<std::string> words_;
    std::string pending_;
    std::size_t pending_at_ = 0;
    std::size_t column_ = 0;
};

}  // namespace

archive_index_info write_archive_index(const fs::path& path, std::uint32_t entries, std::uint64_t seed) {
    random_bits random(seed);
    archive_index_info info;
    info.name_hashes.reserve(entries);
    info.occupied.reserve(entries);
    output_file out(path);

    // The header is opaque to the install run: a tag, the entry count, zeros.
    std::array<std::uint8_t, 32> header{'R', 'D', 'B', 'X'};
    store_u32(header.data() + 4, 1);
    // The count is a u64 at offset 8. Bytes 16 to 31 stay zero, and with the 32-byte header the
    // first entry starts at a multiple of 4.
    store_u64(header.data() + 8, entries);
    out.put(header);

    // Only the low 32 bits of the seed choose the names, while the generators take all 64.
    const auto salt = static_cast<std::uint32_t>(seed);
    std::vector<std::uint8_t> entry;
    for (std::uint32_t i = 0; i < entries; ++i) {
        const std::uint32_t name = name_hash_of(i, salt);
        const std::uint32_t extra = extra_length_of_name(name, seed);
        entry_fields f;
        // Of the locator's 16 bytes, entry_size counts 13.
        f.entry_size = entry_header_size + extra + 13;  // the locator's closing word is 3 bytes past it
        f.second_size = 8 + random.below(120);
        f.third_size = 64 + random.below(1u << 22);
        f.name_hash = name;
        f.tkid_hash = type_hashes[random.below(type_hashes.size())];
        f.flags = archive_entry_flags;
        // Rounds up to a multiple of 4, which keeps every entry of the file aligned. Extra data of
        // 0 to 3 bytes gives sizes of 61 to 64, all occupying 64; with 4 bytes the size is 65 and
        // the entry occupies 68.
        const std::size_t occupied = (f.entry_size + 3) & ~std::uint64_t{3};

        // assign zeroes the whole reused buffer, so no bytes of the previous entry survive. It
        // makes room for the full 16-byte locator, beyond what entry_size counts.
        entry.assign(entry_header_size + extra + 16, 0);
        const auto h = pack_header(f);
        std::memcpy(entry.data(), h.data(), h.size());
        fill_bytes(random, entry.data() + entry_header_size, extra);
        std::uint8_t* locator = entry.data() + entry_header_size + extra;
        store_u16(locator, locator_lead);
        store_u32(locator + 2, 16 + random.below(1u << 30));                      // package offset
        // third_size is below 64 + 2^22, so the sum fits in 32 bits.
        store_u32(locator + 6, static_cast<std::uint32_t>(f.third_size + 48));  // package entry size
        store_u16(locator + 10, static_cast<std::uint16_t>(random.below(300)));  // package number
        store_u32(locator + 12, 0);
        // With 1 byte of extra data the buffer holds 65 bytes and is cut to 64. At most 3 bytes
        // go, and they belong to the locator's last word, which is 0, so no information is lost.
        entry.resize(occupied, 0);  // cuts zeros of the closing word, or pads
        out.put(entry.data(), entry.size());

        info.name_hashes.push_back(name);
        // The largest entry has 40 bytes of extra data and occupies 104 bytes, which is stored as
        // 26 and fits in a byte. Longer extra data would have to keep occupied / 4 at or below
        // 255. write_mods multiplies by 4 again.
        info.occupied.push_back(static_cast<std::uint8_t>(occupied / 4));
    }
    info.file_size = out.written();
    out.close();
    return info;
}

std::uint64_t write_package_index(const fs::path& path, int records, std::uint64_t seed) {
    random_bits random(seed);
    output_file out(path);
    for (int i = 0; i < records; ++i) {
        std::array<std::uint8_t, 8> r{};
        // A record is 8 bytes: its number as a u16, 0xffff, and a random u32. Numbers above 65535
        // would wrap around.
        store_u16(r.data(), static_cast<std::uint16_t>(i));
        store_u16(r.data() + 2, 0xffff);
        store_u32(r.data() + 4, static_cast<std::uint32_t>(random.next()));
        out.put(r);
    }
    const auto size = out.written();
    out.close();
    return size;
}

package_info write_small_package(const fs::path& folder, std::uint32_t hash, std::uint32_t entries,
                                 std::uint32_t listed, std::uint64_t seed) {
    random_bits random(seed);
    package_info info;
    info.hash = hash;
    info.entries = entries;
    info.file = package_name(folder, hash);
    info.description = folder / "scan.zorvamod.json";
    // One entry in each stride is listed, the middle one: 1,000,000 entries with 10,000 listed
    // give a stride of 100 and the indices 50, 150 and so on. The first case avoids a division by
    // zero, and the minimum of 1 covers a request for more entries than there are.
    const std::uint32_t stride = listed == 0 ? entries + 1 : std::max<std::uint32_t>(1, entries / listed);
    const auto salt = static_cast<std::uint32_t>(seed);

    std::vector<described_file> files;
    output_file out(info.file);
    write_package_header(out, 0);  // rewritten below, once the size is known
    // Holds metadata and content together, at most 8 + 24 = 32 bytes. Raise it along with the
    // ranges drawn in the loop.
    std::uint8_t buffer[64];
    for (std::uint32_t i = 0; i < entries; ++i) {
        const std::uint32_t metadata = random.below(9);
        const std::uint32_t content = random.below(25);
        entry_fields f;
        f.entry_size = entry_header_size + metadata + content;
        f.second_size = content;
        f.third_size = content;
        f.name_hash = name_hash_of(i, salt);
        f.tkid_hash = type_hashes[random.below(type_hashes.size())];
        out.put(pack_header(f));
        fill_bytes(random, buffer, metadata + content);
        out.put(buffer, metadata + content);
        // Fill whose length is a multiple of 4 now and then: the scan searches over it.
        if (random.below(10) == 0) out.put_zeros(4 * (1 + random.below(4)));

        // The size check is needed when the division leaves a remainder: 10 entries with 4 listed
        // give a stride of 2 and would pick 1, 3, 5, 7 and 9; the check stops after 7.
        if (i % stride == stride / 2 && files.size() < listed) {
            described_file d;
            d.name_hash = f.name_hash;
            d.tkid_hash = f.tkid_hash;
            d.string_size = 8 + random.below(120);
            d.r_extradata = random_vector(random, extra_length_of_name(f.name_hash, seed));
            files.push_back(std::move(d));
        }
    }
    info.file_size = out.written();
    out.close();
    // May be below `listed` when the package has fewer entries than were asked for.
    info.listed = files.size();

    // The total size, now known.
    const int fd = ::open(info.file.c_str(), O_WRONLY | O_CLOEXEC);
    std::uint8_t total[4];
    store_u32(total, static_cast<std::uint32_t>(info.file_size));
    // Overwrites the 0 at offset 12 of the package header. This has to follow out.close(): a
    // header still in the stdio buffer would otherwise be flushed over it. The file is opened
    // without O_TRUNC, so the entries stay.
    const bool ok = fd >= 0 && ::pwrite(fd, total, 4, 12) == 4;
    if (fd >= 0) ::close(fd);
    if (!ok) fail(info.file, "cannot write the total size");

    write_description(info.description, hash, files);
    return info;
}

package_info write_sparse_package(const fs::path& folder, std::uint32_t hash, std::uint32_t entries,
                                  std::uint64_t payload, std::uint32_t listed, std::uint64_t min_free,
                                  std::uint64_t seed) {
    struct statvfs vfs {};
    if (::statvfs(folder.c_str(), &vfs) != 0) fail(folder, std::string("cannot read the file system's free space: ") + std::strerror(errno));
    // f_bavail counts the blocks open to unprivileged users, in units of f_frsize. Widening first
    // keeps the product in 64 bits.
    const std::uint64_t free_bytes = std::uint64_t{vfs.f_bavail} * vfs.f_frsize;
    // Checked before the package is created, so this failure leaves no file behind.
    if (free_bytes < min_free)
        fail(folder, "only " + std::to_string(free_bytes >> 20) + " MiB free, the sparse package needs " +
                         std::to_string(min_free >> 20) + " MiB for its blocks and metadata");

    random_bits random(seed);
    package_info info;
    info.hash = hash;
    info.entries = entries;
    info.file = package_name(folder, hash);
    info.description = folder / "sparse.zorvamod.json";
    const std::uint64_t entry_size = entry_header_size + payload;
    info.file_size = 16 + std::uint64_t{entries} * entry_size;
    // An archive-index entry holds a package offset in a u32: the listed
    // entries are spread over those that start within the first 4 GiB.
    const auto reachable = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(entries, (std::uint64_t{0xffffffff} - 16) / entry_size + 1));
    // With entries of exactly 1 GiB, those at 16 bytes plus 0, 1, 2 and 3 GiB start within reach,
    // so reachable is 4. As long as `listed` is at most reachable, every picked index is below
    // listed * stride and so below reachable.
    const std::uint32_t stride = listed == 0 ? entries + 1 : std::max<std::uint32_t>(1, reachable / listed);
    const auto salt = static_cast<std::uint32_t>(seed);

    // O_TRUNC drops the blocks of an earlier file, so that the ranges not written below are holes
    // and not old data.
    const int fd = ::open(info.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fail(info.file, std::string("cannot create: ") + std::strerror(errno));
    // Writes at an absolute offset and leaves gaps unwritten; they read as zeros. A short write
    // counts as a failure, and errno is saved first because close may change it. The descriptor is
    // a plain int, so each error path has to close it.
    auto put = [&](const std::uint8_t* data, std::size_t size, std::uint64_t at) {
        if (::pwrite(fd, data, size, static_cast<off_t>(at)) != static_cast<ssize_t>(size)) {
            const int code = errno;
            ::close(fd);
            fail(info.file, std::string("cannot write: ") + std::strerror(code));
        }
    };
    std::array<std::uint8_t, 16> head{};
    std::memcpy(head.data(), package_magic.data(), package_magic.size());
    store_u32(head.data() + 8, 16);
    store_u32(head.data() + 12, static_cast<std::uint32_t>(info.file_size));  // low 32 bits
    put(head.data(), head.size(), 0);

    std::vector<described_file> files;
    for (std::uint32_t i = 0; i < entries; ++i) {
        entry_fields f;
        f.entry_size = entry_size;
        f.second_size = payload;
        f.third_size = payload;
        f.name_hash = name_hash_of(i, salt);
        f.tkid_hash = type_hashes[random.below(type_hashes.size())];
        const auto h = pack_header(f);
        // i is widened before the multiply; in 32 bits the offset could wrap once the package
        // passes 4 GiB.
        put(h.data(), h.size(), 16 + std::uint64_t{i} * entry_size);
        if (i % stride == stride / 2 && files.size() < listed) {
            described_file d;
            d.name_hash = f.name_hash;
            d.tkid_hash = f.tkid_hash;
            d.string_size = 8 + random.below(120);
            d.r_extradata = random_vector(random, extra_length_of_name(f.name_hash, seed));
            files.push_back(std::move(d));
        }
    }
    // The last payload is not written, so the file so far ends right after the last header. This
    // extends it with a hole to the size stated in the package header.
    if (::ftruncate(fd, static_cast<off_t>(info.file_size)) != 0) {
        const int code = errno;
        ::close(fd);
        fail(info.file, std::string("cannot set the size: ") + std::strerror(code));
    }
    if (::close(fd) != 0) fail(info.file, std::string("cannot write: ") + std::strerror(errno));
    info.listed = files.size();
    write_description(info.description, hash, files);
    return info;
}

mods_info write_mods(const fs::path& folder, const archive_index_info& index, int mods, int files_per_mod,
                     std::uint64_t seed) {
    random_bits random(seed);
    mods_info info;
    info.mods = mods;
    info.files_per_mod = files_per_mod;
    // Has to be at least files_per_mod, since each mod draws that many distinct entries; with
    // fewer, the loop that picks `at` would not end.
    const auto entries = static_cast<std::uint32_t>(index.name_hashes.size());

    // The package's file name comes from its hash, so a repeated hash would overwrite an earlier
    // mod's package. A repeat is drawn again.
    std::unordered_set<std::uint32_t> package_hashes;
    std::unordered_map<std::uint32_t, std::uint32_t> replaced;  // entry index -> new occupied size
    std::vector<std::uint8_t> content;
    for (int m = 0; m < mods; ++m) {
        std::uint32_t hash = 0;
        do {
            hash = static_cast<std::uint32_t>(random.next());
        } while (!package_hashes.insert(hash).second);

        // Starts empty for each mod: one mod does not replace the same entry twice, while
        // different mods may meet on one entry.
        std::unordered_set<std::uint32_t> chosen;
        std::vector<described_file> files;
        const fs::path package = package_name(folder, hash);
        output_file out(package);
        write_package_header(out, 0);
        for (int k = 0; k < files_per_mod; ++k) {
            std::uint32_t at = 0;
            do {
                at = random.below(entries);
            } while (!chosen.insert(at).second);
            described_file d;
            d.name_hash = index.name_hashes[at];
            d.tkid_hash = type_hashes[random.below(type_hashes.size())];
            d.string_size = 8 + random.below(120);
            d.f_extradata = random_vector(random, random.below(13));
            // The same length wherever a name recurs, so the result is order-free.
            d.r_extradata = random_vector(random, extra_length_of_name(d.name_hash, seed));
            // The same rounding as in write_archive_index: 5 bytes of extra data give 48 + 5 + 13
            // = 66, occupying 68. When a later mod hits the same entry it stores the same value
            // again, because the length follows from the name and the seed.
            replaced[at] = static_cast<std::uint32_t>((entry_header_size + d.r_extradata.size() + 13 + 3) & ~std::size_t{3});

            // Picking a power of two first makes each size class equally likely, so small files
            // are as common as large ones.
            const std::uint32_t size = (64u << random.below(8)) + random.below(64);  // 64 B to 8 KiB
            content.resize(size);
            fill_bytes(random, content.data(), content.size());
            entry_fields f;
            // The order of the puts below has to match: header, f_extradata, content. second_size
            // and third_size leave out the extra data.
            f.entry_size = entry_header_size + d.f_extradata.size() + size;
            f.second_size = size;
            f.third_size = size;
            f.name_hash = d.name_hash;
            f.tkid_hash = d.tkid_hash;
            out.put(pack_header(f));
            out.put(d.f_extradata.data(), d.f_extradata.size());
            out.put(content.data(), content.size());
            files.push_back(std::move(d));
        }
        info.package_bytes += out.written();
        // Taken before the close and written at offset 12 after it, as in write_small_package.
        const std::uint64_t total = out.written();
        out.close();
        const int fd = ::open(package.c_str(), O_WRONLY | O_CLOEXEC);
        std::uint8_t field[4];
        store_u32(field, static_cast<std::uint32_t>(total));
        const bool ok = fd >= 0 && ::pwrite(fd, field, 4, 12) == 4;
        if (fd >= 0) ::close(fd);
        if (!ok) fail(package, "cannot write the total size");

        char name[48];
        // The number grows beyond three digits from mod 1000 on, which still fits in the buffer.
        std::snprintf(name, sizeof name, "mod_%03d.zorvamod.json", m);
        write_description(folder / name, hash, files);
    }

    info.replaced = replaced.size();
    std::uint64_t added = 0;
    std::uint64_t removed = 0;
    // Works on distinct entries, so one replaced by several mods counts once. The old size comes
    // from the index and may differ from the new one, as the two are generated from different
    // seeds: an entry going from 64 to 68 bytes adds 4 to the file.
    for (const auto& [at, occupied] : replaced) {
        added += occupied;
        removed += 4u * index.occupied[at];
    }
    // Adding before subtracting keeps the unsigned value from passing below zero, as the removed
    // bytes are part of file_size.
    info.expected_rdb_size = index.file_size + added - removed;
    return info;
}

compressed_entry_info write_compressed_entry_package(const fs::path& folder, std::uint32_t hash,
                                                     std::uint64_t content_size, std::uint32_t chunk_size,
                                                     std::uint64_t seed) {
    constexpr std::size_t metadata_size = 12;
    compressed_entry_info info;
    info.file = package_name(folder, hash);
    // The only entry follows directly after the 16-byte package header.
    info.offset = 16;
    info.content_size = content_size;

    // The chunks first, into memory: the entry's header needs their total.
    // libdeflate (where the build has it) makes the same zlib streams as
    // zlib's level 6, several times faster.
    text_maker text(seed);
    std::vector<std::uint8_t> piece(chunk_size);
    // compressBound is zlib's worst case for a full chunk, so one buffer serves every chunk, a
    // shorter last one included.
    std::vector<std::uint8_t> packed(compressBound(chunk_size));
    std::vector<std::uint8_t> payload;
    // The running CRC covers the uncompressed content over all chunks, so a reader can check its
    // whole output against one number, whatever the chunk size.
    uLong crc = crc32(0, nullptr, 0);
#if defined(ZORVA_BENCH_HAVE_LIBDEFLATE)
    // The deleter frees the compressor also when one of the calls to fail below throws.
    std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> compressor(libdeflate_alloc_compressor(6),
                                                                                     libdeflate_free_compressor);
    if (!compressor) fail(info.file, "cannot set up a compressor");
#endif
    // The last chunk takes what remains and may be shorter. chunk_size has to be above 0, or
    // `done` would not advance.
    for (std::uint64_t done = 0; done < content_size;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, content_size - done));
        text.fill(piece.data(), n);
        crc = crc32(crc, piece.data(), static_cast<uInt>(n));
#if defined(ZORVA_BENCH_HAVE_LIBDEFLATE)
        // Returns 0 when the result does not fit in the buffer.
        std::size_t packed_size = libdeflate_zlib_compress(compressor.get(), piece.data(), n, packed.data(), packed.size());
        if (packed_size == 0) fail(info.file, "cannot compress a chunk");
#else
        // Goes in as the buffer's capacity and comes back as the stream's length, so it has to be
        // set anew for each chunk.
        uLongf packed_size = packed.size();
        if (compress2(packed.data(), &packed_size, piece.data(), n, Z_DEFAULT_COMPRESSION) != Z_OK)
            fail(info.file, "zlib cannot compress a chunk");
#endif
        // The length is stored in a u16. A 64 KiB chunk fits only because the text compresses;
        // random bytes of that size would end here.
        if (packed_size > 0xffff) fail(info.file, "a chunk does not fit in 65535 bytes once compressed");
        std::uint8_t head[10];
        store_u16(head, static_cast<std::uint16_t>(packed_size));
        store_u64(head + 2, n);  // not interpreted by readers
        // Each chunk is a 10-byte head, the u16 stream length and a u64, followed by its zlib
        // stream. Chunks stand back to back without padding.
        payload.insert(payload.end(), head, head + sizeof head);
        payload.insert(payload.end(), packed.data(), packed.data() + packed_size);
        done += n;
        ++info.chunks;
    }
    info.content_crc = static_cast<std::uint32_t>(crc);
    // Includes the 10-byte heads as well as the streams.
    info.payload_size = payload.size();

    // A fresh generator, separate from the text's, so the name and the metadata do not change with
    // the amount of content made.
    random_bits random(seed);
    entry_fields f;
    f.entry_size = entry_header_size + metadata_size + payload.size();
    f.second_size = payload.size();
    f.third_size = content_size;
    f.name_hash = static_cast<std::uint32_t>(random.next());
    f.tkid_hash = type_hashes[0];
    // Known before the first write, because the payload is already in memory, so the header needs
    // no later correction.
    info.file_size = 16 + f.entry_size;

    output_file out(info.file);
    write_package_header(out, info.file_size);
    out.put(pack_header(f));
    std::uint8_t metadata[metadata_size];
    fill_bytes(random, metadata, metadata_size);
    out.put(metadata, metadata_size);
    out.put(payload.data(), payload.size());
    out.close();
    return info;
}

// --- the figures' data sets ---------------------------------------------------

install_sets make_index(const fs::path& work) {
    install_sets sets;
    sets.index = work / "index";
    fs::create_directories(sets.index);
    const auto start = clock_type::now();
    // The seeds are constants, so every run makes the same files and its figures can be compared
    // with those of another run.
    sets.info = write_archive_index(sets.index / "root.rdb", index_entries, 0x5eed0001);
    write_package_index(sets.index / "root.rdx", rdx_records, 0x5eed0002);
    log("generated root.rdb: " + with_commas(index_entries) + " entries, " + with_commas(sets.info.file_size) +
        " bytes; root.rdx: " + std::to_string(rdx_records) + " records (" + format_seconds(seconds_since(start)) + ")");
    return sets;
}

package_info make_scan_package(const fs::path& work) {
    const fs::path folder = work / "scan_a";
    fs::create_directories(folder);
    const auto start = clock_type::now();
    // The hash is fixed and gives the file name 0x2a000001.fdata. The timing around the call
    // covers the description as well as the package.
    auto package = write_small_package(folder, 0x2a000001, scan_entries, scan_listed, 0x5eed0003);
    log("generated " + package.file.filename().string() + ": " + with_commas(package.entries) + " entries, " +
        with_commas(package.file_size) + " bytes, " + with_commas(package.listed) + " listed (" +
        format_seconds(seconds_since(start)) + ")");
    return package;
}

compressed_entry_info make_reader_package(const fs::path& work) {
    const fs::path folder = work / "reader";
    fs::create_directories(folder);
    const auto start = clock_type::now();
    // 64 MiB in chunks of 64 KiB makes 1024 chunks with no short last one.
    auto package = write_compressed_entry_package(folder, 0x2c000001, reader_content, reader_chunk, 0x5eed0006);
    log("generated " + package.file.filename().string() + ": one entry of " + with_commas(package.content_size) +
        " bytes in " + with_commas(package.chunks) + " chunks, payload " + with_commas(package.payload_size) + " bytes (" +
        format_seconds(seconds_since(start)) + ")");
    return package;
}

void lay_out_install_folder(const fs::path& folder, const fs::path& index_folder, const fs::path& tool,
                            bool with_backups) {
    fs::create_directories(folder);
    // The backups share the generated files by hard links; the index files
    // are copies: a backup that is its index file under another name is no
    // backup, and the install run refuses it.
    for (const char* name : {"root.rdb", "root.rdx"}) {
        // copy_file without options throws if the target exists, so `folder` must not hold a
        // previous layout.
        fs::copy_file(index_folder / name, folder / name);
        // A hard link needs both folders on one file system. Writing through the backup's name
        // would change the generated file that other layouts link to as well.
        if (with_backups) fs::create_hard_link(index_folder / name, folder / (std::string(name) + ".original"));
    }
    fs::copy_file(tool, folder / tool_name);
    // Replaces the mode with 0755, so the copy can be run whatever mode the source had.
    fs::permissions(folder / tool_name, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                            fs::perms::others_read | fs::perms::others_exec);
}

}  // namespace zorva_bench
