// Action argument values: VARIANTs to the text a SOAP body carries and back, by UPnP data type.
//
// Integer types (ui1, ui2, ui4, i1, i2, i4) are checked against their range both ways and come back
// as VARIANTs of the matching type; every other type travels as text and comes back as VT_BSTR.
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/variant.h"

namespace platform::upnp {

// The text for in-argument `value` of UPnP type `dataType`. Accepted: integer VARIANTs (VT_UI1..
// VT_UI4, VT_I1..VT_I4, VT_BOOL) whose value fits an integer data type, or written in decimal for
// another type; VT_BSTR, which for an integer data type must hold a decimal number in range.
// False for anything else (VT_EMPTY, arrays, out of range, not a number).
bool ArgumentToText(const VARIANT& value, std::string_view dataType, std::string* text);

// The VARIANT for out-argument `text` of UPnP type `dataType`. False when an integer type's text
// is not a decimal number in its range (surrounding white space is allowed).
bool TextToVariant(std::string_view text, std::string_view dataType, VARIANT* value);

}  // namespace platform::upnp
