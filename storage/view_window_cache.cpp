/*
 * Turns byte ranges of a file into pointers inside larger shared mappings, or into nothing when no
 * window should serve them. Acquire and Probe both use Fits to find the aligned stretch, then
 * Lookup, then Open, which has MakeRoom evict idle windows before it maps. Acquire pins its window
 * through users until Release; Probe pins nothing. windows_ owns the windows, mappedBytes_ has to
 * equal the sum of their lengths, and clock_ stamps each use so that eviction can find the oldest.
 */
#include "storage/view_window_cache.h"

#include <algorithm>

namespace storage {

namespace {

uint64_t RoundUp(uint64_t value, uint64_t unit) {
    if (unit == 0) return value;
    // Adding unit - 1 carries a partial unit over the next boundary before the division cuts the
    // rest off: 100000 with unit 65536 gives 131072, while 65536 stays as it is.
    return (value + unit - 1) / unit * unit;
}

}  // namespace

// Raising the length to at least 1 keeps it above zero even with a granularity of 0; Fits takes a
// remainder by it.
ViewWindowCache::ViewWindowCache(uint32_t granularity, WindowLimits limits)
    : windowLength_(RoundUp(std::max<uint64_t>(limits.windowBytes, 1), granularity)),
      totalBytes_(limits.totalBytes) {
    // Stretch starts are zero or more, so -1 matches none of them, whereas 0 would pass for the
    // first stretch.
    seen_.fill(-1);
}

ViewWindowCache::Window* ViewWindowCache::Lookup(int64_t stretchStart, int64_t end, bool writable) {
    Window* found = nullptr;
    for (const auto& window : windows_) {
        if (window->start != stretchStart) continue;
        // A window cut at an earlier, smaller extent can share the start and still stop short of
        // end.
        if (end > window->start + static_cast<int64_t>(window->length)) continue;
        if (writable && !window->writable) continue;
        // Reading takes either kind; a window of its own kind is preferred, so that a view for
        // reading never gets writable memory when a read window is there.
        found = window.get();
        if (window->writable == writable) break;
    }
    return found;
}

bool ViewWindowCache::Seen(int64_t stretchStart) const {
    return std::find(seen_.begin(), seen_.end(), stretchStart) != seen_.end();
}

bool ViewWindowCache::SeenBefore(int64_t stretchStart) {
    if (Seen(stretchStart)) return true;
    // The ninth distinct stretch overwrites the first. A repeat returns above, so it neither moves
    // nor doubles its entry.
    seen_[nextSeen_] = stretchStart;
    nextSeen_ = (nextSeen_ + 1) % seen_.size();
    return false;
}

bool ViewWindowCache::Fits(int64_t begin, int64_t end, int64_t fileExtent,
                           int64_t* stretchStart) const {
    const auto length = static_cast<int64_t>(windowLength_);
    if (begin < 0 || end <= begin || end > fileExtent) return false;
    *stretchStart = begin - begin % length;
    // With 1 MiB windows, bytes 1048000 to 1049000 start in stretch 0 but end past 1048576, so
    // they do not fit.
    return end - *stretchStart <= length;
}

uint32_t ViewWindowCache::Open(platform::OsFile& file, int64_t stretchStart, bool writable,
                               int64_t fileExtent, Window** window) {
    *window = nullptr;
    // Fits has already placed the stretch's start below fileExtent, so the cut length is at least
    // one byte.
    const auto windowLength = static_cast<size_t>(
        std::min(static_cast<int64_t>(windowLength_), fileExtent - stretchStart));
    // Evicting before mapping keeps the total within the bound at every moment. Windows evicted
    // here stay gone if the map then fails.
    if (!MakeRoom(file, windowLength)) return 0;
    void* base = nullptr;
    if (uint32_t error = file.Map(stretchStart, windowLength, writable, &base); error != 0) {
        return error;
    }
    auto made = std::make_unique<Window>();
    made->start = stretchStart;
    made->length = windowLength;
    made->base = static_cast<uint8_t*>(base);
    made->writable = writable;
    mappedBytes_ += windowLength;
    peakMappedBytes_ = std::max(peakMappedBytes_, mappedBytes_);
    *window = made.get();
    // The vector holds pointers, so a Window keeps its address while windows_ grows or is
    // reordered.
    windows_.push_back(std::move(made));
    return 0;
}

uint32_t ViewWindowCache::Acquire(platform::OsFile& file, int64_t begin, int64_t end, bool writable,
                                  int64_t fileExtent, Window** window) {
    *window = nullptr;
    int64_t stretchStart = 0;
    if (!Fits(begin, end, fileExtent, &stretchStart)) return 0;
    Window* found = Lookup(stretchStart, end, writable);
    if (found == nullptr) {
        // The first miss on a stretch is recorded and leaves the caller to map alone; a second
        // miss goes on to open a window.
        if (!SeenBefore(stretchStart)) return 0;
        if (uint32_t error = Open(file, stretchStart, writable, fileExtent, &found); error != 0) {
            return error;
        }
        if (found == nullptr) return 0;
    }
    ++found->users;
    found->lastUse = ++clock_;
    *window = found;
    return 0;
}

void ViewWindowCache::Release(Window* window) {
    if (window != nullptr && window->users > 0) --window->users;
}

// No user is counted, so an idle window's bytes last only until a later call evicts or drops it.
uint32_t ViewWindowCache::Probe(platform::OsFile& file, int64_t offset, size_t length,
                                int64_t fileExtent, bool open, const uint8_t** bytes) {
    *bytes = nullptr;
    int64_t stretchStart = 0;
    const int64_t end = offset + static_cast<int64_t>(length);
    if (!Fits(offset, end, fileExtent, &stretchStart)) return 0;
    Window* found = Lookup(stretchStart, end, false);
    if (found == nullptr && open && Seen(stretchStart)) {
        if (uint32_t error = Open(file, stretchStart, false, fileExtent, &found); error != 0) {
            return error;
        }
    }
    if (found == nullptr) return 0;
    found->lastUse = ++clock_;
    *bytes = found->base + (offset - found->start);
    return 0;
}

bool ViewWindowCache::MakeRoom(platform::OsFile& file, uint64_t length) {
    uint64_t idleBytes = 0;
    for (const auto& window : windows_) {
        if (window->users == 0) idleBytes += window->length;
    }
    // Held windows cannot go, so they and the new length must fit by themselves. With a 16 MiB
    // bound, 13 MiB held and 3 MiB idle, one more MiB passes and costs one eviction. This check
    // also means the loop below finds an idle window on every round.
    if (mappedBytes_ - idleBytes + length > totalBytes_) return false;
    while (mappedBytes_ + length > totalBytes_) {
        size_t oldest = windows_.size();
        for (size_t i = 0; i < windows_.size(); ++i) {
            if (windows_[i]->users != 0) continue;
            if (oldest == windows_.size() || windows_[i]->lastUse < windows_[oldest]->lastUse) {
                oldest = i;
            }
        }
        Unmap(file, oldest);
    }
    return true;
}

void ViewWindowCache::Unmap(platform::OsFile& file, size_t index) {
    Window& window = *windows_[index];
    // A failed unmap leaves nothing to retry: the address range is given up either way.
    file.Unmap(window.base, window.length);
    // The length has to be read before the move below, which destroys this Window unless it is the
    // last one.
    mappedBytes_ -= window.length;
    windows_[index] = std::move(windows_.back());
    windows_.pop_back();
}

int64_t ViewWindowCache::Reach() const {
    int64_t reach = 0;
    for (const auto& window : windows_) {
        reach = std::max(reach, window->start + static_cast<int64_t>(window->length));
    }
    return reach;
}

void ViewWindowCache::DropIdle(platform::OsFile& file) {
    // Unmap fills the gap with the last window; counting down, that window has already been looked
    // at.
    for (size_t i = windows_.size(); i-- > 0;) {
        if (windows_[i]->users == 0) Unmap(file, i);
    }
    seen_.fill(-1);
    nextSeen_ = 0;
}

}  // namespace storage
