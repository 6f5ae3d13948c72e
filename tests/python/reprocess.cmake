# Archive reprocessing on Dask (pytest), included from tests/CMakeLists.txt.
# The engine's tests run on stand-in granules whatever is built; the L1B
# processor and the kavu command, when built, take their place and the tests
# of the command run too.  Under the sanitizers the processor is left out:
# Python cannot load an instrumented library through ctypes.
set(KAVU_REPROCESS_ENV
  "PYTHONPATH=${PROJECT_SOURCE_DIR}/python:${CMAKE_CURRENT_LIST_DIR}")
if(NOT KAVU_SANITIZE)
  list(APPEND KAVU_REPROCESS_ENV
    "KAVU_TOOL=$<$<TARGET_EXISTS:kavu_cli>:$<TARGET_FILE:kavu_cli>>"
    "KAVU_L1B_LIBRARY=$<$<TARGET_EXISTS:kavu_l1b>:$<TARGET_FILE:kavu_l1b>>")
endif()
add_test(NAME python_reprocess
  COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider
          --basetemp=${CMAKE_CURRENT_BINARY_DIR}/reprocess-tmp
          ${CMAKE_CURRENT_LIST_DIR}/test_reprocess.py)
set_tests_properties(python_reprocess PROPERTIES
  ENVIRONMENT "${KAVU_REPROCESS_ENV}" LABELS python TIMEOUT 300)
