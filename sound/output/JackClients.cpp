/*
 * Counts the JACK clients held and, once the server is marked gone, refuses new ones until that
 * count is zero.
 */
#include "sound/output/JackClients.h"

#include <atomic>

namespace sound {
namespace {

int holders = 0;  // under the lock
std::atomic<bool> serverGone{false};

}  // namespace

std::mutex& JackClients::Lock() {
  static std::mutex lock;
  return lock;
}

bool JackClients::MayOpen() {
  if (!serverGone.load(std::memory_order_acquire)) return true;
  if (holders > 0) return false;
  // Nothing else clears the mark: with two clients held, both must Release before a call gets
  // here.
  serverGone.store(false, std::memory_order_release);
  return true;
}

void JackClients::Hold() {
  ++holders;
}

void JackClients::Release() {
  if (holders > 0) --holders;
}

void JackClients::ServerGone() {
  serverGone.store(true, std::memory_order_release);
}

}  // namespace sound
