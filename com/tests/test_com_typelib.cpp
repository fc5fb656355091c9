// The type library as built: its interfaces' slots, DISPIDs, names and
// parameter names, and its enumerations, read back through ITypeLib and
// ITypeInfo.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ComTestSupport.h"

namespace qvcomtest {
namespace {

// Checks a COM type library against tables of expected values written out in the tests. The
// fixture loads the library for each test, and the shared lib_ pointer is the root from which the
// type information is obtained. Some tests find a type by GUID, directly or through the two
// helpers, which cover the vtable and dispatch sides of a dual interface; others walk the library
// by index. A TYPEATTR, FUNCDESC or VARDESC belongs to the ITypeInfo that handed it out, so it
// goes back to that object before the object is released.
class TypeLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    // REGKIND_NONE loads the library without writing to the registry, so the tests leave the
    // machine's registration as it was. The fatal assertion keeps a test body from running with a
    // null lib_.
    ASSERT_EQ(LoadTypeLibEx(ServerPath().c_str(), REGKIND_NONE, &lib_), S_OK);
  }
  void TearDown() override { SafeRelease(lib_); }

  // The vtable side of a dual interface.
  ITypeInfo* VtableInfo(REFIID iid) {
    // Looking up a dual interface by GUID gives its dispatch description, so a second step is
    // needed to reach the vtable one. The caller owns the returned reference and must release it;
    // null is returned when the GUID is not found.
    ITypeInfo* info = nullptr;
    EXPECT_EQ(lib_->GetTypeInfoOfGuid(iid, &info), S_OK);
    if (info == nullptr) return nullptr;
    TYPEATTR* attr = nullptr;
    info->GetTypeAttr(&attr);
    // The kind is copied out because attr may not be read after ReleaseTypeAttr.
    const TYPEKIND kind = attr->typekind;
    info->ReleaseTypeAttr(attr);
    // The description is already the vtable one, so its reference passes straight to the caller.
    if (kind == TKIND_INTERFACE) return info;
    HREFTYPE ref = 0;
    ITypeInfo* vtable = nullptr;
    // Index -1 is the documented way to ask a dual interface's dispatch description for its vtable
    // counterpart. The handle it yields has meaning only to this info, which is why info is
    // released after GetRefTypeInfo has resolved it.
    EXPECT_EQ(info->GetRefTypeOfImplType(static_cast<UINT>(-1), &ref), S_OK);
    EXPECT_EQ(info->GetRefTypeInfo(ref, &vtable), S_OK);
    info->Release();
    return vtable;
  }

  // name -> DISPID through the dispatch side.
  MEMBERID IdOf(REFIID iid, const wchar_t* name) {
    // A name that is not found comes back as MEMBERID_NIL (-1). The DISPIDs expected in these
    // tests are all positive, so a missing member shows up as a mismatch.
    ITypeInfo* info = nullptr;
    lib_->GetTypeInfoOfGuid(iid, &info);
    MEMBERID id = MEMBERID_NIL;
    // GetIDsOfNames takes non-const strings although it only reads them, hence the cast.
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    const HRESULT hr = info->GetIDsOfNames(names, 1, &id);
    info->Release();
    return SUCCEEDED(hr) ? id : MEMBERID_NIL;
  }

  ITypeLib* lib_ = nullptr;
};

TEST_F(TypeLibrary, InterfacesHaveTheirSlotCounts) {
  // Both totals include the 7 slots inherited from IUnknown (3) and IDispatch (4). IFeed adds 23:
  // 13 methods plus a get and a put for each of 5 properties, making 30. IFeedEvents adds its 13
  // events, making 20.
  for (const auto& c : {std::make_pair(&IID_IFeed, 30u), std::make_pair(&IID_IFeedEvents, 20u)}) {
    ITypeInfo* vtable = VtableInfo(*c.first);
    ASSERT_NE(vtable, nullptr);
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(vtable->GetTypeAttr(&attr), S_OK);
    // cbSizeVft is in bytes, so dividing by the pointer size gives a slot count that holds for
    // 32-bit and 64-bit builds alike.
    EXPECT_EQ(attr->cbSizeVft / sizeof(void*), c.second);
    EXPECT_TRUE(attr->wTypeFlags & TYPEFLAG_FDUAL);
    EXPECT_TRUE(attr->wTypeFlags & TYPEFLAG_FOLEAUTOMATION);
    vtable->ReleaseTypeAttr(attr);
    vtable->Release();
  }
}

TEST_F(TypeLibrary, DispidsOfEveryMember) {
  // A property appears once here, because its get and put share one DISPID. DISPIDs are not in
  // vtable order throughout: they are what late-bound callers use, while the slots are checked
  // separately below.
  const std::pair<const wchar_t*, MEMBERID> feed[] = {
      {L"APIUserId", 1},
      {L"PrimaryServerHostname", 2},
      {L"BackupServerHostname", 3},
      {L"ServerPort", 4},
      {L"SendLoginRequest", 5},
      {L"SendBarHistoryRequest", 6},
      {L"SendTickHistoryRequest", 7},
      {L"SendMarketMoversDbRequest", 8},
      {L"SendMarketMoversStreamRequest", 9},
      {L"SendSnapshotDbRequest", 10},
      {L"SendQuoteStreamRequest", 11},
      {L"StartServerSession", 12},
      {L"StopServerSession", 13},
      {L"RequestTimeout", 14},
      {L"SendQVSymbolListRequest", 15},
      {L"SendQVSymbolListRequest2", 16},
      {L"SendQVSymbolListRequest3", 17},
      {L"SendQVSymbolListRequest4", 18},
  };
  for (const auto& m : feed) EXPECT_EQ(IdOf(IID_IFeed, m.first), m.second) << m.first;
  // The position in this list is the expected value: the first event has DISPID 1 and the last,
  // OnSymbolListResponse, has 13. Moving an entry changes what is checked.
  const wchar_t* events[] = {L"OnServerSessionStateChange",
                             L"OnLoginResponse",
                             L"OnRequestTimeout",
                             L"OnBarHistoryResponse",
                             L"OnTickHistoryResponse",
                             L"OnMarketMoversDbResponse",
                             L"OnSnapshotDbResponse",
                             L"OnMarketMoversStreamResponse",
                             L"OnQuoteStreamResponse",
                             L"OnStreamTrade",
                             L"OnStreamQuote",
                             L"OnStreamMarketMovers",
                             L"OnSymbolListResponse"};
  for (int i = 0; i < 13; ++i) EXPECT_EQ(IdOf(IID_IFeedEvents, events[i]), i + 1) << events[i];
}

TEST_F(TypeLibrary, VtableOrderKindsAndParameterNames) {
  ITypeInfo* vtable = VtableInfo(IID_IFeed);
  ASSERT_NE(vtable, nullptr);
  struct Slot {
    const wchar_t* name;
    INVOKEKIND kind;
    MEMBERID id;
  };
  // One row per function in vtable order, so a property takes two rows with the same DISPID and
  // differs only in the invocation kind.
  const Slot slots[] = {
      {L"APIUserId", INVOKE_PROPERTYGET, 1},
      {L"APIUserId", INVOKE_PROPERTYPUT, 1},
      {L"PrimaryServerHostname", INVOKE_PROPERTYGET, 2},
      {L"PrimaryServerHostname", INVOKE_PROPERTYPUT, 2},
      {L"BackupServerHostname", INVOKE_PROPERTYGET, 3},
      {L"BackupServerHostname", INVOKE_PROPERTYPUT, 3},
      {L"ServerPort", INVOKE_PROPERTYGET, 4},
      {L"ServerPort", INVOKE_PROPERTYPUT, 4},
  };
  for (UINT i = 0; i < 8; ++i) {
    FUNCDESC* f = nullptr;
    ASSERT_EQ(vtable->GetFuncDesc(i, &f), S_OK);
    // Function indexes start after the 7 inherited slots. Index 3, the put of
    // PrimaryServerHostname, is therefore expected in slot 10, which is byte offset 80 with 8-byte
    // pointers.
    EXPECT_EQ(f->oVft / sizeof(void*), 7 + i);
    EXPECT_EQ(f->invkind, slots[i].kind) << i;
    EXPECT_EQ(f->memid, slots[i].id) << i;
    BSTR name = nullptr;
    vtable->GetDocumentation(f->memid, &name, nullptr, nullptr, nullptr);
    EXPECT_STREQ(name, slots[i].name);
    SysFreeString(name);
    vtable->ReleaseFuncDesc(f);
  }
  // RequestTimeout's get and put are slots 24 and 25, DISPID 14.
  for (UINT i : {17u, 18u}) {
    FUNCDESC* f = nullptr;
    ASSERT_EQ(vtable->GetFuncDesc(i, &f), S_OK);
    EXPECT_EQ(f->oVft / sizeof(void*), 7 + i);
    EXPECT_EQ(f->memid, 14);
    EXPECT_EQ(f->invkind, i == 17 ? INVOKE_PROPERTYGET : INVOKE_PROPERTYPUT);
    vtable->ReleaseFuncDesc(f);
  }
  // SendBarHistoryRequest (slot 16): names and types of its parameters.
  FUNCDESC* f = nullptr;
  // Index 9 follows the 8 property accessors and SendLoginRequest at index 8; adding the 7
  // inherited slots gives 16.
  ASSERT_EQ(vtable->GetFuncDesc(9, &f), S_OK);
  BSTR names[8] = {};
  UINT count = 0;
  // GetNames puts the function's own name first and its parameters after it, so 7 parameters need
  // 8 entries. It writes no more than the size passed in, so a count of 8 alone would not reveal
  // an extra parameter; the cParams check below does.
  ASSERT_EQ(vtable->GetNames(f->memid, names, 8, &count), S_OK);
  const wchar_t* expected[] = {L"SendBarHistoryRequest", L"symbol",    L"intervalType",
                               L"intradayMinutes",       L"beginDate", L"endDate",
                               L"includeExtendedHours",  L"pRetValue"};
  ASSERT_EQ(count, 8u);
  for (UINT i = 0; i < count; ++i) {
    EXPECT_STREQ(names[i], expected[i]);
    SysFreeString(names[i]);
  }
  // The six inputs in declaration order. The seventh parameter is the return value and is checked
  // separately, since its type is nested: a pointer whose target is VT_I4.
  const VARTYPE types[] = {VT_BSTR, VT_I2, VT_I2, VT_DATE, VT_DATE, VT_BOOL};
  ASSERT_EQ(f->cParams, 7);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(f->lprgelemdescParam[i].tdesc.vt, types[i]) << i;
  EXPECT_EQ(f->lprgelemdescParam[6].tdesc.vt, VT_PTR);
  EXPECT_EQ(f->lprgelemdescParam[6].tdesc.lptdesc->vt, VT_I4);
  EXPECT_TRUE(f->lprgelemdescParam[6].paramdesc.wParamFlags & PARAMFLAG_FRETVAL);
  vtable->ReleaseFuncDesc(f);
  vtable->Release();
}

TEST_F(TypeLibrary, ThirtyEnumerationsWithTheirConstants) {
  // Constants are keyed by name and not by value, because several names in one enumeration may
  // share a value, as the three exchanges with 67 do. The map sorts its keys, so order separately
  // records the sequence in the library.
  std::map<std::wstring, std::map<std::wstring, LONG>> enums;
  std::vector<std::wstring> order;
  const UINT n = lib_->GetTypeInfoCount();
  for (UINT i = 0; i < n; ++i) {
    ITypeInfo* info = nullptr;
    ASSERT_EQ(lib_->GetTypeInfo(i, &info), S_OK);
    TYPEATTR* attr = nullptr;
    info->GetTypeAttr(&attr);
    std::wstring name;
    // The readable name belongs to the alias, while the constants belong to the enumeration it
    // refers to. Only aliases of user-defined types carry an hreftype to follow.
    if (attr->typekind == TKIND_ALIAS && attr->tdescAlias.vt == VT_USERDEFINED) {
      BSTR b = nullptr;
      lib_->GetDocumentation(static_cast<INT>(i), &b, nullptr, nullptr, nullptr);
      // The text is copied using the BSTR's stored length before the string is freed.
      name.assign(b, SysStringLen(b));
      SysFreeString(b);
      ITypeInfo* target = nullptr;
      ASSERT_EQ(info->GetRefTypeInfo(attr->tdescAlias.hreftype, &target), S_OK);
      TYPEATTR* targetAttr = nullptr;
      target->GetTypeAttr(&targetAttr);
      // An alias may also refer to a user-defined type that is not an enumeration; such an alias
      // is passed over and not counted.
      if (targetAttr->typekind == TKIND_ENUM) {
        order.push_back(name);
        for (UINT v = 0; v < targetAttr->cVars; ++v) {
          VARDESC* var = nullptr;
          target->GetVarDesc(v, &var);
          BSTR constant = nullptr;
          target->GetDocumentation(var->memid, &constant, nullptr, nullptr, nullptr);
          // V_I4 on the next line reads the variant as a 32-bit integer, which is meaningful only
          // if this type matches.
          EXPECT_EQ(V_VT(var->lpvarValue), VT_I4);
          enums[name][std::wstring(constant, SysStringLen(constant))] = V_I4(var->lpvarValue);
          SysFreeString(constant);
          target->ReleaseVarDesc(var);
        }
      }
      target->ReleaseTypeAttr(targetAttr);
      target->Release();
    }
    info->ReleaseTypeAttr(attr);
    info->Release();
  }
  // This has to be fatal, since front() and back() are undefined on an empty vector.
  ASSERT_EQ(order.size(), 30u);
  EXPECT_EQ(order.front(), L"QVSessionStatusEnum");
  EXPECT_EQ(order.back(), L"QVExchangeSessionEnum");
  // Sizes are checked before any constant is looked up, because operator[] inserts a missing name
  // with the value 0 and would change the count. A missing constant then fails too, as the values
  // expected below are nonzero.
  EXPECT_EQ(enums[L"QVExchangeEnum"].size(), 43u);
  EXPECT_EQ(enums[L"QVExchangeEnum"][L"QVExchangeEquityNSE"], 67);
  EXPECT_EQ(enums[L"QVExchangeEnum"][L"QVExchangeOptionCBOE"], 67);
  EXPECT_EQ(enums[L"QVExchangeEnum"][L"QVExchangeFutureCME"], 67);
  EXPECT_EQ(enums[L"QVOptionTradeConditionEnum"][L"QVTradeConditionOptionUnknown"], 255);
  EXPECT_EQ(enums[L"QVOptionTradeConditionEnum"][L"QVTradeConditionOptionXmpt"], 21);
  EXPECT_EQ(enums[L"QVColumnEnum"].size(), 185u);
  EXPECT_EQ(enums[L"QVColumnEnum"][L"QVColumnFutureSpreadDefinitionLegs"], 807);
  EXPECT_EQ(enums[L"QVEntitlementEnum"].size(), 34u);
  // The values 16, 17 and 24 must stay unused in this enumeration.
  for (const auto& e : enums[L"QVEntitlementEnum"]) {
    EXPECT_NE(e.second, 16);
    EXPECT_NE(e.second, 17);
    EXPECT_NE(e.second, 24);
  }
}

// By index: each enumeration as its alias and then the unnamed enumeration
// it names, in the order of the list below, then Feed, IFeed and IFeedEvents.
TEST_F(TypeLibrary, TypesInTheirLibraryOrder) {
  const wchar_t* const enumerations[] = {L"QVSessionStatusEnum",
                                         L"QVLoginResponseEnum",
                                         L"QVEntitlementEnum",
                                         L"QVDataEnum",
                                         L"QVSymbolStatusEnum",
                                         L"QVSymbolEnum",
                                         L"QVOptionTypeEnum",
                                         L"QVExchangeEnum",
                                         L"QVCountryEnum",
                                         L"QVFieldStatusEnum",
                                         L"QVColumnEnum",
                                         L"QVSnapshotDbResponseEnum",
                                         L"QVStreamRequestEnum",
                                         L"QVStreamResponseEnum",
                                         L"QVBarHistoryEnum",
                                         L"QVBarHistoryResponseEnum",
                                         L"QVTickHistoryRecordEnum",
                                         L"QVTickHistoryResponseEnum",
                                         L"QVBookSnapshotResponseEnum",
                                         L"QVBookEnum",
                                         L"QVBookMarketSideEnum",
                                         L"QVTradeConditionEnum",
                                         L"QVOptionTradeConditionEnum",
                                         L"QVQuoteConditionEnum",
                                         L"QVTradeMessageFlagsEnum",
                                         L"QVGenericListColumnEnum",
                                         L"QVSymbolListEnum",
                                         L"QVGenericListEnum",
                                         L"QVExchangeSessionStateEnum",
                                         L"QVExchangeSessionEnum"};
  // An empty name means that only the kind of the entry is compared.
  struct Entry {
    std::wstring name;
    TYPEKIND kind;
  };
  std::vector<Entry> expected;
  // Each name fills two indexes: the first gives 0 and 1, the thirtieth 58 and 59. Feed, IFeed and
  // IFeedEvents then follow at 60, 61 and 62, for 63 entries in all.
  for (const wchar_t* e : enumerations) {
    expected.push_back({e, TKIND_ALIAS});
    expected.push_back({L"", TKIND_ENUM});  // the generated name is not checked
  }
  expected.push_back({L"Feed", TKIND_COCLASS});
  // A dual interface is listed by its dispatch side, so the kind here is TKIND_DISPATCH and not
  // TKIND_INTERFACE.
  expected.push_back({L"IFeed", TKIND_DISPATCH});
  expected.push_back({L"IFeedEvents", TKIND_DISPATCH});
  ASSERT_EQ(lib_->GetTypeInfoCount(), expected.size());
  for (UINT i = 0; i < expected.size(); ++i) {
    TYPEKIND kind = TKIND_MAX;
    ASSERT_EQ(lib_->GetTypeInfoType(i, &kind), S_OK);
    EXPECT_EQ(kind, expected[i].kind) << i;
    if (expected[i].name.empty()) continue;
    BSTR name = nullptr;
    ASSERT_EQ(lib_->GetDocumentation(static_cast<INT>(i), &name, nullptr, nullptr, nullptr), S_OK);
    EXPECT_EQ(std::wstring(name, SysStringLen(name)), expected[i].name) << i;
    SysFreeString(name);
  }
}

TEST_F(TypeLibrary, CoclassFeedWithItsDefaultAndSourceInterfaces) {
  ITypeInfo* info = nullptr;
  ASSERT_EQ(lib_->GetTypeInfoOfGuid(CLSID_Feed, &info), S_OK);
  TYPEATTR* attr = nullptr;
  info->GetTypeAttr(&attr);
  EXPECT_EQ(attr->typekind, TKIND_COCLASS);
  // Compared for equality and not as a bit test, so any additional flag on the class fails too.
  EXPECT_EQ(attr->wTypeFlags, TYPEFLAG_FCANCREATE);
  // Exactly two interfaces must be present before their flags are read at indexes 0 and 1 below.
  ASSERT_EQ(attr->cImplTypes, 2);
  info->ReleaseTypeAttr(attr);
  INT flags0 = 0;
  INT flags1 = 0;
  info->GetImplTypeFlags(0, &flags0);
  info->GetImplTypeFlags(1, &flags1);
  EXPECT_EQ(flags0, IMPLTYPEFLAG_FDEFAULT);
  // FSOURCE marks an interface that the class calls and its clients implement. FDEFAULT appears on
  // both entries because a class has one default for incoming calls and another for events.
  EXPECT_EQ(flags1, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE);
  BSTR doc = nullptr;
  // MEMBERID_NIL asks for the documentation of the type itself instead of a member; the second
  // output is its help string.
  info->GetDocumentation(MEMBERID_NIL, nullptr, &doc, nullptr, nullptr);
  EXPECT_STREQ(doc, L"Feed Class");
  SysFreeString(doc);
  info->Release();
}

}  // namespace
}  // namespace qvcomtest
