#include "qvsim/MoversService.h"

#include <algorithm>
#include <cstring>

namespace qvsim {

namespace {

constexpr size_t kKeyField = 84;
constexpr size_t kKeySent = 20;
constexpr size_t kTextSize = 100;

void AppendFixedText(Bytes& out, const std::string& text, size_t width) {
  const size_t n = std::min(text.size(), width);
  out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
  out.insert(out.end(), width - n, 0);
}

uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

uint64_t KeySeed(const std::string& key) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : key) h = (h ^ c) * 1099511628211ULL;
  return h;
}

}  // namespace

MoversTable GenerateMoversTable(const std::string& key, uint64_t generation) {
  MoversTable table;
  const uint64_t seed = KeySeed(key);
  for (size_t i = 0; i < kMoversEntries; ++i) {
    MoversEntry& e = table[i];
    const uint64_t r = Mix(seed + i * 7919 + generation * 104729);
    std::string name = "M" + std::to_string(i);
    e.symbol = MakeWireSymbol(name, 'S', 'Q', 'U');
    const uint8_t decimals = static_cast<uint8_t>(r % 5);
    e.price1 = WirePrice{static_cast<uint32_t>(1000 + (r >> 8) % 900000 + generation),
                         static_cast<uint8_t>(decimals + ((r >> 40) % 4 == 0 ? 20 : 0))};
    e.price2 = WirePrice{static_cast<uint32_t>((r >> 20) % 100000 + i), 2};
    e.value = (r >> 3) + generation;
    e.time = 1'700'000'000'000'000ULL + generation * 1'000'000ULL + i;
    // Texts of every length up to the full field.
    const size_t len = (i * 37 + generation) % (kTextSize + 1);
    e.text.assign(len, static_cast<char>('a' + (generation + i) % 26));
  }
  return table;
}

void AppendMoversEntry(Bytes& out, const MoversEntry& e) {
  out.insert(out.end(), e.symbol.begin(), e.symbol.end());
  AppendPriceField(out, e.price1);
  AppendPriceField(out, e.price2);
  AppendLE64(out, e.value);
  AppendLE64(out, e.time);
  AppendFixedText(out, e.text, kTextSize);
}

Bytes MoversDbBody(uint64_t requestId, uint8_t code, const std::string& key,
                   const MoversTable& table) {
  Bytes out;
  out.reserve(kMoversDbAnswerSize);
  AppendLE64(out, requestId);
  AppendU8(out, code);
  out.insert(out.end(), 64, 0xEE);
  AppendFixedText(out, key, kKeySent);
  for (const MoversEntry& e : table) AppendMoversEntry(out, e);
  return out;
}

Bytes MoversStreamAnswerBody(uint64_t requestId, uint8_t code) {
  Bytes out;
  AppendLE64(out, requestId);
  AppendU8(out, 0xEE);
  AppendU8(out, code);
  return out;
}

Bytes MoversUpdateBody(const std::string& key, const MoversTable& table, uint64_t updateTime) {
  Bytes out;
  out.reserve(kMoversUpdateSize);
  AppendFixedText(out, key, kKeySent);
  for (const MoversEntry& e : table) AppendMoversEntry(out, e);
  AppendLE64(out, updateTime);
  return out;
}

Bytes OptionCalcsBody(const OptionCalcs& calcs) {
  Bytes out;
  out.reserve(kOptionCalcsSize);
  AppendU8(out, calcs.leadCode);
  out.insert(out.end(), calcs.symbol.begin(), calcs.symbol.end());
  out.insert(out.end(), 8, 0xEE);
  for (const WirePrice& v : calcs.values) AppendPriceField(out, v);
  return out;
}

MoversService::MoversService(Server& server)
    : PeerService(server, {kMoversDbRequestType, kMoversStreamRequestType}) {
  Install([this](int connection, const ReceivedFrame& frame) { return Answer(connection, frame); });
}

MoversService::~MoversService() { Uninstall(); }

void MoversService::SetDbCode(uint8_t code) {
  std::lock_guard<std::mutex> lock(mutex_);
  dbCode_ = code;
}

void MoversService::SetStreamCode(uint8_t code) {
  std::lock_guard<std::mutex> lock(mutex_);
  streamCode_ = code;
}

std::set<std::string> MoversService::Subscriptions(int connection) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = subscriptions_.find(connection);
  return it == subscriptions_.end() ? std::set<std::string>() : it->second;
}

MoversTable MoversService::Table(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = generations_.find(key);
  return GenerateMoversTable(key, it == generations_.end() ? 0 : it->second);
}

bool MoversService::PushUpdate(int connection, const std::string& key, uint64_t updateTime) {
  uint64_t generation;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    generation = ++generations_[key];
  }
  return server_.SendFrame(connection, kMoversUpdateType,
                           MoversUpdateBody(key, GenerateMoversTable(key, generation), updateTime));
}

bool MoversService::PushOptionCalcs(int connection, const OptionCalcs& calcs) {
  return server_.SendFrame(connection, kOptionCalcsType, OptionCalcsBody(calcs));
}

std::vector<Reply> MoversService::Answer(int connection, const ReceivedFrame& frame) {
  MoversRequest r;
  r.connection = connection;
  r.type = frame.type;
  r.body = frame.body;
  const Bytes& b = frame.body;
  const size_t keyOffset = frame.type == kMoversStreamRequestType ? 9 : 8;
  r.wellFormed = b.size() == keyOffset + kKeyField;
  if (b.size() >= 8) r.requestId = wire::GetU64(b.data());
  if (frame.type == kMoversStreamRequestType && b.size() > 8) r.requestType = b[8];
  if (b.size() > keyOffset) {
    const auto begin = b.begin() + static_cast<std::ptrdiff_t>(keyOffset);
    const auto zero = std::find(begin, b.end(), 0);
    r.key.assign(begin, zero);
    r.keyEnded = zero != b.end();
  }

  Script script;
  Reply reply;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    script = KeepLocked(r);
    // A scripted request is answered by its script alone, outside the lock.
    if (!script && frame.type == kMoversDbRequestType) {
      const auto g = generations_.find(r.key);
      reply.type = kMoversDbAnswerType;
      reply.body =
          MoversDbBody(r.requestId, dbCode_, r.key,
                       GenerateMoversTable(r.key, g == generations_.end() ? 0 : g->second));
    } else if (!script) {
      reply.type = kMoversStreamAnswerType;
      reply.body = MoversStreamAnswerBody(r.requestId, streamCode_);
      if (streamCode_ == 1 && r.requestType == 1) subscriptions_[connection].insert(r.key);
      if (streamCode_ == 1 && r.requestType == 2) subscriptions_[connection].erase(r.key);
    }
  }
  if (script) return script(r);
  return {reply};
}

}  // namespace qvsim
