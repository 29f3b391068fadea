/*
 * Makes a randomly named directory under a memory-backed or the system's temporary base, and
 * deletes its tree on destruction. Failed creation throws, while cleanup collects error codes and
 * goes on. File only joins strings and creates nothing.
 */
#include "tests/support/temp_dir.h"

#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <system_error>

namespace fixtures {

namespace fs = std::filesystem;

namespace {

fs::path MemoryBase() {
#ifdef _WIN32
    return "Z:/dev/shm";
#else
    return "/dev/shm";
#endif
}

}  // namespace

TempDir::TempDir(TempPlace place) {
    // create_directory is atomic: it reports false when the name is taken, and the next name
    // is tried, so two tests never share a directory.
    std::error_code error;
    fs::path base;
    if (place == TempPlace::Memory && fs::is_directory(MemoryBase(), error)) {
        base = MemoryBase();
    } else {
        // Success here clears error, so a failed look at the memory base is not reported below.
        base = fs::temp_directory_path(error);
    }
    if (error) throw std::runtime_error("no directory for temporary files: " + error.message());
    std::random_device seed;
    std::mt19937_64 random((static_cast<uint64_t>(seed()) << 32) ^ seed());
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[40];
        // 15 characters of prefix, 16 hex digits and the terminator take 32 of the 40 bytes.
        std::snprintf(name, sizeof name, "trovemend-test-%016llx",
                      static_cast<unsigned long long>(random()));
        const fs::path candidate = base / name;
        if (fs::create_directory(candidate, error)) {
            path_ = candidate.generic_string();
            return;
        }
        // A taken directory name leaves error clear and the loop goes on; a real error would
        // likely meet the next name too.
        if (error) break;
    }
    throw std::runtime_error("cannot create a temporary directory under " + base.string() +
                             (error ? ": " + error.message() : std::string()));
}
TempDir::~TempDir() {
    // Tests may leave files without write permission behind; give them back before removing.
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(path_, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        // is_directory follows links, so without the symlink test permissions would change on a
        // directory outside this tree. Adding them before the increment lets the iterator descend
        // into a directory that was locked.
        if (it->is_directory(error) && !it->is_symlink(error)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, error);
        }
    }
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, error);
    std::filesystem::remove_all(path_, error);
}

std::string TempDir::File(const std::string& name) const { return path_ + "/" + name; }

}  // namespace fixtures
