// A sound card for the tests that ALSA itself serves: an external control plugin whose elements,
// values and behaviour come from files the test writes.
//
// Configuration (an ALSA configuration of the test's own):
//   ctl.!default { type larkspintest state "/dir/card" server "/dir/card.sock" }
//   ctl_type.larkspintest { lib "/path/libasound_module_ctl_larkspintest.so" }
//
// The configured state path may be a symbolic link; a handle resolves it once, at its opening,
// and works on that file (and the files beside it) for as long as it lives.
//
// The state file holds one element a line: `name|int|count|min|max|v0 v1 ...` or
// `name|bool|count|0|1|v0 ...`, and may hold the line `block 1`. The plugin reads it at open and
// again whenever its server tells of a change; writes of the program go back into it.
//
// The server stands in for a sound server: a Unix stream socket the test listens on. Open fails
// while nobody listens there; the connection is the control device's poll descriptor, so a byte
// from the server raises the events of whatever changed in the state file (added, removed and
// changed elements), and a server that goes away hangs the device up.
//
// While the state file holds `block 1`, every call of the device waits (as a plugin whose server
// died may wait for ever) until the line is gone; `block-upto N` does the same to the handles
// opened as the first N of the process only (their count is kept in the file "<state>.opens"),
// so that a handle stays stuck while new ones work. Every write that reaches the plugin is added
// to the file "<state>.writes" as `name|v0 v1 ...`.
#include <alsa/asoundlib.h>
#include <alsa/control_external.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Element {
  std::string name;
  bool isBool = false;
  unsigned count = 1;
  long min = 0;
  long max = 0;
  std::vector<long> values;
  bool present = true;
};

struct Event {
  std::string name;
  unsigned mask;
};

std::atomic<int> openCount{0};

struct TestCard {
  snd_ctl_ext_t ext{};
  int number = 0;  // this handle's place among the process's openings
  std::string statePath;
  int socket = -1;
  // Wakes the poller for events the handle raises itself (its own writes).
  int selfPipe[2] = {-1, -1};
  // Every element this handle has seen; a removed one stays as not present so that its key holds.
  std::vector<Element> elements;
  std::deque<Event> events;
};

// *blockUpTo: the handles blocked, by number (a large number for all of them).
std::vector<Element> ReadState(const std::string& path, int* blockUpTo) {
  std::vector<Element> read;
  if (blockUpTo != nullptr) *blockUpTo = 0;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line == "block 1") {
      if (blockUpTo != nullptr) *blockUpTo = 1 << 30;
      continue;
    }
    if (line.rfind("block-upto ", 0) == 0) {
      if (blockUpTo != nullptr) *blockUpTo = std::stoi(line.substr(11));
      continue;
    }
    std::vector<std::string> fields;
    std::stringstream split(line);
    std::string field;
    while (std::getline(split, field, '|')) fields.push_back(field);
    if (fields.size() != 6) continue;
    Element e;
    e.name = fields[0];
    e.isBool = fields[1] == "bool";
    e.count = static_cast<unsigned>(std::stoul(fields[2]));
    e.min = std::stol(fields[3]);
    e.max = std::stol(fields[4]);
    std::stringstream values(fields[5]);
    long v = 0;
    while (values >> v) e.values.push_back(v);
    e.values.resize(e.count, e.min);
    read.push_back(std::move(e));
  }
  return read;
}

// Waits while the state file says the device hangs; the file "<state>.held" says 1 while a call
// waits so, 0 once it has gone on.
void WaitWhileBlocked(const TestCard& card) {
  bool held = false;
  for (;;) {
    int upTo = 0;
    ReadState(card.statePath, &upTo);
    if (card.number > upTo) break;
    if (!held) std::ofstream(card.statePath + ".held", std::ios::trunc) << 1 << '\n';
    held = true;
    usleep(5000);
  }
  if (held) std::ofstream(card.statePath + ".held", std::ios::trunc) << 0 << '\n';
}

// Puts the values of one element the program wrote into the state file, leaving every other line
// as it stands (the test may have changed another element meanwhile, as on a card), under the lock
// the test takes for its own changes.
void WriteState(const TestCard& card, const Element& written) {
  const int lock = open((card.statePath + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock >= 0) flock(lock, LOCK_EX);
  std::vector<std::string> lines;
  {
    std::ifstream in(card.statePath);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
  }
  const std::string temp = card.statePath + ".new";
  {
    std::ofstream out(temp, std::ios::trunc);
    for (const std::string& line : lines) {
      if (line.rfind(written.name + '|', 0) != 0) {
        out << line << '\n';
        continue;
      }
      out << written.name << '|' << (written.isBool ? "bool" : "int") << '|' << written.count << '|'
          << written.min << '|' << written.max << '|';
      for (std::size_t i = 0; i < written.values.size(); ++i) {
        out << (i ? " " : "") << written.values[i];
      }
      out << '\n';
    }
  }
  std::rename(temp.c_str(), card.statePath.c_str());
  if (lock >= 0) close(lock);
}

TestCard* Card(snd_ctl_ext_t* ext) {
  return static_cast<TestCard*>(ext->private_data);
}

// Takes the state file in again and queues an event for every difference.
void Reload(TestCard& card) {
  const std::vector<Element> now = ReadState(card.statePath, nullptr);
  for (Element& known : card.elements) {
    const Element* found = nullptr;
    for (const Element& e : now) {
      if (e.name == known.name) found = &e;
    }
    if (found == nullptr) {
      if (known.present) card.events.push_back({known.name, SND_CTL_EVENT_MASK_REMOVE});
      known.present = false;
      continue;
    }
    if (!known.present) {
      known = *found;
      card.events.push_back({known.name, SND_CTL_EVENT_MASK_ADD});
      continue;
    }
    if (found->values != known.values) {
      known.values = found->values;
      card.events.push_back({known.name, SND_CTL_EVENT_MASK_VALUE});
    }
  }
  for (const Element& e : now) {
    bool known = false;
    for (const Element& k : card.elements) known = known || k.name == e.name;
    if (!known) {
      card.elements.push_back(e);
      card.events.push_back({e.name, SND_CTL_EVENT_MASK_ADD});
    }
  }
}

Element* Present(TestCard& card, snd_ctl_ext_key_t key) {
  if (key >= card.elements.size() || !card.elements[key].present) return nullptr;
  return &card.elements[key];
}

void CardClose(snd_ctl_ext_t* ext) {
  TestCard* card = Card(ext);
  if (card->socket >= 0) close(card->socket);
  close(card->selfPipe[0]);
  close(card->selfPipe[1]);
  delete card;
}

int CardElemCount(snd_ctl_ext_t* ext) {
  TestCard& card = *Card(ext);
  WaitWhileBlocked(card);
  int count = 0;
  for (const Element& e : card.elements) count += e.present ? 1 : 0;
  return count;
}

int CardElemList(snd_ctl_ext_t* ext, unsigned int offset, snd_ctl_elem_id_t* id) {
  TestCard& card = *Card(ext);
  WaitWhileBlocked(card);
  unsigned index = 0;
  for (const Element& e : card.elements) {
    if (!e.present) continue;
    if (index++ == offset) {
      snd_ctl_elem_id_set_interface(id, SND_CTL_ELEM_IFACE_MIXER);
      snd_ctl_elem_id_set_name(id, e.name.c_str());
      return 0;
    }
  }
  return -EINVAL;
}

snd_ctl_ext_key_t CardFindElem(snd_ctl_ext_t* ext, const snd_ctl_elem_id_t* id) {
  TestCard& card = *Card(ext);
  WaitWhileBlocked(card);
  const char* name = snd_ctl_elem_id_get_name(id);
  for (std::size_t i = 0; i < card.elements.size(); ++i) {
    if (card.elements[i].present && card.elements[i].name == name) return i;
  }
  return SND_CTL_EXT_KEY_NOT_FOUND;
}

int CardGetAttribute(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, int* type, unsigned int* acc,
                     unsigned int* count) {
  TestCard& card = *Card(ext);
  WaitWhileBlocked(card);
  const Element* e = Present(card, key);
  if (e == nullptr) return -ENOENT;
  *type = e->isBool ? SND_CTL_ELEM_TYPE_BOOLEAN : SND_CTL_ELEM_TYPE_INTEGER;
  *acc = SND_CTL_EXT_ACCESS_READWRITE;
  *count = e->count;
  return 0;
}

int CardGetIntegerInfo(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, long* imin, long* imax,
                       long* istep) {
  TestCard& card = *Card(ext);
  WaitWhileBlocked(card);
  const Element* e = Present(card, key);
  if (e == nullptr) return -ENOENT;
  *imin = e->min;
  *imax = e->max;
  *istep = 1;
  return 0;
}

int CardReadInteger(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, long* value) {
  TestCard& card = *Card(ext);
  WaitWhileBlocked(card);
  const Element* e = Present(card, key);
  if (e == nullptr) return -ENOENT;
  for (unsigned i = 0; i < e->count; ++i) value[i] = e->values[i];
  return 0;
}

int CardWriteInteger(snd_ctl_ext_t* ext, snd_ctl_ext_key_t key, long* value) {
  TestCard& card = *Card(ext);
  WaitWhileBlocked(card);
  Element* e = Present(card, key);
  if (e == nullptr) return -ENOENT;
  {
    // Every write that reaches the card, as given, in the order given.
    std::ofstream log(card.statePath + ".writes", std::ios::app);
    log << e->name << '|';
    for (unsigned i = 0; i < e->count; ++i) log << (i ? " " : "") << value[i];
    log << '\n';
  }
  bool changed = false;
  for (unsigned i = 0; i < e->count; ++i) {
    const long v = value[i] < e->min ? e->min : value[i] > e->max ? e->max : value[i];
    changed = changed || e->values[i] != v;
    e->values[i] = v;
  }
  if (!changed) return 0;
  WriteState(card, *e);
  // As on a card, the writer is told of its own change too.
  card.events.push_back({e->name, SND_CTL_EVENT_MASK_VALUE});
  const char wake = 1;
  if (write(card.selfPipe[1], &wake, 1) < 0) return 1;  // already awake
  return 1;
}

void CardSubscribeEvents(snd_ctl_ext_t*, int) {}

int CardReadEvent(snd_ctl_ext_t* ext, snd_ctl_elem_id_t* id, unsigned int* eventMask) {
  TestCard& card = *Card(ext);
  WaitWhileBlocked(card);
  if (card.events.empty()) {
    char drained[64];
    while (read(card.selfPipe[0], drained, sizeof drained) > 0) {
    }
    char bytes[64];
    const ssize_t got = recv(card.socket, bytes, sizeof bytes, MSG_DONTWAIT);
    if (got == 0) return -ENODEV;  // the server went away
    if (got > 0) Reload(card);
  }
  if (card.events.empty()) return -EAGAIN;
  const Event event = card.events.front();
  card.events.pop_front();
  snd_ctl_elem_id_clear(id);
  snd_ctl_elem_id_set_interface(id, SND_CTL_ELEM_IFACE_MIXER);
  snd_ctl_elem_id_set_name(id, event.name.c_str());
  *eventMask = event.mask;
  return 1;
}

int CardPollDescriptorsCount(snd_ctl_ext_t*) {
  return 2;
}

int CardPollDescriptors(snd_ctl_ext_t* ext, struct pollfd* pfds, unsigned int space) {
  TestCard& card = *Card(ext);
  if (space < 2) return -ENOSPC;
  pfds[0] = {card.socket, POLLIN, 0};
  pfds[1] = {card.selfPipe[0], POLLIN, 0};
  return 2;
}

// Queued events count as readable, however the poller woke.
int CardPollRevents(snd_ctl_ext_t* ext, struct pollfd* pfds, unsigned int nfds,
                    unsigned short* revents) {
  TestCard& card = *Card(ext);
  unsigned short got = 0;
  for (unsigned i = 0; i < nfds; ++i) got = static_cast<unsigned short>(got | pfds[i].revents);
  if (!card.events.empty()) got = static_cast<unsigned short>(got | POLLIN);
  // A broken connection reads as the device hung up, however the socket put it.
  if (got & POLLRDHUP) got = static_cast<unsigned short>(got | POLLHUP);
  *revents = got;
  return 0;
}

const snd_ctl_ext_callback_t kCallbacks = [] {
  snd_ctl_ext_callback_t c{};
  c.close = CardClose;
  c.elem_count = CardElemCount;
  c.elem_list = CardElemList;
  c.find_elem = CardFindElem;
  c.get_attribute = CardGetAttribute;
  c.get_integer_info = CardGetIntegerInfo;
  c.read_integer = CardReadInteger;
  c.write_integer = CardWriteInteger;
  c.subscribe_events = CardSubscribeEvents;
  c.read_event = CardReadEvent;
  c.poll_descriptors_count = CardPollDescriptorsCount;
  c.poll_descriptors = CardPollDescriptors;
  c.poll_revents = CardPollRevents;
  return c;
}();

int ConnectTo(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -errno;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0) {
    close(fd);
    return -ENODEV;
  }
  return fd;
}

}  // namespace

extern "C" SND_CTL_PLUGIN_DEFINE_FUNC(larkspintest) {
  (void)root;
  std::string statePath;
  std::string serverPath;
  snd_config_iterator_t i;
  snd_config_iterator_t next;
  snd_config_for_each(i, next, conf) {
    snd_config_t* n = snd_config_iterator_entry(i);
    const char* key = nullptr;
    if (snd_config_get_id(n, &key) < 0) continue;
    const char* value = nullptr;
    if (std::strcmp(key, "state") == 0 && snd_config_get_string(n, &value) >= 0) {
      statePath = value;
    } else if (std::strcmp(key, "server") == 0 && snd_config_get_string(n, &value) >= 0) {
      serverPath = value;
    }
  }
  if (statePath.empty() || serverPath.empty()) return -EINVAL;
  // The state path may be a link to the card of the moment: a handle keeps the card it opened, so
  // that one left over from an earlier card never touches a later one.
  if (char* real = realpath(statePath.c_str(), nullptr)) {
    statePath = real;
    std::free(real);
  }

  const int fd = ConnectTo(serverPath);
  if (fd < 0) return fd;
  auto* card = new TestCard;
  card->number = ++openCount;
  std::ofstream(statePath + ".opens", std::ios::trunc) << card->number << '\n';
  card->statePath = statePath;
  card->socket = fd;
  if (pipe2(card->selfPipe, O_NONBLOCK | O_CLOEXEC) < 0) {
    close(fd);
    delete card;
    return -errno;
  }
  WaitWhileBlocked(*card);
  card->elements = ReadState(statePath, nullptr);

  snd_ctl_ext_t& ext = card->ext;
  ext.version = SND_CTL_EXT_VERSION;
  ext.card_idx = 0;
  std::snprintf(ext.id, sizeof ext.id, "%s", "LarkspinTest");
  std::snprintf(ext.driver, sizeof ext.driver, "%s", "larkspintest");
  std::snprintf(ext.name, sizeof ext.name, "%s", "Larkspin test card");
  std::snprintf(ext.longname, sizeof ext.longname, "%s", "Larkspin test card");
  std::snprintf(ext.mixername, sizeof ext.mixername, "%s", "Larkspin test mixer");
  ext.poll_fd = fd;
  ext.callback = &kCallbacks;
  ext.private_data = card;
  const int err = snd_ctl_ext_create(&ext, name, mode);
  if (err < 0) {
    close(fd);
    close(card->selfPipe[0]);
    close(card->selfPipe[1]);
    delete card;
    return err;
  }
  *handlep = ext.handle;
  return 0;
}

extern "C" {
SND_CTL_PLUGIN_SYMBOL(larkspintest)
}
