#pragma once
// Command lines as CommandLineToArgvW (and the C runtime) read them back.
#include <string>
#include <vector>

namespace os::win {

// One argument, quoted only when it must be: blanks, quotes, or empty.
std::wstring quoteArg(const std::wstring& a);
// The program and its arguments, each read back as exactly one argument.
std::wstring commandLine(const std::wstring& program, const std::vector<std::wstring>& args);

}  // namespace os::win
