// Real blocks for ranges of a file that may hold holes, so that a write through a shared
// mapping never meets a full disk as a fault: the space is taken, or refused with ENOSPC,
// before the first byte is written. The file's length and bytes never change.
#pragma once

#include <cstdint>

namespace platform::posix {

// Gives every byte of [offset, offset + length) of the file open on fd a block: the system's
// reservation, or, where the file system cannot reserve blocks, FillHoles. A range known to
// hold no hole is left alone: the reservation would change nothing but the file's modification
// time. Returns 0 or the system's error code. REQUIRES: the range lies within the file.
uint32_t ReserveBlocks(int fd, int64_t offset, int64_t length);

// Rewrites the holes of [offset, offset + length) with the bytes read there (zeros), which
// makes the file system allocate them; a full disk shows as ENOSPC from the write. Holes are
// found with SEEK_HOLE/SEEK_DATA; where the file system cannot report them (it names a file
// that has fewer blocks than bytes all data), the whole range is rewritten.
// REQUIRES: the range lies within the file.
uint32_t FillHoles(int fd, int64_t offset, int64_t length);

}  // namespace platform::posix
