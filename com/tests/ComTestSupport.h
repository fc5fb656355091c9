// Shared pieces of the automation server's tests: the built server and its
// entry points, child processes, and registry reads.
#ifndef QVCOM_TEST_SUPPORT_H
#define QVCOM_TEST_SUPPORT_H

#include <ole2.h>
#include <windows.h>

#include <string>
#include <vector>

#include "ComIdentifiers.h"
#include "QuorvelFeedLib_h.h"

namespace qvcomtest {

// Folder of the test program (the server is built beside it).
std::wstring BinDir();
std::wstring ServerPath();

// Runs a command line and waits for it; its exit code, or -1 when it did
// not start.
int RunProcess(const std::wstring& commandLine);
// The install helper with its arguments.
int RunInstallHelper(const std::wstring& arguments);

bool KeyExists(HKEY root, const std::wstring& path);
// The string value (the default value for an empty name); false when absent.
bool ReadString(HKEY root, const std::wstring& path, const std::wstring& name, std::wstring& out);
std::vector<std::wstring> SubKeyNames(HKEY root, const std::wstring& path);
std::vector<std::wstring> ValueNames(HKEY root, const std::wstring& path);

// Removes every key a registration of the server writes, in both hives.
void RemoveAllRegistration();

std::wstring ClassKey();    // Software\Classes\CLSID\{class}
std::wstring TypeLibKey();  // Software\Classes\TypeLib\{library}

// The server loaded into this process and its entry points.
struct ServerModule {
  ServerModule();
  ~ServerModule();
  ServerModule(const ServerModule&) = delete;
  ServerModule& operator=(const ServerModule&) = delete;

  HMODULE module = nullptr;
  HRESULT(STDAPICALLTYPE* getClassObject)(REFCLSID, REFIID, void**) = nullptr;
  HRESULT(STDAPICALLTYPE* canUnloadNow)() = nullptr;
  HRESULT(STDAPICALLTYPE* registerServer)() = nullptr;
  HRESULT(STDAPICALLTYPE* unregisterServer)() = nullptr;
  HRESULT(STDAPICALLTYPE* install)(BOOL, LPCWSTR) = nullptr;
};

// COM for the calling thread, multi-threaded apartment.
class ComScope {
 public:
  ComScope() { CoInitializeEx(nullptr, COINIT_MULTITHREADED); }
  ~ComScope() { CoUninitialize(); }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
};

template <class T>
void SafeRelease(T*& p) {
  if (p != nullptr) {
    p->Release();
    p = nullptr;
  }
}

}  // namespace qvcomtest

#endif  // QVCOM_TEST_SUPPORT_H
