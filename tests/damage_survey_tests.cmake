# Read by ctest after the tests are listed: the damage survey's product rows
# run only in the configuration named for them (ctest -C damage_survey), so
# that a plain ctest or `make test` leaves them out.
if(CTEST_CONFIGURATION_TYPE STREQUAL "damage_survey" AND damage_survey_tests)
  set_tests_properties(${damage_survey_tests} PROPERTIES DISABLED FALSE)
endif()
