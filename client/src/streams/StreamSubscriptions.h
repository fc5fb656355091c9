// A session's quote-stream bookkeeping: how often each symbol is subscribed
// per request kind (counted from the service's answers), one shared cache
// per counted symbol, the service's symbol indexes, and the market-movers
// key counts. Changed only by the thread that handles server messages (the
// dispatch of a connection is serialised), or by another thread once that
// one's handling is visible to it and none is under way (a test that has
// waited for the message counters), and then under the object's
// recursive lock, which every other operation takes too: the quote and
// trade updates, handled on that same thread, find their symbol's cache and
// merge into it without the lock, since nothing else changes the tables
// meanwhile and no other thread reads what the merge writes.
#ifndef QV_STREAMSUBSCRIPTIONS_H
#define QV_STREAMSUBSCRIPTIONS_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "QuorvelServerAPI.h"
#include "base/AnnotatedMutex.h"
#include "base/QvInternal.h"
#include "streams/StreamCache.h"

class Session;

namespace qvlib {

// Message types of the quote stream.
constexpr uint32_t kQuoteStreamRequestMessage = 14;
constexpr uint32_t kQuoteStreamResponseMessage = 15;
constexpr uint32_t kQuoteUpdateMessage = 16;
constexpr uint32_t kTradeUpdateMessage = 17;
// The symbol count of message 14 is 16 bits wide.
constexpr uint32_t kMaxSymbolsPerQuoteStreamRequest = 65535;
// The bytes of a quote or trade record an update writes: the type and the
// longer of the two members; the rest of the record is zero.
constexpr size_t kQuoteTradeRecordBytes =
    offsetof(_QVSTREAM_UPDATE, member) + sizeof(_QVQUOTESTREAM_QUOTE_UPDATE);
static_assert(sizeof(_QVQUOTESTREAM_TRADE_UPDATE) < sizeof(_QVQUOTESTREAM_QUOTE_UPDATE),
              "a quote record is the longer");
// Time-out of the requests the library re-sends by itself.
constexpr uint32_t kResendTimeoutMs = 30000;

// One counted symbol: its count and the wire symbol the service answered
// with, which is what a re-subscription sends again.
struct SubscriptionCount {
  uint32_t count = 0;
  Sorvanta::LONG_SYMBOL symbol{};
};
typedef std::map<std::string, SubscriptionCount, std::less<>> SubscriptionCountMap;
typedef std::map<std::string, uint32_t, std::less<>> KeyCountMap;

// A subscription request the library re-sent by itself after a login, kept
// until its answer arrives: when the connection is lost first, what it
// carried is sent again after the next successful login instead of being
// lost with the cleared counts. A quote-stream request carries symbols of
// one kind, a market-movers request its keys.
struct ResentRequest {
  uint64_t requestId = 0;  // 0: it could not be made
  uint32_t requestType = 0;
  SubscriptionCountMap symbols;
  KeyCountMap marketMoversKeys;
};

class QV_INTERNAL StreamSubscriptions {
 public:
  explicit StreamSubscriptions(Session* session);
  virtual ~StreamSubscriptions();
  StreamSubscriptions(const StreamSubscriptions&) = delete;
  StreamSubscriptions& operator=(const StreamSubscriptions&) = delete;

  // Counts (or uncounts) the symbols of an answer under the kind of the
  // request type; creates and releases the caches.
  void Subscribe(const std::vector<Sorvanta::LONG_SYMBOL>& symbols, uint32_t requestType);
  void Unsubscribe(const std::vector<Sorvanta::LONG_SYMBOL>& symbols, uint32_t requestType);
  // The count map of a request type's kind, null for other types. Only for
  // the thread that handles server messages (and tests).
  SubscriptionCountMap* GetCountMap(uint32_t requestType);

  // After a successful login: drops every count, cache and symbol index and
  // re-sends the subscriptions, one request per kind (more when a kind holds
  // more symbols than a request can carry).
  void Resubscribe();
  // Sends one kind's subscriptions again from a copy of its count map;
  // false when there is nothing to send or a send failed.
  bool ResendQuoteStream(const SubscriptionCountMap& counts, uint32_t requestType);
  // The market-movers part of the re-subscription, last: lists the counted
  // keys, forgets them, and subscribes each once again (its answer counts
  // it anew). False when there was nothing to send or a send failed.
  bool ResendMarketMovers();

  // Counts (or uncounts) a market-movers key whose subscription the
  // service answered with success.
  void SubscribeMarketMovers(std::string_view key);
  void UnsubscribeMarketMovers(std::string_view key);
  uint32_t GetMarketMoversCount(std::string_view key);

  // Notes a request made by the re-subscription, before it is sent.
  void RememberResent(ResentRequest request);
  // Called by the answer handlers of the re-sent kinds for every readable
  // answer, before they count it: the answer confirms its re-sent request.
  // False when the answer belongs to a re-send that a later login on the
  // same connection has already sent again: counting both would count the
  // subscriptions twice, so that answer is not counted.
  bool TakeAnswer(uint64_t requestId);
  // Re-sent requests not yet answered (for tests and diagnostics).
  size_t UnconfirmedCount();
  // Forgets them: a fresh start of the bookkeeping, for tests and fuzzing.
  void ForgetResent();

  // Builds, merges and delivers one quote (2) or trade (1) update.
  void DeliverUpdate(uint32_t updateType, const uint8_t* body, uint32_t length);

  // The cache of an index; only on the thread that handles server messages
  // (the updates merge into it there without the lock).
  std::shared_ptr<StreamCache> FindCacheByIndex(uint32_t index);
  void SetIndexSymbol(uint32_t index, const std::string& key);

  // The lock itself, for tests that hold it across several calls.
  boost::recursive_mutex& GetMutex() { return mutex_.native(); }

  // For tests and diagnostics.
  size_t CacheCount();
  size_t IndexCount();
  uint32_t GetCount(uint32_t requestType, const std::string& key);

 private:
  // A service index: its symbol's key and, found once per change of the
  // caches, that key's cache (null when it has none).
  struct IndexBinding {
    std::string key;
    StreamCache* cache = nullptr;
    uint64_t cachesVersion = 0;
  };
  // The cache bound to an index, null for none. Only on the thread that
  // handles server messages: it refreshes the binding's cache pointer,
  // which no other operation reads. It reads the tables without the lock
  // (see the class): a rule of threads, not of locks, that the analysis
  // cannot check.
  StreamCache* CacheByIndex(uint32_t index) QV_NO_THREAD_SAFETY_ANALYSIS;
  // Called on every insertion into and removal from caches_.
  void CachesChanged() QV_REQUIRES(mutex_) { ++cachesVersion_; }

  Session* session_;
  // The record quote and trade updates are built in: zeroed once, and every
  // update writes all of its first kQuoteTradeRecordBytes, so the rest stays
  // zero without clearing 9,190 bytes per update. Taken through
  // recordInUse_, which only the thread that handles server messages
  // touches; a delivery that starts another (a handler that pumps
  // messages) builds the inner one in a record of its own.
  std::unique_ptr<_QVSTREAM_UPDATE> record_;
  bool recordInUse_ = false;
  std::map<std::string, std::shared_ptr<StreamCache>, std::less<>> caches_ QV_GUARDED_BY(mutex_);
  std::map<uint32_t, IndexBinding> indexes_ QV_GUARDED_BY(mutex_);
  // The bindings found last, by the index's low bits: a binding stays where
  // it is in indexes_ until the map is cleared, which clears these too.
  struct FoundBinding {
    uint32_t index = 0;
    IndexBinding* binding = nullptr;
  };
  static constexpr size_t kFoundBindings = 64;
  FoundBinding found_[kFoundBindings] QV_GUARDED_BY(mutex_);
  uint64_t cachesVersion_ QV_GUARDED_BY(mutex_) = 1;
  SubscriptionCountMap allKinds_ QV_GUARDED_BY(mutex_);
  SubscriptionCountMap tradesOnly_ QV_GUARDED_BY(mutex_);
  SubscriptionCountMap quotesOnly_ QV_GUARDED_BY(mutex_);
  KeyCountMap marketMoversKeys_ QV_GUARDED_BY(mutex_);
  // Re-sent and not yet answered; and the ids of re-sent requests that may
  // still be answered on this connection but were sent again since.
  std::vector<ResentRequest> unconfirmed_ QV_GUARDED_BY(mutex_);
  std::vector<uint64_t> superseded_ QV_GUARDED_BY(mutex_);
  AnnotatedRecursiveMutex mutex_;
};

// Builds a quote-stream request from wire symbols and stores it in the
// session's request table; the request id, 0 when the API is not
// initialised. QVCreateQuoteStreamRequest converts and calls it.
QV_INTERNAL uint64_t CreateQuoteStreamRequestFromWire(Session* session,
                                                      const Sorvanta::LONG_SYMBOL* symbols,
                                                      uint16_t count, uint32_t requestType,
                                                      QVQuoteStreamResponseCallback callback);

}  // namespace qvlib

#endif  // QV_STREAMSUBSCRIPTIONS_H
