// The simulated server's market movers and option calculations: it answers
// market-movers database requests (7 with 8) and stream requests (9 with
// 10), keeps per connection the keys it has subscribed, and pushes table
// updates (11) and option calculation values (42). Tables are generated
// (30 entries per key that change with every update) or any body is
// scripted.
#ifndef QVSIM_MOVERS_SERVICE_H
#define QVSIM_MOVERS_SERVICE_H

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "qvsim/PeerService.h"
#include "qvsim/SimServer.h"
#include "qvsim/WireEncode.h"

namespace qvsim {

constexpr uint16_t kMoversDbRequestType = 7;
constexpr uint16_t kMoversDbAnswerType = 8;
constexpr uint16_t kMoversStreamRequestType = 9;
constexpr uint16_t kMoversStreamAnswerType = 10;
constexpr uint16_t kMoversUpdateType = 11;
constexpr uint16_t kOptionCalcsType = 42;

constexpr size_t kMoversEntries = 30;
constexpr size_t kMoversEntrySize = 161;
constexpr size_t kMoversDbAnswerSize = 4923;
constexpr size_t kMoversUpdateSize = 4858;
constexpr size_t kOptionCalcsSize = 79;

// One entry of a table as the service sends it.
struct MoversEntry {
  WireSymbol symbol{};
  WirePrice price1;
  WirePrice price2;
  uint64_t value = 0;
  uint64_t time = 0;  // microseconds since 1970-01-01
  std::string text;   // up to 100 bytes are sent (zero-filled, cut when longer)
};
using MoversTable = std::array<MoversEntry, kMoversEntries>;

// The table of a key at a generation: the same for the same arguments, and
// every entry differs from one generation to the next. Texts run from 0 to
// 100 characters; negative prices (codes 20 and up) occur.
MoversTable GenerateMoversTable(const std::string& key, uint64_t generation);

// The 161 bytes of an entry.
void AppendMoversEntry(Bytes& out, const MoversEntry& entry);
// Message 8: id, code, 64 unread bytes (0xEE), the key in 20 bytes, the 30
// entries.
Bytes MoversDbBody(uint64_t requestId, uint8_t code, const std::string& key,
                   const MoversTable& table);
// Message 10: id, an unread byte, the code.
Bytes MoversStreamAnswerBody(uint64_t requestId, uint8_t code);
// Message 11: the key in 20 bytes, the 30 entries, the time of the update.
Bytes MoversUpdateBody(const std::string& key, const MoversTable& table, uint64_t updateTime);

// Message 42.
struct OptionCalcs {
  uint8_t leadCode = 0;
  WireSymbol symbol{};
  std::array<WirePrice, 7> values{};
};
// 79 bytes; the 8 bytes the client does not read are 0xEE.
Bytes OptionCalcsBody(const OptionCalcs& calcs);

// A request of type 7 or 9 as the server reads it.
struct MoversRequest {
  int connection = 0;
  uint16_t type = 0;
  Bytes body;
  uint64_t requestId = 0;
  uint8_t requestType = 0;  // message 9 only
  std::string key;          // the key field up to its first zero byte
  bool keyEnded = false;    // a zero byte ends the text inside the field
  bool wellFormed = false;  // 92 (7) or 93 (9) bytes
};

class MoversService : public PeerService<MoversRequest> {
 public:
  // Installs the handlers of 7 and 9.
  explicit MoversService(Server& server);
  ~MoversService();

  // Answer codes of generated answers (default 1).
  void SetDbCode(uint8_t code);
  void SetStreamCode(uint8_t code);

  // Keys a connection is subscribed to (from the successful generated
  // stream answers).
  std::set<std::string> Subscriptions(int connection) const;

  // The key's current table.
  MoversTable Table(const std::string& key) const;
  // Changes the key's table and pushes it as message 11.
  bool PushUpdate(int connection, const std::string& key, uint64_t updateTime);
  bool PushOptionCalcs(int connection, const OptionCalcs& calcs);

 private:
  std::vector<Reply> Answer(int connection, const ReceivedFrame& frame);

  uint8_t dbCode_ = 1;
  uint8_t streamCode_ = 1;
  std::map<int, std::set<std::string>> subscriptions_;
  std::map<std::string, uint64_t> generations_;
};

}  // namespace qvsim

#endif  // QVSIM_MOVERS_SERVICE_H
