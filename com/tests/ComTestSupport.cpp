/*
 * Locates the built server beside the running program, starts child processes, reads and clears
 * registry keys, and loads the server into the calling process. The paths come from BinDir, so the
 * server, the install helper and a child's working directory follow the test program's folder. The
 * registry readers open their key for reading and close it before they return; a key that cannot
 * be opened gives false or an empty list. ServerModule resolves its entry points once, on loading,
 * and they are valid as long as it lives.
 */
#include "ComTestSupport.h"

namespace qvcomtest {

namespace {

template <class Fn>
Fn Entry(HMODULE module, const char* name) {
  // The step through void (*)() lets the pointer be cast to an unrelated function type without a
  // compiler warning about mismatched signatures. A name the module does not export gives a null
  // pointer.
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

}  // namespace

std::wstring BinDir() {
  wchar_t path[MAX_PATH * 4] = {};
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
  std::wstring p(path, n);
  const size_t slash = p.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::wstring(L".") : p.substr(0, slash);
}

std::wstring ServerPath() { return BinDir() + L"\\QuorvelFeedCOM.dll"; }

int RunProcess(const std::wstring& commandLine) {
  // CreateProcessW may write into its command line, so it gets a modifiable copy instead of the
  // caller's constant string.
  std::wstring line = commandLine;
  STARTUPINFOW si = {};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi = {};
  if (!CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, BinDir().c_str(), &si,
                      &pi)) {
    return -1;
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return static_cast<int>(code);
}

int RunInstallHelper(const std::wstring& arguments) {
  // The quotes keep a folder name with spaces in one piece; the arguments are appended as they
  // are, so callers quote their own.
  return RunProcess(L"\"" + BinDir() + L"\\qvcom_install_helper.exe\" " + arguments);
}

bool KeyExists(HKEY root, const std::wstring& path) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

bool ReadString(HKEY root, const std::wstring& path, const std::wstring& name, std::wstring& out) {
  wchar_t buffer[2048] = {};
  // Sizes are in bytes: of the 4096 in the zeroed buffer, 4094 are offered, so a value stored
  // without a terminator still ends in a zero. A longer value fails the query and gives false, as
  // does any type but REG_SZ.
  DWORD size = sizeof buffer - sizeof(wchar_t);
  DWORD type = 0;
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  const LONG rc = RegQueryValueExW(key, name.empty() ? nullptr : name.c_str(), nullptr, &type,
                                   reinterpret_cast<BYTE*>(buffer), &size);
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || type != REG_SZ) return false;
  out.assign(buffer);
  return true;
}

std::vector<std::wstring> SubKeyNames(HKEY root, const std::wstring& path) {
  std::vector<std::wstring> names;
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return names;
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    // The call overwrites size with the name's length, without the terminator, so it is set back
    // to the full 256 on each pass.
    DWORD size = 256;
    if (RegEnumKeyExW(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
      break;
    }
    names.emplace_back(name, size);
  }
  RegCloseKey(key);
  return names;
}

std::vector<std::wstring> ValueNames(HKEY root, const std::wstring& path) {
  std::vector<std::wstring> names;
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return names;
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    DWORD size = 256;
    if (RegEnumValueW(key, i, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
      break;
    }
    names.emplace_back(name, size);
  }
  RegCloseKey(key);
  return names;
}

std::wstring ClassKey() { return std::wstring(L"Software\\Classes\\CLSID\\") + QV_CLSID_FEED_TEXT; }
std::wstring TypeLibKey() { return std::wstring(L"Software\\Classes\\TypeLib\\") + QV_LIBID_TEXT; }

void RemoveAllRegistration() {
  wchar_t feedIid[40];
  wchar_t eventsIid[40];
  StringFromGUID2(IID_IFeed, feedIid, 40);
  StringFromGUID2(IID_IFeedEvents, eventsIid, 40);
  const std::wstring keys[] = {ClassKey(), TypeLibKey(),
                               std::wstring(L"Software\\Classes\\Interface\\") + feedIid,
                               std::wstring(L"Software\\Classes\\Interface\\") + eventsIid};
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    // Results are ignored: a key missing from one hive is no error, and the remaining keys are
    // still tried.
    for (const std::wstring& k : keys) RegDeleteTreeW(root, k.c_str());
  }
}

ServerModule::ServerModule() {
  module = LoadLibraryW(ServerPath().c_str());
  // After a failed load the entry points keep their null defaults, and the destructor has nothing
  // to free.
  if (module == nullptr) return;
  getClassObject =
      Entry<HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**)>(module, "DllGetClassObject");
  canUnloadNow = Entry<HRESULT(STDAPICALLTYPE*)()>(module, "DllCanUnloadNow");
  registerServer = Entry<HRESULT(STDAPICALLTYPE*)()>(module, "DllRegisterServer");
  unregisterServer = Entry<HRESULT(STDAPICALLTYPE*)()>(module, "DllUnregisterServer");
  install = Entry<HRESULT(STDAPICALLTYPE*)(BOOL, LPCWSTR)>(module, "DllInstall");
}

ServerModule::~ServerModule() {
  if (module != nullptr) FreeLibrary(module);
}

}  // namespace qvcomtest
