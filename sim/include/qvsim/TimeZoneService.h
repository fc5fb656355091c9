// The simulated server's time-zone change: it answers message 58 with
// message 59 and records every request. By default an answer names the
// zone asked for; the test can script the names (taken in turn, round and
// round), the other fields, the id answered, and a body cut short.
#ifndef QVSIM_TIME_ZONE_SERVICE_H
#define QVSIM_TIME_ZONE_SERVICE_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "qvsim/SimServer.h"

namespace qvsim {

constexpr uint16_t kTimezoneChangeRequestType = 58;
constexpr uint16_t kTimezoneChangeAnswerType = 59;

struct TimeZoneAnswer {
  uint64_t timeMicros = 0;
  uint64_t value = 0;
  Bytes name;   // the name field: its first 50 bytes, zero-filled
  Bytes label;  // the label: its first 10 bytes, zero-filled
  uint8_t flag = 0;
  uint64_t answerId = 0;  // 0: the request's own id
  size_t cutTo = 0;       // 0: the whole 85 bytes
  std::chrono::milliseconds delay{0};
};

// The 85-byte body of message 59 (cut when the answer says so).
Bytes TimeZoneAnswerBody(uint64_t requestId, const TimeZoneAnswer& answer);
Bytes TextBytes(const std::string& text);

// Message 58 as the server read it.
struct TimeZoneRequest {
  int connection = 0;
  size_t bodySize = 0;
  uint64_t requestId = 0;
  Bytes nameField;   // the 50 bytes as sent
  std::string name;  // up to the first zero byte
};

class TimeZoneService {
 public:
  // Installs the server's handler of message 58.
  explicit TimeZoneService(Server& server);
  ~TimeZoneService();
  TimeZoneService(const TimeZoneService&) = delete;
  TimeZoneService& operator=(const TimeZoneService&) = delete;

  // Answers taken in turn; an answer whose name is empty names the zone
  // asked for. None (the default): every answer echoes the request.
  void SetAnswers(const std::vector<TimeZoneAnswer>& answers);
  void SetAnswering(bool answer);  // false: record, answer nothing

  std::vector<TimeZoneRequest> Requests() const;
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;

 private:
  std::vector<Reply> Answer(int connection, const ReceivedFrame& frame);

  Server& server_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<TimeZoneAnswer> answers_;
  size_t next_ = 0;
  bool answering_ = true;
  std::vector<TimeZoneRequest> requests_;
};

}  // namespace qvsim

#endif  // QVSIM_TIME_ZONE_SERVICE_H
