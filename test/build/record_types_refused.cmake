# The build refuses a log-record row written wrong: a type twice, a name
# twice in one scope, a type outside its owner's range and an owner nobody
# lists.  Each case compiles a unit against a copy of the record list with
# the row added and must fail; the copy with a sound new row must compile.
#   cmake -DCXX=<compiler> -DLOG=<lib/lqm/log> -DCS=<lib/cs> -DWORK=<scratch dir> -P record_types_refused.cmake
cmake_policy(SET CMP0007 NEW)
set(cases
  "ok|XLR(QUEUE, 269, NewRecord)"
  "type twice|XLR(CATALOGUE, 513, aocREC_OTHER)"
  "name twice|XLR(TRANSACTION, 777, atxLOG_START)"
  "type outside its owner|XLR(QUEUE, 600, Stray)"
  "owner not listed|XLR(NOBODY, 1793, nobodysRecord)")
set(tree ${WORK}/records)
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 what)
  list(GET parts 1 row)
  file(REMOVE_RECURSE ${tree})
  file(COPY ${LOG}/almrt.h ${LOG}/names DESTINATION ${tree})
  file(APPEND ${tree}/names/records.def "${row}\n")
  file(WRITE ${tree}/unit.cpp "#include \"almrt.h\"\nstatic_assert(almRecordTypeName(257)[0] == 'P');\n")
  execute_process(COMMAND ${CXX} -std=c++20 -fsyntax-only -I${tree} -I${CS}/inc ${tree}/unit.cpp
    RESULT_VARIABLE rc OUTPUT_QUIET ERROR_VARIABLE err)
  if(what STREQUAL "ok")
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR "the sound record list does not compile:\n${err}")
    endif()
  elseif(rc EQUAL 0)
    message(FATAL_ERROR "the build accepted: ${what}")
  endif()
endforeach()
file(REMOVE_RECURSE ${tree})
