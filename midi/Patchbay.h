#pragma once

#include <memory>
#include <string>
#include <vector>

namespace midi {

// Connections to the program's "control in" on one MIDI system, made as a patchbay makes them.
// Used by one thread at a time.
class Patchbay {
 public:
  virtual ~Patchbay() = default;
  // The readable MIDI ports of other clients ("client:port"), not the program's own.
  virtual std::vector<std::string> Sources() = 0;
  virtual bool Connected(const std::string& source) = 0;
  virtual bool Connect(const std::string& source) = 0;
  virtual void Disconnect(const std::string& source) = 0;
  // Whether the MIDI system answers now (a JACK server that went away is looked for again).
  virtual bool Present() = 0;
  // True once after the MIDI system came back from going away (a JACK server started again): the
  // program's own ports went with it.
  virtual bool TakeReturn() = 0;

  // On the JACK server that answers, or null (with `error` set). The program's clients' names
  // begin with `ownPrefix`; its input port is "control in" of the client `ownPrefix` + " in".
  static std::unique_ptr<Patchbay> OnJack(const std::string& ownPrefix, std::string* error);
  // The same on the ALSA sequencer.
  static std::unique_ptr<Patchbay> OnAlsaSequencer(const std::string& ownPrefix,
                                                   std::string* error);
};

}  // namespace midi
