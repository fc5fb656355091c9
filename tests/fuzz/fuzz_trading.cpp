// Feeds arbitrary bodies to the trading answer handlers (101 to 113) and to
// the trade execution (114), with a request of the answer's family waiting
// under the body's id, and touches every byte that the callbacks receive:
// a record, series or text reaching past the body would show. The first
// byte picks the handler and whether the request has a callback.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "FuzzFixture.h"
#include "QuorvelServerAPI.h"

using namespace qvlib;

namespace {

using qvfuzz::g_sink;
using qvfuzz::Touch;

// Each text is read up to its zero unit, so one that lacks a terminator runs off the end of its
// buffer. A null array with a non-zero count traps, which the fuzzer reports as a crash.
void TouchMessages(const QVWCHAR** messages, uint32_t count) {
  if (count > 0 && messages == nullptr) __builtin_trap();
  for (uint32_t i = 0; i < count; ++i) {
    const QVWCHAR* p = messages[i];
    while (*p != 0) g_sink = g_sink + static_cast<uint16_t>(*p++);
  }
}

// The pointer is read only for a non-zero count, so an empty list may come with any pointer.
void OnAccounts(uint64_t, const _QVTRADING_ACCOUNT* first, uint16_t count) {
  if (count > 0) Touch(first, sizeof *first * count);
}
void OnBalances(uint64_t, const _QVTRADING_ACCOUNT& account, const _QVTRADING_BALANCES& balances) {
  Touch(&account, sizeof account);
  Touch(&balances, sizeof balances);
}
void OnOrders(uint64_t, const _QVTRADING_ACCOUNT& account, const _QVTRADING_ORDER* first,
              uint32_t count) {
  Touch(&account, sizeof account);
  if (count > 0) Touch(first, sizeof *first * count);
}
void OnPositions(uint64_t, const _QVTRADING_ACCOUNT& account, const _QVTRADING_POSITION* first,
                 uint32_t count) {
  Touch(&account, sizeof account);
  if (count > 0) Touch(first, sizeof *first * count);
}
void OnOrder(uint64_t, const _QVTRADING_ACCOUNT& account, const _QVTRADING_ORDER& order,
             const QVWCHAR** messages, uint32_t count) {
  Touch(&account, sizeof account);
  Touch(&order, sizeof order);
  TouchMessages(messages, count);
}
void OnModify(uint64_t, const _QVTRADING_ACCOUNT& account, const _QVTRADING_ORDER& order,
              const char* text, const QVWCHAR** messages, uint32_t count) {
  Touch(&account, sizeof account);
  Touch(&order, sizeof order);
  // The terminator is part of what the callback is given, hence the one byte beyond strlen.
  Touch(text, std::strlen(text) + 1);
  TouchMessages(messages, count);
}
void OnExecution(const _QVTRADING_EXECUTION& execution) { Touch(&execution, sizeof execution); }

// The execution callback belongs to the session and not to a request, so it is set once, when the
// static fixture is built, and serves every input.
struct Fixture : qvfuzz::SessionFixture {
  Fixture() { session->SetTradeExecutionCallback(&OnExecution); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture fixture;
  if (size == 0) return 0;
  const qvfuzz::SingleBody body(data, size);
  const uint8_t which = body.selector() % 8;
  Requests* requests = fixture.session->GetRequests();
  // Indexed by the same number as the switch below, so the two must stay in step: AsCallback drops
  // the signature, and a wrong entry would be called with arguments of another shape. The cancel
  // answer shares OnOrder with the order answer.
  static const Request::Callback kCallbacks[7] = {
      Request::AsCallback(&OnAccounts), Request::AsCallback(&OnBalances),
      Request::AsCallback(&OnOrders),   Request::AsCallback(&OnPositions),
      Request::AsCallback(&OnOrder),    Request::AsCallback(&OnModify),
      Request::AsCallback(&OnOrder),
  };
  // Value 7 stands for an execution, which answers no request, so none is put in the table.
  if (which < 7) {
    // Requests have the even numbers and their answers the odd ones after them: 3 gives request
    // 106, answered by 107. The account list, type 100, alone passes false as the last argument.
    const uint32_t type = 100 + 2 * which;
    body.AddRequest(requests, type, body.withCallback() ? kCallbacks[which] : nullptr, type != 100);
  }
  ServerConnection* c = fixture.session->GetServerConnection();
  const uint8_t* p = body.data();
  const uint32_t n = body.size();
  switch (which) {
    case 0:
      c->HandleTradingAccountListResponse(p, n);
      break;
    case 1:
      c->HandleTradingBalancesResponse(p, n);
      break;
    case 2:
      c->HandleTradingOrderListResponse(p, n);
      break;
    case 3:
      c->HandleTradingPositionListResponse(p, n);
      break;
    case 4:
      c->HandleTradingOrderResponse(p, n);
      break;
    case 5:
      c->HandleTradingOrderModifyResponse(p, n);
      break;
    case 6:
      c->HandleTradingOrderCancelResponse(p, n);
      break;
    default:
      c->HandleTradeExecution(p, n);
      break;
  }
  // The fixture outlives this input, so a request its body left unanswered must not wait for the
  // next one.
  requests->Reset();
  return 0;
}
