# Installs the build into a fresh prefix, then builds the README's C example
# against it twice: through find_package (shared and static) and through
# pkg-config, and runs each program.
# Inputs: BUILD_DIR, SOURCE_DIR, WORK_DIR, C_COMPILER.
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

function(run_checked what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${what} failed (${rc}):\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

# The README's first C block, so that the example and this test cannot drift.
file(READ ${SOURCE_DIR}/README.md readme)
string(FIND "${readme}" "```c\n" start)
if(start EQUAL -1)
  message(FATAL_ERROR "README.md has no C example")
endif()
math(EXPR start "${start} + 5")
string(SUBSTRING "${readme}" ${start} -1 rest)
string(FIND "${rest}" "```" stop)
string(SUBSTRING "${rest}" 0 ${stop} example)
set(example_source ${WORK_DIR}/example.c)
file(WRITE ${example_source} "${example}")

function(check_example_output program)
  run_checked("running ${program}" ${program})
  if(NOT last_output MATCHES "^exact\n{\n  \"name\": \"tovrel\",")
    message(FATAL_ERROR "${program} printed:\n${last_output}")
  endif()
endfunction()

run_checked("cmake --install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(installed include/tovrel.h bin/tovrel)
  if(NOT EXISTS ${prefix}/${installed})
    message(FATAL_ERROR "${installed} was not installed")
  endif()
endforeach()
# Only the one public header, and no Python package outside a wheel.
file(GLOB headers RELATIVE ${prefix}/include ${prefix}/include/*)
if(NOT headers STREQUAL "tovrel.h" OR EXISTS ${prefix}/tovrel)
  message(FATAL_ERROR "unexpected files installed: include/${headers}")
endif()

# find_package
run_checked("configuring the consumer" ${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/install/consumer
            -B ${WORK_DIR}/consumer -DCMAKE_PREFIX_PATH=${prefix} -DEXAMPLE_SOURCE=${example_source}
            -DCMAKE_C_COMPILER=${C_COMPILER})
run_checked("building the consumer" ${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
check_example_output(${WORK_DIR}/consumer/example_shared)
check_example_output(${WORK_DIR}/consumer/example_static)

# pkg-config
file(GLOB pc_file ${prefix}/lib*/pkgconfig/tovrel.pc)
get_filename_component(pc_dir "${pc_file}" DIRECTORY)
get_filename_component(lib_dir "${pc_dir}" DIRECTORY)
set(ENV{PKG_CONFIG_PATH} ${pc_dir})
run_checked("pkg-config" pkg-config --cflags --libs tovrel)
string(STRIP "${last_output}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run_checked("compiling with pkg-config's flags" ${C_COMPILER} -std=c99 ${example_source} ${flags}
            -Wl,-rpath,${lib_dir} -o ${WORK_DIR}/example_pkg_config)
check_example_output(${WORK_DIR}/example_pkg_config)
