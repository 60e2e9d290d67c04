; Zelnor for Windows: a per-user installer (no elevation) into %LOCALAPPDATA%\Programs\Zelnor.
; makensis -DSTAGE=<folder with the files> -DOUTFILE=<setup.exe> -DVERSION=<x.y.z> -DICON=<ico> installer.nsi
; Silent: setup.exe /S; uninstall.exe /S removes everything, uninstall.exe /S /KEEPDATA keeps
; the account data (sign-in and cached catalogue).
Unicode true
Target amd64-unicode
RequestExecutionLevel user
SetCompressor /SOLID lzma
ManifestDPIAware true

!include "MUI2.nsh"
!include "FileFunc.nsh"
!include "LogicLib.nsh"
!include "Sections.nsh"

!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Zelnor"

Name "Zelnor"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Zelnor"
InstallDirRegKey HKCU "${UNINST_KEY}" "InstallLocation"
BrandingText "Zelnor ${VERSION}"
!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_FINISHPAGE_RUN "$INSTDIR\zelnor.exe"
!define MUI_UNCOMPONENTSPAGE_TEXT_TOP "Untick what you want to keep."

!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_COMPONENTS
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

VIProductVersion "1.0.0.0"
VIFileVersion "1.0.0.0"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "Zelnor"
VIAddVersionKey /LANG=${LANG_ENGLISH} "CompanyName" "Zelnor"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "Zelnor setup"
VIAddVersionKey /LANG=${LANG_ENGLISH} "LegalCopyright" "Copyright (C) Zelnor"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "1.0.0.0"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${VERSION}"

Section "Zelnor" SecMain
  SectionIn RO
  SetShellVarContext current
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
SectionEnd

Section "un.Zelnor" UnSecMain
  SectionIn RO
  SetShellVarContext current
  ; Only our own files: the folder may have been chosen by hand and hold other things.
  Delete "$INSTDIR\zelnor.exe"
  Delete "$INSTDIR\zelnorctl.exe"
  Delete "$INSTDIR\sing-box.exe"
  Delete "$INSTDIR\wintun.dll"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  Delete "$SMPROGRAMS\Zelnor\Zelnor.lnk"
  RMDir "$SMPROGRAMS\Zelnor"
  DeleteRegKey HKCU "${UNINST_KEY}"
  ; What the client registered: the link scheme and launch at sign-in.
  DeleteRegKey HKCU "Software\Classes\zelnor"
  DeleteRegValue HKCU "Software\Microsoft\Windows\CurrentVersion\Run" "ZelnorClient"
  ; The unpacked core and its configuration (which holds the tunnel password).
  RMDir /r "$LOCALAPPDATA\Zelnor\bin"
  RMDir /r "$LOCALAPPDATA\Zelnor\run"
  RMDir "$LOCALAPPDATA\Zelnor"
SectionEnd

Section "un.Account data (sign-in, cached catalogue)" UnSecData
  SetShellVarContext current
  RMDir /r "$LOCALAPPDATA\Zelnor"
  ; The web view's profile, named after the executable: the page's stored sign-in.
  RMDir /r "$APPDATA\zelnor.exe"
SectionEnd

Function un.onInit
  ${GetParameters} $R0
  ClearErrors
  ${GetOptions} $R0 "/KEEPDATA" $R1
  ${IfNot} ${Errors}
    !insertmacro UnselectSection ${UnSecData}
  ${EndIf}
FunctionEnd
