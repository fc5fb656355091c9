// The registrar's script interpreter on a scratch key of the current user,
// and the module's own scripts from a folder whose name has an apostrophe.
#include <gtest/gtest.h>

#include "ComTestSupport.h"
#include "Registrar.h"

namespace qvcomtest {
namespace {

// The script below spells this key out again, so the two must be changed together.
const wchar_t kScratch[] = L"Software\\QuorvelRegistrarTest";

// Deletes the scratch tree before and after a test. The result is ignored, because the key is
// normally absent the first time.
class RegistrarScripts : public ::testing::Test {
 protected:
  void SetUp() override { RegDeleteTreeW(HKEY_CURRENT_USER, kScratch); }
  void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, kScratch); }
};

// One script with the different kinds of key: NoRemove keys outlive unregistration, ForceRemove
// keys are replaced whole, and plain keys go once they are empty. A doubled apostrophe stands for
// one in the text, s marks a string and d a number.
const wchar_t kScript[] =
    L"HKCU\r\n"
    L"{\r\n"
    L"  NoRemove Software\r\n"
    L"  {\r\n"
    L"    NoRemove QuorvelRegistrarTest\r\n"
    L"    {\r\n"
    L"      ForceRemove {00112233-4455-6677-8899-AABBCCDDEEFF} = s 'It''s %NAME%'\r\n"
    L"      {\r\n"
    L"        Inner = s '%PATH%'\r\n"
    L"        {\r\n"
    L"          val Model = s 'Free'\r\n"
    L"          val Count = d '42'\r\n"
    L"        }\r\n"
    L"        ForceRemove Empty\r\n"
    L"      }\r\n"
    L"      Shared = s 'plain'\r\n"
    L"    }\r\n"
    L"  }\r\n"
    L"}\r\n";

// Registers, reads the values back, then unregisters twice: first with a foreign key in the way
// and then without it.
TEST_F(RegistrarScripts, RegistersAndUnregistersTheKeyTree) {
  qvcom::Registrar registrar;
  // Given in small letters while the script says %NAME%, so names of replacements must match
  // without regard to case.
  registrar.AddReplacement(L"name", L"Feed");
  // The path goes between apostrophes in the script, where a bare one would end the text early.
  // Quoted prepares it for that, and the value read back below has its single apostrophe again.
  registrar.AddReplacement(L"PATH", qvcom::Registrar::Quoted(L"C:\\it's here\\x.dll"));
  ASSERT_EQ(registrar.Run(kScript, true), S_OK);
  const std::wstring base = std::wstring(kScratch) + L"\\{00112233-4455-6677-8899-AABBCCDDEEFF}";
  std::wstring value;
  ASSERT_TRUE(ReadString(HKEY_CURRENT_USER, base, L"", value));
  // The script's 'It''s %NAME%' becomes It's Feed: the doubled apostrophe shrinks to one and the
  // replacement is filled in.
  EXPECT_EQ(value, L"It's Feed");
  ASSERT_TRUE(ReadString(HKEY_CURRENT_USER, base + L"\\Inner", L"", value));
  EXPECT_EQ(value, L"C:\\it's here\\x.dll");
  ASSERT_TRUE(ReadString(HKEY_CURRENT_USER, base + L"\\Inner", L"Model", value));
  EXPECT_EQ(value, L"Free");
  DWORD count = 0;
  DWORD size = sizeof count;
  ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, (base + L"\\Inner").c_str(), L"Count", RRF_RT_REG_DWORD,
                         nullptr, &count, &size),
            ERROR_SUCCESS);
  EXPECT_EQ(count, 42u);
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, base + L"\\Empty"));

  // A plain key that holds something the script did not write stays.
  HKEY extra = nullptr;
  // Creates a subkey under Shared that is unknown to the script; unregistration must not take it
  // along.
  ASSERT_EQ(
      RegCreateKeyExW(HKEY_CURRENT_USER, (std::wstring(kScratch) + L"\\Shared\\Other").c_str(), 0,
                      nullptr, 0, KEY_WRITE, nullptr, &extra, nullptr),
      ERROR_SUCCESS);
  RegCloseKey(extra);

  ASSERT_EQ(registrar.Run(kScript, false), S_OK);
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, base));
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, kScratch));  // NoRemove
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, std::wstring(kScratch) + L"\\Shared\\Other"));

  // Once empty, the plain key goes.
  RegDeleteKeyW(HKEY_CURRENT_USER, (std::wstring(kScratch) + L"\\Shared\\Other").c_str());
  // The ForceRemove key is already gone from the run before, and the result must still be S_OK:
  // removing what is absent is no error.
  ASSERT_EQ(registrar.Run(kScript, false), S_OK);
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, std::wstring(kScratch) + L"\\Shared"));
}

TEST_F(RegistrarScripts, ForceRemoveReplacesTheWholeKey) {
  qvcom::Registrar registrar;
  registrar.AddReplacement(L"NAME", L"a");
  registrar.AddReplacement(L"PATH", L"p");
  ASSERT_EQ(registrar.Run(kScript, true), S_OK);
  const std::wstring base = std::wstring(kScratch) + L"\\{00112233-4455-6677-8899-AABBCCDDEEFF}";
  HKEY stale = nullptr;
  // Plants a subkey that the script does not know. It can vanish in the second run just by the
  // whole key being deleted and written anew.
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, (base + L"\\Stale").c_str(), 0, nullptr, 0,
                            KEY_WRITE, nullptr, &stale, nullptr),
            ERROR_SUCCESS);
  RegCloseKey(stale);
  ASSERT_EQ(registrar.Run(kScript, true), S_OK);
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, base + L"\\Stale"));
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, base + L"\\Inner"));
}

// In some rows the mistake comes after keys that are correct by themselves; the third lacks just
// its last brace. Writing while reading would leave those keys behind, hence the check that the
// scratch key is absent.
TEST_F(RegistrarScripts, ABadScriptWritesNothing) {
  const wchar_t* bad[] = {
      L"HKCU { NoRemove Software { QuorvelRegistrarTest = s '%UNKNOWN%' } }",
      L"HKCU { NoRemove Software { QuorvelRegistrarTest = s 'open } }",
      L"HKCU { NoRemove Software { QuorvelRegistrarTest { A = s 'x' } }",
      L"HKCU { NoRemove Software { QuorvelRegistrarTest = b '00' } }",
      L"HKXX { QuorvelRegistrarTest }",
      L"HKCU { NoRemove Software { Delete QuorvelRegistrarTest } }",
      L"HKCU { val Top = s 'x' }",
      L"HKCU { NoRemove Software { QuorvelRegistrarTest = s 'It's' } }",
  };
  // No replacements are added, which is what makes %UNKNOWN% in the first row an error.
  qvcom::Registrar registrar;
  for (const wchar_t* script : bad) {
    EXPECT_TRUE(FAILED(registrar.Run(script, true)))
        << std::string(script, script + wcslen(script));
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, kScratch));
  }
}

TEST_F(RegistrarScripts, PerUserMapsTheClassesRootToTheUsersClasses) {
  qvcom::Registrar registrar;
  // Must be set before Run. HKCR then leads to Software\Classes under the current user, and the
  // machine's classes are left alone.
  registrar.SetPerUser(true);
  const wchar_t script[] = L"HKCR { ForceRemove QuorvelRegistrarTest = s 'x' }";
  ASSERT_EQ(registrar.Run(script, true), S_OK);
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, L"Software\\Classes\\QuorvelRegistrarTest"));
  // Without this check, a registrar that wrote to both places would pass.
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, L"Software\\Classes\\QuorvelRegistrarTest"));
  ASSERT_EQ(registrar.Run(script, false), S_OK);
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, L"Software\\Classes\\QuorvelRegistrarTest"));
}

// The server registered from a folder whose name holds an apostrophe: the
// path is written whole.
TEST(ServerPath, AnApostropheInTheFolderIsWrittenAsItStands) {
  RemoveAllRegistration();
  const std::wstring folder = BinDir() + L"\\qv'com";
  // The result is ignored, as the folder may remain from an earlier run. The copies below
  // overwrite old files for the same reason.
  CreateDirectoryW(folder.c_str(), nullptr);
  for (const wchar_t* file :
       {L"QuorvelFeedCOM.dll", L"QuorvelServerAPI.dll", L"qvcom_install_helper.exe"}) {
    ASSERT_TRUE(
        CopyFileW((BinDir() + L"\\" + file).c_str(), (folder + L"\\" + file).c_str(), FALSE));
  }
  // The path is put in quotes for the command line, since the folder may contain spaces.
  const std::wstring helper = L"\"" + folder + L"\\qvcom_install_helper.exe\"";
  ASSERT_EQ(RunProcess(helper + L" install null"), 0);
  std::wstring value;
  ASSERT_TRUE(ReadString(HKEY_LOCAL_MACHINE, ClassKey() + L"\\InprocServer32", L"", value));
  // Windows paths don't depend on case, so the registered path may differ from the built one in
  // that respect. The comparison ignores it.
  EXPECT_EQ(
      CompareStringOrdinal(value.c_str(), -1, (folder + L"\\QuorvelFeedCOM.dll").c_str(), -1, TRUE),
      CSTR_EQUAL);
  EXPECT_EQ(RunProcess(helper + L" uninstall null"), 0);
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, ClassKey()));
  RemoveAllRegistration();
}

}  // namespace
}  // namespace qvcomtest
