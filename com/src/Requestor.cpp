#include "Requestor.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "Feed.h"
#include "QVSymbol.h"
#include "Session.h"

namespace qvcom {

namespace {

constexpr size_t kMoversKeySize = 20;
constexpr size_t kMoversEntrySize = 305;
constexpr size_t kMoversEntries = 30;

// printf-style formatting of numbers; the result is ASCII.
void AppendF(std::wstring& out, const char* format, ...) {
  char small[128];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(small, sizeof small, format, args);
  va_end(args);
  if (n <= 0) return;
  if (static_cast<size_t>(n) < sizeof small) {
    out.append(small, small + n);
    return;
  }
  std::string big(static_cast<size_t>(n) + 1, '\0');
  va_start(args, format);
  std::vsnprintf(&big[0], big.size(), format, args);
  va_end(args);
  out.append(big.begin(), big.begin() + n);
}

std::wstring FromAnsi(const char* text, size_t length) {
  if (length == 0) return std::wstring();
  const int n = MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(length), nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text, static_cast<int>(length), &out[0], n);
  return out;
}

// A text as a BSTR of its whole length: a zero character inside never cuts it.
class Bstr {
 public:
  explicit Bstr(const std::wstring& text)
      : value_(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
  ~Bstr() { SysFreeString(value_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  BSTR get() const { return value_; }

 private:
  BSTR value_;
};

// A VARIANT cleared when it goes.
struct Variant {
  Variant() { VariantInit(&v); }
  ~Variant() { VariantClear(&v); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  VARIANT v;
};

std::wstring SymbolText(const _QVSYMBOL& symbol, bool exchange, bool country) {
  const QVWSTRING text = QVSymbol(symbol).FormatText(true, exchange, country);
  return std::wstring(text.begin(), text.end());
}

template <typename T>
T Load(const uint8_t* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

CFeed* Owner(Session* session) { return session->GetOwner(); }

// A character as wide formatting writes an int: its low 16 bits.
wchar_t CharOf(uint32_t value) { return static_cast<wchar_t>(value & 0xFFFF); }

}  // namespace

void LineArray::ToVariant(VARIANT* out) const {
  VariantInit(out);
  if (lines_.empty()) return;
  SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(lines_.size()));
  if (array == nullptr) return;
  BSTR* data = nullptr;
  if (FAILED(SafeArrayAccessData(array, reinterpret_cast<void**>(&data)))) {
    SafeArrayDestroy(array);
    return;
  }
  for (size_t i = 0; i < lines_.size(); ++i)
    data[i] = SysAllocStringLen(lines_[i].data(), static_cast<UINT>(lines_[i].size()));
  SafeArrayUnaccessData(array);
  V_VT(out) = VT_ARRAY | VT_BSTR;
  V_ARRAY(out) = array;
}

std::wstring FormatDateTime(const _QVTIME& t) {
  std::wstring out;
  AppendF(out, "%04u%02u%02u%02u%02u%02u%06u", static_cast<unsigned>(t.year),
          static_cast<unsigned>(t.month), static_cast<unsigned>(t.day),
          static_cast<unsigned>(t.hour), static_cast<unsigned>(t.minute),
          static_cast<unsigned>(t.second), static_cast<unsigned>(t.microsecond));
  return out;
}

std::wstring FormatPrice(const _QVPRICE& p) {
  std::wstring out;
  AppendF(out, "%0.*f", static_cast<int>(p.precision), p.value);
  return out;
}

std::wstring MoversKeyText(const uint8_t* key) {
  size_t n = 0;
  while (n < kMoversKeySize && key[n] != 0) ++n;
  return FromAnsi(reinterpret_cast<const char*>(key), n);
}

std::wstring MoversLine(const uint8_t* entry, bool streamForm) {
  _QVSYMBOL symbol;
  std::memcpy(&symbol, entry, sizeof symbol);
  const _QVPRICE first = Load<_QVPRICE>(entry + 263);
  const _QVPRICE second = Load<_QVPRICE>(entry + 272);
  const uint64_t value = Load<uint64_t>(entry + 281);
  const _QVTIME t = Load<_QVTIME>(entry + 289);
  std::wstring line;
  if (streamForm) {
    AppendF(line, "%04d%02d%02d%02d%02d%02d%06u", static_cast<int>(t.year),
            static_cast<int>(t.month), static_cast<int>(t.day), static_cast<int>(t.hour),
            static_cast<int>(t.minute), static_cast<int>(t.second),
            static_cast<unsigned>(t.microsecond));
  } else {
    line = FormatDateTime(t);
  }
  line += L',';
  line += SymbolText(symbol, true, false);
  line += L',';
  line += FormatPrice(first);
  line += L',';
  line += FormatPrice(second);
  AppendF(line, ",%llu", static_cast<unsigned long long>(value));
  return line;
}

std::wstring SnapshotLine(const QVSnapshotDbResponseParser& parser) {
  const uint32_t dataType = parser.GetDataItemDataType();
  const uint32_t status = parser.GetDataItemColumnStatus();
  std::wstring line;
  const auto head = [&] {
    AppendF(line, "%02u%03u%02u,", static_cast<unsigned>(dataType),
            static_cast<unsigned>(parser.GetDataItemColumnType()), static_cast<unsigned>(status));
  };
  if (dataType < QVDataByte || dataType > QVDataDouble) return line;
  head();
  // Only an item of a successful column carries a value.
  if (status != 1) return line;
  const uint8_t* p = static_cast<const uint8_t*>(parser.GetDataItemData());
  if (p == nullptr) return line;
  switch (dataType) {
    case QVDataByte:
      line += static_cast<wchar_t>(static_cast<int16_t>(static_cast<int8_t>(p[0])));
      break;
    case QVDataByteArray: {
      const uint32_t n = Load<uint32_t>(p);
      line.reserve(line.size() + 2 * static_cast<size_t>(n));
      for (uint32_t i = 0; i < n; ++i) AppendF(line, "%0.2x", static_cast<unsigned>(p[4 + i]));
      break;
    }
    case QVDataUInteger32:
      AppendF(line, "%u", static_cast<unsigned>(Load<uint32_t>(p)));
      break;
    case QVDataUInteger64:
      AppendF(line, "%llu", static_cast<unsigned long long>(Load<uint64_t>(p)));
      break;
    case QVDataInteger32:
      AppendF(line, "%d", static_cast<int>(Load<int32_t>(p)));
      break;
    case QVDataInteger64:
      AppendF(line, "%lld", static_cast<long long>(Load<int64_t>(p)));
      break;
    case QVDataPrice:
      line += FormatPrice(Load<_QVPRICE>(p));
      break;
    case QVDataString: {
      const char* text = reinterpret_cast<const char*>(p);
      line += FromAnsi(text, std::strlen(text));
      break;
    }
    case QVDataUnicodeString: {
      size_t n = 0;
      while (Load<uint16_t>(p + 2 * n) != 0) ++n;
      for (size_t i = 0; i < n; ++i) line += static_cast<wchar_t>(Load<uint16_t>(p + 2 * i));
      break;
    }
    case QVDataDateTime:
      line += FormatDateTime(Load<_QVTIME>(p));
      break;
    case QVDataDouble:
      AppendF(line, "%f", Load<double>(p));
      break;
    default:
      break;
  }
  return line;
}

Requestor::Requestor(Session* session)
    : QuorvelServerRequestor(session->GetHandle()), session_(session) {}

Requestor::~Requestor() { CloseAllQVRequests(); }

void Requestor::OnQVRequestTimeout(uint64_t requestId) {
  DeliveryScope scope;
  Owner(session_)->Fire_OnRequestTimeout(static_cast<LONG>(requestId));
}

void Requestor::OnQVBarHistoryDbResponse(uint64_t requestId, QVBarHistoryResponseType code,
                                         _QVBARHISTORY_RESPONSE* const response,
                                         _QVBARHISTORY_RECORD* const records) {
  DeliveryScope scope;
  QVBarHistoryDbResponseParser parser(response, records);
  LineArray lines;
  if (parser.MoveToFirstRecord()) {
    do {
      std::wstring line = FormatDateTime(parser.GetDateTime());
      for (const _QVPRICE& p :
           {parser.GetOpen(), parser.GetHigh(), parser.GetLow(), parser.GetClose()}) {
        line += L',';
        line += FormatPrice(p);
      }
      AppendF(line, ",%llu", static_cast<unsigned long long>(parser.GetVolume()));
      lines.Add(std::move(line));
    } while (parser.MoveToNextRecord());
  }
  Variant records_;
  lines.ToVariant(&records_.v);
  const Bstr symbol(response != nullptr ? SymbolText(response->symbol, false, false)
                                        : std::wstring());
  const SHORT status = response != nullptr ? static_cast<SHORT>(response->symbolStatus) : 0;
  Owner(session_)->Fire_OnBarHistoryResponse(static_cast<LONG>(requestId), static_cast<SHORT>(code),
                                             symbol.get(), status, records_.v);
}

void Requestor::OnQVLoginResponse(uint64_t, _QVLOGIN_RESPONSE* const response) {
  DeliveryScope scope;
  Variant entitlements;
  SAFEARRAY* array = SafeArrayCreateVector(VT_I2, 0, 255);
  if (array != nullptr) {
    SHORT* data = nullptr;
    if (SUCCEEDED(SafeArrayAccessData(array, reinterpret_cast<void**>(&data)))) {
      for (size_t i = 0; i < 255; ++i)
        data[i] = (response != nullptr && response->entitlements[i] == 1) ? -1 : 0;
      SafeArrayUnaccessData(array);
      V_VT(&entitlements.v) = VT_ARRAY | VT_I2;
      V_ARRAY(&entitlements.v) = array;
    } else {
      SafeArrayDestroy(array);
    }
  }
  const SHORT status = response != nullptr ? static_cast<SHORT>(response->loginResult) : 0;
  Owner(session_)->Fire_OnLoginResponse(status, entitlements.v);
}

void Requestor::OnQVMarketMoversDbResponse(uint64_t requestId, QVMarketMoversDbResponseType code,
                                           _QVMARKET_MOVERSDB_RESPONSE* const response) {
  DeliveryScope scope;
  LineArray lines;
  std::wstring key;
  if (response != nullptr) {
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(response);
    key = MoversKeyText(bytes + 4);
    const uint8_t* entries = bytes + 4 + kMoversKeySize;
    for (size_t i = 0; i < kMoversEntries; ++i) {
      const uint8_t* entry = entries + i * kMoversEntrySize;
      if (entry[60] == 0) continue;  // no symbol type: an empty entry
      lines.Add(MoversLine(entry, false));
    }
  }
  Variant records;
  lines.ToVariant(&records.v);
  const Bstr keyText(key);
  Owner(session_)->Fire_OnMarketMoversDbResponse(
      static_cast<LONG>(requestId), static_cast<SHORT>(code), keyText.get(), records.v);
}

void Requestor::OnQVMarketMoversStreamResponse(uint64_t requestId, QVStreamResponseType code,
                                               _QVMARKET_MOVERS_STREAM_RESPONSE* const) {
  DeliveryScope scope;
  Owner(session_)->Fire_OnMarketMoversStreamResponse(static_cast<LONG>(requestId),
                                                     static_cast<SHORT>(code));
}

void Requestor::OnQVSnapshotDbResponse(uint64_t requestId, QVSnapshotDbResponseType code,
                                       _QVSNAPSHOTDB_RESPONSE* const response,
                                       uint32_t symbolCount) {
  DeliveryScope scope;
  QVSnapshotDbResponseParser parser(response, symbolCount);
  SHORT position = 1;
  if (!parser.MoveToFirstResponse()) return;
  do {
    const _QVSYMBOL* symbol = parser.GetSymbol();
    const Bstr symbolText(symbol != nullptr ? SymbolText(*symbol, true, true) : std::wstring());
    LineArray lines;
    const uint32_t status = parser.GetSymbolStatus();
    if (status == 1 && parser.MoveToFirstDataItem()) {
      do {
        lines.Add(SnapshotLine(parser));
      } while (parser.MoveToNextDataItem());
    }
    Variant records;
    lines.ToVariant(&records.v);
    Owner(session_)->Fire_OnSnapshotDbResponse(
        static_cast<LONG>(requestId), static_cast<SHORT>(code), static_cast<SHORT>(status),
        symbolText.get(), position, static_cast<SHORT>(symbolCount), records.v);
    ++position;
  } while (parser.MoveToNextResponse());
}

void Requestor::OnQVQuoteStreamResponse(uint64_t requestId, QVStreamResponseType code,
                                        _QVQUOTESTREAM_RESPONSE* const response,
                                        uint32_t symbolCount) {
  if (code != 1) return;
  DeliveryScope scope;
  QVQuoteStreamResponseParser parser(response);
  parser.MoveToBeginning();
  if (!parser.MoveToFirstDataItem()) return;
  SHORT position = 1;
  do {
    const _QVSYMBOL* symbol = parser.GetSymbol();
    const Bstr symbolText(symbol != nullptr ? SymbolText(*symbol, true, false) : std::wstring());
    Owner(session_)->Fire_OnQuoteStreamResponse(
        static_cast<LONG>(requestId), static_cast<SHORT>(code),
        static_cast<SHORT>(parser.GetSymbolStatus()), symbolText.get(), position,
        static_cast<SHORT>(symbolCount));
    ++position;
  } while (parser.MoveToNextDataItem());
}

void Requestor::OnQVTickHistoryDbResponse(uint64_t requestId, QVTickHistoryResponseType code,
                                          _QVTICKHISTORY_RESPONSE* const response,
                                          _QVTICKHISTORY_RECORD* const records) {
  DeliveryScope scope;
  QVTickHistoryDBResponseParser parser(response, records);
  LineArray lines;
  if (parser.MoveToFirstRecord()) {
    do {
      std::wstring line;
      const uint32_t type = parser.GetRecordType();
      if (type == 1) {
        line = FormatDateTime(parser.GetRecordDateTime());
        line += L",1,";
        line += FormatPrice(parser.GetTradeLastPrice());
        AppendF(line, ",%d,", static_cast<int>(parser.GetTradeLastSize()));
        line += CharOf(parser.GetTradeLastExchange());
        for (uint32_t i = 0; i < 4; ++i)
          AppendF(line, ",%d", static_cast<int>(parser.GetTradeCondition(i)));
      } else if (type == 2) {
        line = FormatDateTime(parser.GetRecordDateTime());
        line += L",2,";
        line += FormatPrice(parser.GetQuoteBidPrice());
        line += L',';
        line += FormatPrice(parser.GetQuoteAskPrice());
        AppendF(line, ",%d,%d,", static_cast<int>(parser.GetQuoteBidSize()),
                static_cast<int>(parser.GetQuoteAskSize()));
        line += CharOf(parser.GetQuoteBidExchange());
        line += L',';
        line += CharOf(parser.GetQuoteAskExchange());
        AppendF(line, ",%d", static_cast<int>(parser.GetQuoteCondition()));
      }
      lines.Add(std::move(line));
    } while (parser.MoveToNextRecord());
  }
  Variant records_;
  lines.ToVariant(&records_.v);
  const Bstr symbol(response != nullptr ? SymbolText(response->symbol, false, false)
                                        : std::wstring());
  const SHORT status = response != nullptr ? static_cast<SHORT>(response->symbolStatus) : 0;
  Owner(session_)->Fire_OnTickHistoryResponse(
      static_cast<LONG>(requestId), static_cast<SHORT>(code), symbol.get(), status, records_.v);
}

void Requestor::OnQVSymbolListResponse(uint64_t requestId, _QVSYMBOL* const symbols,
                                       uint32_t count) {
  DeliveryScope scope;
  LineArray lines;
  for (uint32_t i = 0; symbols != nullptr && i < count; ++i)
    lines.Add(SymbolText(symbols[i], true, false));
  Variant records;
  lines.ToVariant(&records.v);
  Owner(session_)->Fire_OnSymbolListResponse(static_cast<LONG>(requestId), records.v);
}

Streamer::Streamer(Session* session)
    : Requestor(session), QuorvelStreamListener(session->GetHandle(), false) {}

Streamer::~Streamer() { CloseAllQVRequests(); }

void Streamer::OnQVStreamTradeUpdate(_QVQUOTESTREAM_TRADE_UPDATE* const update) {
  if (update == nullptr) return;
  DeliveryScope scope;
  Variant conditions;
  SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, 4);
  if (array != nullptr) {
    BYTE* data = nullptr;
    if (SUCCEEDED(SafeArrayAccessData(array, reinterpret_cast<void**>(&data)))) {
      for (size_t i = 0; i < 4; ++i) data[i] = static_cast<BYTE>(update->tradeConditions[i]);
      SafeArrayUnaccessData(array);
      V_VT(&conditions.v) = VT_ARRAY | VT_UI1;
      V_ARRAY(&conditions.v) = array;
    } else {
      SafeArrayDestroy(array);
    }
  }
  const _QVSYMBOL symbolRecord = update->symbol;
  const _QVTIME time = update->tradeDatetime;
  const _QVPRICE price = update->tradePrice;
  const Bstr symbol(SymbolText(symbolRecord, true, false));
  const Bstr dateTime(FormatDateTime(time));
  Owner(Requestor::session_)
      ->Fire_OnStreamTrade(symbol.get(), static_cast<LONG>(update->tradeFlags), conditions.v,
                           static_cast<BYTE>(update->tradeExchange), price.value,
                           static_cast<LONG>(update->tradeSize), dateTime.get());
}

void Streamer::OnQVStreamQuoteUpdate(_QVQUOTESTREAM_QUOTE_UPDATE* const update) {
  if (update == nullptr) return;
  DeliveryScope scope;
  const _QVSYMBOL symbolRecord = update->symbol;
  const _QVTIME time = update->quoteDatetime;
  const _QVPRICE bid = update->bidPrice;
  const _QVPRICE ask = update->askPrice;
  const Bstr symbol(SymbolText(symbolRecord, true, false));
  const Bstr dateTime(FormatDateTime(time));
  Owner(Requestor::session_)
      ->Fire_OnStreamQuote(symbol.get(), static_cast<BYTE>(update->quoteCondition),
                           static_cast<BYTE>(update->bidExchange),
                           static_cast<BYTE>(update->askExchange), bid.value, ask.value,
                           static_cast<LONG>(update->bidSize), static_cast<LONG>(update->askSize),
                           dateTime.get());
}

void Streamer::OnQVStreamRefreshUpdate(_QVQUOTESTREAM_REFRESH_UPDATE* const) {}

void Streamer::OnQVStreamTopMarketMoversUpdate(_QVMARKET_MOVERS_STREAM_UPDATE* const update) {
  if (update == nullptr) return;
  DeliveryScope scope;
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(update);
  const Bstr key(MoversKeyText(bytes));
  LineArray lines;
  for (size_t i = 0; i < kMoversEntries; ++i)
    lines.Add(MoversLine(bytes + kMoversKeySize + i * kMoversEntrySize, true));
  Variant records;
  lines.ToVariant(&records.v);
  Owner(Requestor::session_)->Fire_OnStreamMarketMovers(key.get(), records.v);
}

}  // namespace qvcom
