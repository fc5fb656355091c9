#include "DispatchImpl.h"

namespace qvcom {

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
    hr = LoadRegTypeLib(*libid_, major_, minor_, LOCALE_SYSTEM_DEFAULT, &lib);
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
