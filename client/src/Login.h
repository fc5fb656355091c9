// Internal hooks of the login beyond the exported QVCreateLoginRequest.
#ifndef QV_LOGIN_H
#define QV_LOGIN_H

#include "QuorvelServerAPI.h"
#include "QvInternal.h"

// Wipes and drops the offered keys of a session's unanswered login
// requests; for the session's destruction.
QV_INTERNAL void ForgetOfferedLoginKeys(const Session* session);

#endif  // QV_LOGIN_H
