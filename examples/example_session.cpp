// Starts the simulated server on loopback, connects a session to it, logs
// in, asks for a bar history, subscribes to quotes and trades of a few
// symbols and to the order book of one, asks for a market-movers table and
// a symbol list, and prints what arrives: status changes, server time,
// administrative messages, the login answer, bars, quotes, trades, book
// updates, the movers and the listed symbols.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "QuorvelServerAPI.h"
#include "qvsim/BookService.h"
#include "qvsim/HistoryService.h"
#include "qvsim/ListService.h"
#include "qvsim/LoginService.h"
#include "qvsim/MoversService.h"
#include "qvsim/QuoteService.h"
#include "qvsim/SimServer.h"

namespace {

std::atomic<bool> g_connected{false};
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

void OnStatus(uint64_t, QVSessionStatusType status) {
  const char* text = status == QVSessionStatusConnected      ? "connected"
                     : status == QVSessionStatusDisconnected ? "disconnected"
                     : status == QVSessionStatusDisconnectedDuplicateLogin
                         ? "disconnected by the server"
                         : "unknown";
  std::printf("status %u: %s\n", static_cast<unsigned>(status), text);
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
  std::printf("login %llu: result %u, %d entitlements granted, time zone \"%s\"\n",
              static_cast<unsigned long long>(requestId), r->loginResult, granted, zone);
  std::fflush(stdout);
  if (r->loginResult == 1) g_loggedIn = true;
}

void OnBars(uint64_t requestId, QVBarHistoryResponseType type, _QVBARHISTORY_RESPONSE* response,
            _QVBARHISTORY_RECORD* records) {
  QVBarHistoryDbResponseParser bars(response, records);
  std::printf("bar history %llu: answer %u, %u bars\n", static_cast<unsigned long long>(requestId),
              static_cast<unsigned>(type), bars.GetRecordCount());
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

void OnQuoteStream(uint64_t requestId, QVStreamResponseType type, _QVQUOTESTREAM_RESPONSE*,
                   uint32_t itemCount) {
  std::printf("quote stream %llu: answer %u for %u symbols\n",
              static_cast<unsigned long long>(requestId), static_cast<unsigned>(type), itemCount);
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
      std::printf("book %s %-6s feed %u ref %llu side %u pos %u %s x %u\n",
                  u->updateType == QVStreamUpdateTypeBookAdd ? "add   " : "change",
                  Narrow(b.symbol.symbol, 30).c_str(), b.feedSource,
                  static_cast<unsigned long long>(b.reference), b.side, b.position,
                  PriceText(b.price).c_str(), b.size);
      ++g_bookUpdates;
      break;
    }
    case QVStreamUpdateTypeBookDelete: {
      const _QVBOOK_DELETE_UPDATE& b = u->bookDelete;
      std::printf("book delete %-6s feed %u ref %llu side %u pos %u\n",
                  Narrow(b.symbol.symbol, 30).c_str(), b.feedSource,
                  static_cast<unsigned long long>(b.reference), b.side, b.position);
      ++g_bookUpdates;
      break;
    }
    case QVStreamUpdateTypeBookDeleteRange: {
      const _QVBOOK_DELETE_RANGE_UPDATE& b = u->bookDeleteRange;
      std::printf("book delete range %-6s feed %u side %u pos %u to %u\n",
                  Narrow(b.symbol.symbol, 30).c_str(), b.feedSource, b.side, b.startPosition,
                  b.endPosition);
      ++g_bookUpdates;
      break;
    }
    case QVStreamUpdateTypeBookTrade: {
      const _QVBOOK_TRADE_UPDATE& b = u->bookTrade;
      std::printf("book trade  %-6s feed %u ref %llu %s x %u\n",
                  Narrow(b.symbol.symbol, 30).c_str(), b.feedSource,
                  static_cast<unsigned long long>(b.reference), PriceText(b.price).c_str(), b.size);
      ++g_bookUpdates;
      break;
    }
    default:
      break;
  }
  std::fflush(stdout);
  ++g_streamUpdates;
}

void OnMarketMovers(uint64_t requestId, QVMarketMoversDbResponseType type,
                    _QVMARKET_MOVERSDB_RESPONSE* r) {
  char key[21] = {};
  std::memcpy(key, r->key, 20);
  std::printf("market movers %llu: answer %u, key \"%s\"\n",
              static_cast<unsigned long long>(requestId), static_cast<unsigned>(type), key);
  for (int i = 0; i < 5; ++i) {
    const _QVMARKET_MOVERS_ITEM& item = r->items[i];
    const _QVPRICE price1 = item.price1;
    const _QVPRICE price2 = item.price2;
    std::printf("  %-6s %s  %s  value %llu  \"%s\"\n", Narrow(item.symbol.symbol, 30).c_str(),
                PriceText(price1).c_str(), PriceText(price2).c_str(),
                static_cast<unsigned long long>(item.value), Narrow(item.text, 100).c_str());
  }
  std::fflush(stdout);
  g_moversDone = true;
}

void OnSymbolList(uint64_t requestId, _QVSYMBOL* symbols, uint32_t count) {
  std::printf("symbol list %llu: %u symbols\n", static_cast<unsigned long long>(requestId), count);
  for (uint32_t i = 0; i < count && i < 5; ++i) {
    std::printf("  %s\n", Narrow(symbols[i].symbol, 30).c_str());
  }
  std::fflush(stdout);
  g_listDone = true;
}

void OnBookStream(uint64_t requestId, QVStreamResponseType type, QVFeedSourceType feed) {
  std::printf("book stream %llu: answer %u for feed %u\n",
              static_cast<unsigned long long>(requestId), static_cast<unsigned>(type),
              static_cast<unsigned>(feed));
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
  for (int i = 0; i < 500 && !pred(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return pred();
}

uint64_t NowMicros() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

int main() {
  qvsim::Server server;
  qvsim::LoginService login(server);
  qvsim::HistoryService history(server);
  qvsim::QuoteService quotes(server);
  qvsim::MoversService movers(server);
  qvsim::ListService lists(server);
  lists.SetChainSize(12);
  qvsim::BookService books(server);
  const char16_t password[] = u"example-password";
  login.SetPassword(password);
  qvsim::LoginAnswer answer;
  answer.serverTimeMicros = NowMicros();
  answer.zoneName = "America/New_York";
  for (int code = 1; code <= 10; ++code) answer.entitlements[code] = 1;
  login.SetAnswer(answer);
  std::printf("simulated server on 127.0.0.1:%u\n", static_cast<unsigned>(server.Port()));

  if (!QVInitAPI()) return 1;
  std::printf("API version %u\n", QVGetAPIVersion());
  const uint64_t session = QVCreateSession();
  _QVGUID apiUserId{};
  for (int i = 0; i < 16; ++i) apiUserId.bytes[i] = static_cast<uint8_t>(0xA0 + i);
  QVSetAPIUserId(session, &apiUserId);
  QVSetServerTimeUpdateCallback(session, &OnServerTime);
  QVSetAdminMessageCallback(session, &OnAdminMessage);
  QVSetStreamUpdateCallback(session, &OnStreamUpdate);
  QVInitSession(session, "127.0.0.1", "", server.Port(), "America/New_York", &OnStatus, false);
  if (!WaitFor([] { return g_connected.load(); })) return 1;

  const char16_t user[] = u"example-user";
  const uint64_t loginId =
      QVCreateLoginRequest(session, reinterpret_cast<const QVWCHAR*>(user),
                           reinterpret_cast<const QVWCHAR*>(password), &OnLogin);
  QVSendRequest(session, loginId, 30000, nullptr);
  if (!WaitFor([] { return g_loggedIn.load(); })) return 1;

  const int c = server.LatestConnection();
  qvsim::Bytes admin(4501, 0);
  const std::string welcome = "Welcome to the simulated server";
  for (size_t i = 0; i < welcome.size(); ++i) {
    admin[2 * i] = static_cast<uint8_t>(welcome[i]);
    admin[4000 + i] = static_cast<uint8_t>(welcome[i]);
  }
  admin[4500] = 1;
  server.SendFrame(c, 200, admin);
  // Enciphered with the key the login agreed on.
  qvsim::Bytes time(8);
  const uint64_t now = NowMicros();
  for (int i = 0; i < 8; ++i) time[i] = static_cast<uint8_t>(now >> (8 * i));
  server.SendFrame(c, 21, time, true);

  const _QVSYMBOL xyz = Stock("XYZ");
  const uint64_t barsId =
      QVCreateBarHistoryDbRequest(session, xyz, QVBarHistoryIntraday, 5, 20, false, &OnBars);
  QVSendRequest(session, barsId, 30000, nullptr);
  WaitFor([] { return g_barsDone.load(); });

  _QVSYMBOL symbols[2] = {Stock("XYZ"), Stock("ABC")};
  const uint64_t streamId =
      QVCreateQuoteStreamRequest(session, symbols, 2, QVStreamRequestSubscribe, &OnQuoteStream);
  QVSendRequest(session, streamId, 30000, nullptr);
  quotes.WaitForRequests(1, std::chrono::seconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const qvsim::WireSymbol wire[2] = {qvsim::MakeWireSymbol("XYZ", 'S', ' ', 'U'),
                                     qvsim::MakeWireSymbol("ABC", 'S', ' ', 'U')};
  for (int i = 0; i < 3; ++i) {
    qvsim::QuoteFields q;
    q.bidPrice = qvsim::WirePrice{static_cast<uint32_t>(10010 + i), 2};
    q.askPrice = qvsim::WirePrice{static_cast<uint32_t>(10020 + i), 2};
    q.bidSize = 100 + 10 * i;
    q.askSize = 200;
    quotes.PushQuote(c, wire[i % 2], 0xF0, q, now + i * 1000);
    qvsim::TradeFields t;
    t.tradePrice = qvsim::WirePrice{static_cast<uint32_t>(10015 + i), 2};
    t.tradeSize = 50;
    quotes.PushTrade(c, wire[i % 2], 0x18, t, now + i * 1000 + 500);
  }
  WaitFor([] { return g_streamUpdates.load() >= 6; });

  // The order book of one symbol: the first message of the book carries its
  // key, later ones its index and what changed.
  const uint64_t bookId =
      QVCreateBookStreamRequest(session, xyz, QVStreamRequestSubscribe, &OnBookStream);
  QVSendRequest(session, bookId, 30000, nullptr);
  WaitFor([] { return g_bookAnswered.load(); });
  qvsim::BookFields level;
  level.price = qvsim::WirePrice{10010, 2};
  level.size = 300;
  level.side = 1;
  level.position = 0;
  level.participant = {'M', 'M', 'I', 'D'};
  books.Push(c, qvsim::BookKind::kAdd, 0, wire[0], 0x3F, level, 1, now);
  level.price = qvsim::WirePrice{10025, 2};
  level.side = 2;
  books.Push(c, qvsim::BookKind::kAdd, 0, wire[0], 0x09, level, 2, now + 10);
  level.size = 250;
  books.Push(c, qvsim::BookKind::kChange, 0, wire[0], 0x1B, level, 1, now + 20);
  level.size = 40;
  books.Push(c, qvsim::BookKind::kTrade, 0, wire[0], 0x0B, level, 3, now + 30);
  books.Push(c, qvsim::BookKind::kDelete, 0, wire[0], 0x18, level, 2, now + 40);
  books.PushDeleteRange(c, 0, wire[0], now + 50, 1, 0, 9);
  WaitFor([] { return g_bookUpdates.load() >= 6; });
  const uint64_t moversId =
      QVCreateMarketMoversDbRequest(session, "NASDAQ_GAINERS", &OnMarketMovers);
  QVSendRequest(session, moversId, 30000, nullptr);
  WaitFor([] { return g_moversDone.load(); });
  const uint64_t listId =
      QVCreateSymbolListRequest(session, QVSymbolListTypeEquityOptions, xyz, &OnSymbolList);
  QVSendRequest(session, listId, 30000, nullptr);
  WaitFor([] { return g_listDone.load(); });

  // The server drops the connection; the session reconnects by itself.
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
