// zorva_mod_insert_into_rdb: installs every mod whose description lies in the
// folder of this executable. Reads no arguments; prints nothing on success.
#include <zorva_mod_lib/zorva_mod_lib.hpp>

#include <cstdio>
#include <exception>
#include <filesystem>

namespace {

int run() {
    try {
        const auto folder = zorva::current_executable_path().parent_path();
        std::error_code ec;
        std::filesystem::current_path(folder, ec);
        if (ec) throw zorva::error(folder.string() + ": cannot make it the working directory: " + ec.message());
        zorva::install_mods(".");
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zorva_mod_insert_into_rdb: %s\n", e.what());
        return 1;
    }
}

}  // namespace

int main() { return run(); }
