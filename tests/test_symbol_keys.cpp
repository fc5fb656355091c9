// Symbol keys: the key a listener's set is changed under and the key an
// update is dispatched under agree for every symbol, long option roots
// included, and distinct symbols never share a key (zero exchange or
// country bytes included); a long-root option reaches a filtering listener
// over the socket, delivered directly and through the stream queue.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/Session.h"
#include "qvsim/QuoteService.h"
#include "requests/Requests.h"
#include "streams/StreamCache.h"
#include "streams/StreamQueue.h"
#include "streams/StreamSubscriptions.h"
#include "streams/StreamUpdateDelivery.h"
#include "support/TestSupport.h"
#include "support/TestSymbols.h"
#include "wire/SymbolConversion.h"

using namespace qvlib;

namespace {

using namespace std::chrono_literals;

using qvtest::Sym;

Sorvanta::LONG_SYMBOL WireOf(const _QVSYMBOL& s) {
  Sorvanta::LONG_SYMBOL l{};
  Helpers::ConvertSymbol(s, l);
  return l;
}

qvsim::WireSymbol SimWire(const Sorvanta::LONG_SYMBOL& l) {
  qvsim::WireSymbol w;
  std::memcpy(w.data(), &l, sizeof l);
  return w;
}

// A quote record for the symbol a cache would give it, as the decoders
// build it.
std::unique_ptr<_QVSTREAM_UPDATE> QuoteRecord(const _QVSYMBOL& symbol) {
  auto r = std::make_unique<_QVSTREAM_UPDATE>();
  std::memset(r.get(), 0, sizeof *r);
  r->updateType = QVStreamUpdateTypeQuote;
  std::memcpy(&r->quote.symbol, &symbol, sizeof symbol);
  return r;
}

class CountingListener : public QuorvelStreamListener {
 public:
  explicit CountingListener(uint64_t session = 0) : QuorvelStreamListener(session, false) {}
  void Add(const _QVSYMBOL& s) {
    StreamListenerAccess::AddQuoteStreamSymbols(*this, &s, 1, QVStreamRequestSubscribe);
  }
  void Remove(const _QVSYMBOL& s) {
    StreamListenerAccess::RemoveQuoteStreamSymbols(*this, &s, 1, QVStreamRequestSubscribe);
  }
  size_t Quotes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return quotes_.size();
  }
  std::vector<_QVSYMBOL> Seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    return quotes_;
  }

 protected:
  void OnQVStreamQuoteUpdate(_QVQUOTESTREAM_QUOTE_UPDATE* const update) override {
    std::lock_guard<std::mutex> lock(mutex_);
    quotes_.push_back(update->symbol);
  }

 private:
  std::mutex mutex_;
  std::vector<_QVSYMBOL> quotes_;
};

// A text of up to n characters from the alphabet.
std::string RandomText(std::mt19937& rng, size_t minLength, size_t maxLength,
                       const std::string& alphabet) {
  std::uniform_int_distribution<size_t> length(minLength, maxLength);
  std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
  std::string s(length(rng), ' ');
  for (char& c : s) c = alphabet[pick(rng)];
  return s;
}

// A random application symbol: plain, future or option, the options with
// roots of every length, so that many do not fit the 30 units whole.
_QVSYMBOL RandomSymbol(std::mt19937& rng) {
  static const std::string kLetters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  static const std::string kDigits = "0123456789";
  static const std::string kMonths = "FGHJKMNQUVXZ";
  const uint8_t exchanges[] = {' ', 'Q', 'N', 0, 'C'};
  const uint8_t countries[] = {'U', 'C', 'I', 0};
  const uint8_t exchange = exchanges[rng() % sizeof exchanges];
  const uint8_t country = countries[rng() % sizeof countries];
  switch (rng() % 4) {
    case 0:
      return Sym(RandomText(rng, 1, 30, kLetters), "SIC"[rng() % 3], exchange, country);
    case 1:
      return Sym(RandomText(rng, 1, 27, kLetters) + kMonths[rng() % kMonths.size()] +
                     RandomText(rng, 1, 2, kDigits),
                 'F', exchange, country);
    default: {
      std::string text = RandomText(rng, 1, 28, kLetters) + "_" + RandomText(rng, 4, 4, kDigits);
      text +=
          (rng() % 4 == 0) ? "W" + RandomText(rng, 1, 1, "12345") : RandomText(rng, 2, 2, "0123");
      text += (rng() % 2 == 0) ? "C" : "P";
      text += RandomText(rng, 1, 5, kDigits);
      if (rng() % 2 == 0) text += "." + RandomText(rng, 1, 2, kDigits);
      return Sym(text, (rng() % 2 == 0) ? 'O' : 'P', exchange, country);
    }
  }
}

class SymbolKeyTest : public qvtest::ApiTest {};

TEST_F(SymbolKeyTest, SetKeysAndDispatchKeysAgreeForRandomSymbols) {
  std::mt19937 rng(20270101);
  CountingListener listener;
  size_t cut = 0;
  for (int round = 0; round < 4000; ++round) {
    const _QVSYMBOL app = RandomSymbol(rng);
    const Sorvanta::LONG_SYMBOL wire = WireOf(app);
    const std::string setKey = MakeSymbolKey(app);
    if (setKey.empty()) continue;  // no text form: never subscribed
    SCOPED_TRACE(setKey);
    // The subscriptions count the symbol the service echoes under the same key.
    std::string subscriptionKey;
    ASSERT_TRUE(LongSymbolToString(&wire, subscriptionKey));
    EXPECT_EQ(subscriptionKey, setKey);
    // The dispatch key of its updates: the cache's, or the record's own
    // symbol's where that gives it back.
    StreamCache cache(wire);
    EXPECT_EQ(cache.GetRecordKey(), setKey);
    if (cache.RecordSymbolGivesKey()) {
      EXPECT_EQ(MakeSymbolKey(cache.GetSymbol()), setKey);
    } else {
      ++cut;
    }
    // And the listener's filter lets the update through on either road.
    listener.Add(app);
    auto record = QuoteRecord(cache.GetSymbol());
    const std::string_view key(cache.GetRecordKey());
    const size_t before = listener.Quotes();
    DispatchStreamUpdate(record.get(), cache.RecordSymbolGivesKey() ? nullptr : &key);
    EXPECT_EQ(listener.Quotes(), before + 1);
    listener.Remove(app);
  }
  // The round did meet the symbols whose own text does not give the key.
  EXPECT_GT(cut, 0u);
}

TEST_F(SymbolKeyTest, ZeroExchangeAndCountryBytesKeepSymbolsApart) {
  const std::vector<_QVSYMBOL> symbols = {Sym("ABC", 'S', 0, 'U'),   Sym("ABC", 'S', 0, 0),
                                          Sym("ABC", 'S', 'Q', 0),   Sym("ABC", 'S', 0, 'C'),
                                          Sym("ABC", 'S', 'Q', 'U'), Sym("ABC", 'S', ' ', 'U')};
  std::set<std::string> keys;
  for (const _QVSYMBOL& s : symbols) {
    const std::string key = MakeSymbolKey(s);
    // Every byte of the text form: "ABC", the underscore, type, exchange, country.
    EXPECT_EQ(key.size(), 7u);
    std::string wireKey;
    const Sorvanta::LONG_SYMBOL wire = WireOf(s);
    ASSERT_TRUE(LongSymbolToString(&wire, wireKey));
    EXPECT_EQ(wireKey, key);
    // The key reads back as the same symbol.
    Sorvanta::LONG_SYMBOL back{};
    ASSERT_TRUE(StringToLongSymbol(key, &back));
    EXPECT_EQ(std::memcmp(&back, &wire, sizeof wire), 0);
    keys.insert(key);
  }
  EXPECT_EQ(keys.size(), symbols.size());

  // A listener of one of them hears no other.
  CountingListener listener;
  listener.Add(symbols[0]);
  for (const _QVSYMBOL& s : symbols) DispatchStreamUpdate(QuoteRecord(s).get());
  ASSERT_EQ(listener.Quotes(), 1u);
  EXPECT_EQ(listener.Seen()[0].country, 'U');
  EXPECT_EQ(listener.Seen()[0].exchange, 0);

  // The subscriptions count them apart.
  const uint64_t session = MakeSession();
  StreamSubscriptions* subs = SessionOf(session)->GetStreamSubscriptions();
  std::vector<Sorvanta::LONG_SYMBOL> wires;
  for (const _QVSYMBOL& s : symbols) wires.push_back(WireOf(s));
  subs->Subscribe({wires[0], wires[0], wires[1]}, QVStreamRequestSubscribe);
  EXPECT_EQ(subs->GetCount(QVStreamRequestSubscribe, MakeSymbolKey(symbols[0])), 2u);
  EXPECT_EQ(subs->GetCount(QVStreamRequestSubscribe, MakeSymbolKey(symbols[1])), 1u);
  EXPECT_EQ(subs->GetCount(QVStreamRequestSubscribe, MakeSymbolKey(symbols[3])), 0u);
}

// An option whose root fills 24 of the 30 units: its strike does not fit
// the application's text, and the text read back from the wire form is cut
// in another place.
const char kLongRootOption[] = "ABCDEFGHIJKLMNOPQRSTUVWX_25011";

class LongRootOptionTest : public qvtest::ApiTest, public ::testing::WithParamInterface<bool> {};

TEST_P(LongRootOptionTest, ReachesTheFilteringListenerOverTheSocket) {
  const bool queue = GetParam();
  qvsim::Server server;
  qvsim::QuoteService svc(server);
  const uint64_t session = MakeSession();
  const _QVSYMBOL option = Sym(kLongRootOption, 'O', ' ', 'U');
  const _QVSYMBOL plain = Sym("ABCDEFGHIJKLMNOPQRSTUVWX", 'S', ' ', 'U');
  // The record's own symbol does not give the key back: this is the case
  // that needs the wire symbol's key.
  ASSERT_FALSE(StreamCache(WireOf(option)).RecordSymbolGivesKey());

  CountingListener listener(session);
  CountingListener other(session);
  listener.Add(option);
  other.Add(plain);
  ASSERT_TRUE(Start(session, server.Port(), queue));
  ASSERT_TRUE(qvtest::Recorder::Get().WaitForStatusCount(session, 1));
  const int conn = qvtest::Connection(server);
  _QVSYMBOL both[2] = {option, plain};
  const uint64_t id =
      QVCreateQuoteStreamRequest(session, both, 2, QVStreamRequestSubscribe, nullptr);
  ASSERT_TRUE(QVSendRequest(session, id, 30000, nullptr));
  ASSERT_TRUE(svc.WaitForRequests(1, 3s));
  ASSERT_TRUE(qvtest::WaitUntil([&] { return SessionOf(session)->GetRequests()->Size() == 0; }));

  const qvsim::WireSymbol wire = SimWire(WireOf(option));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(svc.PushQuote(conn, wire, 0x40, qvsim::QuoteFields{}, 1000 + i));
  }
  ASSERT_TRUE(svc.PushQuote(conn, SimWire(WireOf(plain)), 0x40, qvsim::QuoteFields{}, 1));
  ASSERT_TRUE(qvtest::WaitUntil([&] { return listener.Quotes() == 3 && other.Quotes() == 1; }));
  // The last update was the plain symbol's: every option update before it
  // has been dispatched, and none went astray.
  EXPECT_EQ(listener.Quotes(), 3u);
  EXPECT_EQ(other.Quotes(), 1u);
  QVShutdownSession(session);
}

INSTANTIATE_TEST_SUITE_P(DirectAndQueued, LongRootOptionTest, ::testing::Bool());

}  // namespace
