// A typed printf that understands the placeholders the system's texts are
// written with: %s %d %x %X %f %v %+v %#v %q %w %T %p %% (and %t %c %o %b %e %g),
// with flags, width and precision. Message texts can therefore stand in the
// code exactly as the system writes them.
//
// Types opt in to %v / %+v / %#v by an ADL-visible function
//   void FormatTo(std::string& out, const T& value, const FormatSpec& spec);
// and name themselves for %T with a static member `kTypeName` (or an ADL
// function `std::string_view KestrelTypeName(const T*)`).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace kestrel {

struct FormatSpec {
  char verb = 'v';
  bool plus = false;   // '+': field names in %+v, sign for numbers
  bool sharp = false;  // '#': detailed form in %#v, 0x prefix for %x
  bool minus = false;  // '-': pad on the right
  bool zero = false;   // '0': pad numbers with zeros
  bool space = false;  // ' ': spaces between hex bytes, sign space
  int width = -1;
  int precision = -1;
};

// Text that must never appear in a log line: prints "[redacted]" in every form.
struct Redacted {
  std::string_view what;
};
void FormatTo(std::string& out, const Redacted&, const FormatSpec&);

namespace fmtdetail {

void FormatInt(std::string& out, long long v, const FormatSpec& s);
void FormatUint(std::string& out, unsigned long long v, const FormatSpec& s);
void FormatFloat(std::string& out, double v, const FormatSpec& s);
void FormatBool(std::string& out, bool v, const FormatSpec& s);
void FormatString(std::string& out, std::string_view v, const FormatSpec& s);
void FormatBytes(std::string& out, std::span<const uint8_t> v, const FormatSpec& s);
void FormatPointer(std::string& out, const void* p, const FormatSpec& s);
void FormatError(std::string& out, const Error& e, const FormatSpec& s);
void FormatDuration(std::string& out, std::chrono::nanoseconds d, const FormatSpec& s);
void FormatTime(std::string& out, std::chrono::system_clock::time_point t, const FormatSpec& s);
void FormatNil(std::string& out, const FormatSpec& s);
void BadVerb(std::string& out, const FormatSpec& s, std::string_view type, std::string_view value);
void Pad(std::string& out, size_t start, const FormatSpec& s);
std::string Demangle(const char* name);

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};
template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsDuration : std::false_type {};
template <class R, class P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};

template <class T>
concept HasFormatTo = requires(std::string& out, const T& v, const FormatSpec& s) { FormatTo(out, v, s); };
template <class T>
concept HasTypeNameMember = requires { T::kTypeName; };
template <class T>
concept HasTypeNameFn = requires(const T* p) { KestrelTypeName(p); };

template <class T>
std::string TypeName();

template <class T>
void FormatValue(std::string& out, const T& v, const FormatSpec& s);

// Sequences print as [a b c] (%v) or as a typed list in %#v.
template <class T>
void FormatSequence(std::string& out, const T& seq, const FormatSpec& s) {
  size_t start = out.size();
  FormatSpec inner = s;
  inner.width = -1;
  if (s.sharp && s.verb == 'v') {
    out += TypeName<T>();
    out += '{';
    bool first = true;
    for (const auto& e : seq) {
      if (!first) out += ", ";
      first = false;
      FormatValue(out, e, inner);
    }
    out += '}';
  } else {
    out += '[';
    bool first = true;
    for (const auto& e : seq) {
      if (!first) out += ' ';
      first = false;
      FormatValue(out, e, inner);
    }
    out += ']';
  }
  Pad(out, start, s);
}

template <class T>
void FormatValue(std::string& out, const T& v, const FormatSpec& s) {
  using D = std::remove_cvref_t<T>;
  if constexpr (HasFormatTo<D>) {
    if (s.verb == 'p') {
      FormatPointer(out, &v, s);
    } else {
      FormatTo(out, v, s);
    }
  } else if constexpr (std::is_same_v<D, bool>) {
    FormatBool(out, v, s);
  } else if constexpr (std::is_same_v<D, Error>) {
    FormatError(out, v, s);
  } else if constexpr (std::is_enum_v<D>) {
    FormatValue(out, static_cast<std::underlying_type_t<D>>(v), s);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    FormatInt(out, static_cast<long long>(v), s);
  } else if constexpr (std::is_integral_v<D>) {
    FormatUint(out, static_cast<unsigned long long>(v), s);
  } else if constexpr (std::is_floating_point_v<D>) {
    FormatFloat(out, static_cast<double>(v), s);
  } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
    FormatNil(out, s);
  } else if constexpr (std::is_convertible_v<const D&, std::string_view> && !std::is_pointer_v<D>) {
    FormatString(out, std::string_view(v), s);
  } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
    if (v == nullptr) {
      FormatNil(out, s);
    } else {
      FormatString(out, std::string_view(v), s);
    }
  } else if constexpr (std::is_convertible_v<const D&, std::span<const uint8_t>>) {
    FormatBytes(out, std::span<const uint8_t>(v), s);
  } else if constexpr (IsDuration<D>::value) {
    FormatDuration(out, std::chrono::duration_cast<std::chrono::nanoseconds>(v), s);
  } else if constexpr (std::is_same_v<D, std::chrono::system_clock::time_point>) {
    FormatTime(out, v, s);
  } else if constexpr (IsOptional<D>::value) {
    if (v.has_value()) {
      FormatValue(out, *v, s);
    } else {
      FormatNil(out, s);
    }
  } else if constexpr (IsSharedPtr<D>::value || std::is_pointer_v<D>) {
    if (s.verb == 'p') {
      FormatPointer(out, static_cast<const void*>(&*v), s);
    } else if (v == nullptr) {
      FormatNil(out, s);
    } else {
      // Pointers to records print as the record with a leading '&', as Go does.
      if (s.verb == 'v' && !s.sharp) out += '&';
      FormatValue(out, *v, s);
    }
  } else if constexpr (IsMap<D>::value) {
    size_t start = out.size();
    FormatSpec inner = s;
    inner.width = -1;
    out += s.sharp ? TypeName<D>() + "{" : std::string("map[");
    bool first = true;
    for (const auto& [k, val] : v) {
      if (!first) out += s.sharp ? ", " : " ";
      first = false;
      FormatValue(out, k, inner);
      out += ':';
      FormatValue(out, val, inner);
    }
    out += s.sharp ? '}' : ']';
    Pad(out, start, s);
  } else if constexpr (requires { v.begin(); v.end(); }) {
    FormatSequence(out, v, s);
  } else {
    static_assert(sizeof(D) == 0, "type cannot be formatted: give it a FormatTo function");
  }
}

// The name %T prints, Go-style: "string", "int", "[]uint8", or the type's own name.
template <class T>
std::string TypeName() {
  using D = std::remove_cvref_t<T>;
  if constexpr (HasTypeNameMember<D>) {
    return std::string(D::kTypeName);
  } else if constexpr (HasTypeNameFn<D>) {
    return std::string(KestrelTypeName(static_cast<const D*>(nullptr)));
  } else if constexpr (std::is_same_v<D, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<D, Error>) {
    return "*errors.errorString";
  } else if constexpr (std::is_same_v<D, int>) {
    return "int";
  } else if constexpr (std::is_same_v<D, int8_t>) {
    return "int8";
  } else if constexpr (std::is_same_v<D, int16_t>) {
    return "int16";
  } else if constexpr (std::is_same_v<D, uint8_t>) {
    return "uint8";
  } else if constexpr (std::is_same_v<D, uint16_t>) {
    return "uint16";
  } else if constexpr (std::is_same_v<D, uint32_t>) {
    return "uint32";
  } else if constexpr (std::is_same_v<D, uint64_t> || std::is_same_v<D, unsigned long long>) {
    return "uint64";
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    return "int64";
  } else if constexpr (std::is_floating_point_v<D>) {
    return "float64";
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    return "string";
  } else if constexpr (std::is_convertible_v<const D&, std::span<const uint8_t>>) {
    return "[]uint8";
  } else if constexpr (IsDuration<D>::value) {
    return "time.Duration";
  } else if constexpr (std::is_same_v<D, std::chrono::system_clock::time_point>) {
    return "time.Time";
  } else if constexpr (IsSharedPtr<D>::value) {
    return "*" + TypeName<typename D::element_type>();
  } else if constexpr (std::is_pointer_v<D>) {
    return "*" + TypeName<std::remove_pointer_t<D>>();
  } else if constexpr (IsOptional<D>::value) {
    return "*" + TypeName<typename D::value_type>();
  } else if constexpr (IsMap<D>::value) {
    return "map[" + TypeName<typename D::key_type>() + "]" + TypeName<typename D::mapped_type>();
  } else if constexpr (IsVector<D>::value) {
    return "[]" + TypeName<typename D::value_type>();
  } else {
    return Demangle(typeid(D).name());
  }
}

// One argument of a format call, type-erased.
struct FormatArg {
  const void* value;
  void (*format)(std::string& out, const void* value, const FormatSpec& spec);
  std::string (*type_name)();
  const Error* error;  // set when the argument is an Error (for %w)

  template <class T>
  static FormatArg Of(const T& v) {
    const Error* err = nullptr;
    if constexpr (std::is_same_v<std::remove_cvref_t<T>, Error>) err = &v;
    return FormatArg{
        &v,
        [](std::string& out, const void* p, const FormatSpec& s) {
          FormatValue(out, *static_cast<const T*>(p), s);
        },
        &TypeName<T>,
        err,
    };
  }
};

// Formats into out; returns the first %w argument, if any.
const Error* FormatInto(std::string& out, std::string_view fmt, std::span<const FormatArg> args);

}  // namespace fmtdetail

template <class... Args>
std::string Sprintf(std::string_view fmt, const Args&... args) {
  std::string out;
  if constexpr (sizeof...(Args) == 0) {
    fmtdetail::FormatInto(out, fmt, {});
  } else {
    const fmtdetail::FormatArg list[] = {fmtdetail::FormatArg::Of(args)...};
    fmtdetail::FormatInto(out, fmt, list);
  }
  return out;
}

// An error whose text is the formatted message; a %w argument becomes its cause.
template <class... Args>
Error Errorf(std::string_view fmt, const Args&... args) {
  std::string out;
  const Error* cause = nullptr;
  if constexpr (sizeof...(Args) == 0) {
    fmtdetail::FormatInto(out, fmt, {});
  } else {
    const fmtdetail::FormatArg list[] = {fmtdetail::FormatArg::Of(args)...};
    cause = fmtdetail::FormatInto(out, fmt, list);
  }
  if (cause != nullptr) return Error::Wrap(std::move(out), *cause);
  return Error::New(std::move(out));
}

// Builds the three record forms: {a b} (%v), {A:a B:b} (%+v) and
// pkg.T{A:"a", B:1} (%#v). Use it inside a type's FormatTo.
class FieldWriter {
 public:
  FieldWriter(std::string& out, const FormatSpec& spec, std::string_view type_name);
  template <class V>
  FieldWriter& Field(std::string_view name, const V& value) {
    Separator(name);
    fmtdetail::FormatValue(out_, value, inner_);
    return *this;
  }
  void Done();

 private:
  void Separator(std::string_view name);
  std::string& out_;
  FormatSpec spec_;
  FormatSpec inner_;
  size_t start_;
  bool first_ = true;
};

}  // namespace kestrel
