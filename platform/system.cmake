# The appliance's own network utility library and service bus, installed on
# the build machine. Their places are cache variables, found in the usual
# folders and CMAKE_PREFIX_PATH, and may be given directly. The utility
# library is declared by common/nm_utils.h, the bus by the appliance's
# corbel.h.
find_library(NM_PELLOR_UTILS_LIBRARY pellor-utils REQUIRED)
find_library(NM_HALYARD_LIBRARY halyard REQUIRED)
find_library(NM_CORBEL_LIBRARY corbel REQUIRED)
find_path(NM_CORBEL_INCLUDE_DIR corbel.h REQUIRED)

foreach(lib pellor-utils halyard)
  string(TOUPPER "${lib}" var)
  string(REPLACE "-" "_" var "${var}")
  add_library(${lib} SHARED IMPORTED GLOBAL)
  set_target_properties(${lib} PROPERTIES IMPORTED_LOCATION "${NM_${var}_LIBRARY}")
  target_link_libraries(${lib} INTERFACE nm_common nm_easylogging PkgConfig::JSONCPP)
endforeach()

add_library(corbel SHARED IMPORTED GLOBAL)
set_target_properties(corbel PROPERTIES IMPORTED_LOCATION "${NM_CORBEL_LIBRARY}")
target_include_directories(corbel INTERFACE "${NM_CORBEL_INCLUDE_DIR}")
