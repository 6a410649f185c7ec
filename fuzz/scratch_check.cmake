# Runs one replay with a temporary folder of its own and fails if the replay
# left anything in it. FOLDER, REPLAY (the program and its harness name) and
# INPUTS come from the test's command line.
file(REMOVE_RECURSE ${FOLDER})
file(MAKE_DIRECTORY ${FOLDER})
execute_process(COMMAND ${CMAKE_COMMAND} -E env TMPDIR=${FOLDER} ${REPLAY} ${INPUTS} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the replay failed: ${rc}")
endif()
file(GLOB left ${FOLDER}/*)
if(left)
  message(FATAL_ERROR "the replay left ${left}")
endif()
file(REMOVE_RECURSE ${FOLDER})
