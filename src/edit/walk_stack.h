// The stack of a tree walk in deep copy and merge patch. Built trees have no
// depth limit, so the frames cannot live on the native stack: the first few
// sit inline, the rest in a block taken through the document's hooks and
// given back when the walk ends.
#ifndef TOVREL_EDIT_WALK_STACK_H
#define TOVREL_EDIT_WALK_STACK_H

#include <string.h>

#include <type_traits>

#include "tovrel.h"

template <typename Frame>
class tovrel_walk_stack {
  static_assert(std::is_trivially_copyable_v<Frame>, "frames move with memcpy and realloc");

 public:
  explicit tovrel_walk_stack(const tovrel_allocator_t *alloc) : alloc_(alloc) {}
  ~tovrel_walk_stack() {
    if (frames_ != inline_frames_) tovrel_free_bytes(alloc_, frames_);
  }
  tovrel_walk_stack(const tovrel_walk_stack &) = delete;
  tovrel_walk_stack &operator=(const tovrel_walk_stack &) = delete;

  bool empty() const { return size_ == 0; }
  Frame &top() { return frames_[size_ - 1]; }
  void pop() { size_--; }

  // Room for one more frame. False when the hooks refuse it; the stack is
  // then as it was. Growing moves the frames: references to them go stale.
  bool reserve_one() { return size_ < capacity_ || grow(); }

  // A new top frame; only after reserve_one() said yes.
  Frame &push() { return frames_[size_++]; }

 private:
  bool grow() {
    const size_t capacity = capacity_ * 2;
    if (capacity > SIZE_MAX / sizeof(Frame)) return false;
    Frame *frames;
    if (frames_ == inline_frames_) {
      frames = static_cast<Frame *>(tovrel_alloc_bytes(alloc_, capacity * sizeof(Frame)));
      if (frames) memcpy(static_cast<void *>(frames), inline_frames_, size_ * sizeof(Frame));
    } else {
      frames = static_cast<Frame *>(
          tovrel_realloc(alloc_, frames_, capacity_ * sizeof(Frame), capacity * sizeof(Frame)));
    }
    if (!frames) return false;
    frames_ = frames;
    capacity_ = capacity;
    return true;
  }

  // Enough for the nesting of most documents, small enough for any native stack.
  static constexpr size_t inline_capacity = 32;

  const tovrel_allocator_t *alloc_;
  Frame inline_frames_[inline_capacity];
  Frame *frames_ = inline_frames_;
  size_t size_ = 0;
  size_t capacity_ = inline_capacity;
};

#endif
