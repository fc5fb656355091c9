// GUID text of the automation server's API user id.
#ifndef QUORVEL_FEED_GUID_TEXT_H
#define QUORVEL_FEED_GUID_TEXT_H

#include "QuorvelServerAPI.h"

// Reads brace-enclosed GUID text ({XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}, hex
// digits of either case) into the identifier's bytes in memory order, as the
// system's GUID-text parser lays them out. Any other text is rejected as it
// stands: the identifier is all zeros and the answer false. No name is ever
// looked up, so a text that is not GUID text cannot reach the registry.
bool ParseGuidText(const QVWSTRING& text, _QVGUID& out);

#endif  // QUORVEL_FEED_GUID_TEXT_H
