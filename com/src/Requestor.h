// Requestor and Streamer: the client library's requestor and listener
// classes for one automation Session. Every answer and stream update
// becomes an IFeedEvents event of the session's Feed object, lists of
// records as arrays of comma-separated text lines.
#ifndef QUORVEL_FEED_REQUESTOR_H
#define QUORVEL_FEED_REQUESTOR_H

#include <ole2.h>
#include <windows.h>

#include <string>
#include <vector>

#include "QuorvelServerAPI.h"

namespace qvcom {

class Session;

// The lines of one event, grown geometrically and turned into a VARIANT
// (an array of BSTR with lower bound 0, or VT_EMPTY when there is none).
class LineArray {
 public:
  void Add(std::wstring line) { lines_.push_back(std::move(line)); }
  size_t Size() const { return lines_.size(); }
  const std::wstring& At(size_t i) const { return lines_[i]; }
  // Fills `out` (initialised); VT_EMPTY when there is no line or no memory.
  void ToVariant(VARIANT* out) const;

 private:
  std::vector<std::wstring> lines_;
};

// The text pieces that the events carry; exposed for the tests.
std::wstring FormatDateTime(const _QVTIME& t);
std::wstring FormatPrice(const _QVPRICE& p);
// The 20-byte market-movers key, up to its first zero byte.
std::wstring MoversKeyText(const uint8_t* key);
// The market-movers line of one 305-byte entry; `streamForm` selects the
// stream update's date-time digits.
std::wstring MoversLine(const uint8_t* entry, bool streamForm);
// One snapshot line of the parser's current item.
std::wstring SnapshotLine(const QVSnapshotDbResponseParser& parser);

class Requestor : public QuorvelServerRequestor {
 public:
  explicit Requestor(Session* session);
  ~Requestor() override;

 protected:
  void OnQVRequestTimeout(uint64_t requestId) override;
  void OnQVBarHistoryDbResponse(uint64_t requestId, QVBarHistoryResponseType code,
                                _QVBARHISTORY_RESPONSE* const response,
                                _QVBARHISTORY_RECORD* const records) override;
  void OnQVLoginResponse(uint64_t requestId, _QVLOGIN_RESPONSE* const response) override;
  void OnQVMarketMoversDbResponse(uint64_t requestId, QVMarketMoversDbResponseType code,
                                  _QVMARKET_MOVERSDB_RESPONSE* const response) override;
  void OnQVMarketMoversStreamResponse(uint64_t requestId, QVStreamResponseType code,
                                      _QVMARKET_MOVERS_STREAM_RESPONSE* const response) override;
  void OnQVSnapshotDbResponse(uint64_t requestId, QVSnapshotDbResponseType code,
                              _QVSNAPSHOTDB_RESPONSE* const response,
                              uint32_t symbolCount) override;
  void OnQVQuoteStreamResponse(uint64_t requestId, QVStreamResponseType code,
                               _QVQUOTESTREAM_RESPONSE* const response,
                               uint32_t symbolCount) override;
  void OnQVTickHistoryDbResponse(uint64_t requestId, QVTickHistoryResponseType code,
                                 _QVTICKHISTORY_RESPONSE* const response,
                                 _QVTICKHISTORY_RECORD* const records) override;
  void OnQVSymbolListResponse(uint64_t requestId, _QVSYMBOL* const symbols,
                              uint32_t count) override;

  Session* session_;
};

// The listener part is the last base, so that it is destroyed first: the
// object leaves the process-wide listener list (waiting for a delivery that
// runs meanwhile) before its requestor part or its session goes, and no
// stream update reaches a half-destroyed object.
class Streamer : public Requestor, public QuorvelStreamListener {
 public:
  explicit Streamer(Session* session);
  ~Streamer() override;

 protected:
  void OnQVStreamTradeUpdate(_QVQUOTESTREAM_TRADE_UPDATE* const update) override;
  void OnQVStreamQuoteUpdate(_QVQUOTESTREAM_QUOTE_UPDATE* const update) override;
  void OnQVStreamRefreshUpdate(_QVQUOTESTREAM_REFRESH_UPDATE* const update) override;
  void OnQVStreamTopMarketMoversUpdate(_QVMARKET_MOVERS_STREAM_UPDATE* const update) override;
};

}  // namespace qvcom

#endif  // QUORVEL_FEED_REQUESTOR_H
