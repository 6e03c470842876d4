// The archive index root.rdb: a 32-byte header carried over unchanged, then
// entries, each occupying its entry_size rounded up to a multiple of 4. An
// entry this tool builds ends in a package locator that says where the file's
// bytes are: package number, offset in the package, package entry size.
#include "../coding/byte_order.hpp"
#include "../coding/cursor.hpp"
#include "../coding/fingerprint.hpp"
#include "../coding/read_window.hpp"
#include "entry_header.hpp"
#include "internal.hpp"
#include "layout.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

namespace zorva {
namespace {

constexpr std::size_t window_size = std::size_t{1} << 20;
constexpr std::uint64_t u32_max = 0xffffffffu;

// to_field_value that makes the message's text only when the value fails.
std::uint64_t checked_field(const std::optional<listed_value>& value, std::uint64_t max,
                            const std::function<std::string()>& context, const char* key) {
    if (value)
        if (const auto v = value->within(max)) return *v;
    return detail::to_field_value(value, max, context() + "." + key);  // throws
}

error damaged(const std::string& text) { return error(error_kind::damaged_file, text); }

}  // namespace

// ---------------------------------------------------------------------------
// The built entry and its locator.

namespace detail {

bytes create_rdb_idrk_named(std::uint64_t filesize, const file_metadata& metadata, std::int64_t fdata_index,
                            std::uint64_t fdata_offset, const std::function<std::string()>& context) {
    const std::uint64_t extra = metadata.r_extradata.size();
    idrk_header header;
    header.magic = idrk_magic;
    header.entry_size = idrk_header_size + extra + layout::rdb_declared_extra;
    header.second_size = checked_field(metadata.string_size, UINT64_MAX, context, "string_size");
    header.third_size = filesize;
    header.name_hash = static_cast<std::uint32_t>(checked_field(metadata.name_hash, u32_max, context, "name_hash"));
    header.tkid_hash = static_cast<std::uint32_t>(checked_field(metadata.tkid_hash, u32_max, context, "tkid_hash"));
    header.flags = layout::rdb_idrk_flags;

    if (fdata_index < 0 || fdata_index > 0xffff)
        throw error(error_kind::usage,
                    context() + ": package number " + std::to_string(fdata_index) + " is outside 0 to 65535");
    if (fdata_offset > u32_max)
        throw error(error_kind::usage, context() + ": package offset " + std::to_string(fdata_offset) +
                                           " is outside 0 to 4294967295");
    const std::uint64_t head = idrk_header_size + extra;
    if (filesize > u32_max || head + filesize > u32_max)
        throw error(error_kind::usage, context() + ": package entry size 48 + " + std::to_string(extra) + " + " +
                                           std::to_string(filesize) + " is outside 0 to 4294967295");

    bytes entry;
    entry.reserve(head + layout::rdb_locator_size + 3);
    put_bytes(entry, pack_idrk_header(header));
    put_bytes(entry, metadata.r_extradata);
    put_bytes(entry, encode_package_locator({static_cast<std::uint32_t>(fdata_offset), static_cast<std::uint32_t>(head + filesize),
                                             static_cast<std::uint16_t>(fdata_index)}));
    // The declared size is 3 bytes short of what was packed; every byte from
    // there on is zero. Cutting or padding to the declared size rounded up to
    // the stride keeps the walk's alignment for extra data of any length and
    // gives exactly the packed bytes when the extra data is a multiple of 4.
    entry.resize(round_up_4(header.entry_size), 0);
    return entry;
}

}  // namespace detail

bytes create_rdb_idrk(std::uint64_t filesize, const file_metadata& metadata, std::int64_t fdata_index,
                      std::uint64_t fdata_offset) {
    return detail::create_rdb_idrk_named(filesize, metadata, fdata_index, fdata_offset,
                                         [] { return std::string("file_metadata"); });
}

std::array<std::uint8_t, package_locator_size> encode_package_locator(const package_locator& locator) {
    std::array<std::uint8_t, package_locator_size> raw{};
    detail::encode_u16(raw.data(), layout::rdb_locator_lead);
    detail::encode_u32(raw.data() + 2, locator.offset);
    detail::encode_u32(raw.data() + 6, locator.entry_size);
    detail::encode_u16(raw.data() + 10, locator.number);
    // The closing word, 12 to 16, stays 0.
    return raw;
}

std::optional<package_locator> decode_package_locator(byte_view raw) {
    if (raw.size() < layout::rdb_locator_read) return std::nullopt;
    detail::cursor in(raw.first(layout::rdb_locator_read), "locator");
    if (in.read_u16("lead word") != layout::rdb_locator_lead) return std::nullopt;
    package_locator found;
    found.offset = in.read_u32("package offset");
    found.entry_size = in.read_u32("package entry size");
    found.number = in.read_u16("package number");
    return found;
}

std::optional<std::uint64_t> locate_package_locator(std::uint64_t entry_size) {
    // A built entry declares 48 + E + 13 bytes: the header, E bytes of extra
    // data, then the locator.
    constexpr std::uint64_t fixed = idrk_header_size + layout::rdb_declared_extra;
    if (entry_size < fixed) return std::nullopt;
    return entry_size - fixed + idrk_header_size;
}

std::optional<package_locator> decode_built_rdb_idrk(byte_view entry) {
    if (entry.size() < idrk_header_size) return std::nullopt;
    const idrk_header header = detail::decode_entry_header(entry.first<idrk_header_size>());
    if (header.magic != idrk_magic || header.flags != layout::rdb_idrk_flags) return std::nullopt;
    // The locator up to its closing word lies inside the bytes the entry
    // occupies, whatever the length of the extra data.
    const std::optional<std::uint64_t> locator_at = locate_package_locator(header.entry_size);
    if (!locator_at || *locator_at > entry.size()) return std::nullopt;
    return decode_package_locator(entry.subspan(static_cast<std::size_t>(*locator_at)));
}

// ---------------------------------------------------------------------------
// The walk.

bool begins_archive_index(byte_view head) {
    return head.size() >= layout::rdb_header_size + layout::rdb_magic_size &&
           std::equal(idrk_magic.begin(), idrk_magic.begin() + layout::rdb_magic_size, head.begin() + layout::rdb_header_size);
}

archive_index_walker::archive_index_walker(const byte_source& index, bool with_locators)
    : source_(index),
      with_locators_(with_locators),
      size_(index.size()),
      window_(std::make_unique<detail::read_window>(index, window_size, window_size, /*read_ahead=*/true)),
      pos_(std::min<std::uint64_t>(layout::rdb_header_size, size_)) {}

archive_index_walker::~archive_index_walker() = default;

byte_view archive_index_walker::view(std::uint64_t pos, std::size_t n) { return fetch(pos, n); }

void archive_index_walker::fingerprint_as_read() { window_->fingerprint_as_read(); }

file_fingerprint archive_index_walker::finish_fingerprint() {
    // The window is reused for what the walk left unread: what is being
    // copied through leaves it first.
    if (copy_out_) flush_copy(run_start_);
    return window_->finish_fingerprint();
}

void archive_index_walker::copy(std::uint64_t from, std::uint64_t to, byte_sink& out) {
    while (from < to) {
        const auto piece = window_->view_from(from);
        if (piece.empty()) break;
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), to - from));
        out.write(piece.first(n));
        from += n;
    }
}

byte_view archive_index_walker::fetch(std::uint64_t pos, std::size_t n) {
    // Before the window moves on, the bytes being copied through leave it.
    if (copy_out_ && pos < size_ && !window_->holds(pos, static_cast<std::size_t>(std::min<std::uint64_t>(n, size_ - pos))))
        flush_copy(pos);
    return window_->view(pos, n);
}

void archive_index_walker::gather(std::uint64_t from, std::uint64_t to) {
    if (from >= to) return;
    const auto length = static_cast<std::size_t>(to - from);
    if (to - from <= window_size && window_->holds(from, length)) {
        gathered_.push_back({window_->view(from, length).data(), length});
        return;
    }
    // A run that leaves the window (the last one): what was gathered goes
    // first, then the run, window by window.
    write_gathered();
    copy(from, to, *copy_out_);
}

void archive_index_walker::write_gathered() {
    if (gathered_.empty()) return;
    pieces_.clear();
    std::size_t next_replacing = 0;
    for (const gathered_piece& piece : gathered_) {
        if (piece.run != nullptr) {
            pieces_.emplace_back(piece.run, piece.size);
        } else {
            pieces_.push_back(byte_view(replacing_).subspan(next_replacing, piece.size));
            next_replacing += piece.size;
        }
    }
    copy_out_->write_pieces(pieces_);
    gathered_.clear();
    replacing_.clear();
}

void archive_index_walker::flush_copy(std::uint64_t pos) {
    gather(run_start_, pos);
    write_gathered();
    run_start_ = pos;
}

void archive_index_walker::copy_through(byte_sink& out) {
    copy_out_ = &out;
    run_start_ = 0;
    // The window starts at the file's header, which is copied too: started
    // at the first entry, it would read its first block twice.
    (void)window_->view(0, 1);
}

void archive_index_walker::replace(const archive_index_entry& entry, byte_view with) {
    gather(run_start_, entry.offset);
    replacing_.insert(replacing_.end(), with.begin(), with.end());
    gathered_.push_back({nullptr, with.size()});
    run_start_ = entry.next;
}

void archive_index_walker::finish_copy() {
    gather(run_start_, size_);
    write_gathered();
    run_start_ = size_;
}

namespace {

// The walk's refusals, out of the way of the loop that rarely takes them.
[[noreturn, gnu::cold, gnu::noinline]] void refuse_no_magic(const byte_source& source, std::uint64_t pos) {
    throw damaged(source.name() + ": entry at offset " + std::to_string(pos) + " does not begin with \"IDRK\"");
}

[[noreturn, gnu::cold, gnu::noinline]] void refuse_cut_short(const byte_source& source, std::uint64_t pos,
                                                            std::size_t got) {
    throw damaged(source.name() + ": entry at offset " + std::to_string(pos) +
                  ": header cut short by the end of the file (" + std::to_string(got) + " of 48 bytes)");
}

[[noreturn, gnu::cold, gnu::noinline]] void refuse_empty_entry(const byte_source& source, std::uint64_t pos) {
    throw damaged(source.name() + ": entry at offset " + std::to_string(pos) + " has entry_size 0");
}

}  // namespace

bool archive_index_walker::next(archive_index_entry& entry) {
    if (pos_ >= size_) return false;
    const std::uint64_t pos = pos_;
    const byte_view raw = fetch(pos, idrk_header_size);
    if (raw.size() < layout::rdb_magic_size || std::memcmp(raw.data(), idrk_magic.data(), layout::rdb_magic_size) != 0)
        refuse_no_magic(source_, pos);
    if (raw.size() < idrk_header_size) refuse_cut_short(source_, pos, raw.size());
    entry.offset = pos;
    entry.header = detail::decode_entry_header(raw.first<idrk_header_size>());
    const std::uint64_t entry_size = entry.header.entry_size;
    if (entry_size == 0) refuse_empty_entry(source_, pos);
    // Positions never wrap: an entry that claims more than is left ends the walk.
    entry.next = entry_size >= size_ - pos ? size_ : std::min(size_, pos + detail::round_up_4(entry_size));

    entry.locator.reset();
    if (with_locators_ && entry.header.flags == layout::rdb_idrk_flags && entry.header.magic == idrk_magic) {
        const std::uint64_t stride = entry.next - pos;
        if (stride <= window_size) entry.locator = decode_built_rdb_idrk(fetch(pos, static_cast<std::size_t>(stride)));
    }
    pos_ = entry.next;
    return true;
}

std::optional<package_locator> read_package_locator(archive_index_walker& walker, const archive_index_entry& entry) {
    if (entry.locator) return entry.locator;
    const std::optional<std::uint64_t> locator_at = locate_package_locator(entry.header.entry_size);
    if (!locator_at) return std::nullopt;
    // The locator lies within the bytes the entry occupies; one that would
    // reach past them belongs to no entry.
    if (*locator_at + layout::rdb_locator_read > entry.next - entry.offset) return std::nullopt;
    return decode_package_locator(walker.view(entry.offset + *locator_at, layout::rdb_locator_read));
}

void find_archive_index_entries(const byte_source& index, std::span<const std::uint32_t> name_hashes,
                                const std::function<void(archive_index_walker&, const archive_index_entry&)>& found,
                                const std::function<void(std::uint64_t offset)>& progress) {
    if (name_hashes.empty()) return;
    // Hash -> its first place in the list; a place is marked once found.
    detail::key_table wanted(name_hashes.size());
    std::size_t left = 0;
    for (std::size_t i = 0; i < name_hashes.size(); ++i) {
        if (wanted.find(name_hashes[i])) continue;
        wanted.try_add(name_hashes[i], static_cast<std::uint32_t>(i));
        ++left;
    }
    std::vector<bool> done(name_hashes.size(), false);
    constexpr std::size_t progress_every = 4096;  // entries between calls of `progress`
    std::size_t count = 0;
    archive_index_walker walker(index);
    archive_index_entry entry;
    while (left > 0 && walker.next(entry)) {
        if (progress && ++count % progress_every == 0) progress(entry.offset);
        const auto at = wanted.find(entry.header.name_hash);
        if (!at || done[*at]) continue;
        done[*at] = true;
        --left;
        found(walker, entry);
    }
    if (progress) progress(left == 0 ? entry.next : walker.size());
}

// ---------------------------------------------------------------------------
// The rewrite.

void detail::rewrite_rdb(const byte_source& backup, byte_sink& out, const idrk_struct& replacements) {
    bool identical = false;
    detail::walk_rdb_with_backup(backup, nullptr, {}, &out, detail::replacement_table(replacements), identical);
}

// ---------------------------------------------------------------------------
// The one pass over an archive index and its backup: the rewrite, and the
// check that the current file still derives from the backup. It lives beside
// the walker so that the walker's step is inlined into its loop.
//
// Does root.rdb still derive from its backup? Both files are walked side by
// side with the walker the rewrite uses, in the same pass as the rewrite: the
// backup's header, then each entry of the backup either unchanged or swapped
// for an entry of the form this tool builds, with the same name hash, that
// points at one of the packages this tool appended to the package index. A
// game's own entries have the built form too: only the package number tells
// them apart, and only where there is no install record to ask.

namespace {

constexpr std::size_t compare_piece = 64 * 1024;


bool equal_ranges(archive_index_walker& a, std::uint64_t a_pos, archive_index_walker& b, std::uint64_t b_pos,
                  std::uint64_t length) {
    while (length > 0) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(length, compare_piece));
        // The two walkers have separate windows; a view is valid until the
        // next call on the same walker.
        const byte_view left = a.view(a_pos, n);
        const byte_view right = b.view(b_pos, n);
        if (left.size() != n || right.size() != n || std::memcmp(left.data(), right.data(), n) != 0) return false;
        a_pos += n;
        b_pos += n;
        length -= n;
    }
    return true;
}


// Stretches of the current file known to equal the backup's, found a block at
// a time: most entries stand unchanged, and comparing them one by one would
// cost a call per entry. A stretch is [from, to) in the backup, shifted by
// `shift` bytes in the current file (replaced entries of another length move
// everything after them).
class equal_stretches {
public:
    // Whether backup bytes [pos, pos + n) equal current bytes [at, at + n).
    bool equal(archive_index_walker& old_file, std::uint64_t pos, archive_index_walker& new_file, std::uint64_t at,
               std::uint64_t n) {
        const std::uint64_t shift = at - pos;  // wraps as unsigned; only compared
        if (shift == shift_ && inside(pos, n)) return true;
        if (shift != shift_ || pos >= to_) {
            if (!(shift == shift_ && pos < blocked_)) extend(old_file, pos, new_file, at);
            shift_ = shift;
            if (inside(pos, n)) return true;
        }
        return equal_ranges(old_file, pos, new_file, at, n);
    }

private:
    bool inside(std::uint64_t pos, std::uint64_t n) const { return pos >= from_ && pos <= to_ && n <= to_ - pos; }

    // Compares from (pos, at) a piece ahead, block by block: the stretch ends
    // at the first block that differs, and entries there are compared singly.
    void extend(archive_index_walker& old_file, std::uint64_t pos, archive_index_walker& new_file, std::uint64_t at) {
        constexpr std::size_t block = 4096;
        const byte_view left = old_file.view(pos, compare_piece);
        const byte_view right = new_file.view(at, compare_piece);
        const std::size_t n = std::min(left.size(), right.size());
        std::size_t same = 0;
        while (same < n) {
            const std::size_t k = std::min(block, n - same);
            if (std::memcmp(left.data() + same, right.data() + same, k) != 0) break;
            same += k;
        }
        from_ = pos;
        to_ = pos + same;
        blocked_ = same < n ? pos + same + block : to_;
    }

    std::uint64_t shift_ = ~std::uint64_t{0};
    std::uint64_t from_ = 0;
    std::uint64_t to_ = 0;
    std::uint64_t blocked_ = 0;  // up to here, entries past the stretch are compared singly
};

}  // namespace

std::vector<std::uint32_t> detail::replacement_table::in_name_hash_order() const {
    // Sorted as one word each, the name hash above the index.
    std::vector<std::uint64_t> keyed;
    keyed.reserve(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i)
        if (keys_.find(hashes_[i]) == i) keyed.push_back(std::uint64_t{hashes_[i]} << 32 | i);
    std::sort(keyed.begin(), keyed.end());
    std::vector<std::uint32_t> order(keyed.size());
    for (std::size_t k = 0; k < keyed.size(); ++k) order[k] = static_cast<std::uint32_t>(keyed[k]);
    return order;
}

file_fingerprint detail::replacement_table::fingerprint_in_order(std::span<const std::uint32_t> kept) const {
    // Gathered into pieces of about 64 KiB: a call of the hash per entry
    // would cost more than hashing its bytes.
    constexpr std::size_t piece = 64 * 1024;
    fingerprint_builder print;
    bytes gathered;
    gathered.reserve(piece);
    for (const std::size_t i : kept) {
        put_u32(gathered, hashes_[i]);
        put_u64(gathered, entries_[i].size());
        put_bytes(gathered, entries_[i]);
        if (gathered.size() >= piece) {
            print.add(gathered);
            gathered.clear();
        }
    }
    print.add(gathered);
    return print.finish();
}

std::string detail::walk_rdb_with_backup(const byte_source& backup, const byte_source* current,
                                         std::span<const int> own_packages, byte_sink* out,
                                         const replacement_table& replacements, bool& identical,
                                         file_fingerprint* backup_print,
                                         const std::function<void(const archive_index_entry&)>& visit) {
    identical = false;
    // Locators are decoded only for the entries that differ.
    archive_index_walker old_file(backup, false);
    std::optional<archive_index_walker> new_file;
    if (current) new_file.emplace(*current, false);
    if (backup_print) old_file.fingerprint_as_read();
    if (out) old_file.copy_through(*out);
    const auto ours = [&](int number) { return std::binary_search(own_packages.begin(), own_packages.end(), number); };

    // The first difference ends the comparison. A walk that visits the
    // entries goes on through the backup alone, so that the visitor sees
    // them all (and the copy and the fingerprint are whole); any other ends
    // there.
    std::string difference;
    const auto differs = [&](std::string what) {
        difference = std::move(what);
        new_file.reset();
        return !visit;
    };

    if (new_file) {
        const std::uint64_t header = std::min<std::uint64_t>(layout::rdb_header_size, old_file.size());
        if (new_file->size() < header || !equal_ranges(old_file, 0, *new_file, 0, header)) {
            if (differs("its 32-byte header differs from the backup's")) return difference;
        } else if (old_file.size() <= layout::rdb_header_size && new_file->size() != old_file.size()) {
            if (differs("its length differs from the backup's")) return difference;
        }
    }
    // The current file is read at the positions the backup's walk gives it,
    // never walked by its own headers: where entries overlap (an entry_size
    // below 48), a replaced entry changes the header of the one before it.
    bool all_same = true;
    equal_stretches stretches;
    std::uint64_t index = 0;
    std::uint64_t at = std::min<std::uint64_t>(layout::rdb_header_size, old_file.size());  // in the current file
    // What differs in the current file at the backup's entry, which its
    // bytes at `at` (`left` of them) do not repeat; empty where it is an
    // entry this tool built for the same file.
    const auto entry_difference = [&](const archive_index_entry& old_entry, std::uint64_t left) -> std::string {
        if (left == 0) return "it ends after " + std::to_string(index) + " entries, where the backup has more";
        // Either an entry this tool built, for the same file, pointing at a
        // package this tool numbered, or an update.
        const auto where = "entry " + std::to_string(index) + " (offset " + std::to_string(at) + ")";
        const byte_view head = new_file->view(at, idrk_header_size);
        if (head.size() < idrk_header_size) return where + " differs from the backup's and is cut short by the end of the file";
        const idrk_header header = unpack_idrk_header(head.first<idrk_header_size>());
        if (header.name_hash != old_entry.header.name_hash)
            return where + " has name hash " + format_hash(header.name_hash) + " where the backup has " +
                   format_hash(old_entry.header.name_hash);
        const std::uint64_t length = std::min(detail::round_up_4(header.entry_size), left);
        const std::optional<package_locator> locator =
            length <= compare_piece ? decode_built_rdb_idrk(new_file->view(at, static_cast<std::size_t>(length)))
                                    : std::nullopt;
        if (!locator || length != detail::round_up_4(header.entry_size))
            return where.substr(0, where.size() - 1) + ", name hash " + format_hash(header.name_hash) +
                   ") differs from the backup's and is not an entry this tool builds";
        if (!ours(locator->number))
            return where.substr(0, where.size() - 1) + ", name hash " + format_hash(header.name_hash) +
                   ") differs from the backup's and points at package number " + std::to_string(locator->number) +
                   ", which is not a package this tool appended to root.rdx";
        at += length;
        return {};
    };
    archive_index_entry old_entry;
    while (old_file.next(old_entry)) {  // a damaged backup fails the walk, as the rewrite must
        if (visit) visit(old_entry);
        if (new_file) {
            const std::uint64_t stride = old_entry.next - old_entry.offset;
            const std::uint64_t left = new_file->size() - std::min(at, new_file->size());
            const bool same = left > 0 && stride <= left && stretches.equal(old_file, old_entry.offset, *new_file, at, stride);
            all_same = all_same && same;
            if (same) {
                at += stride;
            } else if (std::string what = entry_difference(old_entry, left); !what.empty() && differs(std::move(what))) {
                return difference;
            }
        }
        if (out) {
            if (const byte_view* with = replacements.find(old_entry.header.name_hash)) old_file.replace(old_entry, *with);
        }
        ++index;
    }
    if (new_file && at < new_file->size() &&
        differs("it has more entries than its backup (" + std::to_string(index) + " in the backup)"))
        return difference;
    if (out) old_file.finish_copy();
    if (backup_print) *backup_print = old_file.finish_fingerprint();
    identical = new_file && all_same && new_file->size() == old_file.size();
    return difference;
}

std::string detail::find_rdb_mismatch(const byte_source& backup, const byte_source& current, std::span<const int> own_packages) {
    bool identical = false;
    return detail::walk_rdb_with_backup(backup, &current, own_packages, nullptr, {}, identical);
}

namespace detail {

// The extra data of an archive-index entry of the built form: the bytes
// between its 48-byte header and its package locator. Absent for an entry of
// any other form, whose extra data cannot be told apart from what follows.
std::optional<bytes> archive_index_extra_data(archive_index_walker& walker, const archive_index_entry& entry) {
    const std::optional<std::uint64_t> locator_at = locate_package_locator(entry.header.entry_size);
    if (!entry.locator || !locator_at) return std::nullopt;
    const std::uint64_t length = *locator_at - idrk_header_size;
    if (length > 0xffff) return std::nullopt;  // the walker's view is bounded; no game entry comes near
    const byte_view raw = walker.view(entry.offset + idrk_header_size, static_cast<std::size_t>(length));
    if (raw.size() != length) return std::nullopt;
    return bytes(raw.begin(), raw.end());
}

}  // namespace detail

}  // namespace zorva
