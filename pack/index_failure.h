// How the free-space operations give up when the file's free chain and the in-memory index
// disagree: one Crit line naming the offsets and lengths involved, then File::CorruptPackFile.
// Shared by allocation and the free-index operations, so both word their failures alike.
#pragma once

#include <cstdint>
#include <string>

#include "storage/errors.h"
#include "storage/log.h"

namespace pack {

inline std::wstring Decimal(uint64_t value) { return std::to_wstring(value); }

[[noreturn]] inline void LogAndThrowCorrupt(const std::wstring& message) {
    storage::Log(message);
    throw File::CorruptPackFile();
}

}  // namespace pack
