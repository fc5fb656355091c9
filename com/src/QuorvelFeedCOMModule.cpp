/*
 * Serves the Feed class to COM and enters or removes the server's registry data, all through one
 * static module object. DllMain stores the instance handle first, since finding resources and the
 * module's own path depend on it. A registration call then expands a script resource, hands it to
 * a Registrar, and registers the type library found at the module's path. The per-user flag set in
 * DllInstall steers both the scripts and the type library. A separate atomic lock count decides
 * whether the DLL may be unloaded.
 */
#include "QuorvelFeedCOMModule.h"

#include <atomic>
#include <vector>

#include "ComIdentifiers.h"
#include "Feed.h"

namespace qvcom {

void ReleaseFeedTypeInfo();

namespace {

// Atomic because COM may call in from several threads. DllCanUnloadNow answers S_OK only while
// this is zero, so each ModuleLock needs exactly one ModuleUnlock.
std::atomic<long> g_lockCount{0};

CQuorvelFeedCOMModule g_module;

// The class object of Feed: one for the life of the module. Holding it does
// not keep the module loaded; LockServer does.
class FeedClassFactory final : public IClassFactory {
 public:
  STDMETHOD(QueryInterface)(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IClassFactory)) {
      *out = static_cast<IClassFactory*>(this);
      // The pointer handed out carries its own reference, as COM requires; the caller releases it.
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return static_cast<ULONG>(++refs_); }
  // Reports the count but deletes nothing at zero: the factory is a function-level static that
  // later DllGetClassObject calls hand out again.
  STDMETHOD_(ULONG, Release)() override { return static_cast<ULONG>(--refs_); }
  STDMETHOD(CreateInstance)(IUnknown* outer, REFIID iid, void** out) override {
    return CreateComInstance<CFeed>(outer, iid, out);
  }
  STDMETHOD(LockServer)(BOOL lock) override {
    if (lock) {
      ModuleLock();
    } else {
      ModuleUnlock();
    }
    return S_OK;
  }

 private:
  std::atomic<long> refs_{1};
};

// Restores the calling thread's locale however the registration ends.
class ThreadLocaleScope {
 public:
  // Registration runs under the system default locale, so locale-dependent steps don't vary with
  // the thread that calls. The old value is read before it is replaced.
  ThreadLocaleScope() : saved_(GetThreadLocale()) { SetThreadLocale(LOCALE_SYSTEM_DEFAULT); }
  ~ThreadLocaleScope() { SetThreadLocale(saved_); }
  ThreadLocaleScope(const ThreadLocaleScope&) = delete;
  ThreadLocaleScope& operator=(const ThreadLocaleScope&) = delete;

 private:
  LCID saved_;
};

using RegisterForUserFn = HRESULT(WINAPI*)(ITypeLib*, OLECHAR*, OLECHAR*);
using UnregisterForUserFn = HRESULT(WINAPI*)(REFGUID, WORD, WORD, LCID, SYSKIND);

// The per-user type-library functions, looked up in the loaded oleaut32
// (the mingw headers do not declare them).
template <class Fn>
Fn OleAutFunction(const char* name) {
  // Takes the handle of a library already in the process and adds no reference, so there is
  // nothing to free. A null result, from a missing library or function, tells callers to use the
  // general type-library function.
  HMODULE oleaut = GetModuleHandleW(L"OLEAUT32.DLL");
  FARPROC p = oleaut != nullptr ? GetProcAddress(oleaut, name) : nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(p));
}

// While it lives, the calling process's HKEY_CLASSES_ROOT is
// HKEY_CURRENT_USER\Software\Classes. The per-user type-library functions
// of some systems (Wine's among them) write machine-wide; under this they
// cannot. The mapping holds for every thread of the process: the system has
// none for one thread alone.
class UserClassesOverride {
 public:
  UserClassesOverride() {
    // Creates the key if the user has none yet and opens it otherwise. On failure active_ stays
    // false, and callers must test Active() before registering anything.
    if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Classes", 0, nullptr, 0,
                        KEY_READ | KEY_WRITE, nullptr, &classes_, nullptr) != ERROR_SUCCESS) {
      classes_ = nullptr;
      return;
    }
    active_ = RegOverridePredefKey(HKEY_CLASSES_ROOT, classes_) == ERROR_SUCCESS;
  }
  ~UserClassesOverride() {
    // The mapping is undone before the key it points at is closed. Passing null restores the
    // predefined key's normal meaning.
    if (active_) RegOverridePredefKey(HKEY_CLASSES_ROOT, nullptr);
    if (classes_ != nullptr) RegCloseKey(classes_);
  }
  UserClassesOverride(const UserClassesOverride&) = delete;
  UserClassesOverride& operator=(const UserClassesOverride&) = delete;
  bool Active() const { return active_; }

 private:
  HKEY classes_ = nullptr;
  bool active_ = false;
};

}  // namespace

void ModuleLock() { ++g_lockCount; }
void ModuleUnlock() { --g_lockCount; }
long ModuleLockCount() { return g_lockCount.load(); }

CQuorvelFeedCOMModule& Module() { return g_module; }

CQuorvelFeedCOMModule::CQuorvelFeedCOMModule() { InitLibId(); }

void CQuorvelFeedCOMModule::InitLibId() { libid_ = LIBID_QuorvelFeedLib; }

LPCOLESTR CQuorvelFeedCOMModule::GetAppId() { return QV_APPID_TEXT; }

void CQuorvelFeedCOMModule::AddCommonRGSReplacements(Registrar& registrar) {
  registrar.AddReplacement(L"APPID", GetAppId());
}

HRESULT CQuorvelFeedCOMModule::UpdateRegistryAppId(BOOL doRegister) {
  // The list ends with a null name, which is where the loop in UpdateRegistryFromResource stops.
  const Replacement appId[] = {{L"APPID", GetAppId()}, {nullptr, nullptr}};
  return Module().UpdateRegistryFromResource(kAppIdScriptResource, doRegister, appId);
}

std::wstring CQuorvelFeedCOMModule::ModulePath() const {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    // A path that doesn't fit is cut and the full buffer size returned, so only n below the size
    // proves a whole path. The buffer then doubles, from 260 units to 520 and so on. Failure gives
    // an empty string.
    const DWORD n = GetModuleFileNameW(instance_, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return std::wstring();
    if (n < buffer.size()) return std::wstring(buffer.data(), n);
    buffer.resize(buffer.size() * 2);
  }
}

HRESULT CQuorvelFeedCOMModule::UpdateRegistryFromResource(UINT id, BOOL doRegister,
                                                          const Replacement* extra) {
  HRSRC found = FindResourceW(instance_, MAKEINTRESOURCEW(id), L"REGISTRY");
  if (found == nullptr) return HRESULT_FROM_WIN32(GetLastError());
  HGLOBAL loaded = LoadResource(instance_, found);
  const DWORD size = SizeofResource(instance_, found);
  const char* bytes = loaded != nullptr ? static_cast<const char*>(LockResource(loaded)) : nullptr;
  if (bytes == nullptr) return HRESULT_FROM_WIN32(GetLastError());
  std::wstring script;
  if (size > 0) {
    // The resource is counted text with no promised terminating zero, so its byte size is passed
    // explicitly. The first call measures the wide length and the second fills the string; no
    // terminator is counted in n.
    const int n = MultiByteToWideChar(CP_ACP, 0, bytes, static_cast<int>(size), nullptr, 0);
    if (n <= 0) return HRESULT_FROM_WIN32(GetLastError());
    script.resize(static_cast<size_t>(n));
    MultiByteToWideChar(CP_ACP, 0, bytes, static_cast<int>(size), &script[0], n);
  }
  const std::wstring path = ModulePath();
  if (path.empty()) return HRESULT_FROM_WIN32(GetLastError());
  Registrar registrar;
  registrar.SetPerUser(perUser_);
  // The scripts write %MODULE% inside quotes: its apostrophes are doubled.
  registrar.AddReplacement(L"Module", Registrar::Quoted(path));
  // The same path with apostrophes left single. For C:\Bob's\f.dll, Module gives C:\Bob''s\f.dll
  // and Module_Raw gives C:\Bob's\f.dll.
  registrar.AddReplacement(L"Module_Raw", path);
  AddCommonRGSReplacements(registrar);
  // Extra entries go in last, so one with the same name as a common replacement overrides it.
  for (const Replacement* r = extra; r != nullptr && r->name != nullptr; ++r) {
    registrar.AddReplacement(r->name, r->value);
  }
  return registrar.Run(script, doRegister != FALSE);
}

HRESULT CQuorvelFeedCOMModule::RegisterTypeLibrary() {
  std::wstring path = ModulePath();
  ITypeLib* lib = nullptr;
  // REGKIND_NONE loads the library without registering it, which leaves the choice between user
  // and machine to the code below.
  HRESULT hr = LoadTypeLibEx(path.c_str(), REGKIND_NONE, &lib);
  if (FAILED(hr)) return hr;
  if (perUser_) {
    // Must outlive the registration call below: its destructor, at the end of this block, gives
    // the process back its usual HKEY_CLASSES_ROOT.
    UserClassesOverride userClasses;
    RegisterForUserFn forUser = OleAutFunction<RegisterForUserFn>("RegisterTypeLibForUser");
    if (!userClasses.Active()) {
      hr = E_ACCESSDENIED;  // never machine-wide when asked for the user alone
    } else {
      hr = forUser != nullptr ? forUser(lib, &path[0], nullptr)
                              : RegisterTypeLib(lib, &path[0], nullptr);
    }
  } else {
    hr = RegisterTypeLib(lib, &path[0], nullptr);
  }
  lib->Release();
  return hr;
}

HRESULT CQuorvelFeedCOMModule::UnregisterTypeLibrary() {
  const std::wstring path = ModulePath();
  ITypeLib* lib = nullptr;
  HRESULT hr = LoadTypeLibEx(path.c_str(), REGKIND_NONE, &lib);
  if (FAILED(hr)) return hr;
  TLIBATTR* attr = nullptr;
  // The library's own attributes supply the identifier, version, locale and system kind that name
  // the entry to remove. They belong to the library, so they are given back through
  // ReleaseTLibAttr before lib is released.
  hr = lib->GetLibAttr(&attr);
  if (SUCCEEDED(hr)) {
    if (perUser_) {
      UserClassesOverride userClasses;
      UnregisterForUserFn forUser = OleAutFunction<UnregisterForUserFn>("UnRegisterTypeLibForUser");
      if (!userClasses.Active()) {
        hr = E_ACCESSDENIED;
      } else {
        hr = forUser != nullptr ? forUser(attr->guid, attr->wMajorVerNum, attr->wMinorVerNum,
                                          attr->lcid, attr->syskind)
                                : UnRegisterTypeLib(attr->guid, attr->wMajorVerNum,
                                                    attr->wMinorVerNum, attr->lcid, attr->syskind);
      }
    } else {
      hr = UnRegisterTypeLib(attr->guid, attr->wMajorVerNum, attr->wMinorVerNum, attr->lcid,
                             attr->syskind);
    }
    lib->ReleaseTLibAttr(attr);
  }
  lib->Release();
  return hr;
}

// Thread notifications change nothing and return TRUE. A null reserved pointer on detach is how
// Windows marks FreeLibrary as opposed to process exit.
BOOL CQuorvelFeedCOMModule::DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    instance_ = instance;
    return TRUE;
  }
  // On FreeLibrary (not at process exit, when COM may be gone) the loaded
  // type information goes with the module.
  if (reason == DLL_PROCESS_DETACH && reserved == nullptr) ReleaseFeedTypeInfo();
  return TRUE;
}

HRESULT CQuorvelFeedCOMModule::DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // Feed is the one class served; the out pointer is already null on this and later failures.
  if (!IsEqualCLSID(clsid, CLSID_Feed)) return CLASS_E_CLASSNOTAVAILABLE;
  // Built on the first request and reused afterwards. QueryInterface adds the caller's reference,
  // so the initial one stays with the module.
  static FeedClassFactory* factory = new (std::nothrow) FeedClassFactory();
  if (factory == nullptr) return E_OUTOFMEMORY;
  return factory->QueryInterface(iid, out);
}

HRESULT CQuorvelFeedCOMModule::DllCanUnloadNow() { return ModuleLockCount() == 0 ? S_OK : S_FALSE; }

HRESULT CQuorvelFeedCOMModule::DllRegisterServer() {
  ThreadLocaleScope locale;
  // Each step runs only if the one before succeeded, and the first failure is returned. What was
  // already written stays in place here; DllInstall is the caller that cleans up.
  HRESULT hr = UpdateRegistryAppId(TRUE);
  if (SUCCEEDED(hr)) hr = CFeed::UpdateRegistry(TRUE);
  if (SUCCEEDED(hr)) hr = RegisterTypeLibrary();
  return hr;
}

HRESULT CQuorvelFeedCOMModule::DllUnregisterServer() {
  ThreadLocaleScope locale;
  // The application identifier is written first on registration and removed last here, after the
  // class and type library entries.
  HRESULT hr = CFeed::UpdateRegistry(FALSE);
  if (SUCCEEDED(hr)) hr = UnregisterTypeLibrary();
  if (SUCCEEDED(hr)) hr = UpdateRegistryAppId(FALSE);
  return hr;
}

HRESULT CQuorvelFeedCOMModule::DllInstall(BOOL install, LPCWSTR commandLine) {
  // The whole text must be "user" in any case: five characters compared,
  // the terminating zero included.
  if (commandLine != nullptr && _wcsnicmp(commandLine, L"user", 5) == 0) perUser_ = true;
  if (!install) return DllUnregisterServer();
  const HRESULT hr = DllRegisterServer();
  // Removes whatever a partial registration left. The result of the cleanup is dropped so that the
  // caller sees the original error.
  if (FAILED(hr)) DllUnregisterServer();
  return hr;
}

}  // namespace qvcom
