// Delivery of stream updates to the process's stream listeners.
#include "Registries.h"
#include "StreamQueue.h"

void DispatchStreamUpdate(_QVSTREAM_UPDATE* record) {
  (void)record;
  // No listener class is registered yet: nothing to offer the update to.
}
