// Book snapshots (message 33, answered by 34) and book price statistics (35,
// answered by 36): one-shot requests whose answers are decoded into arrays
// of public records for the callback. Nothing is cached.
#include <cstring>
#include <vector>

#include "core/ApiState.h"
#include "core/Session.h"
#include "families/books/BookSubscriptions.h"
#include "net/ServerConnection.h"
#include "requests/CallbackAnswer.h"
#include "requests/Request.h"
#include "requests/Requests.h"
#include "wire/TimeConversion.h"
#include "wire/WireFormat.h"
#include "wire/WireNumbers.h"

using namespace qvlib;

namespace qvlib {

namespace {

// The snapshot request lays out the 8-byte id first, then the 35-byte wire symbol from byte 8, so
// the feed byte lands at 8 + 35 = 43. The bytes after it stay zero.
constexpr size_t kSnapshotRequestSize = 60;
constexpr size_t kSnapshotSymbolOffset = 8;
constexpr size_t kSnapshotFeedOffset = 43;
constexpr uint32_t kSnapshotHeadSize = 40;
constexpr uint32_t kSnapshotItemSize = 40;

// Here the feed byte comes before the symbol: id in bytes 0 to 7, feed at 8, symbol from 9, and 9
// + 35 gives the full size of 44.
constexpr size_t kStatisticsRequestSize = 44;
constexpr size_t kStatisticsFeedOffset = 8;
constexpr size_t kStatisticsSymbolOffset = 9;
constexpr uint32_t kStatisticsHeadSize = 30;
constexpr uint32_t kStatisticsItemSize = 29;

// Shifting instead of copying memory gives the same low-byte-first order on any host: 0x0102 is
// stored as 02 01 followed by six zeros.
void StoreLE64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Both requests: a zeroed body with the request id, the symbol and the feed
// byte in their places, stored in the request table.
uint64_t StoreBookRequest(uint64_t sessionHandle, uint32_t messageType, uint8_t* body, size_t size,
                          size_t symbolOffset, size_t feedOffset, const _QVSYMBOL& symbol,
                          uint32_t feedSource, Request::Callback callback) {
  // A handle that yields no session ends here with 0, before an id is drawn or a request is
  // stored. Callers must pass a zeroed body, since only the id, symbol and feed byte are written.
  SessionCall session(sessionHandle);
  if (!session) return 0;
  Sorvanta::LONG_SYMBOL wire{};
  Helpers::ConvertSymbol(symbol, wire);  // used as far as it converts
  std::memcpy(body + symbolOffset, &wire, sizeof wire);
  // The same id goes into the body, into the table as the key and back to the application, which
  // is how an answer finds its request and callback.
  const uint64_t id = session->NextRequestId();
  StoreLE64(body, id);
  body[feedOffset] = static_cast<uint8_t>(feedSource);
  session->GetRequests()->Add(id, Request(messageType, id, body, size, callback, false));
  return id;
}

// The items an answer's count announces, cut to those its bytes hold.
uint32_t PresentItems(uint32_t announced, uint32_t length, uint32_t head, uint32_t itemSize) {
  // The caller must have checked that length is at least head, otherwise the unsigned subtraction
  // wraps to a huge number. With a length of 130, a head of 40 and items of 40, 90 / 40 gives 2
  // whole items, so an announced 5 becomes 2 and the 10 odd bytes are ignored.
  const uint32_t present = (length - head) / itemSize;
  return announced < present ? announced : present;
}

}  // namespace

}  // namespace qvlib

uint64_t QVCreateBookSnapshotRequest(uint64_t sessionHandle, const _QVSYMBOL& symbol,
                                     QVFeedSourceType feedSource,
                                     QVBookSnapshotResponseCallback callback) {
  // A return of 0 tells the application that no request was made.
  if (!qvapi::IsInitialized() || sessionHandle == 0) return 0;
  uint8_t body[kSnapshotRequestSize] = {};
  return StoreBookRequest(sessionHandle, kBookSnapshotRequestMessage, body, sizeof body,
                          kSnapshotSymbolOffset, kSnapshotFeedOffset, symbol, feedSource,
                          Request::AsCallback(callback));
}

uint64_t QVCreateBookSnapshotRequest(uint64_t sessionHandle, const _QVSYMBOL& symbol,
                                     QVBookSnapshotResponseCallback callback) {
  return QVCreateBookSnapshotRequest(sessionHandle, symbol, QVFeedSourceNasdaqTotalView, callback);
}

uint64_t QVCreateBookPriceStatisticsRequest(uint64_t sessionHandle, const _QVSYMBOL& symbol,
                                            QVFeedSourceType feedSource,
                                            QVBookPriceStatisticsResponseCallback callback) {
  if (!qvapi::IsInitialized() || sessionHandle == 0) return 0;
  uint8_t body[kStatisticsRequestSize] = {};
  return StoreBookRequest(sessionHandle, kBookPriceStatisticsRequestMessage, body, sizeof body,
                          kStatisticsSymbolOffset, kStatisticsFeedOffset, symbol, feedSource,
                          Request::AsCallback(callback));
}

uint64_t QVCreateBookPriceStatisticsRequest(uint64_t sessionHandle, const _QVSYMBOL& symbol,
                                            QVBookPriceStatisticsResponseCallback callback) {
  return QVCreateBookPriceStatisticsRequest(sessionHandle, symbol, QVFeedSourceNasdaqTotalView,
                                            callback);
}

void ServerConnection::HandleBookSnapshotResponse(const uint8_t* body, uint32_t length) {
  struct Snapshot {
    // Points into the message body and copies nothing, so a Snapshot must not be used after the
    // body is gone. The items are decoded copies.
    const uint8_t* head = nullptr;
    std::vector<_QVBOOKSNAPSHOT_ITEM> items;
  };
  struct Family : AnswerFamily<QVBookSnapshotResponseCallback, Snapshot> {
    bool Decode(const uint8_t* body, uint32_t length, Snapshot& snapshot) {
      // This check has to come before PresentItems, which subtracts the head size from the length.
      if (length < kSnapshotHeadSize) return false;
      snapshot.head = body;
      const uint32_t count =
          PresentItems(LoadU32(body + 20), length, kSnapshotHeadSize, kSnapshotItemSize);
      snapshot.items.resize(count);
      for (uint32_t i = 0; i < count; ++i) {
        // The count is already cut to the bytes present, so each item lies wholly inside the body
        // and the offset cannot overflow.
        const uint8_t* in = body + kSnapshotHeadSize + kSnapshotItemSize * i;
        _QVBOOKSNAPSHOT_ITEM& out = snapshot.items[i];
        // Item fields are packed without alignment, for example a 2-byte position at offset 13, so
        // they are loaded by offset and not through a struct. The price field fills the five bytes
        // 23 to 27.
        out.time = EpochMicrosToTime(LoadU64(in));
        out.entryValue = LoadU32(in + 8);
        out.side = in[12];
        out.position = LoadU16(in + 13);
        out.size = LoadU32(in + 15);
        out.auxiliary = LoadU32(in + 19);
        out.price = PriceFieldToQVPrice(in + 23);
        std::memcpy(out.participant, in + 28, sizeof out.participant);
      }
      return true;
    }
    void CallBack(Callback callback, uint64_t id, Snapshot& snapshot) {
      const uint8_t* head = snapshot.head;
      std::vector<_QVBOOKSNAPSHOT_ITEM>& items = snapshot.items;
      // An answer without items still reaches the callback, with a null array and a count of 0, so
      // the application learns the response type either way.
      callback(id, static_cast<QVBookSnapshotResponseType>(head[8]),
               static_cast<QVFeedSourceType>(head[9]), LoadU64(head + 12),
               items.empty() ? nullptr : items.data(), static_cast<uint32_t>(items.size()));
    }
  } family;
  HandleAnswer(session_->GetRequests(), kBookSnapshotResponseMessage, body, length, family);
}

void ServerConnection::HandleBookPriceStatisticsResponse(const uint8_t* body, uint32_t length) {
  struct Statistics {
    const uint8_t* head = nullptr;
    std::vector<_QVBOOK_PRICE_STATISTIC_ITEM> items;
  };
  struct Family : AnswerFamily<QVBookPriceStatisticsResponseCallback, Statistics> {
    bool Decode(const uint8_t* body, uint32_t length, Statistics& statistics) {
      if (length < kStatisticsHeadSize) return false;
      statistics.head = body;
      // The count sits at byte 10, right after the type and feed bytes, not at 20 as in a
      // snapshot. A 100-byte answer holds (100 - 30) / 29 = 2 items at most.
      const uint32_t count =
          PresentItems(LoadU32(body + 10), length, kStatisticsHeadSize, kStatisticsItemSize);
      statistics.items.resize(count);
      for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* in = body + kStatisticsHeadSize + kStatisticsItemSize * i;
        _QVBOOK_PRICE_STATISTIC_ITEM& out = statistics.items[i];
        // The price takes the first five bytes, which puts the two 8-byte values at 5 and 13. The
        // loop still steps by the full 29 bytes of an item.
        out.price = PriceFieldToQVPrice(in);
        out.firstStatistic = LoadU64(in + 5);
        out.secondStatistic = LoadU64(in + 13);
      }
      return true;
    }
    void CallBack(Callback callback, uint64_t id, Statistics& statistics) {
      const uint8_t* head = statistics.head;
      std::vector<_QVBOOK_PRICE_STATISTIC_ITEM>& items = statistics.items;
      callback(id, static_cast<QVBookPriceStatisticsResponseType>(head[8]),
               static_cast<QVFeedSourceType>(head[9]), items.empty() ? nullptr : items.data(),
               static_cast<uint32_t>(items.size()));
    }
  } family;
  HandleAnswer(session_->GetRequests(), kBookPriceStatisticsResponseMessage, body, length, family);
}
