// The one integer conversion of field texts, its error text, decimal output and division.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "core/AppError.h"
#include "core/IntegerText.h"

namespace {

// One row of the table below: a text that must convert and the 32-bit value it must give.
struct Accepted {
  const char* text;
  int32_t value;
};

class AcceptedText : public ::testing::TestWithParam<Accepted> {};

// Runs each row through both entry points, so the optional-returning form and the throwing form
// cannot drift apart on what they accept.
TEST_P(AcceptedText, ConvertsToItsValue) {
  const auto& [text, value] = GetParam();
  const std::optional<int32_t> parsed = core::TryParseInteger(text);
  // A fatal check, because the next line dereferences the optional, which is undefined when it is
  // empty.
  ASSERT_TRUE(parsed.has_value()) << "'" << text << "'";
  EXPECT_EQ(*parsed, value) << "'" << text << "'";
  EXPECT_EQ(core::ParseInteger(text), value) << "'" << text << "'";
}

// Leading spaces, one sign and leading zeros are allowed. The limit is on the value, not the
// length: "00000000002147483647" has 20 digits and still gives INT32_MAX.
INSTANTIATE_TEST_SUITE_P(
    Forms, AcceptedText,
    ::testing::Values(
        Accepted{"0", 0}, Accepted{"5", 5}, Accepted{"+5", 5}, Accepted{"-5", -5},
        Accepted{"-0", 0}, Accepted{"+0", 0}, Accepted{"007", 7}, Accepted{"-007", -7},
        Accepted{"65535", 65535}, Accepted{"   42", 42}, Accepted{" -42", -42},
        Accepted{"  +42", 42}, Accepted{"2147483647", INT32_MAX},
        Accepted{"-2147483648", INT32_MIN}, Accepted{"+2147483647", INT32_MAX},
        Accepted{"00000000002147483647", INT32_MAX}, Accepted{"-00000000002147483648", INT32_MIN},
        // Hexadecimal: 32 bits read as two's complement, digits in either case.
        Accepted{"$0", 0}, Accepted{"$1F", 31}, Accepted{"$1f", 31}, Accepted{"$aBcD", 0xABCD},
        Accepted{"$FFFFFFFF", -1}, Accepted{"$ffffffff", -1}, Accepted{"$80000000", INT32_MIN},
        Accepted{"$7FFFFFFF", INT32_MAX}, Accepted{"$000000000FF", 255}, Accepted{"  $10", 16}));

class RefusedText : public ::testing::TestWithParam<const char*> {};

// The error must quote the text exactly as given, blanks and control characters included, so a
// refused " 5 " keeps both spaces between the quotes.
TEST_P(RefusedText, DoesNotConvertAndNamesItselfInTheError) {
  const std::string text = GetParam();
  EXPECT_FALSE(core::TryParseInteger(text).has_value()) << "'" << text << "'";
  try {
    core::ParseInteger(text);
    // Reached when nothing was thrown; without it a text that wrongly converts would pass this
    // half of the test.
    ADD_FAILURE() << "'" << text << "' converted";
  } catch (const core::ConversionError& error) {
    EXPECT_EQ(std::string(error.what()), "'" + text + "' is not a valid integer value");
  }
}

// Near misses of the accepted forms: a tab or newline is not a leading space, nothing may follow
// the digits, and a sign does not combine with "$". Zeros do not hide an overflow:
// "$00000000100000000" is 2^32, one past the largest 32-bit pattern.
INSTANTIATE_TEST_SUITE_P(Forms, RefusedText,
                         ::testing::Values("", " ", "   ", "\t", "\t5", "5\t", "5 ", " 5 ", "- 5",
                                           "+ 5", "+", "-", "$", " $", "-$5", "+$5", "$-5", "$ 5",
                                           "5$", "$G", "$1G", "0x10", "5a", "a5", "1.0", "1e3",
                                           "1,000", "--5", "+-5", "-+5", "NONE", "\n5", "5\n",
                                           "\xEF\xBC\x95",  // a full-width five
                                           "2147483648", "-2147483649", "+2147483648",
                                           "99999999999999999999", "-99999999999999999999",
                                           "$100000000", "$FFFFFFFFF", "$00000000100000000"));

// Catches by the base class, so a handler for AppError alone still gets the full message.
TEST(IntegerText, ConversionErrorIsAnAppErrorWithTheTextQuoted) {
  try {
    core::ParseInteger("12x");
    FAIL() << "converted";
  } catch (const core::AppError& error) {
    EXPECT_STREQ(error.what(), "'12x' is not a valid integer value");
  }
}

// The values are 64-bit: 4294967296 is 2^32, which would come out as "0" if cut to 32 bits.
TEST(IntegerText, DecimalTextIsPlainWithMinusSign) {
  const struct {
    int64_t value;
    const char* text;
  } cases[] = {{0, "0"},
               {7, "7"},
               {-7, "-7"},
               {65535, "65535"},
               {-32768, "-32768"},
               {INT32_MAX, "2147483647"},
               {INT32_MIN, "-2147483648"},
               {4294967296LL, "4294967296"}};
  for (const auto& c : cases) {
    EXPECT_EQ(core::DecimalText(c.value), c.text);
    // What is written converts back, within the 32-bit range.
    if (c.value >= INT32_MIN && c.value <= INT32_MAX) {
      EXPECT_EQ(core::ParseInteger(core::DecimalText(c.value)), c.value);
    }
  }
}

// The sign cases tell truncation from flooring: -7 / 2 is -3.5, which gives -3 here and would give
// -4 if rounded down.
TEST(IntegerText, DivisionTruncatesTowardZero) {
  const struct {
    int64_t dividend, divisor, quotient;
  } cases[] = {{7, 2, 3},
               {-7, 2, -3},
               {7, -2, -3},
               {-7, -2, 3},
               {0, 5, 0},
               {1, 2, 0},
               {-1, 2, 0},
               {4410000, 44100, 100},
               {INT64_MAX, 1, INT64_MAX}};
  for (const auto& c : cases) {
    EXPECT_EQ(core::DivideOrThrow(c.dividend, c.divisor), c.quotient)
        << c.dividend << " / " << c.divisor;
  }
}

// A zero dividend is included, so 0 / 0 raises the error too instead of giving 0.
TEST(IntegerText, DivisionByZeroRaisesItsError) {
  for (const int64_t dividend : {int64_t{0}, int64_t{1}, int64_t{-5}}) {
    try {
      core::DivideOrThrow(dividend, 0);
      ADD_FAILURE() << dividend << " / 0 returned";
    } catch (const core::DivisionByZero& error) {
      EXPECT_STREQ(error.what(), "Division by zero");
    }
  }
}

}  // namespace
