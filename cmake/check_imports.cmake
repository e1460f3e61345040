# Fails when a Windows program imports a DLL that is not one of Windows' KnownDLLs. Windows
# loads a KnownDLL from System32 whatever lies beside the program; any other imported DLL is
# looked for in the program's own folder first, before main can say otherwise. Such a DLL
# belongs in the delay-loaded list of the top CMakeLists.txt (see cmake/delay_load.cmake).
#
#   cmake -DOBJDUMP=x86_64-w64-mingw32-objdump -DPROGRAM=Ferrovane.exe -P cmake/check_imports.cmake

cmake_minimum_required(VERSION 3.25)

# Session Manager\KnownDLLs of Windows 10 and 11 (ntdll is the loader itself).
set(known advapi32 clbcatq combase comdlg32 coml2 difxapi gdi32 gdiplus imagehlp imm32 kernel32 msctf msvcrt
    normaliz nsi ntdll ole32 oleaut32 psapi rpcrt4 sechost setupapi shcore shell32 shlwapi user32 wldap32 ws2_32)

execute_process(COMMAND ${OBJDUMP} -p ${PROGRAM} OUTPUT_VARIABLE headers COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${headers}")
if(NOT imports)
  message(FATAL_ERROR "${PROGRAM}: objdump -p lists no imported DLL, so its imports can't be checked")
endif()
set(unknown)
foreach(line IN LISTS imports)
  string(REGEX REPLACE "^DLL Name: " "" dll "${line}")
  string(TOLOWER "${dll}" name)
  string(REGEX REPLACE "\\.dll$" "" name "${name}")
  if(NOT name IN_LIST known)
    list(APPEND unknown ${dll})
  endif()
endforeach()
if(unknown)
  list(JOIN unknown ", " names)
  message(FATAL_ERROR "${PROGRAM} imports ${names}, which Windows would look for in the program's own folder "
                      "first: add them to the delay-loaded DLLs in CMakeLists.txt")
endif()
