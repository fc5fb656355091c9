/*
 * Plays the server's part for alerts: it records the history and subscription requests a client
 * sends, answers them from settings a test can change, and pushes update frames on demand.
 * Requests reach Answer on a connection's thread while a test calls the setters and getters from
 * its own, so the settings and the request log share one mutex. One handler serves both request
 * types and stays installed for the life of the object.
 */
#include "qvsim/AlertService.h"

#include <algorithm>
#include <map>
#include <thread>

namespace qvsim {

// The text takes at most 11 bytes: longer text is cut, shorter text leaves zeros behind it. A text
// of 11 bytes or more has no zero after it, since byte 11 holds the type.
ShortSymbol MakeShortSymbol(const std::string& text, uint8_t type, uint8_t exchange,
                            uint8_t country) {
  ShortSymbol s{};
  std::copy_n(text.begin(), std::min<size_t>(text.size(), 11), s.begin());
  s[11] = type;
  s[12] = exchange;
  s[13] = country;
  return s;
}

// Types outside the listed ranges, such as 0, 3, 13 or 64, give 0.
size_t AlertValueSize(uint16_t alertType) {
  const unsigned t = alertType;
  if (t == 1 || t == 2 || t == 52 || t == 53) return 16;
  if ((t >= 5 && t <= 12) || (t >= 27 && t <= 49) || (t >= 54 && t <= 63)) return 8;
  if ((t >= 15 && t <= 22) || t == 50 || t == 51) return 2;
  if (t >= 23 && t <= 26) return 4;
  return 0;
}

void AppendAlert(Bytes& out, const WireAlert& alert) {
  AppendLE64(out, alert.first);
  out.insert(out.end(), alert.symbol.begin(), alert.symbol.end());
  AppendLE64(out, alert.time);
  // Types are one lower on the wire than in WireAlert: 5 is written as 4.
  AppendLE16(out, static_cast<uint16_t>(alert.alertType - 1));
  AppendLE16(out, alert.field16);
  // No length is written before the value and its size is not checked here, so the caller must
  // supply as many bytes as a reader expects for the type.
  out.insert(out.end(), alert.value.begin(), alert.value.end());
}

AlertService::AlertService(Server& server) : server_(server) {
  auto handler = [this](int connection, const ReceivedFrame& frame) {
    return Answer(connection, frame);
  };
  server_.SetHandler(kAlertHistoryRequestType, handler);
  server_.SetHandler(kAlertSubscriptionRequestType, handler);
}

// The handlers hold a pointer to this object. ClearHandler waits for a call in progress, so the
// members are not destroyed under a running Answer.
AlertService::~AlertService() {
  server_.ClearHandler(kAlertHistoryRequestType);
  server_.ClearHandler(kAlertSubscriptionRequestType);
}

void AlertService::SetResponseCode(uint8_t code) {
  std::lock_guard<std::mutex> lock(mutex_);
  responseCode_ = code;
}

void AlertService::SetAnswering(bool answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  answering_ = answer;
}

// A negative announcedCount makes the history answer state the real number of alerts. Any other
// value is stated instead, while the alerts sent stay the same.
void AlertService::SetHistory(const std::vector<WireAlert>& alerts, int announcedCount) {
  std::lock_guard<std::mutex> lock(mutex_);
  history_ = alerts;
  announced_ = announcedCount;
}

std::vector<AlertRequest> AlertService::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

std::vector<AlertRequest> AlertService::RequestsOfType(uint16_t type) const {
  std::vector<AlertRequest> out;
  for (const auto& r : Requests()) {
    if (r.type == type) out.push_back(r);
  }
  return out;
}

bool AlertService::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  std::map<uint16_t, size_t> perType;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (requests_.size() >= n) {
        // Counts every request recorded by now, which can be more than n. The mutex is released
        // before the waits below, because Answer needs it to record.
        for (const AlertRequest& r : requests_) ++perType[r.type];
        break;
      }
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // A request is recorded here while its handler runs, just before the
  // server records the frame: wait for those too, so that a caller that
  // looks at the frames next finds them.
  for (const auto& entry : perType) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Both stages share one deadline. Time already used up is passed as 0, not as a negative wait.
    if (!server_.WaitForFramesOfType(entry.first, entry.second,
                                     std::max(left, std::chrono::milliseconds(0)))) {
      return false;
    }
  }
  return true;
}

Bytes AlertService::UpdateBody(const WireAlert& alert, const std::vector<uint16_t>& ids) {
  Bytes body;
  AppendAlert(body, alert);
  // No count precedes the ids; they simply run to the end of the body.
  for (uint16_t id : ids) AppendLE16(body, id);
  return body;
}

bool AlertService::PushUpdate(int connection, const WireAlert& alert,
                              const std::vector<uint16_t>& ids) {
  return server_.SendFrame(connection, kAlertUpdateType, UpdateBody(alert, ids));
}

std::vector<Reply> AlertService::Answer(int connection, const ReceivedFrame& frame) {
  AlertRequest r;
  r.connection = connection;
  r.type = frame.type;
  r.body = frame.body;
  const Bytes& b = frame.body;
  if (b.size() >= 8) r.requestId = wire::GetU64(b.data());
  size_t symbolsAt = 0;
  if (frame.type == kAlertSubscriptionRequestType && b.size() >= 18) {
    r.command = wire::GetU16(b.data() + 8);
    r.subscriptionId = wire::GetU16(b.data() + 10);
    r.alertCount = wire::GetU16(b.data() + 12);
    r.filterCount = wire::GetU16(b.data() + 14);
    r.symbolCount = wire::GetU16(b.data() + 16);
    symbolsAt = 18;
  } else if (frame.type == kAlertHistoryRequestType && b.size() >= 34) {
    r.alertCount = wire::GetU16(b.data() + 24);
    r.filterCount = wire::GetU16(b.data() + 26);
    r.symbolCount = wire::GetU16(b.data() + 28);
    symbolsAt = 34;
  }
  // The count comes from the client, so the body's size limits it too. A subscription of 46 bytes
  // that claims 3 symbols yields 2: they end at 32 and 46, and a third would end at 60.
  for (size_t i = 0; symbolsAt != 0 && i < r.symbolCount && symbolsAt + 14 * (i + 1) <= b.size();
       ++i) {
    ShortSymbol s{};
    std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(symbolsAt + 14 * i), 14, s.begin());
    r.symbols.push_back(s);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.push_back(r);
  // The request is already recorded here, so a silent service still logs it. A body under 8 bytes
  // has no id to answer with.
  if (!answering_ || b.size() < 8) return {};
  Reply reply;
  AppendLE64(reply.body, r.requestId);
  AppendU8(reply.body, responseCode_);
  if (frame.type == kAlertSubscriptionRequestType) {
    reply.type = kAlertSubscriptionAnswerType;
  } else {
    reply.type = kAlertHistoryAnswerType;
    const int count = announced_ < 0 ? static_cast<int>(history_.size()) : announced_;
    AppendLE16(reply.body, static_cast<uint16_t>(count));
    for (const auto& alert : history_) AppendAlert(reply.body, alert);
  }
  return {reply};
}

}  // namespace qvsim
