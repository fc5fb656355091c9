// Feeds arbitrary quote-stream answers (message 15), quote updates (16) and
// trade updates (17) to their handlers, as the network thread would. The
// input is a run of messages: a selector byte (the type), a length byte and
// that many body bytes (fewer at the end of the input). A few symbols are
// counted beforehand, so updates that bind them reach the caches and the
// delivery.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "QuorvelServerAPI.h"
#include "core/Session.h"
#include "net/ServerConnection.h"
#include "streams/StreamSubscriptions.h"

using namespace qvlib;

namespace {

void OnUpdate(_QVSTREAM_UPDATE* record) {
  // Touch every byte, so an uninitialised or overrun byte would show.
  volatile uint8_t sum = 0;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(record);
  for (size_t i = 0; i < sizeof *record; ++i) sum = sum + p[i];
}
void OnStatus(uint64_t, QVSessionStatusType) {}

class Listener : public QuorvelStreamListener {
 public:
  Listener() : QuorvelStreamListener(0, true) {}

 protected:
  void OnQVStreamQuoteUpdate(_QVQUOTESTREAM_QUOTE_UPDATE* const u) override {
    volatile uint32_t x = u->askSize;
    (void)x;
  }
};

struct Fixture {
  Fixture() {
    QVInitAPI();
    session = SessionAccess::Create(30000, SessionTiming::Defaults());
    session->SetStreamUpdateCallback(&OnUpdate);
    handle = HandleFromSession(session);
    QVInitSession(handle, "127.0.0.1", "", 1, "", &OnStatus, false);
    QVShutdownSession(handle);
    listener = new Listener;
  }
  void Reset() {
    StreamSubscriptions* subs = session->GetStreamSubscriptions();
    std::vector<Sorvanta::LONG_SYMBOL> symbols(3);
    for (size_t i = 0; i < symbols.size(); ++i) {
      std::memset(&symbols[i], 0, sizeof symbols[i]);
      symbols[i].text[0] = static_cast<uint8_t>('A' + i);
      symbols[i].symbolType = 'S';
      symbols[i].exchange = 'Q';
      symbols[i].country = 'U';
    }
    // Drops the previous run's counts, caches and indexes (nothing is sent:
    // the session is not connected).
    subs->Resubscribe();
    // The re-send just made is never answered here: it must not come back
    // with the next run's.
    subs->ForgetResent();
    subs->Subscribe(symbols, QVStreamRequestSubscribe);
  }
  Session* session;
  uint64_t handle;
  Listener* listener;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fixture;
  fixture.Reset();
  ServerConnection* conn = fixture.session->GetServerConnection();
  size_t pos = 0;
  while (pos + 2 <= size) {
    const uint8_t selector = data[pos];
    size_t n = data[pos + 1];
    pos += 2;
    if (n > size - pos) n = size - pos;
    // Each body is copied to a buffer of exactly its length, so a read past
    // it is caught.
    std::vector<uint8_t> body(data + pos, data + pos + n);
    const uint8_t* p = body.empty() ? nullptr : body.data();
    switch (selector % 3) {
      case 0:
        conn->HandleQuoteStreamResponse(p, static_cast<uint32_t>(n));
        break;
      case 1:
        conn->HandleQuoteUpdate(p, static_cast<uint32_t>(n));
        break;
      default:
        conn->HandleTradeUpdate(p, static_cast<uint32_t>(n));
        break;
    }
    pos += n;
  }
  return 0;
}
