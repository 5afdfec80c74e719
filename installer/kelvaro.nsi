; The per-user installer of the Windows program: no administrator rights, everything under the
; user's own profile. Built by scripts/windows-installer.sh, which passes
;   BUILD_DIR  the Windows build folder (run_kelvaro.exe, WebView2Loader.dll,
;              webview2-sdk/LICENSE.txt)
;   OUT_FILE   the installer to write
;   VERSION    the program's version (major.minor.patch)
; Silent use: `kelvaro-setup.exe /S`; `uninstall.exe /S` keeps the user's data
; (%APPDATA%\VumoHantu: approval key cache, web view profile, logs), `uninstall.exe /S
; /REMOVEDATA=1` removes it too.
Unicode true
; Windows 10 and 11 on x64 are the program's systems; a 64-bit installer also runs under a
; 64-bit-only Wine.
Target amd64-unicode
ManifestDPIAware true
SetCompressor /SOLID lzma
RequestExecutionLevel user

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"

!define PRODUCT "The 젤토 (한투)"
!define PROGRAM_KEY "kelvaro"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PROGRAM_KEY}"
; The user's data, shared with the program (config: APPDATA\VumoHantu).
!define DATA_DIR "$APPDATA\VumoHantu"

Name "${PRODUCT}"
OutFile "${OUT_FILE}"
InstallDir "$LOCALAPPDATA\Programs\${PROGRAM_KEY}"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails nevershow
ShowUninstDetails nevershow

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT} setup"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "LegalCopyright" "${PRODUCT}"

!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\run_kelvaro.exe"
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH

!define MUI_COMPONENTSPAGE_NODESC
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES

!insertmacro MUI_LANGUAGE "Korean"
!insertmacro MUI_LANGUAGE "English"

LangString DATA_SECTION ${LANG_KOREAN} "설정, 승인키 캐시, 로그 삭제 (%APPDATA%\VumoHantu)"
LangString DATA_SECTION ${LANG_ENGLISH} "Remove settings, approval key cache and logs (%APPDATA%\VumoHantu)"
LangString PROGRAM_SECTION ${LANG_KOREAN} "프로그램"
LangString PROGRAM_SECTION ${LANG_ENGLISH} "Program"

Function .onInit
  SetShellVarContext current
FunctionEnd

Section "Program"
  SectionIn RO
  SetOutPath "$INSTDIR"
  File "/oname=run_kelvaro.exe" "${BUILD_DIR}/run_kelvaro.exe"
  File "/oname=WebView2Loader.dll" "${BUILD_DIR}/WebView2Loader.dll"
  File "/oname=WebView2Loader-LICENSE.txt" "${BUILD_DIR}/webview2-sdk/LICENSE.txt"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\run_kelvaro.exe"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\run_kelvaro.exe"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

Section "-un.$(PROGRAM_SECTION)"
  Delete "$SMPROGRAMS\${PRODUCT}.lnk"
  Delete "$INSTDIR\run_kelvaro.exe"
  Delete "$INSTDIR\WebView2Loader.dll"
  Delete "$INSTDIR\WebView2Loader-LICENSE.txt"
  Delete "$INSTDIR\uninstall.exe"
  ; Only when empty: anything else there is not ours to remove.
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd

; Unselected unless chosen: the data outlives a reinstall or an upgrade.
Section /o "un.$(DATA_SECTION)" SEC_DATA
  RMDir /r "${DATA_DIR}"
SectionEnd

Function un.onInit
  SetShellVarContext current
  ; Silent uninstalls choose by switch what the components page offers interactively.
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/REMOVEDATA=" $R1
  ${IfNot} ${Errors}
  ${AndIf} $R1 == "1"
    SectionSetFlags ${SEC_DATA} ${SF_SELECTED}
  ${EndIf}
FunctionEnd
