# Imported targets opencv_core and opencv_imgproc (picture work; the networks run on oneDNN).
# Debian ships OpenCVConfig.cmake only in the all-modules libopencv-dev; we install just the two module packages
# we use, so without that config we find their headers and libraries ourselves.
find_package(OpenCV 4 QUIET COMPONENTS core imgproc)
if(OpenCV_FOUND)
  return()
endif()

find_path(QUORVEX_OPENCV_INCLUDE_DIR opencv2/imgproc.hpp PATH_SUFFIXES opencv4 REQUIRED)
foreach(module core imgproc)
  find_library(QUORVEX_OPENCV_${module}_LIBRARY opencv_${module} REQUIRED)
  if(NOT TARGET opencv_${module})
    add_library(opencv_${module} SHARED IMPORTED)
    set_target_properties(opencv_${module} PROPERTIES
      IMPORTED_LOCATION ${QUORVEX_OPENCV_${module}_LIBRARY}
      INTERFACE_INCLUDE_DIRECTORIES ${QUORVEX_OPENCV_INCLUDE_DIR})
  endif()
endforeach()
message(STATUS "OpenCV modules: ${QUORVEX_OPENCV_INCLUDE_DIR}")
