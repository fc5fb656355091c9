// Option calculation values the service pushes (message 42), delivered as
// stream update type 13. There is no request and no cache: each message
// stands on its own.
#include <cstring>

#include "core/Session.h"
#include "net/ServerConnection.h"
#include "streams/StreamUpdateDelivery.h"
#include "wire/WireNumbers.h"

using namespace qvlib;

namespace qvlib {

namespace {

constexpr size_t kSymbolOffset = 1;
constexpr size_t kFirstValueOffset = 44;
constexpr size_t kValueCount = 7;
constexpr size_t kMessageSize = kFirstValueOffset + kValueCount * kPriceFieldSize;
static_assert(kMessageSize == 79, "message 42 is read to byte 79");

constexpr size_t kRecordBytes =
    offsetof(_QVSTREAM_UPDATE, member) + sizeof(_QVQUOTESTREAM_OPTION_CALCS_UPDATE);

}  // namespace

}  // namespace qvlib

void ServerConnection::HandleOptionCalcsUpdate(const uint8_t* body, uint32_t length) {
  // A message cut short is dropped whole.
  if (body == nullptr || length < kMessageSize) return;
  _QVSTREAM_UPDATE record;
  std::memset(&record, 0, sizeof record);
  record.updateType = QVStreamUpdateTypeOptionCalcs;
  auto* update = reinterpret_cast<_QVQUOTESTREAM_OPTION_CALCS_UPDATE*>(record.member);
  update->leadCode = body[0];
  Sorvanta::LONG_SYMBOL symbol;
  std::memcpy(&symbol, body + kSymbolOffset, sizeof symbol);
  Helpers::ConvertSymbol(symbol, update->symbol);
  _QVPRICE* const values[kValueCount] = {
      &update->calcValue1, &update->calcValue2, &update->calcValue3, &update->calcValue4,
      &update->calcValue5, &update->calcValue6, &update->calcValue7};
  for (size_t i = 0; i < kValueCount; ++i) {
    *values[i] = PriceFieldToQVPrice(body + kFirstValueOffset + kPriceFieldSize * i);
  }
  // Always at once on this thread, also in a session with a stream queue.
  DeliverStreamRecord(session_, &record, false, kRecordBytes);
}
