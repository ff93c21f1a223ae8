# Regenerates the built-in model tables into OUT_DIR and compares them with the committed ones.
# cmake -DPYTHON=... -DSRC_DIR=<repo> -DOUT_DIR=<dir> -P check_builtin_models.cmake
file(MAKE_DIRECTORY ${OUT_DIR})
execute_process(
  COMMAND ${PYTHON} ${SRC_DIR}/tools/gen_builtin_models/gen_builtin_models.py ${OUT_DIR}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gen_builtin_models.py failed: ${rc}")
endif()
foreach(f builtin_model_names.inc builtin_model_init_lists.inc)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT_DIR}/${f} ${SRC_DIR}/src/builtin_models/${f}
    RESULT_VARIABLE differ)
  if(NOT differ EQUAL 0)
    message(FATAL_ERROR "src/builtin_models/${f} differs from the generator's output")
  endif()
endforeach()
