#pragma once

// Waiting for something that another thread or process brings about, with a limit.
#include <chrono>
#include <thread>

namespace synctest {

// Whether `condition` came true within `limit`, asked every 5 ms.
template <typename Condition>
bool Within(std::chrono::milliseconds limit, Condition condition) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace synctest
