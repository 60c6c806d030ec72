// Tagged values for UPnP action arguments.
//
// A VARIANT holds one value with its type tag; a SAFEARRAY is a one-dimensional, zero-based array
// of VARIANTs. The type codes keep the numbers the program's renderer code is written against.
// Numbers of every integer type are kept in `intVal` (the low bits that fit the type are the value);
// strings in `bstrVal`; an array of variants in `parray`.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/result.h"
#include "platform/text.h"

namespace platform {

using VARTYPE = std::uint16_t;

constexpr VARTYPE VT_EMPTY = 0;
constexpr VARTYPE VT_I2 = 2;
constexpr VARTYPE VT_I4 = 3;
constexpr VARTYPE VT_BOOL = 11;
constexpr VARTYPE VT_BSTR = 8;
constexpr VARTYPE VT_VARIANT = 12;
constexpr VARTYPE VT_I1 = 16;
constexpr VARTYPE VT_UI1 = 17;
constexpr VARTYPE VT_UI2 = 18;
constexpr VARTYPE VT_UI4 = 19;
constexpr VARTYPE VT_ARRAY = 0x2000;

constexpr HRESULT DISP_E_BADINDEX = MakeResult(0x8002000Bu);
constexpr HRESULT DISP_E_BADVARTYPE = MakeResult(0x80020008u);

struct SAFEARRAY;

struct VARIANT {
    VARTYPE vt = VT_EMPTY;
    std::uint64_t intVal = 0;            // VT_I1..VT_UI4, VT_BOOL (0 or 1)
    WString bstrVal;                     // VT_BSTR
    std::shared_ptr<SAFEARRAY> parray;   // VT_ARRAY | VT_VARIANT
};

struct SAFEARRAY {
    VARTYPE vt = VT_VARIANT;             // element type; only VT_VARIANT is offered
    std::vector<VARIANT> elements;       // lower bound 0
};

void VariantInit(VARIANT* v);
// Frees what the variant holds and makes it VT_EMPTY.
HRESULT VariantClear(VARIANT* v);

// A one-dimensional array of `count` empty elements of type `vt` (VT_VARIANT only), lower bound 0.
std::shared_ptr<SAFEARRAY> SafeArrayCreateVector(VARTYPE vt, long lowerBound, unsigned long count);
// Stores a copy of `value` at `index`. DISP_E_BADINDEX outside the array.
HRESULT SafeArrayPutElement(SAFEARRAY* array, long index, const VARIANT& value);
// Copies the element at `index` into `out`. DISP_E_BADINDEX outside the array.
HRESULT SafeArrayGetElement(const SAFEARRAY* array, long index, VARIANT* out);

// Convenience constructors for tests and callers.
VARIANT MakeUI4(std::uint32_t v);
VARIANT MakeUI2(std::uint16_t v);
VARIANT MakeBSTR(WString s);

}  // namespace platform
