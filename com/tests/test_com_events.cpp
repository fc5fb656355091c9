// The event proxy: every Fire_* function reaches each advised sink through
// IDispatch::Invoke with its DISPID, flags, locale, IID_NULL and arguments
// of exactly their types; the connection point's sink list (advise,
// unadvise, slot reuse) and sinks that fail or change their copies.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <vector>

#include "ComTestSupport.h"
#include "Feed.h"

namespace qvcomtest {
namespace {

// One Invoke as the sink saw it; arguments in declaration order.
struct Call {
  DISPID id;
  bool iidNull;
  LCID lcid;
  WORD flags;
  UINT named;
  bool hasResult;
  bool hasException;
  bool hasArgError;
  // Owned copies, cleared by the sink's destructor. A VARIANT member copy is shallow, so a Call is
  // moved into the list, not duplicated.
  std::vector<VARIANT> args;
};

// Records the Invoke calls it gets and lets a test script its reaction through answer and onEvent.
// It belongs to the fixture, so the reference count never deletes it; the count starts at 1, and a
// return to 1 shows that all references taken on it were given back.
class RecordingSink : public IDispatch {
 public:
  ~RecordingSink() {
    for (Call& c : calls) {
      for (VARIANT& v : c.args) VariantClear(&v);
    }
  }
  STDMETHOD(QueryInterface)(REFIID iid, void** out) override {
    // With answersEventIid off, the sink admits to IDispatch but not to the event interface, which
    // makes it a plain dispatch client.
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch) ||
        (answersEventIid && IsEqualIID(iid, IID_IFeedEvents))) {
      *out = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return static_cast<ULONG>(++refs); }
  STDMETHOD_(ULONG, Release)() override { return static_cast<ULONG>(--refs); }
  STDMETHOD(GetTypeInfoCount)(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  STDMETHOD(Invoke)
  (DISPID id, REFIID iid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
   EXCEPINFO* exception, UINT* argError) override {
    Call c{id,
           IsEqualIID(iid, IID_NULL),
           lcid,
           flags,
           params->cNamedArgs,
           result != nullptr,
           exception != nullptr,
           argError != nullptr,
           {}};
    // Invoke passes arguments last first, so the loop runs backwards: with three arguments it
    // reads rgvarg[2], [1], [0], and args[0] is the first declared one. Testing before the
    // decrement keeps the unsigned index right for zero arguments too.
    for (UINT i = params->cArgs; i-- > 0;) {
      VARIANT copy;
      VariantInit(&copy);
      // Strings and arrays are copied in depth, because the caller's arguments are only valid
      // during the call.
      VariantCopy(&copy, &params->rgvarg[i]);
      c.args.push_back(copy);
    }
    calls.push_back(std::move(c));
    order->push_back(this);
    // Runs after the recording, so whatever the handler does to the arguments does not show in
    // this sink's own record.
    if (onEvent) onEvent(params);
    return answer;
  }

  std::atomic<long> refs{1};
  bool answersEventIid = true;
  HRESULT answer = S_OK;
  std::vector<Call> calls;
  // Points at the sink's own list unless a test aims several sinks at one shared list to see the
  // sequence across them.
  std::vector<RecordingSink*>* order = &ownOrder;
  std::vector<RecordingSink*> ownOrder;
  std::function<void(DISPPARAMS*)> onEvent;
};

class Events : public ::testing::Test {
 protected:
  void SetUp() override {
    IFeed* feed = nullptr;
    ASSERT_EQ(
        qvcom::CreateComInstance<qvcom::CFeed>(nullptr, IID_IFeed, reinterpret_cast<void**>(&feed)),
        S_OK);
    feedItf_ = feed;
    // The same object as feedItf_, seen as its class so that tests can call the Fire functions. It
    // holds no reference of its own and is valid until feedItf_ is released.
    feed_ = static_cast<qvcom::CFeed*>(feed);
    IConnectionPointContainer* container = nullptr;
    ASSERT_EQ(
        feed->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container)),
        S_OK);
    ASSERT_EQ(container->FindConnectionPoint(IID_IFeedEvents, &point_), S_OK);
    container->Release();
  }
  void TearDown() override {
    SafeRelease(point_);
    SafeRelease(feedItf_);
  }

  // Sinks live as long as the fixture, past the feed's release in TearDown.
  RecordingSink& NewSink() {
    // A deque does not move its elements when it grows at the end, so references returned earlier,
    // and the addresses held by the connection point, stay valid.
    sinks_.emplace_back();
    return sinks_.back();
  }

  DWORD Advise(RecordingSink& sink) {
    DWORD cookie = 0;
    // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_EQ(point_->Advise(&sink, &cookie), S_OK);
    return cookie;
  }

  // Declared first, so COM is initialized before the other members are set up and uninitialized
  // after the sinks have cleared their recorded variants.
  ComScope com_;
  std::deque<RecordingSink> sinks_;
  IFeed* feedItf_ = nullptr;
  qvcom::CFeed* feed_ = nullptr;
  IConnectionPoint* point_ = nullptr;
};

// A one-dimensional array of BSTR lines.
VARIANT Lines(std::initializer_list<const wchar_t*> lines) {
  VARIANT v;
  VariantInit(&v);
  SAFEARRAY* array = SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(lines.size()));
  LONG i = 0;
  for (const wchar_t* line : lines) {
    BSTR b = SysAllocString(line);
    // The array stores its own copy of the string, so the local one is freed right after.
    SafeArrayPutElement(array, &i, b);
    SysFreeString(b);
    ++i;
  }
  V_VT(&v) = VT_ARRAY | VT_BSTR;
  V_ARRAY(&v) = array;
  return v;
}

std::wstring LineAt(const VARIANT& v, LONG i) {
  // SafeArrayGetElement hands out a copy that the caller must free; the length is taken from the
  // BSTR itself, not from a terminator.
  BSTR b = nullptr;
  SafeArrayGetElement(V_ARRAY(&v), &i, &b);
  std::wstring s(b, SysStringLen(b));
  SysFreeString(b);
  return s;
}

TEST_F(Events, EveryFireFunctionReachesTheSinkWithItsExactShape) {
  RecordingSink& sink = NewSink();
  Advise(sink);
  BSTR symbol = SysAllocString(L"IBM");
  BSTR when = SysAllocString(L"20150116093000000000");
  VARIANT lines = Lines({L"a,b", L"c,d"});
  VARIANT empty;
  VariantInit(&empty);

  struct Expected {
    DISPID id;
    std::vector<VARTYPE> types;
  };
  const VARTYPE A = VT_ARRAY | VT_BSTR;
  // Row i describes the i-th Fire call below, which are made in DISPID order from 1 to 13. A new
  // event needs its row and its call at the same position. The row for 6 has VT_EMPTY because the
  // empty variant passed there must arrive as it is.
  const std::vector<Expected> expected = {
      {1, {VT_I2, VT_I2}},
      {2, {VT_I2, A}},
      {3, {VT_I4}},
      {4, {VT_I4, VT_I2, VT_BSTR, VT_I2, A}},
      {5, {VT_I4, VT_I2, VT_BSTR, VT_I2, A}},
      {6, {VT_I4, VT_I2, VT_BSTR, VT_EMPTY}},
      {7, {VT_I4, VT_I2, VT_I2, VT_BSTR, VT_I2, VT_I2, A}},
      {8, {VT_I4, VT_I2}},
      {9, {VT_I4, VT_I2, VT_I2, VT_BSTR, VT_I2, VT_I2}},
      {10, {VT_BSTR, VT_I4, A, VT_UI1, VT_R8, VT_I4, VT_BSTR}},
      {11, {VT_BSTR, VT_UI1, VT_UI1, VT_UI1, VT_R8, VT_R8, VT_I4, VT_I4, VT_BSTR}},
      {12, {VT_BSTR, A}},
      {13, {VT_I4, A}},
  };
  feed_->Fire_OnServerSessionStateChange(1, 3);
  feed_->Fire_OnLoginResponse(1, lines);
  feed_->Fire_OnRequestTimeout(-7);
  feed_->Fire_OnBarHistoryResponse(11, 1, symbol, 1, lines);
  feed_->Fire_OnTickHistoryResponse(12, 2, symbol, 3, lines);
  feed_->Fire_OnMarketMoversDbResponse(13, 1, symbol, empty);
  feed_->Fire_OnSnapshotDbResponse(14, 1, 2, symbol, 3, 4, lines);
  feed_->Fire_OnMarketMoversStreamResponse(15, 3);
  feed_->Fire_OnQuoteStreamResponse(16, 1, 1, symbol, 1, 2);
  feed_->Fire_OnStreamTrade(symbol, 1025, lines, 'N', 150.25, 300, when);
  feed_->Fire_OnStreamQuote(symbol, 2, 'N', 'Q', 150.0, 150.5, 100, 200, when);
  feed_->Fire_OnStreamMarketMovers(symbol, lines);
  feed_->Fire_OnSymbolListResponse(17, lines);

  // ASSERT, because the loop and the value checks below index sink.calls without looking at its
  // size.
  ASSERT_EQ(sink.calls.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const Call& c = sink.calls[i];
    SCOPED_TRACE(static_cast<int>(i));
    EXPECT_EQ(c.id, expected[i].id);
    EXPECT_TRUE(c.iidNull);
    EXPECT_EQ(c.lcid, static_cast<LCID>(LOCALE_USER_DEFAULT));
    EXPECT_EQ(c.flags, DISPATCH_METHOD);
    EXPECT_EQ(c.named, 0u);
    // The sink is offered a place for a result but none for exception details or for the index of
    // a bad argument.
    EXPECT_TRUE(c.hasResult);
    EXPECT_FALSE(c.hasException);
    EXPECT_FALSE(c.hasArgError);
    ASSERT_EQ(c.args.size(), expected[i].types.size());
    for (size_t a = 0; a < c.args.size(); ++a)
      EXPECT_EQ(V_VT(&c.args[a]), expected[i].types[a]) << a;
  }
  // Values, in declaration order.
  EXPECT_EQ(V_I2(&sink.calls[0].args[0]), 1);
  EXPECT_EQ(V_I2(&sink.calls[0].args[1]), 3);
  EXPECT_EQ(V_I4(&sink.calls[2].args[0]), -7);
  EXPECT_STREQ(V_BSTR(&sink.calls[3].args[2]), L"IBM");
  EXPECT_EQ(LineAt(sink.calls[3].args[4], 1), L"c,d");
  // Index 6 is DISPID 7, fired with 14, 1, 2, symbol, 3, 4. The neighbouring short values differ,
  // so two swapped arguments of the same type would show here although the type check passes.
  const Call& snapshot = sink.calls[6];
  EXPECT_EQ(V_I4(&snapshot.args[0]), 14);
  EXPECT_EQ(V_I2(&snapshot.args[2]), 2);
  EXPECT_EQ(V_I2(&snapshot.args[4]), 3);
  EXPECT_EQ(V_I2(&snapshot.args[5]), 4);
  const Call& trade = sink.calls[9];
  EXPECT_EQ(V_I4(&trade.args[1]), 1025);
  EXPECT_EQ(V_UI1(&trade.args[3]), 'N');
  EXPECT_DOUBLE_EQ(V_R8(&trade.args[4]), 150.25);
  EXPECT_EQ(V_I4(&trade.args[5]), 300);
  EXPECT_STREQ(V_BSTR(&trade.args[6]), L"20150116093000000000");
  const Call& quote = sink.calls[10];
  EXPECT_EQ(V_UI1(&quote.args[1]), 2);
  EXPECT_EQ(V_UI1(&quote.args[2]), 'N');
  EXPECT_EQ(V_UI1(&quote.args[3]), 'Q');
  EXPECT_DOUBLE_EQ(V_R8(&quote.args[5]), 150.5);
  EXPECT_EQ(V_I4(&quote.args[7]), 200);

  SysFreeString(symbol);
  SysFreeString(when);
  VariantClear(&lines);
}

TEST_F(Events, NoSinkMeansNothingIsCalledAndSuccess) {
  // First with no sink ever advised, then again below after one has come and gone, which leaves an
  // emptied slot.
  EXPECT_EQ(feed_->Fire_OnRequestTimeout(1), S_OK);
  RecordingSink& sink = NewSink();
  const DWORD cookie = Advise(sink);
  ASSERT_EQ(point_->Unadvise(cookie), S_OK);
  EXPECT_EQ(feed_->Fire_OnRequestTimeout(1), S_OK);
  EXPECT_TRUE(sink.calls.empty());
  EXPECT_EQ(sink.refs.load(), 1);  // the point let go of it
  // A cookie is spent once used: a second Unadvise with it finds no connection.
  EXPECT_EQ(point_->Unadvise(cookie), CONNECT_E_NOCONNECTION);
}

TEST_F(Events, SinksInSlotOrderFailingSinksAndSlotReuse) {
  std::vector<RecordingSink*> order;
  RecordingSink& a = NewSink();
  RecordingSink& b = NewSink();
  RecordingSink& c = NewSink();
  a.order = b.order = c.order = &order;
  const DWORD ca = Advise(a);
  const DWORD cb = Advise(b);
  EXPECT_NE(ca, cb);
  a.answer = E_FAIL;
  // The failure of a does not stop the round: b is still called, and its S_OK is what the caller
  // gets.
  EXPECT_EQ(feed_->Fire_OnRequestTimeout(1), S_OK);  // the last sink's answer
  EXPECT_EQ(order, (std::vector<RecordingSink*>{&a, &b}));
  b.answer = DISP_E_EXCEPTION;
  // Now the last sink fails, and its own code comes back unchanged.
  EXPECT_EQ(feed_->Fire_OnRequestTimeout(2), DISP_E_EXCEPTION);

  ASSERT_EQ(point_->Unadvise(ca), S_OK);
  order.clear();
  feed_->Fire_OnRequestTimeout(3);
  EXPECT_EQ(order, (std::vector<RecordingSink*>{&b}));
  // The new sink takes the freed first slot, ahead of b.
  EXPECT_EQ(Advise(c), ca);
  order.clear();
  feed_->Fire_OnRequestTimeout(4);
  EXPECT_EQ(order, (std::vector<RecordingSink*>{&c, &b}));

  IEnumConnections* e = nullptr;
  ASSERT_EQ(point_->EnumConnections(&e), S_OK);
  CONNECTDATA data[4];
  ULONG fetched = 0;
  // Four are asked for and two exist, so the enumerator fills two and answers S_FALSE.
  EXPECT_EQ(e->Next(4, data, &fetched), S_FALSE);
  EXPECT_EQ(fetched, 2u);
  // The enumerator's entries carry references that belong to the caller; without these releases
  // the counts checked at the end would stay above 1.
  for (ULONG i = 0; i < fetched; ++i) data[i].pUnk->Release();
  e->Release();

  // This cookie now stands for c; a was already let go when it was first unadvised.
  point_->Unadvise(ca);
  point_->Unadvise(cb);
  EXPECT_EQ(a.refs.load(), 1);
  EXPECT_EQ(b.refs.load(), 1);
  EXPECT_EQ(c.refs.load(), 1);
}

TEST_F(Events, EachSinkGetsItsOwnCopyOfAnArray) {
  RecordingSink& first = NewSink();
  RecordingSink& second = NewSink();
  // Advised first, so it changes its array before the second sink is called; a shared array would
  // carry the change on.
  first.onEvent = [](DISPPARAMS* params) {
    // Changes the array it was given (records, the last argument, is first).
    VARIANT* records = &params->rgvarg[0];
    LONG i = 0;
    BSTR changed = SysAllocString(L"changed");
    SafeArrayPutElement(V_ARRAY(records), &i, changed);
    SysFreeString(changed);
  };
  Advise(first);
  Advise(second);
  VARIANT lines = Lines({L"one", L"two"});
  feed_->Fire_OnSymbolListResponse(5, lines);
  ASSERT_EQ(second.calls.size(), 1u);
  // Neither the next sink nor the caller's own array sees the change, so the copy is made per sink
  // and not once per event.
  EXPECT_EQ(LineAt(second.calls[0].args[1], 0), L"one");
  EXPECT_EQ(LineAt(lines, 0), L"one");
  VariantClear(&lines);
}

TEST_F(Events, ASinkAdvisedInsideAnEventHearsTheNextOne) {
  RecordingSink& first = NewSink();
  RecordingSink& late = NewSink();
  DWORD lateCookie = 0;
  first.onEvent = [&](DISPPARAMS*) {
    // The cookie doubles as a guard: once it is set, the second event does not advise the sink
    // again.
    if (lateCookie == 0) point_->Advise(&late, &lateCookie);
  };
  Advise(first);
  feed_->Fire_OnRequestTimeout(1);
  EXPECT_NE(lateCookie, 0u);
  // The event under way does not reach a sink added during it. The argument 2 checked below
  // confirms that the single call recorded is the second event.
  EXPECT_TRUE(late.calls.empty());
  feed_->Fire_OnRequestTimeout(2);
  ASSERT_EQ(late.calls.size(), 1u);
  EXPECT_EQ(V_I4(&late.calls[0].args[0]), 2);
}

TEST_F(Events, ConnectionPointQueries) {
  IID iid = {};
  EXPECT_EQ(point_->GetConnectionInterface(&iid), S_OK);
  EXPECT_TRUE(IsEqualIID(iid, IID_IFeedEvents));
  IConnectionPointContainer* container = nullptr;
  ASSERT_EQ(point_->GetConnectionPointContainer(&container), S_OK);
  IConnectionPoint* other = reinterpret_cast<IConnectionPoint*>(1);
  EXPECT_EQ(container->FindConnectionPoint(IID_IDispatch, &other), CONNECT_E_NOCONNECTION);
  IEnumConnectionPoints* points = nullptr;
  ASSERT_EQ(container->EnumConnectionPoints(&points), S_OK);
  IConnectionPoint* found[2] = {};
  ULONG fetched = 0;
  // Two are asked for and the object has one connection point, hence S_FALSE with one fetched.
  EXPECT_EQ(points->Next(2, found, &fetched), S_FALSE);
  ASSERT_EQ(fetched, 1u);
  // The enumerator returns the same point that FindConnectionPoint gave, not a new object.
  EXPECT_EQ(found[0], point_);
  found[0]->Release();
  points->Release();
  container->Release();
  // The point answers for itself only.
  IUnknown* unknown = nullptr;
  ASSERT_EQ(point_->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
  // The point has an identity separate from the feed: its IUnknown is itself, and it refuses
  // IFeed. The way back to the feed is through GetConnectionPointContainer.
  EXPECT_EQ(unknown, static_cast<IUnknown*>(point_));
  unknown->Release();
  void* feed = reinterpret_cast<void*>(1);
  EXPECT_EQ(point_->QueryInterface(IID_IFeed, &feed), E_NOINTERFACE);

  // A sink with neither the event interface nor IDispatch cannot connect;
  // one with IDispatch alone can.
  struct Plain : IUnknown {
    STDMETHOD(QueryInterface)(REFIID iid, void** out) override {
      *out = IsEqualIID(iid, IID_IUnknown) ? this : nullptr;
      return *out != nullptr ? S_OK : E_NOINTERFACE;
    }
    // The object lives on the stack, so the counts are fixed numbers and nothing is ever deleted
    // through them.
    STDMETHOD_(ULONG, AddRef)() override { return 2; }
    STDMETHOD_(ULONG, Release)() override { return 1; }
  } plain;
  // Starts at a value other than zero so that the check below proves a refused Advise resets it.
  DWORD cookie = 7;
  EXPECT_EQ(point_->Advise(&plain, &cookie), CONNECT_E_CANNOTCONNECT);
  EXPECT_EQ(cookie, 0u);
  RecordingSink& dispatchOnly = NewSink();
  // Set before Advise, which queries the sink for the interfaces it has.
  dispatchOnly.answersEventIid = false;
  Advise(dispatchOnly);
  feed_->Fire_OnRequestTimeout(9);
  EXPECT_EQ(dispatchOnly.calls.size(), 1u);
}

}  // namespace
}  // namespace qvcomtest
