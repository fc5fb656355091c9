// Calls the built server's DllInstall in a process of its own:
//   qvcom_install_helper install|uninstall null|empty|text:<command> [register]
// With "register", DllRegisterServer follows in the same process and its
// result is the one reported. The exit code is 0 on success.
#include <ole2.h>
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

int wmain(int argc, wchar_t** argv) {
  if (argc < 3) return 2;
  wchar_t path[MAX_PATH * 4] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH * 4);
  std::wstring dll(path);
  dll = dll.substr(0, dll.find_last_of(L"\\/")) + L"\\QuorvelFeedCOM.dll";
  HMODULE module = LoadLibraryW(dll.c_str());
  if (module == nullptr) return 3;
  using InstallFn = HRESULT(STDAPICALLTYPE*)(BOOL, LPCWSTR);
  using RegisterFn = HRESULT(STDAPICALLTYPE*)();
  auto install = reinterpret_cast<InstallFn>(
      reinterpret_cast<void (*)()>(GetProcAddress(module, "DllInstall")));
  auto registerServer = reinterpret_cast<RegisterFn>(
      reinterpret_cast<void (*)()>(GetProcAddress(module, "DllRegisterServer")));
  if (install == nullptr || registerServer == nullptr) return 4;
  const BOOL doInstall = std::wcscmp(argv[1], L"install") == 0;
  const std::wstring mode = argv[2];
  std::wstring text;
  const wchar_t* command = nullptr;
  if (mode == L"empty") {
    command = L"";
  } else if (mode.compare(0, 5, L"text:") == 0) {
    text = mode.substr(5);
    command = text.c_str();
  }
  HRESULT hr = install(doInstall, command);
  // A registration after the install, whatever the install gave.
  if (argc > 3 && std::wcscmp(argv[3], L"register") == 0) hr = registerServer();
  std::printf("hr=0x%08lx\n", static_cast<unsigned long>(hr));
  FreeLibrary(module);
  return SUCCEEDED(hr) ? 0 : 1;
}
