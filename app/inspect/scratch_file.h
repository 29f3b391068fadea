// A scratch file in a directory of its own, made in the temporary directory for one check's
// copy of a pack, and removed with its directory when the object goes. Made, not found:
// nothing that stood there before, a link for instance, is ever written through; and private
// to this user, so nobody else can plant one in it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/inspect/inspect_output.h"
#include "platform/directory.h"

namespace app::inspect {

class ScratchFile {
  public:
    // removeOnInterrupt: the file and its directory are also removed by the interrupt handler
    // (the inspection tool's); a library caller, which installs no handler, passes false.
    explicit ScratchFile(bool removeOnInterrupt = true);
    ~ScratchFile();
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    bool Usable() const { return created_; }
    // The copy's path as UTF-8 bytes, as the storage takes a path on every system.
    std::string Native() const { return directory_->PathOf(kCopyName); }

  private:
    static constexpr const char* kCopyName = "copy.vrac";

    std::unique_ptr<platform::Directory> base_;
    std::unique_ptr<platform::Directory> directory_;
    std::string name_;
    bool created_ = false;
    // Declared after the directories, so they outlive the removal in the destructor's body.
    std::optional<RemovedIfInterrupted> directoryGuard_;
    std::optional<RemovedIfInterrupted> copyGuard_;
};

}  // namespace app::inspect
