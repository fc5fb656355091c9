// Snapshots: the request builder (message 12), the handler of the answer
// (message 13), which re-encodes the type-tagged items of each symbol into
// one buffer of public forms, and the cursor class over that buffer.
#include <cstddef>
#include <cstring>

#include "core/ApiState.h"
#include "core/Session.h"
#include "families/history/HistoryDecode.h"
#include "net/ServerConnection.h"
#include "requests/CallbackAnswer.h"
#include "requests/Request.h"
#include "requests/Requests.h"
#include "wire/SymbolConversion.h"
#include "wire/WireFormat.h"
#include "wire/WireNumbers.h"

using namespace qvlib;

// --- builder ---

uint64_t QVCreateSnapshotDbRequest(uint64_t sessionHandle, _QVSYMBOL* symbols, uint16_t symbolCount,
                                   const QVColumnType* columns, uint16_t columnCount,
                                   QVSnapshotDbResponseCallback callback) {
  // Every refusal returns 0 before NextRequestId is called, so a rejected call neither uses up an
  // id nor adds a request.
  if (!qvapi::IsInitialized()) return 0;
  // A count over a missing array would be read from nowhere.
  if ((symbols == nullptr && symbolCount != 0) || (columns == nullptr && columnCount != 0)) {
    return 0;
  }
  SessionCall session(sessionHandle);
  if (!session) return 0;
  const uint64_t id = session->NextRequestId();
  // The size is computed up front because the loops below write through a bare pointer: 3 symbols
  // and 4 columns take the head, 3 wire symbols and 8 bytes of column ids. The zero fill covers
  // any head byte that is not stored explicitly.
  std::vector<uint8_t> body(
      kSnapshotRequestHeadSize + sizeof(Sorvanta::LONG_SYMBOL) * symbolCount + 2u * columnCount, 0);
  uint8_t* p = body.data();
  // The same id goes into the first 8 bytes of the body and serves as the key in Requests. The two
  // counts follow at offsets 8 and 10.
  StoreU64(p, id);
  StoreU16(p + 8, symbolCount);
  StoreU16(p + 10, columnCount);
  p += kSnapshotRequestHeadSize;
  for (uint16_t i = 0; i < symbolCount; ++i, p += sizeof(Sorvanta::LONG_SYMBOL)) {
    WriteWireSymbol(symbols[i], p);
  }
  for (uint16_t i = 0; i < columnCount; ++i, p += 2) {
    // Column ids travel as 16 bits, the width in which the answer names them again.
    StoreU16(p, static_cast<uint16_t>(static_cast<uint32_t>(columns[i]) & 0xFFFF));
  }
  session->GetRequests()->Add(id, Request(kSnapshotRequestType, id, body.data(), body.size(),
                                          Request::AsCallback(callback), false));
  return id;
}

// --- answer ---

namespace qvlib {

namespace {

// Copies the object's raw bytes, padding included, so T must be trivially copyable and structs
// with gaps should be zeroed first. Nothing is aligned in the buffer. The value must not lie
// inside out, since the insert may reallocate it.
template <typename T>
void Append(std::vector<uint8_t>& out, const T& value) {
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(&value);
  out.insert(out.end(), bytes, bytes + sizeof(T));
}

void AppendBytes(std::vector<uint8_t>& out, const uint8_t* data, size_t n) {
  out.insert(out.end(), data, data + n);
}

// Appends the value of one item whose column status is 1, reading it from
// [p, end). Returns the bytes read, or 0 when the value does not lie whole
// within the body (nothing is appended then). An unknown data type has no
// value: nothing is read or appended, and the result is 0 with ok set.
size_t AppendValue(uint16_t column, uint8_t dataType, const uint8_t* p, const uint8_t* end,
                   std::vector<uint8_t>& out, bool& ok) {
  const size_t left = static_cast<size_t>(end - p);
  ok = true;
  // Each check measures from p, the start of the value, so a later call must include the bytes
  // that an earlier one covered.
  auto need = [&](size_t n) {
    if (left < n) ok = false;
    return ok;
  };
  switch (dataType) {
    case QVDataByte:
      if (!need(1)) return 0;
      out.push_back(p[0]);
      return 1;
    case QVDataByteArray: {
      if (!need(4)) return 0;
      const uint32_t n = LoadU32(p);
      // The length is widened before 4 is added: with a 64-bit size_t, 0xFFFFFFFF becomes
      // 4294967299 and fails the check, where 32-bit arithmetic would wrap to 3 and pass.
      if (!need(4 + static_cast<size_t>(n))) return 0;
      if (column != kFutureSpreadLegsColumn) {
        AppendBytes(out, p, 4 + static_cast<size_t>(n));
        return 4 + static_cast<size_t>(n);
      }
      // Legs: only whole 47-byte legs become 86-byte entries; the length in
      // the buffer counts just those.
      const uint32_t legs = n / kWireLegSize;
      // With n = 100 there are 2 whole legs, so the stored length is 172 and the 6 bytes left over
      // are dropped.
      Append(out, static_cast<uint32_t>(legs * kLegEntrySize));
      const uint8_t* leg = p + 4;
      for (uint32_t i = 0; i < legs; ++i, leg += kWireLegSize) {
        SnapshotLegEntry entry;
        // Append copies the whole entry, so bytes that no assignment below sets must already be
        // zero.
        std::memset(&entry, 0, sizeof entry);
        ReadWireSymbol(leg, entry.symbol);
        // In a wire leg the symbol lies before offset 35, two single bytes sit at 35 and 36, and
        // the prices start at 37 and 42.
        entry.attribute1 = leg[35];
        entry.attribute2 = leg[36];
        entry.price1 = PriceFieldToQVPrice(leg + 37);
        entry.price2 = PriceFieldToQVPrice(leg + 42);
        Append(out, entry);
      }
      // The result counts wire bytes, leftover included, not the bytes appended. The caller
      // advances its read position by it, so returning the 86-byte entry sizes would misplace
      // every later item.
      return 4 + static_cast<size_t>(n);
    }
    case QVDataUInteger32:
    case QVDataInteger32:
      if (!need(4)) return 0;
      // Fixed-width numbers are copied untouched, which relies on the host sharing the wire's byte
      // order.
      AppendBytes(out, p, 4);
      return 4;
    case QVDataUInteger64:
    case QVDataInteger64:
    case QVDataDouble:
      if (!need(8)) return 0;
      AppendBytes(out, p, 8);
      return 8;
    case QVDataPrice:
      if (!need(kPriceFieldSize)) return 0;
      Append(out, PriceFieldToQVPrice(p));
      return kPriceFieldSize;
    case QVDataString: {
      // The search is limited to the bytes left in the body. The terminator is copied along with
      // the text, because SnapshotValueLength later finds the end with strlen.
      const void* zero = std::memchr(p, 0, left);
      if (zero == nullptr) {
        ok = false;
        return 0;
      }
      const size_t n = static_cast<const uint8_t*>(zero) - p + 1;
      AppendBytes(out, p, n);
      return n;
    }
    case QVDataUnicodeString: {
      size_t n = 0;
      while (n + 2 <= left && (p[n] != 0 || p[n + 1] != 0)) n += 2;
      // The scan moves in whole units, so a zero byte inside a unit does not end it. With 5 bytes
      // left and no zero unit, n stops at 4 and 6 > 5 reports the value as cut short.
      if (n + 2 > left) {
        ok = false;
        return 0;
      }
      // The units as they came (little-endian, as the host's), and the zero unit.
      for (size_t i = 0; i < n + 2; i += 2) Append(out, static_cast<QVWCHAR>(LoadU16(p + i)));
      return n + 2;
    }
    case QVDataDateTime:
      if (!need(8)) return 0;
      Append(out, EpochMicrosToTime(LoadU64(p)));
      return 8;
    default:
      return 0;
  }
}

}  // namespace

// Returns false only when there is no body or it is shorter than the head. A body that ends early
// still gives true, with complete cleared and everything decoded up to that point kept.
bool DecodeSnapshotAnswer(const uint8_t* body, uint32_t length, SnapshotAnswer& answer) {
  if (body == nullptr || length < kSnapshotAnswerHeadSize) return false;
  answer.responseType = body[8];
  answer.symbolCount = 0;
  answer.complete = true;
  answer.buffer.clear();
  // An unsuccessful answer counts as decoded, with an empty buffer, so the callback can still be
  // given its response type.
  if (answer.responseType != QVSnapshotDbResponseSuccess) return true;

  const uint16_t announced = LoadU16(body + 9);
  std::vector<uint8_t>& out = answer.buffer;
  // The output is larger than the input; it grows as needed from here.
  out.reserve(length);
  const uint8_t* const end = body + length;
  const uint8_t* p = body + kSnapshotAnswerHeadSize;
  for (uint32_t s = 0; s < announced; ++s) {
    // p only advances by amounts already checked against end, so the difference is never negative
    // and the cast to size_t holds.
    if (static_cast<size_t>(end - p) < kWireSnapshotBlockHeadSize) {
      answer.complete = false;
      break;
    }
    // Kept as an offset, not a pointer, because later appends may move the buffer.
    const size_t blockStart = out.size();
    _QVSNAPSHOTDB_RESPONSE head;
    std::memset(&head, 0, sizeof head);
    ReadWireSymbol(p, head.symbol);
    head.symbolStatus = static_cast<QVSymbolStatusType>(p[35]);
    const uint16_t items = LoadU16(p + 36);
    // A provisional count: it is overwritten below if the body ends before all the items are read.
    head.dataItemCount = items;
    p += kWireSnapshotBlockHeadSize;
    Append(out, head);

    uint16_t decoded = 0;
    for (; decoded < items; ++decoded) {
      if (static_cast<size_t>(end - p) < kWireSnapshotItemHeadSize) {
        answer.complete = false;
        break;
      }
      const uint16_t column = LoadU16(p);
      const uint8_t status = p[2];
      const uint8_t dataType = p[3];
      const size_t itemStart = out.size();
      SnapshotItemHead itemHead{column, status, dataType};
      Append(out, itemHead);
      // Items with any other status consist of their head alone, both on the wire and in the
      // buffer. SnapshotValueLength applies the same test.
      if (status == QVFieldStatusSuccess) {
        bool ok = true;
        const size_t used =
            AppendValue(column, dataType, p + kWireSnapshotItemHeadSize, end, out, ok);
        if (!ok) {
          // The item head was appended before its value was checked, so it has to be taken out
          // again. Leaving the loop here also skips the increment of decoded.
          out.resize(itemStart);  // the item cut short is not kept
          answer.complete = false;
          break;
        }
        p += used;
      }
      p += kWireSnapshotItemHeadSize;
    }
    // If 5 items are announced and the body ends inside the fourth, decoded is 3 and replaces the
    // 5. Otherwise the parser would walk past the end of the block. The copy goes through memcpy
    // because the block may start at an unaligned address.
    if (decoded != items) {
      // The block keeps the items decoded whole; its count says so.
      std::memcpy(out.data() + blockStart + offsetof(_QVSNAPSHOTDB_RESPONSE, dataItemCount),
                  &decoded, sizeof decoded);
    }
    // A block whose head was read counts even if none of its items survived; one whose head was
    // cut short was never appended and does not count.
    ++answer.symbolCount;
    if (!answer.complete) break;
  }
  return true;
}

// Gives the size of a value in its public form, which must match what AppendValue appends for the
// same type. A type changed in one and not the other makes the parser lose its place. The item
// must come from a buffer built by DecodeSnapshotAnswer, as the stored lengths and terminators are
// relied on here.
uint32_t SnapshotValueLength(const uint8_t* item) {
  SnapshotItemHead head;
  std::memcpy(&head, item, sizeof head);
  if (head.columnStatus != QVFieldStatusSuccess) return 0;
  const uint8_t* value = item + kSnapshotItemHeadSize;
  switch (head.dataType) {
    case QVDataByte:
      return 1;
    case QVDataByteArray: {
      uint32_t n;
      // The length is copied out because items follow one another without alignment. For two
      // spread legs it reads 172, giving 176 bytes in all.
      std::memcpy(&n, value, sizeof n);
      return 4 + n;
    }
    case QVDataUInteger32:
    case QVDataInteger32:
      return 4;
    case QVDataUInteger64:
    case QVDataInteger64:
    case QVDataDouble:
      return 8;
    case QVDataPrice:
      // The size of the expanded structure, not of the shorter field on the wire; the same goes
      // for date-times below.
      return sizeof(_QVPRICE);
    case QVDataString:
      return static_cast<uint32_t>(std::strlen(reinterpret_cast<const char*>(value)) + 1);
    case QVDataUnicodeString: {
      uint32_t n = 0;
      for (;; n += 2) {
        QVWCHAR unit;
        std::memcpy(&unit, value + n, sizeof unit);
        if (unit == 0) break;
      }
      return n + 2;
    }
    case QVDataDateTime:
      return sizeof(_QVTIME);
    default:
      return 0;
  }
}

}  // namespace qvlib

void ServerConnection::HandleSnapshotDbResponse(const uint8_t* body, uint32_t length) {
  struct Family : AnswerFamily<QVSnapshotDbResponseCallback, SnapshotAnswer> {
    bool Decode(const uint8_t* body, uint32_t length, SnapshotAnswer& answer) {
      return DecodeSnapshotAnswer(body, length, answer);
    }
    void CallBack(Callback callback, uint64_t id, SnapshotAnswer& answer) {
      // The blocks point into the answer's own buffer, so they are usable no longer than that
      // answer lives. An empty buffer is passed on as null with a count of 0.
      _QVSNAPSHOTDB_RESPONSE* blocks =
          answer.buffer.empty() ? nullptr
                                : reinterpret_cast<_QVSNAPSHOTDB_RESPONSE*>(answer.buffer.data());
      callback(id, static_cast<QVSnapshotDbResponseType>(answer.responseType), blocks,
               blocks != nullptr ? answer.symbolCount : 0);
    }
  } family;
  HandleAnswer(session_->GetRequests(), kSnapshotRequestType + 1, body, length, family);
}

// --- parser ---

namespace qvlib {

namespace {

uint16_t ItemCountOf(const uint8_t* block) {
  return reinterpret_cast<const _QVSNAPSHOTDB_RESPONSE*>(block)->dataItemCount;
}

}  // namespace

}  // namespace qvlib

// The parser refers to the caller's buffer without copying it, and starts on the first item of the
// first block, so no move is needed before reading.
QVSnapshotDbResponseParser::QVSnapshotDbResponseParser(_QVSNAPSHOTDB_RESPONSE* blocks,
                                                       uint32_t symbolCount)
    : blocks_(blocks),
      symbolCount_(symbolCount),
      symbolIndex_(0),
      itemIndex_(0),
      block_(nullptr),
      item_(nullptr) {
  if (blocks_ != nullptr && symbolCount_ > 0) {
    block_ = reinterpret_cast<uint8_t*>(blocks_);
    item_ = block_ + sizeof(_QVSNAPSHOTDB_RESPONSE);
  }
}

// A copy shares the buffer but keeps its own position.
QVSnapshotDbResponseParser::QVSnapshotDbResponseParser(const QVSnapshotDbResponseParser& other) =
    default;

QVSnapshotDbResponseParser& QVSnapshotDbResponseParser::operator=(
    const QVSnapshotDbResponseParser& other) = default;

QVSnapshotDbResponseParser::~QVSnapshotDbResponseParser() = default;

bool QVSnapshotDbResponseParser::IsValid() const {
  return blocks_ != nullptr && symbolIndex_ < symbolCount_;
}

bool QVSnapshotDbResponseParser::MoveToFirstResponse() {
  if (blocks_ == nullptr) return false;
  symbolIndex_ = 0;
  itemIndex_ = 0;
  block_ = reinterpret_cast<uint8_t*>(blocks_);
  item_ = block_ + sizeof(_QVSNAPSHOTDB_RESPONSE);
  return true;
}

bool QVSnapshotDbResponseParser::MoveToNextResponse() {
  // On the last block the move fails and leaves the cursor where it was.
  if (blocks_ == nullptr || block_ == nullptr || symbolIndex_ + 1 >= symbolCount_) return false;
  ++symbolIndex_;
  uint8_t* next = block_ + sizeof(_QVSNAPSHOTDB_RESPONSE);
  const uint16_t items = ItemCountOf(block_);
  // Blocks differ in length and hold no link to the next one, so it is found by stepping over each
  // item of the current block. The walk starts at the block's first item, wherever the item cursor
  // stands.
  for (uint16_t i = 0; i < items; ++i) next += kSnapshotItemHeadSize + SnapshotValueLength(next);
  block_ = next;
  item_ = block_ + sizeof(_QVSNAPSHOTDB_RESPONSE);
  itemIndex_ = 0;
  return IsValid();
}

bool QVSnapshotDbResponseParser::MoveToFirstDataItem() {
  if (blocks_ == nullptr || block_ == nullptr) return false;
  item_ = block_ + sizeof(_QVSNAPSHOTDB_RESPONSE);
  itemIndex_ = 0;
  // For an empty block item_ now points just past the block head, where no item of this block
  // lies. The item getters therefore test the count before they read.
  return ItemCountOf(block_) > 0;
}

bool QVSnapshotDbResponseParser::MoveToNextDataItem() {
  if (blocks_ == nullptr || block_ == nullptr || itemIndex_ + 1 >= ItemCountOf(block_)) {
    return false;
  }
  ++itemIndex_;
  // The step is measured on the item being left, so it must be computed before item_ changes.
  item_ += kSnapshotItemHeadSize + SnapshotValueLength(item_);
  return true;
}

uint16_t QVSnapshotDbResponseParser::GetSymbolCount() const {
  // The count delivered by the handler fits, since the wire announces symbols in 16 bits.
  return static_cast<uint16_t>(symbolCount_);
}

const _QVSYMBOL* QVSnapshotDbResponseParser::GetSymbol() const {
  if (block_ == nullptr) return nullptr;
  return &reinterpret_cast<const _QVSNAPSHOTDB_RESPONSE*>(block_)->symbol;
}

QVSymbolStatusType QVSnapshotDbResponseParser::GetSymbolStatus() const {
  if (block_ == nullptr) return static_cast<QVSymbolStatusType>(0);
  return static_cast<QVSymbolStatusType>(
      reinterpret_cast<const _QVSNAPSHOTDB_RESPONSE*>(block_)->symbolStatus);
}

uint16_t QVSnapshotDbResponseParser::GetDataItemCount() const {
  return block_ != nullptr ? ItemCountOf(block_) : 0;
}

QVColumnType QVSnapshotDbResponseParser::GetDataItemColumnType() const {
  if (block_ == nullptr || ItemCountOf(block_) == 0) return static_cast<QVColumnType>(0);
  return static_cast<QVColumnType>(reinterpret_cast<const SnapshotItemHead*>(item_)->columnId);
}

QVColumnStatusType QVSnapshotDbResponseParser::GetDataItemColumnStatus() const {
  if (block_ == nullptr || ItemCountOf(block_) == 0) return static_cast<QVColumnStatusType>(0);
  return static_cast<QVColumnStatusType>(
      reinterpret_cast<const SnapshotItemHead*>(item_)->columnStatus);
}

QVDataType QVSnapshotDbResponseParser::GetDataItemDataType() const {
  if (block_ == nullptr || ItemCountOf(block_) == 0) return static_cast<QVDataType>(0);
  return static_cast<QVDataType>(reinterpret_cast<const SnapshotItemHead*>(item_)->dataType);
}

// Points into the buffer at the value's public form, possibly unaligned. Check the column status
// first: an unsuccessful item has no value, and the pointer then stands at whatever follows its
// head.
const void* QVSnapshotDbResponseParser::GetDataItemData() const {
  if (block_ == nullptr || ItemCountOf(block_) == 0) return nullptr;
  return item_ + kSnapshotItemHeadSize;
}
