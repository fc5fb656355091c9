// Generic lists: the request builder (message 56), the handler of the
// answer (message 57), which re-encodes the rows of typed items into their
// public form, and the cursor class over those rows.
#include <cstring>
#include <vector>

#include "core/ApiState.h"
#include "core/Session.h"
#include "families/lists/ListDecode.h"
#include "families/lists/ListKey.h"
#include "net/ServerConnection.h"
#include "requests/CallbackAnswer.h"
#include "requests/Request.h"
#include "requests/Requests.h"
#include "wire/TimeConversion.h"
#include "wire/WireFormat.h"
#include "wire/WireNumbers.h"

using namespace qvlib;

namespace qvlib {

namespace {

// The body holds the request id in bytes 0 to 7, the list type in byte 8 and the key field from
// byte 9, which leaves 50 bytes for the key.
constexpr size_t kRequestSize = 9 + kListKeyFieldSize;
static_assert(kRequestSize == 59, "message 56 is 59 bytes");
// The announced row count sits at offset 8 of this head and the rows follow from offset 12.
constexpr size_t kAnswerHeadSize = 12;
// A wire item opens with a 16-bit column type, then one byte each of status and data type.
constexpr size_t kWireItemHeadSize = 4;
// The public head widens those three to 32 bits each, at offsets 0, 4 and 8, so a value starts at
// offset 12.
constexpr size_t kItemHeadSize = 12;
// One size serves both forms: AppendRow skips this much of the wire yet writes a bare uint16_t,
// and the cursor skips it again, so the struct has to stay 2 bytes.
constexpr size_t kRowHeadSize = sizeof(_QVGENERIC_LIST_ROW);

void AppendU32(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t bytes[4];
  std::memcpy(bytes, &v, sizeof v);
  out.insert(out.end(), bytes, bytes + sizeof bytes);
}

// Copies the object's raw bytes with no padding before them, so T must be trivially copyable and
// readers can't count on alignment.
template <typename T>
void AppendValue(std::vector<uint8_t>& out, const T& value) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&value);
  out.insert(out.end(), bytes, bytes + sizeof value);
}

// Converts the value of one item with status 1 from body[pos, length) and
// steps over it; false when it runs past the end of the body.
bool AppendItemValue(std::vector<uint8_t>& out, uint8_t dataType, const uint8_t* body,
                     size_t length, size_t& pos) {
  // Needs pos <= length, or the unsigned subtraction wraps; AppendRow checks for the 4 head bytes
  // before stepping over them.
  const size_t left = length - pos;
  const uint8_t* p = body + pos;
  size_t used = 0;
  switch (dataType) {
    case QVDataByte:
      used = 1;
      break;
    case QVDataByteArray:
      // The length byte must be there before p[0] is read. An array of 3 bytes takes 4, an empty
      // one takes 1, and the length byte is copied along.
      if (left < 1) return false;
      used = 1 + static_cast<size_t>(p[0]);
      break;
    case QVDataUInteger32:
    case QVDataInteger32:
      used = 4;
      break;
    case QVDataUInteger64:
    case QVDataInteger64:
    case QVDataDouble:
      used = 8;
      break;
    case QVDataPrice:
      if (left < kPriceFieldSize) return false;
      // The converted value differs in size from its wire field, so this case appends and steps by
      // itself instead of using the shared copy below.
      AppendValue(out, PriceFieldToQVPrice(p));
      pos += kPriceFieldSize;
      return true;
    case QVDataString: {
      const void* zero = std::memchr(p, 0, left);
      if (zero == nullptr) return false;
      // The zero byte is kept, as ItemLength later finds the end of the text by it: "AB" takes 3
      // bytes.
      used = static_cast<size_t>(static_cast<const uint8_t*>(zero) - p) + 1;
      break;
    }
    case QVDataUnicodeString: {
      // Steps by whole 2-byte units. With the 5 bytes 41 00 42 00 00, i stops at 4, where only
      // half a unit is left, and the item is refused.
      size_t i = 0;
      while (i + 1 < left && (p[i] | p[i + 1]) != 0) i += 2;
      if (i + 1 >= left) return false;  // no whole zero unit
      used = i + 2;
      break;
    }
    case QVDataDateTime:
      if (left < 8) return false;
      AppendValue(out, EpochMicrosToTime(LoadU64(p)));
      pos += 8;
      return true;
    default:
      // Neither out nor pos moves, and ItemLength likewise counts 0 value bytes for such a type.
      return true;  // no value
  }
  if (left < used) return false;
  out.insert(out.end(), p, p + used);
  pos += used;
  return true;
}

// Converts one wire row at body[pos, length); false (nothing of it kept by
// the caller) when the row runs past the end of the body.
bool AppendRow(std::vector<uint8_t>& out, const uint8_t* body, size_t length, size_t& pos) {
  if (length - pos < kRowHeadSize) return false;
  const uint16_t items = LoadU16(body + pos);
  // The count goes out before the items are known to be whole, so after a false return the caller
  // has to cut out back to the row's start.
  AppendValue(out, items);
  pos += kRowHeadSize;
  for (uint16_t i = 0; i < items; ++i) {
    if (length - pos < kWireItemHeadSize) return false;
    const uint8_t* head = body + pos;
    const uint8_t status = head[2];
    const uint8_t dataType = head[3];
    AppendU32(out, LoadU16(head));
    AppendU32(out, status);
    AppendU32(out, dataType);
    pos += kWireItemHeadSize;
    // An item with another status has no value bytes: the next head follows at once. ItemLength
    // makes the same choice.
    if (status == QVFieldStatusSuccess && !AppendItemValue(out, dataType, body, length, pos)) {
      return false;
    }
  }
  return true;
}

}  // namespace

// The announced count is only an upper limit. With 5 announced but bytes for 2 rows and a half,
// the result is 2 and out ends after the second row.
uint32_t DecodeGenericListRows(const uint8_t* wire, size_t length, uint32_t announced,
                               std::vector<uint8_t>& out) {
  out.clear();
  // The public form is longer than the wire's (item heads grow from 4 to 12
  // bytes, prices and times too): the buffer starts at the wire's size and
  // grows as needed.
  out.reserve(length);
  size_t pos = 0;
  uint32_t written = 0;
  // Every row takes at least its 2-byte head, so the bytes bound the walk.
  while (written < announced) {
    // An offset, not a pointer, because appending may move the buffer.
    const size_t rowStart = out.size();
    if (!AppendRow(out, wire, length, pos)) {
      out.resize(rowStart);  // a row cut short is not handed on
      break;
    }
    ++written;
  }
  return written;
}

}  // namespace qvlib

uint64_t QVCreateGenericListRequest(uint64_t sessionHandle, QVGenericListType listType,
                                    const QVWCHAR* key, QVGenericListResponseCallback callback) {
  if (!qvapi::IsInitialized()) return 0;
  uint8_t body[kRequestSize] = {};
  if (!NarrowListKey(key, body + 9)) return 0;
  SessionCall session(sessionHandle);
  if (!session) return 0;
  const uint64_t id = session->NextRequestId();
  // The same id goes into the body, into Add and back to the caller, who can match it with the id
  // given to the callback.
  StoreU64(body, id);
  body[8] = static_cast<uint8_t>(listType);
  session->GetRequests()->Add(id, Request(kGenericListRequestMessage, id, body, sizeof body,
                                          Request::AsCallback(callback), false));
  return id;
}

void ServerConnection::HandleGenericListResponse(const uint8_t* body, uint32_t length) {
  struct Rows {
    std::vector<uint8_t> bytes;
    uint32_t written = 0;
  };
  struct Family : AnswerFamily<QVGenericListResponseCallback, Rows> {
    bool Decode(const uint8_t* body, uint32_t length, Rows& rows) {
      // Must come before the subtraction below, which would wrap for a body shorter than the head.
      if (length < kAnswerHeadSize) return false;
      rows.written = DecodeGenericListRows(body + kAnswerHeadSize, length - kAnswerHeadSize,
                                           LoadU32(body + 8), rows.bytes);
      return true;
    }
    void CallBack(Callback callback, uint64_t id, Rows& rows) {
      // The row pointer leads into rows.bytes and is good only while that vector lives. No rows
      // are passed as null with a count of 0, which the cursor's constructor accepts.
      callback(
          id,
          rows.written == 0 ? nullptr : reinterpret_cast<_QVGENERIC_LIST_ROW*>(rows.bytes.data()),
          rows.written);
    }
  } family;
  HandleAnswer(session_->GetRequests(), kGenericListRequestMessage + 1, body, length, family);
}

// --- QVGenericListResponseParser ---

namespace qvlib {

namespace {

uint16_t RowItemCount(const uint8_t* row) { return LoadU16(row); }

// Uses memcpy because items lie unaligned: one holding "AB" is 15 bytes long, so the next starts
// at an odd distance from it.
uint32_t ItemField(const uint8_t* item, size_t offset) {
  uint32_t v;
  std::memcpy(&v, item + offset, sizeof v);
  return v;
}

// The length of one item of the public form, its head included.
size_t ItemLength(const uint8_t* item) {
  // The sizes here must mirror what AppendItemValue writes, since the cursor finds the next item
  // by this length alone. No buffer end is checked; the walk relies on DecodeGenericListRows
  // keeping whole rows only.
  if (ItemField(item, 4) != QVFieldStatusSuccess) return kItemHeadSize;
  const uint8_t* value = item + kItemHeadSize;
  size_t n = 0;
  switch (ItemField(item, 8)) {
    case QVDataByte:
      n = 1;
      break;
    case QVDataByteArray:
      n = 1 + static_cast<size_t>(value[0]);
      break;
    case QVDataUInteger32:
    case QVDataInteger32:
      n = 4;
      break;
    case QVDataUInteger64:
    case QVDataInteger64:
    case QVDataDouble:
      n = 8;
      break;
    case QVDataPrice:
      n = sizeof(_QVPRICE);
      break;
    case QVDataString:
      n = std::strlen(reinterpret_cast<const char*>(value)) + 1;
      break;
    case QVDataUnicodeString:
      while ((value[n] | value[n + 1]) != 0) n += 2;
      // Adds the zero unit: a single letter gives n = 2 after the loop and 4 here, so 16 bytes
      // with the head.
      n += 2;
      break;
    case QVDataDateTime:
      n = sizeof(_QVTIME);
      break;
    default:
      break;
  }
  return kItemHeadSize + n;
}

}  // namespace

}  // namespace qvlib

// Borrows the rows without copying them and starts on the first item of the first row. item_ is
// computed from row_, so row_ must be declared before it in the class.
QVGenericListResponseParser::QVGenericListResponseParser(_QVGENERIC_LIST_ROW* rows,
                                                         uint32_t rowCount)
    : rows_(rows),
      rowCount_(rowCount),
      rowIndex_(0),
      itemIndex_(0),
      row_(rows != nullptr && rowCount > 0 ? reinterpret_cast<uint8_t*>(rows) : nullptr),
      item_(row_ != nullptr ? row_ + kRowHeadSize : nullptr) {}

// A copy shares the row buffer but moves on its own from the same position.
QVGenericListResponseParser::QVGenericListResponseParser(const QVGenericListResponseParser& other) =
    default;

QVGenericListResponseParser& QVGenericListResponseParser::operator=(
    const QVGenericListResponseParser& other) {
  rows_ = other.rows_;
  rowCount_ = other.rowCount_;
  rowIndex_ = other.rowIndex_;
  itemIndex_ = other.itemIndex_;
  row_ = other.row_;
  item_ = other.item_;
  return *this;
}

QVGenericListResponseParser::~QVGenericListResponseParser() = default;

bool QVGenericListResponseParser::IsValid() const {
  return rows_ != nullptr && rowCount_ > 0 && rowIndex_ < rowCount_;
}

uint32_t QVGenericListResponseParser::GetRowsCount() const { return rowCount_; }

bool QVGenericListResponseParser::MoveToFirstRow() {
  if (rows_ == nullptr || rowCount_ == 0) return false;
  rowIndex_ = 0;
  itemIndex_ = 0;
  row_ = reinterpret_cast<uint8_t*>(rows_);
  item_ = row_ + kRowHeadSize;
  return true;
}

bool QVGenericListResponseParser::MoveToNextRow() {
  // On the last row the cursor stays put: with 3 rows and rowIndex_ 2, 3 >= 3 returns false.
  if (!IsValid() || rowIndex_ + 1 >= rowCount_) return false;
  // Rows carry no byte length, so the next one is found by stepping over all items of this one,
  // from its first and not from item_.
  uint8_t* p = row_ + kRowHeadSize;
  for (uint16_t i = 0, n = RowItemCount(row_); i < n; ++i) p += ItemLength(p);
  row_ = p;
  item_ = row_ + kRowHeadSize;
  ++rowIndex_;
  itemIndex_ = 0;
  return IsValid();
}

// Also returns true for a row of 0 items; HasItem then keeps the getters from reading.
bool QVGenericListResponseParser::MoveToFirstDataItem() {
  if (!IsValid()) return false;
  item_ = row_ + kRowHeadSize;
  itemIndex_ = 0;
  return true;
}

bool QVGenericListResponseParser::MoveToNextDataItem() {
  if (!IsValid() || itemIndex_ + 1 >= RowItemCount(row_)) return false;
  item_ += ItemLength(item_);
  ++itemIndex_;
  return true;
}

// A row of 0 items has no current item: its first item's place is the next
// row's start, which the getters must not read.
bool QVGenericListResponseParser::HasItem() const {
  return IsValid() && itemIndex_ < RowItemCount(row_);
}

uint16_t QVGenericListResponseParser::GetDataItemCount() const {
  return IsValid() ? RowItemCount(row_) : 0;
}

QVGenericListColumnType QVGenericListResponseParser::GetDataItemColumnType() const {
  return static_cast<QVGenericListColumnType>(HasItem() ? ItemField(item_, 0) : 0);
}

QVColumnStatusType QVGenericListResponseParser::GetDataItemColumnStatusType() const {
  return static_cast<QVColumnStatusType>(HasItem() ? ItemField(item_, 4) : 0);
}

QVDataType QVGenericListResponseParser::GetDataItemDataType() const {
  return static_cast<QVDataType>(HasItem() ? ItemField(item_, 8) : 0);
}

// The pointer is given whatever the status, but value bytes follow the head only on success. They
// are unaligned and in the public form, so a byte array starts with its length byte.
const void* QVGenericListResponseParser::GetDataItemData() const {
  return HasItem() ? item_ + kItemHeadSize : nullptr;
}
