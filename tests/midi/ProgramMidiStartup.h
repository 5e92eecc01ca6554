#pragma once

// The real program started as a user starts it (headless: Qt's offscreen platform), with a
// configuration folder of its own, for what its start-up says and opens.
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <string>

#include "tests/support/WavWriter.h"

namespace miditest {

class RunningProgram {
 public:
  // `configHome`: the folder its configuration folder is in; empty: a fresh one.
  explicit RunningProgram(const std::string& configHome = {}) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("XDG_CONFIG_HOME",
                       QString::fromStdString(configHome.empty() ? config_.Path() : configHome));
    process_.setProcessEnvironment(environment);
    process_.start(LARKSPIN_PROGRAM, {});
  }
  ~RunningProgram() {
    process_.terminate();
    if (!process_.waitForFinished(5000)) {
      process_.kill();
      process_.waitForFinished(5000);
    }
  }
  bool Started() { return process_.waitForStarted(5000); }
  bool Running() const { return process_.state() == QProcess::Running; }
  // What it wrote on stderr so far.
  QString Errors() {
    errors_ += QString::fromLocal8Bit(process_.readAllStandardError());
    return errors_;
  }

 private:
  testsupport::TempDir config_;
  QProcess process_;
  QString errors_;
};

}  // namespace miditest
