; The per-user installer of the Windows program: no administrator rights, everything under the
; user's own profile. Built by scripts/windows-installer.sh, which passes
;   FILES_DIR  the files to install (run_kelvaro.exe, WebView2Loader.dll,
;              WebView2Loader-LICENSE.txt), signed where they are to be
;   OUT_FILE   the installer to write
;   VERSION    the program's version (major.minor.patch)
;   PUBLISHER  who makes it (the Debian package's vendor)
; and, to sign the uninstaller and the installer,
;   SIGN_SCRIPT          scripts/sign-windows.sh (it reads the certificate from the environment)
;   SIGNED_UNINSTALLER   where a copy of the signed uninstaller goes, to be verified
; Silent use: `kelvaro-setup.exe /S`; `uninstall.exe /S` keeps the user's data
; (%APPDATA%\VumoHantu: approval key cache, window place, logs; %LOCALAPPDATA%\VumoHantu: the
; web view's profile), `uninstall.exe /S /REMOVEDATA=1` removes both.
; Exit status 2: a running copy of the program did not end when asked, and nothing was changed.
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
!include "WinMessages.nsh"

!define PRODUCT "The 젤토 (한투)"
!define PROGRAM_KEY "kelvaro"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\${PROGRAM_KEY}"
; The user's data, shared with the program (base/config: APPDATA\VumoHantu, and
; LOCALAPPDATA\VumoHantu for the web view's profile).
!define DATA_DIR "$APPDATA\VumoHantu"
!define LOCAL_DATA_DIR "$LOCALAPPDATA\VumoHantu"
; The running program's hidden instance window, one per local port (shell/single_instance.hpp):
; a message-only window (parent HWND_MESSAGE) on which WM_CLOSE ends the program.
!define INSTANCE_CLASS "VumoHantu.Instance"
!define HWND_MESSAGE -3
; How long running copies may take to close their windows and end: steps of 100 ms.
!define CLOSE_WAIT_STEPS 150
; The Evergreen WebView2 runtime's client key, per machine (the 32-bit view on 64-bit Windows)
; and per user; its version `pv` is missing, empty or 0.0.0.0 when it is not installed:
; https://learn.microsoft.com/en-us/microsoft-edge/webview2/concepts/distribution#detect-if-a-webview2-runtime-is-already-installed
!define RUNTIME_CLIENT "Microsoft\EdgeUpdate\Clients\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}"
!define RUNTIME_PAGE "https://go.microsoft.com/fwlink/p/?LinkId=2124703"

!ifdef SIGN_SCRIPT
  ; Each is signed as soon as it is written: the uninstaller before it is packed into the
  ; installer, the installer before it is shipped. A failed signing fails the build.
  !uninstfinalize 'bash "${SIGN_SCRIPT}" "%1" uninstall.exe && cp "%1" "${SIGNED_UNINSTALLER}"' = 0
  !finalize 'bash "${SIGN_SCRIPT}" "%1"' = 0
!endif

Name "${PRODUCT}"
OutFile "${OUT_FILE}"
InstallDir "$LOCALAPPDATA\Programs\${PROGRAM_KEY}"
BrandingText "${PRODUCT} ${VERSION}"
ShowInstDetails nevershow
ShowUninstDetails nevershow

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=0 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=0 "FileDescription" "${PRODUCT} setup"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "LegalCopyright" "${PUBLISHER}"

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

LangString DATA_SECTION ${LANG_KOREAN} "설정, 승인키 캐시, 로그, 웹 화면 데이터 삭제 (%APPDATA%\VumoHantu, %LOCALAPPDATA%\VumoHantu)"
LangString DATA_SECTION ${LANG_ENGLISH} "Remove settings, approval key cache, logs and web view data (%APPDATA%\VumoHantu, %LOCALAPPDATA%\VumoHantu)"
LangString PROGRAM_SECTION ${LANG_KOREAN} "프로그램"
LangString PROGRAM_SECTION ${LANG_ENGLISH} "Program"
LangString STILL_RUNNING ${LANG_KOREAN} "${PRODUCT} 프로그램이 실행 중이어서 파일을 바꿀 수 없습니다.$\r$\n프로그램을 닫은 뒤 [다시 시도]를 누르세요. [취소]를 누르면 아무것도 바꾸지 않고 끝냅니다."
LangString STILL_RUNNING ${LANG_ENGLISH} "${PRODUCT} is running, so its files cannot be replaced.$\r$\nClose it, then choose Retry. Cancel ends without changing anything."
LangString RUNTIME_MISSING ${LANG_KOREAN} "이 PC에 Microsoft Edge WebView2 런타임이 없습니다. ${PRODUCT} 프로그램은 이 런타임이 있어야 실행됩니다.$\r$\n지금 다운로드 페이지를 여시겠습니까?$\r$\n${RUNTIME_PAGE}"
LangString RUNTIME_MISSING ${LANG_ENGLISH} "The Microsoft Edge WebView2 Runtime is not installed on this PC; ${PRODUCT} needs it to run.$\r$\nOpen its download page now?$\r$\n${RUNTIME_PAGE}"

; "busy" into `result` when `file` exists and cannot be opened for writing, as while the
; program runs from it.
!macro PROBE_WRITABLE file result
  ${If} ${FileExists} "${file}"
    ClearErrors
    FileOpen $R3 "${file}" a
    ${If} ${Errors}
      StrCpy ${result} "busy"
    ${Else}
      FileClose $R3
    ${EndIf}
  ${EndIf}
!macroend

; Asks every running copy of the program to end (WM_CLOSE to its instance window: it closes its
; window as the user would, which saves its place and profile) and waits until none is left and
; the program's files in $INSTDIR can be written. Copies that do not end in time: the user is
; told and may retry; otherwise (and always when silent) the installer or uninstaller stops,
; with exit status 2, before it has changed anything, rather than leave half a program behind.
!macro CLOSE_RUNNING un
Function ${un}CloseRunning
  Push $R0
  Push $R1
  Push $R2
  Push $R3
  retry:
  StrCpy $R1 0
  wait:
    ; Asked again every second: a copy that was still starting had no window to ask before.
    IntOp $R2 $R1 % 10
    ${If} $R2 = 0
      StrCpy $R0 0
      ${Do}
        FindWindow $R0 "${INSTANCE_CLASS}" "" ${HWND_MESSAGE} $R0
        ${IfThen} $R0 = 0 ${|} ${ExitDo} ${|}
        SendMessage $R0 ${WM_CLOSE} 0 0 /TIMEOUT=2000
      ${Loop}
    ${EndIf}
    FindWindow $R0 "${INSTANCE_CLASS}" "" ${HWND_MESSAGE}
    ${If} $R0 = 0
      ; A process may still be ending, or not yet serving its window: while it runs, its exe
      ; and DLL cannot be opened for writing.
      StrCpy $R2 "free"
      !insertmacro PROBE_WRITABLE "$INSTDIR\run_kelvaro.exe" $R2
      !insertmacro PROBE_WRITABLE "$INSTDIR\WebView2Loader.dll" $R2
      ${If} $R2 == "free"
        Pop $R3
        Pop $R2
        Pop $R1
        Pop $R0
        Return
      ${EndIf}
    ${EndIf}
    IntOp $R1 $R1 + 1
    ${If} $R1 < ${CLOSE_WAIT_STEPS}
      Sleep 100
      Goto wait
    ${EndIf}
  MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "$(STILL_RUNNING)" /SD IDCANCEL IDRETRY retry
  SetErrorLevel 2
  Quit
FunctionEnd
!macroend
!insertmacro CLOSE_RUNNING ""
!insertmacro CLOSE_RUNNING "un."

; The window needs the Evergreen WebView2 runtime. The program installs without it (the user may
; add it later), but the user learns at once where to get it.
Function CheckRuntime
  ReadRegStr $0 HKLM "SOFTWARE\WOW6432Node\${RUNTIME_CLIENT}" "pv"
  ${If} $0 != ""
  ${AndIf} $0 != "0.0.0.0"
    Return
  ${EndIf}
  ReadRegStr $0 HKCU "Software\${RUNTIME_CLIENT}" "pv"
  ${If} $0 != ""
  ${AndIf} $0 != "0.0.0.0"
    Return
  ${EndIf}
  MessageBox MB_YESNO|MB_ICONINFORMATION "$(RUNTIME_MISSING)" /SD IDNO IDNO done
  ExecShell "open" "${RUNTIME_PAGE}"
  done:
FunctionEnd

Function .onInit
  SetShellVarContext current
FunctionEnd

Section "Program"
  SectionIn RO
  Call CloseRunning
  SetOutPath "$INSTDIR"
  File "/oname=run_kelvaro.exe" "${FILES_DIR}/run_kelvaro.exe"
  File "/oname=WebView2Loader.dll" "${FILES_DIR}/WebView2Loader.dll"
  File "/oname=WebView2Loader-LICENSE.txt" "${FILES_DIR}/WebView2Loader-LICENSE.txt"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortcut "$SMPROGRAMS\${PRODUCT}.lnk" "$INSTDIR\run_kelvaro.exe"

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  ; The exe's own icon (its first icon resource).
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" '"$INSTDIR\run_kelvaro.exe",0'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0

  Call CheckRuntime
SectionEnd

Section "-un.$(PROGRAM_SECTION)"
  Call un.CloseRunning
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
  RMDir /r "${LOCAL_DATA_DIR}"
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
