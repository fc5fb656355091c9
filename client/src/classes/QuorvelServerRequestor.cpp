// QuorvelServerRequestor: the Send methods, the private callbacks that turn
// answers and time-outs into handler calls, and the registry's bookkeeping.
#include <cstring>
#include <vector>

#include "core/ApiState.h"
#include "core/Registries.h"
#include "core/Session.h"

using namespace qvlib;

namespace qvlib {

struct ServerRequestorAccess {
  // Whatever ends a request, its book-stream record goes with its entry: a
  // time-out leaves none behind.
  template <typename Call>
  static void Deliver(uint64_t requestId, Call call) {
    ServerRequestorRegistry* registry = GetServerRequestorRegistry();
    // The record is erased under the registry's lock, which Take holds while
    // it calls this; the analysis cannot tie Take's lock to this registry.
    DeliverToRequestor(
        registry, requestId,
        [registry](const ServerRequestorRegistry::Key& key)
            QV_NO_THREAD_SAFETY_ANALYSIS { registry->bookStreamRequests.erase(key); },
        call);
  }

  // Enters a built request in the registry and sends it; 0 when either fails.
  static uint64_t Register(QuorvelServerRequestor& requestor, uint64_t requestId,
                           uint32_t timeoutMs, const void* bookRequest);

  static QuorvelStreamListener* AsListener(QuorvelServerRequestor* object) {
    return dynamic_cast<QuorvelStreamListener*>(object);
  }

  // --- the private callbacks, one per answer family ---

  static void OnRequestTimeout(uint64_t id) {
    Deliver(id, [&](QuorvelServerRequestor* o) { o->OnQVRequestTimeout(id); });
  }
  static void OnLogin(uint64_t, uint64_t id, _QVLOGIN_RESPONSE* response) {
    Deliver(id, [&](QuorvelServerRequestor* o) { o->OnQVLoginResponse(id, response); });
  }
  static void OnBarHistory(uint64_t id, QVBarHistoryResponseType type,
                           _QVBARHISTORY_RESPONSE* response, _QVBARHISTORY_RECORD* records) {
    Deliver(id, [&](QuorvelServerRequestor* o) {
      o->OnQVBarHistoryDbResponse(id, type, response, records);
    });
  }
  static void OnTickHistory(uint64_t id, QVTickHistoryResponseType type,
                            _QVTICKHISTORY_RESPONSE* response, _QVTICKHISTORY_RECORD* records) {
    Deliver(id, [&](QuorvelServerRequestor* o) {
      o->OnQVTickHistoryDbResponse(id, type, response, records);
    });
  }
  static void OnSnapshot(uint64_t id, QVSnapshotDbResponseType type, _QVSNAPSHOTDB_RESPONSE* blocks,
                         uint32_t count) {
    Deliver(id,
            [&](QuorvelServerRequestor* o) { o->OnQVSnapshotDbResponse(id, type, blocks, count); });
  }
  static void OnBookStream(uint64_t id, QVStreamResponseType type, QVFeedSourceType feed) {
    ServerRequestorRegistry* registry = GetServerRequestorRegistry();
    BookStreamRequestInfo book{};
    bool haveBook = false;
    // Under the registry's lock, held by Take (see Deliver).
    DeliverToRequestor(
        registry, id,
        [&](const ServerRequestorRegistry::Key& key) QV_NO_THREAD_SAFETY_ANALYSIS {
          auto it = registry->bookStreamRequests.find(key);
          if (it == registry->bookStreamRequests.end()) return;
          book = it->second;
          haveBook = true;
          registry->bookStreamRequests.erase(it);
        },
        [&](QuorvelServerRequestor* object) {
          // The listener's books follow the answer's feed, whatever its code.
          QuorvelStreamListener* listener = AsListener(object);
          if (listener != nullptr && haveBook) {
            const _QVSYMBOL symbol = book.symbol;
            if (book.requestType == QVStreamRequestSubscribe) {
              StreamListenerAccess::AddBookSymbol(*listener, static_cast<uint32_t>(feed), symbol);
            } else if (book.requestType == QVStreamRequestUnsubscribe) {
              StreamListenerAccess::RemoveBookSymbol(*listener, static_cast<uint32_t>(feed),
                                                     symbol);
            }
          }
          object->OnQVBookStreamResponse(id, type, feed);
        });
  }
  static void OnBookSnapshot(uint64_t id, QVBookSnapshotResponseType type, QVFeedSourceType feed,
                             uint64_t value, _QVBOOKSNAPSHOT_ITEM* items, uint32_t count) {
    Deliver(id, [&](QuorvelServerRequestor* o) {
      o->OnQVBookSnapshotResponse(id, type, feed, value, items, count);
    });
  }
  static void OnBookPriceStatistics(uint64_t id, QVBookPriceStatisticsResponseType type,
                                    QVFeedSourceType feed, _QVBOOK_PRICE_STATISTIC_ITEM* items,
                                    uint32_t count) {
    Deliver(id, [&](QuorvelServerRequestor* o) {
      o->OnQVBookPriceStatisticsResponse(id, type, feed, items, count);
    });
  }
  static void OnMarketMoversDb(uint64_t id, QVMarketMoversDbResponseType type,
                               _QVMARKET_MOVERSDB_RESPONSE* response) {
    Deliver(id,
            [&](QuorvelServerRequestor* o) { o->OnQVMarketMoversDbResponse(id, type, response); });
  }
  static void OnMarketMoversStream(uint64_t id, QVStreamResponseType type,
                                   _QVMARKET_MOVERS_STREAM_RESPONSE* response) {
    Deliver(id, [&](QuorvelServerRequestor* o) {
      o->OnQVMarketMoversStreamResponse(id, type, response);
    });
  }
  static void OnSymbolList(uint64_t id, _QVSYMBOL* symbols, uint32_t count) {
    Deliver(id, [&](QuorvelServerRequestor* o) { o->OnQVSymbolListResponse(id, symbols, count); });
  }
  static void OnGenericList(uint64_t id, _QVGENERIC_LIST_ROW* rows, uint32_t count) {
    Deliver(id, [&](QuorvelServerRequestor* o) { o->OnQVGenericListResponse(id, rows, count); });
  }
  static void OnExchangeSessions(uint64_t id, _QVEXCHANGE_SESSIONS_LIST_RESP* response,
                                 _QVEXCHANGE_SESSION* sessions) {
    Deliver(id, [&](QuorvelServerRequestor* o) {
      o->OnQVExchangeSessionsListResponseCallback(id, response, sessions);
    });
  }
  static void OnTimezoneChange(uint64_t session, uint64_t id, _QVTIMEZONE* timeZone) {
    Deliver(id, [&](QuorvelServerRequestor* o) {
      o->OnQVTimezoneChangeResponseCallback(session, id, timeZone);
    });
  }
  static void OnQuoteStream(uint64_t id, QVStreamResponseType type,
                            _QVQUOTESTREAM_RESPONSE* response, uint32_t count) {
    Deliver(id, [&](QuorvelServerRequestor* o) {
      o->OnQVQuoteStreamResponse(id, type, response, count);
    });
  }
};

namespace {

typedef ServerRequestorAccess Access;

bool IsSubscribe(QVStreamRequestType type) {
  return type == QVStreamRequestSubscribe || type == QVStreamRequestSubscribeQuotesOnly ||
         type == QVStreamRequestSubscribeTradesOnly;
}

bool IsUnsubscribe(QVStreamRequestType type) {
  return type == QVStreamRequestUnsubscribe || type == QVStreamRequestUnsubscribeQuotesOnly ||
         type == QVStreamRequestUnsubscribeTradesOnly;
}

}  // namespace

}  // namespace qvlib

QuorvelServerRequestor::QuorvelServerRequestor(uint64_t session) : session_(session) {}

QuorvelServerRequestor::~QuorvelServerRequestor() { CloseAllQVRequests(); }

uint64_t ServerRequestorAccess::Register(QuorvelServerRequestor& requestor, uint64_t requestId,
                                         uint32_t timeoutMs, const void* bookRequest) {
  const uint64_t session = requestor.session_;
  if (requestId == 0) return 0;
  ServerRequestorRegistry* registry = GetServerRequestorRegistry();
  if (registry == nullptr) {
    QVCloseRequest(session, requestId);
    return 0;
  }
  {
    AnnotatedLockGuard<AnnotatedRecursiveMutex> lock(registry->mutex);
    const ServerRequestorRegistry::Key key(session, requestId);
    registry->Enter(key, &requestor);
    if (bookRequest != nullptr) {
      registry->bookStreamRequests.emplace(key,
                                           *static_cast<const BookStreamRequestInfo*>(bookRequest));
    }
  }
  // The entry is in place before the request can reach the socket, so no
  // answer can come before it.
  if (!QVSendRequest(session, requestId, timeoutMs, &OnRequestTimeout)) {
    requestor.CloseQVRequest(requestId);
    return 0;
  }
  return requestId;
}

bool QuorvelServerRequestor::CloseQVRequest(uint64_t requestId) {
  if (ServerRequestorRegistry* registry = GetServerRequestorRegistry()) {
    AnnotatedLockGuard<AnnotatedRecursiveMutex> lock(registry->mutex);
    const ServerRequestorRegistry::Key key(session_, requestId);
    registry->requestors.erase(key);
    registry->bookStreamRequests.erase(key);
  }
  return QVCloseRequest(session_, requestId);
}

uint32_t QuorvelServerRequestor::CloseAllQVRequests() {
  std::vector<uint64_t> ids;
  if (ServerRequestorRegistry* registry = GetServerRequestorRegistry()) {
    // Under the registry's lock, held by TakeAllOf (see Deliver).
    ids = registry->TakeAllOf(
        this, [&](const ServerRequestorRegistry::Key& key)
                  QV_NO_THREAD_SAFETY_ANALYSIS { registry->bookStreamRequests.erase(key); });
  }
  // With or without a registry: a handler taken before QVShutdownAPI may
  // still run on a session's thread.
  RunningHandlers<QuorvelServerRequestor>::Get().WaitIdle(this);
  for (uint64_t id : ids) QVCloseRequest(session_, id);
  return static_cast<uint32_t>(ids.size());
}

uint64_t QuorvelServerRequestor::SendQVLoginRequest(const QVWCHAR* userName,
                                                    const QVWCHAR* password, uint32_t timeoutMs) {
  return Access::Register(*this,
                          QVCreateLoginRequest(session_, userName, password, &Access::OnLogin),
                          timeoutMs, nullptr);
}

uint64_t QuorvelServerRequestor::SendQVBarHistoryDbRequest(
    const _QVSYMBOL& symbol, QVBarHistoryType barType, uint8_t minutes, const _QVTIME& begin,
    const _QVTIME& end, bool includeExtendedHours, uint32_t timeoutMs) {
  return Access::Register(
      *this,
      QVCreateBarHistoryDbRequest(session_, symbol, barType, minutes, begin, end,
                                  includeExtendedHours, &Access::OnBarHistory),
      timeoutMs, nullptr);
}

uint64_t QuorvelServerRequestor::SendQVBarHistoryDbRequest(
    const _QVSYMBOL& symbol, QVBarHistoryType barType, uint8_t minutes, const _QVTIME& start,
    uint32_t recordCount, QVCursorType cursorType, bool includeExtendedHours, uint32_t timeoutMs) {
  return Access::Register(
      *this,
      QVCreateBarHistoryDbRequest(session_, symbol, barType, minutes, start, recordCount,
                                  cursorType, includeExtendedHours, &Access::OnBarHistory),
      timeoutMs, nullptr);
}

uint64_t QuorvelServerRequestor::SendQVBarHistoryDbRequest(const _QVSYMBOL& symbol,
                                                           QVBarHistoryType barType,
                                                           uint8_t minutes, uint32_t recordCount,
                                                           bool includeExtendedHours,
                                                           uint32_t timeoutMs) {
  return Access::Register(
      *this,
      QVCreateBarHistoryDbRequest(session_, symbol, barType, minutes, recordCount,
                                  includeExtendedHours, &Access::OnBarHistory),
      timeoutMs, nullptr);
}

uint64_t QuorvelServerRequestor::SendQVSnapshotDbRequest(_QVSYMBOL* symbols, uint16_t symbolCount,
                                                         const QVColumnType* columns,
                                                         uint16_t columnCount, uint32_t timeoutMs) {
  return Access::Register(*this,
                          QVCreateSnapshotDbRequest(session_, symbols, symbolCount, columns,
                                                    columnCount, &Access::OnSnapshot),
                          timeoutMs, nullptr);
}

uint64_t QuorvelServerRequestor::SendQVQuoteStreamRequest(_QVSYMBOL* symbols, uint16_t count,
                                                          QVStreamRequestType requestType,
                                                          uint32_t timeoutMs) {
  // The listener's sets follow the object's own requests, whatever the
  // builder and the server make of them.
  if (QuorvelStreamListener* listener = Access::AsListener(this)) {
    if (IsSubscribe(requestType)) {
      listener->AddQuoteStreamSymbols(symbols, count, requestType);
    } else if (IsUnsubscribe(requestType)) {
      listener->RemoveQuoteStreamSymbols(symbols, count, requestType);
    }
  }
  return Access::Register(
      *this,
      QVCreateQuoteStreamRequest(session_, symbols, count, requestType, &Access::OnQuoteStream),
      timeoutMs, nullptr);
}

uint64_t QuorvelServerRequestor::SendQVTickHistoryDbRequest(const _QVSYMBOL& symbol,
                                                            bool includeTrades, bool includeQuotes,
                                                            const _QVTIME& begin,
                                                            const _QVTIME& end,
                                                            uint32_t timeoutMs) {
  return Access::Register(
      *this,
      QVCreateTickHistoryDbRequest(session_, symbol, includeTrades, includeQuotes, begin, end,
                                   &Access::OnTickHistory),
      timeoutMs, nullptr);
}

uint64_t QuorvelServerRequestor::SendQVTickHistoryDbRequest(
    const _QVSYMBOL& symbol, bool includeTrades, bool includeQuotes, const _QVTIME& start,
    uint32_t recordCount, QVCursorType cursorType, uint32_t timeoutMs) {
  return Access::Register(
      *this,
      QVCreateTickHistoryDbRequest(session_, symbol, includeTrades, includeQuotes, start,
                                   recordCount, cursorType, &Access::OnTickHistory),
      timeoutMs, nullptr);
}

uint64_t QuorvelServerRequestor::SendQVTickHistoryDbRequest(const _QVSYMBOL& symbol,
                                                            bool includeTrades, bool includeQuotes,
                                                            uint32_t recordCount,
                                                            uint32_t timeoutMs) {
  return Access::Register(
      *this,
      QVCreateTickHistoryDbRequest(session_, symbol, includeTrades, includeQuotes, recordCount,
                                   &Access::OnTickHistory),
      timeoutMs, nullptr);
}

uint64_t QuorvelServerRequestor::SendQVExchangeSessionsListRequest(const _QVSYMBOL& symbol,
                                                                   const _QVTIME& begin,
                                                                   const _QVTIME& end,
                                                                   uint32_t timeoutMs) {
  return Access::Register(*this,
                          QVCreateExchangeSessionsListRequest(session_, symbol, begin, end,
                                                              &Access::OnExchangeSessions),
                          timeoutMs, nullptr);
}

uint64_t QuorvelServerRequestor::SendQVExchangeSessionsListRequest(const _QVSYMBOL& symbol,
                                                                   const _QVTIME& start,
                                                                   uint32_t count, bool forward,
                                                                   uint32_t timeoutMs) {
  return Access::Register(*this,
                          QVCreateExchangeSessionsListRequest(session_, symbol, start, count,
                                                              forward, &Access::OnExchangeSessions),
                          timeoutMs, nullptr);
}

uint64_t QuorvelServerRequestor::SendQVTimezoneChangeRequest(const char* timeZoneName,
                                                             uint32_t timeoutMs) {
  return Access::Register(
      *this, QVCreateTimezoneChangeRequest(session_, timeZoneName, &Access::OnTimezoneChange),
      timeoutMs, nullptr);
}

uint64_t QuorvelServerRequestor::SendQVBookSnapshotRequest(const _QVSYMBOL& symbol,
                                                           uint32_t timeoutMs) {
  return Access::Register(*this,
                          QVCreateBookSnapshotRequest(session_, symbol, &Access::OnBookSnapshot),
                          timeoutMs, nullptr);
}

uint64_t QuorvelServerRequestor::SendQVBookSnapshotRequest(const _QVSYMBOL& symbol,
                                                           QVFeedSourceType feedSource,
                                                           uint32_t timeoutMs) {
  return Access::Register(
      *this, QVCreateBookSnapshotRequest(session_, symbol, feedSource, &Access::OnBookSnapshot),
      timeoutMs, nullptr);
}

uint64_t QuorvelServerRequestor::SendQVBookPriceStatisticsRequest(const _QVSYMBOL& symbol,
                                                                  QVFeedSourceType feedSource,
                                                                  uint32_t timeoutMs) {
  return Access::Register(*this,
                          QVCreateBookPriceStatisticsRequest(session_, symbol, feedSource,
                                                             &Access::OnBookPriceStatistics),
                          timeoutMs, nullptr);
}

uint64_t QuorvelServerRequestor::SendQVBookStreamRequest(const _QVSYMBOL& symbol,
                                                         QVStreamRequestType requestType,
                                                         uint32_t timeoutMs) {
  // The listener's books change when the answer comes, under its feed.
  BookStreamRequestInfo book;
  std::memcpy(&book.symbol, &symbol, sizeof book.symbol);
  book.requestType = static_cast<uint32_t>(requestType);
  return Access::Register(
      *this, QVCreateBookStreamRequest(session_, symbol, requestType, &Access::OnBookStream),
      timeoutMs, &book);
}

uint64_t QuorvelServerRequestor::SendQVBookStreamRequest(const _QVSYMBOL& symbol,
                                                         QVFeedSourceType feedSource,
                                                         QVStreamRequestType requestType,
                                                         uint32_t timeoutMs) {
  BookStreamRequestInfo book;
  std::memcpy(&book.symbol, &symbol, sizeof book.symbol);
  book.requestType = static_cast<uint32_t>(requestType);
  return Access::Register(
      *this,
      QVCreateBookStreamRequest(session_, symbol, feedSource, requestType, &Access::OnBookStream),
      timeoutMs, &book);
}

uint64_t QuorvelServerRequestor::SendQVMarketMoversDbRequest(const char* key, uint32_t timeoutMs) {
  return Access::Register(*this,
                          QVCreateMarketMoversDbRequest(session_, key, &Access::OnMarketMoversDb),
                          timeoutMs, nullptr);
}

uint64_t QuorvelServerRequestor::SendQVMarketMoversStreamRequest(const char* key,
                                                                 QVStreamRequestType requestType,
                                                                 uint32_t timeoutMs) {
  // Only a plain subscribe or unsubscribe changes the listener's keys.
  if (QuorvelStreamListener* listener = Access::AsListener(this)) {
    if (requestType == QVStreamRequestSubscribe) {
      StreamListenerAccess::AddMarketMoversKey(*listener, key);
    } else if (requestType == QVStreamRequestUnsubscribe) {
      StreamListenerAccess::RemoveMarketMoversKey(*listener, key);
    }
  }
  return Access::Register(
      *this,
      QVCreateMarketMoversStreamRequest(session_, key, requestType, &Access::OnMarketMoversStream),
      timeoutMs, nullptr);
}

uint64_t QuorvelServerRequestor::SendQVSymbolListRequest(QVSymbolListType listType,
                                                         const _QVSYMBOL& symbol,
                                                         const _QVTIME& begin, const _QVTIME& end,
                                                         uint32_t timeoutMs) {
  return Access::Register(
      *this,
      QVCreateSymbolListRequest(session_, listType, symbol, begin, end, &Access::OnSymbolList),
      timeoutMs, nullptr);
}

uint64_t QuorvelServerRequestor::SendQVSymbolListRequest(QVSymbolListType listType,
                                                         const _QVSYMBOL& symbol,
                                                         uint32_t timeoutMs) {
  return Access::Register(
      *this, QVCreateSymbolListRequest(session_, listType, symbol, &Access::OnSymbolList),
      timeoutMs, nullptr);
}

uint64_t QuorvelServerRequestor::SendQVSymbolListRequest(QVSymbolListType listType,
                                                         const QVWCHAR* key, const _QVTIME& begin,
                                                         const _QVTIME& end, uint32_t timeoutMs) {
  return Access::Register(
      *this, QVCreateSymbolListRequest(session_, listType, key, begin, end, &Access::OnSymbolList),
      timeoutMs, nullptr);
}

uint64_t QuorvelServerRequestor::SendQVSymbolListRequest(QVSymbolListType listType,
                                                         const QVWCHAR* key, uint32_t timeoutMs) {
  return Access::Register(*this,
                          QVCreateSymbolListRequest(session_, listType, key, &Access::OnSymbolList),
                          timeoutMs, nullptr);
}

uint64_t QuorvelServerRequestor::SendQVGenericListRequest(QVGenericListType listType,
                                                          const QVWCHAR* key, uint32_t timeoutMs) {
  return Access::Register(
      *this, QVCreateGenericListRequest(session_, listType, key, &Access::OnGenericList), timeoutMs,
      nullptr);
}
