// Registration of the automation server: the keys and values written
// machine-wide and per user, exactly; unregistration; the entry points by
// name and ordinal; the type library as registered and as built.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "ComTestSupport.h"

namespace qvcomtest {
namespace {

// Lowers the case before sorting, since the order depends on it. Registry names ignore case and
// are listed in no promised order, so both have to be evened out before a comparison.
std::vector<std::wstring> Sorted(std::vector<std::wstring> v) {
  for (auto& s : v) std::transform(s.begin(), s.end(), s.begin(), ::towlower);
  std::sort(v.begin(), v.end());
  return v;
}

std::wstring Lower(std::wstring s) {
  std::transform(s.begin(), s.end(), s.begin(), ::towlower);
  return s;
}

// The class key under root and everything in it, exactly as the script says.
void ExpectClassKeys(HKEY root) {
  // The ASSERTs below leave just this helper; the calling test records the failure and goes on.
  const std::wstring key = ClassKey();
  std::wstring value;
  ASSERT_TRUE(ReadString(root, key, L"", value));
  EXPECT_EQ(value, L"Feed Class");
  // Compares the full list of subkeys, so an extra key fails the test as well as a missing one.
  EXPECT_EQ(
      Sorted(SubKeyNames(root, key)),
      (std::vector<std::wstring>{L"inprocserver32", L"programmable", L"typelib", L"version"}));
  // The default value is listed under an empty name. Nothing else may stand beside it.
  EXPECT_EQ(ValueNames(root, key), std::vector<std::wstring>{L""});
  EXPECT_TRUE(SubKeyNames(root, key + L"\\Programmable").empty());
  EXPECT_TRUE(ValueNames(root, key + L"\\Programmable").empty());
  ASSERT_TRUE(ReadString(root, key + L"\\InprocServer32", L"", value));
  EXPECT_EQ(Lower(value), Lower(ServerPath()));
  ASSERT_TRUE(ReadString(root, key + L"\\InprocServer32", L"ThreadingModel", value));
  EXPECT_EQ(value, L"Free");
  EXPECT_EQ(Sorted(ValueNames(root, key + L"\\InprocServer32")),
            (std::vector<std::wstring>{L"", L"threadingmodel"}));
  ASSERT_TRUE(ReadString(root, key + L"\\TypeLib", L"", value));
  EXPECT_EQ(value, QV_LIBID_TEXT);
  ASSERT_TRUE(ReadString(root, key + L"\\Version", L"", value));
  EXPECT_EQ(value, L"1.0");
  // No ProgID and nothing for the application identifier.
  EXPECT_FALSE(KeyExists(root, key + L"\\ProgID"));
  EXPECT_FALSE(KeyExists(root, key + L"\\VersionIndependentProgID"));
  EXPECT_FALSE(KeyExists(root, std::wstring(L"Software\\Classes\\AppID\\") + QV_APPID_TEXT));
}

// The folder 409 is the language in hexadecimal: 0x409 is 1033, the language that the library
// itself declares.
void ExpectTypeLibKeys(HKEY root) {
  std::wstring value;
  ASSERT_TRUE(ReadString(root, TypeLibKey() + L"\\1.0", L"", value));
  EXPECT_EQ(value, L"Quorvel Feed 1.0 Type Library");
  ASSERT_TRUE(ReadString(root, TypeLibKey() + L"\\1.0\\409\\win64", L"", value));
  EXPECT_EQ(Lower(value), Lower(ServerPath()));
}

// Starts and ends with no registration in either root. COM is held for the tests that load the
// type library or create an object.
class Registration : public ::testing::Test {
 protected:
  void SetUp() override { RemoveAllRegistration(); }
  void TearDown() override { RemoveAllRegistration(); }
  ComScope com_;
};

// Goes through regsvr32 as an installer would, in a separate process, where exit code 0 means that
// the entry point succeeded.
TEST_F(Registration, Regsvr32WritesTheClassAndTypeLibraryAndRemovesThem) {
  ASSERT_EQ(RunProcess(L"regsvr32.exe /s \"" + ServerPath() + L"\""), 0);
  ExpectClassKeys(HKEY_LOCAL_MACHINE);
  ExpectTypeLibKeys(HKEY_LOCAL_MACHINE);
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, ClassKey()));

  ASSERT_EQ(RunProcess(L"regsvr32.exe /s /u \"" + ServerPath() + L"\""), 0);
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, ClassKey()));
  // Looks at the version key and not at its parent, so the check does not depend on whether an
  // empty parent remains.
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, TypeLibKey() + L"\\1.0"));
  // CLSID is shared by all the classes on the machine. Unregistration must remove the server's own
  // key below it and leave this one.
  EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, L"Software\\Classes\\CLSID"));
}

// Compares the identifier in the registry with the one compiled into the library, as two sources
// that could drift apart.
TEST_F(Registration, TypeLibValueIsTheLibraryIdentifierInsideTheBuiltLibrary) {
  ASSERT_EQ(RunProcess(L"regsvr32.exe /s \"" + ServerPath() + L"\""), 0);
  std::wstring registered;
  ASSERT_TRUE(ReadString(HKEY_LOCAL_MACHINE, ClassKey() + L"\\TypeLib", L"", registered));
  ITypeLib* lib = nullptr;
  // REGKIND_NONE loads the library without registering it, so the test does not change the state
  // it examines.
  ASSERT_EQ(LoadTypeLibEx(ServerPath().c_str(), REGKIND_NONE, &lib), S_OK);
  TLIBATTR* attr = nullptr;
  ASSERT_EQ(lib->GetLibAttr(&attr), S_OK);
  // The text form has 38 characters with its braces, and the closing zero makes 39, so 40 is
  // enough.
  wchar_t inside[40];
  StringFromGUID2(attr->guid, inside, 40);
  EXPECT_EQ(registered, inside);
  EXPECT_TRUE(IsEqualGUID(attr->guid, LIBID_QuorvelFeedLib));
  EXPECT_EQ(attr->wMajorVerNum, 1);
  EXPECT_EQ(attr->wMinorVerNum, 0);
  EXPECT_EQ(attr->lcid, 1033u);
  EXPECT_EQ(attr->syskind, SYS_WIN64);
  // The attributes belong to the library object and must be handed back before it is released.
  lib->ReleaseTLibAttr(attr);
  lib->Release();
}

// One argument for the install helper and the root in which the keys are then expected.
struct InstallCase {
  const wchar_t* argument;  // for the helper
  bool perUser;
};

// "user" in any case, and nothing else, registers for the current user.
const InstallCase kInstallCases[] = {
    {L"text:user", true},   {L"text:User", true}, {L"text:USER", true}, {L"\"text:user \"", false},
    {L"text:users", false}, {L"empty", false},    {L"null", false},
};

TEST_F(Registration, DllInstallRegistersPerUserOnlyForTheWordUser) {
  for (const InstallCase& c : kInstallCases) {
    SCOPED_TRACE(std::string(c.argument, c.argument + wcslen(c.argument)));
    // Clears both roots for each row, or keys from the row before could pass for this one's.
    RemoveAllRegistration();
    ASSERT_EQ(RunInstallHelper(std::wstring(L"install ") + c.argument), 0);
    const HKEY written = c.perUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
    // The other root is checked too, so a registration that wrote to both would fail. For
    // text:users, the machine's root is written and the user's must stay empty.
    const HKEY untouched = c.perUser ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
    ExpectClassKeys(written);
    ExpectTypeLibKeys(written);
    EXPECT_FALSE(KeyExists(untouched, ClassKey()));
    EXPECT_FALSE(KeyExists(untouched, TypeLibKey()));

    // Uninstalls with the same argument, since the argument decides which root is cleaned.
    ASSERT_EQ(RunInstallHelper(std::wstring(L"uninstall ") + c.argument), 0);
    EXPECT_FALSE(KeyExists(written, ClassKey()));
    EXPECT_FALSE(KeyExists(written, TypeLibKey() + L"\\1.0"));
    EXPECT_TRUE(KeyExists(written, L"Software\\Classes\\CLSID"));
  }
}

TEST_F(Registration, PerUserSwitchHoldsForALaterRegistrationInTheSameProcess) {
  // Uninstall for the user (nothing to remove yet: the result is not
  // needed), then DllRegisterServer in the same process.
  RunInstallHelper(L"uninstall text:user register");
  // The register step carries no argument of its own, so the keys can land under the user just
  // because the module kept the choice from the uninstall step.
  ExpectClassKeys(HKEY_CURRENT_USER);
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, ClassKey()));
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, TypeLibKey()));
}

// Clients may import by ordinal, so the numbers are as fixed as the names.
TEST_F(Registration, EntryPointsByNameAndOrdinal) {
  ServerModule server;
  ASSERT_NE(server.module, nullptr);
  const char* names[] = {"DllCanUnloadNow", "DllGetClassObject", "DllInstall", "DllRegisterServer",
                         "DllUnregisterServer"};
  for (int ordinal = 1; ordinal <= 5; ++ordinal) {
    // The list is in the order of the ordinals and counts from 0: ordinal 3 is names[2],
    // DllInstall. A new entry has to keep that order.
    FARPROC byName = GetProcAddress(server.module, names[ordinal - 1]);
    ASSERT_NE(byName, nullptr) << names[ordinal - 1];
    EXPECT_EQ(GetProcAddress(server.module, MAKEINTRESOURCEA(ordinal)), byName)
        << names[ordinal - 1];
  }
}

TEST_F(Registration, NoProgIdCreatesNothingButTheClassIdentifierDoes) {
  ASSERT_EQ(RunProcess(L"regsvr32.exe /s \"" + ServerPath() + L"\""), 0);
  CLSID clsid;
  // Both likely names must fail to resolve, as registration writes no ProgID for the class.
  EXPECT_TRUE(FAILED(CLSIDFromProgID(L"QuorvelFeedLib.Feed", &clsid)));
  EXPECT_TRUE(FAILED(CLSIDFromProgID(L"QuorvelFeedCOM.Feed", &clsid)));
  IUnknown* unknown = nullptr;
  // Shows that the failures above are not due to a broken registration: by its class identifier
  // the object is created.
  ASSERT_EQ(CoCreateInstance(CLSID_Feed, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                             reinterpret_cast<void**>(&unknown)),
            S_OK);
  SafeRelease(unknown);
}

// Returns a copy of one resource, looked up under US English. A missing one gives the text
// <missing>, which fails a comparison legibly. The bytes belong to the loaded module and need no
// freeing.
std::string ResourceBytes(HMODULE module, LPCWSTR type, UINT id) {
  HRSRC found = FindResourceExW(module, type, MAKEINTRESOURCEW(id),
                                MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US));
  if (found == nullptr) return std::string("<missing>");
  const char* bytes = static_cast<const char*>(LockResource(LoadResource(module, found)));
  // The size is passed along because a resource has no closing zero and may contain zeros.
  return std::string(bytes, SizeofResource(module, found));
}

TEST_F(Registration, ResourcesOfTheServer) {
  ServerModule server;
  ASSERT_NE(server.module, nullptr);
  // The application-identifier script writes and removes nothing.
  EXPECT_EQ(ResourceBytes(server.module, L"REGISTRY", 101), "HKCR\r\n{\r\n}\r\n");
  EXPECT_NE(ResourceBytes(server.module, L"REGISTRY", 106).find("ForceRemove"), std::string::npos);
  // Checks just the first four bytes, the mark of a compiled type library, so a rebuilt library
  // does not break the test.
  EXPECT_EQ(ResourceBytes(server.module, L"TYPELIB", 1).substr(0, 4), "MSFT");
  const std::string manifest = ResourceBytes(server.module, MAKEINTRESOURCEW(24), 2);
  EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos);
  EXPECT_NE(manifest.find("uiAccess=\"false\""), std::string::npos);
  wchar_t name[64] = {};
  EXPECT_GT(LoadStringW(server.module, 100, name, 64), 0);
  EXPECT_STREQ(name, L"QuorvelFeedCOM");
  const std::string version = ResourceBytes(server.module, MAKEINTRESOURCEW(16), 1);
  const char signature[] = {'\xBD', '\x04', '\xEF', '\xFE'};
  // The fixed part of the version resource lies behind a header, so it is searched for by its
  // signature. The length 4 is given because the array has no closing zero.
  const size_t at = version.find(std::string(signature, 4));
  ASSERT_NE(at, std::string::npos);
  VS_FIXEDFILEINFO info;
  // Makes sure that the whole structure fits behind the position found before it is copied. The
  // copy also avoids reading it in place at an offset that may not be aligned.
  ASSERT_GE(version.size(), at + sizeof info);
  std::memcpy(&info, version.data() + at, sizeof info);
  // Each number packs two parts of 16 bits. 0x00010000 is 1 and 0, and 0x00000001 below is 0 and
  // 1, which together read 1.0.0.1.
  EXPECT_EQ(info.dwFileVersionMS, 0x00010000u);
  EXPECT_EQ(info.dwFileVersionLS, 0x00000001u);
  EXPECT_EQ(info.dwProductVersionMS, 0x00010000u);
  EXPECT_EQ(info.dwProductVersionLS, 0x00000001u);
}

}  // namespace
}  // namespace qvcomtest
