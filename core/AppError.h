#pragma once

#include <stdexcept>
#include <string>

namespace core {

// An error that ends the handler that raised it and is shown to the user in the error box.
// The text is the user-facing message, without the trailing full stop the box adds.
class AppError : public std::runtime_error {
 public:
  explicit AppError(const std::string& text) : std::runtime_error(text) {}
};

// "'%s' is not a valid integer value": a field's text that does not convert.
class ConversionError : public AppError {
 public:
  explicit ConversionError(const std::string& text)
      : AppError("'" + text + "' is not a valid integer value") {}
};

// "Division by zero": integer arithmetic on a zero divisor.
class DivisionByZero : public AppError {
 public:
  DivisionByZero() : AppError("Division by zero") {}
};

}  // namespace core
