// Starts the simulated server on loopback, connects a session to it, and
// prints the session's status changes, the server's time and administrative
// messages as they arrive.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "QuorvelServerAPI.h"
#include "qvsim/SimServer.h"

namespace {

void OnStatus(uint64_t, QVSessionStatusType status) {
  const char* text = status == QVSessionStatusConnected                  ? "connected"
                     : status == QVSessionStatusDisconnected             ? "disconnected"
                     : status == QVSessionStatusDisconnectedDuplicateLogin ? "disconnected by the server"
                                                                           : "unknown";
  std::printf("status %u: %s\n", static_cast<unsigned>(status), text);
  std::fflush(stdout);
}

void OnServerTime(_QVTIME* t) {
  std::printf("server time %04u-%02u-%02u %02u:%02u:%02u.%06u\n", t->year, t->month, t->day,
              t->hour, t->minute, t->second, t->microsecond);
  std::fflush(stdout);
}

void OnAdminMessage(const QVWCHAR* text, const char* text8, bool flag) {
  std::string narrow;
  for (const QVWCHAR* p = text; *p != 0; ++p) narrow.push_back(*p < 0x80 ? static_cast<char>(*p) : '?');
  std::printf("admin message: \"%s\" / \"%s\" (flag %d)\n", narrow.c_str(), text8, flag ? 1 : 0);
  std::fflush(stdout);
}

qvsim::Bytes Micros(uint64_t v) {
  qvsim::Bytes b(8);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  return b;
}

qvsim::Bytes Admin(const std::string& text) {
  qvsim::Bytes b(4501, 0);
  for (size_t i = 0; i < text.size() && i < 500; ++i) {
    b[2 * i] = static_cast<uint8_t>(text[i]);
    b[4000 + i] = static_cast<uint8_t>(text[i]);
  }
  b[4500] = 1;
  return b;
}

}  // namespace

int main() {
  qvsim::Server server;
  std::printf("simulated server on 127.0.0.1:%u\n", static_cast<unsigned>(server.Port()));

  if (!QVInitAPI()) return 1;
  std::printf("API version %u\n", QVGetAPIVersion());
  const uint64_t session = QVCreateSession();
  QVSetServerTimeUpdateCallback(session, &OnServerTime);
  QVSetAdminMessageCallback(session, &OnAdminMessage);
  QVInitSession(session, "127.0.0.1", "", server.Port(), "America/New_York", &OnStatus, false);

  if (!server.WaitForConnections(1, std::chrono::seconds(5))) {
    std::printf("no connection\n");
    return 1;
  }
  const int c = server.LatestConnection();
  server.SendFrame(c, 200, Admin("Welcome to the simulated server"));
  const uint64_t now = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                 std::chrono::system_clock::now().time_since_epoch())
                                                 .count());
  for (int i = 0; i < 3; ++i) {
    server.SendFrame(c, 21, Micros(now + static_cast<uint64_t>(i) * 1000000u));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  // The server drops the connection once; the session reconnects by itself.
  server.Close(c);
  server.WaitForConnections(2, std::chrono::seconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  QVShutdownSession(session);
  QVDestroySession(session);
  QVShutdownAPI();
  server.Stop();
  std::printf("done\n");
  return 0;
}
