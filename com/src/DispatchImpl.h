// Dual-interface dispatch through the registered type library: names,
// DISPIDs and invocation come from the library's type information, which is
// loaded on first use and kept once it loaded.
#ifndef QUORVEL_FEED_DISPATCH_IMPL_H
#define QUORVEL_FEED_DISPATCH_IMPL_H

#include <ole2.h>
#include <windows.h>

namespace qvcom {

// The type information of one interface of a registered library.
class TypeInfoHolder {
 public:
  TypeInfoHolder(const GUID* libid, const IID* iid, WORD major, WORD minor);
  ~TypeInfoHolder();
  TypeInfoHolder(const TypeInfoHolder&) = delete;
  TypeInfoHolder& operator=(const TypeInfoHolder&) = delete;

  // A referenced ITypeInfo, or the loading error. A failure is not kept: the
  // library may be registered later in the same process.
  HRESULT Get(ITypeInfo** out);
  // Drops the loaded information (the module is being unloaded).
  void Release();

 private:
  const GUID* libid_;
  const IID* iid_;
  WORD major_;
  WORD minor_;
  ITypeInfo* info_ = nullptr;
  CRITICAL_SECTION lock_;
};

template <class Interface>
class DispatchImpl : public Interface {
 public:
  STDMETHOD(GetTypeInfoCount)(UINT* count) override {
    if (count == nullptr) return E_POINTER;
    *count = 1;
    return S_OK;
  }
  STDMETHOD(GetTypeInfo)(UINT index, LCID, ITypeInfo** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (index != 0) return DISP_E_BADINDEX;
    return Holder().Get(out);
  }
  STDMETHOD(GetIDsOfNames)(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    ITypeInfo* info = nullptr;
    HRESULT hr = Holder().Get(&info);
    if (FAILED(hr)) return hr;
    hr = info->GetIDsOfNames(names, count, ids);
    info->Release();
    return hr;
  }
  STDMETHOD(Invoke)
  (DISPID id, REFIID iid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
   EXCEPINFO* exception, UINT* argError) override {
    if (!IsEqualIID(iid, IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    ITypeInfo* info = nullptr;
    HRESULT hr = Holder().Get(&info);
    if (FAILED(hr)) return hr;
    hr =
        info->Invoke(static_cast<Interface*>(this), id, flags, params, result, exception, argError);
    info->Release();
    return hr;
  }

 protected:
  // The holder of Interface's type information; defined with the class.
  static TypeInfoHolder& Holder();
};

}  // namespace qvcom

#endif  // QUORVEL_FEED_DISPATCH_IMPL_H
