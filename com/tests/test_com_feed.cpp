// The Feed object through COM, as a C++ automation client sees it: creation
// by class identifier, the interface map and identity, aggregation, the
// module's lock count, the properties through the vtable and through
// IDispatch, dispatch errors, and the client API's lifetime.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ComTestSupport.h"
#include "QuorvelServerAPI.h"

namespace qvcomtest {
namespace {

// The tests share one registered server and at most one Feed in feed_. Members are destroyed in
// reverse order, server_ before com_, and TearDown runs before either, so feed_ is released while
// the module and COM are still there.
class FeedObject : public ::testing::Test {
 protected:
  // The registry is cleared first, so keys left by an aborted run can't make a test pass. A failed
  // assertion here makes gtest skip the test body, but TearDown still runs.
  void SetUp() override {
    RemoveAllRegistration();
    ASSERT_NE(server_.module, nullptr);
    ASSERT_EQ(server_.registerServer(), S_OK);
  }
  // Runs even when an ASSERT left the test body early. A test that releases feed_ itself relies on
  // SafeRelease leaving the pointer null, or the object would be released twice here.
  void TearDown() override {
    SafeRelease(feed_);
    RemoveAllRegistration();
  }

  // Returns a new Feed with one reference that the caller must release, or null after a recorded
  // failure. EXPECT is used because ASSERT can't stand in a function that returns a value.
  IFeed* Create() {
    IFeed* feed = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_Feed, nullptr, CLSCTX_INPROC_SERVER, IID_IFeed,
                               reinterpret_cast<void**>(&feed)),
              S_OK);
    return feed;
  }

  ComScope com_;
  ServerModule server_;
  // Holds a reference that TearDown gives back, or null when a test has no object in it.
  IFeed* feed_ = nullptr;
};

// Asks for IUnknown, the pointer by which COM compares objects: two interfaces belong to the same
// object when these pointers are equal. The answer carries a reference that the caller must
// release.
IUnknown* IdentityOf(IUnknown* p) {
  IUnknown* identity = nullptr;
  p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity));
  return identity;
}

// Checks from feed_ which interfaces the object admits to, and that a way leads back from them to
// a single identity.
TEST_F(FeedObject, InterfaceMapAndIdentity) {
  feed_ = Create();
  ASSERT_NE(feed_, nullptr);
  IUnknown* identity = IdentityOf(feed_);
  ASSERT_NE(identity, nullptr);
  const IID* answered[] = {&IID_IFeed, &IID_IDispatch, &IID_IConnectionPointContainer,
                           &IID_ISupportErrorInfo, &IID_IUnknown};
  for (const IID* iid : answered) {
    IUnknown* p = nullptr;
    ASSERT_EQ(feed_->QueryInterface(*iid, reinterpret_cast<void**>(&p)), S_OK);
    // The question goes through the interface just obtained, not through feed_, so an interface
    // with its own idea of IUnknown would show up here.
    IUnknown* again = IdentityOf(p);
    EXPECT_EQ(again, identity);
    SafeRelease(again);
    SafeRelease(p);
  }
  // The event interface is what a client implements and the connection point is a separate object,
  // so the Feed must not answer for either.
  const IID* refused[] = {&IID_IFeedEvents, &IID_IConnectionPoint, &IID_IClassFactory,
                          &IID_IPersist};
  for (const IID* iid : refused) {
    // Starting from a non-null value proves that the refusal itself cleared the pointer, as COM
    // requires.
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(feed_->QueryInterface(*iid, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
  }
  ISupportErrorInfo* errorInfo = nullptr;
  ASSERT_EQ(feed_->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&errorInfo)),
            S_OK);
  EXPECT_EQ(errorInfo->InterfaceSupportsErrorInfo(IID_IFeed), S_OK);
  // S_FALSE is a success code, so a test with SUCCEEDED would not tell it from S_OK. The exact
  // value is compared for that reason.
  EXPECT_EQ(errorInfo->InterfaceSupportsErrorInfo(IID_IDispatch), S_FALSE);
  SafeRelease(errorInfo);
  SafeRelease(identity);
}

// An outer object that aggregates a Feed and counts its own references.
class Outer : public IUnknown {
 public:
  // Answers IUnknown with itself and passes other requests to the inner object. No AddRef is made
  // for those here, because the interface the inner object hands out counts on this object by
  // itself.
  STDMETHOD(QueryInterface)(REFIID iid, void** out) override {
    if (IsEqualIID(iid, IID_IUnknown)) {
      *out = this;
      AddRef();
      return S_OK;
    }
    return inner != nullptr ? inner->QueryInterface(iid, out) : E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return static_cast<ULONG>(++refs); }
  // Reaching zero deletes nothing, since the test keeps this object on its stack. The count is
  // there to be read.
  STDMETHOD_(ULONG, Release)() override { return static_cast<ULONG>(--refs); }
  // Starts at 1 for the test's own hold, so a reading of 2 means that one interface is out.
  std::atomic<long> refs{1};
  // The inner object's own IUnknown, which does not delegate to the outer one. It holds the
  // reference that keeps the Feed alive and must be released by the test.
  IUnknown* inner = nullptr;
};

// Follows the outer count through the whole life of an aggregated Feed: 1 after creation, 2 with
// IFeed out, 3 while identity is held too, then back to 1.
TEST_F(FeedObject, AggregationDelegatesToTheOuterObject) {
  Outer outer;
  IFeed* refused = nullptr;
  // An aggregating caller has to ask for IUnknown first, as this is how it gets the inner object's
  // own counting interface. Asking for IFeed straight away is refused.
  EXPECT_EQ(CoCreateInstance(CLSID_Feed, &outer, CLSCTX_INPROC_SERVER, IID_IFeed,
                             reinterpret_cast<void**>(&refused)),
            CLASS_E_NOAGGREGATION);
  ASSERT_EQ(CoCreateInstance(CLSID_Feed, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown,
                             reinterpret_cast<void**>(&outer.inner)),
            S_OK);
  // Creation must leave the outer count alone. A reference kept by the inner object on its outer
  // one would form a cycle, and neither could go away.
  EXPECT_EQ(outer.refs.load(), 1);
  IFeed* feed = nullptr;
  ASSERT_EQ(outer.QueryInterface(IID_IFeed, reinterpret_cast<void**>(&feed)), S_OK);
  EXPECT_EQ(outer.refs.load(), 2);  // the inner interface counts on the outer object
  IUnknown* identity = nullptr;
  ASSERT_EQ(feed->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
  // Seen through IFeed, the aggregate has the outer object's identity, so a client can't tell that
  // there are two objects.
  EXPECT_EQ(identity, static_cast<IUnknown*>(&outer));
  identity->Release();
  LONG port = -1;
  EXPECT_EQ(feed->get_ServerPort(&port), S_OK);
  EXPECT_EQ(port, 0);
  feed->Release();
  EXPECT_EQ(outer.refs.load(), 1);
  // The Feed still exists through outer.inner although its IFeed is gone, so the module has to
  // stay loaded.
  EXPECT_EQ(server_.canUnloadNow(), S_FALSE);
  // This is the last reference to the inner object and ends it. The pointer is then cleared so
  // that the outer object does not forward a request to a destroyed one.
  outer.inner->Release();
  outer.inner = nullptr;
  EXPECT_EQ(server_.canUnloadNow(), S_OK);
}

// Takes the module's lock count up and down by its two sources, live objects and LockServer, and
// reads it after each change.
TEST_F(FeedObject, CanUnloadNowFollowsObjectsAndServerLocks) {
  EXPECT_EQ(server_.canUnloadNow(), S_OK);
  feed_ = Create();
  EXPECT_EQ(server_.canUnloadNow(), S_FALSE);
  IFeed* second = Create();
  // One of two objects goes. The answer must remain S_FALSE, which a plain flag in place of a
  // count would get wrong.
  SafeRelease(feed_);
  EXPECT_EQ(server_.canUnloadNow(), S_FALSE);
  SafeRelease(second);
  EXPECT_EQ(server_.canUnloadNow(), S_OK);

  // The factory is asked of the module directly, so the locks seen below come from this test's own
  // calls.
  IClassFactory* factory = nullptr;
  ASSERT_EQ(
      server_.getClassObject(CLSID_Feed, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
      S_OK);
  IClassFactory* again = nullptr;
  ASSERT_EQ(server_.getClassObject(CLSID_Feed, IID_IClassFactory, reinterpret_cast<void**>(&again)),
            S_OK);
  EXPECT_EQ(again, factory);  // created once, then cached
  SafeRelease(again);
  // The test still holds factory here, yet the module may unload: a reference to the factory does
  // not count as a lock. A client that needs the module kept has to call LockServer.
  EXPECT_EQ(server_.canUnloadNow(), S_OK);
  ASSERT_EQ(factory->LockServer(TRUE), S_OK);
  EXPECT_EQ(server_.canUnloadNow(), S_FALSE);
  ASSERT_EQ(factory->LockServer(FALSE), S_OK);
  EXPECT_EQ(server_.canUnloadNow(), S_OK);
  SafeRelease(factory);

  void* p = reinterpret_cast<void*>(1);
  // IID_IFeed is a valid identifier but names no class, so it stands in for an unknown one.
  EXPECT_EQ(server_.getClassObject(IID_IFeed, IID_IClassFactory, &p), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(p, nullptr);
}

// Makes a real BSTR, whose length is stored in front of the text; a plain wide string has no such
// prefix. The caller frees it.
BSTR Text(const wchar_t* s) { return SysAllocString(s); }

TEST_F(FeedObject, PropertiesThroughTheVtable) {
  feed_ = Create();
  ASSERT_NE(feed_, nullptr);
  // Starts at -1, so reading 0 proves that the getter wrote the value.
  LONG value = -1;
  ASSERT_EQ(feed_->get_ServerPort(&value), S_OK);
  EXPECT_EQ(value, 0);
  ASSERT_EQ(feed_->get_RequestTimeout(&value), S_OK);
  EXPECT_EQ(value, 30000);
  using Get = HRESULT (STDMETHODCALLTYPE IFeed::*)(BSTR*);
  using Put = HRESULT (STDMETHODCALLTYPE IFeed::*)(BSTR);
  // Getter and setter pairs as member pointers, so that the text properties go through the same
  // steps. A new text property needs just another row.
  const std::pair<Get, Put> texts[] = {
      {&IFeed::get_APIUserId, &IFeed::put_APIUserId},
      {&IFeed::get_PrimaryServerHostname, &IFeed::put_PrimaryServerHostname},
      {&IFeed::get_BackupServerHostname, &IFeed::put_BackupServerHostname},
  };
  for (const auto& t : texts) {
    BSTR out = nullptr;
    ASSERT_EQ((feed_->*t.first)(&out), S_OK);
    // SysStringLen gives 0 for a null BSTR as well, so null and an empty string both pass as the
    // initial value.
    EXPECT_EQ(SysStringLen(out), 0u);
    SysFreeString(out);
    // A text with a zero character inside keeps its whole length.
    BSTR in = SysAllocStringLen(L"host\0name", 9);
    ASSERT_EQ((feed_->*t.second)(in), S_OK);
    // The caller's string is freed before the value is read back, so the object must have made its
    // own copy.
    SysFreeString(in);
    ASSERT_EQ((feed_->*t.first)(&out), S_OK);
    // Four letters, the zero and four more letters make 9. A copy that stopped at the zero would
    // give 4.
    EXPECT_EQ(SysStringLen(out), 9u);
    // Both strings are built with an explicit length; from the bare pointers they would end at
    // "host" and the comparison would prove little.
    EXPECT_EQ(std::wstring(out, SysStringLen(out)), std::wstring(L"host\0name", 9));
    SysFreeString(out);
    ASSERT_EQ((feed_->*t.second)(nullptr), S_OK);  // null is the empty text
    ASSERT_EQ((feed_->*t.first)(&out), S_OK);
    EXPECT_EQ(SysStringLen(out), 0u);
    SysFreeString(out);
  }
  ASSERT_EQ(feed_->put_ServerPort(-5), S_OK);  // stored unchanged
  ASSERT_EQ(feed_->get_ServerPort(&value), S_OK);
  EXPECT_EQ(value, -5);
  ASSERT_EQ(feed_->put_RequestTimeout(1234), S_OK);
  ASSERT_EQ(feed_->get_RequestTimeout(&value), S_OK);
  EXPECT_EQ(value, 1234);
}

// Calls the request and session methods on a fresh object with no server set. The calls themselves
// succeed, and the refusal comes back in the last parameter.
TEST_F(FeedObject, EveryMethodAnswersNotConfiguredOrNotStarted) {
  feed_ = Create();
  ASSERT_NE(feed_, nullptr);
  BSTR ibm = Text(L"IBM");
  VARIANT empty;
  VariantInit(&empty);
  const DATE day = 42005.0;
  LONG r[13];
  // Preset to a value that is not expected, so a method that leaves its result unwritten is
  // noticed.
  for (LONG& v : r) v = -1;
  EXPECT_EQ(feed_->SendLoginRequest(ibm, ibm, &r[0]), S_OK);
  EXPECT_EQ(feed_->SendBarHistoryRequest(ibm, 1, 0, day, day, VARIANT_TRUE, &r[1]), S_OK);
  EXPECT_EQ(feed_->SendTickHistoryRequest(ibm, VARIANT_TRUE, VARIANT_TRUE, day, day, &r[2]), S_OK);
  EXPECT_EQ(feed_->SendMarketMoversDbRequest(ibm, &r[3]), S_OK);
  EXPECT_EQ(feed_->SendMarketMoversStreamRequest(ibm, 1, &r[4]), S_OK);
  EXPECT_EQ(feed_->SendSnapshotDbRequest(empty, empty, &r[5]), S_OK);
  EXPECT_EQ(feed_->SendQuoteStreamRequest(empty, 1, &r[6]), S_OK);
  EXPECT_EQ(feed_->StartServerSession(&r[7]), S_OK);
  EXPECT_EQ(feed_->StopServerSession(&r[8]), S_OK);
  EXPECT_EQ(feed_->SendQVSymbolListRequest(1, ibm, &r[9]), S_OK);
  EXPECT_EQ(feed_->SendQVSymbolListRequest2(1, ibm, day, day, &r[10]), S_OK);
  EXPECT_EQ(feed_->SendQVSymbolListRequest3(1, ibm, &r[11]), S_OK);
  EXPECT_EQ(feed_->SendQVSymbolListRequest4(1, ibm, day, day, &r[12]), S_OK);
  // The index is printed on failure and leads back to the call that filled that element.
  for (int i = 0; i < 13; ++i) EXPECT_EQ(r[i], 5023) << i;
  SysFreeString(ibm);
}

// Looks up one member name. On failure the id stays or is set to DISPID_UNKNOWN, and a caller that
// needs the reason passes hr. The cast is there because GetIDsOfNames takes non-const strings,
// though it reads them as input.
DISPID IdOf(IDispatch* d, const wchar_t* name, HRESULT* hr = nullptr) {
  DISPID id = DISPID_UNKNOWN;
  LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
  const HRESULT result = d->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
  if (hr != nullptr) *hr = result;
  return id;
}

TEST_F(FeedObject, PropertiesAndMethodsThroughIDispatchByName) {
  feed_ = Create();
  IDispatch* d = nullptr;
  ASSERT_EQ(feed_->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&d)), S_OK);
  UINT count = 0;
  EXPECT_EQ(d->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 1u);

  const DISPID port = IdOf(d, L"ServerPort");
  // The number is written out because clients may have it compiled in; renumbering the member
  // would break them.
  EXPECT_EQ(port, 4);
  EXPECT_EQ(IdOf(d, L"requesttimeout"), 14);  // names are matched without case

  VARIANT arg;
  VariantInit(&arg);
  V_VT(&arg) = VT_I4;
  V_I4(&arg) = 443;
  // Automation requires the new value of a property put to be passed as an argument named
  // DISPID_PROPERTYPUT. Without that name the call is refused.
  DISPID named = DISPID_PROPERTYPUT;
  // The fields are the arguments, their names, the argument count and the count of named ones. The
  // structure points at arg and does not copy it, so the text property further down can reuse it
  // after arg has changed.
  DISPPARAMS put = {&arg, &named, 1, 1};
  ASSERT_EQ(d->Invoke(port, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYPUT, &put, nullptr,
                      nullptr, nullptr),
            S_OK);
  VARIANT result;
  VariantInit(&result);
  DISPPARAMS none = {nullptr, nullptr, 0, 0};
  ASSERT_EQ(d->Invoke(port, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, &result,
                      nullptr, nullptr),
            S_OK);
  EXPECT_EQ(V_VT(&result), VT_I4);
  EXPECT_EQ(V_I4(&result), 443);
  // Reads through the vtable what was written through IDispatch, to show that both reach the same
  // stored value.
  LONG vtable = 0;
  feed_->get_ServerPort(&vtable);
  EXPECT_EQ(vtable, 443);

  // A text property, converted by the dispatch from a number.
  VariantInit(&arg);
  V_VT(&arg) = VT_BSTR;
  V_BSTR(&arg) = Text(L"primary.example");
  ASSERT_EQ(d->Invoke(IdOf(d, L"PrimaryServerHostname"), IID_NULL, LOCALE_USER_DEFAULT,
                      DISPATCH_PROPERTYPUT, &put, nullptr, nullptr, nullptr),
            S_OK);
  // Frees the BSTR that arg owns. The check below therefore depends on the object's own copy of
  // the host name.
  VariantClear(&arg);
  BSTR host = nullptr;
  feed_->get_PrimaryServerHostname(&host);
  EXPECT_STREQ(host, L"primary.example");
  SysFreeString(host);

  VariantInit(&result);
  ASSERT_EQ(d->Invoke(IdOf(d, L"StopServerSession"), IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD,
                      &none, &result, nullptr, nullptr),
            S_OK);
  // The method's LONG out parameter comes back as the call's return value, which is how a script
  // would see it.
  EXPECT_EQ(V_VT(&result), VT_I4);
  EXPECT_EQ(V_I4(&result), 5023);

  HRESULT hr = S_OK;
  IdOf(d, L"NoSuchMember", &hr);
  EXPECT_EQ(hr, DISP_E_UNKNOWNNAME);
  // The id belongs to no member, so this tests the lookup by number, where the call above tests
  // the lookup by name.
  EXPECT_EQ(d->Invoke(999, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &none, &result, nullptr,
                      nullptr),
            DISP_E_MEMBERNOTFOUND);
  // The interface argument of Invoke is reserved and must be IID_NULL; another value is an error
  // even with a valid id.
  EXPECT_EQ(d->Invoke(port, IID_IFeed, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none, &result,
                      nullptr, nullptr),
            DISP_E_UNKNOWNINTERFACE);
  SafeRelease(d);
}

// Separates the two ways of calling: IDispatch needs the registered type library at run time, the
// vtable does not.
TEST_F(FeedObject, LateBindingNeedsTheRegisteredTypeLibrary) {
  // The class stays registered; only the library goes.
  ASSERT_EQ(UnRegisterTypeLib(LIBID_QuorvelFeedLib, 1, 0, 1033, SYS_WIN64), S_OK);
  feed_ = Create();
  ASSERT_NE(feed_, nullptr);
  IDispatch* d = nullptr;
  ASSERT_EQ(feed_->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&d)), S_OK);
  HRESULT hr = S_OK;
  IdOf(d, L"ServerPort", &hr);
  EXPECT_TRUE(FAILED(hr));
  // The name is a valid one, so the error has to speak of the library. DISP_E_UNKNOWNNAME would
  // send a client looking for a spelling mistake.
  EXPECT_NE(hr, DISP_E_UNKNOWNNAME);
  ITypeInfo* info = reinterpret_cast<ITypeInfo*>(1);
  EXPECT_TRUE(FAILED(d->GetTypeInfo(0, LOCALE_USER_DEFAULT, &info)));
  EXPECT_EQ(info, nullptr);
  VARIANT result;
  VariantInit(&result);
  DISPPARAMS none = {nullptr, nullptr, 0, 0};
  // Knowing the id beforehand does not help, since Invoke needs the type information too.
  EXPECT_TRUE(FAILED(d->Invoke(4, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET, &none,
                               &result, nullptr, nullptr)));
  // The vtable still works.
  LONG port = -1;
  EXPECT_EQ(feed_->get_ServerPort(&port), S_OK);
  EXPECT_EQ(port, 0);

  // Registered again, the same object binds late: a failure is not kept.
  ASSERT_EQ(server_.registerServer(), S_OK);
  // Uses the same d whose lookup failed before. Had the object remembered the failure, a client
  // would need a new object after a repair of the registration.
  EXPECT_EQ(IdOf(d, L"ServerPort", &hr), 4);
  EXPECT_EQ(hr, S_OK);
  SafeRelease(d);
}

// Uses QVInitAPI as a probe: it returns false when the API is already up and true when this very
// call brought it up.
TEST_F(FeedObject, FirstObjectInitialisesTheClientApiAndTheLastShutsItDown) {
  feed_ = Create();
  IFeed* second = Create();
  EXPECT_FALSE(QVInitAPI());  // already initialised by the first object
  SafeRelease(feed_);
  EXPECT_FALSE(QVInitAPI());  // the second object's session keeps it
  SafeRelease(second);
  ASSERT_TRUE(QVInitAPI());  // shut down with the last object
  // Undoes the probe's own initialisation, so that the next object finds the API down, as the
  // first one did.
  ASSERT_TRUE(QVShutdownAPI());
  feed_ = Create();  // and initialised again by a new one
  EXPECT_FALSE(QVInitAPI());
}

// Objects created and released on two threads at once: whoever holds an
// object always finds the client API initialised (the first object's
// initialisation and the last one's shutdown are one step with their
// sessions).
TEST_F(FeedObject, ObjectsOnTwoThreadsAlwaysFindTheApiInitialised) {
  std::atomic<int> apiDown{0};
  std::atomic<int> created{0};
  // The body of both threads. It counts and makes no gtest assertion, and the totals are judged
  // after the join.
  auto churn = [&] {
    // COM is initialised per thread, so the fixture's scope does not cover this one.
    ComScope com;
    for (int i = 0; i < 40; ++i) {
      IFeed* feed = nullptr;
      if (CoCreateInstance(CLSID_Feed, nullptr, CLSCTX_INPROC_SERVER, IID_IFeed,
                           reinterpret_cast<void**>(&feed)) != S_OK) {
        // A failed creation is not lost: created then stays below 80 and the test fails at the
        // end.
        continue;
      }
      ++created;
      // True only when the API was not initialised; then undo that.
      if (QVInitAPI()) {
        ++apiDown;
        QVShutdownAPI();
      }
      // Releasing in each round lets the object count fall to zero again and again, so one
      // thread's shutdown meets the other's initialisation.
      feed->Release();
    }
  };
  std::thread a(churn);
  std::thread b(churn);
  a.join();
  b.join();
  // Two threads with 40 rounds make 80. Without this check, a run in which no object was created
  // would pass with apiDown at 0.
  EXPECT_EQ(created.load(), 80);
  EXPECT_EQ(apiDown.load(), 0);
  EXPECT_EQ(server_.canUnloadNow(), S_OK);
}

}  // namespace
}  // namespace qvcomtest
