// The Feed object's connection point for IFeedEvents and its fire
// functions: each event is one IDispatch::Invoke on every advised sink, on
// the calling thread.
#ifndef QUORVEL_FEED_CPROXY_IFEED_EVENTS_H
#define QUORVEL_FEED_CPROXY_IFEED_EVENTS_H

#include "ConnectionPoint.h"
#include "QuorvelFeedLib_h.h"

namespace qvcom {

// One event argument as the caller gives it; the fire function turns each
// into a VARIANT of exactly its type for every sink.
struct EventArg {
  // Says which union member holds the value. The factories below set the tag and the member
  // together, so going through them keeps the two in step.
  VARTYPE type;
  union {
    SHORT i2;
    LONG i4;
    BYTE ui1;
    DOUBLE r8;
    BSTR bstr;               // not owned: each sink gets its own copy
    const VARIANT* variant;  // not owned: each sink gets its own deep copy
  };
  static EventArg I2(SHORT v) {
    EventArg a;
    a.type = VT_I2;
    a.i2 = v;
    return a;
  }
  static EventArg I4(LONG v) {
    EventArg a;
    a.type = VT_I4;
    a.i4 = v;
    return a;
  }
  static EventArg UI1(BYTE v) {
    EventArg a;
    a.type = VT_UI1;
    a.ui1 = v;
    return a;
  }
  static EventArg R8(DOUBLE v) {
    EventArg a;
    a.type = VT_R8;
    a.r8 = v;
    return a;
  }
  // Stores only the pointer, so the string has to stay valid until Fire returns.
  static EventArg Bstr(BSTR v) {
    EventArg a;
    a.type = VT_BSTR;
    a.bstr = v;
    return a;
  }
  // VT_VARIANT marks an argument given by address. The VARIANT must outlive the fire call, which
  // holds for the methods below: they pass on their caller's reference and Fire finishes before
  // they return.
  static EventArg Variant(const VARIANT* v) {
    EventArg a;
    a.type = VT_VARIANT;
    a.variant = v;
    return a;
  }
};

// Fills `out` (initialised, empty) from one argument.
HRESULT MakeEventVariant(const EventArg& arg, VARIANT* out);

// T is the object that derives from this class; it supplies Lock and Unlock, and the sink array
// comes from the base, where Advise and Unadvise change it. Each public method packs its
// parameters into an array in the order of its signature and passes Fire the event's dispatch id
// and the array's length.
template <class T>
class CProxyIFeedEvents : public ConnectionPointImpl<T, &IID_IFeedEvents> {
 public:
  // The number given to Fire is the DISPID a sink receives in Invoke, so it must stay in step with
  // the event interface; the last number must equal the entries in args.
  HRESULT Fire_OnServerSessionStateChange(SHORT prevSessionState, SHORT newSessionState) {
    const EventArg args[] = {EventArg::I2(prevSessionState), EventArg::I2(newSessionState)};
    return Fire(1, args, 2);
  }
  HRESULT Fire_OnLoginResponse(SHORT loginStatus, const VARIANT& entitlements) {
    const EventArg args[] = {EventArg::I2(loginStatus), EventArg::Variant(&entitlements)};
    return Fire(2, args, 2);
  }
  HRESULT Fire_OnRequestTimeout(LONG originalRequestId) {
    const EventArg args[] = {EventArg::I4(originalRequestId)};
    return Fire(3, args, 1);
  }
  HRESULT Fire_OnBarHistoryResponse(LONG originalRequestId, SHORT barHistoryResponseCode,
                                    BSTR symbol, SHORT symbolStatusCode, const VARIANT& records) {
    const EventArg args[] = {EventArg::I4(originalRequestId), EventArg::I2(barHistoryResponseCode),
                             EventArg::Bstr(symbol), EventArg::I2(symbolStatusCode),
                             EventArg::Variant(&records)};
    return Fire(4, args, 5);
  }
  HRESULT Fire_OnTickHistoryResponse(LONG originalRequestId, SHORT tickHistoryResponseCode,
                                     BSTR symbol, SHORT symbolStatusCode, const VARIANT& records) {
    const EventArg args[] = {EventArg::I4(originalRequestId), EventArg::I2(tickHistoryResponseCode),
                             EventArg::Bstr(symbol), EventArg::I2(symbolStatusCode),
                             EventArg::Variant(&records)};
    return Fire(5, args, 5);
  }
  HRESULT Fire_OnMarketMoversDbResponse(LONG originalRequestId, SHORT marketMoversResponseCode,
                                        BSTR symbol, const VARIANT& records) {
    const EventArg args[] = {EventArg::I4(originalRequestId),
                             EventArg::I2(marketMoversResponseCode), EventArg::Bstr(symbol),
                             EventArg::Variant(&records)};
    return Fire(6, args, 4);
  }
  // The status code comes before the symbol here, the reverse of the bar and tick history events.
  // Sinks get arguments by position, so the order in args matters.
  HRESULT Fire_OnSnapshotDbResponse(LONG originalRequestId, SHORT snapshotDbResponseCode,
                                    SHORT symbolStatusCode, BSTR symbol, SHORT currentSymbol,
                                    SHORT totalSymbols, const VARIANT& records) {
    const EventArg args[] = {EventArg::I4(originalRequestId), EventArg::I2(snapshotDbResponseCode),
                             EventArg::I2(symbolStatusCode),  EventArg::Bstr(symbol),
                             EventArg::I2(currentSymbol),     EventArg::I2(totalSymbols),
                             EventArg::Variant(&records)};
    return Fire(7, args, 7);
  }
  HRESULT Fire_OnMarketMoversStreamResponse(LONG originalRequestId, SHORT streamResponseCode) {
    const EventArg args[] = {EventArg::I4(originalRequestId), EventArg::I2(streamResponseCode)};
    return Fire(8, args, 2);
  }
  HRESULT Fire_OnQuoteStreamResponse(LONG originalRequestId, SHORT streamResponseCode,
                                     SHORT symbolStatusCode, BSTR symbol, SHORT currentSymbol,
                                     SHORT totalSymbols) {
    const EventArg args[] = {EventArg::I4(originalRequestId), EventArg::I2(streamResponseCode),
                             EventArg::I2(symbolStatusCode),  EventArg::Bstr(symbol),
                             EventArg::I2(currentSymbol),     EventArg::I2(totalSymbols)};
    return Fire(9, args, 6);
  }
  HRESULT Fire_OnStreamTrade(BSTR symbol, LONG tradeFlags, const VARIANT& tradeConditions,
                             BYTE tradeExchange, DOUBLE tradePrice, LONG tradeSize,
                             BSTR tradeDatetime) {
    const EventArg args[] = {
        EventArg::Bstr(symbol),       EventArg::I4(tradeFlags), EventArg::Variant(&tradeConditions),
        EventArg::UI1(tradeExchange), EventArg::R8(tradePrice), EventArg::I4(tradeSize),
        EventArg::Bstr(tradeDatetime)};
    return Fire(10, args, 7);
  }
  HRESULT Fire_OnStreamQuote(BSTR symbol, BYTE quoteCondition, BYTE bidExchange, BYTE askExchange,
                             DOUBLE bidPrice, DOUBLE askPrice, LONG bidSize, LONG askSize,
                             BSTR quoteDatetime) {
    const EventArg args[] = {
        EventArg::Bstr(symbol),     EventArg::UI1(quoteCondition), EventArg::UI1(bidExchange),
        EventArg::UI1(askExchange), EventArg::R8(bidPrice),        EventArg::R8(askPrice),
        EventArg::I4(bidSize),      EventArg::I4(askSize),         EventArg::Bstr(quoteDatetime)};
    return Fire(11, args, 9);
  }
  HRESULT Fire_OnStreamMarketMovers(BSTR symbol, const VARIANT& records) {
    const EventArg args[] = {EventArg::Bstr(symbol), EventArg::Variant(&records)};
    return Fire(12, args, 2);
  }
  HRESULT Fire_OnSymbolListResponse(LONG originalRequestId, const VARIANT& symbols) {
    const EventArg args[] = {EventArg::I4(originalRequestId), EventArg::Variant(&symbols)};
    return Fire(13, args, 2);
  }

 private:
  // The widest event, OnStreamQuote, passes 9 arguments. Fire sizes its params array with this, so
  // an event with more arguments needs a higher value here.
  static constexpr UINT kMaxArgs = 9;

  // Calls every sink present when the walk starts, in slot order. The lock
  // is held only to read a slot: a sink may advise or unadvise from inside
  // the event, and the reference taken keeps an unadvised sink alive until
  // its call returns.
  HRESULT Fire(DISPID id, const EventArg* args, UINT count) {
    HRESULT result = S_OK;
    T* object = static_cast<T*>(this);
    object->Lock();
    // Read once, so a sink appended during the walk waits for the next event: with 3 slots at the
    // start, a new fourth is not visited. A sink that takes over an emptied slot still ahead of
    // the walk is called. The array never shrinks, so these positions stay valid.
    const size_t positions = this->sinks_.GetSize();
    object->Unlock();
    for (size_t position = 0; position < positions; ++position) {
      object->Lock();
      IUnknown* sink = this->sinks_.GetAt(position);
      // Must happen before Unlock: Unadvise empties the slot under the same lock and then drops
      // the array's reference, which could be the last one.
      if (sink != nullptr) sink->AddRef();
      object->Unlock();
      // Unadvise leaves null slots behind; they are passed over and do not touch result.
      if (sink == nullptr) continue;

      // Built afresh for every sink, so nothing one sink does to its arguments reaches the next.
      VARIANT params[kMaxArgs];
      // All count entries are initialised before any is filled, so the clearing loop below can run
      // over them even when a conversion stops halfway.
      for (UINT i = 0; i < count; ++i) VariantInit(&params[i]);
      HRESULT hr = S_OK;
      // Invoke takes the arguments last first.
      for (UINT i = 0; i < count && SUCCEEDED(hr); ++i)
        hr = MakeEventVariant(args[i], &params[count - 1 - i]);
      // When a conversion failed, this sink gets no call, but its arguments are still cleared and
      // its reference released, and the walk goes on.
      if (SUCCEEDED(hr)) {
        // All arguments are positional, with none named. For the login event, count is 2:
        // loginStatus sits in params[1] and the entitlements in params[0].
        DISPPARAMS dispParams = {params, nullptr, count, 0};
        VARIANT ret;
        VariantInit(&ret);
        // The cast relies on Advise, which stores the pointer it got by querying for the event
        // interface or IDispatch, not the raw sink it was handed. The lock is free during the
        // call.
        hr = static_cast<IDispatch*>(sink)->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT,
                                                   DISPATCH_METHOD, &dispParams, &ret, nullptr,
                                                   nullptr);
        // The events use no return value, but a sink may have put one there that owns memory.
        VariantClear(&ret);
      }
      // Each sink overwrites the result of the one before, so the caller learns only about the
      // last sink tried: a failure followed by S_OK gives S_OK. With no sinks it stays S_OK.
      result = hr;
      for (UINT i = 0; i < count; ++i) VariantClear(&params[i]);
      // Can be the last reference if the sink was unadvised during its call, so the sink's
      // destructor may run here, outside the lock.
      sink->Release();
    }
    return result;
  }
};

}  // namespace qvcom

#endif  // QUORVEL_FEED_CPROXY_IFEED_EVENTS_H
