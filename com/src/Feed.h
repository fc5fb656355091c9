// CFeed: the coclass Feed, the one object automation clients create. It is
// the dual interface IFeed, the container of the IFeedEvents connection
// point and the owner of one Session.
#ifndef QUORVEL_FEED_FEED_H
#define QUORVEL_FEED_FEED_H

#include "CProxyIFeedEvents.h"
#include "ComObject.h"
#include "DispatchImpl.h"
#include "QuorvelFeedLib_h.h"
#include "Session.h"

namespace qvcom {

// The Win32 codes that the methods store in their return value.
constexpr LONG kErrorInvalidState = 5023;  // not configured or not started
constexpr LONG kErrorNotConnected = 2250;
constexpr LONG kErrorInvalidParameter = 87;
constexpr LONG kErrorAlreadyInitialized = 1247;

class CFeed : public DispatchImpl<IFeed>,
              public ConnectionPointContainerImpl<CFeed>,
              public ISupportErrorInfo,
              public ObjectRoot,
              public CProxyIFeedEvents<CFeed> {
 public:
  CFeed();
  virtual ~CFeed();

  HRESULT FinalConstruct();
  void FinalRelease();

  // The interface map; the first entry is the object's identity.
  HRESULT InternalQueryInterfaceOf(REFIID iid, void** out);
  // Through the outer object when aggregated, else the map.
  HRESULT ControllingQueryInterface(REFIID iid, void** out);
  IConnectionPoint* ConnectionPointFor(REFIID iid);
  IConnectionPoint* DefaultConnectionPoint() { return AsConnectionPoint(); }

  // Shown to the connection point, which locks through its object.
  using ObjectRoot::Lock;
  using ObjectRoot::Unlock;

  static HRESULT UpdateRegistry(BOOL doRegister);

  // ISupportErrorInfo
  STDMETHOD(InterfaceSupportsErrorInfo)(REFIID iid) override;

  // IFeed
  STDMETHOD(get_APIUserId)(BSTR* pVal) override;
  STDMETHOD(put_APIUserId)(BSTR value) override;
  STDMETHOD(get_PrimaryServerHostname)(BSTR* pVal) override;
  STDMETHOD(put_PrimaryServerHostname)(BSTR value) override;
  STDMETHOD(get_BackupServerHostname)(BSTR* pVal) override;
  STDMETHOD(put_BackupServerHostname)(BSTR value) override;
  STDMETHOD(get_ServerPort)(LONG* pVal) override;
  STDMETHOD(put_ServerPort)(LONG value) override;
  STDMETHOD(SendLoginRequest)(BSTR userId, BSTR userPassword, LONG* pRetValue) override;
  STDMETHOD(SendBarHistoryRequest)
  (BSTR symbol, SHORT intervalType, SHORT intradayMinutes, DATE beginDate, DATE endDate,
   VARIANT_BOOL includeExtendedHours, LONG* pRetValue) override;
  STDMETHOD(SendTickHistoryRequest)
  (BSTR symbol, VARIANT_BOOL includeTrades, VARIANT_BOOL includeQuotes, DATE beginDate,
   DATE endDate, LONG* pRetValue) override;
  STDMETHOD(SendMarketMoversDbRequest)(BSTR symbol, LONG* pRetValue) override;
  STDMETHOD(SendMarketMoversStreamRequest)
  (BSTR symbol, SHORT streamRequestType, LONG* pRetValue) override;
  STDMETHOD(SendSnapshotDbRequest)(VARIANT symbols, VARIANT columns, LONG* pRetValue) override;
  STDMETHOD(SendQuoteStreamRequest)
  (VARIANT symbols, SHORT streamRequestType, LONG* pRetValue) override;
  STDMETHOD(StartServerSession)(LONG* pRetValue) override;
  STDMETHOD(StopServerSession)(LONG* pRetValue) override;
  STDMETHOD(get_RequestTimeout)(LONG* pVal) override;
  STDMETHOD(put_RequestTimeout)(LONG value) override;
  STDMETHOD(SendQVSymbolListRequest)(SHORT symbolListType, BSTR key, LONG* pRetValue) override;
  STDMETHOD(SendQVSymbolListRequest2)
  (SHORT symbolListType, BSTR key, DATE beginTime, DATE endTime, LONG* pRetValue) override;
  STDMETHOD(SendQVSymbolListRequest3)(SHORT symbolListType, BSTR symbol, LONG* pRetValue) override;
  STDMETHOD(SendQVSymbolListRequest4)
  (SHORT symbolListType, BSTR symbol, DATE beginTime, DATE endTime, LONG* pRetValue) override;

  Session* GetSession() { return session_; }

 private:
  bool CheckReady(LONG* pRetValue) const;

  LONG started_ = 0;
  Session* session_ = nullptr;
};

template <>
TypeInfoHolder& DispatchImpl<IFeed>::Holder();

}  // namespace qvcom

#endif  // QUORVEL_FEED_FEED_H
