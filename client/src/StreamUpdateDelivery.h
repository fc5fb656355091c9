// How a finished stream update reaches the application, and the one key
// maker of symbol sets and of the listeners' filter.
#ifndef QV_STREAM_UPDATE_DELIVERY_H
#define QV_STREAM_UPDATE_DELIVERY_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "QuorvelServerAPI.h"

class Session;

// Room for the longest symbol text and its terminator.
constexpr size_t kSymbolKeyBufferSize = 100;

// Hands a finished record on. A queueable kind (quote, trade, book add,
// change, delete and trade) goes into the session's stream queue when the
// session uses one; otherwise the session's stream-update callback gets the
// record, then the stream listeners.
QV_API void DeliverStreamRecord(Session* session, _QVSTREAM_UPDATE* record, bool queueable);

// The key of a symbol: its wire form's text. The text goes into buffer
// (kSymbolKeyBufferSize bytes); returns its length, 0 when the symbol has
// no text form (the key is then the empty text).
QV_API size_t MakeSymbolKeyText(const _QVSYMBOL& symbol, char* buffer);
QV_API std::string MakeSymbolKey(const _QVSYMBOL& symbol);

// The listeners' internals, for the dispatch and for tests.
struct StreamListenerAccess {
  static void AddQuoteStreamSymbols(QuorvelStreamListener& l, const _QVSYMBOL* symbols,
                                    uint16_t count, QVStreamRequestType type) {
    l.AddQuoteStreamSymbols(symbols, count, type);
  }
  static void RemoveQuoteStreamSymbols(QuorvelStreamListener& l, const _QVSYMBOL* symbols,
                                       uint16_t count, QVStreamRequestType type) {
    l.RemoveQuoteStreamSymbols(symbols, count, type);
  }
  static void AddMarketMoversKey(QuorvelStreamListener& l, const char* key) {
    l.AddMarketMoversKey(key);
  }
  static void RemoveMarketMoversKey(QuorvelStreamListener& l, const char* key) {
    l.RemoveMarketMoversKey(key);
  }
  static void AddBookSymbol(QuorvelStreamListener& l, uint32_t feed, const _QVSYMBOL& symbol) {
    l.AddBookSymbol(feed, symbol);
  }
  static void RemoveBookSymbol(QuorvelStreamListener& l, uint32_t feed, const _QVSYMBOL& symbol) {
    l.RemoveBookSymbol(feed, symbol);
  }
  static bool ReceivesAll(const QuorvelStreamListener& l) { return l.receiveAll_; }
  static void Deliver(QuorvelStreamListener& l, _QVSTREAM_UPDATE* record,
                      const std::string_view* key) {
    l.DeliverStreamUpdate(record, key);
  }
};

// Where the filter finds an update's symbol: the record offset of its
// _QVSYMBOL, 0 for kinds without one.
inline size_t StreamUpdateSymbolOffset(uint32_t updateType) {
  switch (updateType) {
    case 1:
    case 2:
    case 3:
    case 10:
    case 11:
    case 13:
      return 8;
    case 5:
    case 6:
    case 7:
    case 8:
    case 9:
      return 16;
    default:
      return 0;
  }
}

#endif  // QV_STREAM_UPDATE_DELIVERY_H
