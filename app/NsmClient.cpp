/*
 * Connects the program to a session manager over OSC messages sent and received with liblo.
 * FromEnvironment makes the client when NSM_URL is set, Announce introduces it to the server, and
 * Attach hands it the set session that opening and saving act on. Incoming messages wake a socket
 * notifier, pass through the static handlers of NsmMessages and end in Open or Save, which send
 * back a reply or an error. The session folder is shared state: while it is empty, saving is
 * refused and no dirtiness is reported.
 */
#include "app/NsmClient.h"

#include <lo/lo.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QMetaObject>
#include <QSocketNotifier>
#include <algorithm>
#include <cstdio>

#include "app/SetSession.h"
#include "core/AppError.h"
#include "widgets/ErrorBox.h"

namespace app {

const char* const NsmClient::ApplicationName = "Larkspin";
// "dirty" is backed by ReportDirtiness, "switch" by Open, which can move a running program from
// one session folder to another.
const char* const NsmClient::Capabilities = ":dirty:switch:";

namespace {

constexpr int ApiMajor = 1;
constexpr int ApiMinor = 1;
const QString SetFileName = QStringLiteral("larkspin") + SetFileSuffix;

// "At once": the OSC time tag that liblo's LO_TT_IMMEDIATE spells as a C compound literal.
lo_timetag ImmediateTime() {
  return lo_timetag{0U, 1U};
}

lo_server Server(void* server) {
  return static_cast<lo_server>(server);
}
lo_address Address(void* address) {
  return static_cast<lo_address>(address);
}

void ReportLoError(int number, const char* message, const char* where) {
  std::fprintf(stderr, "larkspin: session manager connection: %s (%d) %s\n",
               message != nullptr ? message : "", number, where != nullptr ? where : "");
}

}  // namespace

// liblo's method handlers: each takes its arguments (types checked by liblo) to the client.
struct NsmMessages {
  // `data` is the `this` pointer given to lo_server_add_method. The handlers return 0, which tells
  // liblo that the message is dealt with and no further method need be tried.
  static NsmClient& Client(void* data) { return *static_cast<NsmClient*>(data); }

  static int Open(const char*, const char*, lo_arg** argv, int, lo_message, void* data) {
    Client(data).Open(QString::fromUtf8(&argv[0]->s));
    return 0;
  }
  static int Save(const char*, const char*, lo_arg**, int, lo_message, void* data) {
    Client(data).Save();
    return 0;
  }
  // Registered without a type string, so the argument count and types are checked here before argv
  // is read. Replies to anything but the announcement are ignored.
  static int Reply(const char*, const char* types, lo_arg** argv, int argc, lo_message,
                   void* data) {
    // Any types may come: only texts are read as texts.
    if (argc >= 3 && QByteArray(types).startsWith("sss") &&
        QByteArray(&argv[0]->s) == "/nsm/server/announce") {
      Client(data).AnnounceAnswered(QString::fromUtf8(&argv[2]->s));
    }
    return 0;
  }
  // Registered for "sis", so argv[0] and argv[2] are sure to be texts; the code between them is
  // not passed on.
  static int Error(const char*, const char*, lo_arg** argv, int, lo_message, void* data) {
    if (QByteArray(&argv[0]->s) == "/nsm/server/announce") {
      Client(data).AnnounceRefused(QString::fromUtf8(&argv[2]->s));
    }
    return 0;
  }
};

// Null means that the program runs alone: the variable is unset or empty, or the client could not
// be set up.
std::unique_ptr<NsmClient> NsmClient::FromEnvironment(const QString& executableName) {
  const QByteArray url = qgetenv("NSM_URL");
  if (url.isEmpty()) return nullptr;
  auto client = std::make_unique<NsmClient>(QString::fromUtf8(url), executableName);
  if (!client->IsUsable()) {
    std::fprintf(stderr, "larkspin: cannot reach the session manager at %s; running alone\n",
                 url.constData());
    return nullptr;
  }
  return client;
}

// An early return leaves server_ null, and the destructor copes with either handle missing. The
// server is made with the address's own protocol, because messages are also sent from its socket.
NsmClient::NsmClient(const QString& serverUrl, const QString& executableName)
    : executableName_(executableName) {
  address_ = lo_address_new_from_url(serverUrl.toUtf8().constData());
  if (address_ == nullptr) return;
  server_ =
      lo_server_new_with_proto(nullptr, lo_address_get_protocol(Address(address_)), &ReportLoError);
  if (server_ == nullptr) return;
  lo_server_add_method(Server(server_), "/nsm/client/open", "sss", &NsmMessages::Open, this);
  lo_server_add_method(Server(server_), "/nsm/client/save", "", &NsmMessages::Save, this);
  lo_server_add_method(Server(server_), "/reply", nullptr, &NsmMessages::Reply, this);
  lo_server_add_method(Server(server_), "/error", "sis", &NsmMessages::Error, this);
  notifier_ =
      new QSocketNotifier(lo_server_get_socket_fd(Server(server_)), QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] { ReadMessages(); });
  // Only the interval is set here; polling starts in Attach, once there is a set session to ask.
  dirtinessTimer_.setInterval(kDirtinessPollMs);
  connect(&dirtinessTimer_, &QTimer::timeout, this, [this] { ReportDirtiness(false); });
}

NsmClient::~NsmClient() {
  // Deleted by hand because it watches the server's socket: left to QObject's child clean-up, it
  // would go only after lo_server_free had closed that descriptor.
  delete notifier_;
  if (server_ != nullptr) lo_server_free(Server(server_));
  if (address_ != nullptr) lo_address_free(Address(address_));
}

void NsmClient::Announce() {
  // Sent from the server's own socket, so that the answer comes back to where ReadMessages
  // listens.
  lo_send_from(Address(address_), Server(server_), ImmediateTime(), "/nsm/server/announce",
               "sssiii", ApplicationName, Capabilities, executableName_.toUtf8().constData(),
               ApiMajor, ApiMinor, static_cast<int>(::getpid()));
}

// Keeps a plain pointer and takes no ownership, so `sets` must outlive the polls and messages that
// use it.
void NsmClient::Attach(SetSession& sets) {
  sets_ = &sets;
  // Ctrl+S saves into the session; a fault is shown to the user.
  sets.SetManaged([this] {
    if (folder_.isEmpty()) throw core::AppError("The session manager has not opened a session yet");
    SaveIntoSession();
  });
  dirtinessTimer_.start();
}

QString NsmClient::SetFilePath() const {
  return folder_.isEmpty() ? QString() : QDir(folder_).filePath(SetFileName);
}

void NsmClient::ReadMessages() {
  // Every message that has arrived; each handler runs here, on the UI thread.
  while (lo_server_recv_noblock(Server(server_), 0) > 0) {
  }
}

void NsmClient::AnnounceAnswered(const QString& serverName) {
  std::fprintf(stderr, "larkspin: under the session manager %s\n", serverName.toUtf8().constData());
}

void NsmClient::AnnounceRefused(const QString& message) {
  std::fprintf(stderr, "larkspin: the session manager refused the program: %s\n",
               message.toUtf8().constData());
}

void NsmClient::Open(const QString& path) {
  if (sets_ == nullptr) {
    SendError("/nsm/client/open", ErrGeneral, QStringLiteral("the program is still starting"));
    return;
  }
  // The session's files live in a folder of the program's own at the given path.
  if (!QDir().mkpath(path)) {
    SendError("/nsm/client/open", ErrCreateFailed,
              QStringLiteral("cannot make the session folder %1").arg(path));
    return;
  }
  // folder_ changes before the set is opened because SetFilePath derives from it. If opening
  // throws, the old folder is put back, so later saves still go to the previous session.
  const QString previousFolder = folder_;
  folder_ = QDir(path).absolutePath();
  // The server hears its answer once the set has opened; the box that names missing samples
  // waits for the user after it.
  auto opened = [this](const SetFailures& failures) {
    SendReply("/nsm/client/open", QStringLiteral("Opened"));
    ReportDirtiness(true);
    if (!failures.text.isEmpty()) {
      QMetaObject::invokeMethod(
          this, [failures] { widgets::ShowError(failures.text, failures.details); },
          Qt::QueuedConnection);
    }
  };
  try {
    if (QFileInfo::exists(SetFilePath())) {
      sets_->OpenSet(SetFilePath(), opened);
    } else {
      // A folder without a set file is a new session: there is nothing to load, so the answer goes
      // out at once with no failures.
      sets_->StartEmptySet(SetFilePath());
      opened({});
    }
  } catch (const std::exception& error) {
    folder_ = previousFolder;
    SendError("/nsm/client/open", ErrBadProject, QString::fromStdString(error.what()));
    return;
  }
}

void NsmClient::Save() {
  if (sets_ == nullptr || folder_.isEmpty()) {
    SendError("/nsm/client/save", ErrGeneral, QStringLiteral("no session is open"));
    return;
  }
  // Exceptions stop here and become the error answer, since the caller is liblo's C code. The
  // reply is sent only after the save has succeeded.
  try {
    SaveIntoSession();
  } catch (const std::exception& error) {
    SendError("/nsm/client/save", ErrGeneral, QString::fromStdString(error.what()));
    return;
  }
  SendReply("/nsm/client/save", QStringLiteral("Saved"));
}

// Shared by the server's request and Ctrl+S; a failure is thrown to the caller, and the state is
// then not reported.
void NsmClient::SaveIntoSession() {
  sets_->SaveSetTo(SetFilePath(), folder_);
  ReportDirtiness(true);
}

void NsmClient::SendReply(const char* method, const QString& message) {
  lo_send_from(Address(address_), Server(server_), ImmediateTime(), "/reply", "ss", method,
               message.toUtf8().constData());
}

void NsmClient::SendError(const char* method, int code, const QString& message) {
  lo_send_from(Address(address_), Server(server_), ImmediateTime(), "/error", "sis", method, code,
               message.toUtf8().constData());
}

// With `force` the state is sent even when unchanged, as after an open or save; the timer's polls
// send only changes. The next interval is twenty times the length of the check, with
// kDirtinessPollMs as its floor: a check of 100 ms asks for 2000 ms.
void NsmClient::ReportDirtiness(bool force) {
  if (sets_ == nullptr || folder_.isEmpty()) return;
  QElapsedTimer took;
  took.start();
  const int dirty = sets_->IsDirty() ? 1 : 0;
  // The check compares every window with the set as saved, so its cost grows with the set: the
  // polls come no more often than keeps them within a twentieth of the UI thread's time.
  dirtinessTimer_.setInterval(
      std::max<int>(kDirtinessPollMs, static_cast<int>(took.elapsed()) * 20));
  if (!force && dirty == reportedDirty_) return;
  reportedDirty_ = dirty;
  lo_send_from(Address(address_), Server(server_), ImmediateTime(),
               dirty != 0 ? "/nsm/client/is_dirty" : "/nsm/client/is_clean", "");
}

}  // namespace app
