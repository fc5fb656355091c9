// The registrar: runs the server's registry scripts (the key-tree syntax of
// its REGISTRY resources) to register or unregister. It reads the subset of
// that syntax the scripts use: root keys, nested keys with the NoRemove and
// ForceRemove flags, default values and named values ("val") of type s
// (string) or d (number), and %NAME% replacements. Anything else is an
// error, reported before any key is written.
#ifndef QUORVEL_FEED_REGISTRAR_H
#define QUORVEL_FEED_REGISTRAR_H

#include <windows.h>

#include <map>
#include <string>

namespace qvcom {

class Registrar {
 public:
  // Names are matched without regard to case.
  void AddReplacement(const std::wstring& name, const std::wstring& value);
  // Per user: whatever a script addresses to HKEY_CLASSES_ROOT goes to
  // HKEY_CURRENT_USER\Software\Classes.
  void SetPerUser(bool perUser) { perUser_ = perUser; }
  HRESULT Run(const std::wstring& script, bool doRegister);

  // The text for a value inside a quoted string: apostrophes doubled.
  static std::wstring Quoted(const std::wstring& text);

 private:
  std::map<std::wstring, std::wstring> replacements_;
  bool perUser_ = false;
};

}  // namespace qvcom

#endif  // QUORVEL_FEED_REGISTRAR_H
