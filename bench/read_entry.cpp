// zorva_bench_read_entry: reads one package entry with zorva::read_fdata_file
// in a process of its own, so that the process's peak memory (ru_maxrss, read
// by the benchmark driver) is the reader's and nothing else's.
//
//   zorva_bench_read_entry PACKAGE OFFSET EXPECTED_SIZE   exit 0 when the content has EXPECTED_SIZE bytes
//   zorva_bench_read_entry --idle                         exit 0 at once: the floor of this program
#include <zorva_mod_lib/dataset.hpp>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--idle") return 0;
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s PACKAGE OFFSET EXPECTED_SIZE | --idle\n", argv[0]);
        return 2;
    }
    try {
        const auto offset = std::strtoull(argv[2], nullptr, 10);
        const auto expected = std::strtoull(argv[3], nullptr, 10);
        const auto entry = zorva::read_fdata_file(argv[1], offset);
        if (entry.unc_data.size() != expected) {
            std::fprintf(stderr, "zorva_bench_read_entry: %zu bytes read, %llu expected\n", entry.unc_data.size(),
                         static_cast<unsigned long long>(expected));
            return 1;
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zorva_bench_read_entry: %s\n", e.what());
        return 1;
    }
}
