// What CoCreateInstance and IMMDevice::Activate are told about where the object may live, and the
// results of a creation that cannot be done.
#pragma once

#include <cstdint>

#include "platform/result.h"

namespace platform {

constexpr std::uint32_t CLSCTX_INPROC_SERVER = 0x1;
constexpr std::uint32_t CLSCTX_INPROC_HANDLER = 0x2;
constexpr std::uint32_t CLSCTX_LOCAL_SERVER = 0x4;
constexpr std::uint32_t CLSCTX_REMOTE_SERVER = 0x10;
constexpr std::uint32_t CLSCTX_ALL =
    CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER;

constexpr HRESULT REGDB_E_CLASSNOTREG = MakeResult(0x80040154u);    // no such class
constexpr HRESULT CLASS_E_NOAGGREGATION = MakeResult(0x80040110u);  // an outer object was given

}  // namespace platform
