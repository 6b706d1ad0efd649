# The C++ runtime the shipped engine links: the toolchain's static libstdc++
# with the unwind tables taken out of the objects behind std::string's
# instantiations and the messages of the standard exception classes.
#
# The linker keeps every unwind table (.eh_frame*) it is given, and an unwind
# table keeps every function it describes. The library's explicit
# instantiations of std::string (the SSO one, and the copy-on-write one the
# exception classes keep their messages in), the message storage of
# std::logic_error and std::runtime_error (with its transactional-memory
# copies) and std::random_device (which the copy-on-write instantiation names)
# came whole into the engine, about 75 KB,
# although it calls a handful of their functions. Without their unwind tables
# --gc-sections drops the rest.
#
# What changes: an exception raised inside one of those few functions
# (std::bad_alloc while an exception's message is allocated or copied)
# cannot unwind through that frame and ends the process, as an uncaught
# exception would. Exceptions raised elsewhere, the standard exceptions among
# them, are thrown and caught as before (tests/spine/lean_runtime.cpp).
# std::system_error keeps its tables: the library raises it from that object.
# The engine's own string code is compiled into its objects (C++20)
# and keeps its unwind tables.
#
# The same goes for the C runtime archives the compiler links on its own:
# winpthreads (9 KB of unwind tables), the MinGW C runtime extras (libmingwex:
# the C99 printf, strtod and the maths functions, 7 KB), the start-up code
# (libmingw32) and msvcrt's helpers (libmsvcrt): 14 KB less in all. None of
# their functions runs code of ours below a frame that could catch: what they
# call back (main, static constructors and destructors, atexit functions, a
# thread's function, thread-local destructors) ends the process with an
# exception that escapes it, with or without the tables of the frame that
# called it. The one exception is pthread_once, which runs the function given
# to std::call_once, whose exception must reach the caller: the winpthreads
# object that holds it keeps its tables.
#
# qvr_use_lean_stdcxx(<target>) makes <target> link it.

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.a
                OUTPUT_VARIABLE QVR_STDCXX_ARCHIVE OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT IS_ABSOLUTE "${QVR_STDCXX_ARCHIVE}" OR NOT EXISTS "${QVR_STDCXX_ARCHIVE}")
  message(FATAL_ERROR "the compiler names no static libstdc++ (${QVR_STDCXX_ARCHIVE})")
endif()
set(QVR_LEAN_STDCXX_DIR ${CMAKE_BINARY_DIR}/leanstdcxx)
set(QVR_LEAN_STDCXX ${QVR_LEAN_STDCXX_DIR}/libstdc++.a)
add_custom_command(OUTPUT ${QVR_LEAN_STDCXX}
  COMMAND ${CMAKE_COMMAND} -DAR=${CMAKE_AR} -DOBJCOPY=${CMAKE_OBJCOPY} -DIN=${QVR_STDCXX_ARCHIVE}
          -DOUT=${QVR_LEAN_STDCXX} -P ${CMAKE_CURRENT_LIST_DIR}/LeanStdcxxMake.cmake
  DEPENDS ${QVR_STDCXX_ARCHIVE} ${CMAKE_CURRENT_LIST_DIR}/LeanStdcxxMake.cmake
  COMMENT "Lean libstdc++ for the engine"
  VERBATIM)

# <archive name>[:<member that keeps its unwind tables>]
set(QVR_LEAN_CRT)
foreach(entry "libpthread.a:libwinpthread_la-thread.o" libmingwex.a libmingw32.a libmsvcrt.a)
  string(REPLACE ":" ";" entry "${entry}")
  list(GET entry 0 archive)
  set(keep "")
  list(LENGTH entry n)
  if(n GREATER 1)
    list(GET entry 1 keep)
  endif()
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${archive}
                  OUTPUT_VARIABLE _in OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${_in}" OR NOT EXISTS "${_in}")
    message(FATAL_ERROR "the compiler names no ${archive} (${_in})")
  endif()
  add_custom_command(OUTPUT ${QVR_LEAN_STDCXX_DIR}/${archive}
    COMMAND ${CMAKE_COMMAND} -DAR=${CMAKE_AR} -DOBJCOPY=${CMAKE_OBJCOPY} -DIN=${_in}
            -DOUT=${QVR_LEAN_STDCXX_DIR}/${archive} -DKEEP=${keep} -P ${CMAKE_CURRENT_LIST_DIR}/LeanCrtMake.cmake
    DEPENDS ${_in} ${CMAKE_CURRENT_LIST_DIR}/LeanCrtMake.cmake
    COMMENT "Lean ${archive} for the engine"
    VERBATIM)
  list(APPEND QVR_LEAN_CRT ${QVR_LEAN_STDCXX_DIR}/${archive})
endforeach()
add_custom_target(lean_stdcxx DEPENDS ${QVR_LEAN_STDCXX} ${QVR_LEAN_CRT})

function(qvr_use_lean_stdcxx target)
  add_dependencies(${target} lean_stdcxx)
  # g++ searches -L folders before its own for the -lstdc++, -lpthread,
  # -lmingwex, -lmingw32 and -lmsvcrt it adds. The folder is named relative
  # to where the link runs: the linker orders the import descriptors by the
  # path of the import library they come from, and the lean libmsvcrt.a
  # named by an absolute path would sort before or after the system's
  # import libraries (/usr/...) depending on where the build tree is, so
  # the same sources would make other bytes in another checkout. Ninja
  # links in the top of the build tree, the other generators in the
  # target's folder.
  if(CMAKE_GENERATOR MATCHES "Ninja")
    set(link_folder ${CMAKE_BINARY_DIR})
  else()
    get_target_property(link_folder ${target} BINARY_DIR)
  endif()
  file(RELATIVE_PATH lean_folder ${link_folder} ${QVR_LEAN_STDCXX_DIR})
  target_link_options(${target} BEFORE PRIVATE -L${lean_folder})
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${QVR_LEAN_STDCXX} ${QVR_LEAN_CRT})
endfunction()
