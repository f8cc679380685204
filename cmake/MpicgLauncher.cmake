# What the MPI launcher needs to run the multi-process tests.
#
# After find_package(MPI) this sets
#   MPICG_MPI_FLAVOUR        mpich or openmpi: the library mpi.h belongs to
#   MPICG_MPIEXEC_FLAVOUR    mpich, openmpi or unknown: the launcher's family
#   MPICG_MPIEXEC_FLAGS      flags the launcher needs before the program
#   MPICG_MPIEXEC_ENVIRONMENT  NAME=value entries for the tests' environment
#
# Debian installs MPICH and Open MPI side by side and points the plain
# mpicxx/mpiexec names at whichever has the higher priority (Open MPI), so a
# library of one and a launcher of the other are easy to get by accident; such
# a pair starts P separate one-process jobs. That is refused here.

set(MPICG_MPI_FLAVOUR unknown)
set(MPICG_MPI_VERSION "")
set(MPICG_MPI_HEADER "")
foreach(dir IN LISTS MPI_CXX_HEADER_DIR MPI_CXX_INCLUDE_DIRS MPI_CXX_COMPILER_INCLUDE_DIRS)
  if(NOT MPICG_MPI_HEADER AND EXISTS ${dir}/mpi.h)
    set(MPICG_MPI_HEADER ${dir}/mpi.h)
  endif()
endforeach()
if(MPICG_MPI_HEADER)
  file(STRINGS ${MPICG_MPI_HEADER} mpi_version_lines
       REGEX "^#define (MPICH_VERSION|OMPI_(MAJOR|MINOR|RELEASE)_VERSION) ")
  foreach(line IN LISTS mpi_version_lines)
    if(line MATCHES "^#define MPICH_VERSION \"([^\"]*)\"")
      set(MPICG_MPI_FLAVOUR mpich)
      set(MPICG_MPI_VERSION "MPICH ${CMAKE_MATCH_1}")
    elseif(line MATCHES "^#define OMPI_([A-Z]+)_VERSION ([0-9]+)")
      set(MPICG_MPI_FLAVOUR openmpi)
      set(ompi_${CMAKE_MATCH_1} ${CMAKE_MATCH_2})
    endif()
  endforeach()
  if(MPICG_MPI_FLAVOUR STREQUAL "openmpi")
    set(MPICG_MPI_VERSION "Open MPI ${ompi_MAJOR}.${ompi_MINOR}.${ompi_RELEASE}")
  endif()
endif()

execute_process(COMMAND ${MPIEXEC_EXECUTABLE} --version
  OUTPUT_VARIABLE launcher_version ERROR_VARIABLE launcher_version
  RESULT_VARIABLE launcher_status TIMEOUT 30)
if(launcher_version MATCHES "HYDRA")
  set(MPICG_MPIEXEC_FLAVOUR mpich)
elseif(launcher_version MATCHES "OpenRTE|Open MPI|Open RTE")
  set(MPICG_MPIEXEC_FLAVOUR openmpi)
else()
  set(MPICG_MPIEXEC_FLAVOUR unknown)
endif()
message(STATUS "MPI library: ${MPICG_MPI_VERSION} (${MPICG_MPI_HEADER}); launcher family: ${MPICG_MPIEXEC_FLAVOUR}")

if(NOT MPICG_MPIEXEC_FLAVOUR STREQUAL "unknown" AND NOT MPICG_MPIEXEC_FLAVOUR STREQUAL MPICG_MPI_FLAVOUR)
  message(FATAL_ERROR
    "The MPI library is ${MPICG_MPI_FLAVOUR} but the launcher ${MPIEXEC_EXECUTABLE} belongs to "
    "${MPICG_MPIEXEC_FLAVOUR}: its processes would not form one job. Name both, e.g. "
    "-DMPI_CXX_COMPILER=/usr/bin/mpicxx.mpich -DMPIEXEC_EXECUTABLE=/usr/bin/mpiexec.mpich, "
    "or use the presets default (MPICH) or openmpi.")
endif()

set(MPICG_MPIEXEC_FLAGS "")
set(MPICG_MPIEXEC_ENVIRONMENT "")
if(MPICG_MPIEXEC_FLAVOUR STREQUAL "openmpi")
  # Open MPI refuses more processes than cores unless told, and binds each
  # job's ranks to the first cores: jobs run side by side by ctest -j would
  # all share those cores.
  list(APPEND MPICG_MPIEXEC_FLAGS --oversubscribe --bind-to none)
  # It also refuses to run as root unless both of these are set; they change
  # nothing for other users, and the tests may run under another user than
  # the one who configured.
  list(APPEND MPICG_MPIEXEC_ENVIRONMENT OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1)
endif()
