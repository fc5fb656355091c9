// The qvsim program's server: its arguments, its services and the streams
// of what each connection subscribed to.
#include "qvsim/Program.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "qvsim/AlertService.h"
#include "qvsim/BookService.h"
#include "qvsim/HistoryService.h"
#include "qvsim/LoginService.h"
#include "qvsim/Market.h"
#include "qvsim/QuoteService.h"

namespace qvsim {

namespace {

constexpr uint16_t kLoginRequest = 1;
constexpr uint16_t kBarRequest = 3;
constexpr uint16_t kTickRequest = 5;
constexpr uint16_t kServerTime = 21;
constexpr uint16_t kAdminMessage = 200;
constexpr char kWelcome[] = "Welcome to the simulated server";

bool ParseNumber(const char* text, unsigned long max, unsigned long& value) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0' || v > max || text[0] == '-') return false;
  value = v;
  return true;
}

// The value of the option at argv[i], or false with `error` naming what is
// missing or wrong. max: the largest number it takes (0: a text).
bool TakeValue(int argc, const char* const* argv, int& i, unsigned long max, std::string& text,
               unsigned long& number, std::string& error) {
  const std::string option = argv[i];
  if (i + 1 >= argc) {
    error = option + " needs a value";
    return false;
  }
  text = argv[++i];
  if (max == 0) return true;
  if (!ParseNumber(text.c_str(), max, number)) {
    error = option + " takes a whole number from 0 to " + std::to_string(max) + ", not \"" + text +
            "\"";
    return false;
  }
  return true;
}

std::u16string Widen(const std::string& text) {
  std::u16string out;
  for (char c : text) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
  return out;
}

// The symbols each connection subscribed to, priced by the market. A
// symbol gets its first quote and trade right behind the answer to its
// subscription (in the same queue, so never ahead of it); the periodic
// updates go to symbols subscribed before the previous period, on the
// connections that are logged in.
class Streams {
 public:
  Streams(QuoteService& quotes, BookService& books, AlertService& alerts, const Market& market,
          const LoginService& login)
      : quotes_(quotes), books_(books), alerts_(alerts), market_(market), login_(login) {}

  std::vector<Reply> FollowUp(const QuoteStreamRequest& request) {
    std::vector<Reply> replies;
    const bool subscribe = request.requestType % 2 == 1;
    std::lock_guard<std::mutex> lock(mutex_);
    std::set<WireSymbol>& symbols = subscribed_[request.connection];
    for (const WireSymbol& s : request.symbols) {
      if (!subscribe) {
        symbols.erase(s);
        continue;
      }
      if (!symbols.insert(s).second) continue;
      AppendUpdates(request.connection, s, replies);
    }
    return replies;
  }

  // Queues one quote and one trade for every symbol, and one book entry for
  // every book, that was subscribed at the previous call.
  void Tick(Server& server) {
    std::map<int, std::vector<Reply>> out;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const std::vector<int> open = server.OpenConnections();
      TickBooks(open, out);
      TickAlerts(open, out);
      for (auto it = subscribed_.begin(); it != subscribed_.end();) {
        if (std::find(open.begin(), open.end(), it->first) == open.end()) {
          quotes_.Reset(it->first);
          settled_.erase(it->first);
          it = subscribed_.erase(it);
          continue;
        }
        if (!login_.LoggedIn(it->first)) {
          ++it;
          continue;
        }
        for (const WireSymbol& s : settled_[it->first]) {
          if (it->second.count(s) != 0) AppendUpdates(it->first, s, out[it->first]);
        }
        settled_[it->first] = it->second;
        ++it;
      }
    }
    for (auto& entry : out) {
      for (const Reply& r : entry.second) server.Queue(entry.first, r);
    }
  }

 private:
  using BookKey = std::pair<uint8_t, WireSymbol>;

  // mutex_ held.
  void TickBooks(const std::vector<int>& open, std::map<int, std::vector<Reply>>& out) {
    const std::vector<BookRequest> requests = books_.Requests();
    for (size_t i = booksSeen_; i < requests.size(); ++i) {
      const BookRequest& r = requests[i];
      if (r.type != kBookStreamRequestType) continue;
      const BookKey key(r.feed, r.symbol);
      if (r.requestType % 2 == 1) {
        bookSubscribed_[r.connection].insert(key);
      } else {
        bookSubscribed_[r.connection].erase(key);
      }
    }
    booksSeen_ = requests.size();
    for (auto it = bookSubscribed_.begin(); it != bookSubscribed_.end();) {
      if (std::find(open.begin(), open.end(), it->first) == open.end()) {
        books_.Reset(it->first);
        bookSettled_.erase(it->first);
        it = bookSubscribed_.erase(it);
        continue;
      }
      if (!login_.LoggedIn(it->first)) {
        ++it;
        continue;
      }
      for (const BookKey& key : bookSettled_[it->first]) {
        if (it->second.count(key) == 0) continue;
        const uint32_t step = step_++;
        const uint64_t now = market_.Now();
        BookFields level;
        level.size = 100 * (1 + step % 5);
        level.side = static_cast<uint8_t>(1 + step % 2);
        level.position = step % 10;
        level.price = market_.BookPrice(key.second, now, level.side, level.position);
        level.participant = {'S', 'I', 'M', ' '};
        Reply add;
        add.type = MessageTypeOf(BookKind::kAdd);
        add.body = books_.UpdateBody(it->first, BookKind::kAdd, key.first, key.second, 0x3F, level,
                                     step + 1, now);
        out[it->first].push_back(add);
      }
      bookSettled_[it->first] = it->second;
      ++it;
    }
  }

  // mutex_ held. One alert (type 5, a price crossing) for every alert
  // subscription id of each open connection that is logged in.
  void TickAlerts(const std::vector<int>& open, std::map<int, std::vector<Reply>>& out) {
    const std::vector<AlertRequest> requests = alerts_.Requests();
    for (size_t i = alertsSeen_; i < requests.size(); ++i) {
      const AlertRequest& r = requests[i];
      if (r.type != kAlertSubscriptionRequestType) continue;
      std::map<uint16_t, ShortSymbol>& ids = alertIds_[r.connection];
      if (r.command == 1) {
        ids[r.subscriptionId] =
            r.symbols.empty() ? MakeShortSymbol("XYZ", 'S', ' ', 'U') : r.symbols[0];
      } else if (r.command == 2) {
        ids.erase(r.subscriptionId);
      } else if (r.command == 3) {
        ids.clear();
      }
    }
    alertsSeen_ = requests.size();
    for (auto it = alertIds_.begin(); it != alertIds_.end();) {
      if (std::find(open.begin(), open.end(), it->first) == open.end()) {
        it = alertIds_.erase(it);
        continue;
      }
      if (!login_.LoggedIn(it->first)) {
        ++it;
        continue;
      }
      for (const auto& id : it->second) {
        WireAlert alert;
        alert.first = step_++;
        alert.symbol = id.second;
        alert.time = market_.Now();
        alert.alertType = 5;
        // The level crossed: where the symbol trades now.
        const double level = market_.MidCents(LongForm(id.second), alert.time) / 100.0;
        alert.value.resize(sizeof level);
        std::memcpy(alert.value.data(), &level, sizeof level);
        Reply update;
        update.type = kAlertUpdateType;
        update.body = AlertService::UpdateBody(alert, {id.first});
        out[it->first].push_back(update);
      }
      ++it;
    }
  }

  // The wire symbol whose first bytes an alert's short symbol carries.
  static WireSymbol LongForm(const ShortSymbol& s) {
    WireSymbol w{};
    std::copy(s.begin(), s.begin() + 11, w.begin());
    std::copy(s.begin() + 11, s.end(), w.begin() + 32);
    return w;
  }

  // mutex_ held.
  void AppendUpdates(int connection, const WireSymbol& symbol, std::vector<Reply>& replies) {
    const uint64_t now = market_.Now();
    const QuoteFields q = market_.Quote(symbol, now);
    Reply quote;
    quote.type = kQuoteUpdateType;
    quote.body = quotes_.QuoteBody(connection, symbol, 0xFE, q, now);
    replies.push_back(quote);
    const TradeFields t = market_.Trade(symbol, now);
    Reply trade;
    trade.type = kTradeUpdateType;
    trade.body = quotes_.TradeBody(connection, symbol, 0x1E, t, now);
    replies.push_back(trade);
  }

  QuoteService& quotes_;
  BookService& books_;
  AlertService& alerts_;
  const Market& market_;
  const LoginService& login_;
  std::mutex mutex_;
  size_t alertsSeen_ = 0;
  std::map<int, std::map<uint16_t, ShortSymbol>> alertIds_;
  size_t booksSeen_ = 0;
  std::map<int, std::set<BookKey>> bookSubscribed_;
  std::map<int, std::set<BookKey>> bookSettled_;
  uint32_t step_ = 0;
  std::map<int, std::set<WireSymbol>> subscribed_;
  std::map<int, std::set<WireSymbol>> settled_;
};

}  // namespace

bool ParseProgramArguments(int argc, const char* const* argv, ProgramOptions& options,
                           std::string& error) {
  error.clear();
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    std::string text;
    unsigned long value = 0;
    if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--until-signal") {
      options.untilSignal = true;
    } else if (arg == "--port") {
      if (!TakeValue(argc, argv, i, 65535, text, value, error)) return false;
      options.port = static_cast<uint16_t>(value);
    } else if (arg == "--password") {
      if (!TakeValue(argc, argv, i, 0, text, value, error)) return false;
      options.password = text;
    } else if (arg == "--updates-ms") {
      if (!TakeValue(argc, argv, i, 3600000, text, value, error)) return false;
      options.updatesMs = static_cast<uint32_t>(value);
    } else if (arg == "--seed") {
      if (!TakeValue(argc, argv, i, 0xFFFFFFFFul, text, value, error)) return false;
      options.seed = value;
    } else {
      error = "unknown argument \"" + arg + "\"";
      return false;
    }
  }
  return true;
}

struct Program::Impl {
  Impl(const ProgramOptions& options, EpochClock clock)
      : market(options.seed, std::move(clock)),
        server(options.port),
        login(server),
        history(server),
        quotes(server),
        books(server),
        alerts(server),
        streams(quotes, books, alerts, market, login) {
    login.SetPassword(Widen(options.password));
    LoginAnswer answer;
    for (size_t code = 0; code <= 36; ++code) answer.entitlements[code] = 1;
    answer.zoneName = "America/New_York";
    answer.zoneLabel = "EST";
    login.SetAnswer(answer);
    // The time of each answer, not of the start.
    login.SetClock([this] { return market.Now(); });
    // Until a connection has logged in, only its login is answered.
    server.SetGate([this](int connection, const ReceivedFrame& frame) {
      return frame.type == kLoginRequest || login.LoggedIn(connection);
    });
    history.SetSeed(options.seed);  // of the snapshots
    history.SetScript(kBarRequest,
                      [this](const HistoryRequest& r) { return market.AnswerBars(r); });
    history.SetScript(kTickRequest,
                      [this](const HistoryRequest& r) { return market.AnswerTicks(r); });
    quotes.SetFollowUp([this](const QuoteStreamRequest& r) { return streams.FollowUp(r); });
    const Bytes welcome = wire::AdminMessageBody(Widen(kWelcome), kWelcome, true);
    server.SetConnectHandler([welcome](int) {
      Reply reply;
      reply.type = kAdminMessage;
      reply.body = welcome;
      return std::vector<Reply>{reply};
    });
  }

  const Market market;
  // Before the services, so that it is destroyed after them; Stop ends
  // every handler call before they go.
  Server server;
  LoginService login;
  HistoryService history;
  QuoteService quotes;
  BookService books;
  AlertService alerts;
  Streams streams;
};

Program::Program(const ProgramOptions& options, EpochClock now)
    : impl_(std::make_unique<Impl>(options, std::move(now))) {}

Program::~Program() { Stop(); }

uint16_t Program::Port() const { return impl_->server.Port(); }

Server& Program::GetServer() { return impl_->server; }

void Program::SendServerTime() {
  Reply tick;
  tick.type = kServerTime;
  tick.body = wire::ServerTimeBody(impl_->market.Now());
  for (int id : impl_->server.OpenConnections()) impl_->server.Queue(id, tick);
}

void Program::SendUpdates() { impl_->streams.Tick(impl_->server); }

void Program::Stop() { impl_->server.Stop(); }

}  // namespace qvsim
