// Runs a script client of the Feed object against the simulated server on
// loopback, in one of two ways:
//   qvcom_script_server SCRIPT FLAGFILE
//     runs the system's script host with the script, the server's port and a
//     flag file, creates the flag file once the bar request has arrived (the
//     script waits for it before it lets the object go), and prints what the
//     script printed, then the requests the server received, byte for byte.
//   qvcom_script_server --example SCRIPT
//     runs the example client as a user would, with the host and the port
//     (127.0.0.1 PORT), against a server that takes the example's default
//     password, and prints what the script printed.
// Both end with the line "script exit N", N the script host's exit code.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "qvsim/HistoryService.h"
#include "qvsim/LoginService.h"
#include "qvsim/QuoteService.h"
#include "qvsim/SimServer.h"

namespace {

// Runs the command line with its output and errors on one pipe; false when
// it could not be started.
bool RunScript(std::wstring command, std::string& output, DWORD& code) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) return false;
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = writeEnd;
  si.hStdError = writeEnd;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                      &pi)) {
    CloseHandle(readEnd);
    CloseHandle(writeEnd);
    return false;
  }
  CloseHandle(writeEnd);
  char block[4096];
  DWORD got = 0;
  while (ReadFile(readEnd, block, sizeof block, &got, nullptr) && got > 0)
    output.append(block, got);
  WaitForSingleObject(pi.hProcess, INFINITE);
  code = 1;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  CloseHandle(readEnd);
  return true;
}

int RunExample(const std::wstring& script) {
  qvsim::Server server;
  qvsim::LoginService login(server);
  login.SetPassword(u"qvsim");
  qvsim::HistoryService history(server);
  history.SetBarCount(2);
  std::string output;
  DWORD code = 1;
  if (!RunScript(
          L"cscript.exe //nologo \"" + script + L"\" 127.0.0.1 " + std::to_wstring(server.Port()),
          output, code)) {
    return 4;
  }
  server.Stop();
  std::fputs(output.c_str(), stdout);
  std::printf("script exit %lu\n", static_cast<unsigned long>(code));
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc == 3 && std::wstring(argv[1]) == L"--example") return RunExample(argv[2]);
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

  std::string output;
  DWORD code = 1;
  const bool ran = RunScript(L"cscript.exe //nologo \"" + std::wstring(argv[1]) + L"\" " +
                                 std::to_wstring(server.Port()) + L" \"" + flag + L"\"",
                             output, code);
  server.Stop();
  flagger.join();
  DeleteFileW(flag.c_str());
  if (!ran) return 4;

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
