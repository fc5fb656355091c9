// qvsim: the simulated server as a program, for applications' own tests.
//
// It listens on loopback, prints one line "qvsim listening on
// 127.0.0.1:PORT" and serves until its standard input closes (or, outside
// Windows, SIGINT or SIGTERM arrives); with --until-signal it does not read
// its standard input and serves until SIGINT or SIGTERM, so that it runs as
// a background job of a shell or a script. It logs clients in and answers
// the requests the library builds; see PrintUsage() for what it serves.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "qvsim/Program.h"

namespace {

constexpr char kDefaultPassword[] = "qvsim";

volatile std::sig_atomic_t g_signalled = 0;
std::atomic<bool> g_stdinClosed{false};

extern "C" void OnSignal(int) { g_signalled = 1; }

constexpr char kSynopsis[] =
    "usage: qvsim [--port N] [--password TEXT] [--updates-ms N] [--seed N] [--until-signal]\n";

void PrintUsage(std::FILE* out) {
  std::fputs(kSynopsis, out);
  std::fprintf(out,
               "\n"
               "A simulated market-data server on 127.0.0.1 for testing applications of\n"
               "the client library. It prints \"qvsim listening on 127.0.0.1:PORT\" and\n"
               "serves until its standard input closes (or SIGINT/SIGTERM).\n"
               "\n"
               "  --port N        port to listen on (default 0: the system chooses)\n"
               "  --password TEXT the password every user name logs in with (default \"%s\")\n"
               "  --updates-ms N  period of the quote and trade updates of subscribed\n"
               "                  symbols (default 1000; 0: none after the first)\n"
               "  --seed N        seed of the generated data (default 1)\n"
               "  --until-signal  do not read standard input: serve until SIGINT or SIGTERM\n"
               "                  (Ctrl+C), as a background job (\"qvsim --until-signal &\")\n"
               "  --help          this text\n"
               "\n"
               "It serves:\n"
               "  login (1 -> 2)           with the build's initial key; a success grants the\n"
               "                           entitlements 0 to 36, gives the current server time\n"
               "                           and the time zone \"America/New_York\", and switches\n"
               "                           the connection to the key the login offered; a\n"
               "                           wrong password is answered 3 (invalid password)\n"
               "Until a connection has logged in with success, nothing else it asks is\n"
               "answered (so it times out), and it gets no stream updates. Then:\n"
               "  bar history (3 -> 4)     bars of the symbol's prices, in the time range\n"
               "                           asked (as many as fit it, as many as asked from\n"
               "                           its start, or the latest ones before now)\n"
               "  tick history (5 -> 6)    the symbol's trades and quotes, as asked, likewise\n"
               "  snapshot (12 -> 13)      generated values of the asked columns\n"
               "  quote stream (14 -> 15)  every symbol accepted; each subscribed symbol then\n"
               "                           gets a quote (16) and a trade (17) at once and\n"
               "                           every --updates-ms\n"
               "  book stream (31 -> 32)   every book accepted; each subscribed book gets a\n"
               "                           book entry (37) every --updates-ms\n"
               "  book snapshot (33 -> 34), price statistics (35 -> 36)\n"
               "  alert subscription (302 -> 303), alert history (300 -> 301, empty);\n"
               "                           each subscribed alert id gets an alert (304)\n"
               "                           every --updates-ms\n"
               "  server time (21)         once a second; an admin message (200) on connect\n"
               "Other requests are read and not answered, so they time out.\n"
               "\n"
               "Every symbol trades around a price of its own (two decimals, between 5 and\n"
               "500); its quotes, trades, book entries, bars and ticks all follow it.\n",
               kDefaultPassword);
}

}  // namespace

int main(int argc, char** argv) {
  qvsim::ProgramOptions options;
  std::string error;
  if (!qvsim::ParseProgramArguments(argc - 1, argv + 1, options, error)) {
    std::fprintf(stderr, "qvsim: %s\n%s(qvsim --help tells more)\n", error.c_str(), kSynopsis);
    return 2;
  }
  if (options.help) {
    PrintUsage(stdout);
    return 0;
  }

#ifdef _WIN32
  // Ctrl+C reaches a console program as SIGINT on Windows too; without the
  // flag it ends the program as it always did.
  if (options.untilSignal) {
    std::signal(SIGINT, OnSignal);
    std::signal(SIGTERM, OnSignal);
  }
#else
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
#endif
#ifdef SIGPIPE
  std::signal(SIGPIPE, SIG_IGN);
#endif

  std::unique_ptr<qvsim::Program> program;
  try {
    program = std::make_unique<qvsim::Program>(options);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qvsim: cannot listen on 127.0.0.1:%u: %s\n",
                 static_cast<unsigned>(options.port), e.what());
    return 1;
  }

  std::printf("qvsim listening on 127.0.0.1:%u\n", static_cast<unsigned>(program->Port()));
  std::fflush(stdout);

  // A background job of a script has its standard input at its end at
  // once, and one of an interactive shell is stopped when it reads the
  // terminal: with --until-signal it is not read.
  std::thread stdinWatcher;
  if (!options.untilSignal) {
    stdinWatcher = std::thread([] {
      while (std::fgetc(stdin) != EOF) {
      }
      g_stdinClosed = true;
    });
  }

  using Clock = std::chrono::steady_clock;
  const auto every = [](Clock::time_point& next, Clock::time_point now, uint64_t ms) {
    if (ms == 0 || now < next) return false;
    next += std::chrono::milliseconds(ms);
    if (next <= now) next = now + std::chrono::milliseconds(ms);
    return true;
  };
  const uint64_t updatesMs = options.updatesMs;
  Clock::time_point nextTime = Clock::now() + std::chrono::seconds(1);
  Clock::time_point nextUpdate = Clock::now() + std::chrono::milliseconds(updatesMs);
  while (!g_stdinClosed && g_signalled == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const Clock::time_point now = Clock::now();
    if (every(nextTime, now, 1000)) program->SendServerTime();
    if (every(nextUpdate, now, updatesMs)) program->SendUpdates();
  }

  // The services' handlers must not run once they are gone.
  program->Stop();
  std::fflush(stdout);
  if (stdinWatcher.joinable()) {
    if (g_stdinClosed) {
      stdinWatcher.join();
    } else {
      // The watcher is still blocked reading standard input; end without it.
      stdinWatcher.detach();
      std::_Exit(0);
    }
  }
  program.reset();
  return 0;
}
