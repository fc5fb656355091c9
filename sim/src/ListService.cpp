#include "qvsim/ListService.h"

#include <algorithm>
#include <cstring>

#include "qvsim/HistoryService.h"

namespace qvsim {

namespace {

constexpr size_t kKeyField = 50;

void AppendTwoDigits(std::string& out, unsigned v) {
  out.push_back(static_cast<char>('0' + (v / 10) % 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

}  // namespace

std::string PlainSymbolText(const std::string& text, char type, char exchange, char country) {
  std::string out = text;
  out.push_back('_');
  out.push_back(type);
  out.push_back(exchange);
  out.push_back(country);
  return out;
}

std::string OptionSymbolText(const std::string& root, unsigned year2, unsigned month, unsigned day,
                             bool put, uint32_t strikeMantissa, unsigned decimalsCode,
                             char exchange, char country) {
  std::string out = root;
  out.push_back('_');
  AppendTwoDigits(out, year2);
  AppendTwoDigits(out, month);
  AppendTwoDigits(out, day);
  out.push_back(put ? 'P' : 'C');
  out += std::to_string(strikeMantissa);
  out.push_back(static_cast<char>('A' + (decimalsCode & 0x0F)));
  out.push_back('_');
  out.push_back('O');
  out.push_back(exchange);
  out.push_back(country);
  return out;
}

std::vector<std::string> GenerateOptionChain(const std::string& root, size_t n) {
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const unsigned month = 1 + static_cast<unsigned>(i % 12);
    const unsigned day = 1 + static_cast<unsigned>((i / 12) % 28);
    const bool put = (i / 336) % 2 == 1;
    const uint32_t strike = static_cast<uint32_t>(500 + i / 672 * 25);
    out.push_back(OptionSymbolText(root, 24 + static_cast<unsigned>(i / 2000000) % 10, month, day,
                                   put, strike, 2));
  }
  return out;
}

Bytes SymbolListBody(uint64_t requestId, const std::vector<std::string>& texts, int64_t count) {
  size_t size = 12;
  for (const std::string& t : texts) size += t.size() + 1;
  Bytes out;
  out.reserve(size);
  AppendLE64(out, requestId);
  AppendLE32(out, static_cast<uint32_t>(count < 0 ? static_cast<int64_t>(texts.size()) : count));
  for (const std::string& t : texts) {
    out.insert(out.end(), t.begin(), t.end());
    out.push_back(0);
  }
  return out;
}

Bytes GenericByteArrayValue(const Bytes& bytes) {
  Bytes out;
  const size_t n = std::min<size_t>(bytes.size(), 255);
  out.push_back(static_cast<uint8_t>(n));
  out.insert(out.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

std::vector<GenericRow> GenerateGenericRows(size_t n) {
  std::vector<GenericRow> rows;
  rows.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    GenericRow row;
    const std::string name = "G" + std::to_string(i);
    row.push_back(GenericItem{1, 1, 8, StringValue(name)});
    row.push_back(
        GenericItem{2, 1, 9, UnicodeValue(u"Group \u00e9" + std::u16string(i % 3, u'x'))});
    // The third column walks through every data type, an unknown one and
    // the failure statuses.
    GenericItem third{3, 1, static_cast<uint8_t>(1 + i % 12), {}};
    switch (third.dataType) {
      case 1:
        third.value = ByteValue(static_cast<uint8_t>(i));
        break;
      case 2:
        third.value = GenericByteArrayValue(Bytes(i % 5, static_cast<uint8_t>(i)));
        break;
      case 3:
      case 5:
        third.value = U32Value(static_cast<uint32_t>(i * 1000 + 7));
        break;
      case 4:
      case 6:
        third.value = U64Value(i * 1'000'000'007ULL);
        break;
      case 7:
        third.value = PriceValue(WirePrice{static_cast<uint32_t>(12345 + i), 2});
        break;
      case 8:
        third.value = StringValue("product " + std::to_string(i));
        break;
      case 9:
        third.value = UnicodeValue(u"\u4e2d" + std::u16string(i % 4, u'y'));
        break;
      case 10:
        third.value = DateTimeValue(1'700'000'000'000'000ULL + i * 1'000'000ULL);
        break;
      case 11:
        third.value = DoubleValue(0.5 + static_cast<double>(i));
        break;
      default:
        break;  // type 12: no value
    }
    row.push_back(third);
    row.push_back(GenericItem{4, static_cast<uint8_t>(2 + i % 3), 8, {}});
    rows.push_back(row);
  }
  return rows;
}

Bytes GenericListBody(uint64_t requestId, const std::vector<GenericRow>& rows, int64_t rowCount) {
  Bytes out;
  AppendLE64(out, requestId);
  AppendLE32(out,
             static_cast<uint32_t>(rowCount < 0 ? static_cast<int64_t>(rows.size()) : rowCount));
  for (const GenericRow& row : rows) {
    AppendLE16(out, static_cast<uint16_t>(row.size()));
    for (const GenericItem& item : row) {
      AppendLE16(out, item.column);
      AppendU8(out, item.status);
      AppendU8(out, item.dataType);
      if (item.status == 1) out.insert(out.end(), item.value.begin(), item.value.end());
    }
  }
  return out;
}

ListService::ListService(Server& server)
    : PeerService(server, {kSymbolListRequestType, kGenericListRequestType}) {
  Install([this](int connection, const ReceivedFrame& frame) { return Answer(connection, frame); });
}

ListService::~ListService() { Uninstall(); }

void ListService::SetChainSize(size_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  chainSize_ = n;
}

void ListService::SetGenericRowCount(size_t n) {
  std::lock_guard<std::mutex> lock(mutex_);
  genericRows_ = n;
}

std::vector<std::string> ListService::Chain(const std::string& key) const {
  size_t n;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    n = chainSize_;
  }
  const std::string root = key.substr(0, std::min<size_t>(key.find('_'), 20));
  return GenerateOptionChain(root.empty() ? "X" : root, n);
}

std::vector<Reply> ListService::Answer(int connection, const ReceivedFrame& frame) {
  ListRequest r;
  r.connection = connection;
  r.type = frame.type;
  r.body = frame.body;
  const Bytes& b = frame.body;
  const bool symbols = frame.type == kSymbolListRequestType;
  const size_t keyOffset = symbols ? 25 : 9;
  r.wellFormed = b.size() == keyOffset + kKeyField;
  if (b.size() >= 9) {
    r.requestId = wire::GetU64(b.data());
    r.listType = b[8];
  }
  if (symbols && b.size() >= 25) {
    r.begin = wire::GetU64(b.data() + 9);
    r.end = wire::GetU64(b.data() + 17);
  }
  if (b.size() > keyOffset) {
    const auto begin = b.begin() + static_cast<std::ptrdiff_t>(keyOffset);
    const auto stop = b.size() >= keyOffset + kKeyField
                          ? begin + static_cast<std::ptrdiff_t>(kKeyField)
                          : b.end();
    r.keyField.assign(begin, stop);
    r.key.assign(begin, std::find(begin, stop, 0));
  }

  Script script;
  size_t rows;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    script = KeepLocked(r);
    rows = genericRows_;
  }
  if (script) return script(r);
  Reply reply;
  if (symbols) {
    reply.type = kSymbolListAnswerType;
    reply.body = SymbolListBody(r.requestId, Chain(r.key));
  } else {
    reply.type = kGenericListAnswerType;
    reply.body = GenericListBody(r.requestId, GenerateGenericRows(rows));
  }
  return {reply};
}

}  // namespace qvsim
