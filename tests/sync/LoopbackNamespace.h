#pragma once

// Link finds its peers by UDP multicast on every interface: its tests turn it on only inside a
// private network namespace that has loopback alone. A test program runs itself again under
// `unshare -n` after `ip link set lo up`, and checks where it is before it turns Link on.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace synctest {

// Why this process is not where Link may be turned on (empty when it is): it must have been run
// again in its namespace (`mark` set) and see loopback alone in /proc/self/net/dev.
inline std::string WhyNotLoopbackOnly(const char* mark) {
  if (std::getenv(mark) == nullptr)
    return "the test did not run inside its own network namespace (unshare -n)";
  std::ifstream dev("/proc/self/net/dev");
  std::string line;
  std::string all;
  int count = 0;
  bool loopback = false;
  while (std::getline(dev, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    all += " " + name;
    ++count;
    loopback = loopback || name == "lo";
  }
  if (count != 1 || !loopback) return "the network namespace has more than loopback:" + all;
  return {};
}

// Outside the namespace: runs this program again inside one, with `mark` set, and returns only
// when that cannot be done (1, said on stderr). Inside: returns 0 at once.
inline int EnterLoopbackNamespace(int argc, char** argv, const char* mark) {
  if (std::getenv(mark) != nullptr) return 0;
  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) {
    std::fprintf(stderr, "FAILED: cannot find the test program to run it in a namespace\n");
    return 1;
  }
  setenv(mark, "1", 1);
  std::vector<char*> args = {const_cast<char*>("unshare"),
                             const_cast<char*>("-n"),
                             const_cast<char*>("sh"),
                             const_cast<char*>("-c"),
                             const_cast<char*>("ip link set lo up && exec \"$0\" \"$@\""),
                             self};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  execvp("unshare", args.data());
  std::fprintf(stderr,
               "FAILED: could not make a private network namespace (unshare -n): Link is "
               "turned on only inside one\n");
  return 1;
}

}  // namespace synctest
