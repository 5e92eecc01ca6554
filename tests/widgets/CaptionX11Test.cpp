// Window captions as a window manager reads them: both title properties (WM_NAME and
// _NET_WM_NAME) of real windows on a private X server (Xvfb), with the application's display
// name set as the program sets it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "widgets/ErrorBox.h"
#include "widgets/Form.h"

namespace {

struct TitleProperties {
  QString wmName;
  QString netWmName;
};

xcb_atom_t Atom(xcb_connection_t* connection, const char* name) {
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name),
      nullptr);
  const xcb_atom_t atom = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return atom;
}

// A text property as the window manager decodes it: STRING is Latin-1, UTF8_STRING is UTF-8;
// any other type is shown as "<type N>".
QString TextProperty(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property) {
  const xcb_atom_t utf8 = Atom(connection, "UTF8_STRING");
  xcb_get_property_reply_t* reply = xcb_get_property_reply(
      connection,
      xcb_get_property(connection, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096),
      nullptr);
  if (reply == nullptr) return QStringLiteral("<none>");
  const auto* data = static_cast<const char*>(xcb_get_property_value(reply));
  const int length = xcb_get_property_value_length(reply);
  QString text;
  if (reply->type == XCB_ATOM_STRING) {
    text = QString::fromLatin1(data, length);
  } else if (reply->type == utf8) {
    text = QString::fromUtf8(data, length);
  } else {
    text = QStringLiteral("<type %1>").arg(reply->type);
  }
  std::free(reply);
  return text;
}

// Read over a connection of the test's own, as another client sees them.
TitleProperties ReadTitles(QWidget* window) {
  TitleProperties titles;
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(connection)) {
    xcb_disconnect(connection);
    ADD_FAILURE() << "cannot connect to the X server";
    return titles;
  }
  const auto id = static_cast<xcb_window_t>(window->winId());
  titles.wmName = TextProperty(connection, id, XCB_ATOM_WM_NAME);
  titles.netWmName = TextProperty(connection, id, Atom(connection, "_NET_WM_NAME"));
  xcb_disconnect(connection);
  return titles;
}

// Lets Qt's own requests reach the server before the properties are read.
void Settle() {
  QTest::qWait(100);
  QApplication::sync();
}

TEST(CaptionX11, FormsAreCaptionedExactlyInBothTitleProperties) {
  const char* captions[] = {"Larkspin", "sine.wav",       "drum[*].wav",           "a [*][*] b.wav",
                            "x [*",     "Dr\u00f6hn.wav", "\u30c9\u30e9\u30e0.wav"};
  for (const char* caption : captions) {
    const QString expected = QString::fromUtf8(caption);
    SCOPED_TRACE(caption);
    widgets::Form form(expected, 200, 100);
    form.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
    Settle();
    const TitleProperties titles = ReadTitles(&form);
    EXPECT_EQ(titles.wmName.toStdString(), expected.toStdString());
    EXPECT_EQ(titles.netWmName.toStdString(), expected.toStdString());
  }
}

// A module window takes a new caption with every file it loads.
TEST(CaptionX11, ACaptionChangedWhileShownIsExactToo) {
  widgets::Form form(QStringLiteral("sine.wav"), 200, 100);
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  for (const char* caption : {"drum[*].wav", "hat.wav", "[*]"}) {
    SCOPED_TRACE(caption);
    form.setWindowTitle(QString::fromUtf8(caption));
    Settle();
    const TitleProperties titles = ReadTitles(&form);
    EXPECT_EQ(titles.wmName.toStdString(), caption);
    EXPECT_EQ(titles.netWmName.toStdString(), caption);
  }
}

TEST(CaptionX11, TheErrorBoxIsCaptionedWithTheProgramsNameAlone) {
  TitleProperties titles;
  bool seen = false;
  QTimer::singleShot(300, [&] {
    QWidget* box = QApplication::activeModalWidget();
    if (box == nullptr) return;
    QApplication::sync();
    titles = ReadTitles(box);
    seen = true;
    box->close();
  });
  QTimer::singleShot(5000, [] {
    if (QWidget* box = QApplication::activeModalWidget()) box->close();
  });
  widgets::ShowError(QStringLiteral("Cannot open file x"));
  ASSERT_TRUE(seen) << "no error box came up";
  const std::string expected = widgets::ErrorBoxCaption().toStdString();
  EXPECT_EQ(expected, "caption_x11_test");
  EXPECT_EQ(titles.wmName.toStdString(), expected);
  EXPECT_EQ(titles.netWmName.toStdString(), expected);
}

// A private X server on a display it picks itself; its number is read from -displayfd.
pid_t StartXvfb(std::string* display) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) < 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 3);
    execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "800x600x24", "-nolisten", "tcp",
           static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string number;
  pollfd readable{fds[0], POLLIN, 0};
  while (number.find('\n') == std::string::npos && poll(&readable, 1, 10000) > 0) {
    char buffer[16];
    const ssize_t got = read(fds[0], buffer, sizeof buffer);
    if (got <= 0) break;
    number.append(buffer, static_cast<std::size_t>(got));
  }
  close(fds[0]);
  if (pid < 0 || number.find('\n') == std::string::npos) return -1;
  *display = ":" + number.substr(0, number.find('\n'));
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  std::string display;
  const pid_t xvfb = StartXvfb(&display);
  if (xvfb < 0) {
    std::fprintf(stderr, "FAILED: this test needs an X server: Xvfb could not be started\n");
    return 1;
  }
  setenv("DISPLAY", display.c_str(), 1);
  setenv("QT_QPA_PLATFORM", "xcb", 1);
  int status = 0;
  {
    QApplication app(argc, argv);
    // As the program sets them.
    QApplication::setApplicationName(QStringLiteral("larkspin"));
    QApplication::setApplicationDisplayName(QStringLiteral("Larkspin"));
    ::testing::InitGoogleTest(&argc, argv);
    status = RUN_ALL_TESTS();
  }
  kill(xvfb, SIGTERM);
  waitpid(xvfb, nullptr, 0);
  return status;
}
