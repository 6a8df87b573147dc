#include "base/format.h"

#include <cstdio>

namespace base {
namespace {

// Bytes below 0x20 and 0x7f; everything else (UTF-8 text, backslashes of paths) as it is.
void appendEscaped(std::string& out, std::string_view s) {
  static const char digits[] = "0123456789abcdef";
  for (unsigned char c : s) {
    if (c >= 0x20 && c != 0x7f) {
      out += char(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
}

void appendText(std::string& out, std::string_view s, bool escape) {
  if (escape)
    appendEscaped(out, s);
  else
    out.append(s);
}

void appendNatural(std::string& out, const FormatArg& a, bool escape) {
  char buf[64];
  switch (a.kind) {
    case FormatArg::Int: out += std::to_string(a.i); break;
    case FormatArg::Uint: out += std::to_string(a.u); break;
    case FormatArg::Float: std::snprintf(buf, sizeof buf, "%g", a.f); out += buf; break;
    case FormatArg::Text: case FormatArg::Bytes: appendText(out, a.s, escape); break;
    case FormatArg::Bool: out += a.b ? "true" : "false"; break;
    case FormatArg::Err: appendText(out, text(*a.e), escape); break;
  }
}

void appendHex(std::string& out, const FormatArg& a, bool escape) {
  static const char digits[] = "0123456789abcdef";
  switch (a.kind) {
    case FormatArg::Int:
      if (a.i < 0) { out += '-'; appendHex(out, FormatArg(static_cast<uint64_t>(-(a.i + 1)) + 1), escape); return; }
      appendHex(out, FormatArg(static_cast<uint64_t>(a.i)), escape);
      return;
    case FormatArg::Uint: {
      char buf[17];
      int n = 0;
      uint64_t v = a.u;
      do { buf[n++] = digits[v & 15]; v >>= 4; } while (v);
      while (n) out += buf[--n];
      return;
    }
    case FormatArg::Text: case FormatArg::Bytes:
      for (unsigned char c : a.s) { out += digits[c >> 4]; out += digits[c & 15]; }
      return;
    default: appendNatural(out, a, escape);
  }
}

}  // namespace

std::string formatArgs(std::string_view fmt, std::initializer_list<FormatArg> args, bool escape) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  auto next = args.begin();
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%' || i + 1 == fmt.size()) { out += c; continue; }
    char verb = fmt[++i];
    if (verb == '%') { out += '%'; continue; }
    if (next == args.end()) { out += "%!"; out += verb; out += "(MISSING)"; continue; }
    const FormatArg& a = *next++;
    switch (verb) {
      case 'x': appendHex(out, a, escape); break;
      case 't':
        if (a.kind == FormatArg::Bool) out += a.b ? "true" : "false"; else appendNatural(out, a, escape);
        break;
      default: appendNatural(out, a, escape); break;  // %d %s %v
    }
  }
  return out;
}

}  // namespace base
