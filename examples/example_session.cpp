// An application of the client library, built the way applications use it:
// one class derived from the requestor and the stream listener classes logs
// in, asks for a bar history, subscribes to quotes and trades of two symbols
// and to the order book of one; another, derived from the alerts requestor
// and listener classes, subscribes to an alert. Their handlers print what
// arrives (with the meaning of every code), as do the session's own
// callbacks (status changes, server time, administrative messages).
//
//   qv_example PORT [PASSWORD]
//
// It talks to the server over the network only: scripts/run-example.sh
// starts the simulated server (qvsim, a separate process) and runs this
// program against it.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "QuorvelServerAPI.h"

namespace {

std::atomic<bool> g_connected{false};
// Set before the example stops its own session, whose last status is then
// a disconnection the library does not follow with a reconnect.
std::atomic<bool> g_stopping{false};

// The records are packed, so a text field may lie at an odd address: each
// unit is copied out rather than read in place.
std::string Narrow(const QVWCHAR* text, size_t max) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  std::string s;
  for (size_t i = 0; i < max; ++i) {
    QVWCHAR unit;
    std::memcpy(&unit, bytes + i * sizeof unit, sizeof unit);
    if (unit == 0) break;
    s.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
  }
  return s;
}

// A price as text with its own number of decimals, without the C library's
// locale-dependent float formatting.
std::string PriceText(const _QVPRICE& p) {
  double v = p.value;
  const bool negative = v < 0;
  if (negative) v = -v;
  uint64_t scale = 1;
  for (int i = 0; i < p.precision && i < 9; ++i) scale *= 10;
  const uint64_t units = static_cast<uint64_t>(v * static_cast<double>(scale) + 0.5);
  std::string text = std::to_string(units / scale);
  if (p.precision > 0) {
    std::string frac = std::to_string(units % scale);
    text += "." + std::string(p.precision - frac.size(), '0') + frac;
  }
  return negative ? "-" + text : text;
}

void PrintTime(const char* label, const _QVTIME& t) {
  std::printf("%s%04u-%02u-%02u %02u:%02u:%02u.%06u", label, t.year, t.month, t.day, t.hour,
              t.minute, t.second, t.microsecond);
}

const char* StatusName(QVSessionStatusType status) {
  switch (status) {
    case QVSessionStatusConnected:
      return "connected";
    case QVSessionStatusDisconnected:
      return g_stopping ? "disconnected (the example is stopping the session)"
                        : "disconnected (reconnecting)";
    case QVSessionStatusDisconnectedDuplicateLogin:
      return "disconnected by the server (duplicate login; no reconnect)";
  }
  return "unknown status";
}

const char* LoginResultName(uint32_t result) {
  switch (result) {
    case QVLoginResponseSuccess:
      return "success";
    case QVLoginResponseInvalidUserid:
      return "invalid user id";
    case QVLoginResponseInvalidPassword:
      return "invalid password";
    case QVLoginResponseInvalidRequest:
      return "invalid request";
    case QVLoginResponseLoginDenied:
      return "login denied";
    case QVLoginResponseServerError:
      return "server error";
  }
  return "unknown login result";
}

const char* BarAnswerName(QVBarHistoryResponseType type) {
  switch (type) {
    case QVBarHistoryResponseSuccess:
      return "success";
    case QVBarHistoryResponseInvalidRequest:
      return "invalid request";
    case QVBarHistoryResponseMaxLimitReached:
      return "limit reached";
    case QVBarHistoryResponseDenied:
      return "denied";
  }
  return "unknown answer";
}

const char* StreamAnswerName(QVStreamResponseType type) {
  switch (type) {
    case QVStreamResponseSuccess:
      return "success";
    case QVStreamResponseInvalidRequest:
      return "invalid request";
    case QVStreamResponseDenied:
      return "denied";
  }
  return "unknown answer";
}

const char* SymbolStatusName(QVSymbolStatusType status) {
  switch (status) {
    case QVSymbolStatusSuccess:
      return "ok";
    case QVSymbolStatusInvalid:
      return "invalid symbol";
    case QVSymbolStatusUnavailable:
      return "unavailable";
    case QVSymbolStatusNoPermission:
      return "no permission";
  }
  return "unknown symbol status";
}

const char* SideName(uint32_t side) {
  return side == QVBookMarketSideBid ? "bid" : side == QVBookMarketSideAsk ? "ask" : "side?";
}

const char* FeedName(uint32_t feed) { return feed == 0 ? "TotalView" : "feed?"; }

void OnStatus(uint64_t, QVSessionStatusType status) {
  std::printf("status: %s\n", StatusName(status));
  std::fflush(stdout);
  if (status == QVSessionStatusConnected) g_connected = true;
}

void OnServerTime(_QVTIME* t) {
  PrintTime("server time ", *t);
  std::printf("\n");
  std::fflush(stdout);
}

void OnAdminMessage(const QVWCHAR* text, const char* text8, bool flag) {
  std::printf("admin message: \"%s\" / \"%s\" (flag %d)\n", Narrow(text, 2000).c_str(), text8,
              flag ? 1 : 0);
  std::fflush(stdout);
}

// The market-data side of the application. Its stream-listener part
// receives the updates of the symbols and books its own requests subscribed
// to (the listener's sets follow its quote-stream requests when they are
// sent and its book-stream requests when they are answered). Answers come
// on the network thread, so the flags it sets are atomics.
class MarketClient : public QuorvelServerRequestor, public QuorvelStreamListener {
 public:
  explicit MarketClient(uint64_t session)
      : QuorvelServerRequestor(session), QuorvelStreamListener(session, false) {}
  // Closes what is still outstanding before the members go.
  ~MarketClient() override { CloseAllQVRequests(); }

  std::atomic<bool> loginDone{false};
  std::atomic<bool> loggedIn{false};
  std::atomic<bool> barsDone{false};
  std::atomic<int> streamUpdates{0};
  std::atomic<bool> bookAnswered{false};
  std::atomic<int> bookUpdates{0};

 protected:
  void OnQVRequestTimeout(uint64_t requestId) override {
    std::printf("request %llu timed out\n", static_cast<unsigned long long>(requestId));
    std::fflush(stdout);
  }

  void OnQVLoginResponse(uint64_t requestId, _QVLOGIN_RESPONSE* const r) override {
    int granted = 0;
    for (uint8_t e : r->entitlements) granted += e == 1 ? 1 : 0;
    char zone[51] = {};
    std::memcpy(zone, r->timeZone.name, 50);
    std::printf("login %llu: %s, %d entitlements granted, time zone \"%s\"\n",
                static_cast<unsigned long long>(requestId), LoginResultName(r->loginResult),
                granted, zone);
    std::fflush(stdout);
    if (r->loginResult == QVLoginResponseSuccess) loggedIn = true;
    loginDone = true;
  }

  void OnQVBarHistoryDbResponse(uint64_t requestId, QVBarHistoryResponseType type,
                                _QVBARHISTORY_RESPONSE* const response,
                                _QVBARHISTORY_RECORD* const records) override {
    QVBarHistoryDbResponseParser bars(response, records);
    std::printf("bar history %llu: %s, %s, %u bars\n", static_cast<unsigned long long>(requestId),
                BarAnswerName(type), SymbolStatusName(bars.GetSymbolStatus()),
                bars.GetRecordCount());
    int shown = 0;
    for (bool ok = bars.MoveToFirstRecord(); ok && shown < 5;
         ok = bars.MoveToNextRecord(), ++shown) {
      PrintTime("  ", bars.GetDateTime());
      std::printf("  O %s H %s L %s C %s  V %llu\n", PriceText(bars.GetOpen()).c_str(),
                  PriceText(bars.GetHigh()).c_str(), PriceText(bars.GetLow()).c_str(),
                  PriceText(bars.GetClose()).c_str(),
                  static_cast<unsigned long long>(bars.GetVolume()));
    }
    std::fflush(stdout);
    barsDone = true;
  }

  void OnQVQuoteStreamResponse(uint64_t requestId, QVStreamResponseType type,
                               _QVQUOTESTREAM_RESPONSE* const response,
                               uint32_t itemCount) override {
    std::printf("quote stream %llu: %s for %u symbols\n",
                static_cast<unsigned long long>(requestId), StreamAnswerName(type), itemCount);
    QVQuoteStreamResponseParser items(response);
    for (bool ok = items.MoveToFirstDataItem(); ok; ok = items.MoveToNextDataItem()) {
      std::printf("  %s: %s\n", Narrow(items.GetSymbol()->symbol, 30).c_str(),
                  SymbolStatusName(items.GetSymbolStatus()));
    }
    std::fflush(stdout);
  }

  void OnQVBookStreamResponse(uint64_t requestId, QVStreamResponseType type,
                              QVFeedSourceType feed) override {
    std::printf("book stream %llu: %s for %s\n", static_cast<unsigned long long>(requestId),
                StreamAnswerName(type), FeedName(feed));
    std::fflush(stdout);
    bookAnswered = true;
  }

  void OnQVStreamQuoteUpdate(_QVQUOTESTREAM_QUOTE_UPDATE* const q) override {
    std::printf("quote %-6s bid %s x %u  ask %s x %u\n", Narrow(q->symbol.symbol, 30).c_str(),
                PriceText(q->bidPrice).c_str(), q->bidSize, PriceText(q->askPrice).c_str(),
                q->askSize);
    std::fflush(stdout);
    ++streamUpdates;
  }

  void OnQVStreamTradeUpdate(_QVQUOTESTREAM_TRADE_UPDATE* const t) override {
    std::printf("trade %-6s %s x %u\n", Narrow(t->symbol.symbol, 30).c_str(),
                PriceText(t->tradePrice).c_str(), t->tradeSize);
    std::fflush(stdout);
    ++streamUpdates;
  }

  void OnQVStreamBookAddUpdate(_QVBOOK_ADD_UPDATE* const b) override {
    PrintBookEntry("add   ", *b);
  }
  void OnQVStreamBookChangeUpdate(_QVBOOK_CHANGE_UPDATE* const b) override {
    PrintBookEntry("change", *reinterpret_cast<const _QVBOOK_ADD_UPDATE*>(b));
  }

  void OnQVStreamBookDeleteUpdate(_QVBOOK_DELETE_UPDATE* const b) override {
    std::printf("book delete %-6s %s ref %llu %s pos %u\n", Narrow(b->symbol.symbol, 30).c_str(),
                FeedName(b->feedSource), static_cast<unsigned long long>(b->reference),
                SideName(b->side), b->position);
    std::fflush(stdout);
    ++bookUpdates;
  }

  void OnQVStreamBookDeleteRangeUpdate(_QVBOOK_DELETE_RANGE_UPDATE* const b) override {
    std::printf("book delete range %-6s %s %s pos %u to %u\n", Narrow(b->symbol.symbol, 30).c_str(),
                FeedName(b->feedSource), SideName(b->side), b->startPosition, b->endPosition);
    std::fflush(stdout);
    ++bookUpdates;
  }

  void OnQVStreamBookTradeUpdate(_QVBOOK_TRADE_UPDATE* const b) override {
    std::printf("book trade  %-6s %s ref %llu %s x %u\n", Narrow(b->symbol.symbol, 30).c_str(),
                FeedName(b->feedSource), static_cast<unsigned long long>(b->reference),
                PriceText(b->price).c_str(), b->size);
    std::fflush(stdout);
    ++bookUpdates;
  }

 private:
  void PrintBookEntry(const char* what, const _QVBOOK_ADD_UPDATE& b) {
    std::printf("book %s %-6s %s ref %llu %s pos %u %s x %u\n", what,
                Narrow(b.symbol.symbol, 30).c_str(), FeedName(b.feedSource),
                static_cast<unsigned long long>(b.reference), SideName(b.side), b.position,
                PriceText(b.price).c_str(), b.size);
    std::fflush(stdout);
    ++bookUpdates;
  }
};

// The alerts side: its listener part receives the alerts of the
// subscription ids its own requests subscribed to.
class AlertClient : public QuorvelAlertsRequestor, public QuorvelAlertsListener {
 public:
  explicit AlertClient(uint64_t session)
      : QuorvelAlertsRequestor(session), QuorvelAlertsListener(session, false) {}
  ~AlertClient() override { CloseAllQVAlertRequests(); }

  std::atomic<bool> subscribed{false};
  std::atomic<int> alerts{0};

 protected:
  void OnQVAlertSubscriptionResponse(uint64_t requestId,
                                     _QVALERT_SUBSCRIPTION_RESPONSE* response) override {
    std::printf("alert subscription %llu: response %u\n",
                static_cast<unsigned long long>(requestId), response->responseType);
    std::fflush(stdout);
    subscribed = true;
  }

  void OnQVStreamAlertUpdate(_QVALERT_UPDATE* update) override {
    const _QVALERT_RECORD& r = update->record;
    double value = 0;
    std::memcpy(&value, r.value, sizeof value);
    PrintTime("alert ", r.time);
    std::printf("  subscription %u: %s, alert type %u, value %.2f\n",
                static_cast<unsigned>(update->alertSubscriptionId),
                Narrow(r.symbol.symbol, 30).c_str(), r.alertType, value);
    std::fflush(stdout);
    ++alerts;
  }
};

_QVSYMBOL Stock(const char* text) {
  _QVSYMBOL s{};
  for (size_t i = 0; text[i] != 0 && i < 30; ++i) s.symbol[i] = static_cast<QVWCHAR>(text[i]);
  s.symbolType = 'S';
  s.exchange = ' ';
  s.country = 'U';
  return s;
}

template <typename Pred>
bool WaitFor(Pred pred) {
  for (int i = 0; i < 3000 && !pred(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return pred();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: qv_example PORT [PASSWORD]\n");
    return 2;
  }
  const uint32_t port = static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10));
  const std::string passwordText = argc > 2 ? argv[2] : "qvsim";

  // The lifecycle: the API, then a session, its callbacks, its start.
  if (!QVInitAPI()) return 1;
  std::printf("API version %u\n", QVGetAPIVersion());
  const uint64_t session = QVCreateSession();
  _QVGUID apiUserId{};
  for (int i = 0; i < 16; ++i) apiUserId.bytes[i] = static_cast<uint8_t>(0xA0 + i);
  QVSetAPIUserId(session, &apiUserId);
  QVSetServerTimeUpdateCallback(session, &OnServerTime);
  QVSetAdminMessageCallback(session, &OnAdminMessage);
  // Requestor and listener objects live between QVInitAPI and QVShutdownAPI.
  auto market = std::make_unique<MarketClient>(session);
  auto alerts = std::make_unique<AlertClient>(session);
  QVInitSession(session, "127.0.0.1", "", port, "America/New_York", &OnStatus, false);

  int rc = 1;
  if (WaitFor([] { return g_connected.load(); })) {
    // The library never logs in by itself: after each connection the
    // application does.
    std::basic_string<QVWCHAR> user, password;
    for (char c : std::string("example-user")) user.push_back(static_cast<QVWCHAR>(c));
    for (char c : passwordText) password.push_back(static_cast<QVWCHAR>(c));
    market->SendQVLoginRequest(user.c_str(), password.c_str(), 30000);
    WaitFor([&] { return market->loginDone.load(); });
  }
  if (market->loggedIn) {
    market->SendQVBarHistoryDbRequest(Stock("XYZ"), QVBarHistoryIntraday, 5, 20, false, 30000);
    WaitFor([&] { return market->barsDone.load(); });

    _QVSYMBOL symbols[2] = {Stock("XYZ"), Stock("ABC")};
    market->SendQVQuoteStreamRequest(symbols, 2, QVStreamRequestSubscribe, 30000);
    // A quote and a trade per symbol at once, then more as the server sends them.
    if (WaitFor([&] { return market->streamUpdates.load() >= 8; })) rc = 0;
  }

  if (rc == 0) {
    // The order book of one symbol: the first message of the book carries
    // its key, later ones its index and what changed.
    rc = 1;
    market->SendQVBookStreamRequest(Stock("XYZ"), QVStreamRequestSubscribe, 30000);
    if (WaitFor([&] { return market->bookAnswered.load() && market->bookUpdates.load() >= 2; })) {
      rc = 0;
    }
  }

  if (rc == 0) {
    // One alert subscription (id 7): a price crossing on XYZ.
    rc = 1;
    _QVSYMBOL xyz = Stock("XYZ");
    _QVALERT_LIST_ITEM crossing{};
    crossing.alertType = 5;
    alerts->SendQVAlertSubscriptionRequest(&xyz, 1, &crossing, 1, nullptr, 0, 7, 30000);
    if (WaitFor([&] { return alerts->subscribed.load() && alerts->alerts.load() >= 2; })) rc = 0;
  }

  // Stop the session first, so that no handler runs while the objects go.
  g_stopping = true;
  QVShutdownSession(session);
  alerts.reset();
  market.reset();
  QVDestroySession(session);
  QVShutdownAPI();
  std::printf(rc == 0 ? "done\n" : "failed\n");
  return rc;
}
