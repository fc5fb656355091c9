// The server requestor class over the socket: answers and time-outs reach
// the object that sent the request and no other, once; destruction closes
// the object's requests and waits for a handler running elsewhere; the
// listener sets of an object that is also a stream listener follow its own
// stream requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "core/Registries.h"
#include "qvsim/BookService.h"
#include "qvsim/HistoryService.h"
#include "qvsim/LoginService.h"
#include "requests/Requests.h"
#include "streams/StreamQueue.h"
#include "support/TestSupport.h"
#include "support/TestSymbols.h"

using namespace qvlib;

namespace {

using qvsim::Bytes;
using qvtest::ManualClock;
using qvtest::Recorder;
using namespace std::chrono_literals;

// The cast only reinterprets the pointer. Nothing is copied, so the result is valid as long as the
// text passed in; the callers here pass literals, which live for the whole run.
const QVWCHAR* Q(const char16_t* text) { return reinterpret_cast<const QVWCHAR*>(text); }

// Shares the symbol builder of the support code, so symbols sent in requests and symbols put into
// updates by hand come out the same for the same text.
_QVSYMBOL Stock(const char* text) { return qvtest::Sym(text); }

// What one requestor's handlers saw.
struct Seen {
  // The id is unique within one session only. Two sessions can both record id 1, so an entry has
  // meaning only together with the requestor that holds it.
  uint64_t id;
  int kind;  // 1 time-out, 2 bars, 3 login
  // Filled from the response for bars; time-outs and logins store 0 here.
  uint32_t records;
  // The thread the handler ran on, kept so that a test can tell a time-out's thread from the one
  // that delivers answers.
  std::thread::id thread;
};

// Each handler turns its call into one Seen entry and appends it under mutex_, because answers and
// time-outs arrive on different threads while the test's own thread reads. The order of the
// entries is the order in which the handlers took the lock.
class RecordingRequestor : public QuorvelServerRequestor {
 public:
  explicit RecordingRequestor(uint64_t session) : QuorvelServerRequestor(session) {}
  // The close belongs in this destructor rather than being left to the base class: mutex_, calls_
  // and onBars are destroyed before the base destructor runs, and a handler still running would
  // use them.
  ~RecordingRequestor() override { CloseAllQVRequests(); }

  // Returns a copy made under the lock, so a test can index into the result while handlers go on
  // adding entries.
  std::vector<Seen> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  size_t CallCount() { return Calls().size(); }
  // Assigned without a lock, while handlers read it on another thread, so a test must set it
  // before it sends the first request.
  std::function<void(RecordingRequestor&, uint64_t)> onBars;

 protected:
  void OnQVRequestTimeout(uint64_t id) override { Add({id, 1, 0, std::this_thread::get_id()}); }
  void OnQVBarHistoryDbResponse(uint64_t id, QVBarHistoryResponseType,
                                _QVBARHISTORY_RESPONSE* const response,
                                _QVBARHISTORY_RECORD* const) override {
    // The entry is added before onBars runs. CallCount can therefore already include an answer
    // whose callback is still busy, and a test that needs the callback's effects has to wait for
    // those as well.
    Add({id, 2, response->recordCount, std::this_thread::get_id()});
    // Called after Add has released mutex_, so the callback may block, send or close requests
    // without holding up a test that reads Calls.
    if (onBars) onBars(*this, id);
  }
  void OnQVLoginResponse(uint64_t id, _QVLOGIN_RESPONSE* const) override {
    Add({id, 3, 0, std::this_thread::get_id()});
  }

 private:
  void Add(const Seen& s) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(s);
  }
  std::mutex mutex_;
  std::vector<Seen> calls_;
};

// A session against its own simulated server.
struct Peer {
  // Declared first because both services are built on it. Members are destroyed in reverse order,
  // so the services go before the server they refer to.
  qvsim::Server server;
  qvsim::HistoryService history{server};
  qvsim::LoginService login{server};
  uint64_t session = 0;
};

class ServerRequestorTest : public qvtest::ApiTest {
 protected:
  // Brings one peer to the state the tests start from: password set, session connected, first
  // status received. Sending earlier would be unreliable, because a connect empties the request
  // table and would drop the request without a callback. With manualClock set, time-outs follow
  // ManualClock, which the tests set before they call this.
  void StartPeer(Peer& p, bool manualClock = false) {
    p.login.SetPassword(u"pw");
    p.session = MakeSession(30000, qvtest::FastTiming(manualClock));
    ASSERT_TRUE(Start(p.session, p.server.Port()));
    ASSERT_TRUE(Recorder::Get().WaitForStatusCount(p.session, 1));
  }
  // Counts the whole session's table, whichever object sent the requests. It equals one object's
  // count only where that object is the session's sole sender.
  size_t Pending(const Peer& p) { return SessionOf(p.session)->GetRequests()->Size(); }
};

TEST_F(ServerRequestorTest, EachSessionsAnswersReachOnlyItsOwnObject) {
  Peer a, b;
  StartPeer(a);
  StartPeer(b);
  // The two counts differ so that the number of records in an answer tells which server it came
  // from: 3 must end up in ra and 5 in rb.
  a.history.SetBarCount(3);
  b.history.SetBarCount(5);
  RecordingRequestor ra(a.session), rb(b.session);
  const _QVSYMBOL s = Stock("IBM");
  // Both sessions hand out id 1 first.
  const uint64_t ida = ra.SendQVBarHistoryDbRequest(s, QVBarHistoryType(1), 0, 10, false, 30000);
  const uint64_t idb = rb.SendQVBarHistoryDbRequest(s, QVBarHistoryType(1), 0, 10, false, 30000);
  // Equal ids are the point of the test. If answers were matched by id alone, id 1 of one session
  // could reach the other's object; with different ids the later checks would prove nothing, so
  // this stops the test.
  ASSERT_EQ(ida, 1u);
  ASSERT_EQ(idb, 1u);
  ASSERT_TRUE(qvtest::WaitUntil([&] { return ra.CallCount() == 1 && rb.CallCount() == 1; }));
  EXPECT_EQ(ra.Calls()[0].records, 3u);
  EXPECT_EQ(rb.Calls()[0].records, 5u);
  // Login answers too, and nothing twice.
  ASSERT_NE(ra.SendQVLoginRequest(Q(u"u"), Q(u"pw"), 30000), 0u);
  ASSERT_NE(rb.SendQVLoginRequest(Q(u"u"), Q(u"pw"), 30000), 0u);
  ASSERT_TRUE(qvtest::WaitUntil([&] { return ra.CallCount() == 2 && rb.CallCount() == 2; }));
  EXPECT_EQ(ra.Calls()[1].kind, 3);
  EXPECT_EQ(rb.Calls()[1].kind, 3);
  // Leaves time for a second delivery to show up; without the pause the counts below could be read
  // before a duplicate arrives.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ra.CallCount(), 2u);
  EXPECT_EQ(rb.CallCount(), 2u);
  EXPECT_EQ(Pending(a), 0u);
  EXPECT_EQ(Pending(b), 0u);
}

TEST_F(ServerRequestorTest, ClosingOneSessionsRequestLeavesTheOthersAlone) {
  Peer a, b;
  StartPeer(a);
  StartPeer(b);
  // An empty reply list means the server takes the request and never answers, so it stays in the
  // table until somebody closes it.
  a.history.SetScript(3, [](const qvsim::HistoryRequest&) { return std::vector<qvsim::Reply>{}; });
  b.history.SetScript(3, [](const qvsim::HistoryRequest&) { return std::vector<qvsim::Reply>{}; });
  RecordingRequestor ra(a.session), rb(b.session);
  const _QVSYMBOL s = Stock("IBM");
  const uint64_t id = ra.SendQVBarHistoryDbRequest(s, QVBarHistoryType(1), 0, 10, false, 30000);
  // Must give the same id as the first session, so that closing that id through ra could hit the
  // wrong request if the session were ignored.
  ASSERT_EQ(rb.SendQVBarHistoryDbRequest(s, QVBarHistoryType(1), 0, 10, false, 30000), id);
  EXPECT_TRUE(ra.CloseQVRequest(id));
  EXPECT_EQ(Pending(a), 0u);
  EXPECT_EQ(Pending(b), 1u);
  // The result is the number of requests closed by the call. ra has already closed its single
  // request, which gives 0, while rb still has its own, which gives 1.
  EXPECT_EQ(ra.CloseAllQVRequests(), 0u);
  EXPECT_EQ(rb.CloseAllQVRequests(), 1u);
  EXPECT_EQ(Pending(b), 0u);
}

// Kept outside the object, because a call that came after the destruction could not be counted in
// a member of it.
std::atomic<int> g_destroyedCalls{0};

// Has no destructor of its own, unlike RecordingRequestor, so it is the base class's destructor
// that has to close the requests. The handlers touch nothing but the global counter.
class CountingRequestor : public QuorvelServerRequestor {
 public:
  using QuorvelServerRequestor::QuorvelServerRequestor;

 protected:
  void OnQVBarHistoryDbResponse(uint64_t, QVBarHistoryResponseType, _QVBARHISTORY_RESPONSE* const,
                                _QVBARHISTORY_RECORD* const) override {
    ++g_destroyedCalls;
  }
  void OnQVRequestTimeout(uint64_t) override { ++g_destroyedCalls; }
};

TEST_F(ServerRequestorTest, DestroyedObjectClosesItsRequestsAndHearsNothingLater) {
  Peer p;
  StartPeer(p);
  std::mutex mutex;
  std::vector<qvsim::HistoryRequest> held;
  // Runs when the server receives a request, not on the test's thread, hence the lock. The
  // requests are noted but get no reply; the test sends the answers itself after the object is
  // gone.
  p.history.SetScript(3, [&](const qvsim::HistoryRequest& r) {
    std::lock_guard<std::mutex> lock(mutex);
    held.push_back(r);
    return std::vector<qvsim::Reply>{};
  });
  g_destroyedCalls = 0;
  auto r = std::make_unique<CountingRequestor>(p.session);
  const _QVSYMBOL s = Stock("IBM");
  std::vector<uint64_t> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(r->SendQVBarHistoryDbRequest(s, QVBarHistoryType(1), 0, 10, false, 30000));
  }
  // All three must have reached the server before the object is destroyed. Three is also the
  // number of one type that may be in flight together; a fourth would be held and never arrive
  // here.
  ASSERT_TRUE(qvtest::WaitUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return held.size() == 3;
  }));
  EXPECT_EQ(Pending(p), 3u);
  r.reset();
  EXPECT_EQ(Pending(p), 0u);
  // The late answers find no request and no object.
  const int conn = qvtest::Connection(p.server);
  for (uint64_t id : ids) {
    qvsim::HistoryHead head;
    head.requestId = id;
    p.server.SendFrame(conn, 4, qvsim::BarHistoryBody(head, qvsim::GenerateBars(1)));
  }
  ASSERT_TRUE(p.server.WaitForFramesOfType(3, 3, 1s));
  // Time for the late answers to be read and, if anything still pointed to the object, to be
  // counted.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(g_destroyedCalls.load(), 0);
}

TEST_F(ServerRequestorTest, TimeOutCallsItsHandlerOnceOffTheNetworkThread) {
  ManualClock::Set(5000);
  Peer p;
  StartPeer(p, true);
  p.history.SetScript(3, [](const qvsim::HistoryRequest&) { return std::vector<qvsim::Reply>{}; });
  std::thread::id networkThread;
  RecordingRequestor r(p.session);
  // The login is sent just to learn which thread delivers answers; the thread of its handler is
  // what the time-out's thread is compared with.
  const uint64_t login = r.SendQVLoginRequest(Q(u"u"), Q(u"pw"), 30000);
  ASSERT_TRUE(qvtest::WaitUntil([&] { return r.CallCount() == 1; }));
  networkThread = r.Calls()[0].thread;
  EXPECT_EQ(r.Calls()[0].id, login);

  const uint64_t id =
      r.SendQVBarHistoryDbRequest(Stock("IBM"), QVBarHistoryType(1), 0, 10, false, 2000);
  // The time-out counts from the write, so the clock may move only after the request has gone out.
  // If it moved earlier, the two seconds would start at the later time and the time-out would
  // never come.
  ASSERT_TRUE(p.server.WaitForFramesOfType(3, 1, 2s));
  // The clock counts in seconds and the time-out in milliseconds: 5000 plus 2 reaches the 2000 ms
  // given above.
  ManualClock::Advance(2);
  ASSERT_TRUE(qvtest::WaitUntil([&] { return r.CallCount() == 2; }));
  const Seen t = r.Calls()[1];
  EXPECT_EQ(t.kind, 1);
  EXPECT_EQ(t.id, id);
  EXPECT_NE(t.thread, networkThread);
  EXPECT_EQ(Pending(p), 0u);
  // The answer after the time-out reaches no handler.
  qvsim::HistoryHead head;
  head.requestId = id;
  p.server.SendFrame(qvtest::Connection(p.server), 4,
                     qvsim::BarHistoryBody(head, qvsim::GenerateBars(1)));
  // Moves far past the deadline, so a time-out that could fire a second time would do so during
  // the pause.
  ManualClock::Advance(100);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(r.CallCount(), 2u);
}

TEST_F(ServerRequestorTest, HandlerSendsAndClosesRequestsOfItsOwnObject) {
  Peer p;
  StartPeer(p);
  p.history.SetBarCount(2);
  RecordingRequestor r(p.session);
  const _QVSYMBOL s = Stock("IBM");
  std::atomic<int> chained{0};
  r.onBars = [&](RecordingRequestor& self, uint64_t) {
    // Only the first answer sends more. Without this the second answer would send again, and the
    // chain would not end.
    if (chained++ > 0) return;
    const uint64_t dropped =
        self.SendQVBarHistoryDbRequest(s, QVBarHistoryType(1), 0, 10, false, 30000);
    // The handler runs on the thread that handles this session's answers, so the answer to this
    // request cannot be handled before the close, however fast the server is.
    EXPECT_TRUE(self.CloseQVRequest(dropped));
    EXPECT_NE(self.SendQVBarHistoryDbRequest(s, QVBarHistoryType(1), 0, 10, false, 30000), 0u);
  };
  ASSERT_NE(r.SendQVBarHistoryDbRequest(s, QVBarHistoryType(1), 0, 10, false, 30000), 0u);
  ASSERT_TRUE(qvtest::WaitUntil([&] { return r.CallCount() == 2; }));
  // Three bar requests are written: the first, the dropped one and the chained one. Two of them
  // reach the handler, so the count of frames is needed to show that the dropped one really went
  // out.
  ASSERT_TRUE(p.server.WaitForFramesOfType(3, 3, 2s));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(r.CallCount(), 2u);  // the closed one was answered to no one
  EXPECT_EQ(Pending(p), 0u);
}

TEST_F(ServerRequestorTest, DestructorWaitsForAHandlerRunningOnAnotherThread) {
  Peer p;
  StartPeer(p);
  p.history.SetBarCount(1);
  // The flags fix the order: the handler sets entered and spins until destroying is set, the test
  // sets that right before the delete, and the handler sets handlerDone as its last step.
  std::atomic<bool> entered{false}, destroying{false}, handlerDone{false};
  std::atomic<bool> doneBeforeDestroyed{false};
  auto* r = new RecordingRequestor(p.session);
  r->onBars = [&](RecordingRequestor&, uint64_t) {
    entered = true;
    while (!destroying) std::this_thread::yield();
    std::this_thread::sleep_for(20ms);  // gives a destructor that does not wait time to finish
    handlerDone = true;
  };
  ASSERT_NE(r->SendQVBarHistoryDbRequest(Stock("IBM"), QVBarHistoryType(1), 0, 1, false, 30000),
            0u);
  ASSERT_TRUE(qvtest::WaitUntil([&] { return entered.load(); }));
  destroying = true;
  delete r;
  // Read directly after the delete. A destructor that did not wait would return during the
  // handler's 20 ms sleep and leave false here.
  doneBeforeDestroyed = handlerDone.load();
  EXPECT_TRUE(doneBeforeDestroyed.load());
}

// A class derived from both handler classes, as applications build them.
class Both : public QuorvelServerRequestor, public QuorvelStreamListener {
 public:
  // Both bases get the same session, so the answers to this object's stream requests and its
  // listener sets belong together.
  explicit Both(uint64_t session)
      : QuorvelServerRequestor(session), QuorvelStreamListener(session, false) {}
  ~Both() override { CloseAllQVRequests(); }
  // Atomic because the handlers run on the network thread, on the time-out's thread or, through
  // DispatchStreamUpdate, on the test's own thread.
  std::atomic<int> quotes{0};
  std::atomic<int> bookAdds{0};
  std::atomic<int> bookAnswers{0};
  std::atomic<int> timeouts{0};
  std::atomic<int> movers{0};

 protected:
  void OnQVStreamQuoteUpdate(_QVQUOTESTREAM_QUOTE_UPDATE* const) override { ++quotes; }
  void OnQVStreamTopMarketMoversUpdate(_QVMARKET_MOVERS_STREAM_UPDATE* const) override { ++movers; }
  void OnQVStreamBookAddUpdate(_QVBOOK_ADD_UPDATE* const) override { ++bookAdds; }
  void OnQVBookStreamResponse(uint64_t, QVStreamResponseType, QVFeedSourceType) override {
    ++bookAnswers;
  }
  void OnQVRequestTimeout(uint64_t) override { ++timeouts; }
};

// Tests the listener's book set without a server: it builds one book-add record, dispatches it
// directly and looks at the counter at once, so it relies on the handler having run before the
// dispatch returns. The symbol and the feed must both match the set.
bool BookReaches(Both& b, const _QVSYMBOL& symbol, uint32_t feed) {
  auto record = std::make_unique<_QVSTREAM_UPDATE>();
  std::memset(record.get(), 0, sizeof *record);
  record->updateType = QVStreamUpdateTypeBookAdd;
  record->bookAdd.symbol = symbol;
  record->bookAdd.feedSource = feed;
  const int before = b.bookAdds.load();
  DispatchStreamUpdate(record.get(), nullptr);
  // Exactly one more call counts as reached; an update delivered twice gives false as well.
  return b.bookAdds.load() == before + 1;
}

// The same probe as BookReaches for the quote set, where the symbol alone decides.
bool Reaches(Both& b, const _QVSYMBOL& symbol) {
  auto record = std::make_unique<_QVSTREAM_UPDATE>();
  std::memset(record.get(), 0, sizeof *record);
  record->updateType = QVStreamUpdateTypeQuote;
  record->quote.symbol = symbol;
  const int before = b.quotes.load();
  DispatchStreamUpdate(record.get(), nullptr);
  return b.quotes.load() == before + 1;
}

TEST_F(ServerRequestorTest, QuoteStreamSendKeepsTheListenerSetsWhateverTheBuilderDoes) {
  // Session handle 0: every builder fails, the sets change all the same.
  Both b(0);
  _QVSYMBOL s = Stock("AAPL");
  EXPECT_FALSE(Reaches(b, s));
  EXPECT_EQ(b.SendQVQuoteStreamRequest(&s, 1, QVStreamRequestSubscribe, 30000), 0u);
  EXPECT_TRUE(Reaches(b, s));
  // A request type that is neither subscribe nor unsubscribe leaves the set as it was, so the
  // symbol still gets through afterwards.
  EXPECT_EQ(b.SendQVQuoteStreamRequest(&s, 1, static_cast<QVStreamRequestType>(9), 30000), 0u);
  EXPECT_TRUE(Reaches(b, s));
  EXPECT_EQ(b.SendQVQuoteStreamRequest(&s, 1, QVStreamRequestUnsubscribe, 30000), 0u);
  EXPECT_FALSE(Reaches(b, s));
  // No builder succeeded, so no request was ever stored and there is nothing to close.
  EXPECT_EQ(b.CloseAllQVRequests(), 0u);
  // A requestor that is no listener touches no set.
  RecordingRequestor plain(0);
  EXPECT_EQ(plain.SendQVQuoteStreamRequest(&s, 1, QVStreamRequestSubscribe, 30000), 0u);
}

bool MoversReach(Both& b, const char* key) {
  auto record = std::make_unique<_QVSTREAM_UPDATE>();
  std::memset(record.get(), 0, sizeof *record);
  record->updateType = QVStreamUpdateTypeTopMarketMovers;
  auto* update = reinterpret_cast<_QVMARKET_MOVERS_STREAM_UPDATE*>(record->member);
  // Copies no more than the field holds and adds no terminator. The zeroed record pads a shorter
  // key; a key that fills the field has no zero after it.
  std::memcpy(update->key, key, std::min<size_t>(std::strlen(key), sizeof update->key));
  const int before = b.movers.load();
  DispatchStreamUpdate(record.get(), nullptr);
  return b.movers.load() == before + 1;
}

TEST_F(ServerRequestorTest, MarketMoversSendKeepsTheListenerKeys) {
  Both b(0);  // every builder fails; the keys change all the same
  const char* key = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";  // cut to the 20 the wire carries
  EXPECT_FALSE(MoversReach(b, key));
  EXPECT_EQ(b.SendQVMarketMoversStreamRequest(key, QVStreamRequestSubscribe, 30000), 0u);
  // Holds only if the listener's key is cut the same way as the key in the update: 20 characters
  // of this text are ABCDEFGHIJKLMNOPQRST. A listener that kept all 26 letters would never match.
  EXPECT_TRUE(MoversReach(b, key));
  for (auto other : {QVStreamRequestSubscribeQuotesOnly, QVStreamRequestUnsubscribeTradesOnly}) {
    EXPECT_EQ(b.SendQVMarketMoversStreamRequest(key, other, 30000), 0u);
    EXPECT_TRUE(MoversReach(b, key));
  }
  EXPECT_EQ(b.SendQVMarketMoversStreamRequest(key, QVStreamRequestUnsubscribe, 30000), 0u);
  EXPECT_FALSE(MoversReach(b, key));
}

TEST_F(ServerRequestorTest, BookStreamAnswerSetsTheListenersBooksUnderItsFeed) {
  ManualClock::Set(100);
  Peer p;
  StartPeer(p, true);
  qvsim::BookService books(p.server);
  books.SetStreamResponseCode(2);  // a failure changes the books all the same
  // The request below names feed 0 and the answer names 3. The two differ to show which of them
  // the listener's book is stored under.
  books.SetAnswerFeed(3);
  Both b(p.session);
  const _QVSYMBOL s = Stock("AAPL");
  ASSERT_NE(b.SendQVBookStreamRequest(s, QVFeedSourceType(0), QVStreamRequestSubscribe, 30000), 0u);
  // The probes follow immediately, so the book set has to be changed before the answer's handler
  // is called.
  ASSERT_TRUE(qvtest::WaitUntil([&] { return b.bookAnswers.load() == 1; }));
  EXPECT_TRUE(BookReaches(b, s, 3));
  EXPECT_FALSE(BookReaches(b, s, 0));
  // A book-stream request that times out changes nothing.
  books.SetAnswering(false);
  ASSERT_NE(b.SendQVBookStreamRequest(s, QVStreamRequestUnsubscribe, 2000), 0u);
  // The unsubscription must have arrived before the clock moves; the step of 3 then passes its
  // 2000 ms.
  ASSERT_TRUE(books.WaitForRequests(2, 2s));
  ManualClock::Advance(3);
  ASSERT_TRUE(qvtest::WaitUntil([&] { return b.timeouts.load() == 1; }));
  EXPECT_TRUE(BookReaches(b, s, 3));
  // Answered, the unsubscription takes the book away.
  books.SetAnswering(true);
  // Sent without a feed, yet it removes the book stored under feed 3, because the answer still
  // carries 3.
  ASSERT_NE(b.SendQVBookStreamRequest(s, QVStreamRequestUnsubscribe, 30000), 0u);
  ASSERT_TRUE(qvtest::WaitUntil([&] { return b.bookAnswers.load() == 2; }));
  EXPECT_FALSE(BookReaches(b, s, 3));
  EXPECT_EQ(Pending(p), 0u);
}

// Reads the registry under its own mutex, since handlers and other threads change it. The count is
// not narrowed to an object or a session, so a test that uses it must leave no other requestor
// with book-stream requests open.
size_t BookStreamRecords() {
  ServerRequestorRegistry* registry = GetServerRequestorRegistry();
  boost::lock_guard<boost::recursive_mutex> lock(registry->mutex.native());
  return registry->bookStreamRequests.size();
}

TEST_F(ServerRequestorTest, TimedOutBookStreamRequestsLeaveNoRecordBehind) {
  ManualClock::Set(100);
  Peer p;
  StartPeer(p, true);
  qvsim::BookService books(p.server);
  books.SetAnswering(false);
  Both b(p.session);
  const _QVSYMBOL s = Stock("AAPL");
  // Both overloads, subscribe and unsubscribe: three outstanding requests
  // (the per-type limit lets three through at once).
  ASSERT_NE(b.SendQVBookStreamRequest(s, QVStreamRequestSubscribe, 2000), 0u);
  ASSERT_NE(b.SendQVBookStreamRequest(s, QVFeedSourceType(2), QVStreamRequestSubscribe, 2000), 0u);
  ASSERT_NE(b.SendQVBookStreamRequest(s, QVStreamRequestUnsubscribe, 2000), 0u);
  ASSERT_TRUE(books.WaitForRequests(3, 2s));
  // One record for each outstanding request, for unsubscriptions as well as subscriptions. This
  // also guards the later check for 0 against passing because nothing was ever recorded.
  EXPECT_EQ(BookStreamRecords(), 3u);
  ManualClock::Advance(3);
  ASSERT_TRUE(qvtest::WaitUntil([&] { return b.timeouts.load() == 3; }));
  ASSERT_TRUE(qvtest::WaitUntil([&] { return Pending(p) == 0; }));
  EXPECT_EQ(BookStreamRecords(), 0u);
  EXPECT_EQ(b.CloseAllQVRequests(), 0u);
}

// Every Send method writes the same bytes as its builder: the same calls on
// two fresh sessions (so both hand out the same ids), one through the free
// functions and one through a requestor, and the two servers' records
// compared frame by frame.
TEST_F(ServerRequestorTest, EverySendMethodWritesItsBuildersBody) {
  Peer viaFree, viaRequestor;
  StartPeer(viaFree);
  StartPeer(viaRequestor);
  RecordingRequestor r(viaRequestor.session);
  _QVSYMBOL s = Stock("IBM");
  _QVSYMBOL two[2] = {Stock("IBM"), Stock("MSFT")};
  const _QVTIME t1 = Helpers::EpochMicrosToQVTime(1'700'000'000'000'000ULL);
  // 100 seconds after t1. As the two times differ, a Send method that swapped them would write a
  // different body.
  const _QVTIME t2 = Helpers::EpochMicrosToQVTime(1'700'000'100'000'000ULL);
  const QVColumnType columns[3] = {QVColumnType(1), QVColumnType(7), QVColumnType(807)};
  const auto bars = QVBarHistoryType(1);
  const auto cursor = QVCursorType(2);
  const auto feed = QVFeedSourceType(3);
  struct Case {
    const char* name;
    // Builds and stores the request and returns its id, but does not send it; the loop below does
    // that with QVSendRequest.
    std::function<uint64_t(uint64_t)> build;  // the builder on a session, no callback
    std::function<uint64_t()> send;           // the Send method
  };
  // The answers are never given: the servers here only record. Each request
  // is closed once written, so none is held back by the in-flight limit.
  const std::vector<Case> cases = {
      {"bars by range",
       [&](uint64_t h) {
         return QVCreateBarHistoryDbRequest(h, s, bars, 5, t1, t2, true, nullptr);
       },
       [&] { return r.SendQVBarHistoryDbRequest(s, bars, 5, t1, t2, true, 30000); }},
      {"bars by cursor",
       [&](uint64_t h) {
         return QVCreateBarHistoryDbRequest(h, s, bars, 5, t1, 77, cursor, false, nullptr);
       },
       [&] { return r.SendQVBarHistoryDbRequest(s, bars, 5, t1, 77, cursor, false, 30000); }},
      {"bars by count",
       [&](uint64_t h) { return QVCreateBarHistoryDbRequest(h, s, bars, 1, 99, true, nullptr); },
       [&] { return r.SendQVBarHistoryDbRequest(s, bars, 1, 99, true, 30000); }},
      {"ticks by range",
       [&](uint64_t h) { return QVCreateTickHistoryDbRequest(h, s, true, false, t1, t2, nullptr); },
       [&] { return r.SendQVTickHistoryDbRequest(s, true, false, t1, t2, 30000); }},
      {"ticks by cursor",
       [&](uint64_t h) {
         return QVCreateTickHistoryDbRequest(h, s, false, true, t1, 12, cursor, nullptr);
       },
       [&] { return r.SendQVTickHistoryDbRequest(s, false, true, t1, 12, cursor, 30000); }},
      {"ticks by count",
       [&](uint64_t h) { return QVCreateTickHistoryDbRequest(h, s, true, true, 1000, nullptr); },
       [&] { return r.SendQVTickHistoryDbRequest(s, true, true, 1000, 30000); }},
      {"snapshot",
       [&](uint64_t h) { return QVCreateSnapshotDbRequest(h, two, 2, columns, 3, nullptr); },
       [&] { return r.SendQVSnapshotDbRequest(two, 2, columns, 3, 30000); }},
      {"quote stream",
       [&](uint64_t h) {
         return QVCreateQuoteStreamRequest(h, two, 2, QVStreamRequestSubscribeQuotesOnly, nullptr);
       },
       [&] {
         return r.SendQVQuoteStreamRequest(two, 2, QVStreamRequestSubscribeQuotesOnly, 30000);
       }},
      {"book stream, feed 0",
       [&](uint64_t h) {
         // This overload takes no feed. It is compared with the Send overload that takes none
         // either, so a pair that disagreed on the default feed would show up.
         return QVCreateBookStreamRequest(h, s, QVStreamRequestSubscribe, nullptr);
       },
       [&] { return r.SendQVBookStreamRequest(s, QVStreamRequestSubscribe, 30000); }},
      {"book stream, feed 3",
       [&](uint64_t h) {
         return QVCreateBookStreamRequest(h, s, feed, QVStreamRequestUnsubscribe, nullptr);
       },
       [&] { return r.SendQVBookStreamRequest(s, feed, QVStreamRequestUnsubscribe, 30000); }},
      {"book snapshot, feed 0",
       [&](uint64_t h) { return QVCreateBookSnapshotRequest(h, s, nullptr); },
       [&] { return r.SendQVBookSnapshotRequest(s, 30000); }},
      {"book snapshot, feed 3",
       [&](uint64_t h) { return QVCreateBookSnapshotRequest(h, s, feed, nullptr); },
       [&] { return r.SendQVBookSnapshotRequest(s, feed, 30000); }},
      {"book price statistics",
       [&](uint64_t h) { return QVCreateBookPriceStatisticsRequest(h, s, feed, nullptr); },
       [&] { return r.SendQVBookPriceStatisticsRequest(s, feed, 30000); }},
      {"exchange sessions by range",
       [&](uint64_t h) { return QVCreateExchangeSessionsListRequest(h, s, t1, t2, nullptr); },
       [&] { return r.SendQVExchangeSessionsListRequest(s, t1, t2, 30000); }},
      {"exchange sessions by count",
       [&](uint64_t h) { return QVCreateExchangeSessionsListRequest(h, s, t1, 4, true, nullptr); },
       [&] { return r.SendQVExchangeSessionsListRequest(s, t1, 4, true, 30000); }},
      {"market movers table",
       [&](uint64_t h) { return QVCreateMarketMoversDbRequest(h, "NASDAQ_GAINERS", nullptr); },
       [&] { return r.SendQVMarketMoversDbRequest("NASDAQ_GAINERS", 30000); }},
      {"market movers stream, key cut to 20",
       [&](uint64_t h) {
         // The text is longer than the 20 characters sent, so both paths have to cut it, and cut
         // it alike.
         return QVCreateMarketMoversStreamRequest(h, "ABCDEFGHIJKLMNOPQRSTUVWXYZ",
                                                  QVStreamRequestSubscribe, nullptr);
       },
       [&] {
         return r.SendQVMarketMoversStreamRequest("ABCDEFGHIJKLMNOPQRSTUVWXYZ",
                                                  QVStreamRequestSubscribe, 30000);
       }},
      {"symbol list by symbol and range",
       [&](uint64_t h) {
         return QVCreateSymbolListRequest(h, QVSymbolListTypeEquityOptions, s, t1, t2, nullptr);
       },
       [&] { return r.SendQVSymbolListRequest(QVSymbolListTypeEquityOptions, s, t1, t2, 30000); }},
      {"symbol list by symbol",
       [&](uint64_t h) {
         return QVCreateSymbolListRequest(h, QVSymbolListTypeFutures, s, nullptr);
       },
       [&] { return r.SendQVSymbolListRequest(QVSymbolListTypeFutures, s, 30000); }},
      {"symbol list by key and range",
       [&](uint64_t h) {
         return QVCreateSymbolListRequest(h, QVSymbolListTypeFutureOptions, Q(u"ES"), t1, t2,
                                          nullptr);
       },
       [&] {
         return r.SendQVSymbolListRequest(QVSymbolListTypeFutureOptions, Q(u"ES"), t1, t2, 30000);
       }},
      {"symbol list by key",
       [&](uint64_t h) {
         return QVCreateSymbolListRequest(h, QVSymbolListTypeFutureSpreads, Q(u"CL"), nullptr);
       },
       [&] { return r.SendQVSymbolListRequest(QVSymbolListTypeFutureSpreads, Q(u"CL"), 30000); }},
      {"generic list",
       [&](uint64_t h) {
         return QVCreateGenericListRequest(h, QVGenericListTypeFutureGroups, Q(u"CME"), nullptr);
       },
       [&] { return r.SendQVGenericListRequest(QVGenericListTypeFutureGroups, Q(u"CME"), 30000); }},
      {"time-zone change",
       [&](uint64_t h) { return QVCreateTimezoneChangeRequest(h, "Europe/Vienna", nullptr); },
       [&] { return r.SendQVTimezoneChangeRequest("Europe/Vienna", 30000); }},
  };
  const int connFree = qvtest::Connection(viaFree.server);
  const int connRequestor = qvtest::Connection(viaRequestor.server);
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const uint64_t a = cases[i].build(viaFree.session);
    ASSERT_NE(a, 0u);
    ASSERT_TRUE(QVSendRequest(viaFree.session, a, 30000, nullptr));
    const uint64_t b = cases[i].send();
    // The ids are part of the bodies, so they must stay in step: the first case gets 1 on both
    // sessions. One mismatch would make every later comparison fail too, hence the assertion that
    // ends the test.
    ASSERT_EQ(b, a);
    // Each case writes one frame, so after case i the connection has i + 1 of them and the last
    // one belongs to this case. Case 0 waits for 1 frame.
    ASSERT_TRUE(viaFree.server.WaitForFrames(connFree, i + 1, 2s));
    ASSERT_TRUE(viaRequestor.server.WaitForFrames(connRequestor, i + 1, 2s));
    QVCloseRequest(viaFree.session, a);
    r.CloseQVRequest(b);
    const auto fa = viaFree.server.Frames(connFree).back();
    const auto fb = viaRequestor.server.Frames(connRequestor).back();
    EXPECT_EQ(fa.type, fb.type);
    EXPECT_EQ(fa.flags, fb.flags);
    EXPECT_EQ(fa.body, fb.body);
  }
  // The login carries a fresh random key each time: only its form is compared.
  const uint64_t a = QVCreateLoginRequest(viaFree.session, Q(u"u"), Q(u"pw"), nullptr);
  ASSERT_TRUE(QVSendRequest(viaFree.session, a, 30000, nullptr));
  EXPECT_EQ(r.SendQVLoginRequest(Q(u"u"), Q(u"pw"), 30000), a);
  // The login is one frame more than the cases wrote, and again the last one on each connection.
  ASSERT_TRUE(viaFree.server.WaitForFrames(connFree, cases.size() + 1, 2s));
  ASSERT_TRUE(viaRequestor.server.WaitForFrames(connRequestor, cases.size() + 1, 2s));
  const auto la = viaFree.server.Frames(connFree).back();
  const auto lb = viaRequestor.server.Frames(connRequestor).back();
  EXPECT_EQ(la.type, 1);
  EXPECT_EQ(lb.type, 1);
  // Same user name and password, so the lengths agree although the bytes do not.
  EXPECT_EQ(la.wireLength, lb.wireLength);
}

TEST_F(ServerRequestorTest, ObjectsOutsideTheApiLifetimeDoNothing) {
  QVShutdownAPI();
  {
    // The inner block ends the object's life before the API is initialised again, so its
    // constructor, its calls and its destructor all run while the API is down.
    RecordingRequestor r(12345);
    EXPECT_EQ(r.SendQVLoginRequest(Q(u"u"), Q(u"p"), 1000), 0u);
    EXPECT_FALSE(r.CloseQVRequest(1));
    EXPECT_EQ(r.CloseAllQVRequests(), 0u);
  }
  // The fixture's clean-up expects an initialised API.
  ASSERT_TRUE(QVInitAPI());
}

// Threads send through several sessions while the servers answer, hold
// answers back and drop connections, and requestors are destroyed with
// requests in flight.
TEST_F(ServerRequestorTest, ManyThreadsManySessionsObjectsDestroyedMidFlight) {
  constexpr int kPeers = 4;
  std::vector<std::unique_ptr<Peer>> peers;
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(std::make_unique<Peer>());
    StartPeer(*peers.back());
    peers.back()->history.SetBarCount(2);
  }
  // Peers 0 and 2 get the uneven script; 1 and 3 keep answering each request with two bars.
  for (int i = 0; i < kPeers; i += 2) {
    peers[i]->history.SetScript(3, [](const qvsim::HistoryRequest& r) {
      std::vector<qvsim::Reply> replies;
      if (r.requestId % 3 == 0) return replies;  // never answered
      qvsim::HistoryHead head;
      head.requestId = r.requestId;
      qvsim::Reply reply;
      reply.type = 4;
      reply.body = qvsim::BarHistoryBody(head, qvsim::GenerateBars(1));
      // Delays of 0 to 3 ms, so answers overtake one another: id 7 waits 3 ms and id 8 none. Id 6
      // is divisible by 3 and gets no answer at all.
      reply.delay = std::chrono::milliseconds(r.requestId % 4);
      replies.push_back(reply);
      return replies;
    });
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Seeded with the thread's number, so each thread draws the same pauses on every run.
      std::mt19937 rng(static_cast<uint32_t>(t));
      const _QVSYMBOL s = Stock("IBM");
      for (int round = 0; round < 40; ++round) {
        // Lives for one round and is destroyed at its end with whatever is still open. Thread 5
        // starts at peer 1, then takes 2, 3 and 0, so different threads keep sharing a session.
        auto r = std::make_unique<RecordingRequestor>(peers[(t + round) % kPeers]->session);
        for (int i = 0; i < 4; ++i) {
          // The result is ignored because a send can fail while the connection is down. Four of
          // one type exceed the in-flight limit of three, so held requests can be among those the
          // destructor closes.
          r->SendQVBarHistoryDbRequest(s, QVBarHistoryType(1), 0, 2, false, 1000);
        }
        // About half the rounds destroy the object at once; the others wait 0 to 2 ms, which lets
        // some answers arrive during the destruction.
        if (rng() % 2 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 3));
      }
    });
  }
  threads.emplace_back([&] {
    // Up to six drops, 30 ms apart, on peers 0, 1, 2, 3, 0 and 1. It stops early once the senders
    // are done.
    for (int i = 0; i < 6 && !stop; ++i) {
      std::this_thread::sleep_for(30ms);
      Peer& p = *peers[static_cast<size_t>(i) % kPeers];
      p.server.Close(p.server.LatestConnection());
    }
  });
  // Joins the senders and leaves out the last thread, which drops the connections; that one is
  // told to stop only when no sender is left.
  for (size_t i = 0; i + 1 < threads.size(); ++i) threads[i].join();
  stop = true;
  threads.back().join();
  // Every object is gone: no entry of theirs is left behind.
  for (auto& p : peers) {
    RecordingRequestor probe(p->session);
    EXPECT_EQ(probe.CloseAllQVRequests(), 0u);
  }
}

}  // namespace
