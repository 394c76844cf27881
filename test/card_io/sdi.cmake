# SDI playout and capture modules on the card kit stand-in, and SMPTE 337 unpacking.
tc_add_gtest(matrix_s337_test SOURCES matrix_s337_test.cc LIBS sdi_s337)

tc_add_nif(sdi_rig_nif NAME sdi_rig SOURCES sdi_rig_nif.cc)
tc_link_dtapi(sdi_rig_nif CONTROL)

tc_erl_modules(
  ${CMAKE_SOURCE_DIR}/test/erl/dektec_matrix_out.erl
  ${CMAKE_SOURCE_DIR}/test/erl/dektec_matrix_in.erl
  sdi_rig.erl
  sdi_helpers.erl
  matrix_out_tests.erl
  matrix_in_tests.erl
  sdi_loop_tests.erl
  matrix_out_badarg_tests.erl
  matrix_in_badarg_tests.erl)

tc_add_eunit(card_io.matrix_out MODULE matrix_out_tests)
tc_add_eunit(card_io.matrix_in MODULE matrix_in_tests)
tc_add_eunit(card_io.sdi_loop MODULE sdi_loop_tests)
tc_add_eunit(card_io.matrix_out_badarg MODULE matrix_out_badarg_tests)
tc_add_eunit(card_io.matrix_in_badarg MODULE matrix_in_badarg_tests)

# The stand-in's SDI side on its own.
tc_add_gtest(sdi_kit_test SOURCES sdi_kit_test.cc LIBS tc_dtapi_internal)
