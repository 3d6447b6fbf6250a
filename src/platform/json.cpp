#include "platform/json_value.h"
#include "platform/json_reader.h"
#include "platform/json_tape.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <optional>

#include "platform/text.h"
#include "platform/heap_release.h"
#include "platform/hex.h"
#include "platform/utf8.h"

namespace zyt::json {

// ---- writer ----------------------------------------------------------------

void appendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<': out += "\\u003c"; break;
        case '>': out += "\\u003e"; break;
        case '&': out += "\\u0026"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            hex::appendByte(out, c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    char32_t r;
    const size_t n = utf8::decode(s, i, r);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

std::string formatFloat(double v) {
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  // sci: [-]d[.ddd]e(+|-)XX
  const bool neg = sci.front() == '-';
  if (neg) sci.remove_prefix(1);
  const size_t epos = sci.find('e');
  std::string digits;
  digits.push_back(sci[0]);
  if (epos > 1) digits.append(sci.substr(2, epos - 2));
  int exp = 0;
  std::from_chars(sci.data() + epos + 2, sci.data() + sci.size(), exp);
  if (sci[epos + 1] == '-') exp = -exp;

  std::string out = neg ? "-" : "";
  const double a = std::fabs(v);
  if (a < 1e-6 || a >= 1e21) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    const int ae = exp < 0 ? -exp : exp;
    // A positive exponent keeps at least two digits ("1e+21"), a negative one none extra.
    if (exp >= 0 && ae < 10) out.push_back('0');
    out += std::to_string(ae);
    return out;
  }
  // Fixed notation: the decimal point sits after exp+1 digits.
  const int point = exp + 1;
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(point));
  }
  return out;
}

void Writer::newline() {
  out_.push_back('\n');
  out_.append(stack_.size() * static_cast<size_t>(indent_), ' ');
}

void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) return;
  auto& top = stack_.back();
  if (!top.first) out_.push_back(',');
  top.first = false;
  if (indent_ > 0) newline();
}

void Writer::beginObject() {
  beforeValue();
  out_.push_back('{');
  stack_.push_back({});
}

void Writer::close(char bracket) {
  const bool empty = stack_.back().first;
  stack_.pop_back();
  if (indent_ > 0 && !empty) newline();
  out_.push_back(bracket);
}

void Writer::endObject() { close('}'); }

void Writer::beginArray() {
  beforeValue();
  out_.push_back('[');
  stack_.push_back({});
}

void Writer::endArray() { close(']'); }

void Writer::key(std::string_view k) {
  beforeValue();
  appendQuoted(out_, k);
  out_ += indent_ > 0 ? ": " : ":";
  afterKey_ = true;
}

void Writer::string(std::string_view s) {
  beforeValue();
  appendQuoted(out_, s);
}

void Writer::boolean(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
}

void Writer::null() {
  beforeValue();
  out_ += "null";
}

void Writer::integer(int64_t v) {
  beforeValue();
  out_ += std::to_string(v);
}

void Writer::uinteger(uint64_t v) {
  beforeValue();
  out_ += std::to_string(v);
}

void Writer::number(double v) {
  beforeValue();
  out_ += std::isfinite(v) ? formatFloat(v) : "null";
}

void writeValue(Writer& w, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      w.null();
      break;
    case Value::value_t::boolean:
      w.boolean(v.get<bool>());
      break;
    case Value::value_t::number_integer:
      w.integer(v.get<int64_t>());
      break;
    case Value::value_t::number_unsigned:
      w.uinteger(v.get<uint64_t>());
      break;
    case Value::value_t::number_float:
      w.number(v.get<double>());
      break;
    case Value::value_t::string:
      w.string(v.get_ref<const std::string&>());
      break;
    case Value::value_t::binary:
      w.null();
      break;
    case Value::value_t::array:
      w.beginArray();
      for (const auto& e : v) writeValue(w, e);
      w.endArray();
      break;
    case Value::value_t::object: {
      std::vector<std::pair<std::string_view, const Value*>> members;
      members.reserve(v.size());
      for (const auto& [k, e] : v.items()) members.emplace_back(k, &e);
      std::stable_sort(members.begin(), members.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      w.beginObject();
      for (size_t i = 0; i < members.size(); ++i) {
        // A key the text repeated: its last value, as a decoder takes it.
        if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
        w.key(members[i].first);
        writeValue(w, *members[i].second);
      }
      w.endObject();
      break;
    }
  }
}

void numbersToFloat(Value& v) {
  if (v.is_number_integer()) {
    v = static_cast<double>(v.is_number_unsigned() ? static_cast<double>(v.get<uint64_t>())
                                                   : static_cast<double>(v.get<int64_t>()));
  } else if (v.is_structured()) {
    for (auto& e : v) numbersToFloat(e);
  }
}

// ---- parsing ---------------------------------------------------------------

namespace {

using reader::hex4;
using reader::needsRepair;

// Go reads invalid UTF-8 and unpaired surrogate escapes inside strings as
// U+FFFD; the parser underneath refuses both, so repair them first.
std::string repairForParse(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  bool inString = false;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (static_cast<unsigned char>(c) >= 0x80) {
      char32_t r;
      const size_t n = utf8::decode(s, i, r);
      if (n == 0) {
        utf8::append(out, utf8::kReplacement);
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    if (!inString) {
      if (c == '"') inString = true;
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == '"') {
      inString = false;
      out.push_back(c);
      ++i;
      continue;
    }
    if (c != '\\' || i + 1 >= s.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    if (s[i + 1] != 'u') {
      out.append(s.substr(i, 2));
      i += 2;
      continue;
    }
    const int u = hex4(s, i + 2);
    if (u < 0xD800 || u > 0xDFFF) {  // also -1: let the parser report it
      out.append(s.substr(i, 2));
      i += 2;
      continue;
    }
    if (u <= 0xDBFF && i + 7 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u') {
      const int lo = hex4(s, i + 8);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        out.append(s.substr(i, 12));
        i += 12;
        continue;
      }
    }
    out += "\\ufffd";
    i += 6;
  }
  return out;
}

bool allSpace(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
}

std::string describeChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  if (static_cast<unsigned char>(c) < 0x20) return fmt::format("'\\x{:02x}'", static_cast<unsigned char>(c));
  return fmt::format("'{}'", c);
}

// Builds the value tree without the library's own builder: that one copies
// every member of an ordered object again whenever the object grows (a deep
// value then recurses until the stack ends) and looks each key up linearly.
// Here members are collected with movable keys and placed once, and nesting
// beyond kMaxDepth stops the parse before such a value exists.
class TreeBuilder {
 public:
  using Json = Value;

  TreeBuilder() = default;
  // Objects at depth i (the top at 0) keep only the members whose key
  // levels[i] accepts; an array at such a depth keeps no element. Depths
  // from levels.size() on are kept whole.
  explicit TreeBuilder(const std::vector<KeyFilter>* levels) : levels_(levels) {}

  bool null() { return put(Value()); }
  bool boolean(bool b) { return put(Value(b)); }
  bool number_integer(Value::number_integer_t v) { return put(Value(v)); }
  bool number_unsigned(Value::number_unsigned_t v) { return put(Value(v)); }
  bool number_float(Value::number_float_t v, const std::string&) { return put(Value(v)); }
  bool string(std::string& s) { return put(Value(std::move(s))); }
  bool binary(Value::binary_t&) { return put(Value()); }

  bool start_object(std::size_t) { return open(true, '{'); }
  bool key(std::string& k) {
    if (skipping_) return true;
    const size_t depth = depth_ - 1;
    if (levels_ && depth < levels_->size() && !(*levels_)[depth](k)) {
      skipNext_ = true;
      return true;
    }
    frames_[depth_ - 1].key = std::move(k);
    return true;
  }
  bool end_object() {
    if (skipping_) {
      --skipping_;
      return true;
    }
    Frame& f = frames_[--depth_];
    Value obj = Value::object();
    // Placed by position, a repeated key's each time, as a tape holds them:
    // the library's map would look each key up and keep one.
    auto& members = static_cast<Value::object_t::Container&>(*obj.get_ptr<Value::object_t*>());
    members.reserve(f.members.size());
    std::move(f.members.begin(), f.members.end(), std::back_inserter(members));
    // The frame keeps its room for the next object as deep.
    f.members.clear();
    return put(std::move(obj));
  }
  bool start_array(std::size_t) { return open(false, '['); }
  bool end_array() {
    if (skipping_) {
      --skipping_;
      return true;
    }
    Frame& f = frames_[--depth_];
    Value arr = Value::array();
    auto& elems = *arr.get_ptr<Value::array_t*>();
    elems.reserve(f.elems.size());
    std::move(f.elems.begin(), f.elems.end(), std::back_inserter(elems));
    f.elems.clear();
    return put(std::move(arr));
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    errorPos_ = position;
    return false;
  }

  bool done() const { return done_; }
  Value& result() { return result_; }
  // The opening bracket that went one level too deep; 0 when none did.
  char tooDeep() const { return tooDeep_; }
  std::optional<size_t> errorPos() const { return errorPos_; }

 private:
  struct Frame {
    bool object = false;
    std::string key;
    std::vector<std::pair<std::string, Value>> members;
    std::vector<Value> elems;
  };

  // Whether the value that begins now is left out, and a container then
  // skipped to its end.
  bool leftOut() {
    if (skipNext_) {
      skipNext_ = false;
      return true;
    }
    if (!levels_ || depth_ == 0 || frames_[depth_ - 1].object) return false;
    return depth_ - 1 < levels_->size();
  }

  bool open(bool object, char bracket) {
    // A value left out is as deep as it would be kept: the same files fail.
    if (depth_ + skipping_ >= kMaxDepth) {
      tooDeep_ = bracket;
      return false;
    }
    if (skipping_ || leftOut()) {
      ++skipping_;
      return true;
    }
    // Frames are kept once made, with their lists' room, for the objects
    // and arrays that come later at the same depth.
    if (frames_.size() == depth_) frames_.emplace_back();
    frames_[depth_++].object = object;
    return true;
  }

  bool put(Value v) {
    if (skipping_ || leftOut()) return true;
    if (depth_ == 0) {
      result_ = std::move(v);
      done_ = true;
      return true;
    }
    auto& f = frames_[depth_ - 1];
    if (f.object) {
      f.members.emplace_back(std::move(f.key), std::move(v));
    } else {
      f.elems.push_back(std::move(v));
    }
    return true;
  }

  const std::vector<KeyFilter>* levels_ = nullptr;
  std::vector<Frame> frames_;
  size_t depth_ = 0;  // frames in use
  size_t skipping_ = 0;  // open containers of a value left out
  bool skipNext_ = false;
  Value result_;
  bool done_ = false;
  char tooDeep_ = 0;
  std::optional<size_t> errorPos_;
};

// Parses `text` and turns a failure into the texts the callers compare:
// `whole` asks for one value and nothing after it. The tape reads it; only
// what the tape declines goes to the library, repaired first where Go would
// read U+FFFD.
Error parseText(std::string_view text, bool whole, Value& out,
                const std::vector<KeyFilter>* levels = nullptr) {
  {
    Tape tape;  // notes its own large work
    if (tape.read(text, whole, levels && !levels->empty() ? &levels->front() : nullptr)) {
      out = levels ? tape.buildPicking(tape.root(), *levels) : tape.build(tape.root());
      return {};
    }
  }
  // The tree takes several times the text: the work around it gives that back.
  heap::noteLarge(text.size());
  std::string repaired;
  if (needsRepair(text)) {
    repaired = repairForParse(text);
    text = repaired;
  }
  TreeBuilder b(levels);
  bool ok = false;
  try {
    ok = Value::sax_parse(text.begin(), text.end(), &b, nlohmann::json::input_format_t::json,
                          whole);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  if (ok) {
    out = std::move(b.result());
    return {};
  }
  if (b.tooDeep()) {
    return errorf("invalid character '{}' exceeded max nesting depth", b.tooDeep());
  }
  // The byte offset where the parser stopped (1-based in the library).
  const size_t stop = b.errorPos().value_or(text.size());
  const size_t pos = stop > 0 ? stop - 1 : 0;
  if (pos >= text.size()) return Error(whole ? "unexpected end of JSON input" : "unexpected EOF");
  if (whole && b.done()) {
    return errorf("invalid character {} after top-level value", describeChar(text[pos]));
  }
  return errorf("invalid character {} looking for beginning of value", describeChar(text[pos]));
}

}  // namespace

Error parseFirst(std::string_view text, Value& out) {
  if (allSpace(text)) return Error("EOF");
  return parseText(text, false, out);
}

Error parseWhole(std::string_view text, Value& out) {
  if (allSpace(text)) return Error("unexpected end of JSON input");
  return parseText(text, true, out);
}

Error parseWholePicking(std::string_view text, const std::vector<KeyFilter>& levels, Value& out) {
  if (allSpace(text)) return Error("unexpected end of JSON input");
  return parseText(text, true, out, &levels);
}

Value pickMembers(const Value& v, std::span<const KeyFilter> levels) { return detail::picked(v, levels); }

nlohmann::json sortedDocument(const Value& v) { return nlohmann::json(v); }

std::string dumpSorted(const nlohmann::json& doc, int indent) { return doc.dump(indent); }

// ---- records ---------------------------------------------------------------

namespace detail {

namespace {

const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::String: return "string";
    case Kind::Bool: return "bool";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
    case Kind::Int:
    case Kind::Uint:
    case Kind::Float: return "number";
    case Kind::Null: break;
  }
  return "null";
}

// The error of a value of kind `kind` (a number: `number` its text) where a
// `goType` belongs.
void typeErrorOf(DecodeState& st, Kind kind, const std::string& number, const std::string& goType) {
  if (st.first) return;
  std::string what = kindName(kind);
  if (!number.empty() && goType.find("int") != std::string::npos) what += " " + number;
  if (st.recordName.empty()) {
    st.first = errorf("json: cannot unmarshal {} into Go value of type {}", what, goType);
  } else {
    st.first = errorf("json: cannot unmarshal {} into Go struct field {}.{} of type {}", what,
                      st.recordName, st.path, goType);
  }
}

template <class V>
std::string numberText(const V& v) {
  switch (kindOf(v)) {
    case Kind::Float: return formatFloat(floatOf(v));
    case Kind::Uint: return std::to_string(uintOf(v));
    case Kind::Int: return std::to_string(intOf(v));
    default: return {};
  }
}

}  // namespace

const char* jsonKind(const Value& v) { return kindName(kindOf(v)); }
const char* jsonKind(const TapeValue& v) { return kindName(kindOf(v)); }

void typeError(DecodeState& st, const Value& v, const std::string& goType) {
  if (!st.first) typeErrorOf(st, kindOf(v), numberText(v), goType);
}
void typeError(DecodeState& st, const TapeValue& v, const std::string& goType) {
  if (!st.first) typeErrorOf(st, kindOf(v), numberText(v), goType);
}

bool equalFoldKey(std::string_view a, std::string_view b) { return text::equalFold(a, b); }

Kind kindOf(const Value& v) {
  switch (v.type()) {
    case Value::value_t::boolean: return Kind::Bool;
    case Value::value_t::string: return Kind::String;
    case Value::value_t::number_integer: return Kind::Int;
    case Value::value_t::number_unsigned: return Kind::Uint;
    case Value::value_t::number_float: return Kind::Float;
    case Value::value_t::array: return Kind::Array;
    case Value::value_t::object: return Kind::Object;
    default: return Kind::Null;
  }
}

bool boolOf(const Value& v) { return v.get<bool>(); }
const std::string& stringOf(const Value& v) { return v.get_ref<const std::string&>(); }
int64_t intOf(const Value& v) { return v.get<int64_t>(); }
uint64_t uintOf(const Value& v) { return v.get<uint64_t>(); }
double floatOf(const Value& v) { return v.get<double>(); }

size_t sizeOf(const Value& v) { return v.size(); }
const Value& elementAt(const Value& v, size_t i) { return v.get_ref<const Value::array_t&>()[i]; }
const std::string& keyAt(const Value& v, size_t i) {
  return (v.get_ref<const Value::object_t&>().begin() + static_cast<ptrdiff_t>(i))->first;
}
const Value& memberAt(const Value& v, size_t i) {
  return (v.get_ref<const Value::object_t&>().begin() + static_cast<ptrdiff_t>(i))->second;
}
void assign(Value& to, const Value& from) { to = from; }

Error decodeValueWith(const Value& v, void* out, DecodeFn fn) {
  DecodeState st;
  fn(v, out, st);
  return st.first;
}

Error decodeFieldWith(const Value& v, std::string_view recordName, std::string_view key,
                      void* out, DecodeFn fn) {
  DecodeState st;
  if (v.is_null()) return {};
  if (!v.is_object()) {
    typeError(st, v, std::string(recordName));
    return st.first;
  }
  st.recordName = std::string(recordName);
  for (const auto& [k, e] : v.items()) {
    if (k != key && !equalFoldKey(k, key)) continue;
    st.path = std::string(key);
    fn(e, out, st);
    if (st.stop) break;
  }
  return st.first;
}

Error decodeTextWith(std::string_view text, TextForm form, void* out, DecodeFn fn) {
  Value v;
  if (auto err = form == TextForm::Whole ? parseWhole(text, v) : parseFirst(text, v)) return err;
  if (form == TextForm::FirstObject && !v.is_object()) return Error("expected an object");
  return decodeValueWith(v, out, fn);
}

void encodeTime(Writer& w, const Time& t) {
  if (!t.unixNano) {
    w.string("0001-01-01T00:00:00Z");
    return;
  }
  w.string(t.fixedOffset ? text::formatRFC3339NanoFixed(*t.unixNano, *t.fixedOffset)
                         : text::formatRFC3339Nano(*t.unixNano, true));
}

namespace {

void decodeTimeText(std::string_view s, Time& t, DecodeState& st) {
  if (s == "0001-01-01T00:00:00Z") {
    t.unixNano.reset();
    return;
  }
  int offset = 0;
  auto parsed = text::parseRFC3339(s, offset);
  if (!parsed) {
    // A value with its own decoder stops the whole decoding.
    if (!st.first) st.first = errorf("parsing time {} as \"2006-01-02T15:04:05Z07:00\": cannot parse", text::quote(s));
    st.stop = true;
    return;
  }
  t.unixNano = *parsed;
  // An offset equal to the local zone's at that instant reads as local time.
  if (offset == text::localOffsetAt(*parsed)) {
    t.fixedOffset.reset();
  } else {
    t.fixedOffset = offset;
  }
}

}  // namespace

void decodeTime(const Value& v, Time& t, DecodeState& st) {
  if (!v.is_string()) return typeError(st, v, "time.Time");
  decodeTimeText(v.get_ref<const std::string&>(), t, st);
}

void decodeTime(const TapeValue& v, Time& t, DecodeState& st) {
  if (kindOf(v) != Kind::String) return typeError(st, v, "time.Time");
  decodeTimeText(stringOf(v), t, st);
}

}  // namespace detail

}  // namespace zyt::json
