// The few window and thread calls of the host system that the client library
// uses. On Windows they are the system's own; elsewhere this layer supplies
// them: window handles bound to a thread, a synchronous SendMessageW and a
// best-effort SetThreadPriority.
#ifndef QVPLATFORM_PLATFORM_H
#define QVPLATFORM_PLATFORM_H

#include <cstdint>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#define QVPLATFORM_API
#else
// The layer is linked statically into the library (where it stays local) and
// into programs that use it directly.
#define QVPLATFORM_API
struct HWND__;
typedef struct HWND__* HWND;
typedef unsigned int UINT;
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;
typedef int BOOL;
typedef void* HANDLE;
typedef LRESULT (*WNDPROC)(HWND, UINT, WPARAM, LPARAM);

#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#define THREAD_PRIORITY_HIGHEST 2

// Calls the window procedure of hWnd on the window's own thread and returns
// its result once it has run. From the window's thread it calls the
// procedure directly. Returns 0 for a null or destroyed window.
QVPLATFORM_API LRESULT SendMessageW(HWND hWnd, UINT msg, WPARAM wParam, LPARAM lParam);
QVPLATFORM_API HANDLE GetCurrentThread();
// Best effort: raises or lowers the calling thread's scheduling priority
// within the normal class; never asks for real-time scheduling. Only the
// calling thread (GetCurrentThread()) is supported.
QVPLATFORM_API BOOL SetThreadPriority(HANDLE thread, int priority);
#endif

namespace qvplatform {

// A window bound to the calling thread, that only receives messages.
QVPLATFORM_API HWND CreateMessageWindow(WNDPROC proc);
QVPLATFORM_API void DestroyMessageWindow(HWND window);
QVPLATFORM_API void SetWindowUserData(HWND window, void* data);
QVPLATFORM_API void* GetWindowUserData(HWND window);

// True when the calling thread is the thread that owns the window.
QVPLATFORM_API bool IsWindowThread(HWND window);

// Handles, on the calling thread, the messages that other threads are
// sending to windows of this thread and waiting on. Does not block.
QVPLATFORM_API void PumpSentMessages(HWND window);

// Waits up to timeoutMs for a message sent to the window (or a quit request)
// and handles what has arrived. Returns false once the loop should end.
QVPLATFORM_API bool WaitAndPump(HWND window, uint32_t timeoutMs);

// Makes the loop of WaitAndPump on the window's thread end.
QVPLATFORM_API void PostQuit(HWND window);

}  // namespace qvplatform

#endif  // QVPLATFORM_PLATFORM_H
