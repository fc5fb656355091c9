# Compares the enumerations of the automation server's interface definition
# with the client library's exported header, so the two cannot drift: every
# "typedef [public] enum { ... } NAME;" of the IDL must have, in the header,
# an enumeration marked "// Type library: NAME" that holds every constant of
# the IDL's with the same value (the header may give a value a second name
# of its own).
#
#   cmake -DHEADER=client/include/QuorvelServerAPI.h -DIDL=com/QuorvelFeedLib.idl.in
#         -P cmake/CheckEnumTable.cmake
#
# Both legs run it as the test Package.EnumerationsMatchTheTypeLibrary.

# "A = 1, B = 2" -> "A=1;B=2"
function(qv_normalise_constants body out_var)
  string(REGEX REPLACE "//[^\n]*" "" body "${body}")
  string(REGEX REPLACE "[ \t\r\n]" "" body "${body}")
  string(REGEX REPLACE ",$" "" body "${body}")
  string(REPLACE "," ";" body "${body}")
  set(${out_var} "${body}" PARENT_SCOPE)
endfunction()

file(READ "${HEADER}" header)
file(READ "${IDL}" idl)

string(REGEX MATCHALL "// Type library: [A-Za-z0-9_]+\nenum [A-Za-z0-9_]+ : uint32_t {[^}]*}"
       marked "${header}")
set(header_names "")
foreach(block IN LISTS marked)
  string(REGEX MATCH "Type library: ([A-Za-z0-9_]+)" _ "${block}")
  set(name "${CMAKE_MATCH_1}")
  string(REGEX MATCH "{([^}]*)}" _ "${block}")
  qv_normalise_constants("${CMAKE_MATCH_1}" constants)
  set(header_${name} "${constants}")
  list(APPEND header_names "${name}")
endforeach()

string(REGEX MATCHALL "typedef[ \t]*\\[public\\][ \t]*enum[ \t\r\n]*{[^}]*}[ \t\r\n]*[A-Za-z0-9_]+"
       typedefs "${idl}")
# An enumeration of another form would be skipped unseen: refuse it.
string(REGEX MATCHALL "[^A-Za-z0-9_]enum([ \t\r\n]+[A-Za-z0-9_]+)?[ \t\r\n]*{" all_enums "${idl}")
list(LENGTH all_enums enum_count)
list(LENGTH typedefs typedef_count)
if(NOT enum_count EQUAL typedef_count)
  message(FATAL_ERROR "${IDL} has ${enum_count} enumerations, ${typedef_count} of them as "
                      "\"typedef [public] enum { ... } NAME;\", the only form this check reads")
endif()
set(failures 0)
set(checked 0)
foreach(block IN LISTS typedefs)
  string(REGEX MATCH "}[ \t\r\n]*([A-Za-z0-9_]+)$" _ "${block}")
  set(name "${CMAKE_MATCH_1}")
  string(REGEX MATCH "{([^}]*)}" _ "${block}")
  qv_normalise_constants("${CMAKE_MATCH_1}" constants)
  math(EXPR checked "${checked} + 1")
  if(NOT DEFINED header_${name})
    message(SEND_ERROR "${name}: no enumeration of the header is marked \"Type library: ${name}\"")
    math(EXPR failures "${failures} + 1")
  else()
    set(absent "")
    foreach(constant IN LISTS constants)
      list(FIND header_${name} "${constant}" at)
      if(at EQUAL -1)
        list(APPEND absent "${constant}")
      endif()
    endforeach()
    if(absent)
      message(SEND_ERROR "${name}: the header lacks ${absent}\n  header: ${header_${name}}")
      math(EXPR failures "${failures} + 1")
    endif()
  endif()
endforeach()
if(checked EQUAL 0)
  message(FATAL_ERROR "no enumeration found in ${IDL}")
endif()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} of ${checked} enumerations differ")
endif()
message(STATUS "all ${checked} enumerations of the type library match the header")
