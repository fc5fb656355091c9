// Finishes the destruction of sessions destroyed from inside one of their
// own callbacks, on a thread of its own, once those callbacks have returned.
#ifndef QV_SESSION_REAPER_H
#define QV_SESSION_REAPER_H

#include <boost/thread/thread.hpp>

class Session;

namespace qvlib {

// Stops, joins and frees the session later, on the reaper's thread. The
// session's handle must already be closed.
void DeferSessionDestruction(Session* session);

// Joins the thread later, on the reaper's thread: for a helper thread that
// a session no longer waits for and that uses nothing of the session.
void JoinLater(boost::thread thread);

// Waits until every deferred destruction has finished and the reaper's
// thread is joined. On a window's thread it keeps handling what the threads
// of those sessions send to that window meanwhile.
void FinishDeferredDestructions();

}  // namespace qvlib

#endif  // QV_SESSION_REAPER_H
