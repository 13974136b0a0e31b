; The per-user Windows installer of Nelvo Plugin Host. packaging/windows/build-installer.sh runs
;   makensis -INPUTCHARSET UTF8 -DVERSION=3.0.0.1 -DARCH=x64|x86 -DPROGRAMS=<folder>
;            -DOUTFILE=<setup.exe> -DCOMPANY=<name> [-DHEADLESS] [-DAUTHENTICODE=<script>]
; PROGRAMS holds nelvo-host.exe, npNelvoPluginZRB.dll, nelvo-keytool.exe and README.txt of one
; bitness. Without administrator rights, into the user's local programs folder; an upgrade writes
; the new files beside the old ones and swaps them in with renames it undoes on failure, so that
; an installation that fails at any step leaves the old version as it was. The user's settings,
; keys, TLS material and logs are not the installation's and are never touched.

Unicode true
!if ${ARCH} == x64
  Target amd64-unicode
  !define BITS "64"
!else if ${ARCH} == x86
  Target x86-unicode
  !define BITS "32"
!else
  !error "ARCH is x64 or x86"
!endif

!define PRODUCT "Nelvo Plugin Host"
!define HOST "nelvo-host.exe"
!define UNINSTALLER "uninstall.exe"
; HKCU\Software is one view for 32-bit and 64-bit programs, so both installers share these.
!define UNINST_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\NelvoPluginHost"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"
!define SHORTCUT "$SMPROGRAMS\${PRODUCT}.lnk"
; Beside the installed files, so that every swap is a rename within one volume.
!define STAGE "$INSTDIR\~update.new"
!define BACKUP "$INSTDIR\~update.old"
; In BACKUP once every new file is in place: from then on the new version stands.
!define SWAPPED "$INSTDIR\~update.old\swapped"
; How long the running host gets to end, in half seconds.
!define STOP_TRIES 120

; A host without its desktop shell runs only headless, and then without a console window.
!ifdef HEADLESS
  !define HOST_ARGS "--headless"
  !define HOST_SHOW SW_HIDE
!else
  !define HOST_ARGS ""
  !define HOST_SHOW SW_SHOWNORMAL
!endif

Name "${PRODUCT}"
Caption "${PRODUCT} ${VERSION} (${BITS}-bit)"
OutFile "${OUTFILE}"
RequestExecutionLevel user
SetCompressor /SOLID lzma
InstallDir "$LOCALAPPDATA\Programs\${PRODUCT}"
InstallDirRegKey HKCU "${UNINST_KEY}" "InstallLocation"
ShowInstDetails show
ShowUninstDetails show
Page instfiles
UninstPage uninstConfirm
UninstPage instfiles

; What the update's version check reads: the fixed file version of this file.
VIProductVersion "${VERSION}"
VIFileVersion "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductName" "${PRODUCT}"
VIAddVersionKey /LANG=1033 "CompanyName" "${COMPANY}"
VIAddVersionKey /LANG=1033 "FileDescription" "${PRODUCT} ${BITS}-bit setup"
VIAddVersionKey /LANG=1033 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1033 "LegalCopyright" "${COMPANY}"

!ifdef AUTHENTICODE
  !uninstfinalize '"${AUTHENTICODE}" sign "%1"'
  !finalize '"${AUTHENTICODE}" sign "%1"'
!endif

!include LogicLib.nsh
!include FileFunc.nsh
!include "${__FILEDIR__}\installer-texts.nsh"

Var Args          ; the command line still to read
Var Word
Var HostWasRunning
Var Failed        ; the file a swap stopped at

; --- the running host, shared by the installer and the uninstaller -----------------------------

; A program file that is running cannot be opened for writing: its process still maps it.
!macro HOST_FUNCTIONS un
  ; Ends the running host and waits until its program file is free. $0: "ok" or "busy".
  Function ${un}StopHost
    StrCpy $HostWasRunning 0
    StrCpy $0 ok
    ${IfNot} ${FileExists} "$INSTDIR\${HOST}"
      Return
    ${EndIf}
    Call ${un}HostFileFree
    ${If} $1 != free
      StrCpy $HostWasRunning 1
    ${EndIf}
    ; Also a host started from elsewhere: there is one per session, and it would keep ours out.
    nsExec::ExecToLog /TIMEOUT=30000 '"$INSTDIR\${HOST}" exit'
    Pop $1
    StrCpy $2 0
    ${Do}
      Call ${un}HostFileFree
      ${If} $1 == free
        Return
      ${EndIf}
      IntOp $2 $2 + 1
      ${If} $2 >= ${STOP_TRIES}
        StrCpy $0 busy
        Return
      ${EndIf}
      Sleep 500
      ; The request may have reached the host before it listened for one.
      IntOp $1 $2 % 20
      ${If} $1 == 0
        nsExec::ExecToLog /TIMEOUT=30000 '"$INSTDIR\${HOST}" exit'
        Pop $1
      ${EndIf}
    ${Loop}
  FunctionEnd

  ; $1: "free" when the installed host's program file can be opened for writing.
  Function ${un}HostFileFree
    ClearErrors
    FileOpen $1 "$INSTDIR\${HOST}" a
    ${If} ${Errors}
      StrCpy $1 busy
    ${Else}
      FileClose $1
      StrCpy $1 free
    ${EndIf}
  FunctionEnd
!macroend
!insertmacro HOST_FUNCTIONS ""
!insertmacro HOST_FUNCTIONS "un."

Function StartHost
  SetOutPath "$INSTDIR"  ; the host's working folder, as the shortcut gives it
  ExecShell "open" "$INSTDIR\${HOST}" "${HOST_ARGS}" ${HOST_SHOW}
FunctionEnd

; --- the command line ---------------------------------------------------------------------------

; The next word of $Args into $Word ("" at the end).
Function NextWord
  StrCpy $Word ""
  ${Do}
    StrCpy $0 $Args 1
    ${IfThen} $0 != " " ${|} ${ExitDo} ${|}
    StrCpy $Args $Args "" 1
  ${Loop}
  ${Do}
    StrCpy $0 $Args 1
    ${If} $0 == ""
    ${OrIf} $0 == " "
      ${ExitDo}
    ${EndIf}
    StrCpy $Word "$Word$0"
    StrCpy $Args $Args "" 1
  ${Loop}
FunctionEnd

; The update runs "setup.exe --mode unattended --unattendedmodeui none": that, NSIS's own /S,
; /NCRC and /D=<folder>, and nothing else. A word we do not know is refused before anything
; happens, since guessing could install what the caller did not ask for.
Function .onInit
  SetShellVarContext current
  ${GetParameters} $Args
  ${Do}
    Call NextWord
    ${Select} $Word
      ${Case} ""
        ${ExitDo}
      ${Case2} "/S" "/NCRC"
      ${Case} "--mode"
        Call NextWord
        ${If} $Word != "unattended"
          StrCpy $Word "--mode $Word"
          Goto refuse
        ${EndIf}
        SetSilent silent
      ${Case} "--unattendedmodeui"
        ; NSIS has no progress-only mode: every unattended install is silent.
        Call NextWord
        ${If} $Word != "none"
        ${AndIf} $Word != "minimal"
        ${AndIf} $Word != "minimalWithDialogs"
          StrCpy $Word "--unattendedmodeui $Word"
          Goto refuse
        ${EndIf}
      ${Case2} "--help" "/?"
        MessageBox MB_ICONINFORMATION "$(Usage)" /SD IDOK
        Quit
      ${CaseElse}
        StrCpy $0 $Word 3
        ${If} $0 == "/D="
          ${ExitDo}  ; the folder is the rest of the line, and NSIS has read it
        ${EndIf}
        Goto refuse
    ${EndSelect}
  ${Loop}
  Return
refuse:
  MessageBox MB_ICONSTOP "$(UnknownArgument)$Word$\r$\n$\r$\n$(Usage)" /SD IDOK
  SetErrorLevel 2
  Quit
FunctionEnd

; --- the swap -----------------------------------------------------------------------------------

!macro FOR_EACH_FILE action
  !insertmacro ${action} "${HOST}"
  !insertmacro ${action} "npNelvoPluginZRB.dll"
  !insertmacro ${action} "nelvo-keytool.exe"
  !insertmacro ${action} "README.txt"
  !insertmacro ${action} "${UNINSTALLER}"
!macroend

; The old file into BACKUP (or a note that there was none), then the new one in its place.
; Testing the error flag clears it: each step is tested once.
!macro SWAP_ONE file
  ${If} $Failed == ""
    ClearErrors
    ${If} ${FileExists} "$INSTDIR\${file}"
      Rename "$INSTDIR\${file}" "${BACKUP}\${file}"
    ${Else}
      FileOpen $0 "${BACKUP}\${file}.absent" w
      FileClose $0
    ${EndIf}
    ${If} ${Errors}
      StrCpy $Failed "${file}"
    ${Else}
      Rename "${STAGE}\${file}" "$INSTDIR\${file}"
      ${If} ${Errors}
        StrCpy $Failed "${file}"
      ${EndIf}
    ${EndIf}
  ${EndIf}
!macroend

; Puts back what BACKUP holds; a file that was not there before goes again.
!macro UNDO_ONE file
  ${If} ${FileExists} "${BACKUP}\${file}"
    Delete "$INSTDIR\${file}"
    Rename "${BACKUP}\${file}" "$INSTDIR\${file}"
  ${ElseIf} ${FileExists} "${BACKUP}\${file}.absent"
    Delete "$INSTDIR\${file}"
  ${EndIf}
  Delete "${BACKUP}\${file}.absent"
!macroend

!macro REMOVE_STAGED file
  Delete "${STAGE}\${file}"
!macroend

!macro REMOVE_BACKUP file
  Delete "${BACKUP}\${file}"
  Delete "${BACKUP}\${file}.absent"
!macroend

Function Rollback
  !insertmacro FOR_EACH_FILE UNDO_ONE
  RMDir "${BACKUP}"
  !insertmacro FOR_EACH_FILE REMOVE_STAGED
  RMDir "${STAGE}"
FunctionEnd

; What an installation cut off halfway left: a finished swap only lacks its clean-up, an
; unfinished one is undone, so the version that stood before it stands again.
Function RecoverCutOff
  ${If} ${FileExists} "${SWAPPED}"
    !insertmacro FOR_EACH_FILE REMOVE_BACKUP
    Delete "${SWAPPED}"
    RMDir "${BACKUP}"
  ${ElseIf} ${FileExists} "${BACKUP}\*.*"
    Call Rollback
  ${EndIf}
  !insertmacro FOR_EACH_FILE REMOVE_STAGED
  RMDir "${STAGE}"
FunctionEnd

; Ends the installation as failed: the reason to the user (a silent run only exits non-zero),
; the old host running again when this run ended it.
!macro FAIL text
  DetailPrint "${text}"
  MessageBox MB_ICONSTOP "${text}" /SD IDOK
  ${If} $HostWasRunning == 1
    Call StartHost
  ${EndIf}
  SetErrorLevel 3
  Abort
!macroend

; --- install -----------------------------------------------------------------------------------

Section "Install"
  StrCpy $Failed ""
  ReadRegStr $0 HKCU "${UNINST_KEY}" "Architecture"
  ${If} $0 != ""
  ${AndIf} $0 != "${ARCH}"
    DetailPrint "$(ReplacingArch)$0 -> ${ARCH}"
  ${EndIf}
  ; The local programs folder may not exist yet; then it is ours to remove when empty.
  ReadRegDWORD $R9 HKCU "${UNINST_KEY}" "MadeProgramsFolder"
  ${IfNot} ${FileExists} "$LOCALAPPDATA\Programs\*.*"
    StrCpy $R9 1
  ${EndIf}
  ClearErrors
  CreateDirectory "$INSTDIR"
  ${If} ${Errors}
    !insertmacro FAIL "$(CannotWrite)$INSTDIR"
  ${EndIf}
  Call RecoverCutOff

  Call StopHost
  ${If} $0 != ok
    !insertmacro FAIL "$(HostBusy)"
  ${EndIf}

  ; The new version, complete, beside the old one.
  ClearErrors
  CreateDirectory "${STAGE}"
  SetOutPath "${STAGE}"
  File "${PROGRAMS}\${HOST}"
  File "${PROGRAMS}\npNelvoPluginZRB.dll"
  File "${PROGRAMS}\nelvo-keytool.exe"
  File "${PROGRAMS}\README.txt"
  WriteUninstaller "${STAGE}\${UNINSTALLER}"
  SetOutPath "$INSTDIR"
  ${If} ${Errors}
    Call Rollback
    !insertmacro FAIL "$(CannotWrite)${STAGE}"
  ${EndIf}

  ClearErrors
  CreateDirectory "${BACKUP}"
  ${If} ${Errors}
    Call Rollback
    !insertmacro FAIL "$(CannotWrite)${BACKUP}"
  ${EndIf}
  !insertmacro FOR_EACH_FILE SWAP_ONE
  ${If} $Failed != ""
    Call Rollback
    !insertmacro FAIL "$(CannotReplace)$INSTDIR\$Failed"
  ${EndIf}

  ; Start with the session, the Start menu and the list of installed programs.
  ClearErrors
  WriteRegStr HKCU "${RUN_KEY}" "${PRODUCT}" '"$INSTDIR\${HOST}" ${HOST_ARGS}'
  CreateShortCut "${SHORTCUT}" "$INSTDIR\${HOST}" "${HOST_ARGS}" "$INSTDIR\${HOST}" 0
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayName" "${PRODUCT}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINST_KEY}" "Publisher" "${COMPANY}"
  WriteRegStr HKCU "${UNINST_KEY}" "DisplayIcon" "$INSTDIR\${HOST}"
  WriteRegStr HKCU "${UNINST_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINST_KEY}" "UninstallString" '"$INSTDIR\${UNINSTALLER}"'
  WriteRegStr HKCU "${UNINST_KEY}" "QuietUninstallString" '"$INSTDIR\${UNINSTALLER}" /S'
  WriteRegStr HKCU "${UNINST_KEY}" "Architecture" "${ARCH}"
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINST_KEY}" "NoRepair" 1
  WriteRegDWORD HKCU "${UNINST_KEY}" "MadeProgramsFolder" $R9
  ${If} ${Errors}
    Call Rollback
    !insertmacro FAIL "$(CannotRegister)"
  ${EndIf}

  ; The new version stands: the old files go.
  FileOpen $0 "${SWAPPED}" w
  FileClose $0
  !insertmacro FOR_EACH_FILE REMOVE_BACKUP
  Delete "${SWAPPED}"
  RMDir "${BACKUP}"
  RMDir "${STAGE}"
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD HKCU "${UNINST_KEY}" "EstimatedSize" $0

  ; Windows asks the user before a root goes into their store; a refusal leaves the host
  ; installed, and "nelvo-host.exe --install-ca" can do it later.
  nsExec::ExecToLog /TIMEOUT=300000 '"$INSTDIR\${HOST}" --install-ca'
  Pop $0
  ${If} $0 != 0
    DetailPrint "$(CaNotTrusted)"
  ${EndIf}
  Call StartHost
  DetailPrint "$(Installed)${VERSION}"
SectionEnd

; --- uninstall ---------------------------------------------------------------------------------

!macro UNINSTALL_ONE file
  Delete "$INSTDIR\${file}"
!macroend

Section "Uninstall"
  SetShellVarContext current
  Call un.StopHost
  ${If} $0 != ok
    DetailPrint "$(HostBusyUninstall)"
    MessageBox MB_ICONSTOP "$(HostBusyUninstall)" /SD IDOK
    SetErrorLevel 3
    Abort
  ${EndIf}
  nsExec::ExecToLog /TIMEOUT=60000 '"$INSTDIR\${HOST}" --remove-ca'
  Pop $0
  ReadRegDWORD $R9 HKCU "${UNINST_KEY}" "MadeProgramsFolder"

  !insertmacro FOR_EACH_FILE UNINSTALL_ONE
  !insertmacro FOR_EACH_FILE REMOVE_STAGED
  !insertmacro FOR_EACH_FILE REMOVE_BACKUP
  Delete "${SWAPPED}"
  RMDir "${STAGE}"
  RMDir "${BACKUP}"
  RMDir "$INSTDIR"
  ${If} $R9 == 1
    RMDir "$LOCALAPPDATA\Programs"
  ${EndIf}
  Delete "${SHORTCUT}"
  DeleteRegValue HKCU "${RUN_KEY}" "${PRODUCT}"
  DeleteRegKey HKCU "${UNINST_KEY}"
SectionEnd
