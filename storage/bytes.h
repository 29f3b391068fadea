// Little-endian loads and stores at any address. Pack structures are packed, so their
// 64-bit fields sit at odd offsets: every access goes through memcpy, never a cast.
#pragma once

#include <cstdint>
#include <cstring>

namespace bytes {

inline uint32_t Load32(const void* at) {
    uint32_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}
inline uint64_t Load64(const void* at) {
    uint64_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}
inline uint16_t Load16(const void* at) {
    uint16_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}
inline void Store32(void* at, uint32_t value) { std::memcpy(at, &value, sizeof value); }
inline void Store64(void* at, uint64_t value) { std::memcpy(at, &value, sizeof value); }
inline void Store16(void* at, uint16_t value) { std::memcpy(at, &value, sizeof value); }

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "pack integers are little-endian");

}  // namespace bytes
