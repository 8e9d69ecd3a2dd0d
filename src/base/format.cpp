#include "base/format.h"

#include <cxxabi.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <cstdlib>

namespace kestrel {

void FormatTo(std::string& out, const Redacted&, const FormatSpec&) { out += "[redacted]"; }

namespace fmtdetail {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

std::string Digits(unsigned long long v, int base, bool upper) {
  if (v == 0) return "0";
  const char* digits = upper ? kUpperHex : kLowerHex;
  std::string s;
  while (v > 0) {
    s += digits[v % base];
    v /= base;
  }
  return std::string(s.rbegin(), s.rend());
}

void PadNumber(std::string& out, std::string sign, std::string prefix, std::string digits, const FormatSpec& s) {
  if (s.precision >= 0 && static_cast<int>(digits.size()) < s.precision) {
    digits.insert(0, s.precision - digits.size(), '0');
  }
  size_t len = sign.size() + prefix.size() + digits.size();
  if (s.zero && !s.minus && s.precision < 0 && s.width > static_cast<int>(len)) {
    digits.insert(0, s.width - len, '0');
  }
  size_t start = out.size();
  out += sign;
  out += prefix;
  out += digits;
  Pad(out, start, s);
}

void AppendRune(std::string& out, uint32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Decodes one UTF-8 sequence; returns its length, or 0 when it is invalid.
size_t DecodeRune(std::string_view s, size_t i, uint32_t& r) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t n;
  if (b < 0x80) {
    r = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    n = 2;
    r = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3;
    r = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4;
    r = b & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    r = (r << 6) | (c & 0x3F);
  }
  if ((n == 2 && r < 0x80) || (n == 3 && r < 0x800) || (n == 4 && (r < 0x10000 || r > 0x10FFFF)) ||
      (r >= 0xD800 && r <= 0xDFFF)) {
    return 0;
  }
  return n;
}

void Quote(std::string& out, std::string_view v) {
  out += '"';
  for (size_t i = 0; i < v.size();) {
    uint32_t r = 0;
    size_t n = DecodeRune(v, i, r);
    if (n == 0) {
      out += "\\x";
      out += kLowerHex[static_cast<unsigned char>(v[i]) >> 4];
      out += kLowerHex[static_cast<unsigned char>(v[i]) & 0xF];
      ++i;
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (r < 0x20 || r == 0x7F) {
          out += "\\x";
          out += kLowerHex[r >> 4];
          out += kLowerHex[r & 0xF];
        } else if ((r >= 0x80 && r < 0xA0) || r == 0xAD || r == 0xFEFF || (r >= 0x2028 && r <= 0x2029)) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u%04x", r);
          out += buf;
        } else {
          AppendRune(out, r);
        }
    }
    i += n;
  }
  out += '"';
}

void Hex(std::string& out, std::span<const uint8_t> v, const FormatSpec& s) {
  const char* digits = s.verb == 'X' ? kUpperHex : kLowerHex;
  for (size_t i = 0; i < v.size(); ++i) {
    if (s.space && i > 0) out += ' ';
    if (s.sharp && (s.space || i == 0)) out += s.verb == 'X' ? "0X" : "0x";
    out += digits[v[i] >> 4];
    out += digits[v[i] & 0xF];
  }
}

}  // namespace

void Pad(std::string& out, size_t start, const FormatSpec& s) {
  if (s.width < 0) return;
  // Width counts characters (runes), as in Go.
  size_t runes = 0;
  for (size_t i = start; i < out.size(); ++i) {
    if ((static_cast<unsigned char>(out[i]) & 0xC0) != 0x80) ++runes;
  }
  if (runes >= static_cast<size_t>(s.width)) return;
  size_t fill = s.width - runes;
  if (s.minus) {
    out.append(fill, ' ');
  } else {
    out.insert(start, fill, ' ');
  }
}

void BadVerb(std::string& out, const FormatSpec& s, std::string_view type, std::string_view value) {
  out += "%!";
  out += s.verb;
  out += '(';
  out += type;
  out += '=';
  out += value;
  out += ')';
}

void FormatInt(std::string& out, long long v, const FormatSpec& s) {
  unsigned long long mag = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  // In %+v the '+' asks for field names, not for a sign.
  bool plus = s.plus && s.verb != 'v';
  std::string sign = v < 0 ? "-" : (plus ? "+" : (s.space ? " " : ""));
  switch (s.verb) {
    case 'd':
    case 'v':
      PadNumber(out, sign, "", Digits(mag, 10, false), s);
      break;
    case 'x':
    case 'X':
      PadNumber(out, sign, s.sharp ? (s.verb == 'x' ? "0x" : "0X") : "", Digits(mag, 16, s.verb == 'X'), s);
      break;
    case 'o':
      PadNumber(out, sign, s.sharp ? "0" : "", Digits(mag, 8, false), s);
      break;
    case 'b':
      PadNumber(out, sign, "", Digits(mag, 2, false), s);
      break;
    case 'c': {
      size_t start = out.size();
      AppendRune(out, static_cast<uint32_t>(v));
      Pad(out, start, s);
      break;
    }
    case 'q': {
      size_t start = out.size();
      std::string r;
      AppendRune(r, static_cast<uint32_t>(v));
      std::string q;
      Quote(q, r);
      out += '\'';
      out += q.substr(1, q.size() - 2);
      out += '\'';
      Pad(out, start, s);
      break;
    }
    case 'f':
    case 'e':
    case 'g':
    case 's':
    default:
      BadVerb(out, s, "int", std::to_string(v));
  }
}

void FormatUint(std::string& out, unsigned long long v, const FormatSpec& s) {
  if (s.verb == 'c' || s.verb == 'q') {
    FormatInt(out, static_cast<long long>(v), s);
    return;
  }
  std::string sign = (s.plus && s.verb != 'v') ? "+" : "";
  switch (s.verb) {
    case 'd':
    case 'v':
      PadNumber(out, sign, "", Digits(v, 10, false), s);
      break;
    case 'x':
    case 'X':
      PadNumber(out, sign, s.sharp ? (s.verb == 'x' ? "0x" : "0X") : "", Digits(v, 16, s.verb == 'X'), s);
      break;
    case 'o':
      PadNumber(out, sign, s.sharp ? "0" : "", Digits(v, 8, false), s);
      break;
    case 'b':
      PadNumber(out, sign, "", Digits(v, 2, false), s);
      break;
    default:
      BadVerb(out, s, "uint", std::to_string(v));
  }
}

void FormatFloat(std::string& out, double v, const FormatSpec& s) {
  size_t start = out.size();
  if (std::isnan(v)) {
    out += "NaN";
    Pad(out, start, s);
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-Inf" : (s.plus ? "+Inf" : "+Inf");
    Pad(out, start, s);
    return;
  }
  char buf[512];
  std::to_chars_result res{};
  switch (s.verb) {
    case 'f':
    case 'F':
      res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, s.precision < 0 ? 6 : s.precision);
      break;
    case 'e':
      res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, s.precision < 0 ? 6 : s.precision);
      break;
    case 'v':
    case 'g':
      if (s.precision >= 0) {
        res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, s.precision);
      } else {
        // Go's %v: shortest form, exponent only for very large or small values.
        double a = std::fabs(v);
        auto fmt = (a != 0 && (a < 1e-4 || a >= 1e21)) ? std::chars_format::scientific : std::chars_format::fixed;
        res = std::to_chars(buf, buf + sizeof buf, v, fmt);
      }
      break;
    default:
      BadVerb(out, s, "float64", std::to_string(v));
      return;
  }
  std::string text(buf, res.ptr);
  // Go writes exponents with at least two digits: 1e-05, 1e+21.
  if (auto e = text.find('e'); e != std::string::npos) {
    std::string mant = text.substr(0, e);
    std::string exp = text.substr(e + 1);
    char sign = '+';
    if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) {
      sign = exp[0];
      exp = exp.substr(1);
    }
    if (exp.size() < 2) exp.insert(0, 2 - exp.size(), '0');
    text = mant + "e" + sign + exp;
  }
  std::string sign;
  if (!text.empty() && text[0] == '-') {
    sign = "-";
    text = text.substr(1);
  } else if (s.plus && s.verb != 'v') {
    sign = "+";
  } else if (s.space) {
    sign = " ";
  }
  FormatSpec ns = s;
  ns.precision = -1;
  PadNumber(out, sign, "", text, ns);
}

void FormatBool(std::string& out, bool v, const FormatSpec& s) {
  if (s.verb != 'v' && s.verb != 't') {
    BadVerb(out, s, "bool", v ? "true" : "false");
    return;
  }
  size_t start = out.size();
  out += v ? "true" : "false";
  Pad(out, start, s);
}

void FormatString(std::string& out, std::string_view v, const FormatSpec& s) {
  size_t start = out.size();
  std::string_view text = v;
  if (s.precision >= 0 && (s.verb == 's' || s.verb == 'v' || s.verb == 'q')) {
    // Precision truncates to that many runes.
    size_t i = 0;
    int runes = 0;
    while (i < text.size() && runes < s.precision) {
      uint32_t r;
      size_t n = DecodeRune(text, i, r);
      i += n == 0 ? 1 : n;
      ++runes;
    }
    text = text.substr(0, i);
  }
  switch (s.verb) {
    case 'v':
      if (s.sharp) {
        Quote(out, text);
      } else {
        out += text;
      }
      break;
    case 's':
      out += text;
      break;
    case 'q':
      Quote(out, text);
      break;
    case 'x':
    case 'X':
      Hex(out, {reinterpret_cast<const uint8_t*>(text.data()), text.size()}, s);
      break;
    default:
      out.resize(start);
      BadVerb(out, s, "string", v);
      return;
  }
  Pad(out, start, s);
}

void FormatBytes(std::string& out, std::span<const uint8_t> v, const FormatSpec& s) {
  size_t start = out.size();
  switch (s.verb) {
    case 'x':
    case 'X':
      Hex(out, v, s);
      break;
    case 's':
      out.append(reinterpret_cast<const char*>(v.data()), v.size());
      break;
    case 'q':
      Quote(out, {reinterpret_cast<const char*>(v.data()), v.size()});
      break;
    case 'v':
      if (s.sharp) {
        out += "[]byte{";
        for (size_t i = 0; i < v.size(); ++i) {
          if (i > 0) out += ", ";
          out += "0x";
          out += Digits(v[i], 16, false);
        }
        out += '}';
      } else {
        out += '[';
        for (size_t i = 0; i < v.size(); ++i) {
          if (i > 0) out += ' ';
          out += std::to_string(v[i]);
        }
        out += ']';
      }
      break;
    case 'd':
      out += '[';
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += ' ';
        out += std::to_string(v[i]);
      }
      out += ']';
      break;
    default:
      BadVerb(out, s, "[]uint8", "...");
      return;
  }
  Pad(out, start, s);
}

void FormatPointer(std::string& out, const void* p, const FormatSpec& s) {
  size_t start = out.size();
  out += "0x";
  out += Digits(reinterpret_cast<uintptr_t>(p), 16, false);
  Pad(out, start, s);
}

void FormatError(std::string& out, const Error& e, const FormatSpec& s) {
  switch (s.verb) {
    case 'v':
    case 's':
    case 'w':
      FormatString(out, e.Message(), FormatSpec{.verb = 's', .minus = s.minus, .width = s.width});
      break;
    case 'q':
      FormatString(out, e.Message(), s);
      break;
    default:
      BadVerb(out, s, "error", e.Message());
  }
}

void FormatNil(std::string& out, const FormatSpec& s) {
  size_t start = out.size();
  out += "<nil>";
  Pad(out, start, s);
}

// Go's time.Duration text: "1h2m3.5s", "1.5ms", "0s".
void FormatDuration(std::string& out, std::chrono::nanoseconds d, const FormatSpec& s) {
  size_t start = out.size();
  long long ns = d.count();
  if (s.verb == 'd') {
    out += std::to_string(ns);
    Pad(out, start, s);
    return;
  }
  std::string text;
  bool neg = ns < 0;
  unsigned long long u = neg ? 0ULL - static_cast<unsigned long long>(ns) : static_cast<unsigned long long>(ns);
  auto fraction = [](unsigned long long v, int digits) {
    // v split into integer part and up to `digits` decimals without trailing zeros.
    unsigned long long div = 1;
    for (int i = 0; i < digits; ++i) div *= 10;
    std::string r = std::to_string(v / div);
    unsigned long long frac = v % div;
    if (frac != 0) {
      std::string f = std::to_string(frac);
      f.insert(0, digits - f.size(), '0');
      while (!f.empty() && f.back() == '0') f.pop_back();
      r += "." + f;
    }
    return r;
  };
  if (u == 0) {
    text = "0s";
  } else if (u < 1000ULL) {
    text = std::to_string(u) + "ns";
  } else if (u < 1000000ULL) {
    text = fraction(u, 3) + "µs";
  } else if (u < 1000000000ULL) {
    text = fraction(u, 6) + "ms";
  } else {
    unsigned long long secs_ns = u % 60000000000ULL;
    unsigned long long mins = u / 60000000000ULL;
    text = fraction(secs_ns, 9) + "s";
    if (mins > 0) {
      text = std::to_string(mins % 60) + "m" + text;
      if (mins >= 60) text = std::to_string(mins / 60) + "h" + text;
    }
  }
  if (neg) text = "-" + text;
  out += text;
  Pad(out, start, s);
}

// Go's default time text: "2006-01-02 15:04:05.999999999 +0000 UTC".
void FormatTime(std::string& out, std::chrono::system_clock::time_point t, const FormatSpec& s) {
  size_t start = out.size();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  long long secs = ns / 1000000000LL;
  long long frac = ns % 1000000000LL;
  if (frac < 0) {
    frac += 1000000000LL;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  out += buf;
  if (frac != 0) {
    std::string f = std::to_string(frac);
    f.insert(0, 9 - f.size(), '0');
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  out += " +0000 UTC";
  Pad(out, start, s);
}

std::string Demangle(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string r = (status == 0 && d != nullptr) ? d : name;
  std::free(d);
  return r;
}

const Error* FormatInto(std::string& out, std::string_view fmt, std::span<const FormatArg> args) {
  const Error* wrapped = nullptr;
  size_t argi = 0;
  out.reserve(out.size() + fmt.size() + 16 * args.size());
  for (size_t i = 0; i < fmt.size();) {
    char c = fmt[i];
    if (c != '%') {
      size_t next = fmt.find('%', i);
      if (next == std::string_view::npos) next = fmt.size();
      out.append(fmt.substr(i, next - i));
      i = next;
      continue;
    }
    ++i;
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    FormatSpec spec;
    for (; i < fmt.size(); ++i) {
      char f = fmt[i];
      if (f == '+') spec.plus = true;
      else if (f == '#') spec.sharp = true;
      else if (f == '-') spec.minus = true;
      else if (f == '0') spec.zero = true;
      else if (f == ' ') spec.space = true;
      else break;
    }
    auto read_number = [&](int& target) {
      if (i < fmt.size() && fmt[i] == '*') {
        ++i;
        target = -1;
        return;
      }
      int n = -1;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
        n = (n < 0 ? 0 : n * 10) + (fmt[i] - '0');
        if (n > 10000) n = 10000;
        ++i;
      }
      target = n;
    };
    read_number(spec.width);
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      read_number(spec.precision);
      if (spec.precision < 0) spec.precision = 0;
    }
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    spec.verb = fmt[i++];
    if (spec.verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      out += spec.verb;
      out += "(MISSING)";
      continue;
    }
    const FormatArg& arg = args[argi++];
    if (spec.verb == 'T') {
      size_t start = out.size();
      out += arg.type_name();
      Pad(out, start, spec);
      continue;
    }
    if (spec.verb == 'w') {
      if (arg.error != nullptr && wrapped == nullptr) wrapped = arg.error;
      if (arg.error == nullptr) {
        out += "%!w(";
        out += arg.type_name();
        out += '=';
        FormatSpec vs;
        arg.format(out, arg.value, vs);
        out += ')';
        continue;
      }
    }
    arg.format(out, arg.value, spec);
  }
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += args[k].type_name();
      out += '=';
      FormatSpec vs;
      args[k].format(out, args[k].value, vs);
    }
    out += ')';
  }
  return wrapped;
}

}  // namespace fmtdetail

FieldWriter::FieldWriter(std::string& out, const FormatSpec& spec, std::string_view type_name)
    : out_(out), spec_(spec), inner_(spec), start_(out.size()) {
  inner_.width = -1;
  if (spec_.sharp) out_ += type_name;
  out_ += '{';
}

void FieldWriter::Separator(std::string_view name) {
  if (!first_) out_ += spec_.sharp ? ", " : " ";
  first_ = false;
  if (spec_.plus || spec_.sharp) {
    out_ += name;
    out_ += ':';
  }
}

void FieldWriter::Done() {
  out_ += '}';
  fmtdetail::Pad(out_, start_, spec_);
}

}  // namespace kestrel
