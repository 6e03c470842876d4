// zorva_mod_insert_into_rdb: installs every mod whose description lies in the
// folder of this executable. Reads no arguments; prints nothing on success.
#include <zorva_console/console.hpp>
#include <zorva_mod_lib/dataset.hpp>

#include <exception>
#include <filesystem>
#include <span>
#include <string>

namespace {

// Arguments are not read: a double click gives none.
int run(std::span<const std::string>) {
    try {
        const auto folder = zorva::current_executable_path().parent_path();
        std::error_code ec;
        std::filesystem::current_path(folder, ec);
        if (ec) throw zorva::error(zorva::error_kind::io, folder.string() + ": cannot make it the working directory: " + ec.message());
        zorva::install_mods(".");
        return 0;
    } catch (const std::exception& e) {
        zorva::console::print_error_line(std::string("zorva_mod_insert_into_rdb: ") + e.what());
        // Keeps the window of a double click open, so that the message can be read.
        if (zorva::console::started_by_double_click()) zorva::console::wait_for_enter();
        return 1;
    }
}

}  // namespace

ZORVA_CONSOLE_MAIN(run)
