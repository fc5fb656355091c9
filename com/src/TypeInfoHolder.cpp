#include "DispatchImpl.h"

namespace qvcom {

namespace {
// The locale the library is built and registered for; asking for it finds
// the registration on every system, whatever the caller's locale.
constexpr LCID kLibraryLocale = 0x0409;
}  // namespace

TypeInfoHolder::TypeInfoHolder(const GUID* libid, const IID* iid, WORD major, WORD minor)
    : libid_(libid), iid_(iid), major_(major), minor_(minor) {
  InitializeCriticalSection(&lock_);
}

TypeInfoHolder::~TypeInfoHolder() { DeleteCriticalSection(&lock_); }

HRESULT TypeInfoHolder::Get(ITypeInfo** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  EnterCriticalSection(&lock_);
  HRESULT hr = S_OK;
  if (info_ == nullptr) {
    ITypeLib* lib = nullptr;
    hr = LoadRegTypeLib(*libid_, major_, minor_, kLibraryLocale, &lib);
    if (SUCCEEDED(hr)) {
      hr = lib->GetTypeInfoOfGuid(*iid_, &info_);
      lib->Release();
      if (FAILED(hr)) info_ = nullptr;
    }
  }
  if (info_ != nullptr) {
    info_->AddRef();
    *out = info_;
  }
  LeaveCriticalSection(&lock_);
  return hr;
}

void TypeInfoHolder::Release() {
  EnterCriticalSection(&lock_);
  ITypeInfo* info = info_;
  info_ = nullptr;
  LeaveCriticalSection(&lock_);
  if (info != nullptr) info->Release();
}

}  // namespace qvcom
