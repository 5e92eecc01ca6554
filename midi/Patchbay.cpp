/*
 * Connects other clients' readable MIDI ports to the program's "control in", through JACK in one
 * class and the ALSA sequencer in the other. Sources are named "client:port", and the program's
 * input port is looked up afresh for every query, connection and disconnection, so closing and
 * reopening that port leaves no stale handle here. The factories at the end hand out a patchbay
 * after its own client has opened, or null with an error text. On JACK the work goes through
 * Ready, which replaces a client whose server went away and notes the return for TakeReturn to
 * collect. The ALSA class opens once and keeps its handle until it is destroyed.
 */
#include "midi/Patchbay.h"

#include <alsa/asoundlib.h>
#include <jack/jack.h>
#include <jack/midiport.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "sound/output/JackClients.h"

namespace midi {

namespace {

const std::string kInPort = "control in";

// A text shorter than the prefix gives false: compare then takes the whole text, which differs
// from the prefix, and position 0 is valid even for an empty text.
bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// JACK: one client of its own, which only connects ports. A server that goes away is waited for
// and the client opened again when it is back.
class JackPatchbay : public Patchbay {
 public:
  explicit JackPatchbay(std::string prefix) : prefix_(std::move(prefix)) {}
  ~JackPatchbay() override { Close(); }

  // Called by OnJack for the first client and by Ready for each new attempt. JackNoStartServer
  // makes an attempt fail when no server runs; without it, waiting for a server could start one.
  bool Open() {
    const std::string name = prefix_ + " patchbay";
    {
      // One lock covers the test, the opening and Hold, so no other user of this lock can come
      // between the permission and the client that relies on it.
      const std::lock_guard<std::mutex> lock(sound::JackClients::Lock());
      if (!sound::JackClients::MayOpen()) return false;
      client_ = jack_client_open(name.c_str(), JackNoStartServer, nullptr);
      if (client_ == nullptr) return false;
      sound::JackClients::Hold();
    }
    // Cleared before the callback is registered, so a shutdown reported from then on is not
    // overwritten.
    gone_ = false;
    jack_on_shutdown(
        client_,
        [](void* self) {
          // This runs on a thread of the JACK library, so it just notes the loss. The client is
          // closed by the next Ready, on the patchbay's own thread.
          sound::JackClients::ServerGone();
          static_cast<JackPatchbay*>(self)->gone_ = true;
        },
        this);
    if (jack_activate(client_) != 0) {
      // Close takes the JackClients lock itself. The block above has to end before this point,
      // because a std::mutex cannot be locked twice by one thread.
      Close();
      return false;
    }
    return true;
  }

  std::vector<std::string> Sources() override {
    std::vector<std::string> names;
    if (!Ready()) return names;
    // The devices' own ports first, then those of programs.
    constexpr unsigned long kPhysical = JackPortIsOutput | JackPortIsPhysical;
    constexpr unsigned long kAny = JackPortIsOutput;
    for (const unsigned long flags : {kPhysical, kAny}) {
      const char** ports = jack_get_ports(client_, nullptr, JACK_DEFAULT_MIDI_TYPE, flags);
      // JACK returns null when no port matches. The other pass may still find some, so the loop
      // goes on.
      if (ports == nullptr) continue;
      for (const char** p = ports; *p != nullptr; ++p) {
        // The second pass lists the physical ports again, since they are outputs too; the search
        // in `names` drops them and so keeps them at the front. The prefix test leaves out the
        // program's own clients.
        if (!StartsWith(*p, prefix_) && std::find(names.begin(), names.end(), *p) == names.end())
          names.emplace_back(*p);
      }
      jack_free(ports);
    }
    return names;
  }

  bool Connected(const std::string& source) override {
    const std::string in = InPort();
    if (in.empty()) return false;
    // A name from InPort means Ready had a client, so client_ is not null here. The source may
    // have gone since it was listed; its port is then null and counts as not connected.
    jack_port_t* port = jack_port_by_name(client_, source.c_str());
    return port != nullptr && jack_port_connected_to(port, in.c_str()) != 0;
  }

  bool Connect(const std::string& source) override {
    const std::string in = InPort();
    if (in.empty()) return false;
    const int result = jack_connect(client_, source.c_str(), in.c_str());
    // EEXIST means the two ports were connected already, which is what the caller wants, so it
    // counts as success.
    return result == 0 || result == EEXIST;
  }

  void Disconnect(const std::string& source) override {
    const std::string in = InPort();
    if (!in.empty()) jack_disconnect(client_, source.c_str(), in.c_str());
  }

  bool Present() override { return Ready(); }
  // Reading clears the mark, so one return is reported once. It does not look at the server
  // itself: the mark is set by Ready, which runs in Present, Sources and the connection calls.
  bool TakeReturn() override {
    const bool returned = returned_;
    returned_ = false;
    return returned;
  }

 private:
  // After a loss, the next call closes the dead client and sets lost_. Calls made while the server
  // is away fail in Open and leave lost_ set; the first that succeeds turns it into returned_. The
  // opening done by OnJack is not reported as a return, because lost_ is still false then.
  bool Ready() {
    // A client whose server went away is closed before any new client opens (see JackClients).
    if (client_ != nullptr && gone_) {
      Close();
      lost_ = true;
    }
    if (client_ == nullptr && Open() && lost_) {
      lost_ = false;
      returned_ = true;
    }
    return client_ != nullptr;
  }

  void Close() {
    if (client_ == nullptr) return;
    // Closing and Release share one lock, matching Open, so the holding is given up together with
    // the client. Without a client the method has already returned, as when the patchbay is
    // destroyed while the server is away.
    const std::lock_guard<std::mutex> lock(sound::JackClients::Lock());
    jack_client_close(client_);
    sound::JackClients::Release();
    client_ = nullptr;
  }

  // The program's input port: "<prefix> in:control in" (JACK may have added a suffix to a
  // client name that was taken).
  std::string InPort() {
    if (!Ready()) return {};
    std::string found;
    const char** ports = jack_get_ports(client_, nullptr, JACK_DEFAULT_MIDI_TYPE, JackPortIsInput);
    if (ports == nullptr) return {};
    const std::string client = prefix_ + " in";
    for (const char** p = ports; *p != nullptr; ++p) {
      const std::string name = *p;
      const std::size_t colon = name.find(':');
      // The client part is compared by its beginning and the port part in full. With the prefix
      // "app", "app in-01:control in" matches and "app in:other" does not. The first match is
      // taken.
      if (colon != std::string::npos && StartsWith(name, client) &&
          name.substr(colon + 1) == kInPort) {
        found = name;
        // Leaves the loop rather than the method, so the port list is still freed below.
        break;
      }
    }
    jack_free(ports);
    return found;
  }

  std::string prefix_;
  jack_client_t* client_ = nullptr;
  // Atomic because the shutdown callback sets it on JACK's thread while Ready reads it; the two
  // flags below stay on the patchbay's thread.
  std::atomic<bool> gone_{false};
  bool lost_ = false;      // the server went away and has not been seen again
  bool returned_ = false;  // it came back since TakeReturn last looked
};

// The ALSA sequencer: a client of its own that subscribes ports to the program's input port, as
// aconnect does.
class AlsaPatchbay : public Patchbay {
 public:
  explicit AlsaPatchbay(std::string prefix) : prefix_(std::move(prefix)) {}
  ~AlsaPatchbay() override {
    if (seq_ != nullptr) snd_seq_close(seq_);
  }

  bool Open(std::string* error) {
    const int result = snd_seq_open(&seq_, "default", SND_SEQ_OPEN_DUPLEX, SND_SEQ_NONBLOCK);
    if (result < 0) {
      // The destructor and ForEachPort test for null, so a failed opening must leave no handle
      // behind.
      seq_ = nullptr;
      *error = snd_strerror(result);
      return false;
    }
    snd_seq_set_client_name(seq_, (prefix_ + " patchbay").c_str());
    return true;
  }

  std::vector<std::string> Sources() override {
    // The devices' ports (those of kernel clients, the cards) first, then those of programs.
    std::vector<std::string> devices, programs;
    ForEachPort([&](const snd_seq_addr_t&, const std::string& client, const std::string& port,
                    unsigned capability, bool device) {
      // Both bits are required: the port must be readable and must also accept subscriptions from
      // other clients, or connecting it would fail.
      constexpr unsigned kReadable = SND_SEQ_PORT_CAP_READ | SND_SEQ_PORT_CAP_SUBS_READ;
      if ((capability & kReadable) == kReadable && !StartsWith(client, prefix_))
        (device ? devices : programs).push_back(client + ":" + port);
    });
    devices.insert(devices.end(), programs.begin(), programs.end());
    return devices;
  }

  bool Connected(const std::string& source) override {
    snd_seq_addr_t from, to;
    // Names are turned into addresses on every call, since a device that was unplugged and came
    // back may have another client number. If either end is missing, there is no connection.
    if (!Find(source, &from) || !FindIn(&to)) return false;
    snd_seq_port_subscribe_t* sub;
    // Allocated on the stack, so it lasts until this method returns and needs no free.
    snd_seq_port_subscribe_alloca(&sub);
    snd_seq_port_subscribe_set_sender(sub, &from);
    snd_seq_port_subscribe_set_dest(sub, &to);
    return snd_seq_get_port_subscription(seq_, sub) == 0;
  }

  bool Connect(const std::string& source) override {
    snd_seq_addr_t from, to;
    if (!Find(source, &from) || !FindIn(&to)) return false;
    snd_seq_port_subscribe_t* sub;
    snd_seq_port_subscribe_alloca(&sub);
    snd_seq_port_subscribe_set_sender(sub, &from);
    snd_seq_port_subscribe_set_dest(sub, &to);
    const int result = snd_seq_subscribe_port(seq_, sub);
    // ALSA reports errors as negative numbers; -EBUSY means the subscription exists already and
    // counts as success.
    return result == 0 || result == -EBUSY;
  }

  void Disconnect(const std::string& source) override {
    snd_seq_addr_t from, to;
    if (!Find(source, &from) || !FindIn(&to)) return;
    snd_seq_port_subscribe_t* sub;
    snd_seq_port_subscribe_alloca(&sub);
    snd_seq_port_subscribe_set_sender(sub, &from);
    snd_seq_port_subscribe_set_dest(sub, &to);
    snd_seq_unsubscribe_port(seq_, sub);
  }

  bool Present() override { return seq_ != nullptr; }
  bool TakeReturn() override { return false; }  // the sequencer is part of the kernel

 private:
  // Visits the ports of all clients except the system client and this patchbay's own. Without an
  // open sequencer nothing is visited, so the lookups built on it find nothing.
  template <typename Visit>
  void ForEachPort(Visit visit) {
    if (seq_ == nullptr) return;
    snd_seq_client_info_t* client;
    snd_seq_port_info_t* port;
    snd_seq_client_info_alloca(&client);
    snd_seq_port_info_alloca(&port);
    // The query returns the next client after the number set here, so -1 starts at the first.
    snd_seq_client_info_set_client(client, -1);
    while (snd_seq_query_next_client(seq_, client) >= 0) {
      const int id = snd_seq_client_info_get_client(client);
      if (id == SND_SEQ_CLIENT_SYSTEM || id == snd_seq_client_id(seq_)) continue;
      const std::string clientName = snd_seq_client_info_get_name(client);
      const bool device = snd_seq_client_info_get_type(client) == SND_SEQ_KERNEL_CLIENT;
      snd_seq_port_info_set_client(port, id);
      // Reset for each client; otherwise the search would go on from the last port number of the
      // client before.
      snd_seq_port_info_set_port(port, -1);
      while (snd_seq_query_next_port(seq_, port) >= 0) {
        visit(*snd_seq_port_info_get_addr(port), clientName, snd_seq_port_info_get_name(port),
              snd_seq_port_info_get_capability(port), device);
      }
    }
  }

  bool Find(const std::string& fullName, snd_seq_addr_t* address) {
    bool found = false;
    ForEachPort([&](const snd_seq_addr_t& a, const std::string& client, const std::string& port,
                    unsigned, bool) {
      // The walk cannot be stopped from inside the visitor, so `found` keeps the first of several
      // ports with the same name. When none matches, `address` is left unset and the caller must
      // not use it.
      if (!found && client + ":" + port == fullName) {
        *address = a;
        found = true;
      }
    });
    return found;
  }

  // The client name must match in full here, unlike JackPatchbay::InPort, which allows a suffix.
  bool FindIn(snd_seq_addr_t* address) {
    bool found = false;
    const std::string inClient = prefix_ + " in";
    ForEachPort([&](const snd_seq_addr_t& a, const std::string& client, const std::string& port,
                    unsigned, bool) {
      if (!found && client == inClient && port == kInPort) {
        *address = a;
        found = true;
      }
    });
    return found;
  }

  std::string prefix_;
  snd_seq_t* seq_ = nullptr;
};

}  // namespace

std::unique_ptr<Patchbay> Patchbay::OnJack(const std::string& ownPrefix, std::string* error) {
  auto patchbay = std::make_unique<JackPatchbay>(ownPrefix);
  if (!patchbay->Open()) {
    *error = "no JACK server answers";
    return nullptr;
  }
  return patchbay;
}

std::unique_ptr<Patchbay> Patchbay::OnAlsaSequencer(const std::string& ownPrefix,
                                                    std::string* error) {
  auto patchbay = std::make_unique<AlsaPatchbay>(ownPrefix);
  std::string why;
  if (!patchbay->Open(&why)) {
    *error = "the ALSA sequencer cannot be opened: " + why;
    return nullptr;
  }
  return patchbay;
}

}  // namespace midi
