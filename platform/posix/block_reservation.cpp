#include "platform/posix/block_reservation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace platform::posix {

namespace {

uint32_t LastError() { return static_cast<uint32_t>(errno); }

// Bytes read and written back per call while filling a hole.
constexpr int64_t kFillPiece = 1 << 16;

// Whether SEEK_HOLE can be trusted for this file. A file system without hole reporting
// calls the whole file data; a file with fewer allocated bytes than bytes then gives it away.
bool HoleReportingWorks(int fd) {
    struct stat status;
    if (fstat(fd, &status) != 0) return false;
    const off_t firstHole = lseek(fd, 0, SEEK_HOLE);
    if (firstHole < 0) return false;
    if (firstHole < status.st_size) return true;
    return static_cast<int64_t>(status.st_blocks) * 512 >= static_cast<int64_t>(status.st_size);
}

// Reads [from, to) and writes the same bytes back.
uint32_t Rewrite(int fd, int64_t from, int64_t to, std::vector<char>& buffer) {
    while (from < to) {
        const auto piece = static_cast<size_t>(std::min(kFillPiece, to - from));
        const ssize_t got = pread(fd, buffer.data(), piece, static_cast<off_t>(from));
        if (got < 0) {
            if (errno == EINTR) continue;
            return LastError();
        }
        if (got == 0) return ENXIO;  // the file ended inside the range
        size_t written = 0;
        while (written < static_cast<size_t>(got)) {
            const ssize_t put =
                pwrite(fd, buffer.data() + written, static_cast<size_t>(got) - written,
                       static_cast<off_t>(from) + static_cast<off_t>(written));
            if (put < 0) {
                if (errno == EINTR) continue;
                return LastError();
            }
            written += static_cast<size_t>(put);
        }
        from += got;
    }
    return 0;
}

// Whether [offset, end) is known to hold no hole. A reservation of such a range would change
// nothing but the file's modification time, which the system stamps on every reservation.
bool HoleFree(int fd, int64_t offset, int64_t end) {
    const off_t hole = lseek(fd, static_cast<off_t>(offset), SEEK_HOLE);
    return hole >= 0 && hole >= end && HoleReportingWorks(fd);
}

}  // namespace

uint32_t ReserveBlocks(int fd, int64_t offset, int64_t length) {
    if (offset < 0 || length < 0) return EINVAL;
    if (length == 0) return 0;
    if (HoleFree(fd, offset, offset + length)) return 0;
    int result = 0;
    do {
        result = posix_fallocate(fd, static_cast<off_t>(offset), static_cast<off_t>(length));
    } while (result == EINTR);
    if (result == EOPNOTSUPP) return FillHoles(fd, offset, length);
    return static_cast<uint32_t>(result);
}

uint32_t FillHoles(int fd, int64_t offset, int64_t length) {
    if (offset < 0 || length < 0) return EINVAL;
    if (length == 0) return 0;
    const int64_t end = offset + length;
    std::vector<char> buffer(static_cast<size_t>(std::min(kFillPiece, length)));
    if (!HoleReportingWorks(fd)) return Rewrite(fd, offset, end, buffer);
    int64_t at = offset;
    while (at < end) {
        const off_t hole = lseek(fd, static_cast<off_t>(at), SEEK_HOLE);
        if (hole < 0) return errno == ENXIO ? 0 : LastError();
        if (hole >= end) return 0;
        off_t data = lseek(fd, hole, SEEK_DATA);
        // No data after the hole: it runs to the end of the file.
        if (data < 0) {
            if (errno != ENXIO) return LastError();
            data = static_cast<off_t>(end);
        }
        const int64_t holeEnd = std::min<int64_t>(data, end);
        if (uint32_t error = Rewrite(fd, hole, holeEnd, buffer); error != 0) return error;
        at = holeEnd;
    }
    return 0;
}

}  // namespace platform::posix
