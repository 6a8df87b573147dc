# Small helpers so that every unit adds its files without touching shared lists.

# kv_library(NAME DIR [DEPS ...] [EXCLUDE regex ...]): a static library of every .cpp under DIR,
# except the platform folders win/ and linux/ of the other build.
function(kv_library name dir)
  cmake_parse_arguments(A "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE all CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  # Patterns apply to the path below DIR (with a leading "/"), so that a checkout whose own
  # path holds "/crypto/" or "/linux/" loses no sources.
  if(WIN32)
    set(other "/linux/")
  else()
    set(other "/win/")
  endif()
  set(srcs)
  foreach(s ${all})
    file(RELATIVE_PATH rel ${dir} ${s})
    set(rel "/${rel}")
    set(keep TRUE)
    foreach(x ${A_EXCLUDE} ${other})
      if(rel MATCHES "${x}")
        set(keep FALSE)
      endif()
    endforeach()
    if(keep)
      list(APPEND srcs ${s})
    endif()
  endforeach()
  if(NOT srcs)
    set(srcs ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${srcs} "// no sources yet\n")
  endif()
  add_library(${name} STATIC ${srcs})
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

# kv_test(NAME SOURCES ... LIBS ... [NATIVE_ONLY|WINDOWS_ONLY] [SERIAL] [TIMEOUT s] [LABELS ...]): a GoogleTest binary, run natively
# or under Wine through the cross-compiling emulator.
function(kv_test name)
  cmake_parse_arguments(A "NATIVE_ONLY;WINDOWS_ONLY;SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if((A_NATIVE_ONLY AND WIN32) OR (A_WINDOWS_ONLY AND NOT WIN32))
    return()
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  set(props TIMEOUT ${A_TIMEOUT})
  if(A_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  if(A_LABELS)
    list(APPEND props LABELS "${A_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    PROPERTIES ${props})
endfunction()

# kv_bench(NAME SOURCES ... LIBS ...): a Google Benchmark binary (native only).
function(kv_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_LIBS} benchmark::benchmark)
endfunction()

# kv_fuzz(NAME SOURCES ... LIBS ...): a libFuzzer harness (clang, KV_FUZZ=ON).
function(kv_fuzz name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${A_LIBS})
endfunction()

# Adds every subdirectory of DIR that has its own CMakeLists.txt.
function(kv_add_subdirs dir)
  file(GLOB children CONFIGURE_DEPENDS LIST_DIRECTORIES true ${dir}/*)
  list(SORT children)
  foreach(c ${children})
    if(IS_DIRECTORY ${c} AND EXISTS ${c}/CMakeLists.txt)
      add_subdirectory(${c})
    endif()
  endforeach()
endfunction()

# kv_delay_import(TARGET LIB DLL): links TARGET to the functions of the system library LIB as
# delayed imports of DLL. The loader then never looks for DLL at the start, where it would search
# beside the executable (a download folder, the update folder) first; it is loaded at its first
# call under the process's default DLL directories, System32 only in Кварнел.exe. The delay
# library comes from the toolchain's import library of LIB, so every function of it is there.
function(kv_delay_import target lib dll)
  set(imp kv_delay_${lib})
  if(NOT TARGET ${imp})
    find_library(KV_IMPLIB_${lib} NAMES lib${lib}.a ${lib} REQUIRED NO_CACHE)
    execute_process(COMMAND ${CMAKE_NM} --defined-only ${KV_IMPLIB_${lib}} OUTPUT_VARIABLE syms
                    COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX MATCHALL "[0-9a-f]+ T [A-Za-z_][A-Za-z0-9_]*" funcs "${syms}")
    set(def "LIBRARY ${dll}\nEXPORTS\n")
    foreach(f ${funcs})
      string(REGEX REPLACE "^[0-9a-f]+ T " "" f "${f}")
      string(APPEND def "${f}\n")
    endforeach()
    set(dir ${CMAKE_BINARY_DIR}/delay-import)
    file(WRITE ${dir}/${lib}.def "${def}")
    add_custom_command(OUTPUT ${dir}/lib${lib}_delay.a
      COMMAND ${CMAKE_DLLTOOL} --dllname ${dll} --input-def ${dir}/${lib}.def --output-delaylib ${dir}/lib${lib}_delay.a
      DEPENDS ${dir}/${lib}.def)
    add_custom_target(${imp}_lib DEPENDS ${dir}/lib${lib}_delay.a)
    add_library(${imp} STATIC IMPORTED GLOBAL)
    set_target_properties(${imp} PROPERTIES IMPORTED_LOCATION ${dir}/lib${lib}_delay.a INTERFACE_LINK_LIBRARIES delayimp)
    add_dependencies(${imp} ${imp}_lib)
  endif()
  target_link_libraries(${target} PUBLIC ${imp})
endfunction()
