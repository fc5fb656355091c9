// Feeds arbitrary bytes through frame reassembly, deciphering and dispatch,
// as the network thread would after its reads, without a socket. The first
// byte chooses how the stream is cut into reads and whether a key is set.
#include <cstddef>
#include <cstdint>

#include "QuorvelServerAPI.h"
#include "core/Session.h"
#include "net/ServerConnection.h"

using namespace qvlib;

namespace {

void OnTime(_QVTIME*) {}
void OnAdmin(const QVWCHAR* text, const char* text8, bool) {
  // Touch every byte the callback is given, so an overrun would show.
  volatile size_t n = 0;
  for (const QVWCHAR* p = text; *p != 0; ++p) n = n + 1;
  for (const char* p = text8; *p != 0; ++p) n = n + 1;
}
void OnStatus(uint64_t, QVSessionStatusType) {}

struct Fixture {
  Fixture() {
    QVInitAPI();
    Make();
    QVInitSession(handle, "127.0.0.1", "", 1, "", &OnStatus, false);
    QVShutdownSession(handle);
  }
  // A disconnect notice ends a connection for good, and a session never
  // connects again: the next run gets a fresh one (not started: its
  // connection's threads would still be at work during the run).
  void Renew() {
    if (!ServerConnectionAccess::IsEndedByServer(*session->GetServerConnection())) return;
    delete session;
    Make();
  }
  void Make() {
    SessionTiming timing = SessionTiming::Defaults();
    session = SessionAccess::Create(30000, timing);
    session->SetServerTimeUpdateCallback(&OnTime);
    session->SetAdminMessageCallback(&OnAdmin);
    handle = HandleFromSession(session);
  }
  Session* session;
  uint64_t handle;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fixture;
  fixture.Renew();
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;
  if ((mode & 0x80) != 0) {
    const uint8_t key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    fixture.session->SetKey(key, sizeof key);
  } else {
    fixture.session->SetKey(nullptr, 0);
  }
  ServerConnection* conn = fixture.session->GetServerConnection();
  ServerConnectionAccess::ResetReceiveBuffer(*conn);
  const size_t piece = (mode & 0x7F) + 1;
  for (size_t pos = 0; pos < size; pos += piece) {
    const size_t n = size - pos < piece ? size - pos : piece;
    if (!ServerConnectionAccess::ProcessReceived(*conn, data + pos, n)) break;
  }
  return 0;
}
