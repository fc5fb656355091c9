#include "core/SessionKeys.h"

#include <qvbuild/BuildSecrets.h>

#include <algorithm>
#include <cstring>

#include "core/Session.h"

namespace qvlib {

namespace {

void StoreKey(SessionKey& target, const uint8_t* key, size_t size) {
  target = SessionKey();
  size = std::min(size, target.bytes.size());
  if (size > 0) std::memcpy(target.bytes.data(), key, size);
  target.size = static_cast<uint8_t>(size);
}

SessionKey InitialKey() {
  uint8_t initial[16];
  qvbuild::InitialKey(initial);
  SessionKey key;
  StoreKey(key, initial, sizeof initial);
  std::memset(initial, 0, sizeof initial);
  return key;
}

}  // namespace

SessionKey SessionKeys::Key() const {
  AnnotatedLockGuard<AnnotatedMutex> lock(mutex_);
  return key_;
}

SessionKey SessionKeys::Pending() const {
  AnnotatedLockGuard<AnnotatedMutex> lock(mutex_);
  return pending_;
}

void SessionKeys::SetPending(const uint8_t* key, size_t size) {
  AnnotatedLockGuard<AnnotatedMutex> lock(mutex_);
  StoreKey(pending_, key, size);
}

void SessionKeys::Set(const uint8_t* key, size_t size) {
  SessionKey stored;
  StoreKey(stored, key, size);
  const bool own = SessionAccess::IsOwnKey(stored);
  AnnotatedLockGuard<AnnotatedMutex> lock(mutex_);
  key_ = stored;
  usable_ = own;
}

void SessionKeys::Reset() {
  const SessionKey initial = InitialKey();
  AnnotatedLockGuard<AnnotatedMutex> lock(mutex_);
  key_ = initial;
  pending_ = SessionKey();
  countingLogin_ = 0;
  usable_ = false;
}

void SessionKeys::BeginLogin(uint64_t loginId, const uint8_t* offered, size_t size) {
  const SessionKey initial = InitialKey();
  AnnotatedLockGuard<AnnotatedMutex> lock(mutex_);
  key_ = initial;
  StoreKey(pending_, offered, size);
  countingLogin_ = loginId;
  usable_ = false;
}

SessionKey SessionKeys::ForLogin(uint64_t loginId) {
  const SessionKey initial = InitialKey();
  AnnotatedLockGuard<AnnotatedMutex> lock(mutex_);
  if (countingLogin_ != loginId) {
    countingLogin_ = loginId;
    key_ = initial;
    usable_ = false;
  }
  return initial;
}

bool SessionKeys::Install(uint64_t loginId, const uint8_t* key, size_t size) {
  AnnotatedLockGuard<AnnotatedMutex> lock(mutex_);
  if (loginId == 0 || loginId != countingLogin_) return false;
  StoreKey(key_, key, size);
  usable_ = SessionAccess::IsOwnKey(key_);
  return true;
}

void SessionKeys::NewConnection() {
  AnnotatedLockGuard<AnnotatedMutex> lock(mutex_);
  usable_ = false;
}

bool SessionKeys::ForRequest(SessionKey& out) const {
  AnnotatedLockGuard<AnnotatedMutex> lock(mutex_);
  if (!usable_) return false;
  out = key_;
  return true;
}

bool SessionKeys::Usable() const {
  AnnotatedLockGuard<AnnotatedMutex> lock(mutex_);
  return usable_;
}

}  // namespace qvlib
