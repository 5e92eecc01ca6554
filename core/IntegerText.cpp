/*
 * Converts field text to 32-bit integers with one digit loop for hexadecimal and one for signed
 * decimal; bad text gives an empty optional, which the throwing form turns into an error.
 */
#include "core/IntegerText.h"

#include "core/AppError.h"

namespace core {

std::optional<int32_t> TryParseInteger(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  if (i == text.size()) return std::nullopt;

  if (text[i] == '$') {
    ++i;
    if (i == text.size()) return std::nullopt;
    uint64_t value = 0;
    for (; i < text.size(); ++i) {
      const char c = text[i];
      int digit;
      if (c >= '0' && c <= '9')
        digit = c - '0';
      else if (c >= 'a' && c <= 'f')
        digit = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        digit = c - 'A' + 10;
      else
        return std::nullopt;
      value = value * 16 + static_cast<uint64_t>(digit);
      // Checking after every digit keeps the next multiplication by 16 far inside 64 bits, however
      // long the text, and still lets leading zeros through.
      if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<int32_t>(static_cast<uint32_t>(value));
  }

  bool negative = false;
  if (text[i] == '+' || text[i] == '-') {
    negative = text[i] == '-';
    ++i;
  }
  // Without this a lone sign would skip the loop and convert to 0.
  if (i == text.size()) return std::nullopt;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // The sign is applied after the loop, so 2147483648 must pass here for "-2147483648" to
    // convert; unsigned, it is refused by the range check below.
    if (value > 2147483648LL) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) return std::nullopt;
  return static_cast<int32_t>(value);
}

int32_t ParseInteger(std::string_view text) {
  if (auto value = TryParseInteger(text)) return *value;
  throw ConversionError(std::string(text));
}

std::string DecimalText(int64_t value) {
  return std::to_string(value);
}

int64_t DivideOrThrow(int64_t dividend, int64_t divisor) {
  if (divisor == 0) throw DivisionByZero();
  return dividend / divisor;
}

}  // namespace core
