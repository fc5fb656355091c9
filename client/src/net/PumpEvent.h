// The event record that carries everything that happens to a session to
// QVRedirectPumpMessage: connected, disconnected, a server message, a
// request time-out.
#ifndef QV_PUMP_EVENT_H
#define QV_PUMP_EVENT_H

#include <cstdint>

class Session;

namespace qvlib {

enum PumpEventKind : uint32_t {
  PumpEventConnected = 1,
  PumpEventDisconnected = 2,
  PumpEventServerMessage = 3,
  PumpEventRequestTimeout = 4,
};

// An array of pointer-sized entries; the first points to the 32-bit kind.
// It belongs to the raising thread and lives until the event is handled.
struct PumpEvent {
  void* entries[4] = {nullptr, nullptr, nullptr, nullptr};
};

// Hands the record to the application: through the session's window when it
// has one and viaWindow is set, otherwise by calling QVRedirectPumpMessage
// on this thread. Returns once the event has been handled.
void RaisePumpEvent(Session* session, PumpEvent& event, bool viaWindow);

}  // namespace qvlib

#endif  // QV_PUMP_EVENT_H
