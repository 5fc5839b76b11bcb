# Faster builds, for the test command above all; each setting is off unless asked for.
#
# TRELK_PCH: the heavy outside headers (Asio, Boost.Thread, Date_Time, Filesystem) are compiled
# once, for the libraries whose sources mostly include them, and those reuse it. A reused header
# must have been made with the same options and -D macros: CMake passes -Winvalid-pch, so with
# TRELK_WERROR a mismatch (the header silently not used, the build slow again) is an error. The
# test programs get none: their time goes to code generation, and measured with a shared header
# they built no faster. The forced include hides a missing #include in a source, so builds without
# it (the install check's) still see every file as written.
#
# TRELK_LINKER: the linker passed as -fuse-ld= (lld, gold, mold); empty means the compiler's own.
option(TRELK_PCH "Precompile the heavy outside headers" OFF)
set(TRELK_LINKER "" CACHE STRING "Linker for -fuse-ld= (lld, gold, mold); empty: the compiler's default")

if(TRELK_LINKER)
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=${TRELK_LINKER} trelk_linker_works)
  if(NOT trelk_linker_works)
    message(FATAL_ERROR "TRELK_LINKER=${TRELK_LINKER}: the compiler cannot link with -fuse-ld=${TRELK_LINKER}")
  endif()
  add_link_options(-fuse-ld=${TRELK_LINKER})
endif()

set(trelk_pch_headers
  <boost/asio/io_context.hpp> <boost/asio/io_service.hpp> <boost/asio/ip/tcp.hpp>
  <boost/asio/ip/udp.hpp> <boost/asio/post.hpp> <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp>
  <boost/date_time/posix_time/posix_time.hpp> <boost/filesystem.hpp> <boost/function.hpp>
  <boost/make_shared.hpp> <boost/optional.hpp> <boost/shared_ptr.hpp> <boost/system/error_code.hpp>
  <boost/thread/mutex.hpp> <boost/thread/recursive_mutex.hpp> <boost/thread/thread.hpp>
  <chrono> <functional> <map> <memory> <mutex> <sstream> <string> <thread> <vector>)

# trelk_precompile_headers(<donor> REUSERS <targets...>)
# Gives <donor> the precompiled header unless it has one, and lets each existing target of REUSERS
# use the donor's. Donor and reusers must compile alike: all libraries (-fPIC), the same -D macros.
function(trelk_precompile_headers donor)
  if(NOT TRELK_PCH OR NOT TARGET ${donor})
    return()
  endif()
  cmake_parse_arguments(P "" "" "REUSERS" ${ARGN})
  set(headers ${trelk_pch_headers})
  get_target_property(made ${donor} PRECOMPILE_HEADERS)
  if(NOT made)
    # C++ only (a C source gets none); inside a generator expression ">" is written $<ANGLE-R>.
    string(REPLACE ">" "$<ANGLE-R>" headers "${headers}")
    target_precompile_headers(${donor} PRIVATE "$<$<COMPILE_LANGUAGE:CXX>:${headers}>")
  endif()
  foreach(target ${P_REUSERS})
    if(TARGET ${target} AND NOT target STREQUAL donor)
      target_precompile_headers(${target} REUSE_FROM ${donor})
    endif()
  endforeach()
endfunction()
