// Fixtures shared by the tests: temporary folders, small files, and the
// records built by hand in support/fixtures.hpp.
#pragma once

#include "support/fixtures.hpp"

#include <zorva_mod_lib/dataset.hpp>
#include <zorva_mod_lib/detail/formats.hpp>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <string>

namespace zorva {
// The tests read and write JSON documents with the library's own JSON library.
using json = nlohmann::json;
}  // namespace zorva

namespace zorva::test {

inline bytes to_bytes(std::string_view text) { return bytes(text.begin(), text.end()); }

inline void write_file(const std::filesystem::path& path, byte_view data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

inline void write_file(const std::filesystem::path& path, std::string_view text) { write_file(path, to_bytes(text)); }

inline bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    bytes data(static_cast<std::size_t>(in.tellg()));
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size())))
        throw std::runtime_error("cannot read " + path.string());
    return data;
}

// A fresh folder under the system's temporary folder, removed afterwards.
class temp_folder {
public:
    temp_folder() {
        static std::atomic<unsigned> counter{0};
        std::random_device random;
        path_ = std::filesystem::temp_directory_path() /
                ("zorva-test-" + std::to_string(random()) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(path_);
    }
    // The folder at `path`, made anew (whatever was there is removed first).
    explicit temp_folder(const std::filesystem::path& path) {
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
        path_ = std::filesystem::canonical(path);
    }
    ~temp_folder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    temp_folder(const temp_folder&) = delete;
    temp_folder& operator=(const temp_folder&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

inline file_metadata make_metadata(std::uint32_t name_hash, std::uint32_t tkid_hash = 0, std::uint64_t string_size = 0,
                                   bytes f_extradata = {}, bytes r_extradata = {}) {
    file_metadata m;
    m.name_hash = name_hash;
    m.tkid_hash = tkid_hash;
    m.string_size = string_size;
    m.f_extradata = std::move(f_extradata);
    m.r_extradata = std::move(r_extradata);
    return m;
}

inline std::uint64_t load_u64(const bytes& b, std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b.at(at + static_cast<std::size_t>(i));
    return v;
}

inline std::uint16_t load_u16(const bytes& b, std::size_t at) {
    return static_cast<std::uint16_t>(b.at(at) | (b.at(at + 1) << 8));
}

inline std::uint32_t load_u32(const bytes& b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | b.at(at + static_cast<std::size_t>(i));
    return v;
}

// Runs `body` and returns the message of the zorva::error it throws (fails the test when it throws none).
template <class F>
std::string error_of(F&& body) {
    try {
        body();
    } catch (const zorva::error& e) {
        return e.what();
    }
    ADD_FAILURE() << "expected a zorva::error";
    return {};
}

// The error `body` throws as the tools tell it: its message, then the next
// step it suggests.
template <class F>
std::string told_error_of(F&& body) {
    try {
        body();
    } catch (const zorva::error& e) {
        return std::string(e.what()) + "\n  next step: " + zorva::suggest_next_step(e);
    }
    ADD_FAILURE() << "expected a zorva::error";
    return {};
}

}  // namespace zorva::test
