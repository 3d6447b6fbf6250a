#pragma once
// The names, addresses and URLs of a threat refresh, kept as bytes in one
// buffer: a million feed lines cost a few allocations, not a million, and
// are walked in the order they came.
#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace zyt::inspection {

// Asks for 2 MiB pages over the aligned inside of a large buffer about to
// be filled. Faulting tens of MiB in 4 KiB pages costs more than filling
// them (several milliseconds a MiB on a virtual machine); pages never
// written are still never allocated.
inline void preferHugePages(const void* data, size_t bytes) {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  if (bytes < 2 * kHuge) return;
  const uintptr_t p = reinterpret_cast<uintptr_t>(data);
  const uintptr_t first = (p + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t last = (p + bytes) & ~(kHuge - 1);
  if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

class TextList {
 public:
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;

    const_iterator() = default;
    const_iterator(const TextList* list, size_t i) : list_(list), i_(i) {}
    std::string_view operator*() const { return (*list_)[i_]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++i_;
      return old;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }

   private:
    const TextList* list_ = nullptr;
    size_t i_ = 0;
  };
  using iterator = const_iterator;
  using value_type = std::string_view;

  TextList() = default;
  TextList(std::initializer_list<std::string_view> items) {
    for (std::string_view s : items) push_back(s);
  }

  void push_back(std::string_view s) {
    bytes_.append(s);
    ends_.push_back(bytes_.size());
  }

  std::string_view operator[](size_t i) const {
    const size_t start = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(bytes_).substr(start, ends_[i] - start);
  }
  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  // The bytes of all entries together.
  size_t bytes() const { return bytes_.size(); }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, ends_.size()}; }

  // Room for `entries` more entries of `bytes` more bytes in all; grows at
  // least twofold, so that reserving before each feed stays linear.
  void reserveMore(size_t entries, size_t bytes) {
    if (ends_.size() + entries > ends_.capacity()) {
      ends_.reserve(std::max(ends_.size() + entries, 2 * ends_.capacity()));
      preferHugePages(ends_.data(), ends_.capacity() * sizeof(size_t));
    }
    if (bytes_.size() + bytes > bytes_.capacity()) {
      bytes_.reserve(std::max(bytes_.size() + bytes, 2 * bytes_.capacity()));
      preferHugePages(bytes_.data(), bytes_.capacity());
    }
  }

  friend bool operator==(const TextList& a, const std::vector<std::string>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < b.size(); ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }

 private:
  std::string bytes_;
  std::vector<size_t> ends_;
};

// Distinct entries in the order first added, found by an open-addressing
// table that keeps each entry's hash beside its index.
class TextSet {
 public:
  using const_iterator = TextList::const_iterator;
  using iterator = const_iterator;
  using value_type = std::string_view;

  TextSet() = default;
  TextSet(std::initializer_list<std::string_view> items) {
    for (std::string_view s : items) insert(s);
  }

  // True when `s` was not there yet.
  bool insert(std::string_view s) { return insert(s, hashOf(s)); }
  bool insert(std::string_view s, uint32_t h) {
    if (2 * (list_.size() + 1) > slots_.size()) grow(list_.size() + 1);
    const size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const uint64_t slot = slots_[i];
      if (slot == 0) {
        list_.push_back(s);
        slots_[i] = (uint64_t{h} << 32) | list_.size();
        return true;
      }
      if (static_cast<uint32_t>(slot >> 32) == h && list_[indexOf(slot)] == s) return false;
    }
  }
  bool contains(std::string_view s) const {
    if (slots_.empty()) return false;
    const uint32_t h = hashOf(s);
    const size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const uint64_t slot = slots_[i];
      if (slot == 0) return false;
      if (static_cast<uint32_t>(slot >> 32) == h && list_[indexOf(slot)] == s) return true;
    }
  }
  size_t count(std::string_view s) const { return contains(s) ? 1 : 0; }

  static uint32_t hashOf(std::string_view s) {
    const size_t h = std::hash<std::string_view>{}(s);
    return static_cast<uint32_t>(h ^ (h >> 32));
  }

 private:
  // An entry of a batch, hashed.
  struct Pending {
    std::string_view text;
    uint32_t hash = 0;
  };
  static constexpr size_t kBlock = 64;

 public:
  // Adds entries in order, a block at a time: the slots of a whole block are
  // read in one tight loop before any of its entries goes in, so that the
  // cache misses of a large table overlap instead of queueing one by one
  // (a prefetch hint alone does not get that far on every machine). Views
  // must stay valid until the batch is flushed or destroyed.
  class Batch {
   public:
    explicit Batch(TextSet& set) : set_(set) {}
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    ~Batch() { flush(); }
    void add(std::string_view s) { hold(s, false); }
    // For a view that may not outlive the call: the batch keeps a copy.
    void addCopy(std::string_view s) { hold(s, true); }
    void flush() {
      set_.insertBlock(ring_, held_);
      held_ = 0;
    }

   private:
    void hold(std::string_view s, bool copy) {
      if (held_ == kBlock) flush();
      if (copy) {
        copies_[held_].assign(s);
        s = copies_[held_];
      }
      ring_[held_++] = {s, hashOf(s)};
    }
    TextSet& set_;
    Pending ring_[kBlock];
    std::string copies_[kBlock];
    size_t held_ = 0;
  };

  size_t size() const { return list_.size(); }
  bool empty() const { return list_.empty(); }
  size_t bytes() const { return list_.bytes(); }
  const_iterator begin() const { return list_.begin(); }
  const_iterator end() const { return list_.end(); }

  void reserveMore(size_t entries, size_t bytes) {
    list_.reserveMore(entries, bytes);
    if (2 * (list_.size() + entries) > slots_.size()) grow(list_.size() + entries);
  }

 private:
  // Inserts entries in order, their slots read first.
  void insertBlock(const Pending* block, size_t n) {
    if (n == 0) return;
    reserveMore(n, 0);
    const size_t mask = slots_.size() - 1;
    uint64_t seen = 0;
    for (size_t i = 0; i < n; ++i) seen |= slots_[block[i].hash & mask];
    touched_ = seen;
    for (size_t i = 0; i < n; ++i) insert(block[i].text, block[i].hash);
  }

  static size_t indexOf(uint64_t slot) { return static_cast<size_t>(slot & 0xffffffffu) - 1; }

  // At most half the slots in use, so that probes stay short.
  void grow(size_t entries) {
    size_t n = 16;
    while (n < 2 * entries) n *= 2;
    if (n <= slots_.size()) return;
    std::vector<uint64_t> old;
    old.swap(slots_);
    slots_.reserve(n);
    preferHugePages(slots_.data(), n * sizeof(uint64_t));
    slots_.resize(n, 0);
    const size_t mask = n - 1;
    for (const uint64_t slot : old) {
      if (slot == 0) continue;
      size_t i = static_cast<uint32_t>(slot >> 32) & mask;
      while (slots_[i] != 0) i = (i + 1) & mask;
      slots_[i] = slot;
    }
  }

  TextList list_;
  uint64_t touched_ = 0;  // keeps the reads of insertBlock
  std::vector<uint64_t> slots_;  // 0 empty, else hash << 32 | index + 1
};

}  // namespace zyt::inspection
