// The time-zone change: the request's name field, the answer's record, the
// session's name replaced after the callback and carried by later logins
// (also after a reconnection), answers that change nothing, and logins
// built while answers replace the name on the network thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/Session.h"
#include "net/ServerConnection.h"
#include "qvsim/LoginService.h"
#include "qvsim/TimeZoneService.h"
#include "qvsim/WireEncode.h"
#include "requests/Requests.h"
#include "support/TestSupport.h"

using namespace qvlib;

namespace {

using qvsim::Bytes;
using qvsim::TextBytes;
using qvtest::Recorder;
using namespace std::chrono_literals;

template <typename T>
T V(T value) {
  return value;
}

const QVWCHAR* Q(const char16_t* text) { return reinterpret_cast<const QVWCHAR*>(text); }

constexpr size_t kLoginZoneOffset = 103;

Bytes Field50(const std::string& name) {
  Bytes b(50, 0);
  std::memcpy(b.data(), name.data(), std::min<size_t>(name.size(), 50));
  return b;
}

// The time-zone field of a login request still in the table.
Bytes LoginZoneField(uint64_t session, uint64_t id) {
  Request r;
  if (!SessionFromHandle(session)->GetRequests()->Get(id, r)) return Bytes();
  const Bytes& b = r.GetBody();
  return Bytes(b.begin() + kLoginZoneOffset, b.begin() + kLoginZoneOffset + 50);
}

struct ZoneCall {
  uint64_t session = 0;
  uint64_t requestId = 0;
  _QVTIMEZONE record{};
  std::string nameDuringCall;  // the session's name while the callback ran
  Bytes loginZone;             // of a login built inside the callback, when asked
};
std::mutex g_mutex;
std::vector<ZoneCall> g_calls;
std::atomic<bool> g_loginInCallback{false};

void OnZone(uint64_t session, uint64_t id, _QVTIMEZONE* record) {
  ZoneCall c;
  c.session = session;
  c.requestId = id;
  c.record = *record;
  c.nameDuringCall = SessionFromHandle(session)->GetTimeZone();
  if (g_loginInCallback.load()) {
    const uint64_t login = QVCreateLoginRequest(session, Q(u"u"), Q(u"p"), nullptr);
    c.loginZone = LoginZoneField(session, login);
    QVCloseRequest(session, login);
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  g_calls.push_back(std::move(c));
}

std::vector<ZoneCall> Calls() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_calls;
}

class TimezoneChangeTest : public qvtest::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_calls.clear();
    }
    g_loginInCallback.store(false);
    session_ = MakeSession();
    S()->SetTimeZone("America/New_York");
  }
  Session* S() { return SessionOf(session_); }
  bool Stored(uint64_t id) {
    Request r;
    return S()->GetRequests()->Get(id, r);
  }
  // The handler gets the body in a buffer of its own size.
  void Answer(uint64_t id, const qvsim::TimeZoneAnswer& answer) {
    const Bytes body = qvsim::TimeZoneAnswerBody(id, answer);
    std::vector<uint8_t> exact(body.begin(), body.end());
    S()->GetServerConnection()->HandleTimezoneChangeResponse(exact.empty() ? nullptr : exact.data(),
                                                             static_cast<uint32_t>(exact.size()));
  }
  static qvsim::TimeZoneAnswer Named(const Bytes& name) {
    qvsim::TimeZoneAnswer a;
    a.name = name;
    return a;
  }
  uint64_t session_ = 0;
};

TEST_F(TimezoneChangeTest, RequestCarriesTheFirstFiftyBytesOfTheName) {
  const std::string fifty(50, 'F');
  const std::string sixty = std::string(50, 'S') + "0123456789";
  struct Case {
    const char* name;
    Bytes field;
  };
  for (const Case& c :
       {Case{"Europe/Paris", Field50("Europe/Paris")}, Case{fifty.c_str(), Field50(fifty)},
        Case{sixty.c_str(), Field50(sixty)}, Case{"", Bytes(50, 0)}, Case{nullptr, Bytes(50, 0)}}) {
    SCOPED_TRACE(c.name == nullptr ? "null" : c.name);
    const uint64_t id = QVCreateTimezoneChangeRequest(session_, c.name, &OnZone);
    ASSERT_NE(id, 0u);
    Request r;
    ASSERT_TRUE(S()->GetRequests()->Get(id, r));
    EXPECT_EQ(r.GetMessageType(), 58u);
    EXPECT_FALSE(r.IsEncrypted());
    const Bytes& b = r.GetBody();
    ASSERT_EQ(b.size(), 58u);
    uint64_t sentId;
    std::memcpy(&sentId, b.data(), 8);
    EXPECT_EQ(sentId, id);
    EXPECT_EQ(Bytes(b.begin() + 8, b.end()), c.field);
  }
  // The session's own name is not touched by a request.
  EXPECT_EQ(S()->GetTimeZone(), "America/New_York");
  QVShutdownAPI();
  EXPECT_EQ(QVCreateTimezoneChangeRequest(session_, "X", &OnZone), 0u);
  ASSERT_TRUE(QVInitAPI());
}

TEST_F(TimezoneChangeTest, AnswerFillsTheRecordAndReplacesTheNameAfterTheCallback) {
  g_loginInCallback.store(true);
  const uint64_t id = QVCreateTimezoneChangeRequest(session_, "Asia/Tokyo", &OnZone);
  qvsim::TimeZoneAnswer a = Named(TextBytes("Asia/Tokyo"));
  a.timeMicros = qvsim::EpochMicrosFromDate(2024, 7, 4, 13, 14, 15, 16);
  a.value = 0x1122334455667788ULL;
  a.label = TextBytes("JST-LABEL!");
  a.flag = 0xC3;
  Answer(id, a);

  const auto calls = Calls();
  ASSERT_EQ(calls.size(), 1u);
  const ZoneCall& c = calls[0];
  EXPECT_EQ(c.session, session_);
  EXPECT_EQ(c.requestId, id);
  EXPECT_EQ(V(c.record.time.year), 2024);
  EXPECT_EQ(V(c.record.time.month), 7);
  EXPECT_EQ(V(c.record.time.second), 15);
  EXPECT_EQ(V(c.record.time.microsecond), 16u);
  EXPECT_EQ(Bytes(c.record.name, c.record.name + 50), Field50("Asia/Tokyo"));
  EXPECT_EQ(Bytes(c.record.label, c.record.label + 10), TextBytes("JST-LABEL!"));
  EXPECT_EQ(V(c.record.value), 0x1122334455667788ULL);
  EXPECT_EQ(c.record.flag, 0xC3);
  // Inside the callback the old name holds, for the session and for a login.
  EXPECT_EQ(c.nameDuringCall, "America/New_York");
  EXPECT_EQ(c.loginZone, Field50("America/New_York"));
  EXPECT_EQ(S()->GetTimeZone(), "Asia/Tokyo");
  EXPECT_FALSE(Stored(id));

  // The next login carries the new name.
  const uint64_t login = QVCreateLoginRequest(session_, Q(u"u"), Q(u"p"), nullptr);
  EXPECT_EQ(LoginZoneField(session_, login), Field50("Asia/Tokyo"));
}

TEST_F(TimezoneChangeTest, NamesOfTheAnswer) {
  const std::string fifty = std::string(49, 'Z') + "!";
  Bytes leadingZero = TextBytes("_Ignored/Zone");
  leadingZero[0] = 0;
  struct Case {
    const char* what;
    Bytes name;
    std::string expected;  // the session's name after the answer
  };
  for (const Case& c :
       {Case{"fifty characters", TextBytes(fifty), fifty},
        Case{"cut at its first zero", TextBytes(std::string("Ab\0cd", 5)), "Ab"},
        Case{"first byte zero", leadingZero, "Ab"}, Case{"all zero", Bytes(50, 0), "Ab"}}) {
    SCOPED_TRACE(c.what);
    const size_t before = Calls().size();
    const uint64_t id = QVCreateTimezoneChangeRequest(session_, "whatever", &OnZone);
    Answer(id, Named(c.name));
    // Every answer reaches the callback, its name bytes as they came.
    const auto calls = Calls();
    ASSERT_EQ(calls.size(), before + 1);
    Bytes field = c.name;
    field.resize(50, 0);
    EXPECT_EQ(Bytes(calls.back().record.name, calls.back().record.name + 50), field);
    EXPECT_EQ(S()->GetTimeZone(), c.expected);
    EXPECT_FALSE(Stored(id));
  }
}

TEST_F(TimezoneChangeTest, RequestWithoutCallbackStillReplacesTheName) {
  const uint64_t id = QVCreateTimezoneChangeRequest(session_, "Europe/Oslo", nullptr);
  Answer(id, Named(TextBytes("Europe/Oslo")));
  EXPECT_EQ(S()->GetTimeZone(), "Europe/Oslo");
  EXPECT_FALSE(Stored(id));
  EXPECT_TRUE(Calls().empty());
}

TEST_F(TimezoneChangeTest, AnswersThatChangeNothing) {
  const uint64_t id = QVCreateTimezoneChangeRequest(session_, "Asia/Tokyo", &OnZone);
  // Too short for the block: dropped, the request left to time out.
  for (size_t cut : {8u, 9u, 24u, 74u, 84u}) {
    qvsim::TimeZoneAnswer a = Named(TextBytes("Asia/Tokyo"));
    a.cutTo = cut;
    Answer(id, a);
    EXPECT_TRUE(Stored(id)) << cut;
  }
  S()->GetServerConnection()->HandleTimezoneChangeResponse(nullptr, 0);
  const uint8_t seven[7] = {};
  S()->GetServerConnection()->HandleTimezoneChangeResponse(seven, sizeof seven);

  // The id of another family's request: that request is left alone.
  Requests* table = S()->GetRequests();
  const uint64_t other = S()->NextRequestId();
  const Bytes body = qvtest::U64Body(other);
  ASSERT_TRUE(table->Add(
      other, Request(50, other, body.data(), body.size(), Request::AsCallback(&OnZone), false)));
  Answer(other, Named(TextBytes("Asia/Tokyo")));
  EXPECT_TRUE(Stored(other));

  // An id that is not waiting (closed, or never asked for).
  const uint64_t closed = QVCreateTimezoneChangeRequest(session_, "Asia/Tokyo", &OnZone);
  QVCloseRequest(session_, closed);
  Answer(closed, Named(TextBytes("Asia/Tokyo")));
  Answer(id + 1000, Named(TextBytes("Asia/Tokyo")));

  EXPECT_TRUE(Calls().empty());
  EXPECT_EQ(S()->GetTimeZone(), "America/New_York");
  EXPECT_TRUE(Stored(id));
}

class TimezoneChangeSocketTest : public TimezoneChangeTest {
 protected:
  uint64_t Connected(qvsim::Server& server) {
    const uint64_t s = MakeSession();
    EXPECT_TRUE(Start(s, server.Port()));
    EXPECT_TRUE(Recorder::Get().WaitForStatusCount(s, 1));
    return s;
  }
  static void Login(uint64_t s) {
    const uint64_t id = QVCreateLoginRequest(s, Q(u"user"), Q(u"pw"), nullptr);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(QVSendRequest(s, id, 30000, nullptr));
  }
};

TEST_F(TimezoneChangeSocketTest, LaterLoginsCarryTheNewNameAlsoAfterAReconnection) {
  qvsim::Server server;
  qvsim::LoginService logins(server);
  logins.SetPassword(u"pw");
  qvsim::TimeZoneService zones(server);
  const uint64_t s = Connected(server);

  Login(s);
  ASSERT_TRUE(logins.WaitForRequests(1, 5000ms));
  EXPECT_EQ(logins.Requests()[0].timeZoneName, "America/New_York");

  const uint64_t id = QVCreateTimezoneChangeRequest(s, "Australia/Sydney", &OnZone);
  ASSERT_TRUE(QVSendRequest(s, id, 30000, nullptr));
  ASSERT_TRUE(qvtest::WaitUntil([] { return Calls().size() == 1; }));
  ASSERT_TRUE(qvtest::WaitUntil([&] { return SessionOf(s)->GetTimeZone() == "Australia/Sydney"; }));
  ASSERT_EQ(zones.Requests().size(), 1u);
  EXPECT_EQ(zones.Requests()[0].name, "Australia/Sydney");
  EXPECT_NE(Calls()[0].requestId, 0u);

  Login(s);
  ASSERT_TRUE(logins.WaitForRequests(2, 5000ms));
  EXPECT_EQ(logins.Requests()[1].timeZoneName, "Australia/Sydney");

  // The server drops the connection; the session reconnects and logs in again.
  server.Close(qvtest::Connection(server));
  ASSERT_TRUE(Recorder::Get().WaitForStatusCount(s, 3));
  EXPECT_EQ(Recorder::Get().StatusValues(s), (std::vector<uint32_t>{3, 1, 3}));
  Login(s);
  ASSERT_TRUE(logins.WaitForRequests(3, 5000ms));
  const auto requests = logins.Requests();
  EXPECT_EQ(requests[2].connection, 2);
  EXPECT_EQ(requests[2].timeZoneName, "Australia/Sydney");
  EXPECT_EQ(requests[2].timeZoneField, Field50("Australia/Sydney"));
  QVShutdownSession(s);
}

// Logins built in a loop on this thread while answers naming two zones in
// turn replace the session's name on the network thread: every login
// carries one name whole.
TEST_F(TimezoneChangeSocketTest, LoginsBuiltWhileAnswersAlternateSeeWholeNames) {
  const std::string a = "Zone/A";
  const std::string b = "Pacific/A_Much_Longer_Zone_Name_Of_Forty_Bytes!";
  qvsim::Server server;
  qvsim::TimeZoneService zones(server);
  zones.SetAnswers({Named(TextBytes(a)), Named(TextBytes(b))});
  const uint64_t s = Connected(server);

  const size_t kAnswers = 40;
  const Bytes fields[3] = {Field50("America/New_York"), Field50(a), Field50(b)};
  size_t sent = 0;
  size_t logins = 0;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (Calls().size() < kAnswers && std::chrono::steady_clock::now() < deadline) {
    if (sent < kAnswers) {
      const uint64_t id = QVCreateTimezoneChangeRequest(s, "any", &OnZone);
      ASSERT_TRUE(QVSendRequest(s, id, 30000, nullptr));
      ++sent;
    }
    const uint64_t login = QVCreateLoginRequest(s, Q(u"u"), Q(u"p"), nullptr);
    const Bytes zone = LoginZoneField(s, login);
    QVCloseRequest(s, login);
    ASSERT_TRUE(zone == fields[0] || zone == fields[1] || zone == fields[2]) << logins;
    ++logins;
  }
  ASSERT_EQ(Calls().size(), kAnswers);
  // The answers were handled in order: the last one named the second zone.
  // Its callback has run; the name is replaced just after it.
  EXPECT_TRUE(qvtest::WaitUntil([&] { return SessionOf(s)->GetTimeZone() == b; }));
  EXPECT_GE(logins, kAnswers);
  QVShutdownSession(s);
}

}  // namespace
