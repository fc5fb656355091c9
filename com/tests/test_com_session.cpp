// The Feed object at work against the simulated server on loopback: the
// codes of every method on a new, a configured, a started and a connected
// object; the login and every answer and stream update turned into events
// with their exact lines; time-outs; releasing a Feed from inside its own
// event and another one while it streams; starting again after the server's
// disconnect notice.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ComTestSupport.h"
#include "Feed.h"
#include "QVSymbol.h"
#include "qvsim/HistoryService.h"
#include "qvsim/ListService.h"
#include "qvsim/LoginService.h"
#include "qvsim/MoversService.h"
#include "qvsim/QuoteService.h"
#include "qvsim/SimServer.h"
#include "qvsim/WireEncode.h"

namespace qvcomtest {
namespace {

using namespace std::chrono_literals;
using qvsim::Bytes;

// The upper limit of the waits in these tests. A wait ends as soon as its condition holds, so the
// full 30 seconds pass only when something fails to happen.
constexpr auto kWait = std::chrono::seconds(30);
// The sixteen bytes all differ, so a group or byte sent in the wrong order shows in the login
// test, which compares the value as the server received it.
const wchar_t kApiUserId[] = L"{00112233-4455-6677-8899-AABBCCDDEEFF}";

// One event as a sink received it: its DISPID and its arguments in
// declaration order, arrays read out as texts.
struct Event {
  DISPID id = 0;
  // One entry for each argument, including those whose value goes into none of the lists below, so
  // a test can check the exact signature of an event.
  std::vector<VARTYPE> types;
  // Only the integer types go here; a VT_R8 goes to reals. An index therefore counts integers, not
  // arguments: a bars event has the types I4, I2, BSTR, I2, array, and its numbers[2] is argument
  // 3.
  std::vector<long long> numbers;  // every numeric argument, in order
  std::vector<double> reals;
  std::vector<std::wstring> texts;  // every BSTR argument, in order
  std::vector<std::wstring> lines;  // the array argument, one entry per element
  bool hasArray = false;
  bool emptyVariant = false;  // an argument of VT_EMPTY
};

// Reads one array element as text. Elements other than BSTR and VT_I2 are read into a single BYTE,
// so an event with wider elements needs its own branch here, because SafeArrayGetElement writes a
// whole element to the address it gets.
std::wstring ElementText(SAFEARRAY* array, VARTYPE type, LONG i) {
  if (type == VT_BSTR) {
    // SafeArrayGetElement hands out a copy of the string, which belongs to this function and is
    // freed below. Taking the length from SysStringLen keeps zero characters inside the text.
    BSTR b = nullptr;
    SafeArrayGetElement(array, &i, &b);
    std::wstring text(b, SysStringLen(b));
    SysFreeString(b);
    return text;
  }
  if (type == VT_I2) {
    SHORT v = 0;
    SafeArrayGetElement(array, &i, &v);
    return std::to_wstring(v);
  }
  BYTE v = 0;
  SafeArrayGetElement(array, &i, &v);
  return std::to_wstring(v);
}

// Records every event; the record is in place before a waiter is woken.
class Sink : public IDispatch {
 public:
  // Answers for the event interface with the plain IDispatch pointer: the events arrive through
  // Invoke, so a sink needs no further methods.
  STDMETHOD(QueryInterface)(REFIID iid, void** out) override {
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch) ||
        IsEqualIID(iid, IID_IFeedEvents)) {
      *out = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The counts are fixed because the sink is a member of Client and lives as long as that object.
  // No Release may delete it, and a Feed must be unadvised before its Client goes.
  STDMETHOD_(ULONG, AddRef)() override { return 2; }
  STDMETHOD_(ULONG, Release)() override { return 1; }
  STDMETHOD(GetTypeInfoCount)(UINT* n) override {
    *n = 0;
    return S_OK;
  }
  STDMETHOD(GetTypeInfo)(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  // Turns the argument list into an Event, stores it, wakes the waiters and then runs the hook, on
  // whichever thread fires the event. The lock is what lets the test body read the record
  // meanwhile.
  STDMETHOD(Invoke)
  (DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override {
    Event e;
    e.id = id;
    // DISPPARAMS holds the arguments last to first, so counting down restores declaration order.
    // The index is unsigned and is tested before it is decremented: two arguments give i = 1 and
    // then 0, and none skip the loop.
    for (UINT i = params->cArgs; i-- > 0;) {
      const VARIANT& v = params->rgvarg[i];
      e.types.push_back(V_VT(&v));
      switch (V_VT(&v)) {
        case VT_I2:
          e.numbers.push_back(V_I2(&v));
          break;
        case VT_I4:
          e.numbers.push_back(V_I4(&v));
          break;
        case VT_UI1:
          e.numbers.push_back(V_UI1(&v));
          break;
        case VT_R8:
          e.reals.push_back(V_R8(&v));
          break;
        case VT_BSTR:
          e.texts.emplace_back(V_BSTR(&v), SysStringLen(V_BSTR(&v)));
          break;
        case VT_EMPTY:
          e.emptyVariant = true;
          break;
        default:
          // An array's type is VT_ARRAY combined with its element type: 0x2008 for texts, which
          // VT_TYPEMASK reduces to 8, VT_BSTR. A type that is neither listed above nor an array
          // leaves only its entry in types.
          if ((V_VT(&v) & VT_ARRAY) != 0) {
            e.hasArray = true;
            SAFEARRAY* a = V_ARRAY(&v);
            // With hi starting at -1 the loop below reads nothing if the upper bound is not
            // delivered, and an array without elements gives the same result.
            LONG lo = 0, hi = -1;
            SafeArrayGetLBound(a, 1, &lo);
            SafeArrayGetUBound(a, 1, &hi);
            EXPECT_EQ(lo, 0);
            for (LONG k = lo; k <= hi; ++k)
              e.lines.push_back(ElementText(a, static_cast<VARTYPE>(V_VT(&v) & VT_TYPEMASK), k));
          }
          break;
      }
    }
    // The hook is copied under the lock but called after it is given up. A hook may call back into
    // this sink, and the mutex is not recursive; the copy also keeps the running function alive if
    // SetHook replaces it meanwhile.
    std::function<void(const Event&)> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(e);
      hook = onEvent;
    }
    cv_.notify_all();
    // Waiters are woken before this call, so a successful WaitFor proves that the event was
    // recorded, not that the hook has finished. Tests whose hook releases objects therefore poll
    // for the final state as well.
    if (hook) hook(e);
    return S_OK;
  }

  // Returns copies in order of arrival, so a test can look at them without the lock while further
  // events come in.
  std::vector<Event> Of(DISPID id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Event> out;
    for (const Event& e : events_)
      if (e.id == id) out.push_back(e);
    return out;
  }
  // Waits for at least n events of this id, counted since the sink was made and not since the
  // call. To wait for a new one, count first and pass that count plus one, as Connect does. False
  // means that kWait ran out.
  bool WaitFor(DISPID id, size_t n) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kWait, [&] {
      size_t count = 0;
      for (const Event& e : events_) count += e.id == id ? 1 : 0;
      return count >= n;
    });
  }
  // Applies to events recorded from now on. Whatever the hook captures by reference must last as
  // long as events can still reach this sink.
  void SetHook(std::function<void(const Event&)> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    onEvent = std::move(hook);
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;
  std::function<void(const Event&)> onEvent;
};

// The scripts below pair each numeric request type with the next number as the answer's type: 3 is
// answered by 4, 5 by 6 and 12 by 13.
qvsim::Reply Answer(uint16_t type, Bytes body) {
  qvsim::Reply r;
  r.type = type;
  r.body = std::move(body);
  return r;
}

// The sink files events under the DISPID it receives, so these values have to equal those of the
// event interface. With a wrong value a test would wait for an event that never gets counted.
enum : DISPID {
  kStateChange = 1,
  kLogin = 2,
  kTimeout = 3,
  kBars = 4,
  kTicks = 5,
  kMoversDb = 6,
  kSnapshot = 7,
  kMoversStream = 8,
  kQuoteStream = 9,
  kTrade = 10,
  kQuote = 11,
  kStreamMovers = 12,
  kSymbolList = 13,
};

// Polls conditions that signal nothing when they change, such as the last session going away. The
// predicate is tested before the clock, so a change during the last sleep still counts as success.
bool WaitUntil(const std::function<bool()>& pred) {
  const auto end = std::chrono::steady_clock::now() + kWait;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    Sleep(5);
  }
  return true;
}

// Owns a BSTR for the length of one call: a temporary lives until the end of the full expression,
// so the text is valid throughout the method and freed right after it. Copying is deleted because
// two owners would free the string twice.
class BstrArg {
 public:
  explicit BstrArg(const wchar_t* text) : value_(SysAllocString(text)) {}
  ~BstrArg() { SysFreeString(value_); }
  BstrArg(const BstrArg&) = delete;
  BstrArg& operator=(const BstrArg&) = delete;
  operator BSTR() const { return value_; }

 private:
  BSTR value_;
};

// A one-dimensional array of VARIANTs holding texts, as scripts build it.
void ScriptTextArray(const std::vector<std::wstring>& texts, VARIANT* out) {
  // This overwrites the target without freeing it, so it must hold nothing yet. On return it owns
  // the array, and the caller releases the array and its texts with VariantClear.
  VariantInit(out);
  SAFEARRAY* a = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(texts.size()));
  for (LONG i = 0; i < static_cast<LONG>(texts.size()); ++i) {
    VARIANT e;
    VariantInit(&e);
    V_VT(&e) = VT_BSTR;
    V_BSTR(&e) = SysAllocString(texts[i].c_str());
    // The array takes a copy of the VARIANT together with its string, which is why the local
    // element is cleared afterwards; without that each text would leak.
    SafeArrayPutElement(a, &i, &e);
    VariantClear(&e);
  }
  V_VT(out) = VT_ARRAY | VT_VARIANT;
  V_ARRAY(out) = a;
}

// The elements are bare SHORTs, not VARIANTs as in the text array. That suits column numbers, and
// it also gives a test an array of the wrong element type to pass as symbols. The caller clears
// the result.
void ShortArray(const std::vector<SHORT>& values, VARIANT* out) {
  VariantInit(out);
  SAFEARRAY* a = SafeArrayCreateVector(VT_I2, 0, static_cast<ULONG>(values.size()));
  for (LONG i = 0; i < static_cast<LONG>(values.size()); ++i) {
    SHORT v = values[i];
    SafeArrayPutElement(a, &i, &v);
  }
  V_VT(out) = VT_ARRAY | VT_I2;
  V_ARRAY(out) = a;
}

// One Feed object with a recording sink.
struct Client {
  // Creates the Feed directly, without the registry, and attaches the sink before anything is
  // configured, so not even the first state change can be missed. The connection point keeps its
  // own reference, so the container can go at once.
  Client() {
    EXPECT_EQ(
        qvcom::CreateComInstance<qvcom::CFeed>(nullptr, IID_IFeed, reinterpret_cast<void**>(&feed)),
        S_OK);
    IConnectionPointContainer* container = nullptr;
    feed->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&container));
    container->FindConnectionPoint(IID_IFeedEvents, &point);
    container->Release();
    point->Advise(&sink, &cookie);
  }
  // A hook may already have released the feed or the connection point and set the member to null,
  // hence the checks. The sink is detached before the session is stopped, and as a member it still
  // exists while this body runs. Stopping a Feed that was not started only yields a code, which is
  // ignored.
  ~Client() {
    if (point != nullptr) {
      if (feed != nullptr) point->Unadvise(cookie);
      point->Release();
    }
    if (feed != nullptr) {
      LONG r = 0;
      feed->StopServerSession(&r);
      feed->Release();
    }
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Primary and backup both name the loopback server, so either choice ends at the same place.
  // These values have to be set before Start, which otherwise answers 5023.
  void Configure(uint16_t port) {
    feed->put_APIUserId(BstrArg(kApiUserId));
    feed->put_PrimaryServerHostname(BstrArg(L"127.0.0.1"));
    feed->put_BackupServerHostname(BstrArg(L"127.0.0.1"));
    feed->put_ServerPort(port);
  }
  // The result starts at -1, which is none of the expected codes, so a method that left it
  // untouched would be noticed. An accepted start gives 1; the connection itself is reported later
  // by an event.
  LONG Start() {
    LONG r = -1;
    feed->StartServerSession(&r);
    return r;
  }
  // Waits for one state event more than there were before the start, so an event from an earlier
  // session cannot pass for this one. The last number of that event is 3 when connected, as in {1,
  // 3}; after a disconnect notice it is 2.
  bool Connect(uint16_t port) {
    Configure(port);
    const size_t before = sink.Of(kStateChange).size();
    if (Start() != 1) return false;
    return sink.WaitFor(kStateChange, before + 1) &&
           sink.Of(kStateChange).back().numbers.back() == 3;
  }
  // True once the request has a positive id and a login event has arrived; the result inside the
  // event is left to the test. It waits for the first login event, so a second call on the same
  // Client would not wait for its own answer.
  bool Login() {
    LONG id = 0;
    feed->SendLoginRequest(BstrArg(L"user"), BstrArg(L"secret"), &id);
    return id > 0 && sink.WaitFor(kLogin, 1);
  }

  // Null once a hook has taken over the release. Code that releases the object early must clear
  // this, or the destructor would release it again.
  IFeed* feed = nullptr;
  IConnectionPoint* point = nullptr;
  DWORD cookie = 0;
  // Its address is handed to Advise, so it must not move while the Feed knows it; that is another
  // reason why Client cannot be copied.
  Sink sink;
};

class FeedAtWork : public ::testing::Test {
 protected:
  // The services hold on to the server, so the server is declared before them and outlives them.
  // The password is the one Client::Login sends.
  FeedAtWork() : login_(server_), history_(server_), quotes_(server_) {
    login_.SetPassword(u"secret");
  }
  // Stops the server while the fixture's services still exist. The Clients are locals of the test
  // body and are gone by now, so each Feed has ended its session against a running server.
  ~FeedAtWork() override { server_.Stop(); }

  // Declared first, so it is set up before the server and the services and torn down after them.
  ComScope com_;
  qvsim::Server server_;
  qvsim::LoginService login_;
  qvsim::HistoryService history_;
  qvsim::QuoteService quotes_;
};

// A DATE of a calendar time.
DATE DateOf(WORD y, WORD mo, WORD d, WORD h, WORD mi, WORD s) {
  // A DATE counts days from 30 December 1899, with the time of day as the fraction: 1.0 is 31
  // December 1899 and 9:30 adds about 0.396. A calendar time that cannot be converted leaves the
  // result at 0.
  SYSTEMTIME st{};
  st.wYear = y;
  st.wMonth = mo;
  st.wDay = d;
  st.wHour = h;
  st.wMinute = mi;
  st.wSecond = s;
  DATE date = 0;
  SystemTimeToVariantTime(&st, &date);
  return date;
}

// Every request method, called with good arguments.
struct MethodCase {
  const char* name;
  std::function<void(IFeed*, LONG*)> call;
};

// The arguments are valid throughout, so the code that comes back depends only on the state of the
// Feed. The list's order is also the order of the request ids. The dates are captured by value
// because the calls run after this function has returned.
std::vector<MethodCase> RequestMethods() {
  const DATE a = DateOf(2026, 3, 2, 9, 30, 0), b = DateOf(2026, 3, 3, 16, 0, 0);
  return {
      {"login",
       [](IFeed* f, LONG* r) { f->SendLoginRequest(BstrArg(L"user"), BstrArg(L"secret"), r); }},
      {"bars",
       [=](IFeed* f, LONG* r) {
         f->SendBarHistoryRequest(BstrArg(L"IBM"), 1, 5, a, b, VARIANT_TRUE, r);
       }},
      {"ticks",
       [=](IFeed* f, LONG* r) {
         f->SendTickHistoryRequest(BstrArg(L"IBM"), VARIANT_TRUE, VARIANT_TRUE, a, b, r);
       }},
      {"snapshot",
       [](IFeed* f, LONG* r) {
         VARIANT s, c;
         ScriptTextArray({L"IBM"}, &s);
         ShortArray({1, 2}, &c);
         f->SendSnapshotDbRequest(s, c, r);
         VariantClear(&s);
         VariantClear(&c);
       }},
      {"movers", [](IFeed* f, LONG* r) { f->SendMarketMoversDbRequest(BstrArg(L"TOPGAIN"), r); }},
      {"movers stream",
       [](IFeed* f, LONG* r) { f->SendMarketMoversStreamRequest(BstrArg(L"TOPGAIN"), 1, r); }},
      {"list", [](IFeed* f, LONG* r) { f->SendQVSymbolListRequest(2, BstrArg(L"IBM"), r); }},
      {"list with times",
       [=](IFeed* f, LONG* r) { f->SendQVSymbolListRequest2(2, BstrArg(L"IBM"), a, b, r); }},
      {"list of a symbol",
       [](IFeed* f, LONG* r) { f->SendQVSymbolListRequest3(2, BstrArg(L"IBM"), r); }},
      {"list of a symbol with times",
       [=](IFeed* f, LONG* r) { f->SendQVSymbolListRequest4(2, BstrArg(L"IBM"), a, b, r); }},
      {"quotes",
       [](IFeed* f, LONG* r) {
         VARIANT s;
         ScriptTextArray({L"IBM"}, &s);
         f->SendQuoteStreamRequest(s, 1, r);
         VariantClear(&s);
       }},
  };
}

TEST_F(FeedAtWork, EveryMethodAnswersItsCodeInEachState) {
  Client c;
  LONG r = -1;
  // New: nothing configured.
  for (const MethodCase& m : RequestMethods()) {
    // Reset before each call; otherwise a method that wrote nothing would pass with the code of
    // the one before it.
    r = -1;
    m.call(c.feed, &r);
    EXPECT_EQ(r, 5023) << m.name;
  }
  c.feed->StopServerSession(&r);
  EXPECT_EQ(r, 5023);
  EXPECT_EQ(c.Start(), 5023);
  // Configured, not started: not connected.
  c.Configure(server_.Port());
  for (const MethodCase& m : RequestMethods()) {
    r = -1;
    m.call(c.feed, &r);
    EXPECT_EQ(r, 2250) << m.name;
  }
  // A port that no 16-bit port is.
  c.feed->put_ServerPort(70000);
  EXPECT_EQ(c.Start(), 87);
  c.feed->put_ServerPort(-1);
  EXPECT_EQ(c.Start(), 87);
  c.feed->put_ServerPort(server_.Port());
  // Started and connected.
  ASSERT_TRUE(c.Connect(server_.Port()));
  // A second start is refused with its own code and leaves the running session as it was: the
  // requests below still go out.
  EXPECT_EQ(c.Start(), 1247);
  std::vector<LONG> ids;
  for (const MethodCase& m : RequestMethods()) {
    r = -1;
    m.call(c.feed, &r);
    EXPECT_GT(r, 0) << m.name;
    ids.push_back(r);
  }
  // All methods draw from one counter, so the eleven calls get consecutive ids whatever their
  // kind. A positive id says that a request was accepted, not that it was answered.
  for (size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(ids[i], ids[i - 1] + 1);
  // The request time-out is an unsigned count of milliseconds: a negative
  // value is a long time-out, never a bad argument.
  c.feed->put_RequestTimeout(-5);
  // Read as unsigned, -5 is 4294967291 ms, about 49.7 days. The ids continue from the first round,
  // because ids.back() moves on with each call.
  for (const MethodCase& m : RequestMethods()) {
    r = -1;
    m.call(c.feed, &r);
    EXPECT_EQ(r, ids.back() + 1) << m.name;
    ids.push_back(r);
  }
  c.feed->put_RequestTimeout(30000);
  // Dates the system cannot convert, arrays of the wrong shape.
  c.feed->SendBarHistoryRequest(BstrArg(L"IBM"), 1, 5, -700000.0, 1.0, VARIANT_TRUE, &r);
  EXPECT_EQ(r, 87);
  // A DATE reaches from -657434 (1 January 100) to 2958465 (31 December 9999). Here the end is too
  // late, where the begin above was too early; the other date is valid in both calls, so one bad
  // end is enough to refuse the request.
  c.feed->SendTickHistoryRequest(BstrArg(L"IBM"), VARIANT_TRUE, VARIANT_TRUE, 1.0, 3000000.0, &r);
  EXPECT_EQ(r, 87);
  c.feed->SendQVSymbolListRequest2(2, BstrArg(L"IBM"), -700000.0, 1.0, &r);
  EXPECT_EQ(r, 87);
  c.feed->SendQVSymbolListRequest4(2, BstrArg(L"IBM"), 1.0, 3000000.0, &r);
  EXPECT_EQ(r, 87);
  // A bare text instead of an array, which both methods that take symbols refuse. The columns
  // passed along with it are good, so the code can only come from the symbols.
  VARIANT single;
  VariantInit(&single);
  V_VT(&single) = VT_BSTR;
  V_BSTR(&single) = SysAllocString(L"IBM");
  VARIANT columns;
  ShortArray({1}, &columns);
  c.feed->SendSnapshotDbRequest(single, columns, &r);
  EXPECT_EQ(r, 87);
  c.feed->SendQuoteStreamRequest(single, 1, &r);
  EXPECT_EQ(r, 87);
  VARIANT numbers;
  ShortArray({1, 2}, &numbers);
  c.feed->SendQuoteStreamRequest(numbers, 1, &r);  // shorts where texts belong
  EXPECT_EQ(r, 87);
  VariantClear(&single);
  VariantClear(&columns);
  VariantClear(&numbers);
  c.feed->StopServerSession(&r);
  EXPECT_EQ(r, 0);
  // After a stop the object answers like one never started, although its configuration is still in
  // place.
  c.feed->StopServerSession(&r);
  EXPECT_EQ(r, 5023);
}

TEST_F(FeedAtWork, LoginSendsTheTextsAndReportsEntitlements) {
  qvsim::LoginAnswer answer;
  // Element 11 gets 2 to show that only the value 1 is reported as true, which is -1 in the event;
  // 2 comes out as 0. Element 254 is the last of the 255, so a table cut short would be noticed.
  answer.entitlements[10] = 1;
  answer.entitlements[11] = 2;
  answer.entitlements[254] = 1;
  login_.SetAnswer(answer);
  Client c;
  c.feed->put_RequestTimeout(1000);  // the login keeps its own 30,000 ms
  ASSERT_TRUE(c.Connect(server_.Port()));
  const std::vector<Event> states = c.sink.Of(kStateChange);
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].types, (std::vector<VARTYPE>{VT_I2, VT_I2}));
  EXPECT_EQ(states[0].numbers, (std::vector<long long>{1, 3}));
  ASSERT_TRUE(c.Login());
  const std::vector<qvsim::LoginRequest> requests = login_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].userName, u"user");
  EXPECT_TRUE(requests[0].passwordMatches);
  // This is the memory layout of a GUID: the first three groups are stored low byte first, so
  // 00112233 becomes 33 22 11 00 and 4455 becomes 55 44, while the last eight bytes stay in the
  // order written.
  const Bytes apiUserId = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                           0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  EXPECT_EQ(requests[0].apiUserId, apiUserId);
  EXPECT_EQ(requests[0].timeZoneName, "America/New_York");
  const Event e = c.sink.Of(kLogin)[0];
  EXPECT_EQ(e.numbers[0], 1);
  ASSERT_EQ(e.lines.size(), 255u);
  for (size_t i = 0; i < 255; ++i) EXPECT_EQ(e.lines[i], (i == 10 || i == 254) ? L"-1" : L"0") << i;
}

TEST_F(FeedAtWork, BarAndTickAnswersBecomeLines) {
  // The script takes the place of the service's own answer to request type 3. It echoes the
  // request id and the symbol, so the event can be compared with the id the caller was given.
  history_.SetScript(3, [](const qvsim::HistoryRequest& r) {
    qvsim::HistoryHead head;
    head.requestId = r.requestId;
    head.symbol = r.symbol;
    head.symbolStatus = 1;
    std::vector<qvsim::WireBar> bars(2);
    // A wire price is a mantissa and a code, and codes 0 to 9 are the number of decimals: {12345,
    // 2} is 123.45. Trailing zeros stay in the text, so {12400, 2} gives 124.00 and {1230, 1}
    // gives 123.0.
    bars[0].open = {12345, 2};
    bars[0].high = {12400, 2};
    bars[0].low = {1230, 1};
    bars[0].close = {123456, 3};
    bars[0].volume = 1000;
    bars[0].time = qvsim::EpochMicrosFromDate(2026, 3, 2, 9, 30, 0, 250);
    // The second bar covers the limits: no decimals, code 20 for a negative number without
    // decimals ({8, 20} is -8), nine decimals ({5, 9} is 0.000000005), and the largest 64-bit
    // volume, which would print as -1 if it were treated as signed.
    bars[1].open = {7, 0};
    bars[1].high = {8, 20};
    bars[1].low = {0, 0};
    bars[1].close = {5, 9};
    bars[1].volume = 18446744073709551615ull;
    bars[1].time = qvsim::EpochMicrosFromDate(2026, 3, 2, 9, 31, 0);
    head.recordCount = 2;
    return std::vector<qvsim::Reply>{Answer(4, qvsim::BarHistoryBody(head, bars))};
  });
  history_.SetScript(5, [](const qvsim::HistoryRequest& r) {
    qvsim::HistoryHead head;
    head.requestId = r.requestId;
    head.symbol = r.symbol;
    head.symbolStatus = 1;
    std::vector<qvsim::WireTick> ticks(2);
    // The kind decides the layout of the line. Kind 1 writes price, size, exchange and conditions;
    // kind 2 writes bid and ask prices, both sizes, both exchanges and the quote condition.
    ticks[0].kind = 1;
    ticks[0].time = qvsim::EpochMicrosFromDate(2026, 3, 2, 9, 30, 1, 5);
    ticks[0].last = {10125, 2};
    ticks[0].lastSize = 300;
    ticks[0].lastExchange = 'N';
    // The four conditions are written from the lowest byte up, so this value ends the line with
    // 1,2,3,4.
    ticks[0].conditions = 0x04030201;
    ticks[1].kind = 2;
    ticks[1].time = qvsim::EpochMicrosFromDate(2026, 3, 2, 9, 30, 2);
    ticks[1].bid = {1010, 1};
    ticks[1].ask = {10150, 2};
    ticks[1].bidSize = 5;
    ticks[1].askSize = 7;
    ticks[1].bidExchange = 'Q';
    ticks[1].askExchange = 'P';
    ticks[1].quoteCondition = 9;
    head.recordCount = 2;
    return std::vector<qvsim::Reply>{Answer(6, qvsim::TickHistoryBody(head, ticks, true))};
  });
  Client c;
  ASSERT_TRUE(c.Connect(server_.Port()));
  ASSERT_TRUE(c.Login());
  LONG id = 0;
  // 1 (not -1) is false; the milliseconds of the begin date are dropped.
  const DATE begin = DateOf(2026, 3, 2, 9, 30, 15) + 0.4 / 86400.0;
  // A DATE counts in days of 86400 seconds, so the begin passed here lies 0.4 seconds after
  // 9:30:15, and the request has to carry 9:30:15 exactly. 261 is 256 + 5, hence the 5 minutes
  // expected below.
  c.feed->SendBarHistoryRequest(BstrArg(L"$SPX"), 2, 261, begin, DateOf(2026, 3, 3, 16, 0, 0), 1,
                                &id);
  ASSERT_GT(id, 0);
  ASSERT_TRUE(c.sink.WaitFor(kBars, 1));
  const std::vector<qvsim::HistoryRequest> asked = history_.Requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].barType, 2);
  EXPECT_EQ(asked[0].minutes, 5);  // the low 8 bits of 261
  EXPECT_EQ(asked[0].extendedHours, 0);
  EXPECT_EQ(asked[0].beginTime, qvsim::EpochMicrosFromDate(2026, 3, 2, 9, 30, 15));
  EXPECT_EQ(asked[0].endTime, qvsim::EpochMicrosFromDate(2026, 3, 3, 16, 0, 0));
  // The leading $ is not part of the name on the wire; it becomes the type letter I. Without an
  // exchange or country in the text, these go out as a blank and U.
  EXPECT_EQ(asked[0].symbol, qvsim::MakeWireSymbol("SPX", 'I', ' ', 'U'));
  Event bars = c.sink.Of(kBars)[0];
  EXPECT_EQ(bars.types, (std::vector<VARTYPE>{VT_I4, VT_I2, VT_BSTR, VT_I2,
                                              static_cast<VARTYPE>(VT_ARRAY | VT_BSTR)}));
  EXPECT_EQ(bars.numbers, (std::vector<long long>{id, 1, 1}));
  EXPECT_EQ(bars.texts, (std::vector<std::wstring>{L"$SPX"}));
  EXPECT_EQ(bars.lines,
            (std::vector<std::wstring>{L"20260302093000000250,123.45,124.00,123.0,123.456,1000",
                                       L"20260302093100000000,7,-8,0,0.000000005,"
                                       L"18446744073709551615"}));

  // Only -1 counts as true, so -2 switches the quotes off in the request. The scripted answer
  // holds a quote all the same and it still becomes a line: the Feed passes on what it receives
  // without filtering it by the request.
  c.feed->SendTickHistoryRequest(BstrArg(L"IBM"), VARIANT_TRUE, -2, begin, begin, &id);
  ASSERT_TRUE(c.sink.WaitFor(kTicks, 1));
  EXPECT_EQ(history_.Requests().back().includeTrades, 1);
  EXPECT_EQ(history_.Requests().back().includeQuotes, 0);
  Event ticks = c.sink.Of(kTicks)[0];
  EXPECT_EQ(ticks.numbers, (std::vector<long long>{id, 1, 1}));
  EXPECT_EQ(ticks.texts, (std::vector<std::wstring>{L"IBM"}));
  EXPECT_EQ(ticks.lines,
            (std::vector<std::wstring>{L"20260302093001000005,1,101.25,300,N,1,2,3,4",
                                       L"20260302093002000000,2,101.0,101.50,5,7,Q,P,9"}));
}

TEST_F(FeedAtWork, AnAnswerWithoutRecordsStillFiresWithAnEmptyVariant) {
  history_.SetBarCount(0);
  history_.SetResult(2, 3);
  Client c;
  ASSERT_TRUE(c.Connect(server_.Port()));
  ASSERT_TRUE(c.Login());
  LONG id = 0;
  c.feed->SendBarHistoryRequest(BstrArg(L"IBM"), 1, 0, 1.0, 2.0, VARIANT_TRUE, &id);
  ASSERT_TRUE(c.sink.WaitFor(kBars, 1));
  const Event e = c.sink.Of(kBars)[0];
  // With no records the array argument is VT_EMPTY and not an array of length zero, so a client
  // has to check the type before it asks for bounds. The two results set above arrive unchanged
  // after the id.
  EXPECT_TRUE(e.emptyVariant);
  EXPECT_FALSE(e.hasArray);
  EXPECT_EQ(e.numbers, (std::vector<long long>{id, 2, 3}));
}

TEST_F(FeedAtWork, SnapshotAnswerGivesOneEventPerSymbol) {
  history_.SetScript(12, [](const qvsim::HistoryRequest& r) {
    std::vector<qvsim::SnapshotBlock> blocks(3);
    blocks[0].symbol = r.symbols[0];
    // Each line starts with two digits for the value's type, three for the column and two for the
    // item's second number: {10, 1, 9} gives 09 010 01. A known type without a value ends after
    // the comma, as in 0301303, while the unknown type 0x33 gives an empty line, so later items
    // would keep their positions.
    blocks[0].items = {
        {1, 1, 1, qvsim::ByteValue('A')},
        {2, 1, 1, qvsim::ByteValue(0x80)},
        {3, 1, 2, qvsim::ByteArrayValue({0x0A, 0xFF})},
        {4, 1, 3, qvsim::U32Value(4000000000u)},
        {5, 1, 4, qvsim::U64Value(18446744073709551615ull)},
        {6, 1, 5, qvsim::U32Value(0xFFFFFFFFu)},
        {7, 1, 6, qvsim::U64Value(0xFFFFFFFFFFFFFFFEull)},
        {8, 1, 7, qvsim::PriceValue({31415, 4})},
        {9, 1, 8, qvsim::StringValue("text")},
        {10, 1, 9, qvsim::UnicodeValue(u"wide")},
        {11, 1, 10, qvsim::DateTimeValue(qvsim::EpochMicrosFromDate(2026, 1, 2, 3, 4, 5, 6))},
        {12, 1, 11, qvsim::DoubleValue(2.5)},
        {13, 3, 3, {}},  // a column without a value
        {14, 1, 0x33, {}},
    };
    blocks[1].symbol = r.symbols[1];
    // A symbol with another status and no items still gets its event, with status 2 and an empty
    // variant. Otherwise the count over the symbols would have a gap.
    blocks[1].status = 2;
    blocks[2].symbol = r.symbols[2];
    blocks[2].items = {{1, 1, 3, qvsim::U32Value(7)}};
    return std::vector<qvsim::Reply>{Answer(13, qvsim::SnapshotBody(r.requestId, 1, blocks))};
  });
  Client c;
  ASSERT_TRUE(c.Connect(server_.Port()));
  ASSERT_TRUE(c.Login());
  VARIANT symbols, columns;
  ScriptTextArray({L"IBM", L"BAD", L"#EUR/USD@F/I"}, &symbols);
  // Column numbers travel as 16-bit values and are not checked against a list: 300 stays 300 and
  // -1 arrives as 0xFFFF.
  ShortArray({1, 300, -1}, &columns);
  LONG id = 0;
  c.feed->SendSnapshotDbRequest(symbols, columns, &id);
  // The arrays are cleared before the answer is awaited, so nothing that happens later may depend
  // on them.
  VariantClear(&symbols);
  VariantClear(&columns);
  ASSERT_GT(id, 0);
  ASSERT_TRUE(c.sink.WaitFor(kSnapshot, 3));
  const qvsim::HistoryRequest asked = history_.Requests().back();
  EXPECT_EQ(asked.columns, (std::vector<uint16_t>{1, 300, 0xFFFF}));
  ASSERT_EQ(asked.symbols.size(), 3u);
  const std::vector<Event> events = c.sink.Of(kSnapshot);
  ASSERT_EQ(events.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i].numbers[0], id);
    // The last two numbers are the position of the symbol, counted from 1, and the number of
    // symbols in the answer: 1 of 3, 2 of 3, 3 of 3. A client can tell from them when the answer
    // is complete.
    EXPECT_EQ(events[i].numbers[3], static_cast<long long>(i + 1));
    EXPECT_EQ(events[i].numbers[4], 3);
  }
  EXPECT_EQ(events[0].texts, (std::vector<std::wstring>{L"IBM@ /U"}));
  // The byte 0x80 is widened as a signed character and so becomes 0xFF80. Types 5 and 6 are read
  // as signed, which turns 0xFFFFFFFF into -1 and the 64-bit value into -2, while types 3 and 4
  // keep large unsigned numbers.
  EXPECT_EQ(events[0].lines, (std::vector<std::wstring>{
                                 L"0100101,A",
                                 std::wstring(L"0100201,") + wchar_t(0xFF80),
                                 L"0200301,0aff",
                                 L"0300401,4000000000",
                                 L"0400501,18446744073709551615",
                                 L"0500601,-1",
                                 L"0600701,-2",
                                 L"0700801,3.1415",
                                 L"0800901,text",
                                 L"0901001,wide",
                                 L"1001101,20260102030405000006",
                                 L"1101201,2.500000",
                                 L"0301303,",
                                 L"",
                             }));
  EXPECT_EQ(events[1].numbers[2], 2);
  EXPECT_TRUE(events[1].emptyVariant);
  EXPECT_EQ(events[2].texts, (std::vector<std::wstring>{L"#EUR/USD@F/I"}));
  EXPECT_EQ(events[2].lines, (std::vector<std::wstring>{L"0300101,7"}));
}

// The size is what tells one pushed trade from the next. The last condition, 0xFF, must come out
// as 255, so a signed reading would show.
qvsim::TradeFields Trade(uint32_t size) {
  qvsim::TradeFields t;
  t.tradeFlags = 0x11;
  t.tradeExchange = 'N';
  t.tradePrice = {10125, 2};
  t.tradeSize = size;
  t.conditions = {1, 2, 3, 0xFF};
  return t;
}

TEST_F(FeedAtWork, TwoFeedsStreamOneSymbolAndAReleaseInsideAnEventIsSafe) {
  Client a, b;
  ASSERT_TRUE(a.Connect(server_.Port()));
  ASSERT_TRUE(a.Login());
  ASSERT_TRUE(b.Connect(server_.Port()));
  ASSERT_TRUE(b.Login());
  // The server numbers its connections from 1 in the order they arrive. That holds here because a
  // is fully connected before b starts.
  const int connA = 1, connB = 2;
  ASSERT_TRUE(server_.WaitForConnections(2, kWait));
  VARIANT symbols;
  ScriptTextArray({L"IBM", L"MSFT@Q"}, &symbols);
  LONG idA = 0, idB = 0;
  a.feed->SendQuoteStreamRequest(symbols, 1, &idA);
  b.feed->SendQuoteStreamRequest(symbols, 1, &idB);
  VariantClear(&symbols);
  ASSERT_TRUE(a.sink.WaitFor(kQuoteStream, 2));
  ASSERT_TRUE(b.sink.WaitFor(kQuoteStream, 2));
  const std::vector<Event> answers = a.sink.Of(kQuoteStream);
  // As with snapshots, there is one event per symbol, ending in the position and the number of
  // symbols: 1 of 2, then 2 of 2.
  EXPECT_EQ(answers[0].numbers, (std::vector<long long>{idA, 1, 1, 1, 2}));
  EXPECT_EQ(answers[1].numbers, (std::vector<long long>{idA, 1, 1, 2, 2}));
  EXPECT_EQ(answers[0].texts, (std::vector<std::wstring>{L"IBM@ "}));
  EXPECT_EQ(answers[1].texts, (std::vector<std::wstring>{L"MSFT@Q"}));

  // This has to match what the text IBM turns into, type S with a blank exchange and country U; a
  // trade for any other wire symbol would not belong to the stream requested above.
  const qvsim::WireSymbol ibm = qvsim::MakeWireSymbol("IBM", 'S', ' ', 'U');
  const uint64_t t0 = qvsim::EpochMicrosFromDate(2026, 3, 2, 9, 30, 0, 17);
  ASSERT_TRUE(quotes_.PushTrade(connA, ibm, 0xFF, Trade(300), t0));
  // Each Feed hears the update of either session for its own symbols.
  ASSERT_TRUE(a.sink.WaitFor(kTrade, 1));
  ASSERT_TRUE(b.sink.WaitFor(kTrade, 1));
  const Event trade = a.sink.Of(kTrade)[0];
  EXPECT_EQ(trade.types,
            (std::vector<VARTYPE>{VT_BSTR, VT_I4, static_cast<VARTYPE>(VT_ARRAY | VT_UI1), VT_UI1,
                                  VT_R8, VT_I4, VT_BSTR}));
  EXPECT_EQ(trade.texts, (std::vector<std::wstring>{L"IBM@ ", L"20260302093000000017"}));
  EXPECT_EQ(trade.numbers, (std::vector<long long>{0x11, 'N', 300}));
  EXPECT_EQ(trade.lines, (std::vector<std::wstring>{L"1", L"2", L"3", L"255"}));
  EXPECT_DOUBLE_EQ(trade.reals[0], 101.25);

  qvsim::QuoteFields q;
  q.quoteCondition = 4;
  q.bidExchange = 'Q';
  q.askExchange = 'P';
  q.bidPrice = {1010, 1};
  q.askPrice = {10150, 2};
  q.bidSize = 5;
  q.askSize = 7;
  // Sent on the other connection this time, so updates are shown to cross between the two Feeds in
  // both directions.
  ASSERT_TRUE(quotes_.PushQuote(connB, ibm, 0xFF, q, t0));
  ASSERT_TRUE(a.sink.WaitFor(kQuote, 1));
  ASSERT_TRUE(b.sink.WaitFor(kQuote, 1));
  const Event quote = b.sink.Of(kQuote)[0];
  EXPECT_EQ(quote.types, (std::vector<VARTYPE>{VT_BSTR, VT_UI1, VT_UI1, VT_UI1, VT_R8, VT_R8, VT_I4,
                                               VT_I4, VT_BSTR}));
  EXPECT_EQ(quote.numbers, (std::vector<long long>{4, 'Q', 'P', 5, 7}));
  EXPECT_EQ(quote.reals, (std::vector<double>{101.0, 101.5}));

  // A releases B (streaming the same symbol on its own session) from inside
  // its trade event, then itself from inside the next one.
  IFeed* bFeed = b.feed;
  // The hook acts once per trade: the first one releases b and clears bFeed, which sends the next
  // one on to the second branch, where a releases itself. The members are set to null as well,
  // because the Client destructors would otherwise release the same objects again.
  a.sink.SetHook([&](const Event& e) {
    if (e.id != kTrade) return;
    if (bFeed != nullptr) {
      b.point->Unadvise(b.cookie);
      b.point->Release();
      b.point = nullptr;
      IFeed* p = bFeed;
      bFeed = nullptr;
      b.feed = nullptr;
      p->Release();
      return;
    }
    if (a.feed != nullptr) {
      a.point->Unadvise(a.cookie);
      a.point->Release();
      a.point = nullptr;
      // The pointer is moved to a local and the member cleared before the release, so that nothing
      // reaches the object through the Client once its last reference is gone.
      IFeed* p = a.feed;
      a.feed = nullptr;
      p->Release();
    }
  });
  ASSERT_TRUE(quotes_.PushTrade(connA, ibm, 0xFF, Trade(301), t0 + 1));
  ASSERT_TRUE(a.sink.WaitFor(kTrade, 2));
  ASSERT_TRUE(quotes_.PushTrade(connA, ibm, 0xFF, Trade(302), t0 + 2));
  ASSERT_TRUE(a.sink.WaitFor(kTrade, 3));
  // Both objects go and the client API with the last of them.
  EXPECT_TRUE(WaitUntil(
      [] { return !qvcom::Session::AnySessionExists() && qvcom::ModuleLockCount() == 0; }));
  // Neither object was stopped explicitly, so the closed connections show that dropping the last
  // reference ends the session too.
  EXPECT_TRUE(server_.WaitForClose(connA, kWait));
  EXPECT_TRUE(server_.WaitForClose(connB, kWait));
}

TEST_F(FeedAtWork, RefusedQuoteStreamFiresNothing) {
  quotes_.SetResponseCode(2);
  Client c;
  ASSERT_TRUE(c.Connect(server_.Port()));
  ASSERT_TRUE(c.Login());
  VARIANT symbols;
  ScriptTextArray({L"IBM"}, &symbols);
  LONG id = 0;
  c.feed->SendQuoteStreamRequest(symbols, 1, &id);
  VariantClear(&symbols);
  // Makes sure that the refused request reached the server before the bar request is sent; the
  // order of the two answers is what the final check rests on.
  ASSERT_TRUE(quotes_.WaitForRequests(1, kWait));
  // A later answer to another request proves the refusal was handled.
  LONG bars = 0;
  c.feed->SendBarHistoryRequest(BstrArg(L"IBM"), 1, 0, 1.0, 2.0, VARIANT_TRUE, &bars);
  ASSERT_TRUE(c.sink.WaitFor(kBars, 1));
  EXPECT_TRUE(c.sink.Of(kQuoteStream).empty());
}

TEST_F(FeedAtWork, TimeOutFiresItsEventAndAReleaseThereIsSafe) {
  history_.SetScript(3, [](const qvsim::HistoryRequest&) { return std::vector<qvsim::Reply>{}; });
  Client c;
  ASSERT_TRUE(c.Connect(server_.Port()));
  ASSERT_TRUE(c.Login());
  c.feed->put_RequestTimeout(1000);
  LONG id = 0;
  c.feed->SendBarHistoryRequest(BstrArg(L"IBM"), 1, 0, 1.0, 2.0, VARIANT_TRUE, &id);
  ASSERT_GT(id, 0);
  // The hook has to be in place before the 1000 ms are over, so no slow step belongs between the
  // request and this line.
  c.sink.SetHook([&](const Event& e) {
    if (e.id != kTimeout || c.feed == nullptr) return;
    // Stop, then release the last reference, from inside the event.
    LONG r = -1;
    c.feed->StopServerSession(&r);
    c.point->Unadvise(c.cookie);
    c.point->Release();
    c.point = nullptr;
    IFeed* p = c.feed;
    c.feed = nullptr;
    p->Release();
  });
  // The hook may still be at work when this returns. From here on the body touches only the sink,
  // which lives on in the Client, and not the feed or connection point that the hook is giving up.
  ASSERT_TRUE(c.sink.WaitFor(kTimeout, 1));
  const Event e = c.sink.Of(kTimeout)[0];
  EXPECT_EQ(e.types, (std::vector<VARTYPE>{VT_I4}));
  EXPECT_EQ(e.numbers, (std::vector<long long>{id}));
  EXPECT_TRUE(WaitUntil(
      [] { return !qvcom::Session::AnySessionExists() && qvcom::ModuleLockCount() == 0; }));
}

// A client sets -1 for the longest time-out: it is kept as 4294967295 ms and
// the request goes out with it, while one sent later with 1000 ms times out.
TEST_F(FeedAtWork, MinusOneIsTheLongestRequestTimeout) {
  history_.SetScript(3, [](const qvsim::HistoryRequest&) { return std::vector<qvsim::Reply>{}; });
  Client c;
  ASSERT_TRUE(c.Connect(server_.Port()));
  ASSERT_TRUE(c.Login());
  c.feed->put_RequestTimeout(-1);
  LONG timeout = 0;
  c.feed->get_RequestTimeout(&timeout);
  // The property hands back the same 32 bits it was given, so a client reads -1 again, while the
  // session holds them as an unsigned count.
  EXPECT_EQ(timeout, -1);
  EXPECT_EQ(static_cast<qvcom::CFeed*>(c.feed)->GetSession()->GetRequestTimeout(), 0xFFFFFFFFu);
  LONG longest = 0;
  c.feed->SendBarHistoryRequest(BstrArg(L"IBM"), 1, 0, 1.0, 2.0, VARIANT_TRUE, &longest);
  ASSERT_GT(longest, 0);
  // A request keeps the time-out that was in force when it was sent. Shortening it now affects
  // only the next request, not the one already waiting.
  c.feed->put_RequestTimeout(1000);
  LONG shortest = 0;
  c.feed->SendBarHistoryRequest(BstrArg(L"IBM"), 1, 0, 1.0, 2.0, VARIANT_TRUE, &shortest);
  ASSERT_EQ(shortest, longest + 1);
  ASSERT_TRUE(WaitUntil([&] { return history_.Requests().size() == 2; }));  // both went out
  // Time-outs found together are fired in request order: the earlier request
  // would come first if it had expired.
  ASSERT_TRUE(c.sink.WaitFor(kTimeout, 1));
  const std::vector<Event> timeouts = c.sink.Of(kTimeout);
  // Exactly one: a -1 taken as a negative or zero duration would have made the first request
  // expire as well.
  ASSERT_EQ(timeouts.size(), 1u);
  EXPECT_EQ(timeouts[0].numbers, (std::vector<long long>{shortest}));
}

TEST_F(FeedAtWork, StopAndStartAfterTheDisconnectNoticeConnectsAgain) {
  Client c;
  ASSERT_TRUE(c.Connect(server_.Port()));
  ASSERT_TRUE(server_.WaitForConnections(1, kWait));
  // An empty frame of type 22 on the first connection is the disconnect notice.
  server_.SendFrame(1, 22, {});
  ASSERT_TRUE(c.sink.WaitFor(kStateChange, 2));
  EXPECT_EQ(c.sink.Of(kStateChange)[1].numbers, (std::vector<long long>{3, 2}));
  LONG r = -1;
  c.feed->StopServerSession(&r);
  // The stop still succeeds, because a session the server has ended counts as started until the
  // client stops it. Only then is the new start accepted.
  EXPECT_EQ(r, 0);
  EXPECT_EQ(c.Start(), 1);
  ASSERT_TRUE(c.sink.WaitFor(kStateChange, 3));
  EXPECT_EQ(c.sink.Of(kStateChange)[2].numbers, (std::vector<long long>{1, 3}));
  ASSERT_TRUE(c.Login());
}

// Reaches behind the interface to the session's handle. The cast is valid because the tests create
// their Feed objects as CFeed in this process. The tests below treat zero as having no session.
uint64_t HandleOf(IFeed* feed) {
  return static_cast<qvcom::CFeed*>(feed)->GetSession()->GetHandle();
}

// The restart after the disconnect notice replaces the client-library
// session. The last other object, released while that happens, must still
// find a session in the process: the client API stays up for the restarted
// object and for objects created later. Round after round, on one object.
TEST_F(FeedAtWork, ReleaseWhileARestartReplacesTheSessionKeepsTheApi) {
  Client c;
  ASSERT_TRUE(c.Connect(server_.Port()));
  for (int round = 1; round <= 5; ++round) {
    SCOPED_TRACE(round);
    // Each round begins on a connection made by the one before: the first by Connect, the second
    // by the start in round 1, and so on, so the number of connections equals the round.
    ASSERT_TRUE(server_.WaitForConnections(round, kWait));
    // A round adds two state events, {3, 2} for the notice and {1, 3} for the restart. The count
    // is 1 at the start of round 1 and 3 at the start of round 2.
    const size_t states = c.sink.Of(kStateChange).size();
    server_.SendFrame(server_.LatestConnection(), 22, {});
    ASSERT_TRUE(c.sink.WaitFor(kStateChange, states + 1));
    ASSERT_EQ(c.sink.Of(kStateChange).back().numbers, (std::vector<long long>{3, 2}));
    IFeed* other = nullptr;
    ASSERT_EQ(qvcom::CreateComInstance<qvcom::CFeed>(nullptr, IID_IFeed,
                                                     reinterpret_cast<void**>(&other)),
              S_OK);
    ASSERT_NE(HandleOf(other), 0u);
    // The hook runs while the start is exchanging the session and drops the only reference to the
    // other object at that moment. It captures a local of this round by reference, so it has to be
    // removed before the round ends.
    qvcom::Session::SetRenewHook([&other] {
      other->Release();
      other = nullptr;
    });
    LONG r = -1;
    c.feed->StopServerSession(&r);
    EXPECT_EQ(c.Start(), 1);
    qvcom::Session::SetRenewHook(nullptr);
    // Still set, the pointer would mean that the hook was not called and the round had tested
    // nothing.
    ASSERT_EQ(other, nullptr);  // released inside the restart
    EXPECT_NE(HandleOf(c.feed), 0u);
    ASSERT_TRUE(c.sink.WaitFor(kStateChange, states + 2));
    EXPECT_EQ(c.sink.Of(kStateChange).back().numbers, (std::vector<long long>{1, 3}));
    // A new object finds the client API initialised.
    IFeed* later = nullptr;
    ASSERT_EQ(qvcom::CreateComInstance<qvcom::CFeed>(nullptr, IID_IFeed,
                                                     reinterpret_cast<void**>(&later)),
              S_OK);
    EXPECT_NE(HandleOf(later), 0u);
    later->Release();
  }
  ASSERT_TRUE(c.Login());
}

// Widens byte by byte, which is right for the plain ASCII digits and punctuation passed to it
// here.
std::wstring Widen(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// The price text of a wire price as the events write it.
std::string PriceText(const qvsim::WirePrice& p) {
  // Codes 20 to 29 mean a negative number with code minus 20 decimals, so {5, 20} gives -5 and {5,
  // 22} gives -0.05. A code outside both ranges gives 0 without decimals.
  const bool negative = p.code >= 20 && p.code <= 29;
  const int decimals = negative ? p.code - 20 : (p.code <= 9 ? p.code : 0);
  double value = (p.code <= 9 || negative) ? p.mantissa : 0.0;
  for (int i = 0; i < decimals; ++i) value /= 10.0;
  char text[64];
  std::snprintf(text, sizeof text, "%0.*f", decimals, negative ? -value : value);
  return text;
}

TEST_F(FeedAtWork, MarketMoversAndSymbolListsBecomeLines) {
  qvsim::MoversService movers(server_);
  qvsim::ListService lists(server_);
  movers.SetScript(qvsim::kMoversDbRequestType, [](const qvsim::MoversRequest& r) {
    // The table is zeroed first, and only the first twelve entries are filled; the answer turns
    // into twelve lines. The value grows with the index, 77 for the first and 77 + 11 = 88 for the
    // last, so a line in the wrong place would show.
    qvsim::MoversTable table{};
    for (size_t i = 0; i < 12; ++i) {
      table[i].symbol = qvsim::MakeWireSymbol("IBM", 'S', 'N', 'U');
      table[i].price1 = {12345, 2};
      table[i].price2 = {5, 20};
      table[i].value = 77 + i;
      table[i].time = qvsim::EpochMicrosFromDate(2026, 3, 2, 9, 30, 0, 5);
      table[i].text = "text";
    }
    // A key that fills its 20 bytes has no zero byte to end it.
    return std::vector<qvsim::Reply>{
        Answer(qvsim::kMoversDbAnswerType,
               qvsim::MoversDbBody(r.requestId, 1, "ABCDEFGHIJKLMNOPQRST", table))};
  });
  lists.SetScript(qvsim::kSymbolListRequestType, [](const qvsim::ListRequest& r) {
    return std::vector<qvsim::Reply>{
        Answer(qvsim::kSymbolListAnswerType,
               qvsim::SymbolListBody(r.requestId, {qvsim::PlainSymbolText("IBM", 'S', 'N', 'U'),
                                                   qvsim::PlainSymbolText("SPX", 'I', ' ', 'U')}))};
  });
  Client c;
  ASSERT_TRUE(c.Connect(server_.Port()));
  ASSERT_TRUE(c.Login());
  LONG id = 0;
  c.feed->SendMarketMoversDbRequest(BstrArg(L"TOPGAIN"), &id);
  ASSERT_GT(id, 0);
  ASSERT_TRUE(c.sink.WaitFor(kMoversDb, 1));
  EXPECT_EQ(movers.Requests().back().key, "TOPGAIN");
  Event db = c.sink.Of(kMoversDb)[0];
  EXPECT_EQ(db.numbers, (std::vector<long long>{id, 1}));
  EXPECT_EQ(db.texts, (std::vector<std::wstring>{L"ABCDEFGHIJKLMNOPQRST"}));
  ASSERT_EQ(db.lines.size(), 12u);
  EXPECT_EQ(db.lines[0], L"20260302093000000005,IBM@N,123.45,-5,77");
  EXPECT_EQ(db.lines[11], L"20260302093000000005,IBM@N,123.45,-5,88");

  LONG streamId = 0;
  c.feed->SendMarketMoversStreamRequest(BstrArg(L"TOPLOSE"), 1, &streamId);
  ASSERT_TRUE(c.sink.WaitFor(kMoversStream, 1));
  EXPECT_EQ(c.sink.Of(kMoversStream)[0].numbers, (std::vector<long long>{streamId, 1}));
  // No script is set for the stream, so the update carries the service's own table for this key.
  // The expected lines are therefore worked out below from the same table and not written as
  // literals.
  ASSERT_TRUE(movers.PushUpdate(1, "TOPLOSE", qvsim::EpochMicrosFromDate(2026, 3, 2, 10, 0, 0)));
  ASSERT_TRUE(c.sink.WaitFor(kStreamMovers, 1));
  const Event update = c.sink.Of(kStreamMovers)[0];
  EXPECT_EQ(update.texts, (std::vector<std::wstring>{L"TOPLOSE"}));
  ASSERT_EQ(update.lines.size(), 30u);
  const qvsim::MoversTable table = movers.Table("TOPLOSE");
  for (size_t i = 0; i < 30; ++i) {
    const qvsim::MoversEntry& e = table[i];
    const _QVTIME t = Helpers::EpochMicrosToQVTime(e.time);
    char head[64];
    std::snprintf(head, sizeof head, "%04d%02d%02d%02d%02d%02d%06u,", t.year, t.month, t.day,
                  t.hour, t.minute, t.second, t.microsecond);
    _QVSYMBOL symbol{};
    Sorvanta::LONG_SYMBOL wire;
    // The entry holds the symbol as raw bytes; copying them into the wire structure avoids reading
    // them through a pointer of another type.
    std::memcpy(&wire, e.symbol.data(), sizeof wire);
    Helpers::ConvertSymbol(wire, symbol);
    const QVWSTRING symbolText = QVSymbol(symbol).FormatText(true, true, false);
    const std::wstring expected = Widen(head) + std::wstring(symbolText.begin(), symbolText.end()) +
                                  L"," + Widen(PriceText(e.price1)) + L"," +
                                  Widen(PriceText(e.price2)) + L"," + std::to_wstring(e.value);
    EXPECT_EQ(update.lines[i], expected) << i;
  }

  LONG list1 = 0, list2 = 0, list3 = 0, list4 = 0;
  // Four different methods share one event, so the request id is the only number a client has to
  // tell their answers apart.
  c.feed->SendQVSymbolListRequest(2, BstrArg(L"IBM"), &list1);
  const DATE a = DateOf(2026, 3, 2, 0, 0, 0), b = DateOf(2026, 3, 9, 0, 0, 0);
  c.feed->SendQVSymbolListRequest2(2, BstrArg(L"IBM"), a, b, &list2);
  c.feed->SendQVSymbolListRequest3(2, BstrArg(L"$SPX"), &list3);
  c.feed->SendQVSymbolListRequest4(2, BstrArg(L"$SPX"), a, b, &list4);
  ASSERT_TRUE(c.sink.WaitFor(kSymbolList, 4));
  const std::vector<qvsim::ListRequest> asked = lists.Requests();
  ASSERT_EQ(asked.size(), 4u);
  // Without times the request goes out with a begin of 0, while the variants with times send the
  // given dates as microseconds.
  EXPECT_EQ(asked[0].begin, 0u);
  EXPECT_EQ(asked[1].begin, qvsim::EpochMicrosFromDate(2026, 3, 2));
  EXPECT_EQ(asked[1].end, qvsim::EpochMicrosFromDate(2026, 3, 9));
  EXPECT_EQ(asked[3].end, qvsim::EpochMicrosFromDate(2026, 3, 9));
  const std::vector<Event> answers = c.sink.Of(kSymbolList);
  EXPECT_EQ(answers[0].numbers, (std::vector<long long>{list1}));
  EXPECT_EQ(answers[3].numbers, (std::vector<long long>{list4}));
  // A list line is the symbol text with its exchange but without the country: N shows as IBM@N,
  // and a blank exchange leaves a space after the @.
  EXPECT_EQ(answers[0].lines, (std::vector<std::wstring>{L"IBM@N", L"$SPX@ "}));
}

}  // namespace
}  // namespace qvcomtest
