# Registers the server machine-wide in the build's Wine prefix and runs the
# example script client (examples/FeedClient.vbs.in) with Wine's script host
# as a user would: with a port the Feed refuses, with a port that is no
# number, and against the simulated server through the helper. Each run must
# print exactly its expected lines and end with its exit code. Run as:
#   cmake -DBIN=dir -DSCRIPT=file.vbs -P RunExampleClient.cmake
find_program(WINE NAMES wine REQUIRED)
execute_process(COMMAND ${WINE} regsvr32 /s QuorvelFeedCOM.dll WORKING_DIRECTORY ${BIN}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "regsvr32 failed: ${rc}")
endif()

# Wine's script host has neither WScript.ConnectObject nor WScript.Sleep.
set(no_events "events: this script host cannot deliver them (error 445: Object doesn't support this action), so login results and answers are not seen here")
set(runs refused_port bad_port session)
set(refused_port_command ${WINE} cscript //nologo ${SCRIPT} 127.0.0.1 0)
set(refused_port_exit 1)
set(refused_port_lines
    "${no_events}"
    "error: start: error 5023 (not configured (API user id, host names or port missing))")
set(bad_port_command ${WINE} cscript //nologo ${SCRIPT} 127.0.0.1 abc)
set(bad_port_exit 1)
set(bad_port_lines
    "error: configuring the Feed object with host 127.0.0.1 and port abc: script error 13 (0xD): Type mismatch")
set(session_command ${WINE} qvcom_script_server.exe --example ${SCRIPT})
set(session_exit 0)
set(session_lines
    "${no_events}"
    "start: 1 (started)"
    "login request id: 1"
    "login result: not seen here (no events)"
    "bar request id: 2"
    "stop: 0 (stopped)"
    "script exit 0")

set(failures "")
foreach(run IN LISTS runs)
  execute_process(COMMAND ${${run}_command} WORKING_DIRECTORY ${BIN} RESULT_VARIABLE rc
                  OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REPLACE "\r" "" out "${out}")
  string(STRIP "${out}" out)
  string(REPLACE ";" "\n" expected "${${run}_lines}")
  if(NOT rc EQUAL ${run}_exit OR NOT out STREQUAL expected)
    string(APPEND failures "${run} (exit ${rc}, expected ${${run}_exit}) printed:\n${out}\n${err}\n"
           "expected:\n${expected}\n")
  endif()
endforeach()
execute_process(COMMAND ${WINE} regsvr32 /s /u QuorvelFeedCOM.dll WORKING_DIRECTORY ${BIN})
if(failures)
  message(FATAL_ERROR "example script client:\n${failures}")
endif()
message(STATUS "example script client printed the expected lines")
