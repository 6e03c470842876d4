// What an install run would do, file by file, and putting the backups back.
#include "coding.hpp"
#include "file_system.hpp"
#include "format.hpp"

#include <unordered_map>
#include <unordered_set>

namespace zorva {
namespace {

// One mebibyte per read keeps the memory used for a copy fixed, however large the index file is.
constexpr std::size_t copy_piece = std::size_t{1} << 20;

// A source read under another name: the archive index is walked from
// root.rdb where no backup exists yet, and named as the backup the install
// run would read it as.
class renamed_source final : public byte_source {
public:
    renamed_source(const byte_source& inner, std::string name) : inner_(inner), name_(std::move(name)) {}
    std::uint64_t size() const override { return inner_.size(); }
    std::size_t read_at(std::uint64_t offset, std::span<std::uint8_t> into) const override {
        return inner_.read_at(offset, into);
    }
    std::string name() const override { return name_; }

private:
    // Held by reference, so the wrapped source must outlive this object.
    const byte_source& inner_;
    std::string name_;
};

// The name hash of a listed file, by the rule of the package scan: a u32
// integer; anything else matches no entry.
std::optional<std::uint32_t> listed_hash(const std::optional<json>& value) {
    if (!value) return std::nullopt;
    // Unsigned numbers also count as integers in the JSON library, so they are tested first; a
    // value above the int64 range would otherwise be read through the signed type.
    if (value->is_number_unsigned()) {
        const auto v = value->get<std::uint64_t>();
        if (v <= 0xffffffffu) return static_cast<std::uint32_t>(v);
    } else if (value->is_number_integer()) {
        // Negative numbers and those from 4294967296 up fall through to nullopt, as do strings and
        // fractions such as 5.0.
        const auto v = value->get<std::int64_t>();
        if (v >= 0 && v <= 0xffffffffLL) return static_cast<std::uint32_t>(v);
    }
    return std::nullopt;
}

// Copies `from` over `to` through `out`.
void copy_into(const std::filesystem::path& from, atomic_file& out) {
    file_source source(from);
    bytes piece(copy_piece);
    // The position advances by what was really read, so a short read is continued from where it
    // stopped. Nothing is committed here: the caller must still call commit and replace on the
    // target.
    for (std::uint64_t at = 0; at < source.size();) {
        const std::size_t got = source.read_at(at, piece);
        // Without this check a read that returns nothing would leave the position unchanged and
        // the loop would never end.
        if (got == 0) throw error(source.name() + ": the file ended early while reading it");
        out.write(byte_view(piece.data(), got));
        at += got;
    }
}

}  // namespace

// Combines the install plan with the hashes of the archive index to tell, for each listed file,
// whether its package holds it, whether the index knows it and whether a later mod overrides it.
// An error from the backup check or the index walk does not end the report; the rest is filled in
// from what could be read.
install_report report_install(const std::filesystem::path& folder) {
    install_report report;
    report.plan = plan_install(folder);
    try {
        report.backups = check_backups(folder);
    } catch (const error&) {
        // The plan's backup step met the same failure and records it.
    }

    // The name hashes the archive index lists, from the file the install run
    // rewrites from.
    std::unordered_set<std::uint32_t> indexed;
    const auto rdb_file = platform::join_folder(folder, "root.rdb");
    // The += operator appends to the file name itself, giving "root.rdb.original", where / would
    // make a child path.
    auto rdb_backup = rdb_file;
    rdb_backup += ".original";
    std::error_code ec;
    const bool have_backup = std::filesystem::exists(rdb_backup, ec);
    report.archive_index = have_backup ? rdb_backup : rdb_file;
    try {
        // Thrown inside the try so that a missing index is recorded in the plan the same way as an
        // unreadable one.
        if (!have_backup && !std::filesystem::exists(rdb_file, ec))
            throw error(platform::display_name(rdb_file) + ": missing, and there is no backup copy " +
                        platform::display_name(rdb_backup.filename()) + " to rebuild it from");
        file_source index(report.archive_index);
        renamed_source named(index, platform::display_name(rdb_backup));
        walk_archive_index(named, [&](const archive_index_entry& entry) { indexed.insert(entry.header.name_hash); });
        // Reached only after a full walk. If the walk throws part way, indexed keeps just the
        // hashes seen so far, and a hash absent from it may still be in the index.
        report.archive_index_read = true;
    } catch (const error& e) {
        // A failure the plan already holds is kept, since it belongs to an earlier point of the
        // run.
        if (!report.plan.failed_step) {
            report.plan.failed_step = install_step::archive_index;
            report.plan.failure = e.what();
        }
    }

    // Which mod supplies each name hash, in install order.
    std::map<std::uint32_t, std::vector<std::size_t>> suppliers;
    // Mods are visited in install order, so each list ascends and its last element is the mod
    // whose entry stays, matching insert_or_assign in install_mods.
    for (std::size_t i = 0; i < report.plan.mods.size(); ++i) {
        const auto& entries = report.plan.mods[i].entries;
        if (!entries) continue;
        for (const auto& [hash, entry] : *entries) suppliers[hash].push_back(i);
    }
    // If mods 0 and 2 both supply a hash, the conflict lists {0, 2} and mod 2 wins. The ordered
    // map makes conflicts come out by ascending hash.
    for (const auto& [hash, mods] : suppliers) {
        if (mods.size() >= 2) report.conflicts.push_back({hash, mods, indexed.contains(hash)});
    }

    for (std::size_t i = 0; i < report.plan.mods.size(); ++i) {
        const auto& planned = report.plan.mods[i];
        std::vector<planned_file> files;
        if (planned.mod) {
            for (const auto& listed : planned.mod->files) {
                planned_file file;
                // A missing name hash is shown as JSON null. The raw value is kept beside the
                // parsed one so that an unusable hash can still be reported.
                file.name_hash = listed.name_hash.value_or(json());
                file.hash = listed_hash(listed.name_hash);
                if (file.hash) {
                    file.in_archive_index = indexed.contains(*file.hash);
                    if (planned.entries) {
                        if (auto found = planned.entries->find(*file.hash); found != planned.entries->end()) {
                            // The built entry: its file_size, and the offset in its locator.
                            const bytes& entry = found->second;
                            file.in_package = true;
                            file.size = decode_u64(entry.data() + layout::third_size_at);
                            // The part between header and locator varies in length; its size is
                            // the entry size less the two fixed parts. The subtraction is
                            // unsigned, so the entry size must be at least their sum. With 24
                            // bytes of extra data, the offset is read at idrk_header_size + 26.
                            const std::uint64_t extra = decode_u64(entry.data() + layout::entry_size_at) -
                                                        idrk_header_size - layout::rdb_declared_extra;
                            file.package_offset = decode_u32(entry.data() + idrk_header_size + extra + 2);
                        }
                    }
                    const auto& supplying = suppliers[*file.hash];
                    // The in_package test must come first: it means mod i has added itself to the
                    // list, whereas for a hash that no mod supplies the list is empty and back()
                    // would be undefined.
                    file.wins = file.in_package && supplying.back() == i;
                }
                files.push_back(std::move(file));
            }
        }
        // Added even for a mod whose description could not be read, so that files[i] belongs to
        // plan.mods[i].
        report.files.push_back(std::move(files));
    }
    return report;
}

// Both refusals come before the first write. even_after_update skips only the test for an update;
// missing backups still stop the run.
void restore_backups(const std::filesystem::path& folder, bool even_after_update) {
    const auto rdb_file = platform::join_folder(folder, "root.rdb");
    const auto rdx_file = platform::join_folder(folder, "root.rdx");
    auto rdb_backup = rdb_file;
    rdb_backup += ".original";
    auto rdx_backup = rdx_file;
    rdx_backup += ".original";

    std::vector<std::string> missing;
    std::error_code ec;
    // Both are looked at before throwing, so one message can name both. The order matters: when
    // two are missing, the first is the rdb backup.
    for (const auto* backup : {&rdb_backup, &rdx_backup}) {
        if (!std::filesystem::exists(*backup, ec)) missing.push_back(platform::display_name(*backup));
    }
    if (!missing.empty())
        throw error((missing.size() == 1 ? missing[0] + " is missing"
                                         : missing[0] + " and " + platform::display_name(rdx_backup.filename()) +
                                               " are missing") +
                    ", so there is nothing to restore: the install run makes the backups the first time it runs, "
                    "and without them there is no copy of the game's own index files.");

    if (!even_after_update) {
        const auto check = check_backups(folder);
        std::string found;
        for (auto [name, state] : {std::pair{"root.rdb", &check.rdb}, std::pair{"root.rdx", &check.rdx}}) {
            // Only the updated state blocks a restore; a backup state of another kind passes.
            if (state->state != backup_state::updated) continue;
            found += (found.empty() ? "" : ", and ") + std::string(name) + " no longer matches " + name +
                     ".original (" + state->detail + ")";
        }
        if (!found.empty())
            throw error(found +
                        ": the game's files seem to have been updated since the backups were made, and putting the "
                        "old backups back would undo that update. Nothing was changed.");
    }

    // Both copies are complete and on disk before either replaces its target.
    atomic_file new_rdx(rdx_file, rdx_backup);
    copy_into(rdx_backup, new_rdx);
    atomic_file new_rdb(rdb_file, rdb_backup);
    copy_into(rdb_backup, new_rdb);
    // An error while copying or committing comes before either replace, so both targets still have
    // their old content then. The two replaces are separate steps, root.rdx first as in
    // install_mods.
    new_rdx.commit();
    new_rdb.commit();
    new_rdx.replace();
    new_rdb.replace();
}

}  // namespace zorva
