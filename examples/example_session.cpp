// An application of the client library: connects a session to a server,
// logs in, asks for a bar history, subscribes to quotes and trades of two
// symbols and to the order book of one, and prints what arrives (status
// changes, server time, administrative messages, the login answer, bars,
// quotes, trades and book updates) with the meaning of every code.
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
#include <string>
#include <thread>

#include "QuorvelServerAPI.h"

namespace {

std::atomic<bool> g_connected{false};
std::atomic<bool> g_loginDone{false};
std::atomic<bool> g_loggedIn{false};
std::atomic<bool> g_barsDone{false};
std::atomic<int> g_streamUpdates{0};
std::atomic<bool> g_moversDone{false};
std::atomic<bool> g_listDone{false};
std::atomic<bool> g_bookAnswered{false};
std::atomic<int> g_bookUpdates{0};

std::string Narrow(const QVWCHAR* text, size_t max) {
  std::string s;
  for (size_t i = 0; i < max && text[i] != 0; ++i) {
    s.push_back(text[i] < 0x80 ? static_cast<char>(text[i]) : '?');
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
      return "disconnected (reconnecting)";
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

void OnLogin(uint64_t, uint64_t requestId, _QVLOGIN_RESPONSE* r) {
  int granted = 0;
  for (uint8_t e : r->entitlements) granted += e == 1 ? 1 : 0;
  char zone[51] = {};
  std::memcpy(zone, r->timeZone.name, 50);
  std::printf("login %llu: %s, %d entitlements granted, time zone \"%s\"\n",
              static_cast<unsigned long long>(requestId), LoginResultName(r->loginResult), granted,
              zone);
  std::fflush(stdout);
  g_loginDone = true;
  if (r->loginResult == QVLoginResponseSuccess) g_loggedIn = true;
}

void OnBars(uint64_t requestId, QVBarHistoryResponseType type, _QVBARHISTORY_RESPONSE* response,
            _QVBARHISTORY_RECORD* records) {
  QVBarHistoryDbResponseParser bars(response, records);
  std::printf("bar history %llu: %s, %s, %u bars\n", static_cast<unsigned long long>(requestId),
              BarAnswerName(type), SymbolStatusName(bars.GetSymbolStatus()), bars.GetRecordCount());
  int shown = 0;
  for (bool ok = bars.MoveToFirstRecord(); ok && shown < 5; ok = bars.MoveToNextRecord(), ++shown) {
    PrintTime("  ", bars.GetDateTime());
    std::printf("  O %s H %s L %s C %s  V %llu\n", PriceText(bars.GetOpen()).c_str(),
                PriceText(bars.GetHigh()).c_str(), PriceText(bars.GetLow()).c_str(),
                PriceText(bars.GetClose()).c_str(),
                static_cast<unsigned long long>(bars.GetVolume()));
  }
  std::fflush(stdout);
  g_barsDone = true;
}

void OnQuoteStream(uint64_t requestId, QVStreamResponseType type, _QVQUOTESTREAM_RESPONSE* response,
                   uint32_t itemCount) {
  std::printf("quote stream %llu: %s for %u symbols\n", static_cast<unsigned long long>(requestId),
              StreamAnswerName(type), itemCount);
  QVQuoteStreamResponseParser items(response);
  for (bool ok = items.MoveToFirstDataItem(); ok; ok = items.MoveToNextDataItem()) {
    std::printf("  %s: %s\n", Narrow(items.GetSymbol()->symbol, 30).c_str(),
                SymbolStatusName(items.GetSymbolStatus()));
  }
  std::fflush(stdout);
}

void OnStreamUpdate(_QVSTREAM_UPDATE* u) {
  if (u->updateType == QVStreamUpdateTypeQuote) {
    const _QVQUOTESTREAM_QUOTE_UPDATE& q = u->quote;
    std::printf("quote %-6s bid %s x %u  ask %s x %u\n", Narrow(q.symbol.symbol, 30).c_str(),
                PriceText(q.bidPrice).c_str(), q.bidSize, PriceText(q.askPrice).c_str(), q.askSize);
  } else if (u->updateType == QVStreamUpdateTypeTrade) {
    const _QVQUOTESTREAM_TRADE_UPDATE& t = u->trade;
    std::printf("trade %-6s %s x %u\n", Narrow(t.symbol.symbol, 30).c_str(),
                PriceText(t.tradePrice).c_str(), t.tradeSize);
  }
  switch (u->updateType) {
    case QVStreamUpdateTypeBookAdd:
    case QVStreamUpdateTypeBookChange: {
      const _QVBOOK_ADD_UPDATE& b = u->bookAdd;
      std::printf("book %s %-6s %s ref %llu %s pos %u %s x %u\n",
                  u->updateType == QVStreamUpdateTypeBookAdd ? "add   " : "change",
                  Narrow(b.symbol.symbol, 30).c_str(), FeedName(b.feedSource),
                  static_cast<unsigned long long>(b.reference), SideName(b.side), b.position,
                  PriceText(b.price).c_str(), b.size);
      ++g_bookUpdates;
      break;
    }
    case QVStreamUpdateTypeBookDelete: {
      const _QVBOOK_DELETE_UPDATE& b = u->bookDelete;
      std::printf("book delete %-6s %s ref %llu %s pos %u\n", Narrow(b.symbol.symbol, 30).c_str(),
                  FeedName(b.feedSource), static_cast<unsigned long long>(b.reference),
                  SideName(b.side), b.position);
      ++g_bookUpdates;
      break;
    }
    case QVStreamUpdateTypeBookDeleteRange: {
      const _QVBOOK_DELETE_RANGE_UPDATE& b = u->bookDeleteRange;
      std::printf("book delete range %-6s %s %s pos %u to %u\n",
                  Narrow(b.symbol.symbol, 30).c_str(), FeedName(b.feedSource), SideName(b.side),
                  b.startPosition, b.endPosition);
      ++g_bookUpdates;
      break;
    }
    case QVStreamUpdateTypeBookTrade: {
      const _QVBOOK_TRADE_UPDATE& b = u->bookTrade;
      std::printf("book trade  %-6s %s ref %llu %s x %u\n", Narrow(b.symbol.symbol, 30).c_str(),
                  FeedName(b.feedSource), static_cast<unsigned long long>(b.reference),
                  PriceText(b.price).c_str(), b.size);
      ++g_bookUpdates;
      break;
    }
    default:
      break;
  }
  std::fflush(stdout);
  ++g_streamUpdates;
}

void OnBookStream(uint64_t requestId, QVStreamResponseType type, QVFeedSourceType feed) {
  std::printf("book stream %llu: %s for %s\n", static_cast<unsigned long long>(requestId),
              StreamAnswerName(type), FeedName(feed));
  std::fflush(stdout);
  g_bookAnswered = true;
}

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

  if (!QVInitAPI()) return 1;
  std::printf("API version %u\n", QVGetAPIVersion());
  const uint64_t session = QVCreateSession();
  _QVGUID apiUserId{};
  for (int i = 0; i < 16; ++i) apiUserId.bytes[i] = static_cast<uint8_t>(0xA0 + i);
  QVSetAPIUserId(session, &apiUserId);
  QVSetServerTimeUpdateCallback(session, &OnServerTime);
  QVSetAdminMessageCallback(session, &OnAdminMessage);
  QVSetStreamUpdateCallback(session, &OnStreamUpdate);
  QVInitSession(session, "127.0.0.1", "", port, "America/New_York", &OnStatus, false);

  int rc = 1;
  if (WaitFor([] { return g_connected.load(); })) {
    std::basic_string<QVWCHAR> user, password;
    for (char c : std::string("example-user")) user.push_back(static_cast<QVWCHAR>(c));
    for (char c : passwordText) password.push_back(static_cast<QVWCHAR>(c));
    const uint64_t loginId =
        QVCreateLoginRequest(session, user.c_str(), password.c_str(), &OnLogin);
    QVSendRequest(session, loginId, 30000, nullptr);
    WaitFor([] { return g_loginDone.load(); });
  }
  if (g_loggedIn) {
    const _QVSYMBOL xyz = Stock("XYZ");
    const uint64_t barsId =
        QVCreateBarHistoryDbRequest(session, xyz, QVBarHistoryIntraday, 5, 20, false, &OnBars);
    QVSendRequest(session, barsId, 30000, nullptr);
    WaitFor([] { return g_barsDone.load(); });

    _QVSYMBOL symbols[2] = {Stock("XYZ"), Stock("ABC")};
    const uint64_t streamId =
        QVCreateQuoteStreamRequest(session, symbols, 2, QVStreamRequestSubscribe, &OnQuoteStream);
    QVSendRequest(session, streamId, 30000, nullptr);
    // A quote and a trade per symbol at once, then more as the server sends them.
    if (WaitFor([] { return g_streamUpdates.load() >= 8; })) rc = 0;
  }

  if (rc == 0) {
    // The order book of one symbol: the first message of the book carries
    // its key, later ones its index and what changed.
    rc = 1;
    const uint64_t bookId =
        QVCreateBookStreamRequest(session, Stock("XYZ"), QVStreamRequestSubscribe, &OnBookStream);
    QVSendRequest(session, bookId, 30000, nullptr);
    if (WaitFor([] { return g_bookAnswered.load() && g_bookUpdates.load() >= 2; })) rc = 0;
  }

  QVShutdownSession(session);
  QVDestroySession(session);
  QVShutdownAPI();
  std::printf(rc == 0 ? "done\n" : "failed\n");
  return rc;
}
