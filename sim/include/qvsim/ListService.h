// The simulated server's symbol and generic lists: it answers symbol-list
// requests (54 with 55) with option chains of any size, in the service's
// symbol text form, and generic-list requests (56 with 57) with rows of
// typed items, from generated data or from bodies the test scripts.
#ifndef QVSIM_LIST_SERVICE_H
#define QVSIM_LIST_SERVICE_H

#include <cstdint>
#include <string>
#include <vector>

#include "qvsim/PeerService.h"
#include "qvsim/SimServer.h"
#include "qvsim/WireEncode.h"

namespace qvsim {

constexpr uint16_t kSymbolListRequestType = 54;
constexpr uint16_t kSymbolListAnswerType = 55;
constexpr uint16_t kGenericListRequestType = 56;
constexpr uint16_t kGenericListAnswerType = 57;

// --- symbol texts, as the service writes them ---

// A plain symbol (stock, index, ...): TEXT_TEC.
std::string PlainSymbolText(const std::string& text, char type, char exchange, char country);
// An option: ROOT_YYMMDD, C or P, the strike mantissa, the letter A plus
// the decimals code, then _TEC (type 'O').
std::string OptionSymbolText(const std::string& root, unsigned year2, unsigned month, unsigned day,
                             bool put, uint32_t strikeMantissa, unsigned decimalsCode,
                             char exchange = ' ', char country = 'U');
// n options on a root: expiries, rights and strikes vary.
std::vector<std::string> GenerateOptionChain(const std::string& root, size_t n);

// Message 55: id, the count (count < 0: the number of texts), then each
// text with its zero byte.
Bytes SymbolListBody(uint64_t requestId, const std::vector<std::string>& texts, int64_t count = -1);

// --- generic lists ---

struct GenericItem {
  uint16_t column = 0;
  uint8_t status = 1;
  uint8_t dataType = 0;
  Bytes value;  // the wire value; written only when status is 1
};
using GenericRow = std::vector<GenericItem>;

// Wire values of a generic-list item by data type (the byte array of a
// generic list carries a one-byte length).
Bytes GenericByteArrayValue(const Bytes& bytes);

// n rows of four columns; over the rows every data type 1 to 11, an
// unknown type and the failure statuses occur.
std::vector<GenericRow> GenerateGenericRows(size_t n);
// Message 57: id, the row count (rowCount < 0: rows.size()), the rows.
Bytes GenericListBody(uint64_t requestId, const std::vector<GenericRow>& rows,
                      int64_t rowCount = -1);

// A request of type 54 or 56 as the server reads it.
struct ListRequest {
  int connection = 0;
  uint16_t type = 0;
  Bytes body;
  uint64_t requestId = 0;
  uint8_t listType = 0;
  uint64_t begin = 0;  // message 54 only
  uint64_t end = 0;
  Bytes keyField;           // the 50 bytes of the key
  std::string key;          // up to its first zero byte
  bool wellFormed = false;  // 75 (54) or 59 (56) bytes
};

class ListService : public PeerService<ListRequest> {
 public:
  explicit ListService(Server& server);
  ~ListService();

  // Size of the generated option chain (default 100) and number of
  // generated generic rows (default 10).
  void SetChainSize(size_t n);
  void SetGenericRowCount(size_t n);

  // The generated chain for a key: options on the key's text up to its
  // first underscore.
  std::vector<std::string> Chain(const std::string& key) const;

 private:
  std::vector<Reply> Answer(int connection, const ReceivedFrame& frame);

  size_t chainSize_ = 100;
  size_t genericRows_ = 10;
};

}  // namespace qvsim

#endif  // QVSIM_LIST_SERVICE_H
