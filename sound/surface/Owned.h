#pragma once

namespace sound {

// The one owner of a SoundDevice or SoundBuffer reference: it calls Release exactly once, when it
// is reset, assigned over or destroyed, so that no early return or exception leaks the object or
// releases it twice. Move-only.
//
// Reset clears the handle before it calls Release, so a released object is never reachable through
// it, not even from a release observer. Where the order of releases matters (every buffer before
// its device), the owner resets its handles in that order; destruction alone follows member order.
//
// It reads as the raw pointer (as a COM smart pointer does), so that code which only uses the
// object, or compares its address, takes the handle where a pointer is wanted. Ownership moves
// only through construction from a pointer, Put, Take and the moves.
template <typename T>
class Owned {
 public:
  Owned() = default;
  // Takes over a reference the caller holds.
  explicit Owned(T* adopted) noexcept : object_(adopted) {}
  ~Owned() { Reset(); }

  Owned(Owned&& other) noexcept : object_(other.Take()) {}
  Owned& operator=(Owned&& other) noexcept {
    if (this != &other) Reset(other.Take());
    return *this;
  }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;

  T* Get() const noexcept { return object_; }
  T* operator->() const noexcept { return object_; }
  T& operator*() const noexcept { return *object_; }
  operator T*() const noexcept { return object_; }  // NOLINT(google-explicit-constructor)

  // Releases what is held (if anything), then holds `adopted`.
  void Reset(T* adopted = nullptr) noexcept {
    T* old = object_;
    object_ = adopted;
    if (old != nullptr) old->Release();
  }
  // Gives the reference away: the caller releases it now.
  [[nodiscard]] T* Take() noexcept {
    T* taken = object_;
    object_ = nullptr;
    return taken;
  }
  // For a function that hands a new reference out through a T** (CreateSoundBuffer,
  // DirectSoundCreate): releases what is held and gives the empty slot to fill.
  T** Put() noexcept {
    Reset();
    return &object_;
  }

 private:
  T* object_ = nullptr;
};

}  // namespace sound
