// Declarations shared between the operations, not part of the interface.
#pragma once

#include "../formats/internal.hpp"
#include "dataset_files.hpp"
#include "keeper.hpp"
#include "zorva_mod_lib/dataset.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace zorva::detail {

// The bytes of a description, refused without being read when the file is
// larger than max_mod_json_size or not a regular file.
bytes read_mod_json_bytes(const std::filesystem::path& mod_json_filename);

// read_decode_mod_json for descriptions decoded on several threads at once.
// One larger than decoded_alone_size is read and decoded while holding
// `large_ones`: the JSON library keeps its own copy of the text since the
// last string, number or literal, so a description made of structure alone
// costs up to about twice its size while it is parsed, and several such at
// once would add up. Real descriptions are a few hundred bytes a file.
inline constexpr std::uint64_t decoded_alone_size = std::uint64_t{8} << 20;  // 8 MiB
mod_data read_decode_mod_json_alongside(const std::filesystem::path& mod_json_filename, std::mutex& large_ones);

// The install run's plan; `check_archive_index` false leaves root.rdb's check
// to the run's one pass over it (the package index is always checked, by
// `reading`'s record where it has one). `backups`: check_backups of the folder
// when the caller has it already (both files are then judged by it).
install_plan plan_install_run(const std::filesystem::path& folder, bool check_archive_index,
                              const record_reading& reading, const backup_check* backups = nullptr);

// Every entry the plan's package scans built, as f(mod index, name hash,
// entry), in the order of precedence: of the entries given for one name hash,
// the first is the one written. The chosen mods' entries for the files chosen
// come first, then every mod's, the last mod first, each in its entries'
// order. The one order replacements(), replacements_of and the record share.
template <class F>
void for_each_entry_by_precedence(const install_plan& plan, F&& f) {
    for (const auto& [hash, m] : plan.chosen) f(m, hash, plan.mods[m].entries->at(hash));
    for (std::size_t m = plan.mods.size(); m-- > 0;) {
        if (!plan.mods[m].entries) continue;
        for (const auto& [hash, entry] : *plan.mods[m].entries) f(m, hash, entry);
    }
}

// The mods whose package scans built an entry for each name hash, in install
// order (indices into plan.mods), with those entries: flat lists grouped by
// name hash, made in one walk over the plan's entries. A map of lists would
// cost two allocations per name hash, a lookup in a mod's own map a pointer
// chased per level, and a sort of every (name hash, mod) pair the time of
// many copies of one mod (a plan of thousands of mods lists hundreds of
// thousands of files, few of them or many distinct).
class name_suppliers {
public:
    explicit name_suppliers(const install_plan& plan);

    // The mods that supply `name_hash`, in install order; empty when none does.
    std::span<const std::size_t> of(std::uint32_t name_hash) const;

    // The entry that mod `m`'s package scan built for `name_hash`; null when none.
    const bytes* entry_of(std::uint32_t name_hash, std::size_t m) const;

    // f(name hash, its mods in install order) for each name hash supplied,
    // in the order of the name hashes.
    template <class F>
    void for_each(F&& f) const {
        for (std::size_t g = 0; g < hashes_.size(); ++g)
            f(hashes_[g], std::span<const std::size_t>(mods_.data() + starts_[g], starts_[g + 1] - starts_[g]));
    }

private:
    std::optional<std::size_t> group_of(std::uint32_t name_hash) const;

    // Each name hash supplied -> its number in the order first met, and that
    // number -> its group: asked once or twice per listed file, a flat table
    // answers where a search through the sorted hashes costs a dozen steps.
    key_table groups_{0};
    std::vector<std::uint32_t> position_;
    std::vector<std::uint32_t> hashes_;  // each name hash supplied, once, in ascending order
    std::vector<std::size_t> starts_;    // name hash g's mods and entries: [starts_[g], starts_[g + 1])
    std::vector<std::size_t> mods_;      // ascending within a name hash
    std::vector<const bytes*> entries_;  // the plan's own: the plan must outlive the table
};

// The notes of an order file against the descriptions of its folder (file
// names; `disabled` without ".disabled"): lines passed over, listed mods not
// there, choices of mods that are not installed.
std::vector<dataset_note> notes_of_order(const std::filesystem::path& folder, const mod_order& order,
                                         const std::vector<std::filesystem::path>& enabled,
                                         const std::vector<std::filesystem::path>& disabled);

// The index into plan.mods of the description whose file name is `name`
// (letter case ignored where the system ignores it); absent when none is.
std::optional<std::size_t> find_planned_mod(const install_plan& plan, const std::filesystem::path& name);

// What install_plan::replacements() holds, without copying the entries: the
// table refers to the plan's own, and the plan must outlive it. The entries
// are added in the order of for_each_entry_by_precedence.
replacement_table replacements_of(const install_plan& plan);

// root.rdx against its backup, by the record where `reading` has one, else
// by form; and, without a record, the package numbers an entry of root.rdb
// that differs from its backup's may point at and still be this tool's.
struct rdx_judgement {
    index_file_check check;
    std::vector<int> own_packages;
};
rdx_judgement judge_rdx_backup(const std::filesystem::path& folder, const record_reading& reading);

// root.rdb against its backup from one pass over them: `facts` with both
// fingerprints (by the record), or what the pass's check by form found
// (`mismatch`, `identical`; without a record).
index_file_check judge_rdb_backup(const std::filesystem::path& folder, const record_reading& reading,
                                  const index_facts& facts, const std::string& mismatch, bool identical);

}  // namespace zorva::detail
