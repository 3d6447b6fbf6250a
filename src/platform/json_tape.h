#pragma once
// A JSON text read into flat arrays, its strings views into the text: what a
// large stored file is decoded from without the value tree, which costs
// several times the text to build and as much again to free. The records'
// decoders read it as they read a Value (json.h), with the same results and
// errors; the tree is built from it.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace zyt::json {

class Tape {
 public:
  // Reads `text` as one value, with `whole` nothing but blanks after it:
  // the one reader of JSON text, the value tree included (parseWhole builds
  // its tree from a tape). An object keeps every member in text order, a
  // repeated key's each time, so that a decoder meets them all in turn. It
  // declines (false) where it would have to judge: text that needs repair, a
  // syntax error, a number the quick reader leaves to the library, nesting
  // near kMaxDepth. The library's parse then decides, with its own value or
  // error. With `top`, the top object keeps only the members whose key it
  // accepts (the others are read all the same), for a reader of some keys of
  // a large file. The tape keeps views into `text`, which must outlive it.
  bool read(std::string_view text, bool whole = true, const KeyFilter* top = nullptr);

  TapeValue root() const { return {this, 0}; }
  // The value as parseWhole would have built it.
  Value build(TapeValue v) const;
  // What parseWholePicking with `levels` would have built of it.
  Value buildPicking(TapeValue v, std::span<const KeyFilter> levels) const;

  // A piece of text: in the input, or in the unescaped strings (high bit of
  // `at`).
  struct Span {
    uint32_t at = 0;
    uint32_t size = 0;
  };
  static constexpr uint32_t kUnescaped = 0x80000000u;

  struct Node {
    detail::Kind kind = detail::Kind::Null;
    // Containers: their children in kid() (and keys in key()) from `first`.
    uint32_t first = 0;
    uint32_t count = 0;
    union {
      bool b;
      int64_t i;
      uint64_t u;
      double d;
      Span s;
    };
    Node() : u(0) {}
  };

  const Node& node(uint32_t i) const { return nodes_[i]; }
  uint32_t kid(uint32_t i) const { return kids_[i]; }
  std::string_view key(uint32_t i) const { return text(keys_[i]); }
  std::string_view text(Span s) const {
    if (s.at & kUnescaped) return std::string_view(unescaped_).substr(s.at & ~kUnescaped, s.size);
    return text_.substr(s.at, s.size);
  }

 private:
  friend class TapeBuilder;

  std::string_view text_;
  std::vector<Node> nodes_;
  std::vector<uint32_t> kids_;
  std::vector<Span> keys_;  // beside kids_; unused for arrays
  std::string unescaped_;
};

namespace detail {

inline Kind kindOf(const TapeValue& v) { return v.tape->node(v.node).kind; }
inline bool boolOf(const TapeValue& v) { return v.tape->node(v.node).b; }
inline std::string_view stringOf(const TapeValue& v) { return v.tape->text(v.tape->node(v.node).s); }
inline int64_t intOf(const TapeValue& v) { return v.tape->node(v.node).i; }
inline uint64_t uintOf(const TapeValue& v) { return v.tape->node(v.node).u; }
inline double floatOf(const TapeValue& v) {
  const Tape::Node& n = v.tape->node(v.node);
  switch (n.kind) {
    case Kind::Int: return static_cast<double>(n.i);
    case Kind::Uint: return static_cast<double>(n.u);
    default: return n.d;
  }
}
inline size_t sizeOf(const TapeValue& v) { return v.tape->node(v.node).count; }
inline TapeValue elementAt(const TapeValue& v, size_t i) {
  return {v.tape, v.tape->kid(v.tape->node(v.node).first + static_cast<uint32_t>(i))};
}
inline std::string_view keyAt(const TapeValue& v, size_t i) {
  return v.tape->key(v.tape->node(v.node).first + static_cast<uint32_t>(i));
}
inline TapeValue memberAt(const TapeValue& v, size_t i) { return elementAt(v, i); }

}  // namespace detail

}  // namespace zyt::json
