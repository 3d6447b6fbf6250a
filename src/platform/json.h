#pragma once
// JSON records: each record lists its fields once and both directions come
// from that list. Decoding follows the rules stored files and clients rely on
// (first value only, unknown keys ignored, keys matched case-insensitively,
// a key given twice in any spelling decoded each time in turn, null leaves
// scalars alone and clears lists, a wrong type is an error but the other
// fields are still filled). Encoding writes record fields in declared
// order, map keys in byte order, "<" ">" "&" U+2028 U+2029 escaped, invalid
// UTF-8 as \ufffd, and never throws.
#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/error.h"

namespace zyt::json {

// A generic JSON value; objects keep their document order (encoding sorts)
// and every member of a repeated key (encoding writes its last value).
// Declared only: "platform/json_value.h" has the type itself, for the units
// that build, query or walk a value.
using Value = nlohmann::ordered_json;

// Which members of an object a partial read keeps (json_value.h).
using KeyFilter = std::function<bool(std::string_view key)>;

// A value of a document read flat (platform/json_tape.h).
class Tape;
struct TapeValue {
  const Tape* tape = nullptr;
  uint32_t node = 0;
};

// A list that knows whether it is absent: nil encodes as null, an empty
// non-nil list as []. A non-empty list is never nil.
template <class T>
class Slice : public std::vector<T> {
 public:
  using std::vector<T>::vector;
  Slice() = default;
  Slice(std::vector<T> v) : std::vector<T>(std::move(v)), nonNil_(true) {}  // NOLINT
  static Slice emptyList() {
    Slice s;
    s.nonNil_ = true;
    return s;
  }
  bool isNil() const { return this->empty() && !nonNil_; }
  void setNil() {
    this->clear();
    nonNil_ = false;
  }
  void markNonNil() { nonNil_ = true; }

 private:
  bool nonNil_ = false;
};

// A string-keyed map that knows whether it is absent (null) or empty ({}).
template <class V>
class Map : public std::map<std::string, V> {
 public:
  using std::map<std::string, V>::map;
  Map() = default;
  static Map emptyMap() {
    Map m;
    m.nonNil_ = true;
    return m;
  }
  bool isNil() const { return this->empty() && !nonNil_; }
  void setNil() {
    this->clear();
    nonNil_ = false;
  }
  void markNonNil() { nonNil_ = true; }

 private:
  bool nonNil_ = false;
};

// A point in time written as RFC 3339 with nanoseconds. It keeps the zone
// it was read with: the local zone unless the text carried another offset.
// The zero time (unset) is written as "0001-01-01T00:00:00Z".
struct Time {
  std::optional<int64_t> unixNano{};
  std::optional<int> fixedOffset{};  // seconds east of UTC; unset: the local zone
  bool operator==(const Time&) const = default;
};

// kSecret: written to files like any field, left out of replies and logs
// (the reply layer's redaction step drops it).
enum FieldFlags : unsigned { kNone = 0, kOmitEmpty = 1, kSecret = 2 };

template <class C, class M>
struct FieldDef {
  std::string_view key;
  M C::*member;
  unsigned flags;
};

template <class C, class M>
constexpr FieldDef<C, M> field(std::string_view key, M C::*member, unsigned flags = kNone) {
  return {key, member, flags};
}

namespace detail {

template <size_t I, class F>
struct FieldSlot {
  F def;
};

template <class Seq, class... Fs>
struct FieldsBase;

template <size_t... I, class... Fs>
struct FieldsBase<std::index_sequence<I...>, Fs...> : FieldSlot<I, Fs>... {
  constexpr explicit FieldsBase(Fs... fs) : FieldSlot<I, Fs>{fs}... {}
  // fn(field 0, field 1, ...)
  template <class Fn>
  constexpr decltype(auto) apply(Fn&& fn) const {
    return fn(static_cast<const FieldSlot<I, Fs>&>(*this).def...);
  }
};

}  // namespace detail

// A record's field list. Not a std::tuple: every unit that includes a record
// header builds its list, and a tuple's constructor constraints cost time
// that grows with the square of the fields.
template <class... Fs>
struct Fields : detail::FieldsBase<std::index_sequence_for<Fs...>, Fs...> {
  static constexpr size_t size = sizeof...(Fs);
  constexpr Fields(Fs... fs)  // NOLINT: built as Fields{field(...), ...}
      : detail::FieldsBase<std::index_sequence_for<Fs...>, Fs...>(fs...) {}
};
template <class... Fs>
Fields(Fs...) -> Fields<Fs...>;

// Field I of a list.
template <size_t I, class F>
constexpr const F& fieldAt(const detail::FieldSlot<I, F>& slot) {
  return slot.def;
}

// A record type declares:
//   static constexpr std::string_view jsonName = "Zone";
//   static constexpr auto jsonFields() { return json::Fields{json::field("id", &Zone::id), ...}; }
template <class T>
concept Record = requires {
  T::jsonFields();
  T::jsonName;
};

// ---- writer ----------------------------------------------------------------

class Writer {
 public:
  // indent 0: compact; otherwise that many blanks per level.
  explicit Writer(std::string& out, int indent = 0) : out_(out), indent_(indent) {}

  void beginObject();
  void endObject();
  void key(std::string_view k);
  void beginArray();
  void endArray();
  void string(std::string_view s);
  void boolean(bool b);
  void null();
  void integer(int64_t v);
  void uinteger(uint64_t v);
  void number(double v);  // float64 text; NaN and infinities are written as null

 private:
  void beforeValue();
  void newline();
  void close(char bracket);

  std::string& out_;
  int indent_;
  struct Level {
    bool first = true;
  };
  std::vector<Level> stack_;
  bool afterKey_ = false;
};

// Appends a JSON string literal with the escaping described above.
void appendQuoted(std::string& out, std::string_view s);
// The shortest float64 text: fixed between 1e-6 and 1e21, else "1e-7", "1e+21".
std::string formatFloat(double v);

void writeValue(Writer& w, const Value& v);

// Turns every number of a generic value into a double, as a value decoded
// without a record holds it (integers beyond 2^53 lose their low digits).
void numbersToFloat(Value& v);

// ---- parsing -----------------------------------------------------------------

// Arrays and objects nested deeper than this fail the parse ("invalid
// character '[' exceeded max nesting depth"), so no value held anywhere is
// deeper and walking one never runs out of stack.
constexpr size_t kMaxDepth = 512;

// The first JSON value of the text; what follows it is ignored. An empty text
// gives "EOF", a value cut short "unexpected EOF".
Error parseFirst(std::string_view text, Value& out);
// The whole text must be one value.
Error parseWhole(std::string_view text, Value& out);

// ---- sorted documents --------------------------------------------------------

// Documents kept with their keys sorted (Kea's file): converted and printed
// here, once, instead of in every unit that edits one.
nlohmann::json sortedDocument(const Value& v);
// The library's own text of `doc`, compact or indented by `indent` spaces.
std::string dumpSorted(const nlohmann::json& doc, int indent = -1);

// ---- records -------------------------------------------------------------------

namespace detail {

struct DecodeState {
  Error first;
  std::string recordName;  // innermost record
  std::string path;        // dotted keys from the top
  bool stop = false;
};

template <class T>
struct Codec;

template <class T>
struct is_slice : std::false_type {};
template <class T>
struct is_slice<Slice<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_map : std::false_type {};
template <class V>
struct is_map<Map<V>> : std::true_type {};
template <class V>
struct is_map<std::map<std::string, V>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

const char* jsonKind(const Value& v);
void typeError(DecodeState& st, const Value& v, const std::string& goType);
bool equalFoldKey(std::string_view a, std::string_view b);

// What the decoders read of a value, compiled once in json.cpp so that
// decoding needs no more than the declaration of Value.
enum class Kind : uint8_t { Null, Bool, String, Int, Uint, Float, Array, Object };
Kind kindOf(const Value& v);
bool boolOf(const Value& v);
const std::string& stringOf(const Value& v);
int64_t intOf(const Value& v);
uint64_t uintOf(const Value& v);
double floatOf(const Value& v);  // any number, as a double
// The elements of an array, or the members of an object in document order.
size_t sizeOf(const Value& v);
const Value& elementAt(const Value& v, size_t i);
const std::string& keyAt(const Value& v, size_t i);
const Value& memberAt(const Value& v, size_t i);
void assign(Value& to, const Value& from);

// The same over a value of a Tape, defined inline in platform/json_tape.h.
inline Kind kindOf(const TapeValue& v);
inline bool boolOf(const TapeValue& v);
inline std::string_view stringOf(const TapeValue& v);
inline int64_t intOf(const TapeValue& v);
inline uint64_t uintOf(const TapeValue& v);
inline double floatOf(const TapeValue& v);
inline size_t sizeOf(const TapeValue& v);
inline TapeValue elementAt(const TapeValue& v, size_t i);
inline std::string_view keyAt(const TapeValue& v, size_t i);
inline TapeValue memberAt(const TapeValue& v, size_t i);
void assign(Value& to, const TapeValue& from);
const char* jsonKind(const TapeValue& v);
void typeError(DecodeState& st, const TapeValue& v, const std::string& goType);

template <class T>
std::string goTypeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
    return "float64";
  } else if constexpr (std::is_integral_v<T>) {
    return std::string(std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (is_slice<T>::value || is_vector<T>::value) {
    return "[]" + goTypeName<typename T::value_type>();
  } else if constexpr (is_map<T>::value) {
    return "map[string]" + goTypeName<typename T::mapped_type>();
  } else if constexpr (is_optional<T>::value) {
    return "*" + goTypeName<typename T::value_type>();
  } else if constexpr (std::is_same_v<T, Time>) {
    return "time.Time";
  } else if constexpr (std::is_same_v<T, Value>) {
    return "interface {}";
  } else if constexpr (Record<T>) {
    return std::string(T::jsonName);
  } else {
    return "?";
  }
}

template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string> || is_slice<T>::value ||
                       is_vector<T>::value || is_map<T>::value) {
    return v.empty();
  } else if constexpr (is_optional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, Value>) {
    return kindOf(v) == Kind::Null;
  } else {
    return false;  // records and times are never empty
  }
}

void encodeTime(Writer& w, const Time& t);
void decodeTime(const Value& v, Time& t, DecodeState& st);
void decodeTime(const TapeValue& v, Time& t, DecodeState& st);

template <class T>
void encode(Writer& w, const T& v);
template <class T>
void decode(const Value& v, T& out, DecodeState& st);
// The decoding itself, over any source the accessors above read (a Value, or
// a Tape's: platform/json_tape.h); decode is it over a Value, compiled once
// per record.
template <class V, class T>
void decodeFrom(const V& v, T& out, DecodeState& st);

// A value of a record's field: through decode over a Value, so that each
// record's decoder stays compiled in its own unit.
template <class V, class T>
void decodeNested(const V& v, T& out, DecodeState& st) {
  if constexpr (std::is_same_v<V, Value>) {
    decode(v, out, st);
  } else {
    decodeFrom(v, out, st);
  }
}

template <Record T>
struct RecordTable {
  struct Entry {
    std::string_view key;
    bool omitEmpty;
    void (*enc)(Writer&, const T&, bool omitEmpty);
  };

  template <size_t I>
  static Entry entry() {
    constexpr auto f = fieldAt<I>(T::jsonFields());
    return Entry{
        f.key,
        (f.flags & kOmitEmpty) != 0,
        [](Writer& w, const T& rec, bool omit) {
          constexpr auto g = fieldAt<I>(T::jsonFields());
          const auto& m = rec.*(g.member);
          if (omit && isEmpty(m)) return;
          w.key(g.key);
          encode(w, m);
        },
    };
  }

  template <size_t... I>
  static auto build(std::index_sequence<I...>) {
    return std::array<Entry, sizeof...(I)>{entry<I>()...};
  }

  static const auto& entries() {
    static const auto table =
        build(std::make_index_sequence<decltype(T::jsonFields())::size>{});
    return table;
  }

  static const std::unordered_map<std::string_view, size_t>& byKey() {
    static const auto index = [] {
      std::unordered_map<std::string_view, size_t> m;
      const auto& e = entries();
      for (size_t i = 0; i < e.size(); ++i) m.emplace(e[i].key, i);
      return m;
    }();
    return index;
  }

  static const Entry* find(std::string_view key) {
    const auto& idx = byKey();
    if (auto it = idx.find(key); it != idx.end()) return &entries()[it->second];
    for (const auto& e : entries()) {
      if (equalFoldKey(e.key, key)) return &e;
    }
    return nullptr;
  }
};

// The decoders of a record's fields from a source V, in the order of its
// entries; made only for the sources a record is decoded from.
template <Record T, class V>
struct RecordDecoders {
  using Fn = void (*)(const V&, T&, DecodeState&);

  template <size_t I>
  static Fn one() {
    return [](const V& v, T& rec, DecodeState& st) {
      constexpr auto g = fieldAt<I>(T::jsonFields());
      decodeNested(v, rec.*(g.member), st);
    };
  }

  template <size_t... I>
  static auto build(std::index_sequence<I...>) {
    return std::array<Fn, sizeof...(I)>{one<I>()...};
  }

  static Fn at(const typename RecordTable<T>::Entry* e) {
    static const auto table = build(std::make_index_sequence<decltype(T::jsonFields())::size>{});
    return table[static_cast<size_t>(e - RecordTable<T>::entries().data())];
  }
};

template <class T>
void encode(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.string(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.number(static_cast<double>(v));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    w.integer(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    w.uinteger(static_cast<uint64_t>(v));
  } else if constexpr (is_slice<T>::value || is_vector<T>::value) {
    if constexpr (is_slice<T>::value) {
      if (v.isNil()) {
        w.null();
        return;
      }
    }
    w.beginArray();
    for (const auto& e : v) encode(w, e);
    w.endArray();
  } else if constexpr (is_map<T>::value) {
    if constexpr (!std::is_same_v<T, std::map<std::string, typename T::mapped_type>>) {
      if (v.isNil()) {
        w.null();
        return;
      }
    }
    w.beginObject();
    for (const auto& [k, e] : v) {
      w.key(k);
      encode(w, e);
    }
    w.endObject();
  } else if constexpr (is_optional<T>::value) {
    if (!v) {
      w.null();
    } else {
      encode(w, *v);
    }
  } else if constexpr (std::is_same_v<T, Time>) {
    encodeTime(w, v);
  } else if constexpr (std::is_same_v<T, Value>) {
    writeValue(w, v);
  } else if constexpr (Record<T>) {
    w.beginObject();
    for (const auto& e : RecordTable<T>::entries()) e.enc(w, v, e.omitEmpty);
    w.endObject();
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form");
  }
}

template <class V, class T>
void decodeInteger(const V& v, T& out, DecodeState& st) {
  const Kind kind = kindOf(v);
  if (kind == Kind::Uint) {
    const auto u = uintOf(v);
    if (u <= static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      out = static_cast<T>(u);
      return;
    }
  } else if (kind == Kind::Int) {
    const auto i = intOf(v);
    if constexpr (std::is_signed_v<T>) {
      if (i >= static_cast<int64_t>(std::numeric_limits<T>::min()) &&
          i <= static_cast<int64_t>(std::numeric_limits<T>::max())) {
        out = static_cast<T>(i);
        return;
      }
    } else {
      if (i >= 0 && static_cast<uint64_t>(i) <= std::numeric_limits<T>::max()) {
        out = static_cast<T>(i);
        return;
      }
    }
  }
  typeError(st, v, goTypeName<T>());
}

template <class T>
void decode(const Value& v, T& out, DecodeState& st) {
  decodeFrom(v, out, st);
}

template <class V, class T>
void decodeFrom(const V& v, T& out, DecodeState& st) {
  if (st.stop) return;
  if constexpr (std::is_same_v<T, Value>) {
    assign(out, v);
  } else if constexpr (is_slice<T>::value || is_vector<T>::value) {
    if (kindOf(v) == Kind::Null) {
      if constexpr (is_slice<T>::value) {
        out.setNil();
      } else {
        out.clear();
      }
      return;
    }
    if (kindOf(v) != Kind::Array) return typeError(st, v, goTypeName<T>());
    T fresh;
    if constexpr (is_slice<T>::value) fresh.markNonNil();
    const size_t n = sizeOf(v);
    fresh.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      fresh.emplace_back();
      decodeNested(elementAt(v, i), fresh.back(), st);
    }
    out = std::move(fresh);
  } else if constexpr (is_map<T>::value) {
    if (kindOf(v) == Kind::Null) {
      if constexpr (!std::is_same_v<T, std::map<std::string, typename T::mapped_type>>) {
        out.setNil();
      } else {
        out.clear();
      }
      return;
    }
    if (kindOf(v) != Kind::Object) return typeError(st, v, goTypeName<T>());
    if constexpr (!std::is_same_v<T, std::map<std::string, typename T::mapped_type>>) {
      out.markNonNil();
    }
    for (size_t i = 0, n = sizeOf(v); i < n; ++i) {
      typename T::mapped_type elem{};
      decodeNested(memberAt(v, i), elem, st);
      if constexpr (std::is_same_v<V, Value>) {
        out[keyAt(v, i)] = std::move(elem);
      } else {
        out[std::string(keyAt(v, i))] = std::move(elem);
      }
    }
  } else if constexpr (is_optional<T>::value) {
    if (kindOf(v) == Kind::Null) {
      out.reset();
      return;
    }
    if (!out) out.emplace();
    decodeNested(v, *out, st);
  } else {
    const Kind kind = kindOf(v);
    if (kind == Kind::Null) return;  // scalars and records keep their value
    if constexpr (std::is_same_v<T, bool>) {
      if (kind != Kind::Bool) return typeError(st, v, "bool");
      out = boolOf(v);
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (kind != Kind::String) return typeError(st, v, "string");
      out = stringOf(v);
    } else if constexpr (std::is_floating_point_v<T>) {
      if (kind != Kind::Int && kind != Kind::Uint && kind != Kind::Float) {
        return typeError(st, v, "float64");
      }
      out = static_cast<T>(floatOf(v));
    } else if constexpr (std::is_integral_v<T>) {
      decodeInteger(v, out, st);
    } else if constexpr (std::is_same_v<T, Time>) {
      decodeTime(v, out, st);
    } else if constexpr (Record<T>) {
      if (kind != Kind::Object) return typeError(st, v, std::string(T::jsonName));
      std::string savedName = std::move(st.recordName);
      st.recordName = std::string(T::jsonName);
      const auto& entries = RecordTable<T>::entries();
      // A stored record holds its fields in declared order, the empty ones
      // left out: the next few entries are tried before the index.
      size_t next = 0;
      for (size_t i = 0, n = sizeOf(v); i < n; ++i) {
        const std::string_view key = keyAt(v, i);
        const typename RecordTable<T>::Entry* entry = nullptr;
        for (size_t e = next, end = std::min(next + 8, entries.size()); e < end && !entry; ++e) {
          if (entries[e].key == key) entry = &entries[e];
        }
        if (!entry) entry = RecordTable<T>::find(key);
        if (!entry) continue;
        next = static_cast<size_t>(entry - entries.data()) + 1;
        const size_t pathLen = st.path.size();
        if (!st.path.empty()) st.path.push_back('.');
        st.path.append(entry->key);
        RecordDecoders<T, V>::at(entry)(memberAt(v, i), out, st);
        st.path.resize(pathLen);
        if (st.stop) break;
      }
      st.recordName = std::move(savedName);
    } else {
      static_assert(sizeof(T) == 0, "type has no JSON form");
    }
  }
}

// A decoder as a plain function, so that the steps around it (parsing, the
// error state) are compiled once, in json.cpp.
using DecodeFn = void (*)(const Value& v, void* out, DecodeState& st);

template <class T>
void decodeErased(const Value& v, void* out, DecodeState& st) {
  decode(v, *static_cast<T*>(out), st);
}

Error decodeValueWith(const Value& v, void* out, DecodeFn fn);
Error decodeFieldWith(const Value& v, std::string_view recordName, std::string_view key,
                      void* out, DecodeFn fn);
enum class TextForm { First, FirstObject, Whole };
Error decodeTextWith(std::string_view text, TextForm form, void* out, DecodeFn fn);

}  // namespace detail

// Written as encodeTo writes it, but with every kSecret field left out
// ("platform/json_redact.h" has the definition).
template <class T>
void encodeRedacted(Writer& w, const T& v);

// Decodes a parsed value into `out`; keys the value lacks keep their value.
// Returns the first type error (the other fields are still filled).
template <class T>
Error decodeValue(const Value& v, T& out) {
  return detail::decodeValueWith(v, &out, &detail::decodeErased<T>);
}

// The same from a value of a Tape (platform/json_tape.h), with the same
// results and errors.
template <class T>
Error decodeValue(const TapeValue& v, T& out) {
  detail::DecodeState st;
  detail::decodeFrom(v, out, st);
  return st.first;
}

// Decodes `v` as a record called `recordName` whose one field is `key`, for
// a key known only at run time: the errors read as that record's would.
template <class T>
Error decodeField(const Value& v, std::string_view recordName, std::string_view key, T& out) {
  return detail::decodeFieldWith(v, recordName, key, &out, &detail::decodeErased<T>);
}

// A request body: the first value of the text, decoded into `out`.
template <class T>
Error decodeFirst(std::string_view text, T& out) {
  return detail::decodeTextWith(text, detail::TextForm::First, &out, &detail::decodeErased<T>);
}

// The same, and the value must be an object ("expected an object" when it is
// not): a bare null, which would decode into any record unchanged, fails.
template <class T>
Error decodeFirstObject(std::string_view text, T& out) {
  return detail::decodeTextWith(text, detail::TextForm::FirstObject, &out,
                                &detail::decodeErased<T>);
}

// A stored document: the whole text is one value, decoded into `out`.
template <class T>
Error unmarshal(std::string_view text, T& out) {
  return detail::decodeTextWith(text, detail::TextForm::Whole, &out, &detail::decodeErased<T>);
}

template <class T>
void encodeTo(Writer& w, const T& v) {
  detail::encode(w, v);
}

// Compact text without a final newline.
template <class T>
std::string marshal(const T& v) {
  std::string out;
  Writer w(out);
  detail::encode(w, v);
  return out;
}

// Two blanks per level, no final newline.
template <class T>
std::string marshalIndent(const T& v) {
  std::string out;
  Writer w(out, 2);
  detail::encode(w, v);
  return out;
}

}  // namespace zyt::json

// A record's codec is compiled once, in its own unit, instead of in every
// unit that includes its header: the header names the record after its
// definition, at global scope,
//   ZYT_JSON_EXTERN(zyt::objects::Zone);
// and the record's .cpp compiles it with ZYT_JSON_INSTANTIATE from
// "platform/json_codec.h".
#define ZYT_JSON_EXTERN(T)                                                          \
  extern template void zyt::json::detail::encode<T>(zyt::json::Writer&, const T&); \
  extern template void zyt::json::detail::decode<T>(const zyt::json::Value&, T&,   \
                                                    zyt::json::detail::DecodeState&); \
  extern template void zyt::json::encodeRedacted<T>(zyt::json::Writer&, const T&)
