#include "app/inspect/scratch_file.h"

#include <fmt/format.h>

#include "platform/process.h"

namespace app::inspect {

ScratchFile::ScratchFile(bool removeOnInterrupt) {
    if (platform::OpenTemporaryDirectory(&base_) != 0) return;
    // The process id keeps other processes' checks apart, the attempt this process's own
    // (a library caller may run checks on several threads at once).
    for (unsigned attempt = 0; attempt < 1000; ++attempt) {
        const std::string name =
            fmt::format("trovemend-check-{}-{}", platform::ProcessId(), attempt);
        const uint32_t error = base_->MakePrivateDirectory(name, &directory_);
        if (error == 0) {
            name_ = name;
            if (removeOnInterrupt) directoryGuard_.emplace(base_->PathOf(name));
            break;
        }
        if (!platform::IsAlreadyThere(error)) return;
    }
    if (directory_ == nullptr) return;
    // Made new here, so that the storage's open by path finds this file and no other.
    std::unique_ptr<platform::NewFile> file;
    if (removeOnInterrupt) copyGuard_.emplace(Native());
    if (directory_->CreateNewFile(kCopyName, &file) == 0 && file->Close() == 0) {
        created_ = true;
    }
}

ScratchFile::~ScratchFile() {
    if (directory_ == nullptr) return;
    directory_->RemoveFile(kCopyName);
    // A directory still held open cannot be removed everywhere.
    directory_.reset();
    base_->RemoveEmptyDirectory(name_);
}

}  // namespace app::inspect
