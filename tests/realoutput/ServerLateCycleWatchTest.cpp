// The account of the server's late cycles that lets a tone test take a capture again: a silence
// the server made without telling the stream must be recognised, including one its log kept
// quiet about, and a late cycle told long before the capture must not make every capture of a
// test be taken again.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "tests/support/SoundServer.h"

namespace {

// The stamp PipeWire's log would give a line written `offset` seconds from now.
std::string StampFromNow(double offset) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_RAW, &now);
  const double seconds =
      static_cast<double>((static_cast<unsigned long>(now.tv_sec) & 0x1FFFFFFFul) % 100000ul) +
      static_cast<double>(now.tv_nsec) / 1e9 + offset;
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "[I][%05.6f]", seconds);
  return stamp;
}

struct LogCase {
  const char* name;
  double offset;  // seconds from the watch's start
  const char* text;
  uint64_t counted;
};

const LogCase kLogCases[] = {
    {"late cycle during the watch", 0.0,
     " pw.node      | [     impl-node.c: 1058 dump_states()] (Larkspin-52) client too slow! "
     "rate:1024/48000 pos:132096 status:triggered",
     1},
    {"xrun of a driver during the watch", 0.0,
     " pw.node      | [     impl-node.c: 1805 node_xrun()] (null-sink-30) XRun! rate:1024/48000 "
     "count:3 time:1 delay:2 max:3",
     1},
    // The log tells none of a driver's late cycles for 2 s after one it told.
    {"late cycle told 1.5 s before: the ones after it went untold", -1.5,
     " pw.node      | [     impl-node.c: 1058 dump_states()] (paplay-43) client too slow! "
     "rate:1024/48000 pos:1 status:awake",
     1},
    {"late cycle told 3 s before: its quiet time is over", -3.0,
     " pw.node      | [     impl-node.c: 1058 dump_states()] (paplay-43) client too slow! "
     "rate:1024/48000 pos:1 status:awake",
     0},
    {"other line during the watch", 0.0,
     " pw.node      | [     impl-node.c:  412 node_update_state()] (Larkspin-52) running", 0},
};

class ServerLateCycleWatchTest : public ::testing::TestWithParam<LogCase> {
 protected:
  void SetUp() override {
    char path[] = "/tmp/larkspin-late-cycles.XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    log_ = path;
    setenv("LARKSPIN_SOUND_SERVER_LOG", log_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("LARKSPIN_SOUND_SERVER_LOG");
    std::remove(log_.c_str());
  }
  std::string log_;
};

TEST_P(ServerLateCycleWatchTest, CountsWhatMayHaveSilencedTheWatchedTime) {
  const LogCase& c = GetParam();
  const testsupport::ServerLateCycleWatch watch;
  {
    std::ofstream out(log_);
    out << StampFromNow(c.offset) << c.text << "\n";
  }
  EXPECT_EQ(watch.Count(), c.counted) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Lines, ServerLateCycleWatchTest, ::testing::ValuesIn(kLogCases));

TEST(ServerLateCycleWatch, NoLogNoCount) {
  unsetenv("LARKSPIN_SOUND_SERVER_LOG");
  EXPECT_EQ(testsupport::ServerLateCycleWatch().Count(), 0u);
}

}  // namespace
