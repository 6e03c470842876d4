// The commit of every command that writes the data set's own files.
#include "transaction.hpp"

#include "operations.hpp"

namespace zorva::detail {

// The lock is a member initializer, so it is already held when the stale temporaries are removed.
transaction::transaction(const std::filesystem::path& folder) : lock_(folder, folder_patience) {
    const auto paths = detail::index_paths_of(folder);
    const std::filesystem::path own[] = {paths.rdx, paths.rdb, paths.rdx_backup, paths.rdb_backup,
                                         install_record_path(folder), files::join_folder(folder, mod_order_filename)};
    files::remove_stale_temporaries_in(folder, own);
}

transaction::~transaction() = default;

// The undo stays empty here because commit() fills it in just before take_name runs; a non-empty
// target is what tells it to.
void transaction::replace(std::filesystem::path target, std::function<void()> take_name, std::string if_left) {
    steps_.push_back({std::move(take_name), {}, std::move(if_left), std::move(target)});
}

// Nothing runs until commit(). The empty target means no copy is kept, so the caller's undo is the
// sole way back.
void transaction::step(std::function<void()> apply, std::function<void()> undo, std::string if_left) {
    steps_.push_back({std::move(apply), std::move(undo), std::move(if_left), {}});
}

void transaction::keep_copy(const std::filesystem::path& file, const std::filesystem::path& kept, std::string if_left) {
    step([file, kept] { files::link_or_copy(file, kept); },
         [kept] {
             std::error_code ec;
             // remove() returns false without an error when the file is already gone, which counts
             // as undone.
             if (!std::filesystem::remove(kept, ec) && ec)
                 throw error(files::kind_of(ec), shown_name(kept) + ": cannot remove it: " + ec.message(), kept);
         },
         std::move(if_left));
}

void transaction::commit() {
    std::size_t done = 0;
    try {
        // done advances after apply() returns, so in the handler it is the index of the step that
        // failed.
        for (; done < steps_.size(); ++done) {
            pending& next = steps_[done];
            // What a replacement replaces is kept while a later step may
            // fail; the last step has none after it.
            if (!next.target.empty() && done + 1 < steps_.size()) {
                auto kept = std::make_shared<files::kept_file>(next.target);
                next.undo = [kept] { kept->put_back(); };
                kept_.push_back(std::move(kept));
            }
            next.apply();
        }
    } catch (const error& e) {
        std::string left;
        // Undoes completed steps newest first, leaving out the failed one: if step 2 throws, steps
        // 1 and 0 are undone.
        for (std::size_t i = done; i-- > 0;) {
            try {
                if (steps_[i].undo) steps_[i].undo();
            } catch (const error&) {
                // A failed undo is noted and the earlier steps are still undone.
                left += "; " + steps_[i].if_left;
            }
        }
        if (!left.empty()) throw error(e, std::string(e.message()) + left);
        throw error(e, std::string(e.message()) +
                           (done == 0 ? ". Nothing was changed." : "; the files replaced before it were put back. Nothing was changed."));
    }
}

}  // namespace zorva::detail
