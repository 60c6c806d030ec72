/*
 * Converts action arguments between VARIANTs and text, with the UPnP data type deciding the route.
 * A type found in the integer table goes through a 64-bit number and a range check; another type
 * name is treated as plain text. Both public functions leave their output untouched when they
 * return false.
 */
#include "platform/upnp/action_values.h"

#include <cstdint>
#include <optional>

#include "platform/text.h"
#include "platform/upnp/url.h"

namespace platform::upnp {

namespace {

// The VARIANT type, inclusive range and width in bits that go with one integer data type.
struct IntegerType {
    VARTYPE vt;
    std::int64_t min;
    std::int64_t max;
    int bits;
};

// No value means "treat as text", not an error. The match is case-sensitive after trimming.
std::optional<IntegerType> IntegerTypeOf(std::string_view dataType) {
    dataType = TrimAsciiSpace(dataType);
    if (dataType == "ui1")
        return IntegerType{VT_UI1, 0, 0xFF, 8};
    if (dataType == "ui2")
        return IntegerType{VT_UI2, 0, 0xFFFF, 16};
    if (dataType == "ui4")
        return IntegerType{VT_UI4, 0, 0xFFFFFFFFll, 32};
    if (dataType == "i1")
        return IntegerType{VT_I1, -0x80, 0x7F, 8};
    if (dataType == "i2")
        return IntegerType{VT_I2, -0x8000, 0x7FFF, 16};
    if (dataType == "i4")
        return IntegerType{VT_I4, -0x80000000ll, 0x7FFFFFFF, 32};
    return std::nullopt;
}

// The number an integer VARIANT holds (the low bits of its type, sign-extended for signed types).
std::optional<std::int64_t> VariantNumber(const VARIANT& v) {
    switch (v.vt) {
        case VT_UI1:
            // The cast to the exact width drops higher bits; for the signed types below it also
            // restores the sign, so 0xFF held as VT_I1 reads as -1.
            return static_cast<std::int64_t>(static_cast<std::uint8_t>(v.intVal));
        case VT_UI2:
            return static_cast<std::int64_t>(static_cast<std::uint16_t>(v.intVal));
        case VT_UI4:
            return static_cast<std::int64_t>(static_cast<std::uint32_t>(v.intVal));
        case VT_I1:
            return static_cast<std::int64_t>(static_cast<std::int8_t>(v.intVal));
        case VT_I2:
            return static_cast<std::int64_t>(static_cast<std::int16_t>(v.intVal));
        case VT_I4:
            return static_cast<std::int64_t>(static_cast<std::int32_t>(v.intVal));
        case VT_BOOL:
            return v.intVal != 0 ? 1 : 0;
        default:
            return std::nullopt;
    }
}

// A decimal number with an optional sign, at most 18 digits (so it cannot overflow).
std::optional<std::int64_t> ParseDecimal(std::string_view text) {
    text = TrimAsciiSpace(text);
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // The sign is already removed, so a lone "-" fails here as empty and the limit counts digits,
    // leading zeros included.
    if (text.empty() || text.size() > 18) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

}  // namespace

bool ArgumentToText(const VARIANT& value, std::string_view dataType, std::string* text) {
    const std::optional<IntegerType> integer = IntegerTypeOf(dataType);
    std::optional<std::int64_t> number;
    if (value.vt == VT_BSTR) {
        if (!integer) {
            *text = Narrow(value.bstrVal);
            return true;
        }
        // The text is parsed and printed again, so " +07 " for ui2 is sent as "7".
        number = ParseDecimal(Narrow(value.bstrVal));
    } else {
        // The VARIANT's own type need not match the data type; its value has to fit. A VT_I4 of
        // 200 is accepted for ui1, while 300 and -1 are refused.
        number = VariantNumber(value);
    }
    // Without an integer data type there is no range to check, and the number is written as it is.
    if (!number || (integer && (*number < integer->min || *number > integer->max))) {
        return false;
    }
    *text = std::to_string(*number);
    return true;
}

bool TextToVariant(std::string_view text, std::string_view dataType, VARIANT* value) {
    const std::optional<IntegerType> integer = IntegerTypeOf(dataType);
    if (!integer) {
        *value = MakeBSTR(Widen(text));
        return true;
    }
    const std::optional<std::int64_t> number = ParseDecimal(text);
    if (!number || *number < integer->min || *number > integer->max) {
        return false;
    }
    // Filled in after the range check, so masking to the type's width loses nothing: -2 as i2 is
    // stored as 0xFFFE, which VariantNumber reads back as -2.
    VARIANT v;
    v.vt = integer->vt;
    // Signed values keep their two's complement bits in the type's width.
    v.intVal = static_cast<std::uint64_t>(*number) & ((std::uint64_t{1} << integer->bits) - 1);
    *value = std::move(v);
    return true;
}

}  // namespace platform::upnp
