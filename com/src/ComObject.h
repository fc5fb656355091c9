// The COM object machinery of the automation server: the object root
// (reference count, lock, final construct and release), the interface map,
// and the outer classes that give an object its IUnknown, alone or
// aggregated. Small on purpose: the server has one creatable class.
#ifndef QUORVEL_FEED_COM_OBJECT_H
#define QUORVEL_FEED_COM_OBJECT_H

#include <ole2.h>
#include <windows.h>

#include <atomic>
#include <cstddef>
#include <new>

namespace qvcom {

// The module's lock count: one per live object, one per LockServer(TRUE).
void ModuleLock();
void ModuleUnlock();
long ModuleLockCount();

// One interface the object answers for, at its offset inside the object.
// The first entry is the object's identity (what IUnknown answers).
struct ComMapEntry {
  const IID* iid;
  std::ptrdiff_t offset;
};

template <class Class, class Interface>
std::ptrdiff_t InterfaceOffset() {
  // Any suitably aligned non-null address gives the base's offset.
  alignas(Class) static char probe[sizeof(Class)];
  Class* object = reinterpret_cast<Class*>(probe);
  return reinterpret_cast<char*>(static_cast<Interface*>(object)) - reinterpret_cast<char*>(object);
}

// Multi-threaded object root: the count is atomic and the lock a critical
// section, since events are fired on the client library's threads while
// clients advise and unadvise on theirs.
class ObjectRoot {
 public:
  ObjectRoot() { InitializeCriticalSection(&lock_); }
  ~ObjectRoot() { DeleteCriticalSection(&lock_); }
  ObjectRoot(const ObjectRoot&) = delete;
  ObjectRoot& operator=(const ObjectRoot&) = delete;

  void Lock() { EnterCriticalSection(&lock_); }
  void Unlock() { LeaveCriticalSection(&lock_); }
  HRESULT FinalConstruct() { return S_OK; }
  void FinalRelease() {}

  ULONG InternalAddRef() { return static_cast<ULONG>(++refs_); }
  ULONG InternalRelease() { return static_cast<ULONG>(--refs_); }
  void SetOuterUnknown(IUnknown* outer) { outer_ = outer; }
  IUnknown* OuterUnknown() const { return outer_; }

  static HRESULT InternalQueryInterface(void* object, const ComMapEntry* map, REFIID iid,
                                        void** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    for (const ComMapEntry* e = map; e->iid != nullptr; ++e) {
      if (IsEqualIID(iid, *e->iid) || (e == map && IsEqualIID(iid, IID_IUnknown))) {
        IUnknown* p = reinterpret_cast<IUnknown*>(static_cast<char*>(object) + e->offset);
        p->AddRef();
        *out = p;
        return S_OK;
      }
    }
    return E_NOINTERFACE;
  }

 private:
  std::atomic<long> refs_{0};
  IUnknown* outer_ = nullptr;
  CRITICAL_SECTION lock_;
};

// Hands an object's deletion to a thread of its own when the calling thread
// is inside a delivery of the client library: the teardown stops and joins
// session threads, and waits for the handler running on this very thread.
// False when the caller deletes the object itself.
bool DeferDestruction(void (*destroy)(void*), void* object);

template <class P>
void DestroyObject(P* object) {
  if (!DeferDestruction([](void* p) { delete static_cast<P*>(p); }, object)) delete object;
}

// An object created on its own: the IUnknown of all its interfaces.
template <class T>
class ComObject final : public T {
 public:
  ComObject() { ModuleLock(); }
  ~ComObject() override {
    T::FinalRelease();
    ModuleUnlock();
  }
  STDMETHOD_(ULONG, AddRef)() override { return this->InternalAddRef(); }
  STDMETHOD_(ULONG, Release)() override {
    const ULONG r = this->InternalRelease();
    if (r == 0) DestroyObject(this);
    return r;
  }
  STDMETHOD(QueryInterface)(REFIID iid, void** out) override {
    return this->InternalQueryInterfaceOf(iid, out);
  }
};

// The object inside an aggregate: its interfaces delegate IUnknown to the
// outer object.
template <class T>
class ComContainedObject final : public T {
 public:
  explicit ComContainedObject(IUnknown* outer) { this->SetOuterUnknown(outer); }
  STDMETHOD_(ULONG, AddRef)() override { return this->OuterUnknown()->AddRef(); }
  STDMETHOD_(ULONG, Release)() override { return this->OuterUnknown()->Release(); }
  STDMETHOD(QueryInterface)(REFIID iid, void** out) override {
    return this->OuterUnknown()->QueryInterface(iid, out);
  }
};

// The inner, non-delegating IUnknown that the outer object holds.
template <class T>
class ComAggObject final : public IUnknown {
 public:
  explicit ComAggObject(IUnknown* outer) : contained_(outer) { ModuleLock(); }
  ~ComAggObject() {
    contained_.FinalRelease();
    ModuleUnlock();
  }
  ComAggObject(const ComAggObject&) = delete;
  ComAggObject& operator=(const ComAggObject&) = delete;

  HRESULT FinalConstruct() { return contained_.FinalConstruct(); }
  STDMETHOD_(ULONG, AddRef)() override { return static_cast<ULONG>(++refs_); }
  STDMETHOD_(ULONG, Release)() override {
    const ULONG r = static_cast<ULONG>(--refs_);
    if (r == 0) DestroyObject(this);
    return r;
  }
  STDMETHOD(QueryInterface)(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown)) {
      *out = static_cast<IUnknown*>(this);
      AddRef();
      return S_OK;
    }
    return contained_.InternalQueryInterfaceOf(iid, out);
  }

 private:
  std::atomic<long> refs_{0};
  ComContainedObject<T> contained_;
};

// Creates T alone or aggregated and answers for iid. The count is held at 1
// while FinalConstruct runs, so that a reference taken and dropped there
// does not free the object under it.
template <class T>
HRESULT CreateComInstance(IUnknown* outer, REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (outer != nullptr) {
    // An aggregate's inner object is reached only through its own IUnknown.
    if (!IsEqualIID(iid, IID_IUnknown)) return CLASS_E_NOAGGREGATION;
    auto* object = new (std::nothrow) ComAggObject<T>(outer);
    if (object == nullptr) return E_OUTOFMEMORY;
    object->AddRef();
    HRESULT hr = object->FinalConstruct();
    if (SUCCEEDED(hr)) hr = object->QueryInterface(iid, out);
    object->Release();
    return hr;
  }
  auto* object = new (std::nothrow) ComObject<T>();
  if (object == nullptr) return E_OUTOFMEMORY;
  object->InternalAddRef();
  HRESULT hr = object->FinalConstruct();
  if (SUCCEEDED(hr)) hr = object->QueryInterface(iid, out);
  object->Release();
  return hr;
}

}  // namespace qvcom

#endif  // QUORVEL_FEED_COM_OBJECT_H
