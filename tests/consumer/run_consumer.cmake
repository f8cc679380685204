# Installs a build tree under a fresh prefix, checks what was installed, then
# configures, builds and runs the consumer project against that prefix only.
#
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DCONSUMER_DIR=... -DGENERATOR=...
#         -DCXX_COMPILER=... -DLIBDIR=... -DINCLUDEDIR=... -DBINDIR=...
#         -P run_consumer.cmake
foreach(var BUILD_DIR WORK_DIR CONSUMER_DIR GENERATOR CXX_COMPILER LIBDIR INCLUDEDIR BINDIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "run_consumer: ${var} not given")
  endif()
endforeach()

function(run what)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "run_consumer: ${what} failed (${status}):\n${out}")
  endif()
  message(STATUS "run_consumer: ${what}: ok")
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
run("install" ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

foreach(file
    ${BINDIR}/mpicg ${BINDIR}/mpicg-selftest ${LIBDIR}/libmpicgmath.a
    ${INCLUDEDIR}/mpicg/console.h ${INCLUDEDIR}/mpicg/mathObject.h ${INCLUDEDIR}/mpicg/algebre.h
    ${INCLUDEDIR}/mpicg/iterative_methods.h ${INCLUDEDIR}/mpicg/objects_double.h
    ${INCLUDEDIR}/mpicg/algebre_double.h ${INCLUDEDIR}/mpicg/exact_dot_double.h
    ${LIBDIR}/cmake/mpicg/mpicgConfig.cmake ${LIBDIR}/cmake/mpicg/mpicgConfigVersion.cmake
    ${LIBDIR}/cmake/mpicg/mpicgTargets.cmake)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "run_consumer: ${file} was not installed")
  endif()
endforeach()
# The driver's headers and MPI do not belong to the package, nor do the
# library's internal headers; the installed ones declare only the API.
foreach(internal main.h reference.h kernel_path.h console_buffer.h format_float.h
    write_fully.h algebre_kernels.h algebre_checks.h object_memory.h solve_settings.h mpi_job.h)
  if(EXISTS ${prefix}/${INCLUDEDIR}/mpicg/${internal})
    message(FATAL_ERROR "run_consumer: the internal header ${internal} was installed")
  endif()
endforeach()
file(GLOB installed_headers ${prefix}/${INCLUDEDIR}/mpicg/*.h)
foreach(header IN LISTS installed_headers)
  file(STRINGS ${header} internal_names REGEX "_ref\\(|selectKernels|kernelPath|#include \"(reference|kernel_path|console_buffer|format_float|write_fully|algebre_kernels|algebre_checks|object_memory)\\.h\"")
  if(internal_names)
    message(FATAL_ERROR "run_consumer: ${header} declares internals: ${internal_names}")
  endif()
endforeach()

# Only the prefix is searched, so that nothing is taken from the build tree.
run("configure the consumer" ${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/build -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
run("build the consumer" ${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run("run the consumer" ${WORK_DIR}/build/consumer)
string(REGEX MATCH "consumer: [^\n]*" verdict "${last_output}")
message(STATUS "${verdict}")
run("run the installed mpicg-selftest" ${prefix}/${BINDIR}/mpicg-selftest 42)
