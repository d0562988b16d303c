// Shared classes of the pack: byte type, base exception, re-entrant locks,
// named items and the lists that hold them, and a memory stream.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace zeq {

using TBytes = std::vector<std::uint8_t>;

// Base of every exception the pack raises.
class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& aMessage) : std::runtime_error(aMessage) {}
  std::string Message() const { return what(); }
};

// Fills "%s" and "%d" placeholders in order, as the pack's fixed messages use them.
std::string Format(const std::string& aPattern, std::initializer_list<std::string> aArgs);
std::string Format(const std::string& aPattern, std::int64_t aValue);

// Re-entrant lock. Usable with std::lock_guard / std::unique_lock.
class TzeqCriticalSection {
 public:
  void Enter() { FMutex.lock(); }
  void Leave() { FMutex.unlock(); }
  bool TryEnter() { return FMutex.try_lock(); }
  void lock() { FMutex.lock(); }
  void unlock() { FMutex.unlock(); }
  bool try_lock() { return FMutex.try_lock(); }

 private:
  std::recursive_mutex FMutex;
};

// An object that carries its own lock.
class TzeqThreadSafe {
 public:
  virtual ~TzeqThreadSafe() = default;
  void EnterCS() { FCS.Enter(); }
  void LeaveCS() { FCS.Leave(); }
  TzeqCriticalSection& CS() { return FCS; }

 protected:
  TzeqCriticalSection FCS;
};

// A named item of a TzeqQueue.
class TzeqQueueItemBase {
 public:
  TzeqQueueItemBase() = default;
  explicit TzeqQueueItemBase(std::string aID) : FID(std::move(aID)) {}
  virtual ~TzeqQueueItemBase() = default;
  TzeqQueueItemBase(const TzeqQueueItemBase&) = delete;
  TzeqQueueItemBase& operator=(const TzeqQueueItemBase&) = delete;

  const std::string& ID() const { return FID; }
  void SetID(const std::string& aValue) { FID = aValue; }

 protected:
  std::string FID;
};

// A list of named items guarded by its own lock. When OwnsObjects is on (the
// default) the list owns its items: removing or clearing frees them, and Add
// takes ownership of the pointer passed. Extract hands an item's ownership
// back to the caller without freeing it. Lookups by ID are exact and
// case-sensitive and return nullptr when nothing matches.
template <class T = TzeqQueueItemBase>
class TzeqQueue : public TzeqThreadSafe {
 public:
  explicit TzeqQueue(bool aOwnsObjects = true) : FOwnsObjects(aOwnsObjects) {}
  ~TzeqQueue() override { Clear(); }
  TzeqQueue(const TzeqQueue&) = delete;
  TzeqQueue& operator=(const TzeqQueue&) = delete;

  bool OwnsObjects() const { return FOwnsObjects; }
  void SetOwnsObjects(bool aValue) { FOwnsObjects = aValue; }

  // Ownership hand-over: with OwnsObjects on, the list frees aItem.
  T* Add(T* aItem) {
    std::lock_guard<TzeqCriticalSection> lock(FCS);
    FItems.push_back(aItem);
    return aItem;
  }
  T* Add(std::unique_ptr<T> aItem) { return Add(aItem.release()); }

  int Count() {
    std::lock_guard<TzeqCriticalSection> lock(FCS);
    return static_cast<int>(FItems.size());
  }
  bool Empty() { return Count() == 0; }
  T* Items(int aIndex) {
    std::lock_guard<TzeqCriticalSection> lock(FCS);
    return aIndex >= 0 && aIndex < static_cast<int>(FItems.size()) ? FItems[static_cast<size_t>(aIndex)]
                                                                   : nullptr;
  }
  int IndexOf(const std::string& aID) {
    std::lock_guard<TzeqCriticalSection> lock(FCS);
    for (size_t i = 0; i < FItems.size(); ++i)
      if (FItems[i]->ID() == aID) return static_cast<int>(i);
    return -1;
  }
  int IndexOfItem(const T* aItem) {
    std::lock_guard<TzeqCriticalSection> lock(FCS);
    auto it = std::find(FItems.begin(), FItems.end(), aItem);
    return it == FItems.end() ? -1 : static_cast<int>(it - FItems.begin());
  }
  T* Find(const std::string& aID) {
    std::lock_guard<TzeqCriticalSection> lock(FCS);
    for (T* item : FItems)
      if (item->ID() == aID) return item;
    return nullptr;
  }
  // First item for which aPred is true, or nullptr.
  T* FindIf(const std::function<bool(T*)>& aPred) {
    std::lock_guard<TzeqCriticalSection> lock(FCS);
    for (T* item : FItems)
      if (aPred(item)) return item;
    return nullptr;
  }
  // Calls aFunc for each item under the list's lock.
  void ForEach(const std::function<void(T*)>& aFunc) {
    std::lock_guard<TzeqCriticalSection> lock(FCS);
    for (T* item : FItems) aFunc(item);
  }
  // Removes (and frees, when owning) the first item with that ID.
  bool Remove(const std::string& aID) {
    std::unique_ptr<T> gone = Extract(aID);
    if (!gone) return false;
    if (!FOwnsObjects) (void)gone.release();
    return true;
  }
  bool RemoveItem(T* aItem) {
    std::unique_ptr<T> gone = ExtractItem(aItem);
    if (!gone) return false;
    if (!FOwnsObjects) (void)gone.release();
    return true;
  }
  void Delete(int aIndex) {
    std::unique_ptr<T> gone = ExtractAt(aIndex);
    if (gone && !FOwnsObjects) (void)gone.release();
  }
  // Takes the item out of the list and gives its ownership to the caller.
  std::unique_ptr<T> Extract(const std::string& aID) {
    std::lock_guard<TzeqCriticalSection> lock(FCS);
    return TakeAt(std::find_if(FItems.begin(), FItems.end(), [&](T* aItem) { return aItem->ID() == aID; }));
  }
  std::unique_ptr<T> ExtractItem(T* aItem) {
    std::lock_guard<TzeqCriticalSection> lock(FCS);
    return TakeAt(std::find(FItems.begin(), FItems.end(), aItem));
  }
  std::unique_ptr<T> ExtractAt(int aIndex) {
    std::lock_guard<TzeqCriticalSection> lock(FCS);
    if (aIndex < 0 || aIndex >= static_cast<int>(FItems.size())) return nullptr;
    return TakeAt(FItems.begin() + aIndex);
  }
  std::unique_ptr<T> ExtractFirst() { return ExtractAt(0); }
  void Clear() {
    std::deque<T*> items;
    {
      std::lock_guard<TzeqCriticalSection> lock(FCS);
      items.swap(FItems);
    }
    if (FOwnsObjects)
      for (T* item : items) std::unique_ptr<T> owned(item);
  }

 protected:
  // Under the lock: takes the item at aAt (none at the end) out of the list.
  std::unique_ptr<T> TakeAt(typename std::deque<T*>::iterator aAt) {
    if (aAt == FItems.end()) return nullptr;
    T* item = *aAt;
    // The ends (a queue's usual case) without the general erase.
    if (aAt == FItems.begin())
      FItems.pop_front();
    else if (aAt + 1 == FItems.end())
      FItems.pop_back();
    else
      FItems.erase(aAt);
    return std::unique_ptr<T>(item);
  }
  // A deque: queues are drained from the front while producers append.
  std::deque<T*> FItems;
  bool FOwnsObjects;
};

// Bytes plus a position.
class TzeqMemoryStream {
 public:
  TzeqMemoryStream() = default;
  explicit TzeqMemoryStream(TBytes aBytes) : FBytes(std::move(aBytes)) {}

  std::int64_t Size() const { return static_cast<std::int64_t>(FBytes.size()); }
  void SetSize(std::int64_t aValue);
  std::int64_t Position() const { return FPosition; }
  void SetPosition(std::int64_t aValue) { FPosition = std::clamp<std::int64_t>(aValue, 0, Size()); }
  std::int64_t Seek(std::int64_t aOffset) {
    SetPosition(aOffset);
    return FPosition;
  }
  // Writes at the position, growing the stream as needed.
  void Write(const void* aData, std::size_t aCount);
  void Write(const TBytes& aBytes) { Write(aBytes.data(), aBytes.size()); }
  // Reads up to aCount bytes from the position; returns how many were read.
  std::size_t Read(void* aData, std::size_t aCount);
  TBytes ReadBytes(std::size_t aCount);
  const TBytes& Bytes() const { return FBytes; }
  void Clear() {
    FBytes.clear();
    FPosition = 0;
  }

 private:
  TBytes FBytes;
  std::int64_t FPosition = 0;
};

}  // namespace zeq
