// What Windows reads from run_kelvaro.exe before and beside running it: the application
// manifest, the icon that Explorer, the shortcut and the uninstaller entry show, and the
// version information of the file's properties. Read from the built exe the way Windows reads
// them.
#include <windows.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kelvaro/window/webview2/resources.h"

namespace {

// The resource types, as the wide names that the W functions take.
const LPCWSTR MANIFEST = MAKEINTRESOURCEW(24);
const LPCWSTR ICON_GROUP = MAKEINTRESOURCEW(14);
const LPCWSTR ICON_IMAGE = MAKEINTRESOURCEW(3);

struct Module {
  HMODULE h = LoadLibraryExW(L"Z:" KELVARO_RUN_KELVARO_W, nullptr,
                             LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ~Module() {
    if (h != nullptr) FreeLibrary(h);
  }
};

std::string resource_bytes(HMODULE module, LPCWSTR name, LPCWSTR type) {
  const HRSRC found = FindResourceW(module, name, type);
  if (found == nullptr) return {};
  const HGLOBAL loaded = LoadResource(module, found);
  const auto* data = static_cast<const char*>(LockResource(loaded));
  return data != nullptr ? std::string(data, SizeofResource(module, found)) : std::string();
}

BOOL CALLBACK first_name(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR param) {
  *reinterpret_cast<LPCWSTR*>(param) = name;
  return FALSE;
}

TEST(ExeResources, TheManifestAsksForPerMonitorDpiThemedControlsAndNoElevation) {
  Module exe;
  ASSERT_NE(exe.h, nullptr) << GetLastError();
  const std::string manifest = resource_bytes(exe.h, MAKEINTRESOURCEW(1), MANIFEST);
  ASSERT_FALSE(manifest.empty()) << "no application manifest";
  for (const char* wanted :
       {">PerMonitorV2, PerMonitor<", ">true/pm<",
        "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"",
        "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}", "level=\"asInvoker\"", ">true</longPathAware>"}) {
    EXPECT_NE(manifest.find(wanted), std::string::npos) << wanted << " missing:\n" << manifest;
  }
  EXPECT_EQ(manifest.find('@'), std::string::npos) << "a value left unfilled:\n" << manifest;
}

#pragma pack(push, 2)
struct IconGroupEntry {
  BYTE width, height, colours, reserved;
  WORD planes, bits;
  DWORD bytes;
  WORD id;
};
#pragma pack(pop)

TEST(ExeResources, TheFirstIconIsTheProgramsAtEverySizeWindowsAsksFor) {
  Module exe;
  ASSERT_NE(exe.h, nullptr) << GetLastError();
  LPCWSTR first = nullptr;
  EnumResourceNamesW(exe.h, ICON_GROUP, first_name, reinterpret_cast<LONG_PTR>(&first));
  ASSERT_TRUE(first != nullptr && IS_INTRESOURCE(first));
  EXPECT_EQ(reinterpret_cast<ULONG_PTR>(first), static_cast<ULONG_PTR>(KELVARO_ICON_ID));

  const std::string group = resource_bytes(exe.h, MAKEINTRESOURCEW(KELVARO_ICON_ID), ICON_GROUP);
  ASSERT_GE(group.size(), 6u);
  const WORD count = *reinterpret_cast<const WORD*>(group.data() + 4);
  ASSERT_EQ(group.size(), 6 + count * sizeof(IconGroupEntry));
  std::set<int> sizes;
  for (WORD i = 0; i < count; ++i) {
    const auto* e = reinterpret_cast<const IconGroupEntry*>(group.data() + 6) + i;
    const int size = e->width == 0 ? 256 : e->width;
    EXPECT_EQ(e->width, e->height);
    sizes.insert(size);
    // Each image is there and is a PNG (Windows reads those at every size).
    const std::string image = resource_bytes(exe.h, MAKEINTRESOURCEW(e->id), ICON_IMAGE);
    EXPECT_EQ(image.size(), e->bytes) << size;
    EXPECT_EQ(image.substr(0, 4), "\x89PNG") << size;
  }
  EXPECT_EQ(sizes, (std::set<int>{16, 20, 24, 32, 40, 48, 64, 96, 128, 256}));

  // As the window class loads it.
  for (const int size : {16, 32, 48}) {
    const auto icon = static_cast<HICON>(
        LoadImageW(exe.h, MAKEINTRESOURCEW(KELVARO_ICON_ID), IMAGE_ICON, size, size, 0));
    EXPECT_NE(icon, nullptr) << size << ": " << GetLastError();
    if (icon != nullptr) DestroyIcon(icon);
  }
}

std::wstring version_string(const std::vector<char>& info, const wchar_t* name) {
  void* value = nullptr;
  UINT length = 0;
  const std::wstring path = std::wstring(L"\\StringFileInfo\\041204B0\\") + name;
  if (!VerQueryValueW(info.data(), path.c_str(), &value, &length) || length == 0) return {};
  return static_cast<const wchar_t*>(value);
}

TEST(ExeResources, TheVersionInformationIsTheProjectsAndNamesTheProgram) {
  const wchar_t* exe = L"Z:" KELVARO_RUN_KELVARO_W;
  DWORD ignored = 0;
  std::vector<char> info(GetFileVersionInfoSizeW(exe, &ignored));
  ASSERT_FALSE(info.empty()) << "no version information: " << GetLastError();
  ASSERT_TRUE(GetFileVersionInfoW(exe, 0, static_cast<DWORD>(info.size()), info.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  EXPECT_EQ(fixed->dwFileVersionMS,
            static_cast<DWORD>(MAKELONG(KELVARO_VERSION_MINOR, KELVARO_VERSION_MAJOR)));
  EXPECT_EQ(fixed->dwFileVersionLS, static_cast<DWORD>(MAKELONG(0, KELVARO_VERSION_PATCH)));
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

  EXPECT_EQ(version_string(info, L"FileDescription"), L"The 젤토 (한투)");
  EXPECT_EQ(version_string(info, L"ProductName"), L"Kelvaro");
  EXPECT_EQ(version_string(info, L"ProductVersion"), KELVARO_VERSION_W);
  EXPECT_EQ(version_string(info, L"FileVersion"), KELVARO_VERSION_W);
  EXPECT_EQ(version_string(info, L"OriginalFilename"), L"run_kelvaro.exe");
  EXPECT_FALSE(version_string(info, L"CompanyName").empty());
  EXPECT_NE(version_string(info, L"LegalCopyright").find(L"Copyright 20"), std::wstring::npos);
}

}  // namespace
