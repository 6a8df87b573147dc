#include "os/win/cmdline.h"

namespace os::win {

std::wstring quoteArg(const std::wstring& a) {
  if (!a.empty() && a.find_first_of(L" \t\n\v\"") == std::wstring::npos) return a;
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : a) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    // Backslashes count only before a quote: there they are doubled, and the quote escaped.
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out += c;
  }
  out.append(slashes * 2, L'\\');
  out += L'"';
  return out;
}

std::wstring commandLine(const std::wstring& program, const std::vector<std::wstring>& args) {
  // The program name is read without backslash escapes; a path holds no quote, so quoting it
  // whole is exact.
  std::wstring cmd = L"\"" + program + L"\"";
  for (auto& a : args) cmd += L" " + quoteArg(a);
  return cmd;
}

}  // namespace os::win
