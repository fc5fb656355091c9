#include "qvsim/TradingService.h"

#include <algorithm>
#include <utility>

#include "qvsim/LoginService.h"

namespace qvsim {

namespace {

constexpr size_t kIdBytes = 8;

Bytes Fit(const Bytes& bytes, size_t size) {
  Bytes out(bytes.begin(),
            bytes.begin() + static_cast<std::ptrdiff_t>(std::min(size, bytes.size())));
  out.resize(size, 0);
  return out;
}

void Append(Bytes& out, const Bytes& bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// The id, the account and the byte the client skips: the head of every
// answer but the account list.
Bytes AccountHead(uint64_t requestId, const Bytes& account) {
  Bytes body;
  wire::PutU64(body, requestId);
  Append(body, Fit(account, kTradingAccountBytes));
  body.push_back(0);
  return body;
}

}  // namespace

TradingService::TradingService(Server& server, const LoginService* login)
    : server_(server), login_(login) {
  for (uint16_t type : {kTradingAccountListType, kTradingBalancesType, kTradingOrderListType,
                        kTradingPositionListType, kTradingOrderType, kTradingOrderModifyType,
                        kTradingOrderCancelType}) {
    server_.SetHandler(type, [this](int connection, const ReceivedFrame& frame) {
      return Answer(connection, frame);
    });
  }
}

TradingService::~TradingService() {
  for (uint16_t type : {kTradingAccountListType, kTradingBalancesType, kTradingOrderListType,
                        kTradingPositionListType, kTradingOrderType, kTradingOrderModifyType,
                        kTradingOrderCancelType}) {
    server_.ClearHandler(type);
  }
}

void TradingService::AddAccount(const std::u16string& user, const Bytes& account,
                                const Bytes& balances) {
  std::lock_guard<std::mutex> lock(mutex_);
  users_[user][Fit(account, kTradingAccountBytes)].balances = Fit(balances, kTradingBalancesBytes);
}

void TradingService::SetPositions(const std::u16string& user, const Bytes& account,
                                  const std::vector<Bytes>& positions) {
  std::lock_guard<std::mutex> lock(mutex_);
  AccountBook& book = users_[user][Fit(account, kTradingAccountBytes)];
  book.positions.clear();
  for (const Bytes& p : positions) book.positions.push_back(Fit(p, kTradingPositionBytes));
}

void TradingService::SetOrders(const std::u16string& user, const Bytes& account,
                               const std::vector<Bytes>& orders) {
  std::lock_guard<std::mutex> lock(mutex_);
  AccountBook& book = users_[user][Fit(account, kTradingAccountBytes)];
  book.orders.clear();
  for (const Bytes& o : orders) book.orders.push_back(Fit(o, kTradingOrderBytes));
}

std::vector<Bytes> TradingService::Orders(const std::u16string& user, const Bytes& account) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto u = users_.find(user);
  if (u == users_.end()) return {};
  auto a = u->second.find(Fit(account, kTradingAccountBytes));
  return a == u->second.end() ? std::vector<Bytes>() : a->second.orders;
}

void TradingService::SetMessages(const std::vector<std::u16string>& messages) {
  std::lock_guard<std::mutex> lock(mutex_);
  messages_ = messages;
}

void TradingService::SetModifyText(const Bytes& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  modifyText_ = text;
}

void TradingService::SetExecutionsPerOrder(int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  executionsPerOrder_ = count;
}

void TradingService::SetAnswering(bool answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  answering_ = answer;
}

void TradingService::SetDropOnOrder(bool drop) {
  std::lock_guard<std::mutex> lock(mutex_);
  dropOnOrder_ = drop;
}

void TradingService::SetAnswerEditor(Editor editor) {
  std::lock_guard<std::mutex> lock(mutex_);
  editor_ = std::move(editor);
}

std::vector<TradingRequest> TradingService::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

bool TradingService::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

bool TradingService::UserOf(int connection, std::u16string& user) const {
  if (login_ == nullptr) {
    user.clear();
    return true;
  }
  const std::vector<LoginRequest> logins = login_->Requests();
  for (auto it = logins.rbegin(); it != logins.rend(); ++it) {
    if (it->connection != connection) continue;
    if (it->answeredResult != 1) return false;
    user = it->userName;
    return true;
  }
  return false;
}

Bytes TradingService::AccountListBody(uint64_t requestId, const std::vector<Bytes>& accounts) {
  Bytes body;
  wire::PutU64(body, requestId);
  body.push_back(0);
  wire::PutU16(body, static_cast<uint16_t>(accounts.size()));
  for (const Bytes& a : accounts) Append(body, Fit(a, kTradingAccountBytes));
  return body;
}

Bytes TradingService::BalancesBody(uint64_t requestId, const Bytes& account,
                                   const Bytes& balances) {
  Bytes body = AccountHead(requestId, account);
  Append(body, Fit(balances, kTradingBalancesBytes));
  return body;
}

Bytes TradingService::SeriesBody(uint64_t requestId, const Bytes& account,
                                 const std::vector<Bytes>& records) {
  Bytes body = AccountHead(requestId, account);
  wire::PutU32(body, static_cast<uint32_t>(records.size()));
  for (const Bytes& r : records) Append(body, r);
  return body;
}

Bytes TradingService::MessageList(const std::vector<std::u16string>& messages) {
  Bytes out;
  wire::PutU16(out, static_cast<uint16_t>(messages.size()));
  for (const std::u16string& m : messages) {
    wire::PutU16(out, static_cast<uint16_t>(2 * m.size()));
    for (char16_t unit : m) wire::PutU16(out, static_cast<uint16_t>(unit));
  }
  return out;
}

Bytes TradingService::OrderAnswerBody(uint64_t requestId, const Bytes& account, const Bytes& order,
                                      const std::vector<std::u16string>& messages) {
  Bytes body = AccountHead(requestId, account);
  Append(body, Fit(order, kTradingOrderBytes));
  Append(body, MessageList(messages));
  return body;
}

Bytes TradingService::ModifyAnswerBody(uint64_t requestId, const Bytes& account, const Bytes& text,
                                       const Bytes& order,
                                       const std::vector<std::u16string>& messages) {
  Bytes body = AccountHead(requestId, account);
  Append(body, Fit(text, kTradingModifyTextBytes));
  Append(body, Fit(order, kTradingOrderBytes));
  Append(body, MessageList(messages));
  return body;
}

Bytes TradingService::ExecutionBody(const Bytes& order, uint32_t sequence) {
  Bytes body = Fit(order, kTradingOrderBytes);
  wire::PutU32(body, sequence);
  return Fit(body, kTradingExecutionBytes);
}

std::vector<Reply> TradingService::Answer(int connection, const ReceivedFrame& frame) {
  TradingRequest request;
  request.connection = connection;
  request.type = frame.type;
  request.flags = frame.flags;
  request.decipherFailed = frame.decipherFailed;
  request.body = frame.body;
  const Bytes& body = frame.body;
  if (body.size() >= kIdBytes) request.requestId = wire::GetU64(body.data());
  if (body.size() >= kIdBytes + kTradingAccountBytes) {
    request.account.assign(body.begin() + kIdBytes, body.begin() + kIdBytes + kTradingAccountBytes);
    for (size_t at = kIdBytes + kTradingAccountBytes; body.size() - at >= kTradingOrderBytes;
         at += kTradingOrderBytes) {
      request.orders.emplace_back(
          body.begin() + static_cast<std::ptrdiff_t>(at),
          body.begin() + static_cast<std::ptrdiff_t>(at + kTradingOrderBytes));
    }
  }
  request.loggedIn = UserOf(connection, request.user);

  std::vector<Reply> replies;
  bool drop = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool isOrder = frame.type == kTradingOrderType || frame.type == kTradingOrderModifyType ||
                         frame.type == kTradingOrderCancelType;
    drop = isOrder && dropOnOrder_;
    // A real peer answers only a request it could read, from a logged-in
    // user, in the form its type asks for.
    const bool readable = !frame.decipherFailed && request.loggedIn &&
                          ((frame.flags & 1) != 0) == (frame.type != kTradingAccountListType);
    const size_t orders = frame.type == kTradingOrderModifyType ? 2u : isOrder ? 1u : 0u;
    const bool whole = frame.type == kTradingAccountListType
                           ? body.size() >= kIdBytes
                           : !request.account.empty() && request.orders.size() >= orders;
    if (answering_ && !drop && readable && whole) {
      UserBook& book = users_[request.user];
      Reply reply;
      reply.type = static_cast<uint16_t>(frame.type + 1);
      reply.encrypt = frame.type != kTradingAccountListType;
      switch (frame.type) {
        case kTradingAccountListType: {
          std::vector<Bytes> accounts;
          for (const auto& entry : book) accounts.push_back(entry.first);
          reply.body = AccountListBody(request.requestId, accounts);
          break;
        }
        case kTradingBalancesType:
          reply.body =
              BalancesBody(request.requestId, request.account, book[request.account].balances);
          break;
        case kTradingOrderListType:
          reply.body = SeriesBody(request.requestId, request.account, book[request.account].orders);
          break;
        case kTradingPositionListType:
          reply.body =
              SeriesBody(request.requestId, request.account, book[request.account].positions);
          break;
        case kTradingOrderType:
          book[request.account].orders.push_back(request.orders[0]);
          reply.body =
              OrderAnswerBody(request.requestId, request.account, request.orders[0], messages_);
          break;
        case kTradingOrderModifyType: {
          std::vector<Bytes>& held = book[request.account].orders;
          std::replace(held.begin(), held.end(), request.orders[0], request.orders[1]);
          reply.body = ModifyAnswerBody(request.requestId, request.account, modifyText_,
                                        request.orders[1], messages_);
          break;
        }
        case kTradingOrderCancelType: {
          std::vector<Bytes>& held = book[request.account].orders;
          held.erase(std::remove(held.begin(), held.end(), request.orders[0]), held.end());
          reply.body =
              OrderAnswerBody(request.requestId, request.account, request.orders[0], messages_);
          break;
        }
        default:
          break;
      }
      if (editor_) editor_(reply.type, reply.body);
      replies.push_back(std::move(reply));
      if (frame.type == kTradingOrderType) {
        for (int i = 0; i < executionsPerOrder_; ++i) {
          Reply execution;
          execution.type = kTradeExecutionType;
          execution.encrypt = true;
          execution.body = ExecutionBody(request.orders[0], ++executionSequence_);
          if (editor_) editor_(execution.type, execution.body);
          replies.push_back(std::move(execution));
        }
      }
    }
    requests_.push_back(request);
  }
  changed_.notify_all();
  // The order is lost with the connection: the client cannot know whether
  // it was placed.
  if (drop) server_.Close(connection);
  return replies;
}

}  // namespace qvsim
