// QuorvelServerAPI: client library of the Quorvel market-data service.
//
// This is the library's one exported header: the free functions, records,
// enumerations and classes that applications use. Every record is packed with
// 1-byte alignment; a static_assert checks the size of each.
//
// A record passed to a callback or to a handler of the listener and
// requestor classes belongs to the library, is valid only during the call,
// and must not be written by the receiver, even where its type is not
// const: the library reuses it, and one stream update goes to the session's
// callback and then to every listener it is for, so what one receiver
// writes may be seen by the receivers after it. A receiver that needs to
// change a record changes its own copy. Receivers that only read keep
// seeing every record whole, zero in every byte past the part its kind
// fills.
//
// Contents, family by family: each family's enumerations and records, then
// its callbacks, then its builders, then its parser.
//   shared records          _QVGUID, _QVTIME, _QVPRICE, _QVSYMBOL and the
//                           wire symbol
//   shared enumerations     codes that several families use
//   helpers                 cipher, times, texts and symbol conversion
//   API and sessions        lifecycle, threads, session callbacks and
//                           counters, QVSendRequest and QVCloseRequest
//   login
//   history and snapshot    bar and tick history, snapshots
//   quote stream
//   market movers and lists market movers, symbol and generic lists
//   option calculations
//   exchange sessions and time zone
//   books                   book streams, snapshots and price statistics
//   stream updates          _QVSTREAM_UPDATE, one update of any kind
//   alerts
//   trading
//   requestor and listener classes
//   session and connection classes
#ifndef QUORVEL_SERVER_API_H
#define QUORVEL_SERVER_API_H

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#if defined(QV_STATIC)
#define QV_API
#elif defined(QUORVEL_SERVER_API_BUILD)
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

// ==== section: shared records ====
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

// A symbol as the application sees it: its text, ended by a 0 unit unless
// all 30 units are used, and three letters: the type (QVSymbolEnum: 'S'
// stock, 'I' index, 'O' stock option, 'F' future, 'P' future option, ...),
// the exchange (QVExchangeType; ' ' for the composite) and the country
// (QVCountryEnum: 'U', 'C', 'I').
//
// The text is the symbol itself ("XYZ"), except for futures and options,
// whose text spells out what the wire form packs into its last bytes:
//   future ('F'): root, month letter, year: "XYZZ23" or "XYZZ3" for December
//     2023. The month letters F G H J K M N Q U V X Z are January to
//     December (any other letter, lower case included, gives month 0, shown
//     back as '?'). Two digits are the year within the century, 00 to 63;
//     one digit stands for 2015 to 2024 (5 to 9: 2015 to 2019, 0 to 4: 2020
//     to 2024), and the library writes a year of that span with one digit,
//     any other with two. No expiry day is given or shown.
//   option ('O', 'P'): root (at most 26 characters), '_', year and month (2
//     digits each), then the expiry day (2 digits) or, for a weekly expiry,
//     'W' and the week (1 digit), then 'C' for a call or 'P' for a put, then
//     the strike as a decimal number: "XYZ_230120C150.00" (call, 20 January
//     2023, 150.00) or "XYZ_2301W3P7.5" (put, third week of January 2023,
//     7.5). The strike has at most 7 decimals and at most 19 characters, a
//     leading '-' for a negative strike, and its digits without the point
//     must not exceed 134217727 (a larger value is cut). Everything lies
//     within the 30 units: a root too long to leave the fields room reads
//     the missing characters as absent (no 'C': a put; no strike: 0).
// Helpers::ConvertSymbol makes the wire form and says false for a text that
// does not read as its type (a future without its month letter and year,
// an option without its '_' or with a longer root or strike); the request
// builders do not look at that result: such a symbol goes out as far as it
// converted.
struct _QVSYMBOL {
  QVWCHAR symbol[30];
  uint8_t symbolType;
  uint8_t exchange;
  uint8_t country;
};
static_assert(sizeof(_QVSYMBOL) == 63, "_QVSYMBOL is 63 bytes");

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
// ==== end section: shared records ====

// ==== section: shared enumerations ====
// The codes of the API. Each enumeration that the automation server's type
// library repeats carries, on the line before it, "Type library:" and the
// name it has there, and holds the same constants with the same values in
// the same order; cmake/CheckEnumTable.cmake compares the two. Enumerations
// of this kind defined with their families elsewhere in this header carry
// the same mark. Every value the service may send fits the 32-bit type,
// named or not.

// The symbolType byte of _QVSYMBOL, a character code.
// Type library: QVSymbolEnum
enum QVSymbolEnum : uint32_t {
  QVSymbolStock = 83,
  QVSymbolIndex = 73,
  QVSymbolStockOption = 79,
  QVSymbolBond = 66,
  QVSymbolMutualFund = 77,
  QVSymbolCurrency = 67,
  QVSymbolFuture = 70,
  QVSymbolFutureOption = 80,
  QVSymbolFutureSpread = 68,
};

// The call or put letter of an option symbol.
// Type library: QVOptionTypeEnum
enum QVOptionTypeEnum : uint32_t {
  QVOptionTypeCall = 67,
  QVOptionTypePut = 80,
};

// Exchange codes: the exchange byte of _QVSYMBOL and the exchange fields of
// the records, character codes. The groups reuse letters, so several names
// share a value; the service may send codes not named here.
// Type library: QVExchangeEnum
enum QVExchangeType : uint32_t {
  QVExchangeComposite = 32,
  QVExchangeEquityNYSEMKT = 65,
  QVExchangeEquityNASDAQBX = 66,
  QVExchangeEquityNSE = 67,
  QVExchangeEquityFINRA = 68,
  QVExchangeEquityCQS = 69,
  QVExchangeEquityISE = 73,
  QVExchangeEquityEDGA = 74,
  QVExchangeEquityEDGX = 75,
  QVExchangeEquityCSE = 77,
  QVExchangeEquityNYSE = 78,
  QVExchangeEquityNYSEARCA = 80,
  QVExchangeEquityNASDAQ = 81,
  QVExchangeEquityCTS = 83,
  QVExchangeEquityOTC = 85,
  QVExchangeEquityIEX = 86,
  QVExchangeEquityCBOE = 87,
  QVExchangeEquityNASDAQPHLX = 88,
  QVExchangeEquityBATSY = 89,
  QVExchangeEquityBATS = 90,
  QVExchangeForex = 70,
  QVExchangeOptionNYSEAMEX = 65,
  QVExchangeOptionBOSTON = 66,
  QVExchangeOptionCBOE = 67,
  QVExchangeOptionEDGX = 69,
  QVExchangeOptionISEGEMINI = 72,
  QVExchangeOptionISE = 73,
  QVExchangeOptionISEMERCURY = 74,
  QVExchangeOptionMIAMI = 77,
  QVExchangeOptionNYSEARCA = 78,
  QVExchangeOptionOPRA = 79,
  QVExchangeOptionMIAXPEARL = 80,
  QVExchangeOptionNASDAQ = 81,
  QVExchangeOptionNASDAQBX = 84,
  QVExchangeOptionC2 = 87,
  QVExchangeOptionNASDAQPHLX = 88,
  QVExchangeOptionBATS = 90,
  QVExchangeIndexCBOE = 87,
  QVExchangeFutureCBOT = 79,
  QVExchangeFutureCME = 67,
  QVExchangeFutureNYMEX = 78,
  QVExchangeFutureCOMEX = 88,
  QVExchangeFutureKCBT = 75,
};

// The country byte of _QVSYMBOL, a character code.
// Type library: QVCountryEnum
enum QVCountryEnum : uint32_t {
  QVCountryInternational = 73,
  QVCountryUnitedStates = 85,
  QVCountryCanada = 67,
};

// Type library: QVSymbolStatusEnum
enum QVSymbolStatusType : uint32_t {
  QVSymbolStatusSuccess = 1,
  QVSymbolStatusInvalid = 2,
  QVSymbolStatusUnavailable = 3,
  QVSymbolStatusNoPermission = 4,
};

// Trade conditions of trades (tick history and the stream); the service may
// send codes not named here.
// Type library: QVTradeConditionEnum
enum QVTradeConditionType : uint32_t {
  QVTradeConditionRegular = 0,
  QVTradeConditionAcquisition = 1,
  QVTradeConditionAveragePrice = 2,
  QVTradeConditionAutomaticExecution = 3,
  QVTradeConditionBunched = 4,
  QVTradeConditionBunchSold = 5,
  QVTradeConditionCAPElection = 6,
  QVTradeConditionCash = 7,
  QVTradeConditionClosing = 8,
  QVTradeConditionCross = 9,
  QVTradeConditionDerivativelyPriced = 10,
  QVTradeConditionDistribution = 11,
  QVTradeConditionFormT = 12,
  QVTradeConditionFormTOutOfSequence = 13,
  QVTradeConditionInterMarketSweep = 14,
  QVTradeConditionMarketCenterOfficialClose = 15,
  QVTradeConditionMarketCenterOfficialOpen = 16,
  QVTradeConditionMarketCenterOpening = 17,
  QVTradeConditionMarketCenterReOpenning = 18,
  QVTradeConditionMarketCenterClosing = 19,
  QVTradeConditionNextDay = 20,
  QVTradeConditionPriceVariation = 21,
  QVTradeConditionPriorReferencePrice = 22,
  QVTradeConditionRule155Amex = 23,
  QVTradeConditionRule127Nyse = 24,
  QVTradeConditionOpening = 25,
  QVTradeConditionOpened = 26,
  QVTradeConditionRegularStoppedStock = 27,
  QVTradeConditionReOpening = 28,
  QVTradeConditionSeller = 29,
  QVTradeConditionSoldLast = 30,
  QVTradeConditionSoldLastStoppedStock = 31,
  QVTradeConditionSoldOutOfSequence = 32,
  QVTradeConditionSoldOutOfSequenceStoppedStock = 33,
  QVTradeConditionSplit = 34,
  QVTradeConditionStockOption = 35,
  QVTradeConditionYellowFlag = 36,
  QVTradeConditionOddLot = 37,
  QVTradeConditionCorrectedConsolidatedClosePrice = 38,
  QVTradeConditionUnknown = 39,
};

// Trade conditions of option trades.
// Type library: QVOptionTradeConditionEnum
enum QVOptionTradeConditionEnum : uint32_t {
  QVTradeConditionOptionRegular = 0,
  QVTradeConditionOptionCanc = 1,
  QVTradeConditionOptionOseq = 2,
  QVTradeConditionOptionCncl = 3,
  QVTradeConditionOptionLate = 4,
  QVTradeConditionOptionCnco = 5,
  QVTradeConditionOptionOpen = 6,
  QVTradeConditionOptionCnol = 7,
  QVTradeConditionOptionOpnl = 8,
  QVTradeConditionOptionAuto = 9,
  QVTradeConditionOptionReop = 10,
  QVTradeConditionOptionAjst = 11,
  QVTradeConditionOptionSprd = 12,
  QVTradeConditionOptionStdl = 13,
  QVTradeConditionOptionStpd = 14,
  QVTradeConditionOptionCstp = 15,
  QVTradeConditionOptionBwrt = 16,
  QVTradeConditionOptionCmbo = 17,
  QVTradeConditionOptionSpim = 18,
  QVTradeConditionOptionIsoi = 19,
  QVTradeConditionOptionBnmt = 20,
  QVTradeConditionOptionXmpt = 21,
  QVTradeConditionOptionUnknown = 255,
};

// Quote conditions (tick history and the stream); the service may send codes
// not named here.
// Type library: QVQuoteConditionEnum
enum QVQuoteConditionType : uint32_t {
  QVQuoteConditionRegular = 0,
  QVQuoteConditionRegularTwoSidedOpen = 1,
  QVQuoteConditionRegularOneSidedOpen = 2,
  QVQuoteConditionSlowAsk = 3,
  QVQuoteConditionSlowBid = 4,
  QVQuoteConditionSlowBidAsk = 5,
  QVQuoteConditionSlowDueLRPBid = 6,
  QVQuoteConditionSlowDueLRPAsk = 7,
  QVQuoteConditionSlowDueNYSELRP = 8,
  QVQuoteConditionSlowDueSetSlowListBidAsk = 9,
  QVQuoteConditionManualAskAutomaticBid = 10,
  QVQuoteConditionManualBidAutomaticAsk = 11,
  QVQuoteConditionManualBidAndAsk = 12,
  QVQuoteConditionOpening = 13,
  QVQuoteConditionClosing = 14,
  QVQuoteConditionClosed = 15,
  QVQuoteConditionResume = 16,
  QVQuoteConditionFastTrading = 17,
  QVQuoteConditionTradingRangeIndication = 18,
  QVQuoteConditionMarketMakerQuotesClosed = 19,
  QVQuoteConditionNonFirm = 20,
  QVQuoteConditionNewsDissemination = 21,
  QVQuoteConditionOrderInflux = 22,
  QVQuoteConditionOrderImbalance = 23,
  QVQuoteConditionDueToRelatedSecurityNewsDissemination = 24,
  QVQuoteConditionDueToRelatedSecurityNewsPending = 25,
  QVQuoteConditionAdditionalInformation = 26,
  QVQuoteConditionNewsPending = 27,
  QVQuoteConditionAdditionalInformationDueToRelatedSecurity = 28,
  QVQuoteConditionDueToRelatedSecurity = 29,
  QVQuoteConditionInViewOfCommon = 30,
  QVQuoteConditionEquipmentChangeover = 31,
  QVQuoteConditionNoOpenNoResume = 32,
  QVQuoteConditionSubPennyTrading = 33,
  QVQuoteConditionAutomatedBidNoOfferNoBid = 34,
  QVQuoteConditionLuldPriceBand = 35,
  QVQuoteConditionMarketWideCircuitBreakerLevel1 = 36,
  QVQuoteConditionMarketWideCircuitBreakerLevel2 = 37,
  QVQuoteConditionMarketWideCircuitBreakerLevel3 = 38,
  QVQuoteConditionRepublishedLuldPriceBand = 39,
};

// Kinds of quote-stream request: subscribe / unsubscribe all updates,
// quotes only or trades only.
// Type library: QVStreamRequestEnum
enum QVStreamRequestType : uint32_t {
  QVStreamRequestSubscribe = 1,
  QVStreamRequestUnsubscribe = 2,
  QVStreamRequestSubscribeQuotesOnly = 3,
  QVStreamRequestUnsubscribeQuotesOnly = 4,
  QVStreamRequestSubscribeTradesOnly = 5,
  QVStreamRequestUnsubscribeTradesOnly = 6,
};

// Type library: QVStreamResponseEnum
enum QVStreamResponseType : uint32_t {
  QVStreamResponseSuccess = 1,
  QVStreamResponseInvalidRequest = 2,
  QVStreamResponseDenied = 3,
};

// Type library: QVFieldStatusEnum
enum QVColumnStatusType : uint32_t {
  QVFieldStatusSuccess = 1,
  QVFieldStatusInvalid = 2,
  QVFieldStatusUnavailable = 3,
  QVFieldStatusDenied = 4,
};

// Data type of a snapshot item; it fixes the form of the item's value.
// Type library: QVDataEnum
enum QVDataType : uint32_t {
  QVDataByte = 1,           // 1 byte
  QVDataByteArray = 2,      // uint32 length L, then L bytes
  QVDataUInteger32 = 3,     // 4 bytes
  QVDataUInteger64 = 4,     // 8 bytes
  QVDataInteger32 = 5,      // 4 bytes
  QVDataInteger64 = 6,      // 8 bytes
  QVDataPrice = 7,          // _QVPRICE
  QVDataString = 8,         // 8-bit text and its zero byte
  QVDataUnicodeString = 9,  // UTF-16 units and a zero unit
  QVDataDateTime = 10,      // _QVTIME
  QVDataDouble = 11,        // IEEE double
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

// Record fields of these types keep the 32-bit layout of the records.
static_assert(sizeof(QVExchangeType) == 4 && sizeof(QVTradeConditionType) == 4 &&
                  sizeof(QVQuoteConditionType) == 4 && sizeof(QVStreamUpdateType) == 4,
              "code enumerations are 32 bits");
// ==== end section: shared enumerations ====

// ==== section: helpers ====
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
// ==== end section: helpers ====

// ==== section: API and sessions ====
// Type library: QVSessionStatusEnum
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

// ---------------------------------------------------------------------------
// Lifecycle, in this order:
//   1. QVInitAPI (false while the API is initialised; again after
//      QVShutdownAPI). Requestor and listener objects live from here to 8.
//   2. QVCreateSession (a handle; 0 on failure). The session's request
//      table starts its send and time-out threads here.
//   3. QVSetAPIUserId, then the callback setters.
//   4. QVInitSession: starts the network and watchdog threads (and the
//      queue thread with useStreamQueue). The library never logs in by
//      itself: after each status 3 (connected) the application sends a
//      login request.
//   5. Requests and subscriptions.
//   6. QVShutdownSession: stops and joins the connection's and the queue's
//      threads; a connected session reports one last status 1 first.
//   7. QVDestroySession, after QVShutdownSession: joins the request table's
//      threads and frees the session.
//   8. QVShutdownAPI, after the last session is destroyed.
// Before 1 and after 8 every function but QVGetAPIVersion and QVSetAPIUserId
// does nothing and returns 0, false or nothing.
//
// Threads. Without a window (QVInitSession with useStreamQueue):
//   - network thread: the status callback, answer callbacks, server time,
//     admin messages, trade executions, alert updates, and the stream-update
//     callback and listener handlers for the updates that are not queued;
//   - time-out thread (the request table's): request time-out callbacks;
//   - queue thread (useStreamQueue true): quote, trade and book add, change,
//     delete and trade updates; market movers, exchange sessions, option
//     calculations and book delete-range come at once on the network thread.
//   Two callbacks of one session can therefore run at the same time.
// With a window (QVInitSession with a window and a message number): every
// event is sent to the window synchronously, and the window procedure hands
// it to QVRedirectPumpMessage, so the callbacks run on the window's thread;
// alert updates are the exception and always run on the network thread.
// Records passed to a callback belong to the library and are valid only
// during the call.
//
// Time-outs: request time-outs are given in milliseconds but measured in
// whole seconds of a clock that only moves forward (a change of the wall
// clock neither expires nor extends them), as the request table keeps its
// send times: a request times out at the first scan (every 100 ms) at which
// the whole seconds since it was sent, times 1000, reach its time-out. A
// time-out of 0 never expires; a request held back by the per-type limit
// does not time out while it is held. The watchdog closes a connection after more than 30
// whole seconds without a message (found 31 to about 61 seconds after the last one).
// ---------------------------------------------------------------------------

// Records of the stream, alerts and trading sections below, named by the
// session callbacks.
struct _QVSTREAM_UPDATE;
struct _QVALERT_UPDATE;
struct _QVTRADING_EXECUTION;

// Callback types (the thread each runs on: see above).
// Network thread, or the window's thread; 3 connected, 1 disconnected (the
// session reconnects), 2 disconnected at the server's request (it does not).
typedef void (*QVSessionStatusCallback)(uint64_t session, QVSessionStatusType status);
// Network or queue thread, or the window's thread.
typedef void (*QVStreamUpdateCallback)(_QVSTREAM_UPDATE* update);
// Network thread, or the window's thread.
typedef void (*QVServerTimeUpdateCallback)(_QVTIME* serverTime);
// Network thread, or the window's thread.
typedef void (*QVAdminMessageCallback)(const QVWCHAR* text, const char* text8, bool flag);
// Always the network thread.
typedef void (*QVAlertUpdateCallback)(_QVALERT_UPDATE* update);
// Network thread, or the window's thread.
typedef void (*QVTradeExecutionCallback)(const _QVTRADING_EXECUTION& execution);
// The request time-out thread, or the window's thread; called with the id
// before the request is closed.
typedef void (*QVRequestTimeoutCallback)(uint64_t requestId);

// API lifecycle.
QV_API bool QVInitAPI();
// False when the API is not initialised. The application shuts down and
// destroys its sessions, and destroys its requestor and listener objects,
// before it. Called while a session still exists, it returns true all the
// same and the session goes on running unseen: its threads stay, its
// connection stays open and keeps reading (and reconnecting), but no
// status, answer, time-out or stream update of it reaches the application
// any more (only updates already waiting in its stream queue may still be
// delivered), and QVShutdownSession and QVDestroySession do nothing until
// QVInitAPI is called again, after which the application stops and destroys
// it as usual.
QV_API bool QVShutdownAPI();
QV_API uint32_t QVGetAPIVersion();

// Sessions. A session handle is a number from the library's table of the
// sessions it made (1, 2, 3, ..., never given out twice), not the Session's
// address, and no function of the API turns a handle into a Session*. Every
// function looks the handle up first, so a handle that is 0, was never
// handed out or whose session is destroyed reaches no memory: the call does
// nothing and returns false, 0 or nothing, and a second QVDestroySession of
// one session does nothing.
QV_API uint64_t QVCreateSession();
QV_API void QVDestroySession(uint64_t session);
// Starts the session's connection to primaryHost:port and returns at once:
// the network thread connects, and each connect and disconnection is
// reported later through statusCallback (3 connected, then 1 or 2). The
// texts are copied; primaryHost must not be null, timeZone may be (empty
// name); backupHost is accepted and never used. The window form delivers
// every event through window and message (see Threads above); the other
// form delivers them on the library's threads, through the stream queue's
// thread for the queued kinds when useStreamQueue is true.
// Returns true once the threads are started: that says nothing of the
// server. False, with nothing of the session changed, when the API is not
// initialised, the handle is no live session's, or the port is above 65535;
// false as well when a previous start of the session cannot be waited for
// (from inside one of its own callbacks: shut it down outside first).
// When the server cannot be reached (a host name that does not resolve, a
// host that refuses or does not answer), QVInitSession still returns true,
// and no status arrives at all, neither 3 nor 1: the network thread tries
// the name resolution again every 500 ms until it succeeds, then the
// connects every 1000 ms, without end and without a word, until
// QVShutdownSession (which then reports nothing either). An application
// that waits for status 3 bounds the wait itself. Requests sent meanwhile
// fail (see QVSendRequest) and still time out.
QV_API bool QVInitSession(uint64_t session, const char* primaryHost, const char* backupHost,
                          uint32_t port, const char* timeZone,
                          QVSessionStatusCallback statusCallback, HWND window, uint32_t message);
QV_API bool QVInitSession(uint64_t session, const char* primaryHost, const char* backupHost,
                          uint32_t port, const char* timeZone,
                          QVSessionStatusCallback statusCallback, bool useStreamQueue);
QV_API void QVShutdownSession(uint64_t session);
// The API user id: the 16-byte id of the application that the service's
// operator assigns to it, carried in every login request of the session.
// The library does not check it. The automation server takes it as GUID
// text and passes the GUID's bytes in memory order: the text
// "{00112233-4455-6677-8899-AABBCCDDEEFF}" gives the bytes 33 22 11 00 55 44
// 77 66 88 99 AA BB CC DD EE FF. Set it before the login request is built,
// which copies it; it may be set before QVInitAPI. False only when the
// handle is no live session's.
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

// Requests. Answer callbacks run on the network thread (the window's thread
// in window mode). timeoutMs is kept to whole seconds (see above).
//
// QVSendRequest sends a request that a builder stored and arms its
// time-out: timeoutMs from now (0: never); when no answer has come by then,
// timeoutCallback (may be null) is called with the id and the request is
// closed. The answer's callback, or the time-out's, runs once at most.
// true: the request was written to the connection; or it is held back by
// the limit of three outstanding requests per message type and the send
// thread writes it once one of them leaves the table (its time-out counts
// from that write); or it had been sent already and is not written again.
// false, and what follows:
//   - the API is not initialised, the handle is no live session's, or no
//     request has the id (never built, already answered, timed out or
//     closed, or dropped by a connect): nothing.
//   - a trading request before a successful login put the session's own
//     key in force: refused and not armed; nothing follows.
//   - the write failed, as every write does while the session is not
//     connected (before the first status 3, after a status 1 or 2, with a
//     server that cannot be reached): the request stays in the table, armed
//     and counted against its type's three, so its time-out callback still
//     comes after timeoutMs, unless a connect comes first and drops it
//     without a call. Close it (QVCloseRequest) to have neither; with a
//     time-out of 0 it stays until the next connect, and while three such
//     requests of one type are outstanding the next request of that type
//     is held, and QVSendRequest returns true for it although nothing can be
//     sent. The requestor classes close a request whose send failed at
//     once: their Send methods return 0 and no handler follows.
// Every connect empties the request table without calling anything: a
// request still outstanding when the connection was lost gets neither its
// answer nor its time-out if the session connects again before the
// time-out; send it again after the new login.
QV_API bool QVSendRequest(uint64_t session, uint64_t requestId, uint32_t timeoutMs,
                          QVRequestTimeoutCallback timeoutCallback);
// Removes a request from the session's table without calling anything and
// without telling the server: an answer that comes later, and its time-out,
// are dropped, and closing a stream request does not unsubscribe. True when
// a request was closed; false when none has the id (or the API is not
// initialised). An answered or timed-out request needs no close: the library
// closes it right after its callback, and a close then returns false. Close
// a request yourself when you no longer want its answer or time-out, and
// the ones that would otherwise stay in the table: built and never sent
// (until the next connect), sent with a failed QVSendRequest (else its
// time-out comes), or sent with a time-out of 0 and never answered (until
// the next connect). The last two each hold one of their type's three
// slots while they stay.
QV_API bool QVCloseRequest(uint64_t session, uint64_t requestId);
// ==== end section: API and sessions ====

// ==== section: login ====
// The loginResult of _QVLOGIN_RESPONSE.
// Type library: QVLoginResponseEnum
enum QVLoginResponseEnum : uint32_t {
  QVLoginResponseSuccess = 1,
  QVLoginResponseInvalidUserid = 2,
  QVLoginResponseInvalidPassword = 3,
  QVLoginResponseInvalidRequest = 4,
  QVLoginResponseLoginDenied = 5,
  QVLoginResponseServerError = 6,
};

// Positions in _QVLOGIN_RESPONSE::entitlements (1 = granted); positions not
// listed have no name.
// Type library: QVEntitlementEnum
enum QVEntitlementEnum : uint32_t {
  QVEntitlementExchangeCTA_NYSE = 0,
  QVEntitlementExchangeUTP_NASDAQ = 1,
  QVEntitlementExchangeCTA_NYSEMKT = 2,
  QVEntitlementExchangeFOREX = 3,
  QVEntitlementExchangeOTC_L1 = 4,
  QVEntitlementExchangeOTC_L2 = 5,
  QVEntitlementExchangeOTC = 6,
  QVEntitlementExchangeOPRA = 7,
  QVEntitlementExchangeNASDAQ_TotalView_NASDAQ = 8,
  QVEntitlementExchangeNASDAQ_TotalView_NYSE_NYSEMKT = 9,
  QVEntitlementLogin = 10,
  QVEntitlementSnapshotDb = 11,
  QVEntitlementStream = 12,
  QVEntitlementHistoryDb = 13,
  QVEntitlementMarketMoversDb = 14,
  QVEntitlementMarketMoversStream = 15,
  QVEntitlementAlertsHistory = 18,
  QVEntitlementAlertsSubscription = 19,
  QVEntitlementLiveTrading = 20,
  QVEntitlementVirtualTrading = 21,
  QVEntitlementTradingSystemBackTesting = 22,
  QVEntitlementTradingSystemLiveRun = 23,
  QVEntitlementExchangeCME_L1 = 25,
  QVEntitlementExchangeCME_L2 = 26,
  QVEntitlementExchangeNYMEX_L1 = 27,
  QVEntitlementExchangeNYMEX_L2 = 28,
  QVEntitlementExchangeCOMEX_L1 = 29,
  QVEntitlementExchangeCOMEX_L2 = 30,
  QVEntitlementExchangeCBOT_L1 = 31,
  QVEntitlementExchangeCBOT_L2 = 32,
  QVEntitlementExchangeDOWJONES_INDEX = 33,
  QVEntitlementExchangeNASDAQ_INDEX = 34,
  QVEntitlementExchangeCBOE_INDEX = 35,
  QVEntitlementExchangeCALCULATED_INDEX = 36,
};

#pragma pack(push, 1)

// A session's time zone as the service describes it.
struct _QVTIMEZONE {
  _QVTIME time;
  uint8_t name[50];  // 8-bit text, ended by a 0 byte unless all 50 are used
  uint8_t label[10];
  uint64_t value;
  uint8_t flag;
};
static_assert(sizeof(_QVTIMEZONE) == 85, "_QVTIMEZONE is 85 bytes");

// The answer to a login request.
struct _QVLOGIN_RESPONSE {
  uint32_t loginResult;       // 1 success, 2 invalid user id, 3 invalid password,
                              // 4 invalid request, 5 login denied, 6 server error
  uint8_t entitlements[255];  // one byte per entitlement code, 1 = granted
  _QVTIME serverTime;
  _QVTIMEZONE timeZone;
};
static_assert(sizeof(_QVLOGIN_RESPONSE) == 360, "_QVLOGIN_RESPONSE is 360 bytes");
static_assert(offsetof(_QVLOGIN_RESPONSE, serverTime) == 259, "server time at offset 259");
static_assert(offsetof(_QVLOGIN_RESPONSE, timeZone) == 275, "time zone at offset 275");
static_assert(offsetof(_QVTIMEZONE, value) == 76, "time-zone value at offset 76");

#pragma pack(pop)

typedef void (*QVLoginResponseCallback)(uint64_t session, uint64_t requestId,
                                        _QVLOGIN_RESPONSE* response);
// Builds a login request (sent by QVSendRequest). User name and password
// must not be null; only their first 20 units are sent. Returns the request
// id, or 0 when the API is not initialised or no random key could be drawn.
// A login is always enciphered under the built-in initial key. Of several
// logins under way only the one built or written last counts: its successful
// answer puts its key in force, an earlier one's success leaves the initial
// key in force (its callback is still called).
QV_API uint64_t QVCreateLoginRequest(uint64_t session, const QVWCHAR* userName,
                                     const QVWCHAR* password, QVLoginResponseCallback callback);
// A successful login answer switches the service to the key its request
// offered, so the library puts that key in force also for a login sent
// without a callback: it would not read the service's enciphered frames
// otherwise. When the library cannot follow, because the answer is not
// readable whole or names no login request still waiting with its key
// (timed out, closed, or dropped by a reconnection), it closes the
// connection rather than keep one on which neither side can read the
// other's enciphered frames; the session then reconnects (status 1, then
// 3) and waits for a new login like after any other loss.
// ==== end section: login ====

// ==== section: history and snapshot ====
// The cursor type of the bar and tick history requests that ask for a
// number of records from a start time. It has no named values: the library
// sends the low byte of the value it is given (static_cast<QVCursorType>(n))
// and checks nothing, and which values the service takes, and what each
// means for the records counted from the start time, are the service's. It
// is not the cursor of the parser classes, which walk an answer from its
// first record whatever the request's cursor type.
enum QVCursorType : uint32_t;

// Type library: QVBarHistoryEnum
enum QVBarHistoryType : uint32_t {
  QVBarHistoryIntraday = 0,
  QVBarHistoryDaily = 1,
  QVBarHistoryWeekly = 2,
};

// Type library: QVBarHistoryResponseEnum
enum QVBarHistoryResponseType : uint32_t {
  QVBarHistoryResponseSuccess = 1,
  QVBarHistoryResponseInvalidRequest = 2,
  QVBarHistoryResponseMaxLimitReached = 3,
  QVBarHistoryResponseDenied = 4,
};

// Type library: QVTickHistoryResponseEnum
enum QVTickHistoryResponseType : uint32_t {
  QVTickHistoryResponseSuccess = 1,
  QVTickHistoryResponseInvalidRequest = 2,
  QVTickHistoryResponseMaxLimitReached = 3,
  QVTickHistoryResponseDenied = 4,
};

// Type library: QVTickHistoryRecordEnum
enum QVTickHistoryRecordType : uint32_t {
  QVTickHistoryRecordTrade = 1,
  QVTickHistoryRecordQuote = 2,
};

// Type library: QVSnapshotDbResponseEnum
enum QVSnapshotDbResponseType : uint32_t {
  QVSnapshotDbResponseSuccess = 1,
  QVSnapshotDbResponseInvalidRequest = 2,
  QVSnapshotDbResponseDenied = 3,
};

// Column ids of snapshot requests and answers. The names that begin with an
// underscore mark the bounds of each group.
// Type library: QVColumnEnum
enum QVColumnType : uint32_t {
  _QVColumnIntradayBegin = 1,
  QVColumnIntradaySymbol = 2,
  QVColumnIntradaySource = 3,
  QVColumnIntradayPrevClosePrice = 4,
  QVColumnIntradayOpenPrice = 5,
  QVColumnIntradayClosePrice = 6,
  QVColumnIntradayLastPrice = 7,
  QVColumnIntradayBidPrice = 8,
  QVColumnIntradayAskPrice = 9,
  QVColumnIntradayHighPrice = 10,
  QVColumnIntradayLowPrice = 11,
  QVColumnIntradayDayHighPrice = 12,
  QVColumnIntradayDayLowPrice = 13,
  QVColumnIntradayYearHighPrice = 14,
  QVColumnIntradayYearLowPrice = 15,
  QVColumnIntradayPreMarketOpenPrice = 16,
  QVColumnIntradayExtHoursLastPrice = 17,
  QVColumnIntradayAfterMarketClosePrice = 18,
  QVColumnIntradayBidExchange = 19,
  QVColumnIntradayAskExchange = 20,
  QVColumnIntradayLastExchange = 21,
  QVColumnIntradayLastCondition = 22,
  QVColumnIntradayQuoteCondition = 23,
  QVColumnIntradaySessionBeginDateTime = 24,
  QVColumnIntradaySessionEndDateTime = 25,
  QVColumnIntradayLastDateTime = 26,
  QVColumnIntradayQuoteDateTime = 27,
  QVColumnIntradayHighDateTime = 28,
  QVColumnIntradayLowDateTime = 29,
  QVColumnIntradayDayHighDateTime = 30,
  QVColumnIntradayDayLowDateTime = 31,
  QVColumnIntradayYearHighDateTime = 32,
  QVColumnIntradayYearLowDateTime = 33,
  QVColumnIntradayLastSize = 34,
  QVColumnIntradayBidSize = 35,
  QVColumnIntradayAskSize = 36,
  QVColumnIntradayVolume = 37,
  QVColumnIntradayPreMarketVolume = 38,
  QVColumnIntradayAfterMarketVolume = 39,
  QVColumnIntradayTradeCount = 40,
  QVColumnIntradayPreMarketTradeCount = 41,
  QVColumnIntradayAfterMarketTradeCount = 42,
  _QVColumnIntradayEnd = 43,
  _QVColumnOptionIntradayBegin = 150,
  QVColumnOptionIntradayOpenInterest = 151,
  _QVColumnOptionIntradayEnd = 152,
  _QVColumnCalculatedBegin = 200,
  QVColumnCalculatedAverageVolume5 = 201,
  QVColumnCalculatedAverageVolume10 = 202,
  QVColumnCalculatedAverageVolume20 = 203,
  QVColumnCalculatedAverageVolume50 = 204,
  QVColumnCalculatedAverageVolume100 = 205,
  QVColumnCalculatedAverageVolume200 = 206,
  QVColumnCalculatedAveragePrice5 = 207,
  QVColumnCalculatedAveragePrice10 = 208,
  QVColumnCalculatedAveragePrice20 = 209,
  QVColumnCalculatedAveragePrice50 = 210,
  QVColumnCalculatedAveragePrice100 = 211,
  QVColumnCalculatedAveragePrice200 = 212,
  QVColumnCalculatedPrice5 = 213,
  QVColumnCalculatedPrice10 = 214,
  QVColumnCalculatedPrice20 = 215,
  QVColumnCalculatedPrice50 = 216,
  QVColumnCalculatedPrice100 = 217,
  QVColumnCalculatedPrice200 = 218,
  _QVColumnCalculatedEnd = 219,
  _QVColumnEquityFinancialsBegin = 300,
  QVColumnEquityFinancialsReportType = 301,
  QVColumnEquityFinancialsReportFiscalPeriodType = 302,
  QVColumnEquityFinancialsReportFiscalYear = 303,
  QVColumnEquityFinancialsReportEndDate = 304,
  QVColumnEquityFinancialsEntityCommonStockSharesOutstanding = 305,
  QVColumnEquityFinancialsBalanceSheetAssetsCurrentCash = 306,
  QVColumnEquityFinancialsBalanceSheetAssetsCurrenShortTermInvestments = 307,
  QVColumnEquityFinancialsBalanceSheetAssetsCurrentAccountsRecievables = 308,
  QVColumnEquityFinancialsBalanceSheetAssetsCurrentInventory = 309,
  QVColumnEquityFinancialsBalanceSheetAssetsCurrentOther = 310,
  QVColumnEquityFinancialsBalanceSheetAssetsCurrentTotal = 311,
  QVColumnEquityFinancialsBalanceSheetAssetsPropertyPlantEquipment = 312,
  QVColumnEquityFinancialsBalanceSheetAssetsGoodwill = 313,
  QVColumnEquityFinancialsBalanceSheetAssetsIntagible = 314,
  QVColumnEquityFinancialsBalanceSheetAssetsOther = 315,
  QVColumnEquityFinancialsBalanceSheetAssetsTotal = 316,
  QVColumnEquityFinancialsBalanceSheetLiabilitiesCurrentShortTermDebt = 317,
  QVColumnEquityFinancialsBalanceSheetLiabilitiesCurrentAccountsPayable = 318,
  QVColumnEquityFinancialsBalanceSheetLiabilitiesCurrentAccruedCompensation = 319,
  QVColumnEquityFinancialsBalanceSheetLiabilitiesCurrentAccruedTaxes = 320,
  QVColumnEquityFinancialsBalanceSheetLiabilitiesCurrentAccruedOther = 321,
  QVColumnEquityFinancialsBalanceSheetLiabilitiesCurrentAccruedTotal = 322,
  QVColumnEquityFinancialsBalanceSheetLiabilitiesCurrentDeferredTevenue = 323,
  QVColumnEquityFinancialsBalanceSheetLiabilitiesCurrentOther = 324,
  QVColumnEquityFinancialsBalanceSheetLiabilitiesCurrentTotal = 325,
  QVColumnEquityFinancialsBalanceSheetLiabilitiesDebt = 326,
  QVColumnEquityFinancialsBalanceSheetLiabilitiesOther = 327,
  QVColumnEquityFinancialsBalanceSheetLiabilitiesTotal = 328,
  QVColumnEquityFinancialsBalanceSheetEquityCommonStock = 329,
  QVColumnEquityFinancialsBalanceSheetEquityPreferredStock = 330,
  QVColumnEquityFinancialsBalanceSheetEquityTreasuryStock = 331,
  QVColumnEquityFinancialsBalanceSheetEquityAdditionalPaidinCapital = 332,
  QVColumnEquityFinancialsBalanceSheetEquityRetainedEarningsAccumulatedDeficit = 333,
  QVColumnEquityFinancialsBalanceSheetEquityStockholdersEquity = 334,
  QVColumnEquityFinancialsBalanceSheetEquityLiabilitiesAndStockholdersEquity = 335,
  QVColumnEquityFinancialsBalanceSheetEquityCommonStockSharesAuthorized = 336,
  QVColumnEquityFinancialsBalanceSheetEquityCommonStockSharesIssued = 337,
  QVColumnEquityFinancialsBalanceSheetEquityCommonStockSharesOutstanding = 338,
  QVColumnEquityFinancialsBalanceSheetEquityPreferredStockSharesAuthorized = 339,
  QVColumnEquityFinancialsBalanceSheetEquityPreferredStockSharesIssued = 340,
  QVColumnEquityFinancialsBalanceSheetEquityPreferredStockSharesOutstanding = 341,
  QVColumnEquityFinancialsBalanceSheetEquityTreasuryStockShares = 342,
  QVColumnEquityFinancialsCashFlowNetIncomeLoss = 343,
  QVColumnEquityFinancialsCashFlowIncomeAdjustmentsDepriciationArmotization = 344,
  QVColumnEquityFinancialsCashFlowIncomeAdjustmentsDeferredTaxes = 345,
  QVColumnEquityFinancialsCashFlowIncomeAdjustmentsStockBasedCommpensation = 346,
  QVColumnEquityFinancialsCashFlowChangesInAccountsRecievables = 347,
  QVColumnEquityFinancialsCashFlowChangesInInventories = 348,
  QVColumnEquityFinancialsCashFlowChangesInAccountsPayables = 349,
  QVColumnEquityFinancialsCashFlowChangesInDeferredRevenue = 350,
  QVColumnEquityFinancialsCashFlowChangesInOtherLiabilities = 351,
  QVColumnEquityFinancialsCashFlowChangesInNetCashAndCashEquivalents = 352,
  QVColumnEquityFinancialsCashFlowNetCashProvidedByOperatingActivities = 353,
  QVColumnEquityFinancialsCashFlowNetCashProvidedByUsedInInvestingActivities = 354,
  QVColumnEquityFinancialsCashFlowNetCashProvidedByUsedInFinancingActivities = 355,
  QVColumnEquityFinancialsCashFlowInvestmentsPropertyPlantEquipment = 356,
  QVColumnEquityFinancialsCashFlowInvestmentsAcquisitions = 357,
  QVColumnEquityFinancialsCashFlowInvestmentsPurchasesOfSecurities = 358,
  QVColumnEquityFinancialsCashFlowInvestmentsSalesOfSecurities = 359,
  QVColumnEquityFinancialsCashFlowInvestmentsOther = 360,
  QVColumnEquityFinancialsCashFlowFinancingPurchaseOfCommonStock = 361,
  QVColumnEquityFinancialsCashFlowFinancingRepaymentsOfShortTermDebt = 362,
  QVColumnEquityFinancialsCashFlowFinancingRepaymentsOfLongTermDebt = 363,
  QVColumnEquityFinancialsCashFlowFinancingProceedsFromShortTermDebt = 364,
  QVColumnEquityFinancialsCashFlowFinancingProceedsFromLongTermDebt = 365,
  QVColumnEquityFinancialsCashFlowFinancingProceedsFromPaymentsForOtherActivities = 366,
  QVColumnEquityFinancialsCashFlowFinancingPaymentsOfDividends = 367,
  QVColumnEquityFinancialsCashFlowFinancingOther = 368,
  QVColumnEquityFinancialsCashFlowCashBeginOfPeriod = 369,
  QVColumnEquityFinancialsCashFlowCashEndOfPeriod = 370,
  QVColumnEquityFinancialsIncomeStatementTotalRevenue = 371,
  QVColumnEquityFinancialsIncomeStatementTotalOperatingExpenses = 372,
  QVColumnEquityFinancialsIncomeStatementOperatingIncome = 373,
  QVColumnEquityFinancialsIncomeStatementNetIncome = 374,
  QVColumnEquityFinancialsIncomeStatementEarningsPerShareBasic = 375,
  QVColumnEquityFinancialsIncomeStatementEarningsPerShareDiluted = 376,
  QVColumnEquityFinancialsIncomeStatementAverageNumberOfSharesOutstandingBasic = 377,
  QVColumnEquityFinancialsIncomeStatementAverageNumberOfSharesOutstandingDiluted = 378,
  QVColumnEquityFinancialsIncomeStatementCashDividendDeclaredCommonStock = 379,
  QVColumnEquityFinancialsIncomeStatementCashDividendPaidCommonStock = 380,
  _QVColumnEquityFinancialsEnd = 381,
  _QVColumnInstrumentDefinitionBegin = 450,
  QVColumnInstrumentDefinitionShortDescription = 451,
  QVColumnInstrumentDefinitionLongDescription = 452,
  QVColumnInstrumentDefinitionMinPriceIncrement = 453,
  _QVColumnInstrumentDefinitionEnd = 454,
  _QVColumnEquityDefinitionBegin = 500,
  QVColumnEquityDefinitionSIC = 501,
  QVColumnEquityDefinitionCIK = 502,
  QVColumnEquityDefinitionPrimaryExchange = 503,
  QVColumnEquityDefinitionSector = 504,
  QVColumnEquityDefinitionIndustry = 505,
  _QVColumnEquityDefinitionEnd = 506,
  _QVColumnFutureDefinitionBegin = 600,
  QVColumnFutureDefinitionMaturityDate = 601,
  QVColumnFutureDefinitionSecurityGroup = 602,
  QVColumnFutureDefinitionSecurityType = 603,
  QVColumnFutureDefinitionAsset = 604,
  QVColumnFutureDefinitionCurrency = 605,
  _QVColumnFutureDefinitionEnd = 606,
  _QVColumnFutureOptionDefinitionBegin = 700,
  QVColumnFutureOptionDefinitionMaturityDate = 701,
  QVColumnFutureOptionDefinitionSecurityGroup = 702,
  QVColumnFutureOptionDefinitionSecurityType = 703,
  QVColumnFutureOptionDefinitionSecuritySubtype = 704,
  QVColumnFutureOptionDefinitionAsset = 705,
  QVColumnFutureOptionDefinitionCurrency = 706,
  QVColumnFutureOptionDefinitionStrikePrice = 707,
  _QVColumnFutureOptionDefinitionEnd = 708,
  _QVColumnFutureSpreadDefinitionBegin = 800,
  QVColumnFutureSpreadDefinitionMaturityDate = 801,
  QVColumnFutureSpreadDefinitionSecurityGroup = 802,
  QVColumnFutureSpreadDefinitionSecurityType = 803,
  QVColumnFutureSpreadDefinitionSecuritySubtype = 804,
  QVColumnFutureSpreadDefinitionAsset = 805,
  QVColumnFutureSpreadDefinitionCurrency = 806,
  QVColumnFutureSpreadDefinitionLegs = 807,
  _QVColumnFutureSpreadDefinitionEnd = 808,
};
// Column ids keep the 32-bit layout of the requests that carry them.
static_assert(sizeof(QVColumnType) == 4, "code enumerations are 32 bits");

#pragma pack(push, 1)

// Head of a bar-history answer. recordCount is the number of records the
// callback's array holds.
struct _QVBARHISTORY_RESPONSE {
  _QVSYMBOL symbol;
  QVSymbolStatusType symbolStatus;
  uint32_t recordCount;
};
static_assert(sizeof(_QVBARHISTORY_RESPONSE) == 71, "_QVBARHISTORY_RESPONSE is 71 bytes");

// One bar.
struct _QVBARHISTORY_RECORD {
  _QVPRICE open;
  _QVPRICE high;
  _QVPRICE low;
  _QVPRICE close;
  uint64_t volume;
  _QVTIME dateTime;
};
static_assert(sizeof(_QVBARHISTORY_RECORD) == 60, "_QVBARHISTORY_RECORD is 60 bytes");

// Head of a tick-history answer. recordCount is the number of records the
// callback's array holds.
struct _QVTICKHISTORY_RESPONSE {
  _QVSYMBOL symbol;
  QVSymbolStatusType symbolStatus;
  uint32_t recordCount;
};
static_assert(sizeof(_QVTICKHISTORY_RESPONSE) == 71, "_QVTICKHISTORY_RESPONSE is 71 bytes");

// Tail of a trade record.
struct _QVTICKHISTORY_TRADE {
  QVExchangeType lastExchange;
  QVTradeConditionType tradeConditions[4];
  _QVPRICE lastPrice;
  uint32_t lastSize;
  uint8_t reserved[5];  // zero
};
static_assert(sizeof(_QVTICKHISTORY_TRADE) == 38, "trade tail is 38 bytes");

// Tail of a quote record.
struct _QVTICKHISTORY_QUOTE {
  QVExchangeType bidExchange;
  QVExchangeType askExchange;
  QVQuoteConditionType quoteCondition;
  _QVPRICE bidPrice;
  _QVPRICE askPrice;
  uint32_t bidSize;
  uint32_t askSize;
};
static_assert(sizeof(_QVTICKHISTORY_QUOTE) == 38, "quote tail is 38 bytes");

// One trade or quote: a common head, then the tail of its record type.
struct _QVTICKHISTORY_RECORD {
  QVTickHistoryRecordType recordType;
  uint64_t recordIndex;
  _QVTIME dateTime;
  union {
    _QVTICKHISTORY_TRADE trade;
    _QVTICKHISTORY_QUOTE quote;
  };
};
static_assert(sizeof(_QVTICKHISTORY_RECORD) == 66, "_QVTICKHISTORY_RECORD is 66 bytes");
static_assert(offsetof(_QVTICKHISTORY_RECORD, trade.lastExchange) == 28 &&
                  offsetof(_QVTICKHISTORY_RECORD, trade.tradeConditions) == 32 &&
                  offsetof(_QVTICKHISTORY_RECORD, quote.quoteCondition) == 36,
              "tick codes at 28, 32 and 36");

// Head of one symbol's block in a snapshot answer. The answer is one block
// per symbol, with no gap: this head, then dataItemCount items, each a
// 12-byte head (uint32 column id, uint32 column status, uint32 data type)
// followed by its value when the column status is 1. Walk it with
// QVSnapshotDbResponseParser.
struct _QVSNAPSHOTDB_RESPONSE {
  _QVSYMBOL symbol;
  QVSymbolStatusType symbolStatus;
  uint16_t dataItemCount;
};
static_assert(sizeof(_QVSNAPSHOTDB_RESPONSE) == 69, "_QVSNAPSHOTDB_RESPONSE is 69 bytes");

#pragma pack(pop)

// Answer callbacks. The response and the records are valid only during the
// call; records is null when the answer holds none.
typedef void (*QVBarHistoryDbResponseCallback)(uint64_t requestId,
                                               QVBarHistoryResponseType responseType,
                                               _QVBARHISTORY_RESPONSE* response,
                                               _QVBARHISTORY_RECORD* records);
typedef void (*QVTickHistoryDbResponseCallback)(uint64_t requestId,
                                                QVTickHistoryResponseType responseType,
                                                _QVTICKHISTORY_RESPONSE* response,
                                                _QVTICKHISTORY_RECORD* records);
// blocks is null and symbolCount 0 when the answer holds no block.
typedef void (*QVSnapshotDbResponseCallback)(uint64_t requestId,
                                             QVSnapshotDbResponseType responseType,
                                             _QVSNAPSHOTDB_RESPONSE* blocks, uint32_t symbolCount);

// Bar history (message 3). Each builder stores the request in the session's
// request table and returns its id (0 when the API is not initialised);
// QVSendRequest sends it. `minutes` is the bar interval of intraday bars
// (QVBarHistoryIntraday). Daily and weekly bars take their interval from
// their type; `minutes` is still sent for them as given, and what the
// service makes of a value other than 0 there is the service's own: pass 0.
// The overload with a start time and a record count also sends a
// QVCursorType (see there).
QV_API uint64_t QVCreateBarHistoryDbRequest(uint64_t session, const _QVSYMBOL& symbol,
                                            QVBarHistoryType barType, uint8_t minutes,
                                            const _QVTIME& begin, const _QVTIME& end,
                                            bool includeExtendedHours,
                                            QVBarHistoryDbResponseCallback callback);
QV_API uint64_t QVCreateBarHistoryDbRequest(uint64_t session, const _QVSYMBOL& symbol,
                                            QVBarHistoryType barType, uint8_t minutes,
                                            const _QVTIME& start, uint32_t recordCount,
                                            QVCursorType cursorType, bool includeExtendedHours,
                                            QVBarHistoryDbResponseCallback callback);
QV_API uint64_t QVCreateBarHistoryDbRequest(uint64_t session, const _QVSYMBOL& symbol,
                                            QVBarHistoryType barType, uint8_t minutes,
                                            uint32_t recordCount, bool includeExtendedHours,
                                            QVBarHistoryDbResponseCallback callback);

// Tick history (message 5): trades, quotes or both.
QV_API uint64_t QVCreateTickHistoryDbRequest(uint64_t session, const _QVSYMBOL& symbol,
                                             bool includeTrades, bool includeQuotes,
                                             const _QVTIME& begin, const _QVTIME& end,
                                             QVTickHistoryDbResponseCallback callback);
QV_API uint64_t QVCreateTickHistoryDbRequest(uint64_t session, const _QVSYMBOL& symbol,
                                             bool includeTrades, bool includeQuotes,
                                             const _QVTIME& start, uint32_t recordCount,
                                             QVCursorType cursorType,
                                             QVTickHistoryDbResponseCallback callback);
QV_API uint64_t QVCreateTickHistoryDbRequest(uint64_t session, const _QVSYMBOL& symbol,
                                             bool includeTrades, bool includeQuotes,
                                             uint32_t recordCount,
                                             QVTickHistoryDbResponseCallback callback);

// Snapshot (message 12): the current values of the given columns of several
// symbols. Returns 0 as well when an array is null but its count is not 0.
QV_API uint64_t QVCreateSnapshotDbRequest(uint64_t session, _QVSYMBOL* symbols,
                                          uint16_t symbolCount, const QVColumnType* columns,
                                          uint16_t columnCount,
                                          QVSnapshotDbResponseCallback callback);

// Cursor over the bars that one bar-history callback receives. It owns
// nothing and is used only during the callback. Record getters give zeros
// when the cursor is on no record.
class QV_API QVBarHistoryDbResponseParser {
 public:
  QVBarHistoryDbResponseParser(_QVBARHISTORY_RESPONSE* response, _QVBARHISTORY_RECORD* records);
  QVBarHistoryDbResponseParser(const QVBarHistoryDbResponseParser& other);
  virtual ~QVBarHistoryDbResponseParser();

  bool IsValid() const;
  bool MoveToFirstRecord();
  bool MoveToNextRecord();

  uint32_t GetRecordCount() const;
  QVSymbolStatusType GetSymbolStatus() const;
  const _QVSYMBOL* GetSymbol() const;
  _QVPRICE GetOpen() const;
  _QVPRICE GetHigh() const;
  _QVPRICE GetLow() const;
  _QVPRICE GetClose() const;
  uint64_t GetVolume() const;
  _QVTIME GetDateTime() const;

 private:
  _QVBARHISTORY_RESPONSE* response_;
  _QVBARHISTORY_RECORD* records_;
  uint32_t cursor_;
};

// Cursor over the trades and quotes that one tick-history callback
// receives. Record getters read the current record whatever its type (a
// trade getter on a quote reads the quote's bytes at that place) and give
// zeros when the cursor is on no record.
class QV_API QVTickHistoryDBResponseParser {
 public:
  QVTickHistoryDBResponseParser(_QVTICKHISTORY_RESPONSE* response, _QVTICKHISTORY_RECORD* records);
  ~QVTickHistoryDBResponseParser();

  bool IsValid() const;
  bool MoveToFirstRecord();
  bool MoveToNextRecord();

  uint32_t GetRecordCount() const;
  QVSymbolStatusType GetSymbolStatus() const;
  const _QVSYMBOL* GetSymbol() const;

  QVTickHistoryRecordType GetRecordType() const;
  uint64_t GetRecordIndex() const;
  _QVTIME GetRecordDateTime() const;

  QVExchangeType GetTradeLastExchange() const;
  const QVTradeConditionType* GetTradeConditions() const;
  QVTradeConditionType GetTradeCondition(uint32_t index) const;
  _QVPRICE GetTradeLastPrice() const;
  uint32_t GetTradeLastSize() const;

  QVExchangeType GetQuoteBidExchange() const;
  QVExchangeType GetQuoteAskExchange() const;
  QVQuoteConditionType GetQuoteCondition() const;
  _QVPRICE GetQuoteBidPrice() const;
  _QVPRICE GetQuoteAskPrice() const;
  uint32_t GetQuoteBidSize() const;
  uint32_t GetQuoteAskSize() const;

 private:
  const _QVTICKHISTORY_RECORD* Current() const;

  _QVTICKHISTORY_RESPONSE* response_;
  _QVTICKHISTORY_RECORD* records_;
  uint32_t cursor_;
};

// Cursor over the blocks that one snapshot callback receives: symbol by
// symbol, and item by item within a symbol. It owns nothing and is used
// only during the callback. A MoveTo...Next call that returns false leaves
// the cursor where it was.
class QV_API QVSnapshotDbResponseParser {
 public:
  QVSnapshotDbResponseParser(_QVSNAPSHOTDB_RESPONSE* blocks, uint32_t symbolCount);
  QVSnapshotDbResponseParser(const QVSnapshotDbResponseParser& other);
  QVSnapshotDbResponseParser& operator=(const QVSnapshotDbResponseParser& other);
  virtual ~QVSnapshotDbResponseParser();

  bool IsValid() const;
  bool MoveToFirstResponse();
  bool MoveToNextResponse();
  bool MoveToFirstDataItem();
  bool MoveToNextDataItem();

  uint16_t GetSymbolCount() const;
  const _QVSYMBOL* GetSymbol() const;
  QVSymbolStatusType GetSymbolStatus() const;
  uint16_t GetDataItemCount() const;
  QVColumnType GetDataItemColumnType() const;
  QVColumnStatusType GetDataItemColumnStatus() const;
  QVDataType GetDataItemDataType() const;
  // The current item's value, right after its 12-byte head.
  const void* GetDataItemData() const;

 private:
  _QVSNAPSHOTDB_RESPONSE* blocks_;
  uint32_t symbolCount_;
  uint32_t symbolIndex_;
  uint32_t itemIndex_;
  uint8_t* block_;
  uint8_t* item_;
};
// ==== end section: history and snapshot ====

// ==== section: quote stream ====
// Bits of _QVQUOTESTREAM_TRADE_UPDATE::tradeFlags, passed through as the
// service sends them.
// Type library: QVTradeMessageFlagsEnum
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
  uint32_t tradeFlags;  // QVTradeMessageFlagsEnum bits
  QVTradeConditionType tradeConditions[4];
  QVExchangeType tradeExchange;
  _QVPRICE tradePrice;
  uint32_t tradeSize;
};
static_assert(sizeof(_QVQUOTESTREAM_TRADE_UPDATE) == 120, "trade update is 120 bytes");
static_assert(offsetof(_QVQUOTESTREAM_TRADE_UPDATE, tradeConditions) == 87 &&
                  offsetof(_QVQUOTESTREAM_TRADE_UPDATE, tradeExchange) == 103,
              "trade codes at 87 and 103");

// Update type 2: every current quote field of a subscribed symbol.
struct _QVQUOTESTREAM_QUOTE_UPDATE {
  uint32_t leadCode;
  _QVSYMBOL symbol;
  _QVTIME quoteDatetime;
  QVQuoteConditionType quoteCondition;
  QVExchangeType bidExchange;
  QVExchangeType askExchange;
  _QVPRICE bidPrice;
  _QVPRICE askPrice;
  uint32_t bidSize;
  uint32_t askSize;
};
static_assert(sizeof(_QVQUOTESTREAM_QUOTE_UPDATE) == 121, "quote update is 121 bytes");
static_assert(offsetof(_QVQUOTESTREAM_QUOTE_UPDATE, quoteCondition) == 83 &&
                  offsetof(_QVQUOTESTREAM_QUOTE_UPDATE, bidExchange) == 87 &&
                  offsetof(_QVQUOTESTREAM_QUOTE_UPDATE, askExchange) == 91,
              "quote codes at 83, 87 and 91");

// Update type 3: declared for the listener class; the library never
// produces it.
struct _QVQUOTESTREAM_REFRESH_UPDATE {
  uint32_t leadCode;
  _QVSYMBOL symbol;
};
static_assert(sizeof(_QVQUOTESTREAM_REFRESH_UPDATE) == 67, "refresh update is 67 bytes");

// The answer to a quote-stream request: this 6-byte head, followed directly
// by itemCount items of _QVQUOTESTREAM_RESPONSE_ITEM (6 + 67 x itemCount
// bytes in all). Read it with QVQuoteStreamResponseParser.
struct _QVQUOTESTREAM_RESPONSE {
  QVStreamResponseType responseType;
  uint16_t itemCount;
};
static_assert(sizeof(_QVQUOTESTREAM_RESPONSE) == 6, "quote-stream response head is 6 bytes");

struct _QVQUOTESTREAM_RESPONSE_ITEM {
  _QVSYMBOL symbol;
  QVSymbolStatusType symbolStatus;
};
static_assert(sizeof(_QVQUOTESTREAM_RESPONSE_ITEM) == 67, "quote-stream response item is 67 bytes");

#pragma pack(pop)

// Answer callback of a quote-stream request; the record is valid only
// during the call.
typedef void (*QVQuoteStreamResponseCallback)(uint64_t requestId, QVStreamResponseType responseType,
                                              _QVQUOTESTREAM_RESPONSE* response,
                                              uint32_t itemCount);

// Builds a quote-stream request (message 14) for `count` symbols and stores
// it in the session's request table; QVSendRequest sends it. Returns the
// request id, 0 when the API is not initialised.
QV_API uint64_t QVCreateQuoteStreamRequest(uint64_t session, _QVSYMBOL* symbols, uint16_t count,
                                           QVStreamRequestType requestType,
                                           QVQuoteStreamResponseCallback callback);
// After every successful login the library sends the session's quote-stream
// and market-movers subscriptions again by itself, as the service forgets
// them with the connection, and counts them anew from the answers. What a
// re-send carried and no answer confirmed (the connection was lost first,
// or it could not be sent) is sent again after the next successful login,
// so that a loss between a login and its answers drops no subscription; an
// answer to a re-send that a later login on the same connection has already
// repeated is not counted, so that nothing counts twice. An unsubscription
// confirmed while its symbol's or key's re-send is unanswered takes it out
// of that re-send.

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
// ==== end section: quote stream ====

// ==== section: market movers and lists ====
// Answer codes of a market-movers database request; the other values are
// the service's.
enum QVMarketMoversDbResponseType : uint32_t {
  QVMarketMoversDbResponseSuccess = 1,
};

// Kinds of symbol list.
// Type library: QVSymbolListEnum
enum QVSymbolListType : uint32_t {
  QVSymbolListTypeEquityOptions = 1,
  QVSymbolListTypeFutures = 2,
  QVSymbolListTypeFutureOptions = 3,
  QVSymbolListTypeFutureSpreads = 4,
  QVSymbolListTypeFutureOptionSpreads = 5,
  QVSymbolListTypeFutureMixedSpreads = 6,
  QVSymbolListTypeFutureSpreadLegs = 7,
  QVSymbolListTypeSector = 8,
};

// Kinds of generic list.
// Type library: QVGenericListEnum
enum QVGenericListType : uint32_t {
  QVGenericListTypeFutureGroups = 1,
  QVGenericListTypeFutureOptionGroups = 2,
  QVGenericListTypeFutureSpreadGroups = 3,
};

// The column of a generic-list item; values the service adds pass through.
// Type library: QVGenericListColumnEnum
enum QVGenericListColumnType : uint32_t {
  QVGenericListColumnFutureGroupColumnGroupName = 1,
  QVGenericListColumnFutureGroupColumnDescription = 2,
  QVGenericListColumnFutureGroupColumnProductGroup = 3,
  QVGenericListColumnFutureGroupColumnSubgroup = 4,
};

#pragma pack(push, 1)

// One entry of a market-movers table. What the prices, the value and the
// text mean is the service's business.
struct _QVMARKET_MOVERS_ITEM {
  _QVSYMBOL symbol;
  QVWCHAR text[100];  // ended by a 0 unit unless all 100 are used
  _QVPRICE price1;
  _QVPRICE price2;
  uint64_t value;
  _QVTIME time;
};
static_assert(sizeof(_QVMARKET_MOVERS_ITEM) == 305, "_QVMARKET_MOVERS_ITEM is 305 bytes");

// The answer to a market-movers database request. The entries are zero
// unless responseType is 1; the text of an entry here has at most 99
// characters.
struct _QVMARKET_MOVERSDB_RESPONSE {
  uint32_t responseType;  // QVMarketMoversDbResponseType
  uint8_t key[20];        // 8-bit text as received, ended by a 0 byte unless all 20 are used
  _QVMARKET_MOVERS_ITEM items[30];
};
static_assert(sizeof(_QVMARKET_MOVERSDB_RESPONSE) == 9174,
              "_QVMARKET_MOVERSDB_RESPONSE is 9,174 bytes");

// The answer to a market-movers stream request (given only on success).
struct _QVMARKET_MOVERS_STREAM_RESPONSE {
  uint32_t responseType;  // QVStreamResponseType
};
static_assert(sizeof(_QVMARKET_MOVERS_STREAM_RESPONSE) == 4,
              "_QVMARKET_MOVERS_STREAM_RESPONSE is 4 bytes");

// Update type 4, at offset 4 of a _QVSTREAM_UPDATE: the whole table again,
// each time it changes.
struct _QVMARKET_MOVERS_STREAM_UPDATE {
  uint8_t key[20];  // 8-bit text as received, ended by a 0 byte unless all 20 are used
  _QVMARKET_MOVERS_ITEM items[30];
  _QVTIME updateTime;
};
static_assert(sizeof(_QVMARKET_MOVERS_STREAM_UPDATE) == 9186,
              "_QVMARKET_MOVERS_STREAM_UPDATE is 9,186 bytes");
static_assert(offsetof(_QVMARKET_MOVERS_STREAM_UPDATE, updateTime) == 9170,
              "the update time at offset 9,170");

// One row of a generic-list answer, of variable length: dataItemCount, then
// that many items back to back, each a 12-byte head (uint32 column
// QVGenericListColumnType, uint32 status QVColumnStatusType, uint32 data
// type QVDataType) followed, only when the status is 1, by its value:
//   1 byte: 1 byte            2 byte array: a length byte L, then L bytes
//   3, 5: 4 bytes             4, 6, 11: 8 bytes
//   7 price: _QVPRICE         8 string: 8-bit text and its 0 byte
//   9 UTF-16 string: units and a 0 unit
//   10 date and time: _QVTIME
// and nothing for other data types. The rows of one answer stand back to
// back; walk them with QVGenericListResponseParser.
struct _QVGENERIC_LIST_ROW {
  uint16_t dataItemCount;
};
static_assert(sizeof(_QVGENERIC_LIST_ROW) == 2, "the row head is 2 bytes");

#pragma pack(pop)

// Answer callbacks; the records are valid only during the call.
typedef void (*QVMarketMoversDbResponseCallback)(uint64_t requestId,
                                                 QVMarketMoversDbResponseType responseType,
                                                 _QVMARKET_MOVERSDB_RESPONSE* response);
// response is null when the answer reports a failure.
typedef void (*QVMarketMoversStreamResponseCallback)(uint64_t requestId,
                                                     QVStreamResponseType responseType,
                                                     _QVMARKET_MOVERS_STREAM_RESPONSE* response);
// symbols is null and count 0 when no symbol was decoded.
typedef void (*QVSymbolListResponseCallback)(uint64_t requestId, _QVSYMBOL* symbols,
                                             uint32_t count);
// rows is null and rowCount 0 when no row was decoded.
typedef void (*QVGenericListResponseCallback)(uint64_t requestId, _QVGENERIC_LIST_ROW* rows,
                                              uint32_t rowCount);

// Market movers: the table under a key once (message 7), or a subscription
// to it (message 9) after which every change arrives as update type 4. Only
// the first 20 characters of the key are sent, and the library counts and
// filters the subscription under those. The builders store the request
// (sent by QVSendRequest) and return its id; 0 when the API is not
// initialised or the key is null.
QV_API uint64_t QVCreateMarketMoversDbRequest(uint64_t session, const char* key,
                                              QVMarketMoversDbResponseCallback callback);
QV_API uint64_t QVCreateMarketMoversStreamRequest(uint64_t session, const char* key,
                                                  QVStreamRequestType requestType,
                                                  QVMarketMoversStreamResponseCallback callback);

// Symbol lists (message 54): the symbols of a kind that belong to a key,
// optionally within a time range (the overloads without one send none).
// The key is a zero-terminated text of at most 49 units; each unit goes out
// as one byte, so a key with a unit that is no byte (above 0xFF, other than
// the widened bytes 0xFF80 to 0xFFFF) is refused. The symbol overloads send
// the key made of the symbol's text, an underscore, then its type,
// exchange and country bytes (ABC_SQU). Each returns the request id, 0 when nothing
// was built (API not initialised, null or refused key).
QV_API uint64_t QVCreateSymbolListRequest(uint64_t session, QVSymbolListType listType,
                                          const QVWCHAR* key, const _QVTIME& begin,
                                          const _QVTIME& end,
                                          QVSymbolListResponseCallback callback);
QV_API uint64_t QVCreateSymbolListRequest(uint64_t session, QVSymbolListType listType,
                                          const QVWCHAR* key,
                                          QVSymbolListResponseCallback callback);
QV_API uint64_t QVCreateSymbolListRequest(uint64_t session, QVSymbolListType listType,
                                          const _QVSYMBOL& symbol, const _QVTIME& begin,
                                          const _QVTIME& end,
                                          QVSymbolListResponseCallback callback);
QV_API uint64_t QVCreateSymbolListRequest(uint64_t session, QVSymbolListType listType,
                                          const _QVSYMBOL& symbol,
                                          QVSymbolListResponseCallback callback);

// Generic lists (message 56): rows of typed columns under a key, which
// follows the rules of the symbol-list key.
QV_API uint64_t QVCreateGenericListRequest(uint64_t session, QVGenericListType listType,
                                           const QVWCHAR* key,
                                           QVGenericListResponseCallback callback);

// Cursor over the rows that one generic-list callback receives: row by row,
// and item by item within a row. It owns nothing and is used only during
// the callback. Getters give 0 (null for the data) when there is no row or
// item; a MoveToNext... call that returns false leaves the cursor where it
// was.
class QV_API QVGenericListResponseParser {
 public:
  QVGenericListResponseParser(_QVGENERIC_LIST_ROW* rows, uint32_t rowCount);
  QVGenericListResponseParser(const QVGenericListResponseParser& other);
  QVGenericListResponseParser& operator=(const QVGenericListResponseParser& other);
  ~QVGenericListResponseParser();

  bool IsValid() const;
  uint32_t GetRowsCount() const;
  bool MoveToFirstRow();
  bool MoveToNextRow();
  bool MoveToFirstDataItem();
  bool MoveToNextDataItem();

  uint16_t GetDataItemCount() const;
  QVGenericListColumnType GetDataItemColumnType() const;
  QVColumnStatusType GetDataItemColumnStatusType() const;
  QVDataType GetDataItemDataType() const;
  // The current item's value, right after its 12-byte head (meaningful only
  // for status 1).
  const void* GetDataItemData() const;

 private:
  bool HasItem() const;

  _QVGENERIC_LIST_ROW* rows_;
  uint32_t rowCount_;
  uint32_t rowIndex_;
  uint32_t itemIndex_;
  uint8_t* row_;
  uint8_t* item_;
};
// ==== end section: market movers and lists ====

// ==== section: option calculations ====
#pragma pack(push, 1)

// Update type 13, at offset 4 of a _QVSTREAM_UPDATE: option calculation
// values of a symbol, passed through as the service sends them.
struct _QVQUOTESTREAM_OPTION_CALCS_UPDATE {
  uint32_t leadCode;
  _QVSYMBOL symbol;
  _QVPRICE calcValue1;
  _QVPRICE calcValue2;
  _QVPRICE calcValue3;
  _QVPRICE calcValue4;
  _QVPRICE calcValue5;
  _QVPRICE calcValue6;
  _QVPRICE calcValue7;
};
static_assert(sizeof(_QVQUOTESTREAM_OPTION_CALCS_UPDATE) == 130,
              "option calcs update is 130 bytes");

#pragma pack(pop)
// ==== end section: option calculations ====

// ==== section: exchange sessions and time zone ====
// States of an exchange session.
// Type library: QVExchangeSessionStateEnum
enum QVExchangeSessionStateEnum : uint32_t {
  QVExchangeSessionStateDayOpen = 0,
  QVExchangeSessionStateDayClose = 1,
  QVExchangeSessionStateOpen = 2,
  QVExchangeSessionStateClose = 3,
  QVExchangeSessionStateHalt = 4,
  QVExchangeSessionStateResume = 5,
  QVExchangeSessionStateUnknown = 255,
};

// Kinds of exchange session.
// Type library: QVExchangeSessionEnum
enum QVExchangeSessionEnum : uint32_t {
  QVExchangeSessionTypeRegularMarket = 0,
  QVExchangeSessionTypePreMarket = 1,
  QVExchangeSessionTypeAfterMarket = 2,
  QVExchangeSessionTypeUnknown = 255,
};

#pragma pack(push, 1)

// One period of an exchange session. The codes are the service's, each
// wire byte widened.
struct _QVEXCHANGE_SESSION_PERIOD {
  uint32_t periodCode;
  _QVTIME beginTime;
  _QVTIME endTime;
  uint32_t firstCode;
  uint32_t secondCode;
};
static_assert(sizeof(_QVEXCHANGE_SESSION_PERIOD) == 44, "a period slot is 44 bytes");

// One exchange session of a market. periodCount is the count the service
// sent and may exceed the 8 slots: a reader takes the smaller of periodCount
// and 8. Slots past the stored periods are zero.
struct _QVEXCHANGE_SESSION {
  _QVTIME beginTime;
  _QVTIME endTime;
  uint8_t periodCount;
  _QVEXCHANGE_SESSION_PERIOD periods[8];
};
static_assert(sizeof(_QVEXCHANGE_SESSION) == 385, "_QVEXCHANGE_SESSION is 385 bytes");

// Head of an exchange-sessions answer. sessionCount is the number of
// sessions the callback's array holds.
struct _QVEXCHANGE_SESSIONS_LIST_RESP {
  _QVSYMBOL symbol;
  uint32_t sessionCount;
};
static_assert(sizeof(_QVEXCHANGE_SESSIONS_LIST_RESP) == 67, "sessions list head is 67 bytes");

// Update type 10, pushed by the service. Codes are its wire bytes widened.
struct _QVQUOTESTREAM_EXCHANGE_SESSION_STATE_UPDATE {
  uint32_t leadCode;
  _QVSYMBOL symbol;
  uint32_t firstCode;
  uint32_t secondCode;
};
static_assert(sizeof(_QVQUOTESTREAM_EXCHANGE_SESSION_STATE_UPDATE) == 75,
              "exchange session state update is 75 bytes");

// Update type 11, pushed by the service: one exchange session of a symbol.
struct _QVQUOTESTREAM_EXCHANGE_SESSION_DATA_UPDATE {
  uint32_t leadCode;
  _QVSYMBOL symbol;
  _QVEXCHANGE_SESSION session;
};
static_assert(sizeof(_QVQUOTESTREAM_EXCHANGE_SESSION_DATA_UPDATE) == 452,
              "exchange session data update is 452 bytes");

#pragma pack(pop)

// Answer callbacks; the records are valid only during the call. sessions is
// null when the answer holds none.
typedef void (*QVExchangeSessionsListResponseCallback)(uint64_t requestId,
                                                       _QVEXCHANGE_SESSIONS_LIST_RESP* response,
                                                       _QVEXCHANGE_SESSION* sessions);
typedef void (*QVTimezoneChangeResponseCallback)(uint64_t session, uint64_t requestId,
                                                 _QVTIMEZONE* timeZone);

// Exchange sessions of a symbol's market (message 50): for a time range, or
// from a time on with a count and a flag whose meaning is the service's.
// Each builder stores the request in the session's request table and
// returns its id (0 when the API is not initialised); QVSendRequest sends it.
QV_API uint64_t QVCreateExchangeSessionsListRequest(
    uint64_t session, const _QVSYMBOL& symbol, const _QVTIME& beginTime, const _QVTIME& endTime,
    QVExchangeSessionsListResponseCallback callback);
QV_API uint64_t QVCreateExchangeSessionsListRequest(
    uint64_t session, const _QVSYMBOL& symbol, const _QVTIME& time, uint32_t count, bool flag,
    QVExchangeSessionsListResponseCallback callback);

// Asks the service to use another time zone for the session (message 58;
// the first 50 bytes of the name are sent). When the answer names a zone,
// it becomes the session's time-zone name after the callback has run, and
// every later login request carries it.
QV_API uint64_t QVCreateTimezoneChangeRequest(uint64_t session, const char* timeZoneName,
                                              QVTimezoneChangeResponseCallback callback);
// ==== end section: exchange sessions and time zone ====

// ==== section: books ====
// The side of a book entry.
// Type library: QVBookMarketSideEnum
enum QVBookMarketSideEnum : uint32_t {
  QVBookMarketSideBid = 1,
  QVBookMarketSideAsk = 2,
};

// The book feed of book streams, book snapshots and price statistics; one
// byte on the wire. The service defines the values besides 0.
// Type library: QVBookEnum
enum QVFeedSourceType : uint32_t {
  QVFeedSourceNasdaqTotalView = 0,
  QVNasdaqTotalView = 0,  // the type library's name
};

// Type library: QVBookSnapshotResponseEnum
enum QVBookSnapshotResponseType : uint32_t {
  QVBookSnapshotResponseSuccess = 1,
  QVBookSnapshotResponseInvalidRequest = 2,
  QVBookSnapshotResponseDenied = 3,
  QVBookSnapshotResponseUnavailable = 4,
};

// The response code of a price statistics answer, passed on as the service
// sends it; the service defines the values.
enum QVBookPriceStatisticsResponseType : uint32_t {};

#pragma pack(push, 1)

// Update types 5 (book add) and 6 (book change). Every field shows the
// value of the last message of the same kind for the book when this one
// did not carry it. side, position, size, auxiliary, participant and
// reference are the service's, carried unchanged.
struct _QVBOOK_ADD_UPDATE {
  uint64_t reference;
  uint32_t feedSource;  // QVFeedSourceType
  _QVSYMBOL symbol;
  _QVTIME time;
  uint32_t reserved;  // zero
  uint32_t side;
  uint32_t position;
  _QVPRICE price;
  uint32_t size;
  uint32_t auxiliary;
  uint8_t participant[4];  // as sent, not terminated
};
static_assert(sizeof(_QVBOOK_ADD_UPDATE) == 124, "book add update is 124 bytes");
static_assert(offsetof(_QVBOOK_ADD_UPDATE, side) == 95, "side at offset 95");
static_assert(offsetof(_QVBOOK_ADD_UPDATE, participant) == 120, "participant at offset 120");

struct _QVBOOK_CHANGE_UPDATE {
  uint64_t reference;
  uint32_t feedSource;  // QVFeedSourceType
  _QVSYMBOL symbol;
  _QVTIME time;
  uint32_t reserved;  // zero
  uint32_t side;
  uint32_t position;
  _QVPRICE price;
  uint32_t size;
  uint32_t auxiliary;
  uint8_t participant[4];  // as sent, not terminated
};
static_assert(sizeof(_QVBOOK_CHANGE_UPDATE) == 124, "book change update is 124 bytes");

// Update type 7.
struct _QVBOOK_DELETE_UPDATE {
  uint64_t reference;
  uint32_t feedSource;  // QVFeedSourceType
  _QVSYMBOL symbol;
  _QVTIME time;
  uint32_t reserved;  // zero
  uint32_t side;
  uint32_t position;
};
static_assert(sizeof(_QVBOOK_DELETE_UPDATE) == 103, "book delete update is 103 bytes");

// Update type 8: the entries from startPosition to endPosition of one side
// are gone. reference is always zero.
struct _QVBOOK_DELETE_RANGE_UPDATE {
  uint64_t reference;   // zero
  uint32_t feedSource;  // QVFeedSourceType
  _QVSYMBOL symbol;
  _QVTIME time;
  uint32_t reserved;  // zero
  uint32_t side;
  uint32_t startPosition;
  uint32_t endPosition;
};
static_assert(sizeof(_QVBOOK_DELETE_RANGE_UPDATE) == 107, "book delete-range update is 107 bytes");

// Update type 9.
struct _QVBOOK_TRADE_UPDATE {
  uint64_t reference;
  uint32_t feedSource;  // QVFeedSourceType
  _QVSYMBOL symbol;
  _QVTIME time;
  uint32_t reserved;  // zero
  _QVPRICE price;
  uint32_t size;
  uint32_t auxiliary;
  uint32_t side;
};
static_assert(sizeof(_QVBOOK_TRADE_UPDATE) == 116, "book trade update is 116 bytes");
static_assert(offsetof(_QVBOOK_TRADE_UPDATE, side) == 112, "trade side at offset 112");

// One entry of a book snapshot answer.
struct _QVBOOKSNAPSHOT_ITEM {
  _QVTIME time;
  uint32_t entryValue;
  uint32_t side;
  uint32_t position;
  uint32_t size;
  uint32_t auxiliary;
  _QVPRICE price;
  uint8_t participant[4];  // as sent, not terminated
};
static_assert(sizeof(_QVBOOKSNAPSHOT_ITEM) == 49, "_QVBOOKSNAPSHOT_ITEM is 49 bytes");
static_assert(offsetof(_QVBOOKSNAPSHOT_ITEM, price) == 36, "snapshot price at offset 36");

// One price of a price statistics answer with its two statistics.
struct _QVBOOK_PRICE_STATISTIC_ITEM {
  _QVPRICE price;
  uint64_t firstStatistic;
  uint64_t secondStatistic;
};
static_assert(sizeof(_QVBOOK_PRICE_STATISTIC_ITEM) == 25,
              "_QVBOOK_PRICE_STATISTIC_ITEM is 25 bytes");

#pragma pack(pop)

// Answer callback of a book stream request: the response type and the feed
// source of the answer.
typedef void (*QVBookStreamResponseCallback)(uint64_t requestId, QVStreamResponseType responseType,
                                             QVFeedSourceType feedSource);
// Book snapshot answer: items is null when itemCount is 0; the items are
// valid only during the call.
typedef void (*QVBookSnapshotResponseCallback)(uint64_t requestId,
                                               QVBookSnapshotResponseType responseType,
                                               QVFeedSourceType feedSource, uint64_t snapshotValue,
                                               _QVBOOKSNAPSHOT_ITEM* items, uint32_t itemCount);
typedef void (*QVBookPriceStatisticsResponseCallback)(
    uint64_t requestId, QVBookPriceStatisticsResponseType responseType, QVFeedSourceType feedSource,
    _QVBOOK_PRICE_STATISTIC_ITEM* items, uint32_t itemCount);

// Subscribes to (request type 1) or unsubscribes from (2) the book of one
// symbol from one feed (message 31); the updates arrive as stream updates
// of types 5 to 9. Book subscriptions last as long as the connection: after
// a reconnection the application subscribes again once it has logged in.
// The builders store the request in the session's request table and
// return its id (0 when the API is not initialised); QVSendRequest sends
// it. The overloads without a feed ask for feed 0.
QV_API uint64_t QVCreateBookStreamRequest(uint64_t session, const _QVSYMBOL& symbol,
                                          QVFeedSourceType feedSource,
                                          QVStreamRequestType requestType,
                                          QVBookStreamResponseCallback callback);
QV_API uint64_t QVCreateBookStreamRequest(uint64_t session, const _QVSYMBOL& symbol,
                                          QVStreamRequestType requestType,
                                          QVBookStreamResponseCallback callback);
// The entries of one book as they stand (message 33).
QV_API uint64_t QVCreateBookSnapshotRequest(uint64_t session, const _QVSYMBOL& symbol,
                                            QVFeedSourceType feedSource,
                                            QVBookSnapshotResponseCallback callback);
QV_API uint64_t QVCreateBookSnapshotRequest(uint64_t session, const _QVSYMBOL& symbol,
                                            QVBookSnapshotResponseCallback callback);
// The prices of one book with two statistics each (message 35).
QV_API uint64_t QVCreateBookPriceStatisticsRequest(uint64_t session, const _QVSYMBOL& symbol,
                                                   QVFeedSourceType feedSource,
                                                   QVBookPriceStatisticsResponseCallback callback);
QV_API uint64_t QVCreateBookPriceStatisticsRequest(uint64_t session, const _QVSYMBOL& symbol,
                                                   QVBookPriceStatisticsResponseCallback callback);
// ==== end section: books ====

// ==== section: stream updates ====
#pragma pack(push, 1)

// One stream update of any kind: the update type (QVStreamUpdateType), then
// from offset 4 the structure of that kind. Bytes the kind's structure does
// not reach are zero. The largest kind (top market movers) fixes the size.
struct _QVSTREAM_UPDATE {
  QVStreamUpdateType updateType;
  union {
    uint8_t member[9186];
    _QVQUOTESTREAM_TRADE_UPDATE trade;
    _QVQUOTESTREAM_QUOTE_UPDATE quote;
    _QVQUOTESTREAM_REFRESH_UPDATE refresh;
    _QVBOOK_ADD_UPDATE bookAdd;
    _QVBOOK_CHANGE_UPDATE bookChange;
    _QVBOOK_DELETE_UPDATE bookDelete;
    _QVBOOK_DELETE_RANGE_UPDATE bookDeleteRange;
    _QVBOOK_TRADE_UPDATE bookTrade;
  };
};
static_assert(sizeof(_QVSTREAM_UPDATE) == 9190, "_QVSTREAM_UPDATE is 9,190 bytes");
static_assert(offsetof(_QVSTREAM_UPDATE, member) == 4, "the member starts at offset 4");

#pragma pack(pop)
// ==== end section: stream updates ====

// ==== section: alerts ====
// Sub-command of an alert subscription message.
enum QVAlertSubscriptionType : uint32_t {
  QVAlertSubscriptionSubscribe = 1,  // add the subscription of the id, or replace it
  QVAlertSubscriptionRemove = 2,     // remove the subscription of the id
  QVAlertSubscriptionRemoveAll = 3,  // remove every subscription (id 65535)
};

#pragma pack(push, 1)

// One alert asked for. alertType 1 to 63; alertParameter 0 for none, else
// 1-based; valueType 1: value is a double, 2: a 64-bit integer, other: no
// value.
struct _QVALERT_LIST_ITEM {
  uint32_t alertType;
  uint32_t alertParameter;
  uint32_t valueType;
  union {
    double doubleValue;
    int64_t integerValue;
    uint8_t valueBytes[8];
  };
};
static_assert(sizeof(_QVALERT_LIST_ITEM) == 20, "_QVALERT_LIST_ITEM is 20 bytes");

// One filter that alerts must pass; only the low byte of filterCode is sent.
struct _QVFILTER_LIST_ITEM {
  uint32_t filterType;
  uint32_t filterCode;
  uint32_t valueType;
  union {
    double doubleValue;
    int64_t integerValue;
    uint8_t valueBytes[8];
  };
};
static_assert(sizeof(_QVFILTER_LIST_ITEM) == 20, "_QVFILTER_LIST_ITEM is 20 bytes");

// One alert that fired. first and field16 are the service's, carried as
// they came. The value area is laid out by alert type: 1, 2: a double at 0
// and a _QVTIME at 8; 5 to 12, 27 to 49, 54 to 63: a double at 0; 15 to
// 22, 50, 51: a uint16 at 0; 23 to 26: a uint32 at 0; 52, 53: doubles at 0
// and 8; other types: nothing. Unused bytes are zero.
struct _QVALERT_RECORD {
  uint64_t first;
  _QVSYMBOL symbol;
  _QVTIME time;
  uint32_t alertType;
  uint16_t field16;
  uint8_t value[24];
};
static_assert(sizeof(_QVALERT_RECORD) == 117, "_QVALERT_RECORD is 117 bytes");

// The answer to an alert history request: this head, then recordCount
// _QVALERT_RECORDs directly after it (record i at 6 + 117 x i bytes).
struct _QVALERT_HISTORY_RESPONSE {
  uint32_t responseType;
  uint16_t recordCount;
};
static_assert(sizeof(_QVALERT_HISTORY_RESPONSE) == 6, "_QVALERT_HISTORY_RESPONSE is 6 bytes");

struct _QVALERT_SUBSCRIPTION_RESPONSE {
  uint32_t responseType;
};
static_assert(sizeof(_QVALERT_SUBSCRIPTION_RESPONSE) == 4,
              "_QVALERT_SUBSCRIPTION_RESPONSE is 4 bytes");

// An alert as it is delivered: the record and the alert-subscription id it
// is delivered for.
struct _QVALERT_UPDATE {
  _QVALERT_RECORD record;
  uint16_t alertSubscriptionId;
};
static_assert(sizeof(_QVALERT_UPDATE) == 119, "_QVALERT_UPDATE is 119 bytes");

#pragma pack(pop)

// Answer callbacks; the record belongs to the library and is valid only
// during the call. Alert answers, like alert updates, always arrive on the
// session's network thread, also in window mode.
typedef void (*QVAlertSubscriptionResponseCallback)(uint64_t requestId,
                                                    _QVALERT_SUBSCRIPTION_RESPONSE* response);
typedef void (*QVAlertHistoryResponseCallback)(uint64_t requestId,
                                               _QVALERT_HISTORY_RESPONSE* response);

// Builds an alert subscription message (302) and stores it in the request
// table; QVSendRequest sends it and keeps the session's alert subscriptions
// (re-sent after every successful login) in step: subscribe stores the
// message under its id, remove forgets the id, remove-all forgets them all.
// Symbols travel in a 14-byte short form that holds 11 characters and no
// future or option fields: a symbol it cannot carry whole (longer text, a
// future or an option) is refused and the builder returns 0, instead of
// subscribing to another instrument. An array that is null while its count
// is not 0 is refused the same way, rather than read. Returns the request
// id, 0 on failure.
QV_API uint64_t QVCreateAlertSubscriptionRequest(uint64_t session, _QVSYMBOL* symbols,
                                                 uint16_t symbolCount, _QVALERT_LIST_ITEM* alerts,
                                                 uint16_t alertCount, _QVFILTER_LIST_ITEM* filters,
                                                 uint16_t filterCount,
                                                 QVAlertSubscriptionType subscriptionType,
                                                 uint16_t alertSubscriptionId,
                                                 QVAlertSubscriptionResponseCallback callback);
// Builds an alert history request (300) for the alerts that fired between
// begin and end; the two history values are the service's, carried as given.
// Symbols, and null arrays with a count, as for subscriptions.
QV_API uint64_t QVCreateAlertHistoryRequest(uint64_t session, _QVSYMBOL* symbols,
                                            uint16_t symbolCount, _QVALERT_LIST_ITEM* alerts,
                                            uint16_t alertCount, _QVFILTER_LIST_ITEM* filters,
                                            uint16_t filterCount, const _QVTIME& begin,
                                            const _QVTIME& end, uint16_t historyValue1,
                                            uint16_t historyValue2,
                                            QVAlertHistoryResponseCallback callback);
// ==== end section: alerts ====

// ==== section: trading ====
#pragma pack(push, 1)

// The trading records belong to the service: the library copies them into
// requests and hands them on from answers byte for byte, without reading a
// field. Only their sizes are the library's: it uses them to lay out the
// requests and to bound every record and series it hands on, so a record
// that does not fit whole in an answer never reaches a callback.

// A trading account (140 bytes).
struct _QVTRADING_ACCOUNT {
  uint8_t data[140];
};
static_assert(sizeof(_QVTRADING_ACCOUNT) == 140, "_QVTRADING_ACCOUNT is 140 bytes");

// One order (185 bytes).
struct _QVTRADING_ORDER {
  uint8_t data[185];
};
static_assert(sizeof(_QVTRADING_ORDER) == 185, "_QVTRADING_ORDER is 185 bytes");

// The balances of one account, as the balances answer carries them
// (160 bytes).
struct _QVTRADING_BALANCES {
  uint8_t data[160];
};
static_assert(sizeof(_QVTRADING_BALANCES) == 160, "_QVTRADING_BALANCES is 160 bytes");

// One position, as the position list carries a series of them (120 bytes).
struct _QVTRADING_POSITION {
  uint8_t data[120];
};
static_assert(sizeof(_QVTRADING_POSITION) == 120, "_QVTRADING_POSITION is 120 bytes");

// One trade execution: the body of message 114 (200 bytes). A shorter body
// is dropped; bytes beyond the record are not handed on.
struct _QVTRADING_EXECUTION {
  uint8_t data[200];
};
static_assert(sizeof(_QVTRADING_EXECUTION) == 200, "_QVTRADING_EXECUTION is 200 bytes");

#pragma pack(pop)

// Answer callbacks. Every record, array and text they receive belongs to the
// library and is valid only during the call.
//
// A series (accounts, orders, positions) is a pointer to its first record
// and the number of whole records that the answer holds, never more than the
// count the service announced; the pointer is null when the count is 0.
typedef void (*QVTradingAccountListResponseCallback)(uint64_t requestId,
                                                     const _QVTRADING_ACCOUNT* firstAccount,
                                                     uint16_t accountCount);
typedef void (*QVTradingBalancesResponseCallback)(uint64_t requestId,
                                                  const _QVTRADING_ACCOUNT& account,
                                                  const _QVTRADING_BALANCES& balances);
typedef void (*QVTradingOrderListResponseCallback)(uint64_t requestId,
                                                   const _QVTRADING_ACCOUNT& account,
                                                   const _QVTRADING_ORDER* firstOrder,
                                                   uint32_t orderCount);
typedef void (*QVTradingPositionListResponseCallback)(uint64_t requestId,
                                                      const _QVTRADING_ACCOUNT& account,
                                                      const _QVTRADING_POSITION* firstPosition,
                                                      uint32_t positionCount);
// messages: the service's message texts, each zero-terminated UTF-16, in
// the order sent; null when messageCount is 0. A message cut off by the end
// of the answer is left out with all that follow it.
typedef void (*QVTradingOrderResponseCallback)(uint64_t requestId,
                                               const _QVTRADING_ACCOUNT& account,
                                               const _QVTRADING_ORDER& order,
                                               const QVWCHAR** messages, uint32_t messageCount);
// text: the answer's 50 bytes of 8-bit text, always zero-terminated (a
// 51st byte of 0 follows a text that fills all 50).
typedef void (*QVTradingOrderModifyResponseCallback)(uint64_t requestId,
                                                     const _QVTRADING_ACCOUNT& account,
                                                     const _QVTRADING_ORDER& order,
                                                     const char* text, const QVWCHAR** messages,
                                                     uint32_t messageCount);
typedef void (*QVTradingOrderCancelResponseCallback)(uint64_t requestId,
                                                     const _QVTRADING_ACCOUNT& account,
                                                     const _QVTRADING_ORDER& order,
                                                     const QVWCHAR** messages,
                                                     uint32_t messageCount);

// Trading builders: each stores its request in the session's request table
// and returns its id (0 when the API is not initialised); QVSendRequest
// sends it. The records are copied into the request byte for byte.
//
// The account list (message 100) travels in clear. Every other trading
// request (102 to 112) is enciphered under the session's own key, the one
// that a successful login on the present connection installs. It is never
// written under another key: not under the built-in initial key, in force
// before the first successful login and from the building of any later login
// request until its successful answer, nor, after a reconnection, under the
// previous connection's key before a login on the new one has succeeded:
// - QVSendRequest refuses such a request while the session's own key is not
//   in force (also when a login is built while it is being sent): it returns
//   false, writes nothing, arms no time-out and leaves the request in the
//   table, to be sent again after a successful login or closed with
//   QVCloseRequest.
// - A request accepted by QVSendRequest but held back by the per-type
//   limit stays held while the session's own key is not in force, and is
//   written once it is.
//
// An order, modify or cancel request accepted by QVSendRequest that is still
// waiting for its answer when the connection is re-established (which
// empties the request table) is not dropped silently: its time-out callback
// is called at once with its id, as for a time-out, and the request is then
// closed. Whether the service received it is unknown: reconcile with the
// order list before placing it again. One still held back by the per-type
// limit was never written, so the service cannot have it: it stays held, is
// not reported, and is written once a login on the new connection has
// succeeded (QVCloseRequest withdraws it). The other trading requests are
// dropped with the rest of the table, without a callback.
QV_API uint64_t QVCreateTradingAccountListRequest(uint64_t session,
                                                  QVTradingAccountListResponseCallback callback);
QV_API uint64_t QVCreateTradingBalancesRequest(uint64_t session, const _QVTRADING_ACCOUNT& account,
                                               QVTradingBalancesResponseCallback callback);
QV_API uint64_t QVCreateTradingOrderListRequest(uint64_t session, const _QVTRADING_ACCOUNT& account,
                                                QVTradingOrderListResponseCallback callback);
QV_API uint64_t QVCreateTradingPositionListRequest(uint64_t session,
                                                   const _QVTRADING_ACCOUNT& account,
                                                   QVTradingPositionListResponseCallback callback);
QV_API uint64_t QVCreateTradingOrderRequest(uint64_t session, const _QVTRADING_ACCOUNT& account,
                                            const _QVTRADING_ORDER& order,
                                            QVTradingOrderResponseCallback callback);
QV_API uint64_t QVCreateTradingOrderModifyRequest(uint64_t session,
                                                  const _QVTRADING_ACCOUNT& account,
                                                  const _QVTRADING_ORDER& currentOrder,
                                                  const _QVTRADING_ORDER& wantedOrder,
                                                  QVTradingOrderModifyResponseCallback callback);
QV_API uint64_t QVCreateTradingOrderCancelRequest(uint64_t session,
                                                  const _QVTRADING_ACCOUNT& account,
                                                  const _QVTRADING_ORDER& order,
                                                  QVTradingOrderCancelResponseCallback callback);
// Message 114 goes to the callback set with
// QVTradingSetTradeExecutionCallback, on the thread that delivers server
// messages; a session without one drops every execution.
// ==== end section: trading ====

// ==== section: requestor and listener classes ====
namespace qvlib {
struct ServerRequestorAccess;
}  // namespace qvlib

// Sends the requests of one session and receives each answer, or the
// request's time-out, as a call of a virtual handler. Derive from it and
// override the handlers you need; every default does nothing.
//
// Each Send method builds its request, enters it in a process-wide registry
// keyed by session and request id, and sends it with the given time-out in
// milliseconds (whole seconds are what the request table measures); it
// returns the request id, or 0 when nothing was sent. An answer reaches the
// object that sent the request and no other, also when several sessions hand
// out the same ids. At most one handler runs for one request: the answer's or
// the time-out's, whichever is delivered first; the request is closed when
// the handler returns.
//
// Threads: answers are delivered on the thread that handles the session's
// server messages (the window's thread in window mode, else the network
// thread); time-outs on the window's thread in window mode, else on the
// request time-out thread. Without a window, a time-out handler and an
// answer handler of the same object can run at the same time.
//
// Lifetime: create objects after QVInitAPI and destroy them before
// QVShutdownAPI (outside that span they send nothing and never crash). The
// destructor closes the object's outstanding requests and waits for a
// handler of the object that is running on another thread; a handler may
// destroy its own object. A derived class whose handlers use its own members
// calls CloseAllQVRequests() first in its destructor, so that no handler
// runs while those members are being destroyed.
//
// An object that is also a QuorvelStreamListener keeps its listener sets in
// step with its own stream requests: quote-stream and market-movers-stream
// requests change them when sent, book-stream requests when answered.
class QV_API QuorvelServerRequestor {
 public:
  explicit QuorvelServerRequestor(uint64_t session);
  virtual ~QuorvelServerRequestor();
  QuorvelServerRequestor(const QuorvelServerRequestor&) = delete;
  QuorvelServerRequestor& operator=(const QuorvelServerRequestor&) = delete;

  uint64_t SendQVLoginRequest(const QVWCHAR* userName, const QVWCHAR* password, uint32_t timeoutMs);
  uint64_t SendQVBarHistoryDbRequest(const _QVSYMBOL& symbol, QVBarHistoryType barType,
                                     uint8_t minutes, const _QVTIME& begin, const _QVTIME& end,
                                     bool includeExtendedHours, uint32_t timeoutMs);
  uint64_t SendQVBarHistoryDbRequest(const _QVSYMBOL& symbol, QVBarHistoryType barType,
                                     uint8_t minutes, const _QVTIME& start, uint32_t recordCount,
                                     QVCursorType cursorType, bool includeExtendedHours,
                                     uint32_t timeoutMs);
  uint64_t SendQVBarHistoryDbRequest(const _QVSYMBOL& symbol, QVBarHistoryType barType,
                                     uint8_t minutes, uint32_t recordCount,
                                     bool includeExtendedHours, uint32_t timeoutMs);
  uint64_t SendQVMarketMoversDbRequest(const char* key, uint32_t timeoutMs);
  uint64_t SendQVMarketMoversStreamRequest(const char* key, QVStreamRequestType requestType,
                                           uint32_t timeoutMs);
  uint64_t SendQVSnapshotDbRequest(_QVSYMBOL* symbols, uint16_t symbolCount,
                                   const QVColumnType* columns, uint16_t columnCount,
                                   uint32_t timeoutMs);
  uint64_t SendQVQuoteStreamRequest(_QVSYMBOL* symbols, uint16_t count,
                                    QVStreamRequestType requestType, uint32_t timeoutMs);
  uint64_t SendQVTickHistoryDbRequest(const _QVSYMBOL& symbol, bool includeTrades,
                                      bool includeQuotes, const _QVTIME& begin, const _QVTIME& end,
                                      uint32_t timeoutMs);
  uint64_t SendQVTickHistoryDbRequest(const _QVSYMBOL& symbol, bool includeTrades,
                                      bool includeQuotes, const _QVTIME& start,
                                      uint32_t recordCount, QVCursorType cursorType,
                                      uint32_t timeoutMs);
  uint64_t SendQVTickHistoryDbRequest(const _QVSYMBOL& symbol, bool includeTrades,
                                      bool includeQuotes, uint32_t recordCount, uint32_t timeoutMs);
  uint64_t SendQVSymbolListRequest(QVSymbolListType listType, const _QVSYMBOL& symbol,
                                   const _QVTIME& begin, const _QVTIME& end, uint32_t timeoutMs);
  uint64_t SendQVSymbolListRequest(QVSymbolListType listType, const _QVSYMBOL& symbol,
                                   uint32_t timeoutMs);
  uint64_t SendQVSymbolListRequest(QVSymbolListType listType, const QVWCHAR* key,
                                   const _QVTIME& begin, const _QVTIME& end, uint32_t timeoutMs);
  uint64_t SendQVSymbolListRequest(QVSymbolListType listType, const QVWCHAR* key,
                                   uint32_t timeoutMs);
  uint64_t SendQVGenericListRequest(QVGenericListType listType, const QVWCHAR* key,
                                    uint32_t timeoutMs);
  uint64_t SendQVBookSnapshotRequest(const _QVSYMBOL& symbol, uint32_t timeoutMs);
  uint64_t SendQVBookSnapshotRequest(const _QVSYMBOL& symbol, QVFeedSourceType feedSource,
                                     uint32_t timeoutMs);
  uint64_t SendQVBookPriceStatisticsRequest(const _QVSYMBOL& symbol, QVFeedSourceType feedSource,
                                            uint32_t timeoutMs);
  uint64_t SendQVBookStreamRequest(const _QVSYMBOL& symbol, QVStreamRequestType requestType,
                                   uint32_t timeoutMs);
  uint64_t SendQVBookStreamRequest(const _QVSYMBOL& symbol, QVFeedSourceType feedSource,
                                   QVStreamRequestType requestType, uint32_t timeoutMs);
  uint64_t SendQVExchangeSessionsListRequest(const _QVSYMBOL& symbol, const _QVTIME& begin,
                                             const _QVTIME& end, uint32_t timeoutMs);
  uint64_t SendQVExchangeSessionsListRequest(const _QVSYMBOL& symbol, const _QVTIME& start,
                                             uint32_t count, bool forward, uint32_t timeoutMs);
  uint64_t SendQVTimezoneChangeRequest(const char* timeZoneName, uint32_t timeoutMs);

  // Forgets the request and closes it in the session (any request id of the
  // session, this object's or not).
  bool CloseQVRequest(uint64_t requestId);
  // Closes every outstanding request of this object, in ascending id order,
  // and waits for a handler of the object running on another thread; returns
  // how many were closed.
  uint32_t CloseAllQVRequests();

 protected:
  virtual void OnQVRequestTimeout(uint64_t) {}
  virtual void OnQVBarHistoryDbResponse(uint64_t, QVBarHistoryResponseType,
                                        _QVBARHISTORY_RESPONSE* const,
                                        _QVBARHISTORY_RECORD* const) {}
  virtual void OnQVLoginResponse(uint64_t, _QVLOGIN_RESPONSE* const) {}
  virtual void OnQVMarketMoversDbResponse(uint64_t, QVMarketMoversDbResponseType,
                                          _QVMARKET_MOVERSDB_RESPONSE* const) {}
  virtual void OnQVMarketMoversStreamResponse(uint64_t, QVStreamResponseType,
                                              _QVMARKET_MOVERS_STREAM_RESPONSE* const) {}
  virtual void OnQVSnapshotDbResponse(uint64_t, QVSnapshotDbResponseType,
                                      _QVSNAPSHOTDB_RESPONSE* const, uint32_t) {}
  virtual void OnQVQuoteStreamResponse(uint64_t, QVStreamResponseType,
                                       _QVQUOTESTREAM_RESPONSE* const, uint32_t) {}
  virtual void OnQVTickHistoryDbResponse(uint64_t, QVTickHistoryResponseType,
                                         _QVTICKHISTORY_RESPONSE* const,
                                         _QVTICKHISTORY_RECORD* const) {}
  virtual void OnQVSymbolListResponse(uint64_t, _QVSYMBOL* const, uint32_t) {}
  virtual void OnQVGenericListResponse(uint64_t, _QVGENERIC_LIST_ROW* const, uint32_t) {}
  virtual void OnQVBookSnapshotResponse(uint64_t, QVBookSnapshotResponseType, QVFeedSourceType,
                                        uint64_t, _QVBOOKSNAPSHOT_ITEM* const, uint32_t) {}
  virtual void OnQVBookPriceStatisticsResponse(uint64_t, QVBookPriceStatisticsResponseType,
                                               QVFeedSourceType,
                                               _QVBOOK_PRICE_STATISTIC_ITEM* const, uint32_t) {}
  virtual void OnQVBookStreamResponse(uint64_t, QVStreamResponseType, QVFeedSourceType) {}
  virtual void OnQVExchangeSessionsListResponseCallback(uint64_t,
                                                        _QVEXCHANGE_SESSIONS_LIST_RESP* const,
                                                        _QVEXCHANGE_SESSION* const) {}
  virtual void OnQVTimezoneChangeResponseCallback(uint64_t, uint64_t, _QVTIMEZONE* const) {}

 private:
  friend struct qvlib::ServerRequestorAccess;

  uint64_t session_;
};

namespace qvlib {
struct QVStreamListenerLock;
struct StreamListenerAccess;
}  // namespace qvlib

// Receives the stream updates of every session of the process as calls of
// its handlers: all of them (receive-all), or those of the symbols, market
// movers keys and book feeds that the same object subscribed to through
// its QuorvelServerRequestor part. Construct after QVInitAPI and destroy
// before QVShutdownAPI; a handler receives the update's structure, valid
// only during the call.
//
// A listener is in the process-wide list from its base constructor until its
// base destructor, so a session's delivering thread can call a handler
// while a derived class is still being constructed or is already being
// destroyed: the call then reaches the base's empty handler or a derived
// object without its members. An application therefore constructs a
// derived listener that receives all updates, and destroys any derived
// listener, only while no session delivers to it: before QVInitSession or
// after QVShutdownSession of the sessions whose updates it receives. A
// listener that does not receive all updates receives nothing until it
// sends its first stream request, so it may be constructed at any time.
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
  friend struct qvlib::StreamListenerAccess;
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
  void DeliverStreamUpdate(_QVSTREAM_UPDATE* record, const std::string_view* symbolKey);

  uint64_t session_;
  bool receiveAll_;
  CountMap allKinds_;
  CountMap quotesOnly_;
  CountMap tradesOnly_;
  CountMap marketMoversKeys_;
  std::map<uint32_t, CountMap> books_;
  qvlib::QVStreamListenerLock* lock_;
};

namespace qvlib {
struct AlertsRequestorAccess;
struct AlertsListenerAccess;
}  // namespace qvlib

// Sends the alert requests of one session; answers and time-outs arrive as
// calls of its handlers, under the rules of QuorvelServerRequestor (answers
// reach only the object that sent the request, at most one handler per
// request, the destructor closes the object's requests and waits for a
// handler running on another thread). Answers arrive on the session's
// network thread, also in window mode; time-outs on the window's thread in
// window mode, else on the request time-out thread. An object that is also
// a QuorvelAlertsListener keeps its set of subscription ids in step with
// its own subscription requests, when it sends them.
class QV_API QuorvelAlertsRequestor {
 public:
  explicit QuorvelAlertsRequestor(uint64_t session);
  virtual ~QuorvelAlertsRequestor();
  QuorvelAlertsRequestor(const QuorvelAlertsRequestor&) = delete;
  QuorvelAlertsRequestor& operator=(const QuorvelAlertsRequestor&) = delete;

  uint64_t SendQVAlertSubscriptionRequest(_QVSYMBOL* symbols, uint16_t symbolCount,
                                          _QVALERT_LIST_ITEM* alerts, uint16_t alertCount,
                                          _QVFILTER_LIST_ITEM* filters, uint16_t filterCount,
                                          uint16_t alertSubscriptionId, uint32_t timeoutMs);
  uint64_t SendQVAlertUnsubscriptionRequest(uint16_t alertSubscriptionId, uint32_t timeoutMs);
  uint64_t SendQVAlertUnsubscriptionAllRequest(uint32_t timeoutMs);
  uint64_t SendQVAlertHistoryRequest(_QVSYMBOL* symbols, uint16_t symbolCount,
                                     _QVALERT_LIST_ITEM* alerts, uint16_t alertCount,
                                     _QVFILTER_LIST_ITEM* filters, uint16_t filterCount,
                                     const _QVTIME& begin, const _QVTIME& end,
                                     uint16_t historyValue1, uint16_t historyValue2,
                                     uint32_t timeoutMs);
  bool CloseQVAlertRequest(uint64_t requestId);
  uint32_t CloseAllQVAlertRequests();

 protected:
  virtual void OnQVAlertRequestTimeout(uint64_t) {}
  virtual void OnQVAlertHistoryResponse(uint64_t, _QVALERT_HISTORY_RESPONSE*) {}
  virtual void OnQVAlertSubscriptionResponse(uint64_t, _QVALERT_SUBSCRIPTION_RESPONSE*) {}

 private:
  friend struct qvlib::AlertsRequestorAccess;

  uint64_t session_;
};

// Receives alert updates as calls of OnQVStreamAlertUpdate: every alert of
// every session of the process (receive-all), or those delivered for the
// alert-subscription ids that the same object subscribed to through its
// QuorvelAlertsRequestor part. That every listener of the process sees the
// updates of every session is the design: an update names its
// subscription id, not its session. The handler runs on the network thread
// of the session the alert came on, with the process-wide listener list
// locked: it must not destroy an alerts listener nor wait for a thread that
// constructs or destroys one. A listener joins the list when its base
// constructor has run and leaves it when its base destructor runs, so a
// derived object must not be destroyed while alerts can arrive (destroy it
// after its sessions stop delivering, or before they start).
class QV_API QuorvelAlertsListener {
 public:
  QuorvelAlertsListener(uint64_t session, bool receiveAll);
  virtual ~QuorvelAlertsListener();
  QuorvelAlertsListener(const QuorvelAlertsListener&) = delete;
  QuorvelAlertsListener& operator=(const QuorvelAlertsListener&) = delete;

 protected:
  virtual void OnQVStreamAlertUpdate(_QVALERT_UPDATE*) {}

 private:
  friend struct qvlib::AlertsListenerAccess;
  friend class QuorvelAlertsRequestor;
  void AddAlertSubscriptionId(uint16_t id);
  void RemoveAlertSubscriptionId(uint16_t id);
  void ClearAlertSubscriptionIds();
  void DeliverAlertUpdate(_QVALERT_UPDATE* update);

  [[maybe_unused]] uint64_t session_;  // kept; updates of every session reach every listener
  bool receiveAll_;
  struct IdSet;
  IdSet* ids_;
};
// ==== end section: requestor and listener classes ====

// ==== section: session and connection classes ====
// The objects behind a session handle, for applications that reach a
// session's parts directly. The handle functions above are the usual way in:
// QVCreateSession makes a Session and QVDestroySession frees it. A Session
// is made and destroyed on an application thread, never from inside one of
// its own callbacks.

class ServerConnection;
namespace qvlib {
class Requests;
class BookSubscriptions;
class StreamSubscriptions;
class StreamQueue;
class AlertsSubscriptions;
class SessionInternals;
class ServerConnectionInternals;
struct SessionAccess;
struct ServerConnectionAccess;
}  // namespace qvlib

// A cipher key held by value: up to 56 bytes, the longest key the cipher
// takes (the session's own keys have 16).
struct SessionKey {
  uint8_t size = 0;
  std::array<uint8_t, 56> bytes{};
  bool empty() const { return size == 0; }
  const uint8_t* data() const { return bytes.data(); }
};

// One session: its request table, connection, stream, book and alert
// subscriptions, stream queue, callbacks, keys and time-zone name. The
// accessors may be called from any thread; the callbacks and the window are
// read and replaced whole, so an event sees the old value or the new one.
// Init and Shutdown follow the rules of QVInitSession and QVShutdownSession.
class QV_API Session final {
 public:
  // timeout: the connection's inactivity period in milliseconds.
  explicit Session(uint32_t timeout = 30000);
  // Stops a session still running, then frees everything it owns.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  virtual ServerConnection* GetServerConnection();

  // Each id once, also to builders on several threads (1, 2, 3, ...).
  uint64_t NextRequestId();
  qvlib::Requests* GetRequests() { return requests_; }
  qvlib::BookSubscriptions* GetBookSubscriptions() { return bookSubscriptions_; }
  qvlib::StreamSubscriptions* GetStreamSubscriptions() { return streamSubscriptions_; }
  qvlib::StreamQueue* GetStreamQueue() { return streamQueue_; }
  qvlib::AlertsSubscriptions* GetAlertsSubscriptions() { return alertsSubscriptions_; }

  uint32_t GetTimeout() const { return timeout_; }
  uint32_t GetInFlightLimit() const { return inFlightLimit_.load(); }
  void GetAPIUserId(uint8_t out[16]) const;
  uint8_t GetLoginFlags() const { return loginFlags_.load(); }
  bool UsesStreamQueue() const { return useStreamQueue_.load(); }

  void SetWindow(HWND window) { window_.store(window); }
  HWND GetWindow() const { return window_.load(); }
  void SetWindowMessage(uint32_t message) { windowMessage_.store(message); }
  uint32_t GetWindowMessage() const { return windowMessage_.load(); }

  QVSessionStatusCallback GetStatusCallback() const { return statusCallback_.load(); }
  void SetStreamUpdateCallback(QVStreamUpdateCallback cb) { streamUpdateCallback_.store(cb); }
  QVStreamUpdateCallback GetStreamUpdateCallback() const { return streamUpdateCallback_.load(); }
  void SetServerTimeUpdateCallback(QVServerTimeUpdateCallback cb) { serverTimeCallback_.store(cb); }
  QVServerTimeUpdateCallback GetServerTimeUpdateCallback() const {
    return serverTimeCallback_.load();
  }
  void SetAdminMessageCallback(QVAdminMessageCallback cb) { adminMessageCallback_.store(cb); }
  QVAdminMessageCallback GetAdminMessageCallback() const { return adminMessageCallback_.load(); }
  void SetTradeExecutionCallback(QVTradeExecutionCallback cb) { tradeExecutionCallback_.store(cb); }
  QVTradeExecutionCallback GetTradeExecutionCallback() const {
    return tradeExecutionCallback_.load();
  }
  void SetAlertUpdateCallback(QVAlertUpdateCallback cb) { alertUpdateCallback_.store(cb); }
  QVAlertUpdateCallback GetAlertUpdateCallback() const { return alertUpdateCallback_.load(); }

  // The session key and the key the login in progress offers; each is read
  // and replaced whole.
  SessionKey GetKey() const;
  void SetKey(const uint8_t* key, size_t size);
  SessionKey GetPendingKey() const;
  void SetPendingKey(const uint8_t* key, size_t size);
  // Session key := the built-in initial key; pending key := empty; no
  // earlier login's answer puts its key in force any more.
  void ResetKey();

  std::string GetTimeZone() const;
  void SetTimeZone(const std::string& name);

  // The API user id (copied); login flags 0 and the in-flight limit 2 again.
  void SetUserId(const _QVGUID* id);

  // What QVInitSession and QVShutdownSession do.
  bool Init(const char* primaryHost, const char* backupHost, uint32_t port, const char* timeZone,
            QVSessionStatusCallback statusCallback, bool useStreamQueue);
  void Shutdown();

 private:
  // The library reaches the rest of a session through it.
  friend struct qvlib::SessionAccess;

  std::atomic<uint64_t> nextRequestId_{1};
  std::atomic<uint32_t> inFlightLimit_{2};
  uint32_t timeout_;
  std::atomic<uint8_t> loginFlags_{0};
  std::atomic<bool> useStreamQueue_{false};

  qvlib::BookSubscriptions* bookSubscriptions_ = nullptr;
  qvlib::Requests* requests_ = nullptr;
  ServerConnection* connection_ = nullptr;
  qvlib::StreamQueue* streamQueue_ = nullptr;
  qvlib::StreamSubscriptions* streamSubscriptions_ = nullptr;
  qvlib::AlertsSubscriptions* alertsSubscriptions_ = nullptr;

  std::atomic<HWND> window_{nullptr};
  std::atomic<uint32_t> windowMessage_{0};

  std::atomic<QVServerTimeUpdateCallback> serverTimeCallback_{nullptr};
  std::atomic<QVSessionStatusCallback> statusCallback_{nullptr};
  std::atomic<QVStreamUpdateCallback> streamUpdateCallback_{nullptr};
  std::atomic<QVTradeExecutionCallback> tradeExecutionCallback_{nullptr};
  std::atomic<QVAdminMessageCallback> adminMessageCallback_{nullptr};
  std::atomic<QVAlertUpdateCallback> alertUpdateCallback_{nullptr};

  // The API user id, the keys, the time-zone name, the timing and the
  // handle, with the locks that guard them.
  qvlib::SessionInternals* internals_ = nullptr;
};

// The session's TCP connection to the service: framing in both directions,
// enciphered bodies, a network thread that connects, reads and reconnects,
// and a watchdog that closes a silent connection. It never logs in by
// itself: after each connect the application sends a login request.
class QV_API ServerConnection {
 public:
  // Starts no thread.
  explicit ServerConnection(Session* session);
  // Stops and joins what still runs.
  virtual ~ServerConnection();
  ServerConnection(const ServerConnection&) = delete;
  ServerConnection& operator=(const ServerConnection&) = delete;

  // Writes one frame, whole, on the calling thread: the message type, the
  // body, enciphered under the session key when encrypt is set (a login
  // always under the built-in initial key). False when not connected, when
  // the write fails, or when an enciphered request other than the login
  // finds no key of the session's own in force on this connection.
  virtual bool Send(uint16_t type, const uint8_t* data, uint32_t length, bool encrypt);

  // Starts the network and watchdog threads to the host and port.
  bool Start(const std::string& host, uint32_t port);
  // Closes the connection and joins both threads (from inside one of the
  // session's callbacks they end by themselves once it returns).
  bool Stop();

  // Each raises one event (connected, disconnected, a received message) to
  // the session: dispatched at once, or through the session's window.
  void OnConnected();
  void OnDisconnected();
  void OnMessage(uint16_t type, const uint8_t* body, uint32_t length);

  // Received quote updates (class 0), trade updates (1) and messages of
  // type 18 (2), and received body bytes, since the last connect.
  uint64_t GetReceivedMessageCount(uint32_t messageClass) const;
  uint64_t GetReceivedByteCount() const { return receivedBytes_.load(); }

  // Message handlers, one per message type the service sends; each takes one
  // received body. They run where the session's events are dispatched.
  void HandleLoginResponse(const uint8_t* body, uint32_t length);
  void HandleBarHistoryResponse(const uint8_t* body, uint32_t length);
  void HandleTickHistoryResponse(const uint8_t* body, uint32_t length);
  void HandleMarketMoversDbResponse(const uint8_t* body, uint32_t length);
  void HandleMarketMoversStreamResponse(const uint8_t* body, uint32_t length);
  void HandleMarketMoversUpdate(const uint8_t* body, uint32_t length);
  void HandleSnapshotDbResponse(const uint8_t* body, uint32_t length);
  void HandleQuoteStreamResponse(const uint8_t* body, uint32_t length);
  void HandleQuoteUpdate(const uint8_t* body, uint32_t length);
  void HandleTradeUpdate(const uint8_t* body, uint32_t length);
  void HandleCountedMessage(const uint8_t* body, uint32_t length);
  void HandleServerTime(const uint8_t* body, uint32_t length);
  void HandleServerDisconnect(const uint8_t* body, uint32_t length);
  void HandleBookStreamResponse(const uint8_t* body, uint32_t length);
  void HandleBookSnapshotResponse(const uint8_t* body, uint32_t length);
  void HandleBookPriceStatisticsResponse(const uint8_t* body, uint32_t length);
  void HandleBookAddUpdate(const uint8_t* body, uint32_t length);
  void HandleBookChangeUpdate(const uint8_t* body, uint32_t length);
  void HandleBookDeleteUpdate(const uint8_t* body, uint32_t length);
  void HandleBookDeleteRangeUpdate(const uint8_t* body, uint32_t length);
  void HandleBookTradeUpdate(const uint8_t* body, uint32_t length);
  void HandleOptionCalcsUpdate(const uint8_t* body, uint32_t length);
  void HandleExchangeSessionsListResponse(const uint8_t* body, uint32_t length);
  void HandleExchangeSessionStateUpdate(const uint8_t* body, uint32_t length);
  void HandleExchangeSessionDataUpdate(const uint8_t* body, uint32_t length);
  void HandleSymbolListResponse(const uint8_t* body, uint32_t length);
  void HandleGenericListResponse(const uint8_t* body, uint32_t length);
  void HandleTimezoneChangeResponse(const uint8_t* body, uint32_t length);
  void HandleTradingAccountListResponse(const uint8_t* body, uint32_t length);
  void HandleTradingBalancesResponse(const uint8_t* body, uint32_t length);
  void HandleTradingOrderListResponse(const uint8_t* body, uint32_t length);
  void HandleTradingPositionListResponse(const uint8_t* body, uint32_t length);
  void HandleTradingOrderResponse(const uint8_t* body, uint32_t length);
  void HandleTradingOrderModifyResponse(const uint8_t* body, uint32_t length);
  void HandleTradingOrderCancelResponse(const uint8_t* body, uint32_t length);
  void HandleTradeExecution(const uint8_t* body, uint32_t length);
  void HandleAdminMessage(const uint8_t* body, uint32_t length);
  void HandleAlertHistoryResponse(const uint8_t* body, uint32_t length);
  void HandleAlertSubscriptionResponse(const uint8_t* body, uint32_t length);
  void HandleAlertUpdate(const uint8_t* body, uint32_t length);

  Session* GetSession() const { return session_; }

 private:
  // The library reaches the rest of a connection through these.
  friend class qvlib::ServerConnectionInternals;
  friend struct qvlib::ServerConnectionAccess;

  Session* session_;
  std::atomic<bool> reconnect_{true};
  // Written by the network thread only.
  std::atomic<uint64_t> receivedBytes_{0};
  std::atomic<uint64_t> receivedCounts_[3] = {{0}, {0}, {0}};
  std::atomic<int64_t> lastReceive_{0};  // seconds of the session clock; 0 = never
  // The socket, the threads, the buffers and their locks.
  qvlib::ServerConnectionInternals* internals_;
};
// ==== end section: session and connection classes ====

#endif  // QUORVEL_SERVER_API_H
