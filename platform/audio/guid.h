// 128-bit identifiers: interface and class identities, media attribute keys, format subtypes.
//
// Plain values; compare with ==. GUID_NULL is the all-zero identifier ("no identity").
#pragma once

#include <cstdint>

namespace platform {

struct GUID {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];

    friend constexpr bool operator==(const GUID& a, const GUID& b) {
        if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) {
            return false;
        }
        for (int i = 0; i < 8; ++i) {
            if (a.Data4[i] != b.Data4[i]) {
                return false;
            }
        }
        return true;
    }
};

constexpr GUID GUID_NULL = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

// Identities of this program's own platform objects: a fixed prefix and a running number. They only
// have to be distinct from each other; nothing outside the process sees them.
constexpr GUID MakeLocalGuid(std::uint16_t kind, std::uint16_t number) {
    return {0x53564c45u, kind, number, {0x8a, 0x51, 0x6f, 0x6e, 0x76, 0x65, 0x6c, 0x6c}};
}

}  // namespace platform
