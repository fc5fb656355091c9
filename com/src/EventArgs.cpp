#include "CProxyIFeedEvents.h"

namespace qvcom {

HRESULT MakeEventVariant(const EventArg& arg, VARIANT* out) {
  switch (arg.type) {
    case VT_I2:
      V_VT(out) = VT_I2;
      V_I2(out) = arg.i2;
      return S_OK;
    case VT_I4:
      V_VT(out) = VT_I4;
      V_I4(out) = arg.i4;
      return S_OK;
    case VT_UI1:
      V_VT(out) = VT_UI1;
      V_UI1(out) = arg.ui1;
      return S_OK;
    case VT_R8:
      V_VT(out) = VT_R8;
      V_R8(out) = arg.r8;
      return S_OK;
    case VT_BSTR:
      // A copy of the whole length: a text is never cut at a zero character.
      V_VT(out) = VT_BSTR;
      V_BSTR(out) = nullptr;
      if (arg.bstr != nullptr) {
        V_BSTR(out) = SysAllocStringLen(arg.bstr, SysStringLen(arg.bstr));
        if (V_BSTR(out) == nullptr) return E_OUTOFMEMORY;
      }
      return S_OK;
    case VT_VARIANT:
      // A deep copy, so that a sink that changes its array changes only its own.
      return arg.variant != nullptr ? VariantCopy(out, const_cast<VARIANT*>(arg.variant)) : S_OK;
    default:
      return E_INVALIDARG;
  }
}

}  // namespace qvcom
