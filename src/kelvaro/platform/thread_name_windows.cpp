#include "kelvaro/platform/thread_name.hpp"

#include <windows.h>

#include <string>

namespace kelvaro::platform {

void name_this_thread(const char* name) {
  // SetThreadDescription exists from Windows 10 1607 on; looked up so that the program still
  // starts on older systems, where threads stay unnamed.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set_description == nullptr) return;
  std::wstring wide;
  for (const char* p = name; *p != '\0'; ++p) wide.push_back(static_cast<unsigned char>(*p));
  set_description(GetCurrentThread(), wide.c_str());
}

}  // namespace kelvaro::platform
