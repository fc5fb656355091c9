// The skeleton of a simulated service that answers a few request types: it
// keeps every request as it read it (for tests to inspect and wait for) and
// lets a test script the answer of a type in place of the generated one.
// The service supplies its record of a request and its answer.
#ifndef QVSIM_PEER_SERVICE_H
#define QVSIM_PEER_SERVICE_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "qvsim/SimServer.h"

namespace qvsim {

template <typename Record>
class PeerService {
 public:
  // A script answers in place of the generator (no replies: no answer).
  using Script = std::function<std::vector<Reply>(const Record&)>;

  PeerService(const PeerService&) = delete;
  PeerService& operator=(const PeerService&) = delete;

  void SetScript(uint16_t requestType, Script script) {
    std::lock_guard<std::mutex> lock(mutex_);
    scripts_[requestType] = std::move(script);
  }
  void ClearScript(uint16_t requestType) {
    std::lock_guard<std::mutex> lock(mutex_);
    scripts_.erase(requestType);
  }

  // The requests read so far, in their order.
  std::vector<Record> Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
    const auto end = Clock::now() + timeout;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (requests_.size() >= n) return true;
      }
      if (Clock::now() >= end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

 protected:
  PeerService(Server& server, std::initializer_list<uint16_t> requestTypes)
      : server_(server), requestTypes_(requestTypes) {}
  ~PeerService() = default;

  // Routes the request types to the service's answer. The service calls it
  // last in its constructor and Uninstall first in its destructor, so that
  // no frame reaches a service that is not whole.
  void Install(const Server::Handler& answer) {
    for (uint16_t type : requestTypes_) server_.SetHandler(type, answer);
  }
  void Uninstall() {
    for (uint16_t type : requestTypes_) server_.ClearHandler(type);
  }

  // Keeps a request and finds the script of its type (empty when none);
  // the caller holds mutex_, which also guards the service's own settings,
  // so that a request is kept and answered under one lock.
  Script KeepLocked(const Record& request) {
    requests_.push_back(request);
    const auto it = scripts_.find(request.type);
    return it == scripts_.end() ? Script() : it->second;
  }

  Server& server_;
  mutable std::mutex mutex_;

 private:
  const std::vector<uint16_t> requestTypes_;
  std::map<uint16_t, Script> scripts_;
  std::vector<Record> requests_;
};

}  // namespace qvsim

#endif  // QVSIM_PEER_SERVICE_H
