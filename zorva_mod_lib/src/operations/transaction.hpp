// The one way a command writes the data set's own files: under the folder's
// lock, every new version staged and flushed first, then the names taken in
// a fixed order, and everything put back when a step fails.
#pragma once

#include "../files/file_system.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zorva::detail {

// How long a writing command waits for another run in the same folder
// before it gives up as busy.
inline constexpr std::chrono::milliseconds folder_patience{5000};

class transaction {
public:
    // Takes the lock of `folder` (waiting up to folder_patience; else
    // error_kind::busy), then removes the temporary files that interrupted
    // runs left beside the data set's own files: only a run that holds the
    // lock may, since another run's temporaries are its work in progress.
    explicit transaction(const std::filesystem::path& folder);
    transaction(const transaction&) = delete;
    transaction& operator=(const transaction&) = delete;
    ~transaction();

    // A step of the commit that gives `target` its new version by
    // `take_name` (the rename of a staged, flushed file). The version it
    // replaces (none, where there was no file) is kept until the commit ends,
    // and put back when a later step fails. `if_left`: what the folder then
    // holds and what to do, where it cannot be put back.
    void replace(std::filesystem::path target, std::function<void()> take_name, std::string if_left);
    // A step that keeps `file` as it stands under the new name `kept`
    // (link_or_copy), removed again when a later step fails.
    void keep_copy(const std::filesystem::path& file, const std::filesystem::path& kept, std::string if_left);
    // A step with an undo of its own (a file moved aside to a new name, say).
    void step(std::function<void()> apply, std::function<void()> undo, std::string if_left);
    // Runs the steps in order. When one fails, those before it are undone,
    // last first, and the failure is thrown again, saying that nothing was
    // changed; where even an undo fails, the message says what is left and
    // what to do instead.
    void commit();

private:
    struct pending {
        std::function<void()> apply;
        std::function<void()> undo;
        std::string if_left;
        std::filesystem::path target;  // of a replacement: its present version is kept while it may be put back
    };
    files::folder_lock lock_;
    std::vector<pending> steps_;
    std::vector<std::shared_ptr<files::kept_file>> kept_;
};

}  // namespace zorva::detail
