# Registers the server machine-wide in the build's Wine prefix, runs a
# VBScript client with Wine's script host and compares what it printed with
# the expected lines. Run as:
#   cmake -DBIN=dir -DSCRIPT=file.vbs -DEXPECTED=file -P RunScriptClient.cmake
find_program(WINE NAMES wine REQUIRED)
execute_process(COMMAND ${WINE} regsvr32 /s QuorvelFeedCOM.dll WORKING_DIRECTORY ${BIN}
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "regsvr32 failed: ${rc}")
endif()
execute_process(COMMAND ${WINE} cscript //nologo ${SCRIPT} WORKING_DIRECTORY ${BIN}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
execute_process(COMMAND ${WINE} regsvr32 /s /u QuorvelFeedCOM.dll WORKING_DIRECTORY ${BIN})
string(REPLACE "\r" "" out "${out}")
string(STRIP "${out}" out)
file(READ ${EXPECTED} expected)
string(STRIP "${expected}" expected)
if(NOT rc EQUAL 0 OR NOT out STREQUAL expected)
  message(FATAL_ERROR "script client (exit ${rc}) printed:\n${out}\n${err}\nexpected:\n${expected}")
endif()
message(STATUS "script client printed the expected lines")
