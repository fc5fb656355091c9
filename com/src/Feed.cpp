#include "Feed.h"

#include <mutex>
#include <vector>

#include "QVSymbol.h"
#include "QuorvelFeedCOMModule.h"
#include "Requestor.h"

namespace qvcom {

namespace {

// Makes the first object's initialisation of the client API and the last
// object's shutdown of it one step with the creation or deletion of that
// object's session, so that an object created while another is released
// never finds the API shut down under it. Not the session map's mutex,
// which Session takes itself.
std::mutex g_apiLifecycleMutex;

TypeInfoHolder g_feedTypeInfo(&LIBID_QuorvelFeedLib, &IID_IFeed, 1, 0);

HRESULT CopyOut(const std::wstring& text, BSTR* out) {
  if (out == nullptr) return E_POINTER;
  *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return *out != nullptr ? S_OK : E_OUTOFMEMORY;
}

// A null BSTR is the empty text; the length is the BSTR's own.
std::wstring TextOf(BSTR value) {
  return value != nullptr ? std::wstring(value, SysStringLen(value)) : std::wstring();
}

}  // namespace

template <>
TypeInfoHolder& DispatchImpl<IFeed>::Holder() {
  return g_feedTypeInfo;
}

void ReleaseFeedTypeInfo() { g_feedTypeInfo.Release(); }

CFeed::CFeed() {
  std::lock_guard<std::mutex> lock(g_apiLifecycleMutex);
  if (!Session::AnySessionExists()) QVInitAPI();
  session_ = new Session(this);
}

CFeed::~CFeed() = default;

HRESULT CFeed::FinalConstruct() { return S_OK; }

void CFeed::FinalRelease() {
  if (started_ == 1) {
    session_->Stop();
    started_ = 0;
  }
  std::lock_guard<std::mutex> lock(g_apiLifecycleMutex);
  delete session_;
  session_ = nullptr;
  if (!Session::AnySessionExists()) QVShutdownAPI();
}

HRESULT CFeed::InternalQueryInterfaceOf(REFIID iid, void** out) {
  static const ComMapEntry kMap[] = {
      {&IID_IFeed, InterfaceOffset<CFeed, IFeed>()},
      {&IID_IDispatch, InterfaceOffset<CFeed, IFeed>()},
      {&IID_IConnectionPointContainer, InterfaceOffset<CFeed, IConnectionPointContainer>()},
      {&IID_ISupportErrorInfo, InterfaceOffset<CFeed, ISupportErrorInfo>()},
      {nullptr, 0},
  };
  return InternalQueryInterface(this, kMap, iid, out);
}

HRESULT CFeed::ControllingQueryInterface(REFIID iid, void** out) {
  if (IUnknown* outer = OuterUnknown()) return outer->QueryInterface(iid, out);
  return InternalQueryInterfaceOf(iid, out);
}

IConnectionPoint* CFeed::ConnectionPointFor(REFIID iid) {
  return IsEqualIID(iid, IID_IFeedEvents) ? AsConnectionPoint() : nullptr;
}

HRESULT CFeed::UpdateRegistry(BOOL doRegister) {
  return Module().UpdateRegistryFromResource(kFeedScriptResource, doRegister, nullptr);
}

STDMETHODIMP CFeed::InterfaceSupportsErrorInfo(REFIID iid) {
  return IsEqualIID(iid, IID_IFeed) ? S_OK : S_FALSE;
}

STDMETHODIMP CFeed::get_APIUserId(BSTR* pVal) { return CopyOut(session_->GetAPIUserId(), pVal); }
STDMETHODIMP CFeed::put_APIUserId(BSTR value) {
  session_->SetAPIUserId(TextOf(value));
  return S_OK;
}
STDMETHODIMP CFeed::get_PrimaryServerHostname(BSTR* pVal) {
  return CopyOut(session_->GetPrimaryHost(), pVal);
}
STDMETHODIMP CFeed::put_PrimaryServerHostname(BSTR value) {
  session_->SetPrimaryHost(TextOf(value));
  return S_OK;
}
STDMETHODIMP CFeed::get_BackupServerHostname(BSTR* pVal) {
  return CopyOut(session_->GetBackupHost(), pVal);
}
STDMETHODIMP CFeed::put_BackupServerHostname(BSTR value) {
  session_->SetBackupHost(TextOf(value));
  return S_OK;
}
STDMETHODIMP CFeed::get_ServerPort(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = static_cast<LONG>(session_->GetServerPort());
  return S_OK;
}
STDMETHODIMP CFeed::put_ServerPort(LONG value) {
  session_->SetServerPort(static_cast<uint32_t>(value));
  return S_OK;
}
STDMETHODIMP CFeed::get_RequestTimeout(LONG* pVal) {
  if (pVal == nullptr) return E_POINTER;
  *pVal = static_cast<LONG>(session_->GetRequestTimeout());
  return S_OK;
}
STDMETHODIMP CFeed::put_RequestTimeout(LONG value) {
  session_->SetRequestTimeout(static_cast<uint32_t>(value));
  return S_OK;
}

namespace {

LONG LowBits(uint64_t id) { return static_cast<LONG>(static_cast<uint32_t>(id & 0xFFFFFFFFu)); }

// An automation date as a calendar time: milliseconds and the day of the
// week are dropped. False when the system conversion refuses it.
bool ToQVTime(DATE date, _QVTIME& out) {
  SYSTEMTIME st{};
  if (!VariantTimeToSystemTime(date, &st)) return false;
  out = _QVTIME{};
  out.year = st.wYear;
  out.month = st.wMonth;
  out.day = st.wDay;
  out.hour = st.wHour;
  out.minute = st.wMinute;
  out.second = st.wSecond;
  out.microsecond = 0;
  return true;
}

_QVSYMBOL ToSymbol(BSTR text) {
  const std::wstring t = TextOf(text);
  _QVSYMBOL symbol;
  QVSymbol(QVWSTRING(t.begin(), t.end())).CopyTo(&symbol);
  return symbol;
}

// The array inside an argument, as automation clients pass it: held
// directly, or by reference (scripting clients pass their variables so).
// Null when the argument holds no one-dimensional array with lower bound 0.
SAFEARRAY* ArrayOf(const VARIANT& arg, VARTYPE& elementType) {
  const VARIANT* v = &arg;
  if (V_VT(v) == (VT_BYREF | VT_VARIANT) && V_VARIANTREF(v) != nullptr) v = V_VARIANTREF(v);
  if ((V_VT(v) & VT_ARRAY) == 0) return nullptr;
  SAFEARRAY* array = nullptr;
  if ((V_VT(v) & VT_BYREF) != 0) {
    array = V_ARRAYREF(v) != nullptr ? *V_ARRAYREF(v) : nullptr;
  } else {
    array = V_ARRAY(v);
  }
  if (array == nullptr || SafeArrayGetDim(array) != 1) return nullptr;
  LONG lower = 0;
  if (FAILED(SafeArrayGetLBound(array, 1, &lower)) || lower != 0) return nullptr;
  elementType = static_cast<VARTYPE>(V_VT(v) & VT_TYPEMASK);
  return array;
}

// Reads the elements of an argument's array; false when its shape or an
// element's type is not the expected one, or it holds more than a 16-bit
// count can name.
template <typename Out, typename Convert>
bool ReadArray(const VARIANT& arg, VARTYPE wanted, std::vector<Out>& out, Convert convert) {
  VARTYPE type = VT_EMPTY;
  SAFEARRAY* array = ArrayOf(arg, type);
  if (array == nullptr || (type != wanted && type != VT_VARIANT)) return false;
  LONG upper = -1;
  if (FAILED(SafeArrayGetUBound(array, 1, &upper))) return false;
  const LONG count = upper + 1;
  if (count < 0 || count > 0xFFFF) return false;
  out.clear();
  out.reserve(static_cast<size_t>(count));
  for (LONG i = 0; i < count; ++i) {
    VARIANT element;
    VariantInit(&element);
    bool ok = false;
    if (type == VT_VARIANT) {
      ok = SUCCEEDED(SafeArrayGetElement(array, &i, &element));
    } else if (wanted == VT_BSTR) {
      BSTR text = nullptr;
      ok = SUCCEEDED(SafeArrayGetElement(array, &i, &text));
      V_VT(&element) = VT_BSTR;
      V_BSTR(&element) = text;
    } else {
      SHORT value = 0;
      ok = SUCCEEDED(SafeArrayGetElement(array, &i, &value));
      V_VT(&element) = VT_I2;
      V_I2(&element) = value;
    }
    const VARIANT* e = &element;
    if (ok && V_VT(e) == (VT_BYREF | VT_VARIANT) && V_VARIANTREF(e) != nullptr) e = V_VARIANTREF(e);
    ok = ok && V_VT(e) == wanted;
    if (ok) out.push_back(convert(*e));
    VariantClear(&element);
    if (!ok) return false;
  }
  return true;
}

// A market-movers key as 8-bit text in the system's code page.
std::string AnsiOf(const std::wstring& text) {
  if (text.empty()) return std::string();
  const int n = WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr,
                                    0, nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), &out[0], n, nullptr,
                      nullptr);
  return out;
}

QVSymbolListType ListType(SHORT type) {
  return static_cast<QVSymbolListType>(static_cast<int32_t>(type));
}

bool ReadSymbols(const VARIANT& arg, std::vector<_QVSYMBOL>& out) {
  return ReadArray(arg, VT_BSTR, out, [](const VARIANT& e) { return ToSymbol(V_BSTR(&e)); });
}

bool ReadColumns(const VARIANT& arg, std::vector<QVColumnType>& out) {
  return ReadArray(arg, VT_I2, out, [](const VARIANT& e) {
    return static_cast<QVColumnType>(static_cast<int32_t>(V_I2(&e)));
  });
}

}  // namespace

// The two checks every request method makes first; false with the code
// stored when one fails.
bool CFeed::CheckReady(LONG* pRetValue) const {
  if (!session_->IsConfigured()) {
    *pRetValue = kErrorInvalidState;
    return false;
  }
  if (!session_->IsConnected()) {
    *pRetValue = kErrorNotConnected;
    return false;
  }
  return true;
}

STDMETHODIMP CFeed::SendLoginRequest(BSTR userId, BSTR userPassword, LONG* pRetValue) {
  if (pRetValue == nullptr) return E_POINTER;
  if (!CheckReady(pRetValue)) return S_OK;
  session_->SetLoginTexts(TextOf(userId), TextOf(userPassword));
  const uint64_t id = session_->GetRequestor()->SendQVLoginRequest(
      session_->GetLoginUserId().c_str(), session_->GetLoginPassword().c_str(), 30000);
  // Built into the request by now: not kept any longer.
  session_->ClearLoginTexts();
  *pRetValue = LowBits(id);
  return S_OK;
}

STDMETHODIMP CFeed::SendBarHistoryRequest(BSTR symbol, SHORT intervalType, SHORT intradayMinutes,
                                          DATE beginDate, DATE endDate,
                                          VARIANT_BOOL includeExtendedHours, LONG* pRetValue) {
  if (pRetValue == nullptr) return E_POINTER;
  if (!CheckReady(pRetValue)) return S_OK;
  _QVTIME begin, end;
  if (!ToQVTime(beginDate, begin) || !ToQVTime(endDate, end)) {
    *pRetValue = kErrorInvalidParameter;
    return S_OK;
  }
  const uint32_t timeoutMs = session_->GetRequestTimeout();
  const _QVSYMBOL s = ToSymbol(symbol);
  const uint64_t id = session_->GetRequestor()->SendQVBarHistoryDbRequest(
      s, static_cast<QVBarHistoryType>(static_cast<int32_t>(intervalType)),
      static_cast<uint8_t>(intradayMinutes & 0xFF), begin, end,
      includeExtendedHours == VARIANT_TRUE, timeoutMs);
  *pRetValue = LowBits(id);
  return S_OK;
}

STDMETHODIMP CFeed::SendTickHistoryRequest(BSTR symbol, VARIANT_BOOL includeTrades,
                                           VARIANT_BOOL includeQuotes, DATE beginDate, DATE endDate,
                                           LONG* pRetValue) {
  if (pRetValue == nullptr) return E_POINTER;
  if (!CheckReady(pRetValue)) return S_OK;
  _QVTIME begin, end;
  if (!ToQVTime(beginDate, begin) || !ToQVTime(endDate, end)) {
    *pRetValue = kErrorInvalidParameter;
    return S_OK;
  }
  const uint32_t timeoutMs = session_->GetRequestTimeout();
  const _QVSYMBOL s = ToSymbol(symbol);
  const uint64_t id = session_->GetRequestor()->SendQVTickHistoryDbRequest(
      s, includeTrades == VARIANT_TRUE, includeQuotes == VARIANT_TRUE, begin, end, timeoutMs);
  *pRetValue = LowBits(id);
  return S_OK;
}

STDMETHODIMP CFeed::SendSnapshotDbRequest(VARIANT symbols, VARIANT columns, LONG* pRetValue) {
  if (pRetValue == nullptr) return E_POINTER;
  if (!CheckReady(pRetValue)) return S_OK;
  std::vector<_QVSYMBOL> records;
  std::vector<QVColumnType> ids;
  if (!ReadSymbols(symbols, records) || !ReadColumns(columns, ids)) {
    *pRetValue = kErrorInvalidParameter;
    return S_OK;
  }
  const uint32_t timeoutMs = session_->GetRequestTimeout();
  const uint64_t id = session_->GetRequestor()->SendQVSnapshotDbRequest(
      records.data(), static_cast<uint16_t>(records.size()), ids.data(),
      static_cast<uint16_t>(ids.size()), timeoutMs);
  *pRetValue = LowBits(id);
  return S_OK;
}

STDMETHODIMP CFeed::SendQuoteStreamRequest(VARIANT symbols, SHORT streamRequestType,
                                           LONG* pRetValue) {
  if (pRetValue == nullptr) return E_POINTER;
  if (!CheckReady(pRetValue)) return S_OK;
  std::vector<_QVSYMBOL> records;
  if (!ReadSymbols(symbols, records)) {
    *pRetValue = kErrorInvalidParameter;
    return S_OK;
  }
  const uint32_t timeoutMs = session_->GetRequestTimeout();
  Streamer* streamer = session_->GetStreamer();
  const uint64_t id = static_cast<Requestor*>(streamer)->SendQVQuoteStreamRequest(
      records.data(), static_cast<uint16_t>(records.size()),
      static_cast<QVStreamRequestType>(static_cast<int32_t>(streamRequestType)), timeoutMs);
  *pRetValue = LowBits(id);
  return S_OK;
}

STDMETHODIMP CFeed::StartServerSession(LONG* pRetValue) {
  if (pRetValue == nullptr) return E_POINTER;
  *pRetValue = 0;
  if (started_ == 1) {
    *pRetValue = kErrorAlreadyInitialized;
    return S_OK;
  }
  if (!session_->IsConfigured()) {
    *pRetValue = kErrorInvalidState;
    return S_OK;
  }
  // A port is 16 bits: any other value would name another port.
  if (session_->GetServerPort() > 0xFFFF) {
    *pRetValue = kErrorInvalidParameter;
    return S_OK;
  }
  started_ = 1;
  *pRetValue = session_->Start() ? 1 : 0;
  return S_OK;
}

STDMETHODIMP CFeed::StopServerSession(LONG* pRetValue) {
  if (pRetValue == nullptr) return E_POINTER;
  if (started_ != 0) {
    session_->Stop();
    started_ = 0;
    *pRetValue = 0;
  } else {
    *pRetValue = kErrorInvalidState;
  }
  return S_OK;
}

STDMETHODIMP CFeed::SendMarketMoversDbRequest(BSTR symbol, LONG* pRetValue) {
  if (pRetValue == nullptr) return E_POINTER;
  if (!CheckReady(pRetValue)) return S_OK;
  const uint32_t timeoutMs = session_->GetRequestTimeout();
  const std::string key = AnsiOf(TextOf(symbol));
  *pRetValue =
      LowBits(session_->GetRequestor()->SendQVMarketMoversDbRequest(key.c_str(), timeoutMs));
  return S_OK;
}

STDMETHODIMP CFeed::SendMarketMoversStreamRequest(BSTR symbol, SHORT streamRequestType,
                                                  LONG* pRetValue) {
  if (pRetValue == nullptr) return E_POINTER;
  if (!CheckReady(pRetValue)) return S_OK;
  const uint32_t timeoutMs = session_->GetRequestTimeout();
  const std::string key = AnsiOf(TextOf(symbol));
  Requestor* streamer = session_->GetStreamer();
  *pRetValue = LowBits(streamer->SendQVMarketMoversStreamRequest(
      key.c_str(), static_cast<QVStreamRequestType>(static_cast<int32_t>(streamRequestType)),
      timeoutMs));
  return S_OK;
}

STDMETHODIMP CFeed::SendQVSymbolListRequest(SHORT symbolListType, BSTR key, LONG* pRetValue) {
  if (pRetValue == nullptr) return E_POINTER;
  if (!CheckReady(pRetValue)) return S_OK;
  const uint32_t timeoutMs = session_->GetRequestTimeout();
  const std::wstring k = TextOf(key);
  *pRetValue = LowBits(session_->GetRequestor()->SendQVSymbolListRequest(ListType(symbolListType),
                                                                         k.c_str(), timeoutMs));
  return S_OK;
}

STDMETHODIMP CFeed::SendQVSymbolListRequest2(SHORT symbolListType, BSTR key, DATE beginTime,
                                             DATE endTime, LONG* pRetValue) {
  if (pRetValue == nullptr) return E_POINTER;
  if (!CheckReady(pRetValue)) return S_OK;
  _QVTIME begin, end;
  if (!ToQVTime(beginTime, begin) || !ToQVTime(endTime, end)) {
    *pRetValue = kErrorInvalidParameter;
    return S_OK;
  }
  const uint32_t timeoutMs = session_->GetRequestTimeout();
  const std::wstring k = TextOf(key);
  *pRetValue = LowBits(session_->GetRequestor()->SendQVSymbolListRequest(
      ListType(symbolListType), k.c_str(), begin, end, timeoutMs));
  return S_OK;
}

STDMETHODIMP CFeed::SendQVSymbolListRequest3(SHORT symbolListType, BSTR symbol, LONG* pRetValue) {
  if (pRetValue == nullptr) return E_POINTER;
  if (!CheckReady(pRetValue)) return S_OK;
  const uint32_t timeoutMs = session_->GetRequestTimeout();
  const _QVSYMBOL s = ToSymbol(symbol);
  *pRetValue = LowBits(
      session_->GetRequestor()->SendQVSymbolListRequest(ListType(symbolListType), s, timeoutMs));
  return S_OK;
}

STDMETHODIMP CFeed::SendQVSymbolListRequest4(SHORT symbolListType, BSTR symbol, DATE beginTime,
                                             DATE endTime, LONG* pRetValue) {
  if (pRetValue == nullptr) return E_POINTER;
  if (!CheckReady(pRetValue)) return S_OK;
  _QVTIME begin, end;
  if (!ToQVTime(beginTime, begin) || !ToQVTime(endTime, end)) {
    *pRetValue = kErrorInvalidParameter;
    return S_OK;
  }
  const uint32_t timeoutMs = session_->GetRequestTimeout();
  const _QVSYMBOL s = ToSymbol(symbol);
  *pRetValue = LowBits(session_->GetRequestor()->SendQVSymbolListRequest(ListType(symbolListType),
                                                                         s, begin, end, timeoutMs));
  return S_OK;
}

}  // namespace qvcom
