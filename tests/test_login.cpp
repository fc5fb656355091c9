// The login: the request's anatomy for fixed random values, the answer, and
// the switch to the login's own key against the simulated server.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/Session.h"
#include "net/ServerConnection.h"
#include "qvsim/LoginService.h"
#include "qvsim/WireEncode.h"
#include "requests/Request.h"
#include "requests/Requests.h"
#include "support/TestSupport.h"
#include "wire/RandomValues.h"

using namespace qvlib;

namespace {

// Text literals of the tests as the API's UTF-16 unit type (wchar_t on Windows).
const QVWCHAR* Q(const char16_t* text) { return reinterpret_cast<const QVWCHAR*>(text); }

using qvsim::Bytes;
using qvtest::ManualClock;
using qvtest::Recorder;
using namespace std::chrono_literals;

// The random source of these tests: draw d gives the bytes 16 * (d + 1) + i.
std::atomic<int> g_draws{0};
std::atomic<bool> g_randomFails{false};

bool FixedRandom(uint8_t* out, size_t n) {
  if (g_randomFails.load()) return false;
  const int draw = g_draws.fetch_add(1);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(16 * (draw + 1) + i);
  return true;
}

Bytes Draw(int d) {
  Bytes b(16);
  for (size_t i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>(16 * (d + 1) + i);
  return b;
}

struct LoginEvent {
  uint64_t session;
  uint64_t requestId;
  _QVLOGIN_RESPONSE response;
  size_t serverTimesBefore;  // server-time callbacks seen when this ran
};
std::mutex g_mutex;
std::vector<LoginEvent> g_logins;

void OnLogin(uint64_t session, uint64_t requestId, _QVLOGIN_RESPONSE* response) {
  LoginEvent e{session, requestId, *response, Recorder::Get().ServerTimes().size()};
  std::lock_guard<std::mutex> lock(g_mutex);
  g_logins.push_back(e);
}

std::vector<LoginEvent> Logins() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_logins;
}

std::atomic<int> g_timeouts{0};
void OnTimeout(uint64_t) { g_timeouts.fetch_add(1); }

// Packed record fields are compared by value, never by reference.
uint64_t Wide(uint64_t v) { return v; }

Bytes KeyOf(const SessionKey& key) { return Bytes(key.data(), key.data() + key.size); }

Bytes U16Le(const std::u16string& text, size_t units) {
  Bytes out(2 * units, 0);
  for (size_t i = 0; i < units && i < text.size(); ++i) {
    out[2 * i] = static_cast<uint8_t>(text[i]);
    out[2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
  }
  return out;
}

class LoginTest : public qvtest::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    g_draws.store(0);
    g_randomFails.store(false);
    g_timeouts.store(0);
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_logins.clear();
    }
    SetRandomSourceOverrideForTests(&FixedRandom);
  }
  void TearDown() override {
    SetRandomSourceOverrideForTests(nullptr);
    ApiTest::TearDown();
  }

  Bytes BodyOf(uint64_t session, uint64_t id) {
    Request r;
    EXPECT_TRUE(SessionOf(session)->GetRequests()->Get(id, r));
    return r.GetBody();
  }

  // A session connected to the server, with an API user id.
  uint64_t Connected(qvsim::Server& server) {
    ManualClock::Set(1000);
    const uint64_t s = MakeSession(30000, qvtest::FastTiming(true));
    _QVGUID user;
    for (int i = 0; i < 16; ++i) user.bytes[i] = static_cast<uint8_t>(0xA0 + i);
    QVSetAPIUserId(s, &user);
    EXPECT_TRUE(Start(s, server.Port()));
    EXPECT_TRUE(Recorder::Get().WaitForStatusCount(s, 1));
    return s;
  }
};

TEST_F(LoginTest, RequestAnatomyForFixedInputs) {
  qvsim::Server server;
  qvsim::LoginService service(server);
  service.SetPassword(u"secret");
  const uint64_t s = Connected(server);
  const int conn = qvtest::Connection(server);

  const uint64_t id = QVCreateLoginRequest(s, Q(u"alice"), Q(u"secret"), &OnLogin);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(KeyOf(SessionOf(s)->GetKey()), qvsim::InitialKey());
  EXPECT_EQ(KeyOf(SessionOf(s)->GetPendingKey()), Draw(0));
  const Bytes body = BodyOf(s, id);
  ASSERT_EQ(body.size(), 618u);

  qvsim::LoginRequest r = qvsim::DecodeLoginRequest(body, u"secret");
  EXPECT_EQ(r.requestId, id);
  EXPECT_EQ(r.apiVersion, 6u);
  EXPECT_EQ(r.userNameField, U16Le(u"alice", 20));
  EXPECT_EQ(r.credentialsLength, 64u);
  EXPECT_EQ(r.clientId, qvsim::ClientId());
  EXPECT_EQ(r.userIdKey, Draw(1));  // drawn after the offered key
  Bytes user(16);
  for (int i = 0; i < 16; ++i) user[i] = static_cast<uint8_t>(0xA0 + i);
  EXPECT_EQ(r.apiUserId, user);
  EXPECT_EQ(Bytes(body.begin() + 86, body.begin() + 102),
            qvsim::wire::EncryptBlocks(Draw(1), user.data(), 16));
  EXPECT_EQ(r.loginFlags, 0);
  Bytes zone(50, 0);
  std::memcpy(zone.data(), "America/New_York", 16);
  EXPECT_EQ(r.timeZoneField, zone);
  EXPECT_EQ(r.trailingField, Bytes(401, 0));
  ASSERT_TRUE(r.credentialsOk);
  Bytes plain = U16Le(u"secret", 20);
  const Bytes offered = Draw(0);
  plain.insert(plain.end(), offered.begin(), offered.end());
  EXPECT_EQ(r.credentialsPlain, plain);
  EXPECT_TRUE(r.passwordMatches);

  // On the wire: message 1, enciphered under the initial key, 624 bytes.
  service.SetAnswer(qvsim::LoginAnswer{});
  ASSERT_TRUE(QVSendRequest(s, id, 30000, nullptr));
  ASSERT_TRUE(service.WaitForRequests(1, 5s));
  ASSERT_TRUE(server.WaitForFrames(conn, 1, 5s));  // recorded after its handler ran
  const auto frames = server.Frames(conn);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames[0].type, 1);
  EXPECT_EQ(frames[0].flags & 1, 1);
  EXPECT_EQ(frames[0].wireLength, 624u);
  const qvsim::LoginRequest seen = service.Requests()[0];
  EXPECT_TRUE(seen.deciphered);
  EXPECT_EQ(seen.bodySize, 618u);
  EXPECT_EQ(seen.offeredKey, Draw(0));
  EXPECT_EQ(seen.apiUserId, user);
}

TEST_F(LoginTest, NamesPasswordsAndTimeZonesAreCutAndPadded) {
  struct Case {
    std::u16string user, password;
    std::string zone;
  };
  const Case cases[] = {
      {u"abcdefghijklmnopqrstuvwxy", u"ABCDEFGHIJKLMNOPQRSTUVWXY", std::string(60, 'z')},
      {u"abc", u"xyz", "UTC"},
      {u"", u"", ""},
      {u"\u00e9\u4e2d", u"p\u00e9", std::string(50, 'q')},
  };
  const uint64_t s = MakeSession();
  for (const Case& c : cases) {
    SessionOf(s)->SetTimeZone(c.zone);
    const uint64_t id = QVCreateLoginRequest(s, Q(c.user.c_str()), Q(c.password.c_str()), nullptr);
    ASSERT_NE(id, 0u);
    const Bytes body = BodyOf(s, id);
    ASSERT_EQ(body.size(), 618u);
    const qvsim::LoginRequest r = qvsim::DecodeLoginRequest(body, c.password);
    EXPECT_EQ(r.userNameField, U16Le(c.user, 20));
    ASSERT_TRUE(r.credentialsOk);  // the password key is the 40 padded bytes
    EXPECT_EQ(Bytes(r.credentialsPlain.begin(), r.credentialsPlain.begin() + 40),
              U16Le(c.password, 20));
    EXPECT_EQ(qvsim::PasswordKey(c.password), U16Le(c.password, 20));
    Bytes zone(50, 0);
    std::memcpy(zone.data(), c.zone.data(), std::min<size_t>(50, c.zone.size()));
    EXPECT_EQ(r.timeZoneField, zone);
  }
  // Two logins offer different keys; the second's is the pending one.
  EXPECT_EQ(KeyOf(SessionOf(s)->GetPendingKey()), Draw(6));
}

TEST_F(LoginTest, NoRequestWithoutRandomValuesOrApi) {
  const uint64_t s = MakeSession();
  g_randomFails.store(true);
  EXPECT_EQ(QVCreateLoginRequest(s, Q(u"a"), Q(u"b"), &OnLogin), 0u);
  EXPECT_TRUE(SessionOf(s)->GetKey().empty());  // nothing changed
  EXPECT_EQ(SessionOf(s)->GetRequests()->Size(), 0u);
  g_randomFails.store(false);
  EXPECT_EQ(QVCreateLoginRequest(s, nullptr, Q(u"b"), &OnLogin), 0u);
  EXPECT_EQ(QVCreateLoginRequest(s, Q(u"a"), nullptr, &OnLogin), 0u);
}

TEST(LoginWithoutApiTest, ReturnsZero) {
  EXPECT_EQ(QVCreateLoginRequest(1, Q(u"a"), Q(u"b"), nullptr), 0u);
}

qvsim::LoginAnswer SuccessAnswer() {
  qvsim::LoginAnswer a;
  a.result = 1;
  a.serverTimeMicros = qvsim::EpochMicrosFromDate(2024, 3, 15, 14, 30, 5, 250);
  a.entitlements[0] = 1;
  a.entitlements[7] = 1;
  a.entitlements[254] = 1;
  a.zoneTimeMicros = qvsim::EpochMicrosFromDate(2024, 3, 10, 2);
  a.zoneValue = 0x0102030405060708ull;
  a.zoneName = "America/New_York";
  a.zoneLabel = "EDT-LABEL!";
  a.zoneFlag = 0x5A;
  return a;
}

TEST_F(LoginTest, SuccessInstallsTheOfferedKey) {
  qvsim::Server server;
  qvsim::LoginService service(server);
  service.SetPassword(u"pw");
  qvsim::LoginAnswer answer = SuccessAnswer();
  answer.encrypt = true;  // message 2 itself under the initial key
  service.SetAnswer(answer);
  const uint64_t s = Connected(server);
  const int conn = qvtest::Connection(server);

  const uint64_t id = QVCreateLoginRequest(s, Q(u"user"), Q(u"pw"), &OnLogin);
  ASSERT_TRUE(QVSendRequest(s, id, 30000, nullptr));
  ASSERT_TRUE(Recorder::Get().WaitForServerTimes(1));
  const auto logins = Logins();
  ASSERT_EQ(logins.size(), 1u);
  const LoginEvent& e = logins[0];
  EXPECT_EQ(e.session, s);
  EXPECT_EQ(e.requestId, id);
  EXPECT_EQ(e.serverTimesBefore, 0u);  // the server-time callback comes after
  EXPECT_EQ(Wide(e.response.loginResult), 1u);
  EXPECT_EQ(e.response.entitlements[0], 1);
  EXPECT_EQ(e.response.entitlements[1], 0);
  EXPECT_EQ(e.response.entitlements[7], 1);
  EXPECT_EQ(e.response.entitlements[254], 1);
  EXPECT_EQ(Wide(e.response.serverTime.year), 2024);
  EXPECT_EQ(Wide(e.response.serverTime.second), 5);
  EXPECT_EQ(Wide(e.response.serverTime.microsecond), 250u);
  EXPECT_EQ(Wide(e.response.timeZone.time.day), 10);
  EXPECT_EQ(Wide(e.response.timeZone.time.hour), 2);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.response.timeZone.name)),
            "America/New_York");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.response.timeZone.label), 10),
            "EDT-LABEL!");
  EXPECT_EQ(Wide(e.response.timeZone.value), 0x0102030405060708ull);
  EXPECT_EQ(e.response.timeZone.flag, 0x5A);
  const auto times = Recorder::Get().ServerTimes();
  EXPECT_EQ(std::memcmp(&times[0], &e.response.serverTime, sizeof(_QVTIME)), 0);
  EXPECT_EQ(KeyOf(SessionOf(s)->GetKey()), Draw(0));
  EXPECT_EQ(SessionOf(s)->GetRequests()->Size(), 0u);

  // A frame the server enciphers with the new key is understood.
  ASSERT_TRUE(
      server.SendFrame(conn, 21, qvtest::U64Body(qvsim::EpochMicrosFromDate(2030, 1, 2)), true));
  ASSERT_TRUE(Recorder::Get().WaitForServerTimes(2));
  EXPECT_EQ(Wide(Recorder::Get().ServerTimes()[1].year), 2030);
}

TEST_F(LoginTest, FailureKeepsTheInitialKey) {
  qvsim::Server server;
  qvsim::LoginService service(server);
  service.SetPassword(u"right");
  service.SetAnswer(SuccessAnswer());
  const uint64_t s = Connected(server);
  const int conn = qvtest::Connection(server);

  // The wrong password: the server answers 3 and keeps its key.
  const uint64_t id = QVCreateLoginRequest(s, Q(u"user"), Q(u"wrong"), &OnLogin);
  ASSERT_TRUE(QVSendRequest(s, id, 30000, nullptr));
  ASSERT_TRUE(qvtest::WaitUntil([] { return Logins().size() == 1; }));
  EXPECT_EQ(Wide(Logins()[0].response.loginResult), 3u);
  EXPECT_EQ(KeyOf(SessionOf(s)->GetKey()), qvsim::InitialKey());
  EXPECT_EQ(KeyOf(SessionOf(s)->GetPendingKey()), Draw(0));

  // A frame under the offered key is not understood; one under the initial
  // key is.
  ASSERT_TRUE(Recorder::Get().WaitForServerTimes(1));  // the login's own
  server.SetKey(conn, Draw(0));
  ASSERT_TRUE(
      server.SendFrame(conn, 21, qvtest::U64Body(qvsim::EpochMicrosFromDate(2031, 1, 1)), true));
  server.SetKey(conn, qvsim::InitialKey());
  ASSERT_TRUE(
      server.SendFrame(conn, 21, qvtest::U64Body(qvsim::EpochMicrosFromDate(2032, 1, 1)), true));
  ASSERT_TRUE(Recorder::Get().WaitForServerTimes(2));
  EXPECT_EQ(Wide(Recorder::Get().ServerTimes()[1].year), 2032);
}

TEST_F(LoginTest, ALoginGoesOutUnderTheInitialKeyWhateverAnswersCameBefore) {
  // Steps: b builds, s sends, w waits for the answer to login 1 or 2. The
  // service reads logins under the initial key only and switches to the
  // offered key of each it reads; the session ends on the key of the login
  // the service read last.
  struct Case {
    const char* name;
    const char* steps;
    int keyOf;
  };
  const Case cases[] = {
      {"second built while the first is unanswered", "b1 s1 b2 w1 s2 w2", 2},
      {"second built before the first is sent", "b1 b2 s1 w1 s2 w2", 2},
      {"the first built is written last", "b1 b2 s2 w2 s1 w1", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qvsim::Server server;
    qvsim::LoginService service(server);
    service.SetPassword(u"pw");
    qvsim::LoginAnswer answer = SuccessAnswer();
    // Late enough that the second login is built before the first answer
    // is handled.
    answer.delay = 300ms;
    service.SetAnswer(answer);
    g_draws.store(0);
    const uint64_t s = Connected(server);
    const int conn = qvtest::Connection(server);
    uint64_t ids[3] = {};
    size_t sent = 0;
    for (const char* p = c.steps; *p != 0; p += 3) {
      const int n = p[1] - '0';
      if (p[0] == 'b') {
        ids[n] = QVCreateLoginRequest(s, Q(u"user"), Q(u"pw"), &OnLogin);
      } else if (p[0] == 's') {
        ASSERT_TRUE(QVSendRequest(s, ids[n], 30000, nullptr));
        ++sent;
      } else {
        ASSERT_TRUE(service.WaitForRequests(sent, 5s)) << p;
        ASSERT_TRUE(qvtest::WaitUntil([&] {
          const auto logins = Logins();
          return std::any_of(logins.begin(), logins.end(),
                             [&](const LoginEvent& e) { return e.requestId == ids[n]; });
        })) << p;
      }
      if (p[2] == 0) break;
    }
    // Both were read under the initial key, both succeeded.
    const auto seen = service.Requests();
    ASSERT_EQ(seen.size(), 2u);
    for (const auto& r : seen) {
      EXPECT_TRUE(r.deciphered);
      EXPECT_EQ(r.answeredResult, 1);
    }
    for (const auto& f : server.Frames(conn)) {
      Bytes plain;
      EXPECT_TRUE(qvsim::wire::DecryptPayload(qvsim::InitialKey(), f.cipher.data(), f.cipher.size(),
                                              plain));
    }
    // Each login draws its offered key first, then its user-id key.
    const Bytes expected = Draw(c.keyOf == 1 ? 0 : 2);
    EXPECT_EQ(KeyOf(SessionOf(s)->GetKey()), expected);
    EXPECT_TRUE(SessionAccess::OwnKeyInForce(*SessionOf(s)));
    // The session and the service agree on the key.
    const size_t before = Recorder::Get().ServerTimes().size();
    ASSERT_TRUE(
        server.SendFrame(conn, 21, qvtest::U64Body(qvsim::EpochMicrosFromDate(2034, 1, 1)), true));
    ASSERT_TRUE(Recorder::Get().WaitForServerTimes(before + 1));
    EXPECT_EQ(Wide(Recorder::Get().ServerTimes().back().year), 2034);
    QVShutdownSession(s);
    Destroy(s);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_logins.clear();
  }
}

struct UnmatchedCase {
  const char* name;
  bool late;          // answered after the request timed out
  uint64_t idOffset;  // the answer names another id
};

TEST_F(LoginTest, UnmatchedSuccessKeepsBothSidesOnTheInitialKey) {
  const UnmatchedCase cases[] = {
      {"late answer", true, 0},
      {"unknown id", false, 1000},
  };
  for (const UnmatchedCase& c : cases) {
    SCOPED_TRACE(c.name);
    qvsim::Server server;
    qvsim::LoginService service(server);
    qvsim::LoginAnswer answer = SuccessAnswer();
    if (c.late) answer.delay = 1500ms;
    const uint64_t s = Connected(server);
    const int conn = qvtest::Connection(server);
    const uint64_t id = QVCreateLoginRequest(s, Q(u"u"), Q(u""), &OnLogin);
    if (c.idOffset != 0) answer.answerId = id + c.idOffset;
    service.SetAnswer(answer);
    ASSERT_TRUE(QVSendRequest(s, id, 1000, &OnTimeout));
    ASSERT_TRUE(service.WaitForRequests(1, 5s));
    if (c.late) {
      ManualClock::Advance(5);
      ASSERT_TRUE(qvtest::WaitUntil([] { return g_timeouts.load() == 1; }));
    }
    // The server switched; the client cannot follow, so it drops the
    // connection and both start again from the initial key.
    ASSERT_TRUE(server.WaitForClose(conn, 5s));
    EXPECT_TRUE(Logins().empty());
    EXPECT_EQ(KeyOf(SessionOf(s)->GetKey()), qvsim::InitialKey());
    ASSERT_TRUE(server.WaitForConnections(2, 5s));
    const int next = qvtest::Connection(server, 2);
    const size_t before = Recorder::Get().ServerTimes().size();
    ASSERT_TRUE(
        server.SendFrame(next, 21, qvtest::U64Body(qvsim::EpochMicrosFromDate(2033, 1, 1)), true));
    ASSERT_TRUE(Recorder::Get().WaitForServerTimes(before + 1));
    QVShutdownSession(s);
    Destroy(s);
    g_timeouts.store(0);
  }
}

// Answers handed to the handler directly, without a connection.
class LoginHandlerTest : public LoginTest {
 protected:
  void SetUp() override {
    LoginTest::SetUp();
    session_ = MakeSession();
  }
  void Answer(uint64_t id, uint8_t result, size_t length = 353) {
    qvsim::LoginAnswer a = SuccessAnswer();
    a.result = result;
    Bytes body = qvsim::LoginAnswerBody(id, a);
    body.resize(length);
    // An exact-size heap copy, so a read past the length shows.
    std::vector<uint8_t> exact(body.begin(), body.end());
    SessionOf(session_)->GetServerConnection()->HandleLoginResponse(
        exact.empty() ? nullptr : exact.data(), static_cast<uint32_t>(exact.size()));
  }
  uint64_t session_ = 0;
};

TEST_F(LoginHandlerTest, OnlyTheLastLoginsAnswerPutsAKeyInForce) {
  // Two logins built one after the other; their answers in some order. Each
  // answer reaches its callback; only the second login's success puts a key
  // in force, and it is the second's own offered key.
  struct Step {
    bool second;  // which login the answer is for
    uint8_t result;
    bool ownKeyAfter;  // the second login's key in force afterwards (else the initial key)
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"first, then second", {{false, 1, false}, {true, 1, true}}},
      {"second, then first", {{true, 1, true}, {false, 1, true}}},
      {"first succeeds, second denied", {{false, 1, false}, {true, 5, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int draws = g_draws.load();
    const uint64_t first = QVCreateLoginRequest(session_, Q(u"u"), Q(u"p"), &OnLogin);
    const uint64_t second = QVCreateLoginRequest(session_, Q(u"u"), Q(u"p"), &OnLogin);
    const Bytes secondKey = Draw(draws + 2);  // each login draws its offered key first
    EXPECT_EQ(KeyOf(SessionOf(session_)->GetPendingKey()), secondKey);
    for (const Step& step : c.steps) {
      Answer(step.second ? second : first, step.result);
      EXPECT_EQ(KeyOf(SessionOf(session_)->GetKey()),
                step.ownKeyAfter ? secondKey : qvsim::InitialKey());
      EXPECT_EQ(SessionAccess::OwnKeyInForce(*SessionOf(session_)), step.ownKeyAfter);
    }
    const auto logins = Logins();
    ASSERT_EQ(logins.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(logins[i].requestId, c.steps[i].second ? second : first);
      EXPECT_EQ(Wide(logins[i].response.loginResult), c.steps[i].result);
    }
    // A repeated answer finds no request and changes nothing.
    Answer(first, 1);
    EXPECT_EQ(Logins().size(), 2u);
    EXPECT_EQ(KeyOf(SessionOf(session_)->GetKey()),
              c.steps.back().ownKeyAfter ? secondKey : qvsim::InitialKey());
    std::lock_guard<std::mutex> lock(g_mutex);
    g_logins.clear();
  }
}

TEST_F(LoginHandlerTest, RequestWithoutCallbackStillSwitchesTheKey) {
  const uint64_t id = QVCreateLoginRequest(session_, Q(u"u"), Q(u"p"), nullptr);
  Answer(id, 1);
  EXPECT_EQ(KeyOf(SessionOf(session_)->GetKey()), Draw(0));
  EXPECT_EQ(SessionOf(session_)->GetRequests()->Size(), 0u);
  EXPECT_TRUE(Recorder::Get().ServerTimes().empty());
}

TEST_F(LoginHandlerTest, ShortAnswersLeaveTheRequestUnread) {
  for (size_t length : {0u, 7u, 8u, 12u, 13u, 100u, 352u}) {
    SCOPED_TRACE(length);
    const uint64_t id = QVCreateLoginRequest(session_, Q(u"u"), Q(u"p"), &OnLogin);
    Answer(id, 1, length);
    EXPECT_TRUE(Logins().empty());
    EXPECT_EQ(KeyOf(SessionOf(session_)->GetKey()), qvsim::InitialKey());
    Request r;
    EXPECT_TRUE(SessionOf(session_)->GetRequests()->Get(id, r));
    QVCloseRequest(session_, id);
  }
}

TEST_F(LoginHandlerTest, AnswerNamingAnotherRequestTypeLeavesIt) {
  Requests* table = SessionOf(session_)->GetRequests();
  const uint64_t id = SessionOf(session_)->NextRequestId();
  const Bytes body = qvtest::U64Body(id);
  ASSERT_TRUE(table->Add(
      id, Request(13, id, body.data(), body.size(), Request::AsCallback(&OnLogin), false)));
  Answer(id, 1);
  Request r;
  EXPECT_TRUE(table->Get(id, r));
  EXPECT_TRUE(Logins().empty());
}

}  // namespace
