// A scratch directory for one test: created fresh under the system's temporary directory
// ($TMPDIR or /tmp; %TEMP% on Windows), or on a memory-backed file system where the machine
// has one, and removed with everything in it when the object goes out of scope.
#pragma once

#include <string>

namespace fixtures {

// Memory: /dev/shm where it is a directory (Z:/dev/shm under Wine, where the Linux file system
// below shows as drive Z:), for sweeps that grow, read and write a file at every stop point.
enum class TempPlace { Disk, Memory };

class TempDir {
  public:
    explicit TempDir(TempPlace place = TempPlace::Disk);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // path() + "/" + name.
    std::string File(const std::string& name) const;

  private:
    std::string path_;
};

}  // namespace fixtures
