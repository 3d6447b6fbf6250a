#include "platform/json_tape.h"

#include <string_view>
#include <utility>

#include "platform/heap_release.h"
#include "platform/json_reader.h"
#include "platform/json_value.h"

namespace zyt::json {

using detail::Kind;

// Takes the quick reader's values into the tape. A container's node is made
// when it opens, so a value's node comes before its children's; its children
// are gathered and placed together when it closes.
class TapeBuilder {
 public:
  // With `top`, the top object's members whose key it refuses are read but
  // not kept.
  TapeBuilder(Tape& t, const KeyFilter* top) : t_(t), top_(top) {}

  bool null() { return skipped() || put(Kind::Null); }
  bool boolean(bool b) {
    if (skipped()) return true;
    Tape::Node& n = add(Kind::Bool);
    n.b = b;
    return placed();
  }
  bool number_integer(int64_t v) {
    if (skipped()) return true;
    Tape::Node& n = add(Kind::Int);
    n.i = v;
    return placed();
  }
  bool number_unsigned(uint64_t v) {
    if (skipped()) return true;
    Tape::Node& n = add(Kind::Uint);
    n.u = v;
    return placed();
  }
  bool number_float(double v, const std::string&) {
    if (skipped()) return true;
    Tape::Node& n = add(Kind::Float);
    n.d = v;
    return placed();
  }
  bool quickString(std::string_view s, bool inText) {
    if (skipped()) return true;
    const Tape::Span span = keep(s, inText);
    Tape::Node& n = add(Kind::String);
    n.s = span;
    return placed();
  }
  bool quickKey(std::string_view k, bool inText) {
    if (skipping_) return true;
    if (top_ && frames_.size() == 1 && !(*top_)(k)) {
      skipNext_ = true;
      return true;
    }
    key_ = keep(k, inText);
    return true;
  }
  bool start_object(size_t) { return open(Kind::Object); }
  bool start_array(size_t) { return open(Kind::Array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool done() const { return done_; }

 private:
  struct Frame {
    uint32_t node;
    size_t from;  // its children's place in kids_/keys_ of the builder
  };

  Tape::Span keep(std::string_view s, bool inText) {
    if (inText) return {static_cast<uint32_t>(s.data() - t_.text_.data()), static_cast<uint32_t>(s.size())};
    const auto at = static_cast<uint32_t>(t_.unescaped_.size());
    t_.unescaped_.append(s);
    return {at | Tape::kUnescaped, static_cast<uint32_t>(s.size())};
  }

  Tape::Node& add(Kind kind) {
    last_ = static_cast<uint32_t>(t_.nodes_.size());
    t_.nodes_.emplace_back().kind = kind;
    return t_.nodes_.back();
  }

  // The value just added goes to its container, or is the whole text.
  bool placed() {
    if (frames_.empty()) {
      done_ = true;
      return true;
    }
    kids_.push_back(last_);
    keys_.push_back(key_);
    return true;
  }

  bool put(Kind kind) {
    add(kind);
    return placed();
  }

  // Whether the value that begins now is one not kept, or inside one.
  bool skipped() {
    if (skipping_) return true;
    if (!skipNext_) return false;
    skipNext_ = false;
    return true;
  }

  bool open(Kind kind) {
    // Deep nesting is the tree parse's to refuse, with its own message; a
    // value not kept is as deep as it would be.
    if (frames_.size() + skipping_ + 1 >= kMaxDepth) return false;
    if (skipping_ || skipNext_) {
      skipNext_ = false;
      ++skipping_;
      return true;
    }
    add(kind);
    if (!frames_.empty()) {
      kids_.push_back(last_);
      keys_.push_back(key_);
    }
    frames_.push_back({last_, kids_.size()});
    return true;
  }

  bool close() {
    if (skipping_) {
      --skipping_;
      return true;
    }
    const Frame f = frames_.back();
    frames_.pop_back();
    const size_t n = kids_.size() - f.from;
    Tape::Node& node = t_.nodes_[f.node];
    node.first = static_cast<uint32_t>(t_.kids_.size());
    node.count = static_cast<uint32_t>(n);
    t_.kids_.insert(t_.kids_.end(), kids_.begin() + static_cast<std::ptrdiff_t>(f.from), kids_.end());
    t_.keys_.insert(t_.keys_.end(), keys_.begin() + static_cast<std::ptrdiff_t>(f.from), keys_.end());
    kids_.resize(f.from);
    keys_.resize(f.from);
    if (frames_.empty()) done_ = true;
    return true;
  }

  Tape& t_;
  const KeyFilter* top_;
  size_t skipping_ = 0;  // open containers of a value not kept
  bool skipNext_ = false;
  std::vector<Frame> frames_;
  std::vector<uint32_t> kids_;
  std::vector<Tape::Span> keys_;
  Tape::Span key_;
  uint32_t last_ = 0;
  bool done_ = false;
};

bool Tape::read(std::string_view text, bool whole, const KeyFilter* top) {
  *this = Tape();
  // Offsets are 31 bits: a larger text is the tree's.
  if (text.size() >= kUnescaped || reader::needsRepair(text)) return false;
  text_ = text;
  heap::noteLarge(text.size());
  // About one value per 24 bytes of a stored policy; room not touched costs
  // nothing, and growing would copy.
  nodes_.reserve(text.size() / 16);
  kids_.reserve(text.size() / 16);
  keys_.reserve(text.size() / 16);
  TapeBuilder b(*this, top);
  if (reader::QuickReader<TapeBuilder>(text, b).read(whole) && b.done()) return true;
  *this = Tape();
  return false;
}

Value Tape::build(TapeValue v) const {
  const Node& n = node(v.node);
  switch (n.kind) {
    case Kind::Null:
      return Value();
    case Kind::Bool:
      return Value(n.b);
    case Kind::String:
      return Value(std::string(text(n.s)));
    case Kind::Int:
      return Value(n.i);
    case Kind::Uint:
      return Value(n.u);
    case Kind::Float:
      return Value(n.d);
    case Kind::Array: {
      Value out = Value::array();
      auto& elems = *out.get_ptr<Value::array_t*>();
      elems.reserve(n.count);
      for (uint32_t i = 0; i < n.count; ++i) elems.push_back(build({this, kid(n.first + i)}));
      return out;
    }
    case Kind::Object: {
      Value out = Value::object();
      // Every member, a repeated key's too: the decoders take each in turn.
      auto& members = static_cast<Value::object_t::Container&>(*out.get_ptr<Value::object_t*>());
      members.reserve(n.count);
      for (uint32_t i = 0; i < n.count; ++i) {
        members.emplace_back(std::string(key(n.first + i)), build({this, kid(n.first + i)}));
      }
      return out;
    }
  }
  return Value();
}

Value Tape::buildPicking(TapeValue v, std::span<const KeyFilter> levels) const {
  return detail::picked(v, levels);
}

namespace detail {

void assign(Value& to, const TapeValue& from) { to = from.tape->build(from); }

}  // namespace detail

}  // namespace zyt::json
