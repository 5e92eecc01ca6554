#pragma once

// The real program on a private X server (Xvfb) beside the test sound server, driven as a user
// would with xdotool: finding windows by caption, clicks, keys, the sink's tone, the text of the
// program's error box, and the window manager's request to close a window.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QThread>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/SoundServer.h"
#include "tests/support/ToneAnalysis.h"
#include "tests/support/WavWriter.h"

namespace apptest {

using Clock = std::chrono::steady_clock;

inline constexpr double CaptureRate = 48000.0;

// The test sink's left volume as pactl reads it (0 to 65536); -1 when it cannot be read.
inline long SinkLeftVolume() {
  QProcess pactl;
  pactl.start("pactl", {"get-sink-volume", QString::fromStdString(testsupport::TestSinkName())});
  if (!pactl.waitForFinished(3000)) return -1;
  const QRegularExpression left("front-left:\\s*(\\d+)");
  const auto match = left.match(QString::fromUtf8(pactl.readAllStandardOutput()));
  return match.hasMatch() ? match.captured(1).toLong() : -1;
}

// A private X server on a display that Xvfb picks itself.
class XServer {
 public:
  XServer() {
    process_.setProgram("Xvfb");
    // -noreset: a program that starts right after the last one ended must find the server up,
    // not in the reset that follows its last client by default.
    process_.setArguments(
        {"-displayfd", "1", "-noreset", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"});
    process_.start();
    if (!process_.waitForStarted(5000)) return;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    QByteArray number;
    while (Clock::now() < deadline && !number.contains('\n')) {
      process_.waitForReadyRead(200);
      number += process_.readAllStandardOutput();
    }
    if (number.trimmed().isEmpty()) return;
    display_ = ":" + QString::fromLatin1(number.trimmed());
  }
  ~XServer() {
    if (process_.state() != QProcess::NotRunning) {
      process_.terminate();
      if (!process_.waitForFinished(5000)) process_.kill();
      process_.waitForFinished(2000);
    }
  }
  const QString& Display() const { return display_; }

 private:
  QProcess process_;
  QString display_;
};

class ProgramOnX : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(testsupport::TestSinkName().empty()) << testsupport::kNoTestSoundServer;
    ASSERT_FALSE(x_.Display().isEmpty())
        << "the display is missing: Xvfb, the private X server, did not start";
    environment_ = QProcessEnvironment::systemEnvironment();
    environment_.insert("DISPLAY", x_.Display());
    environment_.insert("QT_QPA_PLATFORM", "xcb");
  }

  void TearDown() override {
    if (program_.state() != QProcess::NotRunning) {
      program_.kill();
      program_.waitForFinished(5000);
    }
  }

  // Runs a tool to its end and gives its standard output; empty when it failed or took too long.
  QString Run(const QString& tool, const QStringList& arguments, int timeoutMs = 10000) {
    QProcess process;
    process.setProcessEnvironment(environment_);
    process.start(tool, arguments);
    if (!process.waitForFinished(timeoutMs)) {
      process.kill();
      process.waitForFinished(2000);
      lastFailure_ = tool + " took too long";
      return {};
    }
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
      lastFailure_ = tool + " failed: " + QString::fromLocal8Bit(process.readAllStandardError());
      return {};
    }
    return QString::fromLocal8Bit(process.readAllStandardOutput());
  }

  // The first visible window whose caption matches the pattern, once it is there. Searched
  // again and again: a search fails outright when a window goes away while it looks (the file
  // dialog closing, say).
  QString WaitForWindow(const QString& captionPattern) {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
      const QString found = Run("xdotool", {"search", "--onlyvisible", "--name", captionPattern});
      QString window = found.split('\n', Qt::SkipEmptyParts).value(0).trimmed();
      if (!window.isEmpty()) {
        QThread::msleep(400);  // mapped; let the first paint land
        return window;
      }
      QThread::msleep(100);
    }
    return {};
  }

  void ClickAt(const QString& window, int x, int y) {
    Run("xdotool", {"mousemove", "--window", window, QString::number(x), QString::number(y)});
    Run("xdotool", {"click", "1"});
  }

  // The frequency of what the sink plays, from the last second of a 1.5-second recording.
  double SinkFrequency(double* levelDb) {
    const std::vector<int16_t> recorded = testsupport::CaptureTestSink(1.5);
    const std::vector<float> left = testsupport::Channel(recorded, 0);
    if (left.size() < static_cast<std::size_t>(CaptureRate)) return 0.0;
    const std::vector<float> tail =
        testsupport::Slice(left, left.size() - static_cast<std::size_t>(CaptureRate),
                           static_cast<std::size_t>(CaptureRate));
    *levelDb = testsupport::RmsDbfs(tail);
    return testsupport::DominantFrequency(tail, CaptureRate);
  }

  // Asks the window to close, as a window manager does for the user.
  bool AskToClose(const QString& window) {
    xcb_connection_t* connection = xcb_connect(x_.Display().toLatin1().constData(), nullptr);
    if (xcb_connection_has_error(connection)) {
      xcb_disconnect(connection);
      return false;
    }
    auto atom = [connection](const char* name) {
      xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
          connection,
          xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
      const xcb_atom_t value = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
      free(reply);
      return value;
    };
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window.toUInt();
    message.type = atom("WM_PROTOCOLS");
    message.data.data32[0] = atom("WM_DELETE_WINDOW");
    message.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(connection, 0, message.window, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&message));
    // A round trip before leaving: the server drops requests of a client that has already gone.
    xcb_generic_error_t* error = nullptr;
    free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), &error));
    const bool sent = error == nullptr;
    free(error);
    xcb_disconnect(connection);
    return sent;
  }

  // The program's error boxes: windows captioned exactly "larkspin" (xdotool's search ignores
  // case, and the master window is "Larkspin").
  QStringList ErrorBoxes() {
    QStringList boxes;
    const QStringList found = Run("xdotool", {"search", "--onlyvisible", "--name", "^larkspin$"})
                                  .split('\n', Qt::SkipEmptyParts);
    for (const QString& window : found) {
      if (Run("xdotool", {"getwindowname", window}).trimmed() == "larkspin") boxes << window;
    }
    return boxes;
  }

  // The text of the program's error box, selected with the mouse as a user can and read from the
  // X selection; and how many such boxes are up.
  QString ErrorBoxText(int* boxes) {
    QStringList found;
    for (int i = 0; i < 100 && found.isEmpty(); ++i) {
      found = ErrorBoxes();
      if (found.isEmpty()) QThread::msleep(100);
    }
    *boxes = static_cast<int>(found.size());
    if (found.isEmpty()) return {};
    QThread::msleep(400);
    const QString box = found.first();
    const QStringList geometry = Run("xdotool", {"getwindowgeometry", "--shell", box}).split('\n');
    int width = 0;
    int height = 0;
    for (const QString& line : geometry) {
      if (line.startsWith("WIDTH=")) width = line.mid(6).toInt();
      if (line.startsWith("HEIGHT=")) height = line.mid(7).toInt();
    }
    // From the text's first letter, right of the icon, to past its end, above the OK button.
    Run("xdotool", {"mousemove", "--window", box, "62", "14", "mousedown", "1"});
    for (const auto& [x, y] : {std::pair{200, 30}, std::pair{width - 10, height - 45}}) {
      QThread::msleep(100);
      Run("xdotool", {"mousemove", "--window", box, QString::number(x), QString::number(y)});
    }
    QThread::msleep(100);
    Run("xdotool", {"mouseup", "1"});
    QThread::msleep(300);
    return Run("xclip", {"-o", "-selection", "primary", "-t", "UTF8_STRING"});
  }

  // What went wrong with the program and the last tool that failed, for a failure's message.
  std::string Diagnosis() {
    return "display " + x_.Display().toStdString() + "; " + lastFailure_.toStdString() +
           "; program state " + std::to_string(program_.state()) +
           ", its output: " + program_.readAll().toStdString();
  }

  XServer x_;
  QString lastFailure_;
  QProcessEnvironment environment_;
  QProcess program_;
};

}  // namespace apptest
