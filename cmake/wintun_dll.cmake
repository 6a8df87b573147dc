# The adapter library embedded as resource "WINTUN" (KV_WINTUN_DLL). A development build may go
# without it: the installer then logs "install.dll err=missing" and no tunnel comes up. A named
# file must be a PE32+ x86-64 DLL exporting every function the service resolves
# (os/win/wintun.cpp), and a release build (KV_RELEASE) refuses to configure without one, since
# every "up" would fail on the user's machine. Also runs alone for its test:
#   cmake -DKV_WINTUN_DLL=PATH -DKV_RELEASE=ON|OFF -DKV_OBJDUMP=OBJDUMP -P cmake/wintun_dll.cmake
if(CMAKE_SCRIPT_MODE_FILE)
  cmake_policy(VERSION 3.20)
endif()
set(KV_WINTUN_EXPORTS
  WintunCreateAdapter WintunOpenAdapter WintunCloseAdapter WintunGetAdapterLUID WintunGetRunningDriverVersion
  WintunSetLogger WintunStartSession WintunEndSession WintunGetReadWaitEvent WintunReceivePacket
  WintunReleaseReceivePacket WintunAllocateSendPacket WintunSendPacket)

function(kv_check_wintun_dll path release objdump)
  set(need "A release build needs the adapter library: -DKV_WINTUN_DLL=<path of wintun.dll for amd64>.")
  if(path STREQUAL "")
    if(release)
      message(FATAL_ERROR "KV_WINTUN_DLL is not set. ${need}")
    endif()
    return()
  endif()
  if(NOT EXISTS "${path}" OR IS_DIRECTORY "${path}")
    message(FATAL_ERROR "KV_WINTUN_DLL names ${path}, which does not exist. ${need}")
  endif()
  if(NOT objdump)
    message(FATAL_ERROR "KV_WINTUN_DLL ${path} cannot be checked: no objdump of the toolchain")
  endif()
  execute_process(COMMAND ${objdump} -p "${path}" OUTPUT_VARIABLE dump ERROR_VARIABLE err RESULT_VARIABLE rc)
  set(problem "")
  if(NOT rc EQUAL 0 OR NOT dump MATCHES "file format pei-x86-64")
    set(problem "is not a PE file for x86-64")
  elseif(NOT dump MATCHES "Magic[ \t]+020b" OR NOT dump MATCHES "\nCharacteristics 0x[0-9a-fA-F]+\n(\t[^\n]*\n)*\tDLL\n")
    set(problem "is not a PE32+ DLL")
  else()
    string(FIND "${dump}" "[Ordinal/Name Pointer] Table" at)
    set(names "")
    if(at GREATER -1)
      # The lines "\t[   N] Name" after the heading, up to the blank line that ends the table.
      # Brackets never reach a list: they would change how CMake splits it.
      string(SUBSTRING "${dump}" ${at} -1 table)
      string(FIND "${table}" "\n\n" end)
      if(end GREATER -1)
        string(SUBSTRING "${table}" 0 ${end} table)
      endif()
      string(REGEX REPLACE "\n\t\\[[ 0-9]+\\] " "\n=" table "${table}")
      string(REGEX MATCHALL "\n=[A-Za-z0-9_]+" names "${table}")
      list(TRANSFORM names REPLACE "^\n=" "")
    endif()
    set(missing "")
    foreach(f ${KV_WINTUN_EXPORTS})
      if(NOT f IN_LIST names)
        list(APPEND missing ${f})
      endif()
    endforeach()
    if(missing)
      list(JOIN missing ", " missing)
      set(problem "does not export ${missing}")
    endif()
  endif()
  if(NOT problem STREQUAL "")
    message(FATAL_ERROR "KV_WINTUN_DLL ${path} ${problem}; the service needs the adapter API of wintun.dll for amd64.")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  kv_check_wintun_dll("${KV_WINTUN_DLL}" "${KV_RELEASE}" "${KV_OBJDUMP}")
endif()
