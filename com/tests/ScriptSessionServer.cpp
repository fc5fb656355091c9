// Runs a script client of the Feed object against the simulated server: it
// starts the server on loopback, runs the system's script host with the
// script, the server's port and a flag file, creates the flag file once the
// bar request has arrived (the script waits for it before it lets the
// object go), and prints what the script printed, then the requests the
// server received, byte for byte.
//   qvcom_script_server SCRIPT FLAGFILE
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "qvsim/HistoryService.h"
#include "qvsim/LoginService.h"
#include "qvsim/QuoteService.h"
#include "qvsim/SimServer.h"

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  const std::wstring flag = argv[2];
  DeleteFileW(flag.c_str());
  qvsim::Server server;
  qvsim::LoginService login(server);
  login.SetPassword(u"secret");
  qvsim::HistoryService history(server);
  history.SetBarCount(2);
  qvsim::QuoteService quotes(server);

  std::thread flagger([&] {
    if (!server.WaitForFramesOfType(3, 1, std::chrono::seconds(60))) return;
    HANDLE f = CreateFileW(flag.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
  });

  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) return 3;
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = writeEnd;
  si.hStdError = writeEnd;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  std::wstring command = L"cscript.exe //nologo \"" + std::wstring(argv[1]) + L"\" " +
                         std::to_wstring(server.Port()) + L" \"" + flag + L"\"";
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                      &pi)) {
    return 4;
  }
  CloseHandle(writeEnd);
  std::string output;
  char block[4096];
  DWORD got = 0;
  while (ReadFile(readEnd, block, sizeof block, &got, nullptr) && got > 0)
    output.append(block, got);
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  CloseHandle(readEnd);
  server.Stop();
  flagger.join();
  DeleteFileW(flag.c_str());

  std::fputs(output.c_str(), stdout);
  std::printf("script exit %lu\n", static_cast<unsigned long>(code));
  for (const qvsim::LoginRequest& r : login.Requests()) {
    std::printf("login user %s password %s time zone %s\n",
                std::string(r.userName.begin(), r.userName.end()).c_str(),
                r.passwordMatches ? "matches" : "differs", r.timeZoneName.c_str());
  }
  for (const qvsim::ReceivedFrame& f : server.AllFrames()) {
    if (f.type == 1) continue;  // enciphered under a random key: shown above
    std::printf("request %u", static_cast<unsigned>(f.type));
    for (uint8_t b : f.body) std::printf(" %02x", b);
    std::printf("\n");
  }
  return 0;
}
