// The simulated server's alerts: answers alert subscription messages (302
// with 303) and alert history requests (300 with 301), records every
// subscription message it receives (also those a client re-sends after each
// login), and pushes alert updates (304) for chosen subscription ids.
#ifndef QVSIM_ALERT_SERVICE_H
#define QVSIM_ALERT_SERVICE_H

#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "qvsim/SimServer.h"
#include "qvsim/WireEncode.h"

namespace qvsim {

constexpr uint16_t kAlertHistoryRequestType = 300;
constexpr uint16_t kAlertHistoryAnswerType = 301;
constexpr uint16_t kAlertSubscriptionRequestType = 302;
constexpr uint16_t kAlertSubscriptionAnswerType = 303;
constexpr uint16_t kAlertUpdateType = 304;

// The 14-byte short symbol of alert messages: 11 text bytes, then type,
// exchange, country.
using ShortSymbol = std::array<uint8_t, 14>;
ShortSymbol MakeShortSymbol(const std::string& text, uint8_t type, uint8_t exchange,
                            uint8_t country);

// One alert that fired, as the server encodes it.
struct WireAlert {
  uint64_t first = 0;
  ShortSymbol symbol{};
  uint64_t time = 0;       // microseconds since 1970-01-01
  uint16_t alertType = 1;  // 1-based: the wire carries it less one
  uint16_t field16 = 0;
  Bytes value;  // as many bytes as the alert type takes
};
// The value bytes an alert type takes on the wire.
size_t AlertValueSize(uint16_t alertType);
void AppendAlert(Bytes& out, const WireAlert& alert);

// A subscription or history message as the server reads it.
struct AlertRequest {
  int connection = 0;
  uint16_t type = 0;
  Bytes body;
  uint64_t requestId = 0;
  uint16_t command = 0;         // 302
  uint16_t subscriptionId = 0;  // 302
  uint16_t alertCount = 0, filterCount = 0, symbolCount = 0;
  std::vector<ShortSymbol> symbols;
};

class AlertService {
 public:
  explicit AlertService(Server& server);
  ~AlertService();
  AlertService(const AlertService&) = delete;
  AlertService& operator=(const AlertService&) = delete;

  void SetResponseCode(uint8_t code);  // default 1
  void SetAnswering(bool answer);      // false: record, answer nothing
  // Alerts the history answer carries (announced count: -1 for their number).
  void SetHistory(const std::vector<WireAlert>& alerts, int announcedCount = -1);

  std::vector<AlertRequest> Requests() const;
  std::vector<AlertRequest> RequestsOfType(uint16_t type) const;
  // Waits until n requests arrived and their frames are in the server's
  // record as well.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;

  // Body of message 304: the alert, then the ids.
  static Bytes UpdateBody(const WireAlert& alert, const std::vector<uint16_t>& ids);
  bool PushUpdate(int connection, const WireAlert& alert, const std::vector<uint16_t>& ids);

 private:
  std::vector<Reply> Answer(int connection, const ReceivedFrame& frame);

  Server& server_;
  mutable std::mutex mutex_;
  uint8_t responseCode_ = 1;
  bool answering_ = true;
  std::vector<WireAlert> history_;
  int announced_ = -1;
  std::vector<AlertRequest> requests_;
};

}  // namespace qvsim

#endif  // QVSIM_ALERT_SERVICE_H
