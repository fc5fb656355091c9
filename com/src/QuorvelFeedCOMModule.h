// The server's module: its library identifier and application identifier,
// the per-user switch, the class factory of Feed, and registration from the
// scripts and type library the server carries as resources.
#ifndef QUORVEL_FEED_MODULE_H
#define QUORVEL_FEED_MODULE_H

#include <ole2.h>
#include <windows.h>

#include <string>

#include "Registrar.h"

namespace qvcom {

constexpr UINT kAppIdScriptResource = 101;
constexpr UINT kFeedScriptResource = 106;
constexpr UINT kTypeLibResource = 1;

struct Replacement {
  const wchar_t* name;
  const wchar_t* value;
};

class CQuorvelFeedCOMModule {
 public:
  CQuorvelFeedCOMModule();

  void InitLibId();
  static LPCOLESTR GetAppId();
  static HRESULT UpdateRegistryAppId(BOOL doRegister);
  void AddCommonRGSReplacements(Registrar& registrar);

  BOOL DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);
  HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** out);
  HRESULT DllCanUnloadNow();
  HRESULT DllRegisterServer();
  HRESULT DllUnregisterServer();
  HRESULT DllInstall(BOOL install, LPCWSTR commandLine);

  // Runs one REGISTRY resource of this module with the module's common
  // replacements and the extra ones (ended by a null name).
  HRESULT UpdateRegistryFromResource(UINT id, BOOL doRegister, const Replacement* extra);

  bool PerUser() const { return perUser_; }
  HINSTANCE Instance() const { return instance_; }
  std::wstring ModulePath() const;

 private:
  HRESULT RegisterTypeLibrary();
  HRESULT UnregisterTypeLibrary();

  GUID libid_ = {};
  HINSTANCE instance_ = nullptr;
  bool perUser_ = false;
};

CQuorvelFeedCOMModule& Module();

}  // namespace qvcom

#endif  // QUORVEL_FEED_MODULE_H
