/*
 * Counts subscriptions from the service's answers, keeps one cache for each counted symbol, and
 * rebuilds that state after a login. Subscribe and Unsubscribe change the counts and the caches'
 * references together; SetIndexSymbol ties a service index to a key, through which CacheByIndex
 * reaches the cache. Resubscribe moves the counts into local maps, adds what is still unconfirmed,
 * and sends it all again; the members fill up anew as answers are counted. TakeAnswer must see an
 * answer before it is counted, so that one already replaced by a later re-send is left out.
 */
#include "streams/StreamSubscriptions.h"

#include <algorithm>

#include "core/ApiState.h"
#include "core/Session.h"
#include "requests/Requests.h"
#include "streams/StreamUpdateDelivery.h"
#include "wire/SymbolConversion.h"

namespace qvlib {

// The parentheses in the new expression zero the record, which the later updates rely on for the
// bytes they do not write.
StreamSubscriptions::StreamSubscriptions(Session* session)
    : session_(session), record_(new _QVSTREAM_UPDATE()) {}

StreamSubscriptions::~StreamSubscriptions() = default;

// Returns the address of a member map without taking the lock. Resubscribe also compares this
// address with the members to choose the matching local map.
SubscriptionCountMap* StreamSubscriptions::GetCountMap(uint32_t requestType) {
  switch (QuoteStreamKindOf(requestType)) {
    case QuoteStreamKind::kAll:
      return &allKinds_;
    case QuoteStreamKind::kQuotesOnly:
      return &quotesOnly_;
    case QuoteStreamKind::kTradesOnly:
      return &tradesOnly_;
    default:
      return nullptr;
  }
}

void StreamSubscriptions::Subscribe(const std::vector<Sorvanta::LONG_SYMBOL>& symbols,
                                    uint32_t requestType) {
  AnnotatedLockGuard<AnnotatedRecursiveMutex> lock(mutex_);
  SubscriptionCountMap* counts = GetCountMap(requestType);
  if (counts == nullptr) return;
  std::string key;
  for (const Sorvanta::LONG_SYMBOL& symbol : symbols) {
    // A symbol that gives no key is skipped alone; the rest of the answer is still counted.
    if (!LongSymbolToString(&symbol, key)) continue;
    auto it = counts->find(key);
    if (it == counts->end()) {
      it = counts->emplace(key, SubscriptionCount{}).first;
      // Only the first answer for a key sets the wire symbol; later ones just raise the count.
      it->second.symbol = symbol;
    }
    ++it->second.count;
    // The kinds share one cache per key, with one reference per count: a symbol counted once under
    // all kinds and twice under quotes only takes three references, and Unsubscribe gives them
    // back one at a time.
    auto cache = caches_.find(key);
    if (cache == caches_.end()) {
      cache = caches_.emplace(key, std::make_shared<StreamCache>(symbol)).first;
      // A binding may have looked for this key earlier and stored null; the new version makes it
      // look again.
      CachesChanged();
    }
    cache->second->AddRef();
  }
}

void StreamSubscriptions::Unsubscribe(const std::vector<Sorvanta::LONG_SYMBOL>& symbols,
                                      uint32_t requestType) {
  AnnotatedLockGuard<AnnotatedRecursiveMutex> lock(mutex_);
  SubscriptionCountMap* counts = GetCountMap(requestType);
  if (counts == nullptr) return;
  std::string key;
  for (const Sorvanta::LONG_SYMBOL& symbol : symbols) {
    if (!LongSymbolToString(&symbol, key)) continue;
    auto it = counts->find(key);
    if (it == counts->end()) {
      // Not counted yet because its re-sent subscription is unanswered: the
      // unsubscription takes it from there, so it is not sent again.
      for (ResentRequest& resent : unconfirmed_) {
        // Kinds are compared rather than raw request types, because different request types can
        // belong to one kind.
        if (QuoteStreamKindOf(resent.requestType) != QuoteStreamKindOf(requestType)) continue;
        const auto r = resent.symbols.find(key);
        if (r == resent.symbols.end()) continue;
        if (--r->second.count == 0) resent.symbols.erase(r);
        // One unsubscribed symbol takes back one count, from the first matching request only.
        break;
      }
      continue;
    }
    // An entry in the map has a count of at least 1, so the decrement cannot wrap, and it is
    // erased on reaching 0.
    if (--it->second.count == 0) counts->erase(it);
    auto cache = caches_.find(key);
    if (cache != caches_.end()) {
      cache->second->Release();
      if (cache->second->GetRefCount() == 0) {
        caches_.erase(cache);
        // Bindings hold plain pointers to caches. Without the new version, CacheByIndex could
        // return the one just erased.
        CachesChanged();
      }
    }
  }
}

void StreamSubscriptions::Resubscribe() {
  SubscriptionCountMap all;
  SubscriptionCountMap quotes;
  SubscriptionCountMap trades;
  {
    AnnotatedLockGuard<AnnotatedRecursiveMutex> lock(mutex_);
    // Swapping with the empty locals clears the members and keeps the old counts for the re-send.
    // Leaving them in place would count each subscription twice once the answers arrive.
    all.swap(allKinds_);
    quotes.swap(quotesOnly_);
    trades.swap(tradesOnly_);
    caches_.clear();
    CachesChanged();
    indexes_.clear();
    // These point into the nodes of indexes_ that were just destroyed, so they must be reset with
    // it.
    for (FoundBinding& found : found_) found = FoundBinding{};
    // What earlier re-sends carried and no answer confirmed goes out again
    // with what the answers did count. A request still in the table may yet
    // be answered on this connection: that answer is then not counted.
    Requests* requests = session_->GetRequests();
    // Only receives the output of Get; what matters is whether the request is still in the table.
    Request left;
    std::vector<uint64_t> superseded;
    // Ids whose request has left the table are dropped here, which keeps the list from growing
    // with every login.
    for (uint64_t id : superseded_) {
      if (requests->Get(id, left)) superseded.push_back(id);
    }
    for (ResentRequest& resent : unconfirmed_) {
      if (resent.requestId != 0 && requests->Get(resent.requestId, left)) {
        superseded.push_back(resent.requestId);
      }
      SubscriptionCountMap* into = GetCountMap(resent.requestType);
      SubscriptionCountMap* target = into == &allKinds_     ? &all
                                     : into == &quotesOnly_ ? &quotes
                                     : into == &tradesOnly_ ? &trades
                                                            : nullptr;
      if (target != nullptr) {
        for (const auto& entry : resent.symbols) {
          auto it = target->find(entry.first);
          // Counts add up: a symbol counted twice with one more unconfirmed goes out three times.
          if (it == target->end())
            it = target->emplace(entry.first, entry.second).first;
          else
            it->second.count += entry.second.count;
        }
      }
      // A key already counted keeps its entry, since market-movers keys are sent once whatever
      // their count.
      for (const auto& key : resent.marketMoversKeys) marketMoversKeys_.emplace(key.first, 1u);
    }
    unconfirmed_.clear();
    superseded_.swap(superseded);
  }
  // From here on the lock is released and the re-sends work on the local maps.
  ResendQuoteStream(all, QVStreamRequestSubscribe);
  ResendQuoteStream(quotes, QVStreamRequestSubscribeQuotesOnly);
  ResendQuoteStream(trades, QVStreamRequestSubscribeTradesOnly);
  ResendMarketMovers();
}

bool StreamSubscriptions::ResendQuoteStream(const SubscriptionCountMap& counts,
                                            uint32_t requestType) {
  // Each symbol as often as it is counted, in ascending key order, sent as
  // the wire symbol the service named it with. A kind larger than one
  // request can carry goes out in several requests.
  std::vector<Sorvanta::LONG_SYMBOL> symbols;
  for (const auto& entry : counts) {
    // A count of 3 puts the symbol in the list three times, so that the answer restores the same
    // count.
    symbols.insert(symbols.end(), entry.second.count, entry.second.symbol);
  }
  if (symbols.empty()) return false;
  const uint64_t handle = HandleFromSession(session_);
  bool allSent = true;
  std::string key;
  for (size_t pos = 0; pos < symbols.size(); pos += kMaxSymbolsPerQuoteStreamRequest) {
    // For example, 70,000 symbols go out as 65,535 and then 4,465. The limit also keeps n within
    // the 16-bit cast below.
    const size_t n = std::min<size_t>(symbols.size() - pos, kMaxSymbolsPerQuoteStreamRequest);
    ResentRequest resent;
    resent.requestType = requestType;
    for (size_t i = pos; i < pos + n; ++i) {
      if (!LongSymbolToString(&symbols[i], key)) continue;
      // Counts only this request's share: a symbol whose repeats straddle two requests is recorded
      // in both, each with its own part.
      SubscriptionCount& count = resent.symbols[key];
      count.symbol = symbols[i];
      ++count.count;
    }
    resent.requestId = CreateQuoteStreamRequestFromWire(
        session_, symbols.data() + pos, static_cast<uint16_t>(n), requestType, nullptr);
    // Copied out because the record is moved away before the send.
    const uint64_t id = resent.requestId;
    // Kept also when it cannot be sent: the next login sends it again.
    RememberResent(std::move(resent));
    // A failure does not end the loop; the remaining requests are still tried.
    if (id == 0 || !QVSendRequest(handle, id, kResendTimeoutMs, nullptr)) allSent = false;
  }
  return allSent;
}

bool StreamSubscriptions::ResendMarketMovers() {
  std::vector<std::string> keys;
  {
    AnnotatedLockGuard<AnnotatedRecursiveMutex> lock(mutex_);
    keys.reserve(marketMoversKeys_.size());
    for (const auto& entry : marketMoversKeys_) keys.push_back(entry.first);
    // Cleared before anything is sent, so that the answers count the keys from zero.
    marketMoversKeys_.clear();
  }
  if (keys.empty()) return false;
  // Once per key whatever its count: the service holds one subscription per
  // key and connection.
  const uint64_t handle = HandleFromSession(session_);
  bool allSent = true;
  for (const std::string& key : keys) {
    ResentRequest resent;
    resent.requestType = QVStreamRequestSubscribe;
    resent.marketMoversKeys.emplace(key, 1u);
    resent.requestId =
        QVCreateMarketMoversStreamRequest(handle, key.c_str(), QVStreamRequestSubscribe, nullptr);
    const uint64_t id = resent.requestId;
    // Kept until answered, also when it cannot be sent: a drop before the
    // answer leaves the key to the next login's re-send.
    RememberResent(std::move(resent));
    if (id == 0 || !QVSendRequest(handle, id, kResendTimeoutMs, nullptr)) allSent = false;
  }
  return allSent;
}

void StreamSubscriptions::SubscribeMarketMovers(std::string_view key) {
  AnnotatedLockGuard<AnnotatedRecursiveMutex> lock(mutex_);
  auto it = marketMoversKeys_.find(key);
  // The lookup works on the view itself; a string is built only for a new key, which starts at 0
  // and is raised to 1 below.
  if (it == marketMoversKeys_.end()) it = marketMoversKeys_.emplace(std::string(key), 0).first;
  ++it->second;
}

void StreamSubscriptions::UnsubscribeMarketMovers(std::string_view key) {
  AnnotatedLockGuard<AnnotatedRecursiveMutex> lock(mutex_);
  const auto it = marketMoversKeys_.find(key);
  if (it == marketMoversKeys_.end()) {
    // Not counted yet because its re-sent subscription is unanswered: the
    // unsubscription takes it from there, so it is not sent again.
    for (ResentRequest& resent : unconfirmed_) {
      const auto r = resent.marketMoversKeys.find(key);
      if (r == resent.marketMoversKeys.end()) continue;
      resent.marketMoversKeys.erase(r);
      break;
    }
    return;
  }
  if (--it->second == 0) marketMoversKeys_.erase(it);
}

uint32_t StreamSubscriptions::GetMarketMoversCount(std::string_view key) {
  AnnotatedLockGuard<AnnotatedRecursiveMutex> lock(mutex_);
  const auto it = marketMoversKeys_.find(key);
  return it == marketMoversKeys_.end() ? 0 : it->second;
}

// Must run before the request is sent, so that TakeAnswer finds the entry however soon the answer
// comes.
void StreamSubscriptions::RememberResent(ResentRequest request) {
  AnnotatedLockGuard<AnnotatedRecursiveMutex> lock(mutex_);
  unconfirmed_.push_back(std::move(request));
}

bool StreamSubscriptions::TakeAnswer(uint64_t requestId) {
  AnnotatedLockGuard<AnnotatedRecursiveMutex> lock(mutex_);
  const auto old = std::find(superseded_.begin(), superseded_.end(), requestId);
  if (old != superseded_.end()) {
    // The id is used up by its one answer.
    superseded_.erase(old);
    return false;
  }
  for (auto it = unconfirmed_.begin(); it != unconfirmed_.end(); ++it) {
    if (it->requestId == requestId) {
      unconfirmed_.erase(it);
      break;
    }
  }
  // Also true for an id found in neither list, such as a request that was not a re-send, so its
  // answer is counted normally.
  return true;
}

size_t StreamSubscriptions::UnconfirmedCount() {
  AnnotatedLockGuard<AnnotatedRecursiveMutex> lock(mutex_);
  return unconfirmed_.size();
}

void StreamSubscriptions::ForgetResent() {
  AnnotatedLockGuard<AnnotatedRecursiveMutex> lock(mutex_);
  unconfirmed_.clear();
  superseded_.clear();
}

// Returns shared ownership, so the caller's cache outlives an Unsubscribe that removes it from the
// table; CacheByIndex gives a plain pointer without that protection.
std::shared_ptr<StreamCache> StreamSubscriptions::FindCacheByIndex(uint32_t index) {
  AnnotatedLockGuard<AnnotatedRecursiveMutex> lock(mutex_);
  const auto binding = indexes_.find(index);
  if (binding == indexes_.end()) return nullptr;
  const auto cache = caches_.find(binding->second.key);
  if (cache == caches_.end()) return nullptr;
  return cache->second;
}

StreamCache* StreamSubscriptions::CacheByIndex(uint32_t index) {
  // Indexes 5 and 69 share slot 5, so the stored index is compared before the slot is used; on a
  // mismatch the map is searched and the slot overwritten.
  FoundBinding& found = found_[index % kFoundBindings];
  if (found.binding == nullptr || found.index != index) {
    const auto it = indexes_.find(index);
    // A miss is not remembered, so an index bound later is found by the next call.
    if (it == indexes_.end()) return nullptr;
    found.index = index;
    found.binding = &it->second;
  }
  IndexBinding& binding = *found.binding;
  // The key is looked up again only after the set of caches changed. A null result is kept too, so
  // an index without a cache costs no repeated search.
  if (binding.cachesVersion != cachesVersion_) {
    const auto cache = caches_.find(binding.key);
    binding.cache = cache == caches_.end() ? nullptr : cache->second.get();
    binding.cachesVersion = cachesVersion_;
  }
  return binding.cache;
}

void StreamSubscriptions::SetIndexSymbol(uint32_t index, const std::string& key) {
  AnnotatedLockGuard<AnnotatedRecursiveMutex> lock(mutex_);
  // Rebinding a known index reuses its node, so pointers to it in found_ stay valid.
  IndexBinding& binding = indexes_[index];
  binding.key = key;
  // cachesVersion_ starts at 1 and only goes up, so 0 marks the binding as out of date.
  binding.cachesVersion = 0;  // found again on the next update
}

size_t StreamSubscriptions::CacheCount() {
  AnnotatedLockGuard<AnnotatedRecursiveMutex> lock(mutex_);
  return caches_.size();
}

size_t StreamSubscriptions::IndexCount() {
  AnnotatedLockGuard<AnnotatedRecursiveMutex> lock(mutex_);
  return indexes_.size();
}

uint32_t StreamSubscriptions::GetCount(uint32_t requestType, const std::string& key) {
  AnnotatedLockGuard<AnnotatedRecursiveMutex> lock(mutex_);
  SubscriptionCountMap* counts = GetCountMap(requestType);
  if (counts == nullptr) return 0;
  const auto it = counts->find(key);
  return it == counts->end() ? 0 : it->second.count;
}

}  // namespace qvlib
