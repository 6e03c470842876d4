// The archive-index rewrite over any backup bytes. Only zorva::error may escape.
//
// Input: u8 control (bits 0-2: number of replacements; bit 3: place the
// entries behind a filler entry that ends near the reader's 1 MiB window, so
// that they straddle a refill; bits 4-7: where exactly), then per
// replacement u32 name hash, u8 length and that many bytes; the rest is the
// backup.
//
// Properties: with no replacements the output is exactly the backup's bytes;
// with replacements it is what a plain walk over the whole backup in memory
// gives, and both refuse the same backups.
#include "fuzz_input.hpp"

#include <cstring>
#include <optional>
#include <vector>

namespace {

using namespace zorva;
using zorva::detail::rewrite_rdb;

constexpr std::size_t window = std::size_t{1} << 20;

// The backup: `prefix` (small, in memory), then `zeros` zero bytes that are
// never stored, then `tail`. Lets a backup of more than a window cost no
// allocation of its size.
class spliced_source final : public byte_source {
public:
    spliced_source(bytes prefix, std::uint64_t zeros, byte_view tail)
        : prefix_(std::move(prefix)), zeros_(zeros), tail_(tail) {}
    std::uint64_t size() const override { return prefix_.size() + zeros_ + tail_.size(); }
    std::string name() const override { return "fuzz.rdb"; }
    std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> into) const override {
        std::size_t done = 0;
        while (done < into.size() && offset + done < size()) {
            const std::uint64_t at = offset + done;
            std::size_t n = 0;
            if (at < prefix_.size()) {
                n = static_cast<std::size_t>(std::min<std::uint64_t>(into.size() - done, prefix_.size() - at));
                std::memcpy(into.data() + done, prefix_.data() + at, n);
            } else if (at < prefix_.size() + zeros_) {
                n = static_cast<std::size_t>(std::min<std::uint64_t>(into.size() - done, prefix_.size() + zeros_ - at));
                std::memset(into.data() + done, 0, n);
            } else {
                const std::uint64_t t = at - prefix_.size() - zeros_;
                n = static_cast<std::size_t>(std::min<std::uint64_t>(into.size() - done, tail_.size() - t));
                std::memcpy(into.data() + done, tail_.data() + t, n);
            }
            done += n;
        }
        return done;
    }

private:
    bytes prefix_;
    std::uint64_t zeros_;
    byte_view tail_;
};

// A piece of the expected output: bytes [offset, offset + length) of the
// backup, or a replacement's bytes.
struct piece {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    const bytes* replacement = nullptr;
};

// The archive index rewritten the simple way: every entry looked at in
// order, header by header. Nothing when the rewrite must refuse the backup.
std::optional<std::vector<piece>> plain_rewrite(const byte_source& backup, const idrk_struct& replacements) {
    const std::uint64_t size = backup.size();
    std::uint64_t pos = std::min<std::uint64_t>(rdb_header_size, size);
    std::vector<piece> out{{0, pos, nullptr}};
    while (pos < size) {
        const std::uint64_t left = size - pos;
        std::array<std::uint8_t, idrk_header_size> raw{};
        const std::size_t got = backup.read_at(pos, raw);
        if (got < 4 || std::memcmp(raw.data(), "IDRK", 4) != 0) return std::nullopt;
        if (got < idrk_header_size) return std::nullopt;
        const idrk_header header = unpack_idrk_header(raw);
        if (header.entry_size == 0) return std::nullopt;
        // Entries start on 4-byte strides; one that claims more than is left ends the walk.
        const std::uint64_t next =
            header.entry_size >= left ? size : std::min(size, pos + (header.entry_size + 3) / 4 * 4);
        if (auto it = replacements.find(header.name_hash); it != replacements.end())
            out.push_back({0, it->second.size(), &it->second});
        else
            out.push_back({pos, next - pos, nullptr});
        pos = next;
    }
    return out;
}

// Compares what is written with the expected pieces as it arrives.
class expecting_sink final : public byte_sink {
public:
    expecting_sink(const byte_source& backup, std::vector<piece> pieces) : backup_(backup) {
        for (const auto& p : pieces)
            if (p.length != 0) pieces_.push_back(p);
    }
    void write(byte_view data) override {
        while (!data.empty()) {
            ZORVA_FUZZ_CHECK(index_ < pieces_.size());  // nothing written past the expected end
            const piece& p = pieces_[index_];
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(data.size(), p.length - done_));
            if (p.replacement) {
                ZORVA_FUZZ_CHECK(std::memcmp(data.data(), p.replacement->data() + done_, n) == 0);
            } else {
                std::uint8_t buffer[4096];
                for (std::size_t k = 0; k < n; k += sizeof buffer) {
                    const std::size_t m = std::min(sizeof buffer, n - k);
                    ZORVA_FUZZ_CHECK(backup_.read_at(p.offset + done_ + k, std::span(buffer, m)) == m);
                    ZORVA_FUZZ_CHECK(std::memcmp(data.data() + k, buffer, m) == 0);
                }
            }
            data = data.subspan(n);
            done_ += n;
            if (done_ == p.length) {
                ++index_;
                done_ = 0;
            }
        }
    }
    bool complete() const { return index_ == pieces_.size(); }

private:
    const byte_source& backup_;
    std::vector<piece> pieces_;
    std::size_t index_ = 0;
    std::uint64_t done_ = 0;
};

// Takes what a refused rewrite wrote and keeps none of it.
class discarding_sink final : public byte_sink {
public:
    void write(byte_view) override {}
};

// Runs the rewrite, checking its output against `expected` when the backup
// is to be accepted; the rewrite must refuse it otherwise.
void check_rewrite(const byte_source& backup, const idrk_struct& replacements,
                   const std::optional<std::vector<piece>>& expected) {
    if (!expected) {
        // What is written before the refusal does not matter: the install
        // run's temporary file is thrown away.
        discarding_sink discarded;
        try {
            rewrite_rdb(backup, discarded, replacements);
        } catch (const error&) {
            return;
        }
        ZORVA_FUZZ_CHECK(!"a backup the plain walk refuses is refused");
    }
    expecting_sink sink(backup, *expected);
    try {
        rewrite_rdb(backup, sink, replacements);
    } catch (const error& e) {
        std::fprintf(stderr, "%s\n", e.what());
        ZORVA_FUZZ_CHECK(!"a backup the plain walk accepts is accepted");
    }
    ZORVA_FUZZ_CHECK(sink.complete());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::input_reader in(data, size);
    const std::uint8_t control = in.u8();
    idrk_struct replacements;
    for (int i = 0; i < (control & 7); ++i) {
        const std::uint32_t key = in.u32();
        const auto value = in.take(in.u8());
        replacements[key] = bytes(value.begin(), value.end());
    }

    byte_view tail = in.rest();
    bytes prefix;
    std::uint64_t zeros = 0;
    if (control & 8) {
        // A filler entry that ends from 48 bytes before the window's end to 12 bytes after it.
        const auto head = in.take(rdb_header_size);
        tail = in.rest();
        prefix.assign(head.begin(), head.end());
        prefix.resize(rdb_header_size, 0);
        idrk_header filler;
        filler.magic = idrk_magic;
        filler.entry_size = window - rdb_header_size - idrk_header_size + 4 * (control >> 4);
        filler.name_hash = 0xf111e700u;
        const auto packed = pack_idrk_header(filler);
        prefix.insert(prefix.end(), packed.begin(), packed.end());
        zeros = filler.entry_size - idrk_header_size;
    }
    const spliced_source backup(std::move(prefix), zeros, tail);

    // Nothing to replace: the backup's bytes exactly, or a refusal.
    const auto accepted = plain_rewrite(backup, {});
    check_rewrite(backup, {}, accepted ? std::optional<std::vector<piece>>{{{0, backup.size(), nullptr}}} : std::nullopt);
    if (!replacements.empty()) check_rewrite(backup, replacements, plain_rewrite(backup, replacements));
    return 0;
}
