// The simulated server's trading service: accounts, balances, orders and
// positions kept per logged-in user; answers to messages 100 to 112 (the
// account list in clear, every other answer enciphered under the
// connection's key, which a successful login switched to the session's
// own); trade executions (114) pushed after each order; and scripted faults:
// answers edited before they leave (counts, message lengths, cut bodies),
// no answers at all, or the connection dropped when an order arrives.
#ifndef QVSIM_TRADING_SERVICE_H
#define QVSIM_TRADING_SERVICE_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "qvsim/SimServer.h"

namespace qvsim {

class LoginService;

// Record sizes of the service.
constexpr size_t kTradingAccountBytes = 140;
constexpr size_t kTradingOrderBytes = 185;
constexpr size_t kTradingBalancesBytes = 160;
constexpr size_t kTradingPositionBytes = 120;
constexpr size_t kTradingExecutionBytes = 200;
constexpr size_t kTradingModifyTextBytes = 50;

constexpr uint16_t kTradingAccountListType = 100;
constexpr uint16_t kTradingBalancesType = 102;
constexpr uint16_t kTradingOrderListType = 104;
constexpr uint16_t kTradingPositionListType = 106;
constexpr uint16_t kTradingOrderType = 108;
constexpr uint16_t kTradingOrderModifyType = 110;
constexpr uint16_t kTradingOrderCancelType = 112;
constexpr uint16_t kTradeExecutionType = 114;

// One trading request as the server read it.
struct TradingRequest {
  int connection = 0;
  uint16_t type = 0;
  uint8_t flags = 0;            // bit 0: it came enciphered
  bool decipherFailed = false;  // enciphered, but not under the connection's key
  Bytes body;                   // the plain body
  uint64_t requestId = 0;
  Bytes account;              // 140 bytes, when present
  std::vector<Bytes> orders;  // the whole orders after the account
  std::u16string user;        // the user logged in on the connection
  bool loggedIn = false;      // a login of the connection had succeeded
};

class TradingService {
 public:
  // Installs the handlers of messages 100 to 112. With a login service the
  // user of a connection is the one of its last successful login, and
  // requests of a connection without one are recorded but not answered;
  // without, every connection belongs to the user u"".
  explicit TradingService(Server& server, const LoginService* login = nullptr);
  ~TradingService();
  TradingService(const TradingService&) = delete;
  TradingService& operator=(const TradingService&) = delete;

  // --- the users' books ---
  void AddAccount(const std::u16string& user, const Bytes& account, const Bytes& balances);
  void SetPositions(const std::u16string& user, const Bytes& account,
                    const std::vector<Bytes>& positions);
  void SetOrders(const std::u16string& user, const Bytes& account,
                 const std::vector<Bytes>& orders);
  // The orders of an account as the server holds them now (placed, modified
  // and cancelled through the requests).
  std::vector<Bytes> Orders(const std::u16string& user, const Bytes& account) const;

  // --- answers ---
  // Texts of the order, modify and cancel answers (default: none).
  void SetMessages(const std::vector<std::u16string>& messages);
  void SetModifyText(const Bytes& text);  // the first 50 bytes are sent
  // Executions pushed after each order answer (default 1).
  void SetExecutionsPerOrder(int count);
  void SetAnswering(bool answer);  // false: record the requests, answer none
  // Closes the connection when an order, modify or cancel arrives, without
  // answering it.
  void SetDropOnOrder(bool drop);
  // Called with each answer's type and body before it is enciphered and
  // sent; it may change anything (counts, lengths, cut the body).
  using Editor = std::function<void(uint16_t type, Bytes& body)>;
  void SetAnswerEditor(Editor editor);

  std::vector<TradingRequest> Requests() const;
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;

  // --- raw encoders of the answers ---
  static Bytes AccountListBody(uint64_t requestId, const std::vector<Bytes>& accounts);
  static Bytes BalancesBody(uint64_t requestId, const Bytes& account, const Bytes& balances);
  // Message 105 or 107: the account, then a count and the records.
  static Bytes SeriesBody(uint64_t requestId, const Bytes& account,
                          const std::vector<Bytes>& records);
  // A message list: the uint16 count, then each text's byte length and its
  // UTF-16LE units.
  static Bytes MessageList(const std::vector<std::u16string>& messages);
  // Message 109 or 113.
  static Bytes OrderAnswerBody(uint64_t requestId, const Bytes& account, const Bytes& order,
                               const std::vector<std::u16string>& messages);
  // Message 111.
  static Bytes ModifyAnswerBody(uint64_t requestId, const Bytes& account, const Bytes& text,
                                const Bytes& order, const std::vector<std::u16string>& messages);
  // Message 114: the order's first bytes and the execution's sequence number.
  static Bytes ExecutionBody(const Bytes& order, uint32_t sequence);

 private:
  struct AccountBook {
    Bytes balances;
    std::vector<Bytes> orders;
    std::vector<Bytes> positions;
  };
  using UserBook = std::map<Bytes, AccountBook>;

  std::vector<Reply> Answer(int connection, const ReceivedFrame& frame);
  bool UserOf(int connection, std::u16string& user) const;

  Server& server_;
  const LoginService* login_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::map<std::u16string, UserBook> users_;
  std::vector<std::u16string> messages_;
  Bytes modifyText_;
  int executionsPerOrder_ = 1;
  uint32_t executionSequence_ = 0;
  bool answering_ = true;
  bool dropOnOrder_ = false;
  Editor editor_;
  std::vector<TradingRequest> requests_;
};

}  // namespace qvsim

#endif  // QVSIM_TRADING_SERVICE_H
