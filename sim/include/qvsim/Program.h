// The simulated server as the qvsim program runs it: its command line, and
// the server with the services and the market it answers from. The program
// itself only parses, prints the port and drives the two periods; the rest
// is here, where tests reach it with a clock of their own.
#ifndef QVSIM_PROGRAM_H
#define QVSIM_PROGRAM_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "qvsim/SimServer.h"

namespace qvsim {

struct ProgramOptions {
  uint16_t port = 0;               // 0: the system chooses
  std::string password = "qvsim";  // every user name logs in with it
  uint32_t updatesMs = 1000;       // period of the stream updates; 0: none after the first
  uint64_t seed = 1;               // of the generated data
  bool untilSignal = false;        // serve until SIGINT/SIGTERM, not until stdin closes
  bool help = false;
};

// Reads the arguments after the program name. False on a bad one, with
// `error` naming it and saying what was wrong.
bool ParseProgramArguments(int argc, const char* const* argv, ProgramOptions& options,
                           std::string& error);

class Program {
 public:
  // Microseconds since 1970-01-01; an empty clock is the system's.
  using EpochClock = std::function<uint64_t()>;
  // Listens on 127.0.0.1 at the options' port; throws when it cannot.
  explicit Program(const ProgramOptions& options, EpochClock now = EpochClock());
  // Stops the server before its services go.
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  uint16_t Port() const;
  Server& GetServer();

  // The clock's time (message 21) to every open connection; the program
  // calls it once a second.
  void SendServerTime();
  // One round of stream updates to the connections logged in: a quote and
  // a trade of each symbol, an entry of each book and an alert of each
  // alert id subscribed before the previous round; the program calls it
  // every updatesMs.
  void SendUpdates();

  // Stops serving (idempotent).
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qvsim

#endif  // QVSIM_PROGRAM_H
