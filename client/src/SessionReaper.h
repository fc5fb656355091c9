// Finishes the destruction of sessions destroyed from inside one of their
// own callbacks, on a thread of its own, once those callbacks have returned.
#ifndef QV_SESSION_REAPER_H
#define QV_SESSION_REAPER_H

class Session;

// Stops, joins and frees the session later, on the reaper's thread. The
// session's handle must already be closed.
void DeferSessionDestruction(Session* session);

// Waits until every deferred destruction has finished and the reaper's
// thread is joined. On a window's thread it keeps handling what the threads
// of those sessions send to that window meanwhile.
void FinishDeferredDestructions();

#endif  // QV_SESSION_REAPER_H
