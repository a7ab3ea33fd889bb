# The command-line tool on the shipped sample.
execute_process(COMMAND ${CLI} index ${SAMPLES}/sample.json RESULT_VARIABLE rc OUTPUT_VARIABLE out)
if(NOT rc EQUAL 0 OR NOT out MATCHES "indexed")
  message(FATAL_ERROR "tovrel index failed: ${rc} ${out}")
endif()
