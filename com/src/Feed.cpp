#include "Feed.h"

#include <mutex>

#include "QuorvelFeedCOMModule.h"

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

HRESULT CFeed::NotYetAvailable(LONG* pRetValue) {
  if (pRetValue == nullptr) return E_POINTER;
  *pRetValue = kErrorInvalidState;
  return S_OK;
}

STDMETHODIMP CFeed::SendLoginRequest(BSTR, BSTR, LONG* pRetValue) {
  return NotYetAvailable(pRetValue);
}
STDMETHODIMP CFeed::SendBarHistoryRequest(BSTR, SHORT, SHORT, DATE, DATE, VARIANT_BOOL,
                                          LONG* pRetValue) {
  return NotYetAvailable(pRetValue);
}
STDMETHODIMP CFeed::SendTickHistoryRequest(BSTR, VARIANT_BOOL, VARIANT_BOOL, DATE, DATE,
                                           LONG* pRetValue) {
  return NotYetAvailable(pRetValue);
}
STDMETHODIMP CFeed::SendMarketMoversDbRequest(BSTR, LONG* pRetValue) {
  return NotYetAvailable(pRetValue);
}
STDMETHODIMP CFeed::SendMarketMoversStreamRequest(BSTR, SHORT, LONG* pRetValue) {
  return NotYetAvailable(pRetValue);
}
STDMETHODIMP CFeed::SendSnapshotDbRequest(VARIANT, VARIANT, LONG* pRetValue) {
  return NotYetAvailable(pRetValue);
}
STDMETHODIMP CFeed::SendQuoteStreamRequest(VARIANT, SHORT, LONG* pRetValue) {
  return NotYetAvailable(pRetValue);
}
STDMETHODIMP CFeed::StartServerSession(LONG* pRetValue) { return NotYetAvailable(pRetValue); }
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
STDMETHODIMP CFeed::SendQVSymbolListRequest(SHORT, BSTR, LONG* pRetValue) {
  return NotYetAvailable(pRetValue);
}
STDMETHODIMP CFeed::SendQVSymbolListRequest2(SHORT, BSTR, DATE, DATE, LONG* pRetValue) {
  return NotYetAvailable(pRetValue);
}
STDMETHODIMP CFeed::SendQVSymbolListRequest3(SHORT, BSTR, LONG* pRetValue) {
  return NotYetAvailable(pRetValue);
}
STDMETHODIMP CFeed::SendQVSymbolListRequest4(SHORT, BSTR, DATE, DATE, LONG* pRetValue) {
  return NotYetAvailable(pRetValue);
}

}  // namespace qvcom
