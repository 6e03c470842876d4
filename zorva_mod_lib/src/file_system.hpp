// Small platform functions behind the file-system layer. Each has one
// implementation per platform (file_system_posix.cpp, file_system_windows.cpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "zorva_mod_lib/zorva_mod_lib.hpp"

namespace zorva::platform {

// A file name as UTF-8 text, for messages.
std::string display_name(const std::filesystem::path& path);

// Copies `from` to `to`, where `to` must not exist yet, keeping the access and
// modification times and permission bits, and flushes it to disk. The copy is
// made under a temporary name and renamed when complete.
void copy_file_keeping_times(const std::filesystem::path& from, const std::filesystem::path& to);

// `name` inside `folder`; the bare name for the working directory ("." or
// empty), so that messages say "root.rdb", not "./root.rdb".
std::filesystem::path join_folder(const std::filesystem::path& folder, const std::filesystem::path& name);

// Asks for huge pages over the 2 MiB-aligned part of a large buffer that is
// about to be filled: first touches of fresh memory cost a page fault per
// 4 KiB otherwise. A hint only; does nothing where the platform has no such hint.
void advise_huge_pages(void* data, std::size_t size);

// Reads a whole (small) file.
bytes read_file_bytes(const std::filesystem::path& path);

// Removes temporary files that an interrupted run left for `target`.
void remove_stale_temporaries(const std::filesystem::path& target);

}  // namespace zorva::platform
