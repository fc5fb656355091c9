// Message-only windows and the pumping of sent messages on Windows.
#include "qvplatform/Platform.h"

namespace qvplatform {

namespace {

const wchar_t kClassName[] = L"QuorvelMessageWindow";

// The module (DLL or program) this code is linked into. The class is
// registered for it, not for the process's program, so that each module that
// carries this layer has a class of its own.
HINSTANCE ThisModule() {
  HMODULE module = nullptr;
  GetModuleHandleExW(
      GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
      reinterpret_cast<LPCWSTR>(&ThisModule), &module);
  return module;
}

void RegisterClassOnce() {
  static const ATOM atom = [] {
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof(wc);
    // The class procedure is the system's: a DLL that carries this code can be
    // unloaded and loaded again while its class stays registered, and the
    // class must never point into code that has gone. Each window gets its
    // own procedure once created.
    wc.lpfnWndProc = &DefWindowProcW;
    wc.cbWndExtra = sizeof(LONG_PTR);
    wc.hInstance = ThisModule();
    wc.lpszClassName = kClassName;
    // Fails harmlessly when an earlier load of the same module registered it.
    return RegisterClassExW(&wc);
  }();
  (void)atom;
}

}  // namespace

HWND CreateMessageWindow(WNDPROC proc) {
  RegisterClassOnce();
  HWND window = CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                ThisModule(), nullptr);
  // Nobody else knows the window yet, so no message reaches it before this.
  if (window != nullptr && proc != nullptr) {
    SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(proc));
  }
  return window;
}

void DestroyMessageWindow(HWND window) {
  if (window != nullptr) DestroyWindow(window);
}

void SetWindowUserData(HWND window, void* data) {
  SetWindowLongPtrW(window, 0, reinterpret_cast<LONG_PTR>(data));
}

void* GetWindowUserData(HWND window) {
  return reinterpret_cast<void*>(GetWindowLongPtrW(window, 0));
}

bool IsWindowThread(HWND window) {
  return window != nullptr && GetWindowThreadProcessId(window, nullptr) == GetCurrentThreadId();
}

void PumpSentMessages(HWND window) {
  if (!IsWindowThread(window)) return;
  MSG msg;
  // Looking at the queue delivers the messages other threads are sending.
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
}

bool WaitAndPump(HWND window, uint32_t timeoutMs) {
  (void)window;
  MsgWaitForMultipleObjects(0, nullptr, FALSE, timeoutMs, QS_ALLINPUT);
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) return false;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  return true;
}

void PostQuit(HWND window) {
  DWORD thread = GetWindowThreadProcessId(window, nullptr);
  PostThreadMessageW(thread, WM_QUIT, 0, 0);
}

}  // namespace qvplatform
