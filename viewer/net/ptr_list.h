// A doubly linked list of pointers with a sentinel node. A list that owns
// its items frees them when they are removed: through its free function,
// or with delete when it has none.
#pragma once

namespace kiv::viewer {

template <class T>
class PtrList {
 public:
  using FreeFn = void (*)(T*);

  PtrList() { Init(false, nullptr); }
  ~PtrList() { Destroy(); }
  PtrList(const PtrList&) = delete;
  PtrList& operator=(const PtrList&) = delete;

  void Init(bool owns_items, FreeFn free_fn) {
    RemoveAll();
    owns_ = owns_items;
    free_ = free_fn;
  }

  // At the end; 1.
  int Append(T* item) {
    Node* n = new Node{item, nullptr, last_};
    last_->next = n;
    last_ = n;
    ++count_;
    return 1;
  }

  // 0-based; null when out of range.
  T* GetAt(int index) const {
    Node* n = NodeAt(index);
    return n != nullptr ? n->item : nullptr;
  }

  // Unlinks the node and frees an owned item. Returns the item when the
  // list did not own it (the caller's now), null when it freed it (a
  // pointer to freed memory is never handed out) or the index is out of
  // range.
  T* RemoveAt(int index) {
    Node* n = NodeAt(index);
    if (n == nullptr) return nullptr;
    n->prev->next = n->next;
    if (n->next != nullptr)
      n->next->prev = n->prev;
    else
      last_ = n->prev;
    T* item = n->item;
    --count_;
    delete n;
    if (owns_) {
      FreeItem(item);
      return nullptr;
    }
    return item;
  }

  // Every node and owned item goes; the sentinel stays.
  void RemoveAll() {
    Node* n = head_.next;
    while (n != nullptr) {
      Node* next = n->next;
      FreeItem(n->item);
      delete n;
      n = next;
    }
    head_.next = nullptr;
    last_ = &head_;
    count_ = 0;
  }

  void Destroy() { RemoveAll(); }

  int Count() const { return count_; }

 private:
  struct Node {
    T* item;
    Node* next;
    Node* prev;
  };

  Node* NodeAt(int index) const {
    if (index < 0 || index >= count_) return nullptr;
    Node* n = head_.next;
    while (index-- > 0) n = n->next;
    return n;
  }

  void FreeItem(T* item) {
    if (!owns_ || item == nullptr) return;
    if (free_ != nullptr)
      free_(item);
    else
      delete item;
  }

  Node head_{nullptr, nullptr, nullptr};
  Node* last_ = &head_;
  int count_ = 0;
  bool owns_ = false;
  FreeFn free_ = nullptr;
};

}  // namespace kiv::viewer
