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

// One stream update of any kind: the update type, then that kind's record.
struct _QVSTREAM_UPDATE {
  uint32_t updateType;  // QVStreamUpdateType
  uint8_t member[9186];
};
static_assert(sizeof(_QVSTREAM_UPDATE) == 9190, "_QVSTREAM_UPDATE is 9,190 bytes");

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
// ==== end section: quote stream classes ====

#endif  // QUORVEL_SERVER_API_H
