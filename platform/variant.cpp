/*
 * Creates, clears and copies tagged values and the arrays that hold them. Failures come back as
 * result codes or a null array, never as a partly changed output.
 */
#include "platform/variant.h"

#include <utility>

namespace platform {

void VariantInit(VARIANT* v) {
    if (v != nullptr) {
        *v = VARIANT{};
    }
}

// Resetting drops this variant's reference to its array; the array itself lives on while another
// variant shares it.
HRESULT VariantClear(VARIANT* v) {
    if (v == nullptr) {
        return E_POINTER;
    }
    *v = VARIANT{};
    return S_OK;
}

std::shared_ptr<SAFEARRAY> SafeArrayCreateVector(VARTYPE vt, long lowerBound, unsigned long count) {
    if (vt != VT_VARIANT || lowerBound != 0) {
        return nullptr;
    }
    auto array = std::make_shared<SAFEARRAY>();
    // The new elements are default variants, so each is VT_EMPTY until it is put.
    array->elements.resize(count);
    return array;
}

HRESULT SafeArrayPutElement(SAFEARRAY* array, long index, const VARIANT& value) {
    if (array == nullptr) {
        return E_INVALIDARG;
    }
    if (index < 0 || static_cast<unsigned long>(index) >= array->elements.size()) {
        return DISP_E_BADINDEX;
    }
    // The string is copied, but a nested array is shared through its pointer: later changes to it
    // show in both variants.
    array->elements[static_cast<std::size_t>(index)] = value;
    return S_OK;
}

HRESULT SafeArrayGetElement(const SAFEARRAY* array, long index, VARIANT* out) {
    if (array == nullptr || out == nullptr) {
        return E_INVALIDARG;
    }
    if (index < 0 || static_cast<unsigned long>(index) >= array->elements.size()) {
        return DISP_E_BADINDEX;
    }
    *out = array->elements[static_cast<std::size_t>(index)];
    return S_OK;
}

// Widening to 64 bits leaves the upper bits of intVal zero.
VARIANT MakeUI4(std::uint32_t v) {
    VARIANT out;
    out.vt = VT_UI4;
    out.intVal = v;
    return out;
}

VARIANT MakeUI2(std::uint16_t v) {
    VARIANT out;
    out.vt = VT_UI2;
    out.intVal = v;
    return out;
}

VARIANT MakeBSTR(WString s) {
    VARIANT out;
    out.vt = VT_BSTR;
    out.bstrVal = std::move(s);
    return out;
}

}  // namespace platform
