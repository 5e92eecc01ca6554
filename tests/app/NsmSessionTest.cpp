// The real program under a session manager: a test server written from the NSM API 1.1 (OSC over
// UDP, through liblo) starts it with NSM_URL, takes its announce, opens a session whose set names
// a sample outside it, sees the dirty and clean reports as a field is typed into and the session
// saved, checks the folder's contents, switches to another session, has a broken set refused with
// /error, opens one whose sample is missing, and ends the program with SIGTERM while the box that
// names it is up.
#include <lo/lo.h>
#include <signal.h>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <functional>
#include <variant>

#include "tests/app/ProgramOnX.h"

namespace {

using Argument = std::variant<std::string, int>;

struct OscMessage {
  std::string path;
  std::vector<Argument> arguments;

  std::string Text(std::size_t i) const {
    return i < arguments.size() && std::holds_alternative<std::string>(arguments[i])
               ? std::get<std::string>(arguments[i])
               : std::string("<none>");
  }
  int Number(std::size_t i) const {
    return i < arguments.size() && std::holds_alternative<int>(arguments[i])
               ? std::get<int>(arguments[i])
               : -99999;
  }
};

// The session manager's side: one UDP port; every message that arrives is kept in order.
class TestSessionServer {
 public:
  TestSessionServer() {
    server_ = lo_server_new_with_proto(nullptr, LO_UDP, nullptr);
    if (server_ == nullptr) return;
    lo_server_add_method(server_, nullptr, nullptr, &TestSessionServer::Keep, this);
  }
  ~TestSessionServer() {
    if (client_ != nullptr) lo_address_free(client_);
    if (server_ != nullptr) lo_server_free(server_);
  }
  TestSessionServer(const TestSessionServer&) = delete;
  TestSessionServer& operator=(const TestSessionServer&) = delete;

  bool IsUp() const { return server_ != nullptr; }
  QString Url() const {
    char* url = lo_server_get_url(server_);
    QString text = QString::fromUtf8(url);
    free(url);
    return text;
  }

  // The first message on the path not yet taken, waiting up to 20 s for it.
  std::optional<OscMessage> Take(const std::string& path) {
    for (int i = 0; i < 200; ++i) {
      for (auto it = received_.begin(); it != received_.end(); ++it) {
        if (it->path == path) {
          OscMessage message = *it;
          received_.erase(it);
          return message;
        }
      }
      lo_server_recv_noblock(server_, 100);
    }
    return std::nullopt;
  }

  template <class... Args>
  void Send(const char* path, const char* types, Args... args) {
    lo_send_from(client_, server_, lo_timetag{0U, 1U}, path, types, args...);  // at once
  }

  bool KnowsTheClient() const { return client_ != nullptr; }

 private:
  static int Keep(const char* path, const char* types, lo_arg** argv, int argc, lo_message message,
                  void* data) {
    auto* self = static_cast<TestSessionServer*>(data);
    OscMessage kept{path, {}};
    for (int i = 0; i < argc; ++i) {
      if (types[i] == 's') kept.arguments.emplace_back(std::string(&argv[i]->s));
      if (types[i] == 'i') kept.arguments.emplace_back(static_cast<int>(argv[i]->i));
    }
    if (kept.path == "/nsm/server/announce" && self->client_ == nullptr) {
      char* url = lo_address_get_url(lo_message_get_source(message));
      self->client_ = lo_address_new_from_url(url);
      free(url);
    }
    self->received_.push_back(kept);
    return 0;
  }

  lo_server server_ = nullptr;
  lo_address client_ = nullptr;
  std::vector<OscMessage> received_;
};

QByteArray ReadAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool WriteAll(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

class NsmSessionTest : public apptest::ProgramOnX {};

TEST_F(NsmSessionTest, TheProgramAnnouncesOpensSavesReportsDirtinessAndQuitsOnSigterm) {
  TestSessionServer nsm;
  ASSERT_TRUE(nsm.IsUp()) << "liblo could not open the test server's UDP port";
  testsupport::TempDir files;
  const QString sample = QString::fromStdString(files.File("elsewhere-kick.wav"));
  ASSERT_TRUE(testsupport::WriteFileBytes(
      sample.toStdString(),
      testsupport::CanonicalWav({}, testsupport::SineStereo16(441.0, 44100, 4410, 0.5))));
  // A session prepared with a set whose sample lies outside it.
  const QString session = QString::fromStdString(files.File("Session/Larkspin.nABCD"));
  ASSERT_TRUE(QDir().mkpath(session));
  ASSERT_TRUE(WriteAll(session + "/larkspin.larkspin",
                       R"({"format": "larkspin-set", "version": 1, "modules": [{"sample": ")" +
                           sample.toUtf8() + R"("}]})"));

  environment_.insert("NSM_URL", nsm.Url());
  program_.setProcessEnvironment(environment_);
  program_.setProcessChannelMode(QProcess::MergedChannels);
  program_.start(LARKSPIN_PROGRAM, {});
  ASSERT_TRUE(program_.waitForStarted(5000));

  // The announce: name, capabilities, executable, API 1.1, the process.
  const std::optional<OscMessage> announce = nsm.Take("/nsm/server/announce");
  ASSERT_TRUE(announce.has_value()) << "no announce; " << Diagnosis();
  EXPECT_EQ(announce->Text(0), "Larkspin");
  EXPECT_NE(announce->Text(1).find(":dirty:"), std::string::npos) << announce->Text(1);
  EXPECT_NE(announce->Text(1).find(":switch:"), std::string::npos) << announce->Text(1);
  EXPECT_EQ(announce->Text(2), "larkspin");
  EXPECT_EQ(announce->Number(3), 1);
  EXPECT_EQ(announce->Number(4), 1);
  EXPECT_EQ(announce->Number(5), static_cast<int>(program_.processId()));
  ASSERT_TRUE(nsm.KnowsTheClient());
  // Messages of the wrong shapes first: the program takes no harm from them.
  nsm.Send("/reply", "iii", 1, 2, 3);
  nsm.Send("/nsm/client/open", "i", 5);
  nsm.Send("/error", "s", "/nsm/server/announce");
  nsm.Send("/reply", "ssss", "/nsm/server/announce", "Welcome", "Test session manager",
           ":server-control:");

  // Open: the set's window comes up; the reply, then clean.
  nsm.Send("/nsm/client/open", "sss", session.toUtf8().constData(), "Gig", "nABCD");
  const std::optional<OscMessage> opened = nsm.Take("/reply");
  ASSERT_TRUE(opened.has_value()) << "no reply to open; " << Diagnosis();
  EXPECT_EQ(opened->Text(0), "/nsm/client/open");
  ASSERT_TRUE(nsm.Take("/nsm/client/is_clean").has_value()) << Diagnosis();
  const QString window = WaitForWindow("^elsewhere-kick\\.wav$");
  ASSERT_FALSE(window.isEmpty()) << Diagnosis();

  // A typed PAN makes it dirty.
  ClickAt(window, 2 + 56 + 20, 2 + 272 + 10);
  Run("xdotool", {"type", "--delay", "30", "5"});  // "0" -> "05"
  ASSERT_TRUE(nsm.Take("/nsm/client/is_dirty").has_value()) << "no dirty report; " << Diagnosis();

  // Save: the sample is brought into the session; the reply, then clean.
  nsm.Send("/nsm/client/save", "");
  const std::optional<OscMessage> saved = nsm.Take("/reply");
  ASSERT_TRUE(saved.has_value()) << "no reply to save; " << Diagnosis();
  EXPECT_EQ(saved->Text(0), "/nsm/client/save");
  EXPECT_TRUE(nsm.Take("/nsm/client/is_clean").has_value()) << Diagnosis();
  const QString brought = session + "/samples/elsewhere-kick.wav";
  EXPECT_EQ(ReadAll(brought), ReadAll(sample)) << "the sample is not in the session";
  const QJsonArray modules = QJsonDocument::fromJson(ReadAll(session + "/larkspin.larkspin"))
                                 .object()
                                 .value("modules")
                                 .toArray();
  ASSERT_EQ(modules.size(), 1);
  EXPECT_EQ(modules[0].toObject().value("sample").toString(), "samples/elsewhere-kick.wav");
  EXPECT_EQ(modules[0].toObject().value("pan").toString(), "05");

  // A set from a newer program is refused with /error and its reason.
  const QString broken = QString::fromStdString(files.File("Session/Larkspin.nBROK"));
  ASSERT_TRUE(QDir().mkpath(broken));
  ASSERT_TRUE(WriteAll(broken + "/larkspin.larkspin",
                       R"({"format": "larkspin-set", "version": 9, "modules": []})"));
  nsm.Send("/nsm/client/open", "sss", broken.toUtf8().constData(), "Broken", "nBROK");
  const std::optional<OscMessage> refused = nsm.Take("/error");
  ASSERT_TRUE(refused.has_value()) << "no /error for a newer set; " << Diagnosis();
  EXPECT_EQ(refused->Text(0), "/nsm/client/open");
  EXPECT_LT(refused->Number(1), 0);
  EXPECT_NE(refused->Text(2).find("newer"), std::string::npos) << refused->Text(2);

  // Switch to a new, empty session: the windows close, and its save holds none.
  const QString fresh = QString::fromStdString(files.File("Other/Larkspin.nEFGH"));
  nsm.Send("/nsm/client/open", "sss", fresh.toUtf8().constData(), "Other", "nEFGH");
  const std::optional<OscMessage> switched = nsm.Take("/reply");
  ASSERT_TRUE(switched.has_value()) << Diagnosis();
  EXPECT_EQ(switched->Text(0), "/nsm/client/open");
  nsm.Send("/nsm/client/save", "");
  ASSERT_TRUE(nsm.Take("/reply").has_value()) << Diagnosis();
  const QJsonArray none = QJsonDocument::fromJson(ReadAll(fresh + "/larkspin.larkspin"))
                              .object()
                              .value("modules")
                              .toArray();
  EXPECT_TRUE(QFile::exists(fresh + "/larkspin.larkspin"));
  EXPECT_EQ(none.size(), 0);

  // A session whose set names a missing sample: the reply comes first, then the box that names
  // it, which is still up when SIGTERM comes.
  const QString holes = QString::fromStdString(files.File("Holes/Larkspin.nHOLE"));
  ASSERT_TRUE(QDir().mkpath(holes));
  ASSERT_TRUE(
      WriteAll(holes + "/larkspin.larkspin",
               R"({"format": "larkspin-set", "version": 1, "modules": [{"sample": "gone.wav"}]})"));
  nsm.Send("/nsm/client/open", "sss", holes.toUtf8().constData(), "Holes", "nHOLE");
  const std::optional<OscMessage> holesOpened = nsm.Take("/reply");
  ASSERT_TRUE(holesOpened.has_value()) << Diagnosis();
  EXPECT_EQ(holesOpened->Text(0), "/nsm/client/open");
  int boxes = 0;
  const QString box = ErrorBoxText(&boxes);
  EXPECT_EQ(boxes, 1);
  EXPECT_TRUE(box.contains(holes + "/gone.wav")) << box.toStdString() << "; " << Diagnosis();

  // SIGTERM: gone within a second, without asking anything, the box up or not.
  ::kill(static_cast<pid_t>(program_.processId()), SIGTERM);
  EXPECT_TRUE(program_.waitForFinished(1000)) << "still running 1 s after SIGTERM; " << Diagnosis();
  EXPECT_EQ(program_.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(program_.exitCode(), 0);
}

}  // namespace
