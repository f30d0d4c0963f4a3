# Imported target dnnl (oneDNN, Debian's libdnnl-dev). Its own CMake config asks for the OpenCL headers, which
# a CPU-only build has no use for, so the header and library are found directly.
if(NOT TARGET dnnl)
  find_path(QUORVEX_DNNL_INCLUDE_DIR oneapi/dnnl/dnnl.hpp REQUIRED)
  find_library(QUORVEX_DNNL_LIBRARY dnnl REQUIRED)
  add_library(dnnl SHARED IMPORTED)
  set_target_properties(dnnl PROPERTIES
    IMPORTED_LOCATION ${QUORVEX_DNNL_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${QUORVEX_DNNL_INCLUDE_DIR})
endif()
