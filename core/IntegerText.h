#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace core {

// The one integer conversion of field texts. Accepted: any number of leading spaces (the space
// character only), then either an optional '+' or '-' and one or more decimal digits whose value
// lies in the signed 32-bit range, or '$' and one or more hexadecimal digits whose value fits in
// 32 bits, read as two's complement ($FFFFFFFF is -1). Nothing may follow the last digit.
std::optional<int32_t> TryParseInteger(std::string_view text);

// As TryParseInteger, but a text that does not convert raises ConversionError naming the text.
int32_t ParseInteger(std::string_view text);

// Plain decimal text, with a leading '-' when negative.
std::string DecimalText(int64_t value);

// Integer division that truncates toward zero; a zero divisor raises DivisionByZero.
int64_t DivideOrThrow(int64_t dividend, int64_t divisor);

}  // namespace core
