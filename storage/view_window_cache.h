// Larger mappings of the pack from which the storage serves small views, so that a walk over
// many small chunks costs one map per window instead of a map and an unmap per chunk. Windows
// are aligned stretches of the file, counted by the views they serve; idle ones stay mapped
// and the least recently used goes first, and all windows together never map more than a
// fixed number of bytes, so a huge pack is never mapped whole.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/file_system.h"

namespace storage {

struct WindowLimits {
    // The length of one window; rounded up to a multiple of the mapping granularity.
    uint64_t windowBytes = uint64_t{1} << 20;
    // The bytes all windows may map at once, held or idle. Below one window: no windows.
    uint64_t totalBytes = uint64_t{16} << 20;
};

class ViewWindowCache {
  public:
    struct Window {
        int64_t start = 0;  // a multiple of the window length
        size_t length = 0;  // up to the window length, cut at the end of the mapped file
        uint8_t* base = nullptr;
        bool writable = false;
        uint32_t users = 0;  // views it serves now
        uint64_t lastUse = 0;
    };

    ViewWindowCache(uint32_t granularity, WindowLimits limits);
    ~ViewWindowCache() = default;
    ViewWindowCache(const ViewWindowCache&) = delete;
    ViewWindowCache& operator=(const ViewWindowCache&) = delete;

    // A window that serves the bytes [begin, end) of the file, with write access if writable,
    // counted as one more user; or, with 0 returned, nullptr when the view is better mapped on
    // its own: it is longer than a window, crosses a window's edge, reaches past fileExtent
    // (the bytes the file's mapping holds), no room is left for one more window, or its
    // stretch is not among those of the latest lone views (a lone probe does not pay for a
    // window; a second view nearby soon after shows a walk). A refused map returns the
    // system's code and makes no window.
    uint32_t Acquire(platform::OsFile& file, int64_t begin, int64_t end, bool writable,
                     int64_t fileExtent, Window** window);
    // One user fewer; an idle window stays mapped until it is evicted or dropped.
    void Release(Window* window);
    // The bytes [offset, offset + length) of the file in *bytes when a window maps them, or,
    // with open, when a read window can be made for them because their stretch has served a
    // lone view (the view for reading that follows the probe then finds it); nullptr
    // otherwise. Marks nothing as seen. A refused map returns the system's code.
    uint32_t Probe(platform::OsFile& file, int64_t offset, size_t length, int64_t fileExtent,
                   bool open, const uint8_t** bytes);
    // Unmaps every idle window and forgets the stretches seen, as the file's mapping is
    // replaced. Windows still in use stay mapped (their holders keep valid memory).
    void DropIdle(platform::OsFile& file);

    uint64_t WindowLength() const { return windowLength_; }
    size_t WindowCount() const { return windows_.size(); }
    uint64_t MappedBytes() const { return mappedBytes_; }
    uint64_t PeakMappedBytes() const { return peakMappedBytes_; }
    // The end of the furthest byte any window maps (0 without windows).
    int64_t Reach() const;

  private:
    // Whether [begin, end) lies in one stretch and within fileExtent; its stretch's start.
    bool Fits(int64_t begin, int64_t end, int64_t fileExtent, int64_t* stretchStart) const;
    Window* Lookup(int64_t stretchStart, int64_t end, bool writable);
    // Maps the stretch's window, with no user yet; nullptr and 0 when there is no room.
    uint32_t Open(platform::OsFile& file, int64_t stretchStart, bool writable, int64_t fileExtent,
                  Window** window);
    // Whether the stretch is among those of the latest lone views since the last drop;
    // SeenBefore also remembers it if not.
    bool Seen(int64_t stretchStart) const;
    bool SeenBefore(int64_t stretchStart);
    // Unmaps idle windows, oldest use first, until length more bytes fit under the bound.
    // False, with nothing unmapped, when even all idle windows would not make room.
    bool MakeRoom(platform::OsFile& file, uint64_t length);
    void Unmap(platform::OsFile& file, size_t index);

    uint64_t windowLength_;
    uint64_t totalBytes_;
    std::vector<std::unique_ptr<Window>> windows_;
    uint64_t mappedBytes_ = 0;
    uint64_t peakMappedBytes_ = 0;
    uint64_t clock_ = 0;
    // The stretches of the latest few lone views, in a ring; -1 is empty. Only a stretch
    // asked for again this soon is likely to be asked for while its window is still cached:
    // a walk in file order or within a directory comes back at once, views scattered over a
    // pack far larger than the bound seldom do, and a window that serves one view costs more
    // than a view mapped alone.
    std::array<int64_t, 8> seen_;
    size_t nextSeen_ = 0;
};

}  // namespace storage
