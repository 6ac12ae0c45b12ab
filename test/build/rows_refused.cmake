# The build refuses a function row used twice: two rows with one index, a
# shared row without its own, and a function tracing under a row of another
# name.  Each case compiles a unit against a copy of the row files with the
# fault added and must fail; the unfaulted copy must compile.
#   cmake -DCXX=<compiler> -DSRC=<lib/cs> -DWORK=<scratch dir> -P rows_refused.cmake
cmake_policy(SET CMP0007 NEW)
set(cases
  "ok|XFN(999, extraRow)|void extraRow() { XTR_FUNCTION(fn23::extraRow)@ }"
  "index twice|XFN(3, anotherName)|int x@"
  "name twice|XFN(999, xcsGetMem)|int x@"
  "shared row without its own|XFN_ALSO(998, sharedRow)|int x@"
  "row of another function|XFN(999, extraRow)|void otherName() { XTR_FUNCTION(fn23::extraRow)@ }"
  "row used twice|XFN(999, extraRow)|void extraRow() { XTR_FUNCTION(fn23::extraRow)@ } void extraRow(int) { } void second() { XTR_FUNCTION(fn23::extraRow)@ }")
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 what)
  list(GET parts 1 row)
  list(GET parts 2 code)
  string(REPLACE "@" ";" code "${code}")  # a list cannot hold semicolons
  set(tree ${WORK}/rows)
  file(REMOVE_RECURSE ${tree})
  file(COPY ${SRC}/inc ${SRC}/names DESTINATION ${tree})
  file(APPEND ${tree}/names/fn23.def "${row}\n")
  file(WRITE ${tree}/unit.cpp "#include \"xcstrace.h\"\n${code}\n")
  execute_process(COMMAND ${CXX} -std=c++20 -fsyntax-only -I${tree}/inc ${tree}/unit.cpp
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(what STREQUAL "ok")
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "the unfaulted rows do not compile:\n${err}")
    endif()
  elseif(rc EQUAL 0)
    message(FATAL_ERROR "the build accepted: ${what}")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK}/rows)
