#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <memory>

class QSocketNotifier;

namespace app {

class SetSession;

// The program as a client of a session manager speaking the NSM API 1.1 over OSC (UDP). Made
// before the sound output opens, it announces the program to the server; once attached to the
// set it answers the server's open and save with the set inside the session's folder (the samples
// linked or copied in), reports when the set becomes dirty or clean, and takes Ctrl+S as a save
// into the session. Messages are read on the UI thread when the socket has data.
class NsmClient : public QObject {
  Q_OBJECT
 public:
  // Codes of the API's /error replies that the client sends.
  static constexpr int ErrGeneral = -1;
  static constexpr int ErrBadProject = -9;
  static constexpr int ErrCreateFailed = -10;

  // The client of the server at NSM_URL, or null when it is not set (no session manager). On a
  // URL or socket that cannot be used, says so on stderr and gives null: the program runs alone.
  static std::unique_ptr<NsmClient> FromEnvironment(const QString& executableName);

  NsmClient(const QString& serverUrl, const QString& executableName);
  ~NsmClient() override;
  NsmClient(const NsmClient&) = delete;
  NsmClient& operator=(const NsmClient&) = delete;

  bool IsUsable() const { return server_ != nullptr && address_ != nullptr; }
  // Sends /nsm/server/announce with the program's name, capabilities and process id.
  void Announce();
  // From now on the server's open and save act on this set; its own save-as and open are off.
  void Attach(SetSession& sets);

  // The folder the server gave in its last open; empty before it.
  const QString& SessionFolder() const { return folder_; }
  // The set file inside it.
  QString SetFilePath() const;

  // The name and capabilities the program announces.
  static const char* const ApplicationName;
  static const char* const Capabilities;

 private:
  friend struct NsmMessages;  // liblo's handlers, which call the steps below
  void ReadMessages();
  void AnnounceAnswered(const QString& serverName);
  void AnnounceRefused(const QString& message);
  void Open(const QString& path);
  void Save();
  void SaveIntoSession();  // raises with the reason
  void SendReply(const char* method, const QString& message);
  void SendError(const char* method, int code, const QString& message);
  void ReportDirtiness(bool force);

  void* server_ = nullptr;   // lo_server
  void* address_ = nullptr;  // lo_address of the session manager
  QString executableName_;
  QSocketNotifier* notifier_ = nullptr;
  SetSession* sets_ = nullptr;
  QString folder_;
  static constexpr int kDirtinessPollMs = 250;
  QTimer dirtinessTimer_;
  int reportedDirty_ = -1;  // -1 before the first report
};

}  // namespace app
