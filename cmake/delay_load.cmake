# Delay loading of the Windows system DLLs that are not KnownDLLs.
#
# Windows loads a KnownDLL (kernel32, user32, advapi32, ws2_32, ...) from System32 whatever
# else is around, but looks for any other DLL in the program's own folder first. A DLL the
# program imports is loaded before main runs, so a planted winhttp.dll beside Ferrovane.exe
# in Downloads would run with the rights of whoever starts it (install starts it again as
# administrator). The linker's dependent-load flag would keep imports in System32, but
# Debian 12's GNU ld has no such option and no load configuration; so these DLLs are loaded on
# first use instead, by which time main has restricted the search to System32
# (platform::loadLibrariesFromSystemFolderOnly), for them and for whatever they load.
#
# For each DLL, a delay-import library with every function of the toolchain's import library
# (made here with dlltool) is linked whole, ahead of everything else, so every reference
# resolves to it and the ordinary import library is never used.
# cmake/check_imports.cmake checks the result in the built program.

# Sets `out` to the linker option that links these DLLs (names without ".dll") delay-loaded.
function(ferrovane_delay_load_option out)
  set(dir ${CMAKE_BINARY_DIR}/delay-load)
  file(MAKE_DIRECTORY ${dir})
  set(archives)
  foreach(name IN LISTS ARGN)
    find_library(import_${name} NAMES ${name} REQUIRED NO_CACHE)
    execute_process(COMMAND ${CMAKE_NM} -g --defined-only ${import_${name}}
      OUTPUT_VARIABLE symbols COMMAND_ERROR_IS_FATAL ANY)
    # A function has its code stub (T) beside its address slot; a data export has the slot only,
    # and data can't be delay-loaded: it stays with the ordinary import library (and fails the check).
    string(REGEX MATCHALL "[0-9a-f]+ T [A-Za-z_][A-Za-z0-9_@]*" functions "${symbols}")
    list(TRANSFORM functions REPLACE "^[0-9a-f]+ T " "")
    list(REMOVE_DUPLICATES functions)
    list(SORT functions)
    list(JOIN functions "\n" exports)
    file(WRITE ${dir}/${name}.def "LIBRARY ${name}.dll\nEXPORTS\n${exports}\n")
    execute_process(COMMAND ${CMAKE_DLLTOOL} --input-def ${dir}/${name}.def --output-delaylib ${dir}/lib${name}-delay.a
      COMMAND_ERROR_IS_FATAL ANY)
    list(APPEND archives ${dir}/lib${name}-delay.a)
  endforeach()
  list(JOIN archives "," joined)
  set(${out} "LINKER:--whole-archive,${joined},--no-whole-archive" PARENT_SCOPE)
endfunction()
