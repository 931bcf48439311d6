// sp<T>: a strong reference to a RefBase object. A null sp is valid.
#pragma once

#include <cstddef>
#include <utility>

namespace ipc {

// Each non-null sp holds exactly one strong reference on its object, taken through incStrong and
// given back through decStrong; a null sp holds none.
template <typename T>
class sp {
  public:
    sp() = default;
    sp(std::nullptr_t) {}
    sp(T* object) : ptr_(object) {
        if (ptr_) ptr_->incStrong();
    }
    // Delegates to the raw-pointer constructor, so the copy takes a reference of its own rather
    // than sharing the source's.
    sp(const sp& other) : sp(other.ptr_) {}
    // Takes over the source's reference without touching the count and leaves the source null, so
    // only one of the two gives it back.
    sp(sp&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    template <typename U>
    sp(const sp<U>& other) : sp(other.get()) {}
    ~sp() { reset(); }

    // Copy and swap: assigning to itself takes a reference, then drops one.
    sp& operator=(const sp& other) {  // NOLINT(bugprone-unhandled-self-assignment)
        sp copy(other);
        swap(copy);
        return *this;
    }
    // After the swap, moved holds what this sp held before and drops that reference when it goes
    // out of scope at return.
    sp& operator=(sp&& other) noexcept {
        sp moved(std::move(other));
        swap(moved);
        return *this;
    }
    sp& operator=(std::nullptr_t) {
        reset();
        return *this;
    }

    template <typename... Args>
    static sp make(Args&&... args) {
        return sp(new T(std::forward<Args>(args)...));
    }

    void reset() {
        // The pointer is cleared before decStrong runs, so this sp is already null whatever that
        // call does.
        if (T* old = std::exchange(ptr_, nullptr)) old->decStrong();
    }
    void swap(sp& other) noexcept { std::swap(ptr_, other.ptr_); }

    T* get() const { return ptr_; }
    T* operator->() const { return ptr_; }
    T& operator*() const { return *ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }

    // Compares which object is held, not the objects' contents.
    friend bool operator==(const sp& a, const sp& b) { return a.ptr_ == b.ptr_; }
    friend bool operator==(const sp& a, std::nullptr_t) { return a.ptr_ == nullptr; }

  private:
    T* ptr_ = nullptr;
};

}  // namespace ipc
