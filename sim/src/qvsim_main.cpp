// qvsim: the simulated server as a program, for applications' own tests.
//
// It listens on loopback, prints one line "qvsim listening on
// 127.0.0.1:PORT" and serves until its standard input closes (or, outside
// Windows, SIGINT or SIGTERM arrives). It logs clients in and answers the
// requests the library builds, as the library's own tests' server does; see
// Usage() for what it serves.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qvsim/BookService.h"
#include "qvsim/HistoryService.h"
#include "qvsim/LoginService.h"
#include "qvsim/QuoteService.h"
#include "qvsim/SimServer.h"

namespace {

constexpr uint16_t kServerTime = 21;
constexpr uint16_t kAdminMessage = 200;
constexpr char kWelcome[] = "Welcome to the simulated server";
constexpr char kDefaultPassword[] = "qvsim";

volatile std::sig_atomic_t g_signalled = 0;
std::atomic<bool> g_stdinClosed{false};

extern "C" void OnSignal(int) { g_signalled = 1; }

void PrintUsage(std::FILE* out) {
  std::fprintf(out,
               "usage: qvsim [--port N] [--password TEXT] [--updates-ms N] [--seed N]\n"
               "\n"
               "A simulated market-data server on 127.0.0.1 for testing applications of\n"
               "the client library. It prints \"qvsim listening on 127.0.0.1:PORT\" and\n"
               "serves until its standard input closes (or SIGINT/SIGTERM).\n"
               "\n"
               "  --port N        port to listen on (default 0: the system chooses)\n"
               "  --password TEXT the password every user name logs in with (default \"%s\")\n"
               "  --updates-ms N  period of the quote and trade updates of subscribed\n"
               "                  symbols (default 1000; 0: none after the first)\n"
               "  --seed N        seed of the generated history data (default 1)\n"
               "  --help          this text\n"
               "\n"
               "It serves:\n"
               "  login (1 -> 2)           with the build's initial key; a success grants the\n"
               "                           entitlements 0 to 36, gives the server time and\n"
               "                           the time zone \"America/New_York\", and switches\n"
               "                           the connection to the key the login offered; a\n"
               "                           wrong password is answered 3 (invalid password)\n"
               "  bar history (3 -> 4)     generated bars, as many as asked (or as fit the\n"
               "                           time range)\n"
               "  tick history (5 -> 6)    generated trades and quotes\n"
               "  snapshot (12 -> 13)      generated values of the asked columns\n"
               "  quote stream (14 -> 15)  every symbol accepted; each subscribed symbol then\n"
               "                           gets a quote (16) and a trade (17) at once and\n"
               "                           every --updates-ms\n"
               "  book stream (31 -> 32)   every book accepted; each subscribed book gets a\n"
               "                           book entry (37) every --updates-ms\n"
               "  book snapshot (33 -> 34), price statistics (35 -> 36)\n"
               "  server time (21)         once a second; an admin message (200) on connect\n"
               "Other requests are read and not answered, so they time out.\n",
               kDefaultPassword);
}

int Usage() {
  PrintUsage(stderr);
  return 2;
}

bool ParseNumber(const char* text, unsigned long max, unsigned long& value) {
  char* end = nullptr;
  const unsigned long v = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0' || v > max || text[0] == '-') return false;
  value = v;
  return true;
}

std::u16string Widen(const std::string& text) {
  std::u16string out;
  for (char c : text) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
  return out;
}

uint64_t EpochMicros() {
  using namespace std::chrono;
  return static_cast<uint64_t>(
      duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

// The symbols each connection subscribed to, and the prices that walk for
// them. A symbol gets its first quote and trade right behind the answer to
// its subscription (in the same queue, so never ahead of it); the periodic
// updates go to symbols subscribed before the previous period.
class Streams {
 public:
  Streams(qvsim::QuoteService& quotes, qvsim::BookService& books)
      : quotes_(quotes), books_(books) {}

  std::vector<qvsim::Reply> FollowUp(const qvsim::QuoteStreamRequest& request) {
    std::vector<qvsim::Reply> replies;
    const bool subscribe = request.requestType % 2 == 1;
    std::lock_guard<std::mutex> lock(mutex_);
    std::set<qvsim::WireSymbol>& symbols = subscribed_[request.connection];
    for (const qvsim::WireSymbol& s : request.symbols) {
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
  void Tick(qvsim::Server& server) {
    std::map<int, std::vector<qvsim::Reply>> out;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const std::vector<int> open = server.OpenConnections();
      TickBooks(open, out);
      for (auto it = subscribed_.begin(); it != subscribed_.end();) {
        if (std::find(open.begin(), open.end(), it->first) == open.end()) {
          quotes_.Reset(it->first);
          settled_.erase(it->first);
          it = subscribed_.erase(it);
          continue;
        }
        for (const qvsim::WireSymbol& s : settled_[it->first]) {
          if (it->second.count(s) != 0) AppendUpdates(it->first, s, out[it->first]);
        }
        settled_[it->first] = it->second;
        ++it;
      }
    }
    for (auto& entry : out) {
      for (const qvsim::Reply& r : entry.second) server.Queue(entry.first, r);
    }
  }

 private:
  using BookKey = std::pair<uint8_t, qvsim::WireSymbol>;

  // mutex_ held.
  void TickBooks(const std::vector<int>& open, std::map<int, std::vector<qvsim::Reply>>& out) {
    const std::vector<qvsim::BookRequest> requests = books_.Requests();
    for (size_t i = booksSeen_; i < requests.size(); ++i) {
      const qvsim::BookRequest& r = requests[i];
      if (r.type != qvsim::kBookStreamRequestType) continue;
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
      for (const BookKey& key : bookSettled_[it->first]) {
        if (it->second.count(key) == 0) continue;
        const uint32_t step = step_++;
        qvsim::BookFields level;
        level.price = qvsim::WirePrice{10000 + step % 50, 2};
        level.size = 100 * (1 + step % 5);
        level.side = static_cast<uint8_t>(1 + step % 2);
        level.position = step % 10;
        level.participant = {'S', 'I', 'M', ' '};
        qvsim::Reply add;
        add.type = qvsim::MessageTypeOf(qvsim::BookKind::kAdd);
        add.body = books_.UpdateBody(it->first, qvsim::BookKind::kAdd, key.first, key.second, 0x3F,
                                     level, step + 1, EpochMicros());
        out[it->first].push_back(add);
      }
      bookSettled_[it->first] = it->second;
      ++it;
    }
  }

  // mutex_ held.
  void AppendUpdates(int connection, const qvsim::WireSymbol& symbol,
                     std::vector<qvsim::Reply>& replies) {
    const uint32_t step = step_++;
    const uint64_t now = EpochMicros();
    qvsim::QuoteFields q;
    q.bidPrice = qvsim::WirePrice{10000 + step % 100, 2};
    q.askPrice = qvsim::WirePrice{10005 + step % 100, 2};
    q.bidSize = 100 + step % 10 * 100;
    q.askSize = 200;
    q.bidExchange = 'Q';
    q.askExchange = 'N';
    qvsim::Reply quote;
    quote.type = qvsim::kQuoteUpdateType;
    quote.body = quotes_.QuoteBody(connection, symbol, 0xFE, q, now);
    replies.push_back(quote);
    qvsim::TradeFields t;
    t.tradePrice = qvsim::WirePrice{10002 + step % 100, 2};
    t.tradeSize = 10 + step % 50;
    t.tradeExchange = 'Q';
    t.tradeFlags = 3;
    qvsim::Reply trade;
    trade.type = qvsim::kTradeUpdateType;
    trade.body = quotes_.TradeBody(connection, symbol, 0x1E, t, now);
    replies.push_back(trade);
  }

  qvsim::QuoteService& quotes_;
  qvsim::BookService& books_;
  std::mutex mutex_;
  size_t booksSeen_ = 0;
  std::map<int, std::set<BookKey>> bookSubscribed_;
  std::map<int, std::set<BookKey>> bookSettled_;
  uint32_t step_ = 0;
  std::map<int, std::set<qvsim::WireSymbol>> subscribed_;
  std::map<int, std::set<qvsim::WireSymbol>> settled_;
};

}  // namespace

int main(int argc, char** argv) {
  unsigned long port = 0;
  unsigned long updatesMs = 1000;
  unsigned long seed = 1;
  std::string password = kDefaultPassword;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--help" || arg == "-h") {
      PrintUsage(stdout);
      return 0;
    } else if (arg == "--port" && hasValue) {
      if (!ParseNumber(argv[++i], 65535, port)) return Usage();
    } else if (arg == "--password" && hasValue) {
      password = argv[++i];
    } else if (arg == "--updates-ms" && hasValue) {
      if (!ParseNumber(argv[++i], 3600000, updatesMs)) return Usage();
    } else if (arg == "--seed" && hasValue) {
      if (!ParseNumber(argv[++i], 0xFFFFFFFFul, seed)) return Usage();
    } else {
      return Usage();
    }
  }

#ifndef _WIN32
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
#endif
#ifdef SIGPIPE
  std::signal(SIGPIPE, SIG_IGN);
#endif

  std::unique_ptr<qvsim::Server> server;
  try {
    server = std::make_unique<qvsim::Server>(static_cast<uint16_t>(port));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qvsim: cannot listen on 127.0.0.1:%lu: %s\n", port, e.what());
    return 1;
  }

  {
    qvsim::LoginService login(*server);
    qvsim::HistoryService history(*server);
    qvsim::QuoteService quotes(*server);
    qvsim::BookService books(*server);
    Streams streams(quotes, books);

    login.SetPassword(Widen(password));
    qvsim::LoginAnswer answer;
    answer.serverTimeMicros = EpochMicros();
    for (size_t code = 0; code <= 36; ++code) answer.entitlements[code] = 1;
    answer.zoneTimeMicros = answer.serverTimeMicros;
    answer.zoneName = "America/New_York";
    answer.zoneLabel = "EST";
    login.SetAnswer(answer);
    history.SetSeed(seed);
    quotes.SetFollowUp(
        [&streams](const qvsim::QuoteStreamRequest& r) { return streams.FollowUp(r); });

    const qvsim::Bytes welcome = qvsim::wire::AdminMessageBody(Widen(kWelcome), kWelcome, true);
    server->SetConnectHandler([welcome](int) {
      qvsim::Reply reply;
      reply.type = kAdminMessage;
      reply.body = welcome;
      return std::vector<qvsim::Reply>{reply};
    });

    std::printf("qvsim listening on 127.0.0.1:%u\n", static_cast<unsigned>(server->Port()));
    std::fflush(stdout);

    std::thread stdinWatcher([] {
      while (std::fgetc(stdin) != EOF) {
      }
      g_stdinClosed = true;
    });

    using Clock = std::chrono::steady_clock;
    const auto every = [](Clock::time_point& next, Clock::time_point now, uint64_t ms) {
      if (ms == 0 || now < next) return false;
      next += std::chrono::milliseconds(ms);
      if (next <= now) next = now + std::chrono::milliseconds(ms);
      return true;
    };
    Clock::time_point nextTime = Clock::now() + std::chrono::seconds(1);
    Clock::time_point nextUpdate = Clock::now() + std::chrono::milliseconds(updatesMs);
    while (!g_stdinClosed && g_signalled == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const Clock::time_point now = Clock::now();
      if (every(nextTime, now, 1000)) {
        qvsim::Reply tick;
        tick.type = kServerTime;
        tick.body = qvsim::wire::ServerTimeBody(EpochMicros());
        for (int id : server->OpenConnections()) server->Queue(id, tick);
      }
      if (every(nextUpdate, now, updatesMs)) streams.Tick(*server);
    }

    // The services' handlers must not run once they are gone.
    server->Stop();
    std::fflush(stdout);
    if (g_stdinClosed) {
      stdinWatcher.join();
    } else {
      // The watcher is still blocked reading standard input; end without it.
      stdinWatcher.detach();
      std::_Exit(0);
    }
  }
  server.reset();
  return 0;
}
