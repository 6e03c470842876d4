// File-system operations that read the same on every platform.
#include "file_system.hpp"
#include "background_writer.hpp"
#include "early_flusher.hpp"

#include "../coding/fingerprint.hpp"
#include "../coding/matching_sink.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <system_error>
#include <thread>
#include <unordered_set>

namespace zorva {

namespace {

// A temporary name beside `target` with the given eight hex digits, of the
// form the stale-temporary cleanup recognises.
std::filesystem::path temporary_name(const std::filesystem::path& target, const std::string& tag) {
    std::filesystem::path name(".");
    name += target.filename();
    name += ".tmp-";
    name += tag;
    return files::join_folder(target.parent_path(), name);
}

// Hands the whole of `file` to `use`, in order, in pieces of 1 MiB (one
// piece for a smaller file: the index files fingerprinted are often a few
// KiB), through a reused window that reads ahead: for a large file, the
// copies out of the system's cache are made on two other threads while `use`
// works, and they are the slowest step.
template <class Use>
void for_each_piece(const byte_source& file, Use&& use) {
    constexpr std::size_t piece_size = std::size_t{1} << 20;
    detail::read_window window(file, piece_size, piece_size, /*read_ahead=*/true);
    for (std::uint64_t at = 0; at < file.size();) {
        const byte_view piece = window.view_from(at);
        if (piece.empty()) throw error(error_kind::io, file.name() + ": the file ended early while reading it");
        use(piece);
        at += piece.size();
    }
}

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& path, const std::error_code& ec) {
    throw error(files::kind_of(ec), shown_name(path) + ": " + what + ": " + ec.message(), path);
}

}  // namespace

void files::refuse_not_a_regular_file(const std::filesystem::path& path) {
    throw error(error_kind::io, shown_name(path) + ": not a regular file (a folder, pipe or device): only a file can be read there",
                path, "move it out of the folder, then run this again");
}

void files::refuse_symbolic_link(const std::filesystem::path& path) {
    throw error(error_kind::io, shown_name(path) + ": is a symbolic link, which is not followed here: only a file of the folder itself is read",
                path, "put a copy of the file under this name instead of the link, then run this again");
}

void files::refuse_replaced_file(const std::filesystem::path& path) {
    throw error(error_kind::io, shown_name(path) + ": another file took its name while it was being read; it was not read",
                path, "run this again once nothing else changes the folder");
}

void files::refuse_linked_folder(const std::filesystem::path& folder) {
    throw error(error_kind::usage, shown_name(folder) + ": is a symbolic link; files are written only into a folder itself",
                folder, "give the folder the link leads to instead, then run this again");
}

void files::refuse_not_a_folder(const std::filesystem::path& folder) {
    throw error(error_kind::usage, shown_name(folder) + ": not a folder", folder,
                "give a folder, or a name where one can be made, then run this again");
}

void files::refuse_swapped_folder(const std::filesystem::path& folder) {
    throw error(error_kind::io, shown_name(folder) + ": is no longer the folder that was opened (something replaced it while "
                "files were written into it); nothing more was put there",
                folder, "check what else changes the folder, then run this again");
}

std::unique_ptr<files::file_source> files::open_looked_at(const std::filesystem::path& path, final_link links) {
    const file_facts named = facts_of(path, final_link::refuse);
    const bool through_link = named.kind == file_kind::symbolic_link && links == final_link::follow;
    const file_facts looked = through_link ? facts_of(path, final_link::follow) : named;
    switch (looked.kind) {
        case file_kind::regular: break;
        case file_kind::missing:
            throw error(error_kind::missing_file, shown_name(path) + ": cannot open: " +
                        std::make_error_code(std::errc::no_such_file_or_directory).message(), path);
        case file_kind::symbolic_link: refuse_symbolic_link(path);
        case file_kind::folder:
        case file_kind::other: refuse_not_a_regular_file(path);
    }
    return std::make_unique<file_source>(path, expected_file{through_link ? final_link::follow : final_link::refuse, looked.identity});
}

error_kind kind_of_system_error(const std::error_code& ec) { return files::kind_of(ec); }

bool files::exists(const std::filesystem::path& path) {
    std::error_code ec;
    const bool found = std::filesystem::exists(path, ec);
    if (ec) fail("cannot tell whether it exists", path, ec);
    return found;
}

bool files::link_leads_outside(const std::filesystem::path& link, const std::filesystem::path& folder,
                               std::filesystem::path* resolved) {
    std::error_code ec;
    const auto target = std::filesystem::canonical(link, ec);
    if (ec) return true;
    if (resolved) *resolved = target;
    const auto inside = std::filesystem::canonical(folder.empty() ? std::filesystem::path(".") : folder, ec);
    if (ec) return true;
    const auto relative = target.lexically_relative(inside);
    return relative.empty() || *relative.begin() == ".." || relative == ".";
}

std::string files::describe_linked_backup(const std::filesystem::path& backup, const std::filesystem::path& file) {
    std::error_code ec;
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(backup, ec)))
        return "is a symbolic link, not a copy of its own";
    if (same_file(backup, file))
        return "is the same file as " + shown_name(file.filename()) + " (a hard link), not a copy of its own";
    return {};
}

file_fingerprint files::fingerprint_file(const std::filesystem::path& path) { return fingerprint_file(file_source(path)); }

file_fingerprint files::fingerprint_file(const byte_source& file) {
    detail::fingerprint_builder builder;
    for_each_piece(file, [&](byte_view piece) { builder.add(piece); });
    return builder.finish();
}

files::staged_copy::staged_copy(const std::filesystem::path& from, const std::filesystem::path& to)
    : to_(to) {
    temporary_ = copy_file_keeping_times(from, to, false);
}

files::staged_copy::~staged_copy() {
    std::error_code ignored;
    if (!placed_) std::filesystem::remove(temporary_, ignored);
}

void files::staged_copy::place() {
    std::error_code ec;
    std::filesystem::rename(temporary_, to_, ec);
    if (ec) fail("cannot put the copy of its index file in its place", to_, ec);
    placed_ = true;
}

files::kept_file::kept_file(const std::filesystem::path& file) : file_(file) {
    had_file_ = files::exists(file);
    if (!had_file_) return;
    // A name of its own for each kept file: a fixed one could be another
    // run's (or an earlier kept file's) and meet a file already there.
    std::error_code ec;
    for (int attempt = 0; attempt < 100; ++attempt) {
        kept_ = temporary_name(file, temporary_tag());
        std::filesystem::create_hard_link(file_, kept_, ec);
        if (ec != std::errc::file_exists) break;
    }
    if (ec) kept_ = copy_file_keeping_times(file_, temporary_name(file, temporary_tag()));  // a file system without hard links
}

files::kept_file::~kept_file() {
    // A second try for a passing fault; what stays is removed by the next
    // run's cleanup of stale temporary files.
    std::error_code ec;
    if (!kept_.empty() && !std::filesystem::remove(kept_, ec) && ec) std::filesystem::remove(kept_, ec);
}

void files::kept_file::put_back() {
    std::error_code ec;
    if (had_file_)
        std::filesystem::rename(kept_, file_, ec);
    else
        std::filesystem::remove(file_, ec);
    if (ec) fail("cannot put its previous content back", file_, ec);
}

void files::link_or_copy(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code ec;
    std::filesystem::create_hard_link(from, to, ec);
    if (ec) copy_file_keeping_times(from, to);  // a file system without hard links
}

std::string files::temporary_tag() {
    // One seed per process, from the system's random source and the clock;
    // each thread's generator is seeded from it, its thread's identity and a
    // count of the generators made so far, so that no two threads draw the
    // same sequence (nor do two processes started at once). A generator
    // shared by the threads would need a lock at every draw, and raced
    // without one.
    static const std::uint64_t process_seed = [] {
        std::random_device device;
        const auto now = static_cast<std::uint64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count());
        return (std::uint64_t{device()} << 32 | device()) ^ now;
    }();
    static std::atomic<std::uint64_t> generators_made{0};
    thread_local std::mt19937_64 random = [] {
        const std::uint64_t thread = std::hash<std::thread::id>{}(std::this_thread::get_id());
        const std::uint64_t made = generators_made.fetch_add(1, std::memory_order_relaxed);
        std::seed_seq seed{static_cast<std::uint32_t>(process_seed), static_cast<std::uint32_t>(process_seed >> 32),
                           static_cast<std::uint32_t>(thread), static_cast<std::uint32_t>(thread >> 32),
                           static_cast<std::uint32_t>(made)};
        return std::mt19937_64(seed);
    }();
    char tag[9];
    std::snprintf(tag, sizeof tag, "%08x", static_cast<unsigned>(random() & 0xffffffffu));
    return tag;
}

files::staged_files::staged_files(std::filesystem::path folder, std::vector<std::string> names, const opened_folder* opened)
    : folder_(std::move(folder)), opened_(opened), names_(std::move(names)), kept_(names_.size(), false) {
    tag_ = temporary_tag();
    std::vector<std::filesystem::path> targets;
    targets.reserve(names_.size());
    for (const auto& name : names_) targets.push_back(path_from_utf8(name));
    remove_stale_temporaries_in(folder_, targets);
}

files::staged_files::~staged_files() {
    for (std::size_t i = replaced_; i < names_.size(); ++i)
        if (kept_[i]) remove_temporary_file(temporary(i));
}

std::filesystem::path files::staged_files::target(std::size_t i) const { return join_folder(folder_, path_from_utf8(names_[i])); }

std::filesystem::path files::staged_files::temporary(std::size_t i) const {
    return temporary_name(target(i), tag_);
}

std::unique_ptr<files::atomic_file> files::staged_files::open(std::size_t i) const {
    return std::unique_ptr<atomic_file>(new atomic_file(atomic_file::staged{}, target(i), temporary(i), opened_));
}

void files::staged_files::keep(std::size_t i, std::unique_ptr<atomic_file> file) {
    file->commit();  // closes it: a set may hold many more files than a process may keep open
    file->replaced_ = true;
    kept_[i] = true;
    ++kept_count_;
}

void files::staged_files::replace_all() {
    if (kept_count_ != names_.size()) throw error(error_kind::io, shown_name(folder_) + ": not every file was written");
    flush_kept();
    // Every name that holds a file now keeps it under a second name (a hard
    // link, else a copy) until all have been replaced: a rename that fails
    // puts back what the renames before it replaced, so that the set takes
    // its names all together or not at all.
    const std::string previous_tag = temporary_tag();
    const auto previous = [&](std::size_t i) { return temporary_name(target(i), previous_tag); };
    std::vector<std::size_t> had;  // the names that held a file, in order
    const auto drop_previous = [&] {
        std::error_code ignored;
        for (const std::size_t i : had) std::filesystem::remove(previous(i), ignored);
    };
    // A folder held open is checked before each step that goes through its
    // name: once the name names another folder, nothing more is put there.
    const auto verify_folder = [&] {
        if (opened_) opened_->verify();
    };
    try {
        verify_folder();
        for (std::size_t i = 0; i < names_.size(); ++i) {
            std::error_code ec;
            const auto status = std::filesystem::symlink_status(target(i), ec);
            if (!std::filesystem::exists(status)) continue;
            had.push_back(i);
            link_or_copy(target(i), previous(i));
        }
        for (; replaced_ < names_.size(); ++replaced_) {
            verify_folder();
            rename_over(temporary(replaced_), target(replaced_), "cannot replace it");
        }
    } catch (...) {
        // Back to the names as they were, the latest first; what cannot be
        // put back now stays under its second name for the message's reader.
        std::size_t at = had.size();
        for (std::size_t i = replaced_; i-- > 0;) {
            std::error_code ignored;
            while (at > 0 && had[at - 1] > i) --at;
            if (at > 0 && had[at - 1] == i)
                std::filesystem::rename(previous(i), target(i), ignored);
            else
                std::filesystem::remove(target(i), ignored);
        }
        drop_previous();
        throw;
    }
    drop_previous();
    if (!names_.empty()) sync_folder_of(target(0));
}

std::filesystem::path files::join_folder(const std::filesystem::path& folder, const std::filesystem::path& name) {
    return folder.empty() || folder == "." ? name : folder / name;
}

bytes files::read_all(const file_source& file) {
    bytes data(file.size());
    if (file.read_at(0, data) != data.size())
        throw error(error_kind::io, file.name() + ": the file ended early while reading it");
    return data;
}

bytes files::read_file_bytes(const std::filesystem::path& path) { return read_all(file_source(path)); }

error_kind files::kind_of(const std::error_code& ec) {
    if (ec == std::errc::no_such_file_or_directory) return error_kind::missing_file;
    if (ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted ||
        ec == std::errc::read_only_file_system)
        return error_kind::permission_denied;
    if (ec == std::errc::no_space_on_device) return error_kind::no_space;
    if (ec == std::errc::device_or_resource_busy || ec == std::errc::text_file_busy) return error_kind::in_use;
    return error_kind::io;
}

void files::for_each_in_folder(const std::filesystem::path& folder,
                               const std::function<void(const std::filesystem::directory_entry&)>& visit) {
    const auto refuse = [&](const std::error_code& ec) {
        return error(kind_of(ec), shown_name(folder) + ": cannot list the folder: " + ec.message(), folder);
    };
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) throw refuse(ec);
    for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) throw refuse(ec);
        visit(*it);
    }
    if (ec) throw refuse(ec);
}

// Copies `from` over `to` through `out`.
void files::remove_stale_temporaries_in(const std::filesystem::path& folder, std::span<const std::filesystem::path> targets) {
    // A temporary file is named "." + the target's name + ".tmp-" + eight hex digits.
    using string_type = std::filesystem::path::string_type;
    std::unordered_set<string_type> names;
    for (const auto& target : targets) names.insert(target.filename().native());
    const string_type infix = std::filesystem::path(".tmp-").native();
    constexpr std::size_t digits = 8;
    std::error_code ec;
    const std::filesystem::path listed = folder.empty() ? std::filesystem::path(".") : folder;
    for (std::filesystem::directory_iterator it(listed, ec), end; !ec && it != end; it.increment(ec)) {
        const string_type name = it->path().filename().native();
        if (name.size() < 1 + infix.size() + digits || name.front() != '.') continue;
        const std::size_t hex_at = name.size() - digits;
        if (name.compare(hex_at - infix.size(), infix.size(), infix) != 0) continue;
        if (!std::all_of(name.begin() + static_cast<std::ptrdiff_t>(hex_at), name.end(),
                         [](auto c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
            continue;
        if (!names.contains(name.substr(1, hex_at - infix.size() - 1))) continue;
        std::error_code ignored;
        std::filesystem::remove(it->path(), ignored);
    }
}

void files::reserve_present(bytes& buffer, std::size_t size) {
    buffer.reserve(size);
    make_pages_present(buffer.data(), buffer.capacity());
}

void files::copy_into(const std::filesystem::path& from, atomic_file& out) {
    for_each_piece(file_source(from), [&](byte_view piece) { out.write(piece); });
}

// What the atomic file gathers before it hands it to the system; pieces of
// at least `direct_write` go as they are.
constexpr std::size_t atomic_buffer_size = std::size_t{1} << 20;
// A file that grows past this many bytes goes on writing on a thread of its
// own: handing bytes to the system (the copy into its cache, the file
// system's bookkeeping) then costs the caller a copy into a buffer, and the
// rest runs beside its work. Small files never start a thread.
constexpr std::uint64_t background_from = std::uint64_t{1} << 20;

void files::atomic_file::write_pending() {
    if (writer_) {
        if (!buffer_.empty()) writer_->hand(buffer_);
        writer_->finish();
    } else if (!buffer_.empty()) {
        write_out(buffer_.data(), buffer_.size());
        buffer_.clear();
    }
}

void files::atomic_file::flush_buffer() {
    write_pending();
    writer_.reset();
}

void files::atomic_file::stop_writer() noexcept {
    writer_.reset();
    flusher_.reset();
}

void files::atomic_file::write(byte_view data) {
    if (committed_) throw error(error_kind::io, shown_name(target_) + ": write after commit");
    if (!writer_ && !writer_refused_ && written_ + buffer_.size() + data.size() > background_from) {
        auto writer = std::make_unique<background_writer>(*this, atomic_buffer_size);
        if (writer->started()) {
            writer_ = std::move(writer);
            reserve_present(buffer_, atomic_buffer_size);
        } else {
            // No thread to be had: this one goes on writing, without asking
            // again at every write.
            writer_refused_ = true;
        }
    }
    if (writer_ && data.size() >= direct_write) {
        // A large piece goes as it is, from this thread, once what was handed
        // before it is written: a copy of it into the buffers would cost
        // about what writing it beside this thread's work saves.
        write_pending();
        write_out(data.data(), data.size());
        return;
    }
    if (writer_) {
        while (!data.empty()) {
            const std::size_t n = std::min(data.size(), atomic_buffer_size - buffer_.size());
            buffer_.insert(buffer_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
            data = data.subspan(n);
            if (buffer_.size() == atomic_buffer_size) writer_->hand(buffer_);
        }
        return;
    }
    if (buffer_.size() + data.size() > atomic_buffer_size || data.size() >= direct_write) write_pending();
    if (data.size() >= direct_write) {
        write_out(data.data(), data.size());
    } else {
        buffer_.insert(buffer_.end(), data.begin(), data.end());
    }
}

files::changed_file::changed_file(const std::filesystem::path& target, const std::filesystem::path& mode_from,
                                  const byte_source* current, bool fingerprint_current)
    : target_(target), mode_from_(mode_from), fingerprint_current_(fingerprint_current) {
    if (current) compare_ = std::make_unique<detail::matching_sink>(*current, fingerprint_current);
}

files::changed_file::~changed_file() = default;

void files::changed_file::open_file() {
    file_.emplace(target_, mode_from_);
    // The bytes that matched are the current file's own.
    const std::uint64_t matched = compare_ ? compare_->matched() : 0;
    for (std::uint64_t at = 0; at < matched;) {
        const byte_view piece = compare_->source_bytes(at);
        if (piece.empty())
            throw error(error_kind::io, compare_->source().name() + ": the file ended early while reading it");
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), matched - at));
        file_->write(piece.first(n));
        at += n;
    }
}

void files::changed_file::write(byte_view data) {
    if (!file_) {
        const std::size_t same = compare_ ? compare_->match(data) : 0;
        if (same == data.size() && compare_) return;
        open_file();
        data = data.subspan(same);
    }
    file_->write(data);
}

void files::changed_file::write_pieces(std::span<const byte_view> pieces) {
    // Compared one by one until the first difference opens the file; the
    // rest go on together.
    std::size_t i = 0;
    for (; i < pieces.size() && !file_; ++i) write(pieces[i]);
    if (i < pieces.size()) file_->write_pieces(pieces.subspan(i));
}

bool files::changed_file::changed() {
    if (!decided_) {
        if (!file_ && !(compare_ && compare_->equal())) open_file();
        if (compare_ && fingerprint_current_) current_print_ = compare_->fingerprint();
        // The current file is not read again: its source may be closed (on
        // Windows a file open here cannot be replaced).
        compare_.reset();
        decided_ = true;
    }
    return file_.has_value();
}

void files::changed_file::commit() {
    if (file_) file_->commit();
}

void files::changed_file::replace() {
    if (file_) file_->replace();
}

files::folder_lock::folder_lock(const std::filesystem::path& folder, std::chrono::milliseconds patience) {
    const auto until = std::chrono::steady_clock::now() + patience;
    for (;;) {
        handle_ = try_take(folder);
        if (handle_ != -1) return;
        if (std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const std::string where = folder.empty() || folder == "." ? std::string("this folder") : shown_name(folder);
    throw error(error_kind::busy,
                "another run of the installer or of zorva_mod is working in " + where +
                    " (it still was after " + std::to_string(patience.count() / 1000) +
                    " seconds). Nothing was changed.",
                folder);
}

files::folder_lock::~folder_lock() { let_go(handle_); }

bool files::folder_lock::held_elsewhere(const std::filesystem::path& folder) {
    std::error_code ec;
    if (!std::filesystem::is_directory(folder.empty() ? std::filesystem::path(".") : folder, ec)) return false;
    const std::intptr_t handle = try_take(folder);
    if (handle == -1) return true;
    let_go(handle);
    return false;
}

}  // namespace zorva
