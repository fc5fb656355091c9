// The simulated server's time-zone change.
#include "qvsim/TimeZoneService.h"

#include <algorithm>

namespace qvsim {

namespace {

constexpr size_t kRequestSize = 58;
constexpr size_t kNameBytes = 50;
constexpr size_t kLabelBytes = 10;

void PutField(Bytes& out, const Bytes& field, size_t width) {
  for (size_t i = 0; i < width; ++i) out.push_back(i < field.size() ? field[i] : 0);
}

}  // namespace

Bytes TextBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes TimeZoneAnswerBody(uint64_t requestId, const TimeZoneAnswer& answer) {
  Bytes out;
  wire::PutU64(out, requestId);
  wire::PutU64(out, answer.timeMicros);
  wire::PutU64(out, answer.value);
  PutField(out, answer.name, kNameBytes);
  PutField(out, answer.label, kLabelBytes);
  out.push_back(answer.flag);
  if (answer.cutTo != 0 && answer.cutTo < out.size()) out.resize(answer.cutTo);
  return out;
}

TimeZoneService::TimeZoneService(Server& server) : server_(server) {
  server_.SetHandler(
      kTimezoneChangeRequestType,
      [this](int connection, const ReceivedFrame& frame) { return Answer(connection, frame); });
}

TimeZoneService::~TimeZoneService() { server_.ClearHandler(kTimezoneChangeRequestType); }

void TimeZoneService::SetAnswers(const std::vector<TimeZoneAnswer>& answers) {
  std::lock_guard<std::mutex> lock(mutex_);
  answers_ = answers;
  next_ = 0;
}

void TimeZoneService::SetAnswering(bool answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  answering_ = answer;
}

std::vector<TimeZoneRequest> TimeZoneService::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

bool TimeZoneService::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

std::vector<Reply> TimeZoneService::Answer(int connection, const ReceivedFrame& frame) {
  const Bytes& body = frame.body;
  TimeZoneRequest request;
  request.connection = connection;
  request.bodySize = body.size();
  if (body.size() >= 8) request.requestId = wire::GetU64(body.data());
  if (body.size() >= kRequestSize) {
    request.nameField.assign(body.begin() + 8, body.begin() + kRequestSize);
    const auto zero = std::find(request.nameField.begin(), request.nameField.end(), 0);
    request.name.assign(request.nameField.begin(), zero);
  }
  TimeZoneAnswer answer;
  bool answering = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(request);
    answering = answering_ && body.size() == kRequestSize;
    if (!answers_.empty()) {
      answer = answers_[next_];
      next_ = (next_ + 1) % answers_.size();
    }
  }
  changed_.notify_all();
  if (!answering) return {};
  if (answer.name.empty()) answer.name = TextBytes(request.name);
  Reply reply;
  reply.type = kTimezoneChangeAnswerType;
  reply.body =
      TimeZoneAnswerBody(answer.answerId != 0 ? answer.answerId : request.requestId, answer);
  reply.delay = answer.delay;
  return {reply};
}

}  // namespace qvsim
