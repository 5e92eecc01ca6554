// The edit field's change rules: every change raises the handler, code writes run it nested,
// equal writes raise nothing, the typing limit binds typing and pasting only, and a failing
// nested run is reported at once while its writer goes on.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QTest>
#include <optional>
#include <string>
#include <vector>

#include "core/AppError.h"
#include "tests/widgets/QtPrinters.h"
#include "widgets/EditField.h"
#include "widgets/ErrorBox.h"

namespace {

using widgets::EditField;

// Each test makes its own fields, while the fixture supplies the error collector and the record of
// handler runs.
class EditFieldTest : public ::testing::Test {
 protected:
  // Texts the field held each time its handler ran.
  void Record(EditField& field) {
    // The text is read when the handler runs, so an entry also proves that the new text was in
    // place by then. The field is held by reference and must live as long as its handler can run.
    field.OnChange = [this, &field] { seen.push_back(field.Text().toStdString()); };
  }

  widgets::ErrorCollector errors;
  std::vector<std::string> seen;
};

// The writes form a chain: a's handler writes b, whose handler writes c. Each SetText returns only
// after the handler it raised has ended, so the log is strictly nested and a already sees "c2"
// when it goes on.
TEST_F(EditFieldTest, NestedRunsFinishBeforeTheWriteReturns) {
  EditField a("a"), b("b"), c("c");
  std::vector<std::string> order;
  a.OnChange = [&] {
    order.push_back("a begins with " + a.TextUtf8());
    b.SetText("b2");
    order.push_back("a ends; b holds " + b.TextUtf8() + ", c holds " + c.TextUtf8());
  };
  b.OnChange = [&] {
    order.push_back("b begins with " + b.TextUtf8());
    c.SetText("c2");
    order.push_back("b ends");
  };
  c.OnChange = [&] { order.push_back("c runs with " + c.TextUtf8()); };

  a.SetText("a2");

  const std::vector<std::string> expected = {"a begins with a2", "b begins with b2",
                                             "c runs with c2", "b ends",
                                             "a ends; b holds b2, c holds c2"};
  EXPECT_EQ(order, expected);
  EXPECT_TRUE(errors.Texts().empty());
}

TEST_F(EditFieldTest, ValueInRangeCorrectsTheFieldThroughOneNestedRun) {
  // Each handler run notes the value it goes on with ("-" where it ends), innermost run first.
  const struct {
    const char* text;
    std::vector<std::string> runs;
    const char* finalText;
  } cases[] = {
      {"70000", {"65535", "65535"}, "65535"},  // nested run with the range's end, then the outer
      {"-5", {"0", "0"}, "0"},
      {"65535", {"65535"}, "65535"},
      {"0", {"0"}, "0"},
      {"$10", {"16"}, "$10"},  // converts in range: the text stays as typed
      {"12x", {"-"}, "12x"},   // does not convert: the handler ends, the text stays
      {"", {"-"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The starting "1" differs from every text in the table, the empty one included, so SetText is
    // a real change each time and raises the handler.
    EditField field("1");
    std::vector<std::string> runs;
    field.OnChange = [&] {
      // For "70000" this call writes "65535" into the field, which raises the handler again before
      // the call returns. The nested run finds a value in range and notes 65535, then the outer
      // run gets the same number and notes it too: two entries from one SetText.
      const std::optional<int32_t> value = field.ValueInRange(0, 65535);
      runs.push_back(value ? std::to_string(*value) : "-");
    };
    field.SetText(c.text);
    EXPECT_EQ(runs, c.runs);
    EXPECT_EQ(field.Text(), c.finalText);
  }
  EXPECT_TRUE(errors.Texts().empty());
}

// Six writes follow the first equal one, and four of them change the text. The repeated -42 and
// "7" leave no entry, while clearing counts as a change to the empty text.
TEST_F(EditFieldTest, EveryKindOfWriteRaisesOnceAndAnEqualWriteNothing) {
  EditField field("3200");
  Record(field);

  field.SetText("3200");
  EXPECT_TRUE(seen.empty()) << "writing the text the field holds raised the handler";

  field.SetText("100");
  field.SetNumber(-42);
  field.SetNumber(-42);
  field.setText("7");  // QLineEdit's own write takes the same path
  field.setText("7");
  field.clear();

  EXPECT_EQ(seen, (std::vector<std::string>{"100", "-42", "7", ""}));
}

TEST_F(EditFieldTest, EachKeystrokeRaisesTheHandlerOnce) {
  EditField field("");
  Record(field);

  QTest::keyClicks(&field, "12a");
  QTest::keyClick(&field, Qt::Key_Backspace);
  QTest::keyClick(&field, Qt::Key_Left);  // moves the cursor, changes nothing

  EXPECT_EQ(seen, (std::vector<std::string>{"1", "12", "12a", "12"}));
}

TEST_F(EditFieldTest, AClampWhileTypingLeavesTheCorrectedText) {
  EditField field("");
  int runs = 0;
  field.OnChange = [&] {
    ++runs;
    // The comparison must be strict: the nested run that this write raises reads 500, finds it not
    // above 500 and ends the recursion.
    if (auto value = field.TryValue(); value && *value > 500) field.SetText("500");
  };

  QTest::keyClicks(&field, "999");

  EXPECT_EQ(field.Text(), "500");
  EXPECT_EQ(runs, 4);  // "9", "99", "999" and the nested "500"
}

TEST_F(EditFieldTest, TheTypingLimitStopsTypingButNotCodeWrites) {
  EditField field("");
  field.SetTypingLimit(4);
  Record(field);

  // The limit of 4 refuses "5" and "6". A refused key leaves the text as it was, so it must not
  // raise the handler, hence four entries for six keys.
  QTest::keyClicks(&field, "123456");
  EXPECT_EQ(field.Text(), "1234");
  EXPECT_EQ(seen.size(), 4u) << "a refused keystroke raised the handler";

  field.SetText("12345678");
  EXPECT_EQ(field.Text(), "12345678") << "a code write was cut";

  // Over the limit already: typing adds nothing, deleting still works.
  seen.clear();
  // Puts the cursor behind the last character without selecting anything, so that Backspace
  // removes just the "8".
  field.end(false);
  QTest::keyClick(&field, Qt::Key_9);
  EXPECT_EQ(field.Text(), "12345678");
  QTest::keyClick(&field, Qt::Key_Backspace);
  EXPECT_EQ(field.Text(), "1234567");
  EXPECT_EQ(seen, (std::vector<std::string>{"1234567"}));
}

// The limit is measured against the text that remains once the selection is gone. With all of
// "3200" selected nothing remains, so "7" fits although the field was full.
TEST_F(EditFieldTest, TypingOverASelectionCountsOnlyWhatStays) {
  EditField field("3200");
  field.SetTypingLimit(4);
  field.selectAll();
  QTest::keyClick(&field, Qt::Key_7);
  EXPECT_EQ(field.Text(), "7");

  field.SetText("3200");
  field.setSelection(1, 2);  // "20" selected: two characters may replace it, not three
  // "a" replaces the selected "20" and gives "3a0", "b" makes it "3ab0", and "c" is refused
  // because four characters are now in the field.
  QTest::keyClicks(&field, "abc");
  EXPECT_EQ(field.Text(), "3ab0");
}

// What fits is the limit less the characters already there: "12" under a limit of 4 leaves room
// for two, so "98765" is cut to "98". A full field takes nothing, and a limit of 0 means no limit.
TEST_F(EditFieldTest, PastingIsCutToTheTypingLimit) {
  const struct {
    const char* start;
    int limit;
    const char* clipboard;
    const char* expected;
  } cases[] = {
      {"", 4, "98765", "9876"},
      {"12", 4, "98765", "1298"},
      {"1234", 4, "5", "1234"},
      {"12", 0, "98765", "1298765"},  // no limit
  };
  for (const auto& c : cases) {
    EditField field(c.start);
    field.SetTypingLimit(c.limit);
    field.end(false);
    QApplication::clipboard()->setText(c.clipboard);
    QTest::keyClick(&field, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(field.Text(), c.expected) << "'" << c.start << "' + '" << c.clipboard << "'";
  }
}

// An input method commits its text in one event without key presses, so the limit has to hold on
// this path too. The cut commit is a single change and raises the handler once, with the text
// already cut.
TEST_F(EditFieldTest, TextFromAnInputMethodIsCutToTheTypingLimit) {
  EditField field("12");
  field.SetTypingLimit(4);
  Record(field);
  field.end(false);
  QInputMethodEvent commit;
  commit.setCommitString("98765");
  QApplication::sendEvent(&field, &commit);
  EXPECT_EQ(field.Text(), "1298");
  EXPECT_EQ(seen, std::vector<std::string>{"1298"});
}

TEST_F(EditFieldTest, TheContextMenuPasteIsCutToTheTypingLimitToo) {
  EditField field("12");
  field.SetTypingLimit(4);
  field.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&field));
  field.end(false);
  QApplication::clipboard()->setText("98765");
  QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(5, 5), field.mapToGlobal(QPoint(5, 5)));
  QApplication::sendEvent(&field, &event);
  auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
  ASSERT_NE(menu, nullptr);
  QAction* paste = nullptr;
  for (QAction* action : menu->actions()) {
    // Menu texts may hold an ampersand for the mnemonic and the shortcut after the name, so the
    // ampersand is removed and only the beginning is compared.
    if (action->text().remove('&').startsWith("Paste")) paste = action;
  }
  ASSERT_NE(paste, nullptr);
  paste->trigger();
  menu->close();
  EXPECT_EQ(field.Text(), "1298");
}

// The exception from inner's handler ends that run only. inner.SetText reports it and returns
// normally, so outer's handler carries on, and inner keeps the "1" that was written.
TEST_F(EditFieldTest, AFailingNestedRunIsShownAtOnceAndTheWriterGoesOn) {
  EditField outer("0"), inner("0");
  std::vector<std::string> order;
  std::size_t errorsSeenAfterWrite = 0;
  inner.OnChange = [&] {
    order.push_back("inner");
    throw core::AppError("Inner failed");
  };
  outer.OnChange = [&] {
    order.push_back("outer begins");
    inner.SetText("1");
    // Counted right after the write, inside the outer run. Errors held back until the outermost
    // handler ended would give 0 here.
    errorsSeenAfterWrite = errors.Texts().size();
    order.push_back("outer goes on");
    inner.Value();  // converts: no error
    outer.Value();
  };

  outer.SetText("5");

  EXPECT_EQ(order, (std::vector<std::string>{"outer begins", "inner", "outer goes on"}));
  EXPECT_EQ(errorsSeenAfterWrite, 1u) << "the nested error was not shown before the write returned";
  EXPECT_EQ(errors.Texts(), (std::vector<QString>{"Inner failed."}));
  EXPECT_EQ(inner.Text(), "1");
}

TEST_F(EditFieldTest, AFailingHandlerEndsWhereItFailsAndShowsItsError) {
  EditField field("0"), other("NONE");
  bool reachedAfterFailure = false;
  field.OnChange = [&] {
    // The exception leaves the handler at this point and is reported when the run ends. The
    // message quotes "NONE", the text that failed, and not the text of the field being typed into.
    other.Value();  // another field's text that does not convert
    reachedAfterFailure = true;
  };

  QTest::keyClick(&field, Qt::Key_1);

  EXPECT_FALSE(reachedAfterFailure);
  EXPECT_EQ(field.Text(), "01");  // the text stays as typed
  EXPECT_EQ(errors.Texts(), (std::vector<QString>{"'NONE' is not a valid integer value."}));
}

// Leading spaces and a "$" for hexadecimal are accepted, so "  $FF" is 255, but a trailing space
// is not. For text that does not convert, TryValue gives an empty optional and Value throws;
// called outside a handler, the exception reaches the caller.
TEST_F(EditFieldTest, ValueUsesTheSharedConversion) {
  EditField field("  $FF");
  EXPECT_EQ(field.TryValue(), 255);
  EXPECT_EQ(field.Value(), 255);
  field.SetText("12 ");
  EXPECT_FALSE(field.TryValue().has_value());
  EXPECT_THROW(field.Value(), core::ConversionError);
}

}  // namespace
