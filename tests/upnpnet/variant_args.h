// Building action arguments for the service tests: the positional argument list InvokeAction takes,
// and a variant of any integer type with its raw bits set.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/variant.h"

namespace upnpnet_test {

// The in-arguments of an action, in order, as one VT_ARRAY | VT_VARIANT.
inline platform::VARIANT Args(std::vector<platform::VARIANT> values) {
    platform::VARIANT v;
    v.vt = platform::VT_ARRAY | platform::VT_VARIANT;
    v.parray = platform::SafeArrayCreateVector(platform::VT_VARIANT, 0, static_cast<unsigned long>(values.size()));
    for (std::size_t i = 0; i < values.size(); ++i) {
        platform::SafeArrayPutElement(v.parray.get(), static_cast<long>(i), values[i]);
    }
    return v;
}

// A variant of type `vt` whose integer member holds `value` as it is (no range check).
inline platform::VARIANT Typed(platform::VARTYPE vt, std::uint64_t value) {
    platform::VARIANT v;
    v.vt = vt;
    v.intVal = value;
    return v;
}

}  // namespace upnpnet_test
