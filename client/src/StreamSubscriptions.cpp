#include "StreamSubscriptions.h"

#include <algorithm>
#include <boost/thread/lock_guard.hpp>

#include "ApiState.h"
#include "Session.h"
#include "StreamUpdateDelivery.h"
#include "SymbolConversion.h"

StreamSubscriptions::StreamSubscriptions(Session* session)
    : session_(session), record_(new _QVSTREAM_UPDATE()) {}

StreamSubscriptions::~StreamSubscriptions() = default;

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
  boost::lock_guard<boost::recursive_mutex> lock(mutex_);
  SubscriptionCountMap* counts = GetCountMap(requestType);
  if (counts == nullptr) return;
  std::string key;
  for (const Sorvanta::LONG_SYMBOL& symbol : symbols) {
    if (!LongSymbolToString(&symbol, key)) continue;
    auto it = counts->find(key);
    if (it == counts->end()) {
      it = counts->emplace(key, SubscriptionCount{}).first;
      it->second.symbol = symbol;
    }
    ++it->second.count;
    auto cache = caches_.find(key);
    if (cache == caches_.end()) {
      cache = caches_.emplace(key, std::make_shared<StreamCache>(symbol)).first;
      CachesChanged();
    }
    cache->second->AddRef();
  }
}

void StreamSubscriptions::Unsubscribe(const std::vector<Sorvanta::LONG_SYMBOL>& symbols,
                                      uint32_t requestType) {
  boost::lock_guard<boost::recursive_mutex> lock(mutex_);
  SubscriptionCountMap* counts = GetCountMap(requestType);
  if (counts == nullptr) return;
  std::string key;
  for (const Sorvanta::LONG_SYMBOL& symbol : symbols) {
    if (!LongSymbolToString(&symbol, key)) continue;
    auto it = counts->find(key);
    if (it == counts->end()) continue;
    if (--it->second.count == 0) counts->erase(it);
    auto cache = caches_.find(key);
    if (cache != caches_.end()) {
      cache->second->Release();
      if (cache->second->GetRefCount() == 0) {
        caches_.erase(cache);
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
    boost::lock_guard<boost::recursive_mutex> lock(mutex_);
    all.swap(allKinds_);
    quotes.swap(quotesOnly_);
    trades.swap(tradesOnly_);
    caches_.clear();
    CachesChanged();
    indexes_.clear();
  }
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
    symbols.insert(symbols.end(), entry.second.count, entry.second.symbol);
  }
  if (symbols.empty()) return false;
  const uint64_t handle = HandleFromSession(session_);
  bool allSent = true;
  for (size_t pos = 0; pos < symbols.size(); pos += kMaxSymbolsPerQuoteStreamRequest) {
    const size_t n = std::min<size_t>(symbols.size() - pos, kMaxSymbolsPerQuoteStreamRequest);
    const uint64_t id = CreateQuoteStreamRequestFromWire(
        session_, symbols.data() + pos, static_cast<uint16_t>(n), requestType, nullptr);
    if (id == 0 || !QVSendRequest(handle, id, kResendTimeoutMs, nullptr)) allSent = false;
  }
  return allSent;
}

bool StreamSubscriptions::ResendMarketMovers() {
  std::vector<std::string> keys;
  {
    boost::lock_guard<boost::recursive_mutex> lock(mutex_);
    keys.reserve(marketMoversKeys_.size());
    for (const auto& entry : marketMoversKeys_) keys.push_back(entry.first);
    marketMoversKeys_.clear();
  }
  if (keys.empty()) return false;
  // Once per key whatever its count: the service holds one subscription per
  // key and connection.
  const uint64_t handle = HandleFromSession(session_);
  bool allSent = true;
  for (const std::string& key : keys) {
    const uint64_t id =
        QVCreateMarketMoversStreamRequest(handle, key.c_str(), QVStreamRequestSubscribe, nullptr);
    if (id == 0 || !QVSendRequest(handle, id, kResendTimeoutMs, nullptr)) allSent = false;
  }
  return allSent;
}

void StreamSubscriptions::SubscribeMarketMovers(std::string_view key) {
  boost::lock_guard<boost::recursive_mutex> lock(mutex_);
  auto it = marketMoversKeys_.find(key);
  if (it == marketMoversKeys_.end()) it = marketMoversKeys_.emplace(std::string(key), 0).first;
  ++it->second;
}

void StreamSubscriptions::UnsubscribeMarketMovers(std::string_view key) {
  boost::lock_guard<boost::recursive_mutex> lock(mutex_);
  const auto it = marketMoversKeys_.find(key);
  if (it == marketMoversKeys_.end()) return;
  if (--it->second == 0) marketMoversKeys_.erase(it);
}

uint32_t StreamSubscriptions::GetMarketMoversCount(std::string_view key) {
  boost::lock_guard<boost::recursive_mutex> lock(mutex_);
  const auto it = marketMoversKeys_.find(key);
  return it == marketMoversKeys_.end() ? 0 : it->second;
}

std::shared_ptr<StreamCache> StreamSubscriptions::FindCacheByIndex(uint32_t index) {
  boost::lock_guard<boost::recursive_mutex> lock(mutex_);
  const auto binding = indexes_.find(index);
  if (binding == indexes_.end()) return nullptr;
  const auto cache = caches_.find(binding->second.key);
  if (cache == caches_.end()) return nullptr;
  return cache->second;
}

StreamCache* StreamSubscriptions::CacheByIndex(uint32_t index) {
  const auto it = indexes_.find(index);
  if (it == indexes_.end()) return nullptr;
  IndexBinding& binding = it->second;
  if (binding.cachesVersion != cachesVersion_) {
    const auto cache = caches_.find(binding.key);
    binding.cache = cache == caches_.end() ? nullptr : cache->second.get();
    binding.cachesVersion = cachesVersion_;
  }
  return binding.cache;
}

void StreamSubscriptions::SetIndexSymbol(uint32_t index, const std::string& key) {
  boost::lock_guard<boost::recursive_mutex> lock(mutex_);
  IndexBinding& binding = indexes_[index];
  binding.key = key;
  binding.cachesVersion = 0;  // found again on the next update
}

size_t StreamSubscriptions::CacheCount() {
  boost::lock_guard<boost::recursive_mutex> lock(mutex_);
  return caches_.size();
}

size_t StreamSubscriptions::IndexCount() {
  boost::lock_guard<boost::recursive_mutex> lock(mutex_);
  return indexes_.size();
}

uint32_t StreamSubscriptions::GetCount(uint32_t requestType, const std::string& key) {
  boost::lock_guard<boost::recursive_mutex> lock(mutex_);
  SubscriptionCountMap* counts = GetCountMap(requestType);
  if (counts == nullptr) return 0;
  const auto it = counts->find(key);
  return it == counts->end() ? 0 : it->second.count;
}
