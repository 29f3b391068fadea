// A scratch directory for one test: created fresh under the system's temporary directory
// ($TMPDIR or /tmp; %TEMP% on Windows) and removed with
// everything in it when the object goes out of scope.
#pragma once

#include <string>

namespace fixtures {

class TempDir {
  public:
    TempDir();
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
