// qvsim: the simulated server as a program.
//
//   qvsim [--port N]
//
// Listens on 127.0.0.1 (port 0, the default, lets the system choose), prints
// one line "qvsim listening on 127.0.0.1:PORT", and serves until its standard
// input closes (or, outside Windows, SIGINT or SIGTERM arrives). It answers no
// request yet; it welcomes each new connection with an admin message and
// sends every connection the server time once a second.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "qvsim/SimServer.h"

namespace {

constexpr uint16_t kServerTime = 21;
constexpr uint16_t kAdminMessage = 200;
constexpr char kWelcome[] = "Welcome to the simulated server";

volatile std::sig_atomic_t g_signalled = 0;
std::atomic<bool> g_stdinClosed{false};

extern "C" void OnSignal(int) { g_signalled = 1; }

int Usage() {
  std::fprintf(stderr, "usage: qvsim [--port N]\n");
  return 2;
}

bool ParsePort(const char* text, uint16_t& port) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 0 || value > 65535) return false;
  port = static_cast<uint16_t>(value);
  return true;
}

std::u16string Widen(const char* text) {
  std::u16string out;
  for (const char* p = text; *p != '\0'; ++p) out.push_back(static_cast<char16_t>(*p));
  return out;
}

uint64_t EpochMicros() {
  using namespace std::chrono;
  return static_cast<uint64_t>(
      duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

}  // namespace

int main(int argc, char** argv) {
  uint16_t port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--port" && i + 1 < argc) {
      if (!ParsePort(argv[++i], port)) return Usage();
    } else if (arg.rfind("--port=", 0) == 0) {
      if (!ParsePort(arg.c_str() + 7, port)) return Usage();
    } else {
      return Usage();
    }
  }

#ifndef _WIN32
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
#endif
#ifdef SIGPIPE
  std::signal(SIGPIPE, SIG_IGN);
#endif

  std::unique_ptr<qvsim::Server> server;
  try {
    server = std::make_unique<qvsim::Server>(port);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qvsim: cannot listen on 127.0.0.1:%u: %s\n", port, e.what());
    return 1;
  }

  const qvsim::Bytes welcome = qvsim::wire::AdminMessageBody(Widen(kWelcome), kWelcome, true);
  server->SetConnectHandler([welcome](int) {
    qvsim::Reply reply;
    reply.type = kAdminMessage;
    reply.body = welcome;
    return std::vector<qvsim::Reply>{reply};
  });

  std::printf("qvsim listening on 127.0.0.1:%u\n", static_cast<unsigned>(server->Port()));
  std::fflush(stdout);

  std::thread stdinWatcher([] {
    while (std::fgetc(stdin) != EOF) {
    }
    g_stdinClosed = true;
  });

  using Clock = std::chrono::steady_clock;
  Clock::time_point nextTick = Clock::now() + std::chrono::seconds(1);
  while (!g_stdinClosed && g_signalled == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const Clock::time_point now = Clock::now();
    if (now < nextTick) continue;
    nextTick += std::chrono::seconds(1);
    if (nextTick <= now) nextTick = now + std::chrono::seconds(1);
    qvsim::Reply tick;
    tick.type = kServerTime;
    tick.body = qvsim::wire::ServerTimeBody(EpochMicros());
    for (int id : server->OpenConnections()) server->Queue(id, tick);
  }

  server->Stop();
  server.reset();
  std::fflush(stdout);
  if (g_stdinClosed) {
    stdinWatcher.join();
    return 0;
  }
  // The watcher is still blocked reading standard input; end without it.
  stdinWatcher.detach();
  std::_Exit(0);
}
