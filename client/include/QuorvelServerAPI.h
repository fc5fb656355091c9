// QuorvelServerAPI: client library of the Quorvel market-data service.
//
// This is the library's one exported header: the free functions, records,
// enumerations and classes that applications use. Every record is packed with
// 1-byte alignment; a static_assert checks the size of each.
#ifndef QUORVEL_SERVER_API_H
#define QUORVEL_SERVER_API_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#ifdef QUORVEL_SERVER_API_BUILD
#define QV_API __declspec(dllexport)
#else
#define QV_API __declspec(dllimport)
#endif
#else
#define QV_API __attribute__((visibility("default")))
struct HWND__;
typedef struct HWND__* HWND;
#endif

// UTF-16 text unit of the API: wchar_t on Windows, char16_t elsewhere.
#ifdef _WIN32
typedef wchar_t QVWCHAR;
#else
typedef char16_t QVWCHAR;
#endif
typedef std::basic_string<QVWCHAR> QVWSTRING;

#pragma pack(push, 1)

// A 16-byte identifier: the application's API user id, and random values.
struct _QVGUID {
  uint8_t bytes[16];
};
static_assert(sizeof(_QVGUID) == 16, "_QVGUID is 16 bytes");

// A calendar date and time; all zero stands for no time.
struct _QVTIME {
  uint16_t year;
  uint16_t month;
  uint16_t day;
  uint16_t hour;
  uint16_t minute;
  uint16_t second;
  uint32_t microsecond;
};
static_assert(sizeof(_QVTIME) == 16, "_QVTIME is 16 bytes");

// A price and the number of decimal places to show it with.
struct _QVPRICE {
  double value;
  uint8_t precision;
};
static_assert(sizeof(_QVPRICE) == 9, "_QVPRICE is 9 bytes");

// A symbol as the application sees it.
struct _QVSYMBOL {
  QVWCHAR symbol[30];
  uint8_t symbolType;
  uint8_t exchange;
  uint8_t country;
};
static_assert(sizeof(_QVSYMBOL) == 63, "_QVSYMBOL is 63 bytes");

// One stream update of any kind; defined with the quote-stream records.
struct _QVSTREAM_UPDATE;

#pragma pack(pop)

// The symbol form of the wire protocol.
namespace Sorvanta {
#pragma pack(push, 1)
struct LONG_SYMBOL {
  uint8_t text[32];  // 8-bit text; futures and options pack fields into its last bytes
  uint8_t symbolType;
  uint8_t exchange;
  uint8_t country;
};
#pragma pack(pop)
static_assert(sizeof(LONG_SYMBOL) == 35, "LONG_SYMBOL is 35 bytes");
}  // namespace Sorvanta

struct _QVALERT_UPDATE;
struct _QVTRADING_EXECUTION;

// ==== section: login records ====
// ==== end section: login records ====

// ==== section: history and snapshot records ====
// ==== end section: history and snapshot records ====

// ==== section: quote stream records ====
// Kinds of quote-stream request: subscribe / unsubscribe all updates,
// quotes only or trades only.
enum QVStreamRequestType : uint32_t {
  QVStreamRequestSubscribe = 1,
  QVStreamRequestUnsubscribe = 2,
  QVStreamRequestSubscribeQuotesOnly = 3,
  QVStreamRequestUnsubscribeQuotesOnly = 4,
  QVStreamRequestSubscribeTradesOnly = 5,
  QVStreamRequestUnsubscribeTradesOnly = 6,
};

enum QVStreamResponseType : uint32_t {
  QVStreamResponseSuccess = 1,
  QVStreamResponseInvalidRequest = 2,
  QVStreamResponseDenied = 3,
};

enum QVSymbolStatusType : uint32_t {
  QVSymbolStatusSuccess = 1,
  QVSymbolStatusInvalid = 2,
  QVSymbolStatusUnavailable = 3,
  QVSymbolStatusNoPermission = 4,
};

// Bits of _QVQUOTESTREAM_TRADE_UPDATE::tradeFlags, passed through as the
// service sends them.
enum QVTradeMessageFlagsEnum : uint32_t {
  QVTradeMessageFlagRegularMarketLastPrice = 1,
  QVTradeMessageFlagRegularMarketVolume = 2,
  QVTradeMessageFlagHighPrice = 4,
  QVTradeMessageFlagLowPrice = 8,
  QVTradeMessageFlagDayHighPrice = 16,
  QVTradeMessageFlagDayLowPrice = 32,
  QVTradeMessageFlagExtendedMarketLastPrice = 64,
  QVTradeMessageFlagPreMarketVolume = 128,
  QVTradeMessageFlagAfterMarketVolume = 256,
  QVTradeMessageFlagPreMarketOpenPrice = 512,
  QVTradeMessageFlagOpenPrice = 1024,
};

#pragma pack(push, 1)

// Update type 1: every current trade field of a subscribed symbol.
struct _QVQUOTESTREAM_TRADE_UPDATE {
  uint32_t leadCode;
  _QVSYMBOL symbol;
  _QVTIME tradeDatetime;
  uint32_t tradeFlags;          // QVTradeMessageFlagsEnum bits
  uint32_t tradeConditions[4];  // QVTradeConditionType
  uint32_t tradeExchange;       // QVExchangeType
  _QVPRICE tradePrice;
  uint32_t tradeSize;
};
static_assert(sizeof(_QVQUOTESTREAM_TRADE_UPDATE) == 120, "trade update is 120 bytes");

// Update type 2: every current quote field of a subscribed symbol.
struct _QVQUOTESTREAM_QUOTE_UPDATE {
  uint32_t leadCode;
  _QVSYMBOL symbol;
  _QVTIME quoteDatetime;
  uint32_t quoteCondition;  // QVQuoteConditionType
  uint32_t bidExchange;     // QVExchangeType
  uint32_t askExchange;     // QVExchangeType
  _QVPRICE bidPrice;
  _QVPRICE askPrice;
  uint32_t bidSize;
  uint32_t askSize;
};
static_assert(sizeof(_QVQUOTESTREAM_QUOTE_UPDATE) == 121, "quote update is 121 bytes");

// Update type 3: declared for the listener class; the library never
// produces it.
struct _QVQUOTESTREAM_REFRESH_UPDATE {
  uint32_t leadCode;
  _QVSYMBOL symbol;
};
static_assert(sizeof(_QVQUOTESTREAM_REFRESH_UPDATE) == 67, "refresh update is 67 bytes");

// One stream update of any kind: the update type (QVStreamUpdateType), then
// from offset 4 the structure of that kind. Bytes the kind's structure does
// not reach are zero. The largest kind (top market movers) fixes the size.
struct _QVSTREAM_UPDATE {
  uint32_t updateType;  // QVStreamUpdateType
  union {
    uint8_t member[9186];
    _QVQUOTESTREAM_TRADE_UPDATE trade;
    _QVQUOTESTREAM_QUOTE_UPDATE quote;
    _QVQUOTESTREAM_REFRESH_UPDATE refresh;
  };
};
static_assert(sizeof(_QVSTREAM_UPDATE) == 9190, "_QVSTREAM_UPDATE is 9,190 bytes");
static_assert(offsetof(_QVSTREAM_UPDATE, member) == 4, "the member starts at offset 4");

// The answer to a quote-stream request: this 6-byte head, followed directly
// by itemCount items of _QVQUOTESTREAM_RESPONSE_ITEM (6 + 67 x itemCount
// bytes in all). Read it with QVQuoteStreamResponseParser.
struct _QVQUOTESTREAM_RESPONSE {
  uint32_t responseType;  // QVStreamResponseType
  uint16_t itemCount;
};
static_assert(sizeof(_QVQUOTESTREAM_RESPONSE) == 6, "quote-stream response head is 6 bytes");

struct _QVQUOTESTREAM_RESPONSE_ITEM {
  _QVSYMBOL symbol;
  uint32_t symbolStatus;  // QVSymbolStatusType
};
static_assert(sizeof(_QVQUOTESTREAM_RESPONSE_ITEM) == 67, "quote-stream response item is 67 bytes");

#pragma pack(pop)
// ==== end section: quote stream records ====

enum QVSessionStatusType : uint32_t {
  QVSessionStatusDisconnected = 1,
  QVSessionStatusDisconnectedDuplicateLogin = 2,
  QVSessionStatusConnected = 3,
};

enum QVSessionTotalRecvedMsgType : uint32_t {
  QVSessionTotalRecvedQuoteUpdates = 0,
  QVSessionTotalRecvedTradeUpdates = 1,
  QVSessionTotalRecvedCountedMessages = 2,
};

enum QVStreamUpdateType : uint32_t {
  QVStreamUpdateTypeTrade = 1,
  QVStreamUpdateTypeQuote = 2,
  QVStreamUpdateTypeRefresh = 3,
  QVStreamUpdateTypeTopMarketMovers = 4,
  QVStreamUpdateTypeBookAdd = 5,
  QVStreamUpdateTypeBookChange = 6,
  QVStreamUpdateTypeBookDelete = 7,
  QVStreamUpdateTypeBookDeleteRange = 8,
  QVStreamUpdateTypeBookTrade = 9,
  QVStreamUpdateTypeExchangeSessionState = 10,
  QVStreamUpdateTypeExchangeSessionData = 11,
  QVStreamUpdateTypeOptionCalcs = 13,
};

// Callback types.
typedef void (*QVSessionStatusCallback)(uint64_t session, QVSessionStatusType status);
typedef void (*QVStreamUpdateCallback)(_QVSTREAM_UPDATE* update);
typedef void (*QVServerTimeUpdateCallback)(_QVTIME* serverTime);
typedef void (*QVAdminMessageCallback)(const QVWCHAR* text, const char* text8, bool flag);
typedef void (*QVAlertUpdateCallback)(_QVALERT_UPDATE* update);
typedef void (*QVTradeExecutionCallback)(const _QVTRADING_EXECUTION& execution);
typedef void (*QVRequestTimeoutCallback)(uint64_t requestId);

// Internal classes, exported for applications that reach the session directly.
class Session;
class ServerConnection;

// API lifecycle.
QV_API bool QVInitAPI();
QV_API bool QVShutdownAPI();
QV_API uint32_t QVGetAPIVersion();

// Sessions.
QV_API uint64_t QVCreateSession();
QV_API void QVDestroySession(uint64_t session);
QV_API bool QVInitSession(uint64_t session, const char* primaryHost, const char* backupHost,
                          uint32_t port, const char* timeZone,
                          QVSessionStatusCallback statusCallback, HWND window, uint32_t message);
QV_API bool QVInitSession(uint64_t session, const char* primaryHost, const char* backupHost,
                          uint32_t port, const char* timeZone,
                          QVSessionStatusCallback statusCallback, bool useStreamQueue);
QV_API void QVShutdownSession(uint64_t session);
QV_API bool QVSetAPIUserId(uint64_t session, const _QVGUID* apiUserId);
QV_API void QVRedirectPumpMessage(uint64_t session, uint64_t wParam, uint64_t lParam);

// Per-session callbacks.
QV_API bool QVSetStreamUpdateCallback(uint64_t session, QVStreamUpdateCallback callback);
QV_API bool QVSetServerTimeUpdateCallback(uint64_t session, QVServerTimeUpdateCallback callback);
QV_API bool QVSetAdminMessageCallback(uint64_t session, QVAdminMessageCallback callback);
QV_API bool QVSetAlertUpdateCallback(uint64_t session, QVAlertUpdateCallback callback);
QV_API void QVTradingSetTradeExecutionCallback(uint64_t session, QVTradeExecutionCallback callback);

// Session counters.
QV_API uint64_t QVGetSessionTotalRecvedMsgCount(uint64_t session, QVSessionTotalRecvedMsgType type);
QV_API uint64_t QVGetSessionTotalRecvedByteCount(uint64_t session);
QV_API uint32_t QVGetSessionQueuedStreamUpdates(uint64_t session);

// Requests.
QV_API bool QVSendRequest(uint64_t session, uint64_t requestId, uint32_t timeoutMs,
                          QVRequestTimeoutCallback timeoutCallback);
QV_API bool QVCloseRequest(uint64_t session, uint64_t requestId);

// ==== section: login functions ====
// ==== end section: login functions ====

// ==== section: history and snapshot functions ====
// ==== end section: history and snapshot functions ====

// ==== section: quote stream functions ====
// Answer callback of a quote-stream request; the record is valid only
// during the call.
typedef void (*QVQuoteStreamResponseCallback)(uint64_t requestId,
                                              QVStreamResponseType responseType,
                                              _QVQUOTESTREAM_RESPONSE* response,
                                              uint32_t itemCount);

// Builds a quote-stream request (message 14) for `count` symbols and stores
// it in the session's request table; QVSendRequest sends it. Returns the
// request id, 0 when the API is not initialised.
QV_API uint64_t QVCreateQuoteStreamRequest(uint64_t session, _QVSYMBOL* symbols, uint16_t count,
                                           QVStreamRequestType requestType,
                                           QVQuoteStreamResponseCallback callback);
// ==== end section: quote stream functions ====

// Static helpers used throughout the library and offered to applications.
class QV_API Helpers {
 public:
  // Blowfish-ECB of whole 8-byte blocks; 0 (out untouched) when dataLength is
  // not a multiple of 8.
  static uint32_t Encrypt(const uint8_t* key, uint32_t keyLength, const uint8_t* data,
                          uint32_t dataLength, uint8_t* out);
  static uint32_t Decrypt(const uint8_t* key, uint32_t keyLength, const uint8_t* data,
                          uint32_t dataLength, uint8_t* out);
  // The encrypted payload: a 32-bit length prefix, the data, zero padding to
  // a multiple of 8, all enciphered.
  static uint32_t Encrypt(const uint8_t* key, uint32_t keyLength, const uint8_t* data,
                          uint32_t dataLength, std::vector<uint8_t>& out);
  static uint32_t Decrypt(const uint8_t* key, uint32_t keyLength, const uint8_t* data,
                          uint32_t dataLength, std::vector<uint8_t>& out);

  // --- time conversion ---
  static _QVTIME EpochMicrosToQVTime(uint64_t epochMicros);
  static uint64_t QVTimeToEpochMicros(const _QVTIME& time);

  // --- text helpers and random values ---
  static bool Uint16ToString(const QVWCHAR* text, QVWSTRING& out);
  static bool Uint16ToString(const QVWCHAR* text, uint32_t count, QVWSTRING& out);
  static _QVGUID GenerateRandomGuid();

  // --- prices ---
  static uint8_t SorvantaPrecisionToQVPrecision(uint8_t precisionCode);

  // --- symbols ---
  // Application form to wire form; false when the text does not read as its type.
  static bool ConvertSymbol(const _QVSYMBOL& symbol, Sorvanta::LONG_SYMBOL& wire);
  // Wire form to application form; always true.
  static bool ConvertSymbol(const Sorvanta::LONG_SYMBOL& wire, _QVSYMBOL& symbol);

  Helpers& operator=(const Helpers&) { return *this; }
  Helpers& operator=(Helpers&&) noexcept { return *this; }
};

// ==== section: history and snapshot classes ====
// ==== end section: history and snapshot classes ====

// ==== section: quote stream classes ====
#include <map>

// Cursor over one _QVQUOTESTREAM_RESPONSE, as a response callback receives
// it. It owns nothing; the getters give 0 or null when there is no record.
// GetSymbol and GetSymbolStatus are meant for a cursor that stands on an
// item (after MoveToFirstDataItem returned true).
class QV_API QVQuoteStreamResponseParser {
 public:
  explicit QVQuoteStreamResponseParser(_QVQUOTESTREAM_RESPONSE* response);
  QVQuoteStreamResponseParser(const QVQuoteStreamResponseParser& other);
  QVQuoteStreamResponseParser& operator=(const QVQuoteStreamResponseParser& other);
  virtual ~QVQuoteStreamResponseParser();

  QVStreamResponseType GetResponseType() const;
  _QVSYMBOL* GetSymbol() const;
  QVSymbolStatusType GetSymbolStatus() const;
  void MoveToBeginning();
  bool MoveToFirstDataItem();
  bool MoveToNextDataItem();

 private:
  _QVQUOTESTREAM_RESPONSE* response_;
  uint16_t index_;
};

struct _QVMARKET_MOVERS_STREAM_UPDATE;
struct _QVBOOK_ADD_UPDATE;
struct _QVBOOK_CHANGE_UPDATE;
struct _QVBOOK_DELETE_UPDATE;
struct _QVBOOK_DELETE_RANGE_UPDATE;
struct _QVBOOK_TRADE_UPDATE;
struct _QVQUOTESTREAM_EXCHANGE_SESSION_STATE_UPDATE;
struct _QVQUOTESTREAM_EXCHANGE_SESSION_DATA_UPDATE;
struct _QVQUOTESTREAM_OPTION_CALCS_UPDATE;
struct QVStreamListenerLock;
struct StreamListenerAccess;
class QuorvelServerRequestor;

// Receives the stream updates of every session of the process as calls of
// its handlers: all of them (receive-all), or those of the symbols, market
// movers keys and book feeds that the same object subscribed to through
// its QuorvelServerRequestor part. Construct after QVInitAPI and destroy
// before QVShutdownAPI; a handler receives the update's structure, valid
// only during the call.
class QV_API QuorvelStreamListener {
 public:
  QuorvelStreamListener(uint64_t session, bool receiveAll);
  virtual ~QuorvelStreamListener();
  QuorvelStreamListener(const QuorvelStreamListener&) = delete;
  QuorvelStreamListener& operator=(const QuorvelStreamListener&) = delete;

 protected:
  virtual void OnQVStreamTradeUpdate(_QVQUOTESTREAM_TRADE_UPDATE* const) {}
  virtual void OnQVStreamQuoteUpdate(_QVQUOTESTREAM_QUOTE_UPDATE* const) {}
  virtual void OnQVStreamRefreshUpdate(_QVQUOTESTREAM_REFRESH_UPDATE* const) {}
  virtual void OnQVStreamExchangeSessionDataUpdate(
      _QVQUOTESTREAM_EXCHANGE_SESSION_DATA_UPDATE* const) {}
  virtual void OnQVStreamExchangeSessionStateUpdate(
      _QVQUOTESTREAM_EXCHANGE_SESSION_STATE_UPDATE* const) {}
  virtual void OnQVStreamTopMarketMoversUpdate(_QVMARKET_MOVERS_STREAM_UPDATE* const) {}
  virtual void OnQVStreamBookAddUpdate(_QVBOOK_ADD_UPDATE* const) {}
  virtual void OnQVStreamBookChangeUpdate(_QVBOOK_CHANGE_UPDATE* const) {}
  virtual void OnQVStreamBookDeleteUpdate(_QVBOOK_DELETE_UPDATE* const) {}
  virtual void OnQVStreamBookDeleteRangeUpdate(_QVBOOK_DELETE_RANGE_UPDATE* const) {}
  virtual void OnQVStreamBookTradeUpdate(_QVBOOK_TRADE_UPDATE* const) {}
  virtual void OnQVStreamOptionCalcsUpdate(_QVQUOTESTREAM_OPTION_CALCS_UPDATE* const) {}

 private:
  friend class QuorvelServerRequestor;
  friend struct StreamListenerAccess;
  // Ordered by text; found by any text view without a copy.
  typedef std::map<std::string, uint32_t, std::less<>> CountMap;

  // Kept in step with the object's own stream requests.
  void AddQuoteStreamSymbols(const _QVSYMBOL* symbols, uint16_t count,
                             QVStreamRequestType requestType);
  void RemoveQuoteStreamSymbols(const _QVSYMBOL* symbols, uint16_t count,
                                QVStreamRequestType requestType);
  void AddMarketMoversKey(const char* key);
  void RemoveMarketMoversKey(const char* key);
  void AddBookSymbol(uint32_t feedSource, const _QVSYMBOL& symbol);
  void RemoveBookSymbol(uint32_t feedSource, const _QVSYMBOL& symbol);

  // Filters one update and calls the handler of its kind. symbolKey is the
  // key of the update's symbol when the caller has made it, else null.
  void DeliverStreamUpdate(_QVSTREAM_UPDATE* record, const std::string* symbolKey);
  bool Accepts(const _QVSTREAM_UPDATE* record, const std::string* symbolKey);
  CountMap* QuoteStreamMap(QVStreamRequestType requestType);

  uint64_t session_;
  bool receiveAll_;
  CountMap allKinds_;
  CountMap quotesOnly_;
  CountMap tradesOnly_;
  CountMap marketMoversKeys_;
  std::map<uint32_t, CountMap> books_;
  QVStreamListenerLock* lock_;
};
// ==== end section: quote stream classes ====

#endif  // QUORVEL_SERVER_API_H
