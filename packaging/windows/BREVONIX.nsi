; Windows installer for BREVONIX, built with makensis on Linux:
;   makensis -DVERSION=x.y.z -DSOURCE=<folder of the files> -DOUTFILE=<setup.exe> BREVONIX.nsi
; The plug-in goes to Common Files\VST3, the programs to Program Files\BREVONIX;
; the uninstaller, registered in Add/Remove Programs, removes exactly those.
Target amd64-unicode
SetCompressor /SOLID lzma
RequestExecutionLevel admin
!include "MUI2.nsh"
!include "x64.nsh"
!include "LogicLib.nsh"
!include "FileFunc.nsh"

!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\BREVONIX"

Name "BREVONIX ${VERSION}"
OutFile "${OUTFILE}"
InstallDir "$PROGRAMFILES64\BREVONIX"
BrandingText "BREVONIX ${VERSION}"

!insertmacro MUI_PAGE_LICENSE "${SOURCE}\LICENSE.txt"
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "English"

Function .onInit
  ${IfNot} ${RunningX64}
    MessageBox MB_OK|MB_ICONSTOP "BREVONIX needs 64-bit Windows."
    Abort
  ${EndIf}
  SetRegView 64
FunctionEnd

Function un.onInit
  SetRegView 64
FunctionEnd

Section "BREVONIX"
  SetOutPath "$INSTDIR"
  File "${SOURCE}\BREVONIX.exe"
  File "${SOURCE}\brevonix-render.exe"
  File "${SOURCE}\df.dll"
  File "${SOURCE}\onnxruntime_bvx.dll"
  File "${SOURCE}\README.txt"
  File "${SOURCE}\LICENSE.txt"
  File "${SOURCE}\THIRD_PARTY_NOTICES.txt"

  ; The VST3 folder is removed again on uninstall only if this install made it.
  ${IfNot} ${FileExists} "$COMMONFILES64\VST3\*.*"
    WriteRegDWORD HKLM "${UNINSTALL_KEY}" "CreatedVST3Folder" 1
  ${EndIf}
  ; A bundle left by an earlier version is replaced as a whole.
  RMDir /r "$COMMONFILES64\VST3\BREVONIX.vst3"
  SetOutPath "$COMMONFILES64\VST3\BREVONIX.vst3"
  File /r "${SOURCE}\BREVONIX.vst3\*"

  WriteUninstaller "$INSTDIR\Uninstall.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayName" "BREVONIX"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "Publisher" "Ardenfell"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\BREVONIX.exe"
  WriteRegStr HKLM "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\Uninstall.exe"'
  WriteRegStr HKLM "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\Uninstall.exe" /S'
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKLM "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  Delete "$INSTDIR\BREVONIX.exe"
  Delete "$INSTDIR\brevonix-render.exe"
  Delete "$INSTDIR\df.dll"
  Delete "$INSTDIR\onnxruntime_bvx.dll"
  Delete "$INSTDIR\README.txt"
  Delete "$INSTDIR\LICENSE.txt"
  Delete "$INSTDIR\THIRD_PARTY_NOTICES.txt"
  Delete "$INSTDIR\Uninstall.exe"
  RMDir "$INSTDIR"
  RMDir /r "$COMMONFILES64\VST3\BREVONIX.vst3"
  ReadRegDWORD $0 HKLM "${UNINSTALL_KEY}" "CreatedVST3Folder"
  ${If} $0 == 1
    RMDir "$COMMONFILES64\VST3"
  ${EndIf}
  DeleteRegKey HKLM "${UNINSTALL_KEY}"
SectionEnd
