; Zelnor for Windows: a per-user installer (no elevation) into %LOCALAPPDATA%\Programs\Zelnor.
; makensis -DSTAGE=<folder with the files> -DOUTFILE=<setup.exe> -DVERSION=<x.y.z> -DICON=<ico>
;          [-DSIGN_COMMAND=<command that signs, in place, the file named by %1>] installer.nsi
; Silent: setup.exe /S (with /RESTART: Zelnor starts again once installed, as after an update
; it started itself); uninstall.exe /S removes everything, uninstall.exe /S /KEEPDATA keeps
; the account data (sign-in and cached catalogue).
;
; The connection service (connects without an administrator prompt): setup.exe /S /SERVICE,
; run elevated, installs zelnor-service.exe and its core from this package into
; "Program Files\Zelnor Service" (that folder's access list as Program Files gives it, reset at
; every install) and registers it, started automatically as LocalSystem; /S /SERVICE /REMOVE
; removes it. Run interactively, the installer offers it as an option (one UAC prompt).
; A running Zelnor is asked to quit (through an event of its own, which only this user at
; medium integrity or above can set) before anything is written or removed; when it cannot be closed nothing is replaced, and the run fails (exit
; status 2 in silent mode) instead of reporting success over old files.
Unicode true
Target amd64-unicode
RequestExecutionLevel user
SetCompressor /SOLID lzma
ManifestDPIAware true
; A file that cannot be written is never skipped in silence.
AllowSkipFiles off

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "Sections.nsh"
!include "StrFunc.nsh"
${StrLoc}

!ifdef SIGN_COMMAND
  ; The uninstaller is signed as it is made, the installer once it is written.
  !uninstfinalize '${SIGN_COMMAND}' = 0
  !finalize '${SIGN_COMMAND}' = 0
!endif

; zelnor.exe's window class, and the event (its name ends in the process id) that asks that
; process to quit for good (not to the tray).
!define WINDOW_CLASS "ZelnorMainWindow"
!define QUIT_EVENT "Local\Zelnor.QuitForSetup."
!define EVENT_MODIFY_STATE 0x0002
; How long a running Zelnor (and the core it ends on its way out) may take, in 100 ms steps.
!define CLOSE_STEPS 300

!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Zelnor"
!define SERVICE_NAME "ZelnorConnection"
!define SERVICE_DIR "$PROGRAMFILES64\Zelnor Service"

Name "Zelnor"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Zelnor"
InstallDirRegKey HKCU "${UNINST_KEY}" "InstallLocation"
BrandingText "Zelnor ${VERSION}"
!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_FINISHPAGE_RUN "$INSTDIR\zelnor.exe"

!insertmacro MUI_PAGE_COMPONENTS
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!define MUI_COMPONENTSPAGE_TEXT_TOP "$(KeepText)"
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES
; Persian on a Persian system, right to left; English (the first, the default) on any other.
!insertmacro MUI_LANGUAGE "English"
!insertmacro MUI_LANGUAGE "Farsi"

LangString KeepText ${LANG_ENGLISH} "Untick what you want to keep."
LangString KeepText ${LANG_FARSI} "تیک هر چه را می‌خواهید نگه دارید بردارید."
LangString DataSection ${LANG_ENGLISH} "Account data (sign-in, cached catalogue)"
LangString DataSection ${LANG_FARSI} "داده‌های حساب (ورود به حساب، فهرست ذخیره‌شده)"
LangString Closing ${LANG_ENGLISH} "Closing the running Zelnor..."
LangString Closing ${LANG_FARSI} "در حال بستن Zelnor در حال اجرا..."
LangString CannotClose ${LANG_ENGLISH} "Zelnor is running and could not be closed, so its files were not replaced or removed. Quit Zelnor (also from its icon beside the clock) and run this again."
LangString CannotClose ${LANG_FARSI} "Zelnor در حال اجراست و بسته نشد؛ برای همین فایل‌های آن جایگزین یا حذف نشدند. Zelnor را (از نماد کنار ساعت هم) ببندید و دوباره این برنامه را اجرا کنید."
LangString ServiceSection ${LANG_ENGLISH} "Connection service (connect without an administrator prompt; asks for administrator rights once, now)"
LangString ServiceSection ${LANG_FARSI} "سرویس اتصال (اتصال بدون درخواست دسترسی مدیر سیستم؛ فقط همین یک بار دسترسی مدیر سیستم می‌خواهد)"
LangString ServiceNeedsAdmin ${LANG_ENGLISH} "The connection service is installed for every user of this computer: run this with administrator rights."
LangString ServiceNeedsAdmin ${LANG_FARSI} "سرویس اتصال برای همه کاربران این رایانه نصب می‌شود: این برنامه را با دسترسی مدیر سیستم اجرا کنید."
LangString ServiceFailed ${LANG_ENGLISH} "The connection service could not be installed; Zelnor will ask for administrator rights when it connects."
LangString ServiceFailed ${LANG_FARSI} "سرویس اتصال نصب نشد؛ Zelnor هنگام اتصال دسترسی مدیر سیستم را درخواست می‌کند."
LangString ServiceLeft ${LANG_ENGLISH} "The connection service stays installed for the other users of this computer; to remove it, run the installer as administrator with /S /SERVICE /REMOVE."
LangString ServiceLeft ${LANG_FARSI} "سرویس اتصال برای دیگر کاربران این رایانه نصب می‌ماند؛ برای حذف آن، برنامه نصب را با دسترسی مدیر سیستم و با /S /SERVICE /REMOVE اجرا کنید."
LangString NotRemoved ${LANG_ENGLISH} "Some files of Zelnor could not be removed:"
LangString NotRemoved ${LANG_FARSI} "برخی از فایل‌های Zelnor حذف نشدند:"

; The version record is what an update is checked against: the package's own version.
VIProductVersion "${VERSION}.0"
VIFileVersion "${VERSION}.0"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "Zelnor"
VIAddVersionKey /LANG=${LANG_ENGLISH} "CompanyName" "Zelnor"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "Zelnor setup"
VIAddVersionKey /LANG=${LANG_ENGLISH} "LegalCopyright" "Copyright (C) Zelnor"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${VERSION}.0"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${VERSION}"

; Asks a running Zelnor to quit and waits until its window is gone and every file it runs
; from (the client, the command-line client, the core beside them and the unpacked copy)
; can be written. Fails the whole run otherwise: a message in the page's language (none in
; silent mode), exit status 2, nothing written.
!macro CLOSE_ZELNOR un
Function ${un}CloseZelnor
  DetailPrint "$(Closing)"
  StrCpy $R9 0
  ${Do}
    FindWindow $R7 "${WINDOW_CLASS}"
    ${If} $R7 <> 0
      System::Call 'user32::GetWindowThreadProcessId(p R7, *i .R2) i'
      System::Call 'kernel32::OpenEventW(i ${EVENT_MODIFY_STATE}, i 0, w "${QUIT_EVENT}$R2") p .R1'
      ${If} $R1 <> 0
        System::Call 'kernel32::SetEvent(p R1) i'
        System::Call 'kernel32::CloseHandle(p R1) i'
      ${EndIf}
    ${EndIf}
    StrCpy $R6 1
    ${If} $R7 <> 0
      StrCpy $R6 0
    ${EndIf}
    ${ForEach} $R5 0 4 + 1
      ${Select} $R5
        ${Case} 0
          StrCpy $R4 "$INSTDIR\zelnor.exe"
        ${Case} 1
          StrCpy $R4 "$INSTDIR\zelnorctl.exe"
        ${Case} 2
          StrCpy $R4 "$INSTDIR\sing-box.exe"
        ${Case} 3
          StrCpy $R4 "$INSTDIR\wintun.dll"
        ${Case} 4
          StrCpy $R4 "$LOCALAPPDATA\Zelnor\bin\sing-box.exe"
      ${EndSelect}
      ${If} ${FileExists} $R4
        ClearErrors
        FileOpen $R3 $R4 a
        ${If} ${Errors}
          StrCpy $R6 0
        ${Else}
          FileClose $R3
        ${EndIf}
      ${EndIf}
    ${Next}
    ${If} $R6 = 1
      Return
    ${EndIf}
    IntOp $R9 $R9 + 1
    ${If} $R9 >= ${CLOSE_STEPS}
      DetailPrint "$(CannotClose)"
      MessageBox MB_OK|MB_ICONSTOP "$(CannotClose)" /SD IDOK
      SetErrorLevel 2
      Quit
    ${EndIf}
    Sleep 100
  ${Loop}
FunctionEnd
!macroend
!insertmacro CLOSE_ZELNOR ""
!insertmacro CLOSE_ZELNOR "un."

Var Restart
Var ServiceMode  ; 0: the per-user install; 1: install the service; 2: remove it

Function .onInit
  StrCpy $Restart 0
  StrCpy $ServiceMode 0
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/RESTART" $R1
  ${IfNot} ${Errors}
    StrCpy $Restart 1
  ${EndIf}
  ClearErrors
  ${GetOptions} $R0 "/SERVICE" $R1
  ${IfNot} ${Errors}
    StrCpy $ServiceMode 1
    ClearErrors
    ${GetOptions} $R0 "/REMOVE" $R1
    ${IfNot} ${Errors}
      StrCpy $ServiceMode 2
    ${EndIf}
  ${EndIf}
FunctionEnd

; sc.exe from the system folder, never one found elsewhere; its exit status in $0.
!macro SC ARGS
  nsExec::ExecToLog '"$SYSDIR\sc.exe" ${ARGS}'
  Pop $0
!macroend

; Waits (up to 30 s) until the service is in state $R0 ("STOPPED"), or with $R0 empty, until
; it is no longer registered: a deleted service stays marked for deletion until its process
; has ended and every handle to it is closed, and registering the name again before that
; fails. A service that is not registered has reached any state.
Function WaitService
  StrCpy $2 0
  ${Do}
    nsExec::ExecToStack '"$SYSDIR\sc.exe" query ${SERVICE_NAME}'
    Pop $0
    Pop $1
    ${If} $0 != 0
      Return
    ${EndIf}
    ${If} $R0 != ""
      ${StrLoc} $4 $1 $R0 ">"
      ${If} $4 != ""
        Return
      ${EndIf}
    ${EndIf}
    Sleep 100
    IntOp $2 $2 + 1
  ${LoopUntil} $2 >= 300
FunctionEnd

; The elevated step: the service and its core from this package, never from a folder the
; user can write.
Function ServiceStep
  UserInfo::GetAccountType
  Pop $0
  ${If} $0 != "Admin"
    MessageBox MB_ICONSTOP "$(ServiceNeedsAdmin)" /SD IDOK
    SetErrorLevel 3
    Quit
  ${EndIf}
  SetShellVarContext all
  !insertmacro SC 'stop ${SERVICE_NAME}'
  StrCpy $R0 "STOPPED"
  Call WaitService
  ${If} $ServiceMode = 2
    !insertmacro SC 'delete ${SERVICE_NAME}'
    StrCpy $R0 ""
    Call WaitService
    RMDir /r "${SERVICE_DIR}"
    Return
  ${EndIf}
  SetOutPath "${SERVICE_DIR}"
  ; Program Files' own access list, whatever an earlier install or anyone since left on it.
  nsExec::ExecToLog '"$SYSDIR\icacls.exe" "${SERVICE_DIR}" /reset /T /C /Q'
  Pop $0
  File "${SERVICE_STAGE}\zelnor-service.exe"
  File "${SERVICE_STAGE}\sing-box.exe"
  !if /FileExists "${SERVICE_STAGE}/wintun.dll"
    File "${SERVICE_STAGE}/wintun.dll"
  !endif
  ; The image path quoted: a path with spaces is never read as a program and arguments.
  !insertmacro SC 'create ${SERVICE_NAME} binPath= "\"${SERVICE_DIR}\zelnor-service.exe\"" start= auto DisplayName= "Zelnor connection service"'
  ${If} $0 != 0
    ; Registered before: set back to this path and start type, or made anew where the
    ; registration cannot be changed in place.
    !insertmacro SC 'config ${SERVICE_NAME} binPath= "\"${SERVICE_DIR}\zelnor-service.exe\"" start= auto'
    ${If} $0 != 0
      !insertmacro SC 'delete ${SERVICE_NAME}'
      StrCpy $R0 ""
      Call WaitService
      !insertmacro SC 'create ${SERVICE_NAME} binPath= "\"${SERVICE_DIR}\zelnor-service.exe\"" start= auto DisplayName= "Zelnor connection service"'
    ${EndIf}
  ${EndIf}
  ${If} $0 != 0
    MessageBox MB_ICONSTOP "$(ServiceFailed)" /SD IDOK
    SetErrorLevel 4
    Quit
  ${EndIf}
  !insertmacro SC 'start ${SERVICE_NAME}'
FunctionEnd

; An update that fails part-way still leaves the user a Zelnor to come back to.
Function .onInstFailed
  ${If} $Restart = 1
  ${AndIf} ${FileExists} "$INSTDIR\zelnor.exe"
    Exec '"$INSTDIR\zelnor.exe"'
  ${EndIf}
FunctionEnd

Section "Zelnor" SecMain
  SectionIn RO
  ${If} $ServiceMode <> 0
    Call ServiceStep
    Return
  ${EndIf}
  SetShellVarContext current
  ; Over a running copy (launch at sign-in makes that the usual upgrade): it quits first.
  ; The account data and settings under LOCALAPPDATA and the registry stay as they are.
  Call CloseZelnor
  SetOutPath "$INSTDIR"
  File "${STAGE}\zelnor.exe"
  File "${STAGE}\zelnorctl.exe"
  File "${STAGE}\sing-box.exe"
  !if /FileExists "${STAGE}/wintun.dll"
    File "${STAGE}/wintun.dll"
  !endif
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateDirectory "$SMPROGRAMS\Zelnor"
  CreateShortcut "$SMPROGRAMS\Zelnor\Zelnor.lnk" "$INSTDIR\zelnor.exe" "" "$INSTDIR\zelnor.exe" 0

  WriteRegStr HKCU "${UNINST_KEY}" "DisplayName" "Zelnor"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINST_KEY}" "Publisher" "Zelnor"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\zelnor.exe,0"
  WriteRegStr HKCU "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINST_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  IntFmt $0 "0x%08X" $0
  WriteRegDWORD HKCU "${UNINST_KEY}" "EstimatedSize" "$0"
  ${If} $Restart = 1
    Exec '"$INSTDIR\zelnor.exe"'
  ${EndIf}
SectionEnd

; Offered when run by hand; the elevated run is this same package with /S /SERVICE.
Section /o "$(ServiceSection)" SecService
  ${If} $ServiceMode <> 0
    Return
  ${EndIf}
  ExecShellWait "runas" "$EXEPATH" "/S /SERVICE"
SectionEnd

Section "un.Zelnor" UnSecMain
  SectionIn RO
  SetShellVarContext current
  nsExec::ExecToStack '"$SYSDIR\sc.exe" query ${SERVICE_NAME}'
  Pop $0
  Pop $1
  ${If} $0 = 0
    DetailPrint "$(ServiceLeft)"
  ${EndIf}
  Call un.CloseZelnor
  ; Only our own files: the folder may have been chosen by hand and hold other things.
  Delete "$INSTDIR\zelnor.exe"
  Delete "$INSTDIR\zelnorctl.exe"
  Delete "$INSTDIR\sing-box.exe"
  Delete "$INSTDIR\wintun.dll"
  ; The unpacked core and its configuration (which holds the tunnel password).
  RMDir /r "$LOCALAPPDATA\Zelnor\bin"
  RMDir /r "$LOCALAPPDATA\Zelnor\run"
  ; Success only when the program is really gone; otherwise the entry stays, so that the
  ; uninstall can be run again.
  StrCpy $R0 ""
  ${If} ${FileExists} "$INSTDIR\zelnor.exe"
    StrCpy $R0 "$R0$\r$\n$INSTDIR\zelnor.exe"
  ${EndIf}
  ${If} ${FileExists} "$INSTDIR\zelnorctl.exe"
    StrCpy $R0 "$R0$\r$\n$INSTDIR\zelnorctl.exe"
  ${EndIf}
  ${If} ${FileExists} "$INSTDIR\sing-box.exe"
    StrCpy $R0 "$R0$\r$\n$INSTDIR\sing-box.exe"
  ${EndIf}
  ${If} ${FileExists} "$LOCALAPPDATA\Zelnor\run\*.*"
    StrCpy $R0 "$R0$\r$\n$LOCALAPPDATA\Zelnor\run"
  ${EndIf}
  ${If} $R0 != ""
    MessageBox MB_OK|MB_ICONSTOP "$(NotRemoved)$R0" /SD IDOK
    SetErrorLevel 2
    Quit
  ${EndIf}
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\Zelnor\Zelnor.lnk"
  RMDir "$SMPROGRAMS\Zelnor"
  DeleteRegKey HKCU "${UNINST_KEY}"
  ; What the client registered: the link scheme and launch at sign-in.
  DeleteRegKey HKCU "Software\Classes\zelnor"
  DeleteRegValue HKCU "Software\Microsoft\Windows\CurrentVersion\Run" "ZelnorClient"
  RMDir "$LOCALAPPDATA\Zelnor"
SectionEnd

; The account data: the cached catalogue, the sign-in and the web view's profile (the
; page's stored sign-in), all under LOCALAPPDATA\Zelnor.
Section "un.$(DataSection)" UnSecData
  SetShellVarContext current
  RMDir /r "$LOCALAPPDATA\Zelnor"
SectionEnd

Function un.onInit
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/KEEPDATA" $R1
  ${IfNot} ${Errors}
    !insertmacro UnselectSection ${UnSecData}
  ${EndIf}
FunctionEnd
