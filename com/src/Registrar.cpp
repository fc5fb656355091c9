/*
 * Turns a registration script into trees of keys and values, then writes them to the registry or
 * removes them. Run parses the whole script before touching the registry, so a malformed script
 * changes nothing. The parser reads tokens on demand and expands %NAME% replacements inside them,
 * which means replacements must be added before Run. RegisterKey and UnregisterKey then walk the
 * same tree in opposite senses, stopping at errors that matter. In per-user mode, keys under
 * HKEY_CLASSES_ROOT go to the user's own classes instead.
 */
#include "Registrar.h"

#include <cwctype>
#include <memory>
#include <vector>

namespace qvcom {

namespace {

// Gives keywords, root names and replacement names one case, so they match however the script
// spells them.
std::wstring Lower(std::wstring s) {
  for (wchar_t& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

struct Value {
  std::wstring name;  // empty for the default value
  wchar_t type = 0;   // 's' or 'd'
  std::wstring data;
};

// One script key with its subtree. The children are held by pointer because Key is still
// incomplete inside its own definition.
struct Key {
  std::wstring name;
  // Read only on removal: the key itself stays, while its listed values and children are still
  // processed.
  bool noRemove = false;
  // The whole subtree is deleted before registering, so no stale entries survive, and again on
  // unregistering.
  bool forceRemove = false;
  bool hasDefault = false;
  Value defaultValue;
  std::vector<Value> values;
  std::vector<std::unique_ptr<Key>> children;
};

struct Root {
  HKEY hkey = nullptr;
  // Marks the one root that per-user mode redirects.
  bool classesRoot = false;
  std::vector<std::unique_ptr<Key>> children;
};

enum class TokenKind { Word, String, Open, Close, Equals, End };

struct Token {
  TokenKind kind;
  std::wstring text;
};

// A recursive-descent parser over the script. It keeps references to the text and the
// replacements, so both must outlive it. Any false result ends the whole parse.
class Parser {
 public:
  Parser(const std::wstring& text, const std::map<std::wstring, std::wstring>& replacements)
      : text_(text), replacements_(replacements) {}

  // Expects root blocks such as HKCR { ... } until the text ends. End of text is success only
  // here; inside a block it fails, which catches a missing closing brace. An empty script gives no
  // roots and succeeds.
  bool Parse(std::vector<Root>& roots) {
    for (;;) {
      Token t;
      if (!Next(t)) return false;
      if (t.kind == TokenKind::End) return true;
      if (t.kind != TokenKind::Word) return false;
      Root root;
      if (!RootKey(Lower(t.text), root)) return false;
      if (!Next(t) || t.kind != TokenKind::Open) return false;
      if (!KeyList(root.children)) return false;
      roots.push_back(std::move(root));
    }
  }

 private:
  static bool RootKey(const std::wstring& name, Root& root) {
    if (name == L"hkcr" || name == L"hkey_classes_root") {
      root.hkey = HKEY_CLASSES_ROOT;
      root.classesRoot = true;
    } else if (name == L"hkcu" || name == L"hkey_current_user") {
      root.hkey = HKEY_CURRENT_USER;
    } else if (name == L"hklm" || name == L"hkey_local_machine") {
      root.hkey = HKEY_LOCAL_MACHINE;
    } else if (name == L"hku" || name == L"hkey_users") {
      root.hkey = HKEY_USERS;
    } else {
      return false;
    }
    return true;
  }

  // Keys and values up to the closing brace.
  bool KeyList(std::vector<std::unique_ptr<Key>>& keys, Key* owner = nullptr) {
    for (;;) {
      Token t;
      if (!Next(t)) return false;
      if (t.kind == TokenKind::Close) return true;
      if (t.kind != TokenKind::Word && t.kind != TokenKind::String) return false;
      bool noRemove = false;
      bool forceRemove = false;
      bool isValue = false;
      // Collects modifiers until a token that is none of them; that token is the name. Only bare
      // words count as modifiers, so a key really called Delete can be written in quotes.
      for (;;) {
        const std::wstring word = t.kind == TokenKind::Word ? Lower(t.text) : std::wstring();
        if (word == L"noremove") {
          noRemove = true;
        } else if (word == L"forceremove") {
          forceRemove = true;
        } else if (word == L"val") {
          isValue = true;
        } else if (word == L"delete") {
          return false;  // not used by the scripts
        } else {
          break;
        }
        if (!Next(t) || (t.kind != TokenKind::Word && t.kind != TokenKind::String)) return false;
      }
      if (isValue) {
        // A value needs an enclosing key, so val directly under a root fails, as does val combined
        // with a removal modifier.
        if (owner == nullptr || noRemove || forceRemove) return false;
        Value v;
        v.name = t.text;
        Token eq;
        if (!Next(eq) || eq.kind != TokenKind::Equals || !ValueData(v)) return false;
        owner->values.push_back(std::move(v));
        continue;
      }
      auto key = std::make_unique<Key>();
      key->name = t.text;
      key->noRemove = noRemove;
      key->forceRemove = forceRemove;
      if (key->name.empty()) return false;
      // Remembers the position so that one token can be read ahead. If it is neither "=" nor "{",
      // it belongs to the next entry or closes this block, and the position is put back.
      const size_t mark = pos_;
      Token after;
      if (!Next(after)) return false;
      if (after.kind == TokenKind::Equals) {
        if (!ValueData(key->defaultValue)) return false;
        key->hasDefault = true;
        // A default value may still be followed by a block, so the same look-ahead is repeated.
        // The token left in after decides below whether children are read.
        const size_t mark2 = pos_;
        if (!Next(after)) return false;
        if (after.kind != TokenKind::Open) pos_ = mark2;
      } else if (after.kind != TokenKind::Open) {
        pos_ = mark;
      }
      if (after.kind == TokenKind::Open) {
        if (!KeyList(key->children, key.get())) return false;
      }
      keys.push_back(std::move(key));
    }
  }

  // Reads a type letter and its data. Type s needs quoted text; d takes a quoted or bare number,
  // so d '1' and d 1 give the same data. Conversion to a number waits until SetValue.
  bool ValueData(Value& v) {
    Token type;
    Token data;
    if (!Next(type) || type.kind != TokenKind::Word || !Next(data)) return false;
    const std::wstring t = Lower(type.text);
    if (t == L"s" && data.kind == TokenKind::String) {
      v.type = 's';
    } else if (t == L"d" && (data.kind == TokenKind::String || data.kind == TokenKind::Word)) {
      v.type = 'd';
    } else {
      return false;
    }
    v.data = data.text;
    return true;
  }

  // Replaces %NAME% in text; "%%" is a percent sign. An unknown name fails.
  bool Replace(const std::wstring& in, std::wstring& out) const {
    out.clear();
    for (size_t i = 0; i < in.size(); ++i) {
      if (in[i] != L'%') {
        out.push_back(in[i]);
        continue;
      }
      // The scan resumes after the closing percent sign, so inserted values are not expanded again
      // and may contain percent signs themselves. With "a%%b" the name between the signs is empty
      // and the result is "a%b"; a percent sign without a partner fails.
      const size_t end = in.find(L'%', i + 1);
      if (end == std::wstring::npos) return false;
      const std::wstring name = in.substr(i + 1, end - i - 1);
      if (name.empty()) {
        out.push_back(L'%');
      } else {
        auto it = replacements_.find(Lower(name));
        if (it == replacements_.end()) return false;
        out += it->second;
      }
      i = end;
    }
    return true;
  }

  // Reads one token and moves pos_ past it. End of text is reported as a successful End token;
  // false means an unclosed quote, an unknown replacement or a badly paired apostrophe.
  bool Next(Token& t) {
    while (pos_ < text_.size() && std::iswspace(text_[pos_])) ++pos_;
    if (pos_ >= text_.size()) {
      t = {TokenKind::End, {}};
      return true;
    }
    const wchar_t c = text_[pos_];
    // A brace may open a block or begin a GUID used as a key name, so the text ahead is checked
    // before it is taken as Open.
    if (c == L'{' && !LooksLikeGuid()) {
      ++pos_;
      t = {TokenKind::Open, {}};
      return true;
    }
    if (c == L'}') {
      ++pos_;
      t = {TokenKind::Close, {}};
      return true;
    }
    if (c == L'=') {
      ++pos_;
      t = {TokenKind::Equals, {}};
      return true;
    }
    std::wstring raw;
    if (c == L'\'') {
      // A quoted string; '' stands for one apostrophe. Replacements are
      // made first, so a replaced value must carry its apostrophes doubled.
      ++pos_;
      std::wstring quoted;
      for (;;) {
        if (pos_ >= text_.size()) return false;
        if (text_[pos_] == L'\'') {
          if (pos_ + 1 < text_.size() && text_[pos_ + 1] == L'\'') {
            // Pairs are kept doubled at this stage so that script text and replaced text go
            // through the same collapsing step below.
            quoted += L"''";
            pos_ += 2;
            continue;
          }
          ++pos_;
          break;
        }
        quoted.push_back(text_[pos_++]);
      }
      std::wstring replaced;
      if (!Replace(quoted, replaced)) return false;
      // Collapses each pair of apostrophes into one: "it''s" becomes "it's". A single apostrophe
      // brought in by a replacement has no partner and fails the parse.
      for (size_t i = 0; i < replaced.size(); ++i) {
        raw.push_back(replaced[i]);
        if (replaced[i] == L'\'') {
          if (i + 1 >= replaced.size() || replaced[i + 1] != L'\'') return false;
          ++i;
        }
      }
      t = {TokenKind::String, raw};
      return true;
    }
    // A bare word runs to white space, "=", an apostrophe or "}". An opening brace does not end
    // it, so a block's brace needs a space after a bare key name. In a word that began with "{",
    // the first "}" is part of the word and ends it.
    while (pos_ < text_.size() && !std::iswspace(text_[pos_]) && text_[pos_] != L'=' &&
           text_[pos_] != L'\'' && (text_[pos_] != L'}' || (!raw.empty() && raw[0] == L'{'))) {
      const bool closesGuid = text_[pos_] == L'}';
      raw.push_back(text_[pos_++]);
      if (closesGuid) break;
    }
    std::wstring replaced;
    if (!Replace(raw, replaced)) return false;
    t = {TokenKind::Word, replaced};
    return true;
  }

  // A key named by brace-enclosed GUID text, as opposed to an opening brace.
  bool LooksLikeGuid() const {
    // GUID text in braces has 38 characters: "{" at offset 0, the first hyphen at 9 and "}" at 37.
    // The length test comes first and keeps the later reads inside the text.
    return pos_ + 37 < text_.size() + 0 && text_[pos_ + 37] == L'}' && text_[pos_ + 9] == L'-';
  }

  const std::wstring& text_;
  const std::map<std::wstring, std::wstring>& replacements_;
  size_t pos_ = 0;
};

LONG SetValue(HKEY key, const Value& v) {
  // The registry functions take a null name as the key's default value.
  const wchar_t* name = v.name.empty() ? nullptr : v.name.c_str();
  if (v.type == 'd') {
    // Base 0 lets the prefix choose the notation: "16" and "0x10" both store 16, while "010"
    // stores 8.
    const DWORD n = static_cast<DWORD>(std::wcstoul(v.data.c_str(), nullptr, 0));
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&n), sizeof n);
  }
  return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(v.data.c_str()),
                        static_cast<DWORD>((v.data.size() + 1) * sizeof(wchar_t)));
}

// On removal, something already gone counts as done, so unregistering twice still succeeds.
bool Missing(LONG rc) { return rc == ERROR_FILE_NOT_FOUND || rc == ERROR_PATH_NOT_FOUND; }

LONG RegisterKey(HKEY parent, const Key& k) {
  if (k.forceRemove) {
    const LONG rc = RegDeleteTreeW(parent, k.name.c_str());
    if (rc != ERROR_SUCCESS && !Missing(rc)) return rc;
  }
  HKEY key = nullptr;
  // Opens the key if it exists, so registering again overwrites the listed values and leaves
  // others alone.
  LONG rc = RegCreateKeyExW(parent, k.name.c_str(), 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr,
                            &key, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  if (k.hasDefault) rc = SetValue(key, k.defaultValue);
  // The first failure stops both loops, yet control still reaches RegCloseKey and the error is
  // returned.
  for (size_t i = 0; rc == ERROR_SUCCESS && i < k.values.size(); ++i)
    rc = SetValue(key, k.values[i]);
  for (size_t i = 0; rc == ERROR_SUCCESS && i < k.children.size(); ++i) {
    rc = RegisterKey(key, *k.children[i]);
  }
  RegCloseKey(key);
  return rc;
}

LONG UnregisterKey(HKEY parent, const Key& k) {
  // Checked before noRemove, so a key carrying both modifiers is deleted with its subtree.
  if (k.forceRemove) {
    const LONG rc = RegDeleteTreeW(parent, k.name.c_str());
    return Missing(rc) ? ERROR_SUCCESS : rc;
  }
  HKEY key = nullptr;
  LONG rc = RegOpenKeyExW(parent, k.name.c_str(), 0, KEY_READ | KEY_WRITE, &key);
  if (Missing(rc)) return ERROR_SUCCESS;
  if (rc != ERROR_SUCCESS) return rc;
  for (const Value& v : k.values) {
    const LONG vr = RegDeleteValueW(key, v.name.c_str());
    // A failed value doesn't stop the others from being tried, but it keeps the children and the
    // key itself from being removed.
    if (vr != ERROR_SUCCESS && !Missing(vr)) rc = vr;
  }
  for (size_t i = 0; rc == ERROR_SUCCESS && i < k.children.size(); ++i) {
    rc = UnregisterKey(key, *k.children[i]);
  }
  DWORD subkeys = 0;
  if (rc == ERROR_SUCCESS) {
    // Counted after the children were processed, so it shows what they left and any subkeys added
    // by others. If some remain, the key stays and the result is still success.
    rc = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr,
                          nullptr, nullptr, nullptr, nullptr);
  }
  RegCloseKey(key);
  if (rc != ERROR_SUCCESS || k.noRemove) return rc;
  // A plain key goes, with its values, once no subkey is left in it.
  if (subkeys == 0) {
    rc = RegDeleteKeyW(parent, k.name.c_str());
    if (Missing(rc)) rc = ERROR_SUCCESS;
  }
  return rc;
}

}  // namespace

void Registrar::AddReplacement(const std::wstring& name, const std::wstring& value) {
  // Stored in lower case because Replace looks names up that way; adding a name again overwrites
  // its value.
  replacements_[Lower(name)] = value;
}

// Prepares text for use inside a quoted script string, where the parser turns each doubled
// apostrophe back into one.
std::wstring Registrar::Quoted(const std::wstring& text) {
  std::wstring out;
  for (wchar_t c : text) {
    out.push_back(c);
    if (c == L'\'') out.push_back(L'\'');
  }
  return out;
}

HRESULT Registrar::Run(const std::wstring& script, bool doRegister) {
  std::vector<Root> roots;
  try {
    Parser parser(script, replacements_);
    // Syntax errors and unknown replacement names both arrive here as a plain parse failure.
    if (!parser.Parse(roots)) return DISP_E_EXCEPTION;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  for (const Root& root : roots) {
    HKEY base = root.hkey;
    HKEY userClasses = nullptr;
    // Other roots named by a script are used as written, even in per-user mode.
    if (root.classesRoot && perUser_) {
      const LONG rc = RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Classes", 0, nullptr, 0,
                                      KEY_READ | KEY_WRITE, nullptr, &userClasses, nullptr);
      if (rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(rc);
      base = userClasses;
    }
    LONG rc = ERROR_SUCCESS;
    for (size_t i = 0; rc == ERROR_SUCCESS && i < root.children.size(); ++i) {
      rc = doRegister ? RegisterKey(base, *root.children[i])
                      : UnregisterKey(base, *root.children[i]);
    }
    // Closed before the result is checked, so the handle is released on failure too. Roots handled
    // before a failing one keep their changes.
    if (userClasses != nullptr) RegCloseKey(userClasses);
    if (rc != ERROR_SUCCESS) return HRESULT_FROM_WIN32(rc);
  }
  return S_OK;
}

}  // namespace qvcom
