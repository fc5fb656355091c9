// Connection points of the automation server: the growable sink array that
// reuses the slots of removed sinks, the connection point itself (a base of
// the object, sharing its count and lock), the container and the two
// enumerators.
#ifndef QUORVEL_FEED_CONNECTION_POINT_H
#define QUORVEL_FEED_CONNECTION_POINT_H

#include <ocidl.h>
#include <ole2.h>
#include <olectl.h>
#include <windows.h>

#include <atomic>
#include <new>
#include <vector>

namespace qvcom {

// Sinks by position; the cookie of a sink is its position plus one. A
// removed sink leaves an empty slot that the next Add takes.
class DynamicUnkArray {
 public:
  DWORD Add(IUnknown* sink) {
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i] == nullptr) {
        slots_[i] = sink;
        return static_cast<DWORD>(i + 1);
      }
    }
    slots_.push_back(sink);
    return static_cast<DWORD>(slots_.size());
  }
  // The sink removed, or null when the cookie names no sink.
  IUnknown* Remove(DWORD cookie) {
    if (cookie == 0 || cookie > slots_.size()) return nullptr;
    IUnknown* sink = slots_[cookie - 1];
    slots_[cookie - 1] = nullptr;
    return sink;
  }
  size_t GetSize() const { return slots_.size(); }
  IUnknown* GetAt(size_t position) const {
    return position < slots_.size() ? slots_[position] : nullptr;
  }

 private:
  std::vector<IUnknown*> slots_;
};

// A snapshot enumerator over copies of Item; it keeps its source object
// alive while it exists.
template <class EnumInterface, const IID* EnumIid, class Item>
class SnapshotEnumerator final : public EnumInterface {
 public:
  SnapshotEnumerator(IUnknown* owner, std::vector<Item> items)
      : owner_(owner), items_(std::move(items)) {
    owner_->AddRef();
    for (Item& item : items_) AddRefItem(item);
  }
  ~SnapshotEnumerator() {
    for (Item& item : items_) ReleaseItem(item);
    owner_->Release();
  }
  SnapshotEnumerator(const SnapshotEnumerator&) = delete;
  SnapshotEnumerator& operator=(const SnapshotEnumerator&) = delete;

  STDMETHOD(QueryInterface)(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, *EnumIid)) {
      *out = static_cast<EnumInterface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHOD_(ULONG, AddRef)() override { return static_cast<ULONG>(++refs_); }
  STDMETHOD_(ULONG, Release)() override {
    const ULONG r = static_cast<ULONG>(--refs_);
    if (r == 0) delete this;
    return r;
  }
  STDMETHOD(Next)(ULONG count, Item* out, ULONG* fetched) override {
    if (out == nullptr || (count > 1 && fetched == nullptr)) return E_POINTER;
    ULONG n = 0;
    while (n < count && position_ < items_.size()) {
      out[n] = items_[position_++];
      AddRefItem(out[n]);
      ++n;
    }
    if (fetched != nullptr) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  STDMETHOD(Skip)(ULONG count) override {
    const size_t left = items_.size() - position_;
    if (count > left) {
      position_ = items_.size();
      return S_FALSE;
    }
    position_ += count;
    return S_OK;
  }
  STDMETHOD(Reset)() override {
    position_ = 0;
    return S_OK;
  }
  STDMETHOD(Clone)(EnumInterface** out) override {
    if (out == nullptr) return E_POINTER;
    auto* copy = new (std::nothrow) SnapshotEnumerator(owner_, items_);
    if (copy == nullptr) return E_OUTOFMEMORY;
    copy->position_ = position_;
    copy->AddRef();
    *out = copy;
    return S_OK;
  }

 private:
  static void AddRefItem(CONNECTDATA& d) { d.pUnk->AddRef(); }
  static void ReleaseItem(CONNECTDATA& d) { d.pUnk->Release(); }
  static void AddRefItem(IConnectionPoint*& p) { p->AddRef(); }
  static void ReleaseItem(IConnectionPoint*& p) { p->Release(); }

  std::atomic<long> refs_{0};
  IUnknown* owner_;
  std::vector<Item> items_;
  size_t position_ = 0;
};

using ConnectionsEnumerator =
    SnapshotEnumerator<IEnumConnections, &IID_IEnumConnections, CONNECTDATA>;
using ConnectionPointsEnumerator =
    SnapshotEnumerator<IEnumConnectionPoints, &IID_IEnumConnectionPoints, IConnectionPoint*>;

// Laid out as IConnectionPoint, but with a QueryInterface of its own name:
// the object's QueryInterface must not override it, since the connection
// point answers only for itself.
class ConnectionPointBase {
 public:
  virtual HRESULT STDMETHODCALLTYPE LocCPQueryInterface(REFIID iid, void** out) = 0;
  virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
  virtual ULONG STDMETHODCALLTYPE Release() = 0;
  virtual HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* iid) = 0;
  virtual HRESULT STDMETHODCALLTYPE
  GetConnectionPointContainer(IConnectionPointContainer** out) = 0;
  virtual HRESULT STDMETHODCALLTYPE Advise(IUnknown* sink, DWORD* cookie) = 0;
  virtual HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) = 0;
  virtual HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections** out) = 0;

 protected:
  ~ConnectionPointBase() = default;
};

// The connection point of the event interface *EventIid on object T (which
// derives from it and gives Lock, Unlock and QueryInterface).
template <class T, const IID* EventIid>
class ConnectionPointImpl : public ConnectionPointBase {
 public:
  IConnectionPoint* AsConnectionPoint() {
    return reinterpret_cast<IConnectionPoint*>(static_cast<ConnectionPointBase*>(this));
  }

  HRESULT STDMETHODCALLTYPE LocCPQueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(iid, IID_IConnectionPoint) || IsEqualIID(iid, IID_IUnknown)) {
      *out = AsConnectionPoint();
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* iid) override {
    if (iid == nullptr) return E_POINTER;
    *iid = *EventIid;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer** out) override {
    if (out == nullptr) return E_POINTER;
    return static_cast<T*>(this)->ControllingQueryInterface(IID_IConnectionPointContainer,
                                                            reinterpret_cast<void**>(out));
  }
  // A sink answers for the event interface, or at least for IDispatch: the
  // events reach it through IDispatch::Invoke either way.
  HRESULT STDMETHODCALLTYPE Advise(IUnknown* sink, DWORD* cookie) override {
    if (cookie != nullptr) *cookie = 0;
    if (sink == nullptr || cookie == nullptr) return E_POINTER;
    IUnknown* held = nullptr;
    if (FAILED(sink->QueryInterface(*EventIid, reinterpret_cast<void**>(&held))) &&
        FAILED(sink->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&held)))) {
      return CONNECT_E_CANNOTCONNECT;
    }
    T* object = static_cast<T*>(this);
    object->Lock();
    try {
      *cookie = sinks_.Add(held);
    } catch (const std::bad_alloc&) {
      object->Unlock();
      held->Release();
      return E_OUTOFMEMORY;
    }
    object->Unlock();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Unadvise(DWORD cookie) override {
    T* object = static_cast<T*>(this);
    object->Lock();
    IUnknown* sink = sinks_.Remove(cookie);
    object->Unlock();
    if (sink == nullptr) return CONNECT_E_NOCONNECTION;
    sink->Release();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    T* object = static_cast<T*>(this);
    ConnectionsEnumerator* e = nullptr;
    object->Lock();
    try {
      std::vector<CONNECTDATA> items;
      for (size_t i = 0; i < sinks_.GetSize(); ++i) {
        if (IUnknown* sink = sinks_.GetAt(i)) items.push_back({sink, static_cast<DWORD>(i + 1)});
      }
      e = new ConnectionsEnumerator(AsConnectionPoint(), std::move(items));
    } catch (const std::bad_alloc&) {
      e = nullptr;
    }
    object->Unlock();
    if (e == nullptr) return E_OUTOFMEMORY;
    e->AddRef();
    *out = e;
    return S_OK;
  }

 protected:
  ~ConnectionPointImpl() {
    for (size_t i = 0; i < sinks_.GetSize(); ++i) {
      if (IUnknown* sink = sinks_.GetAt(i)) sink->Release();
    }
  }

  // Under the object's lock.
  DynamicUnkArray sinks_;
};

// The container of T's one connection point, which T gives as
// ConnectionPointFor(iid) (null for any other interface).
template <class T>
class ConnectionPointContainerImpl : public IConnectionPointContainer {
 public:
  STDMETHOD(EnumConnectionPoints)(IEnumConnectionPoints** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    T* object = static_cast<T*>(this);
    std::vector<IConnectionPoint*> points{object->DefaultConnectionPoint()};
    auto* e = new (std::nothrow) ConnectionPointsEnumerator(
        static_cast<IConnectionPointContainer*>(this), std::move(points));
    if (e == nullptr) return E_OUTOFMEMORY;
    e->AddRef();
    *out = e;
    return S_OK;
  }
  STDMETHOD(FindConnectionPoint)(REFIID iid, IConnectionPoint** out) override {
    if (out == nullptr) return E_POINTER;
    *out = static_cast<T*>(this)->ConnectionPointFor(iid);
    if (*out == nullptr) return CONNECT_E_NOCONNECTION;
    (*out)->AddRef();
    return S_OK;
  }
};

}  // namespace qvcom

#endif  // QUORVEL_FEED_CONNECTION_POINT_H
