#pragma once

// A probe of how long the UI thread is kept busy, for measurements: with LARKSPIN_UI_PROBE set in
// the environment, a timer that should fire every 5 ms notes how late it comes (the longest time
// the event loop could not run), and each time the openings of windows settle a line goes to
// stderr with the time they took, the longest stall meanwhile, the windows open and the resident
// memory. Off (nothing made, nothing printed) without the variable.

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <memory>

namespace app {

class Larkspin;

class UiProbe : public QObject {
  Q_OBJECT
 public:
  // The probe when the environment asks for one, else none.
  static std::unique_ptr<UiProbe> FromEnvironment(Larkspin& shell);
  explicit UiProbe(Larkspin& shell);

 private:
  void Tick();
  void Settled();

  Larkspin& shell_;
  QTimer ticks_;
  QElapsedTimer sinceStart_;
  QElapsedTimer sinceTick_;
  qint64 lastSettledMs_ = 0;
  qint64 longestStallMs_ = 0;
};

}  // namespace app
