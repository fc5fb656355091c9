# Registers the server machine-wide in the build's Wine prefix, runs the
# script client against the simulated server through the helper and
# compares everything it printed with the expected lines. Run as:
#   cmake -DBIN=dir -DSCRIPT=file.vbs -DEXPECTED=file -P RunScriptSession.cmake
find_program(WINE NAMES wine REQUIRED)
execute_process(COMMAND ${WINE} regsvr32 /s QuorvelFeedCOM.dll WORKING_DIRECTORY ${BIN}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "regsvr32 failed: ${rc}")
endif()
execute_process(COMMAND ${WINE} qvcom_script_server.exe ${SCRIPT} qvcom_session_flag
                WORKING_DIRECTORY ${BIN} RESULT_VARIABLE rc OUTPUT_VARIABLE out
                ERROR_VARIABLE err)
execute_process(COMMAND ${WINE} regsvr32 /s /u QuorvelFeedCOM.dll WORKING_DIRECTORY ${BIN})
string(REPLACE "\r" "" out "${out}")
string(STRIP "${out}" out)
file(READ ${EXPECTED} expected)
string(STRIP "${expected}" expected)
if(NOT rc EQUAL 0 OR NOT out STREQUAL expected)
  message(FATAL_ERROR "script session (exit ${rc}) printed:\n${out}\n${err}\nexpected:\n${expected}")
endif()
message(STATUS "script session printed the expected lines")
