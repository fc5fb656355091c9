// The five entry points of the in-process server, exported by name with
// fixed ordinals (QuorvelFeedCOM.def), and DllMain.
#include <ole2.h>
#include <windows.h>

#include "QuorvelFeedCOMModule.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  return qvcom::Module().DllMain(instance, reason, reserved);
}

STDAPI DllGetClassObject(REFCLSID clsid, REFIID iid, LPVOID* out) {
  return qvcom::Module().DllGetClassObject(clsid, iid, out);
}

STDAPI DllCanUnloadNow() { return qvcom::Module().DllCanUnloadNow(); }

STDAPI DllRegisterServer() { return qvcom::Module().DllRegisterServer(); }

STDAPI DllUnregisterServer() { return qvcom::Module().DllUnregisterServer(); }

STDAPI DllInstall(BOOL install, LPCWSTR commandLine) {
  return qvcom::Module().DllInstall(install, commandLine);
}
