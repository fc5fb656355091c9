// Process-wide state of the API: the initialised flag and the registries of
// the exported handler classes.
#ifndef QV_API_STATE_H
#define QV_API_STATE_H

#include <atomic>

namespace qvlib {

namespace qvapi {

// Set by QVInitAPI, cleared by QVShutdownAPI.
bool IsInitialized();

}  // namespace qvapi

}  // namespace qvlib

#endif  // QV_API_STATE_H
