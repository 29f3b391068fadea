// A scratch directory for a benchmark's packs: made fresh under TROVEMEND_BENCH_DIR (or the
// temporary directory) and removed with everything in it at exit, unless TROVEMEND_BENCH_KEEP
// is set, which keeps the packs for a look afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace bench {

class ScratchDir {
  public:
    explicit ScratchDir(const std::string& prefix) {
        const char* parent = std::getenv("TROVEMEND_BENCH_DIR");
        std::string pattern =
            (parent ? std::filesystem::path(parent) : std::filesystem::temp_directory_path()) /
            (prefix + "-XXXXXX");
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("no scratch directory");
        path_ = buffer.data();
    }
    ~ScratchDir() {
        if (std::getenv("TROVEMEND_BENCH_KEEP") != nullptr) return;
        std::error_code error;
        std::filesystem::remove_all(path_, error);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    std::string File(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

}  // namespace bench
