# The layers: every include points into its own layer or a lower one (scripts/
# check_include_layers.cmake), and the check itself reports exactly the violations planted in a
# small tree.
add_test(NAME IncludeLayers.Tree
  COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR}
          -P ${PROJECT_SOURCE_DIR}/scripts/check_include_layers.cmake)
set(planted_violations
  "core/upward.h>bindings/platform_binding.h"
  "binaural/sideways.h>core/effect_instance.h"
  "tools/reaches_core.cpp>core/block_renderer.h"
  "abi/unplaced.h>host_records.h"
  "abi/unplaced.h>abi/../core/entry.h")
string(REPLACE ";" "\\;" planted_violations "${planted_violations}")
add_test(NAME IncludeLayers.ReportsPlantedViolations
  COMMAND ${CMAKE_COMMAND} -DROOT=${CMAKE_CURRENT_LIST_DIR}/include_layers_fixture
          "-DEXPECTED=${planted_violations}"
          -P ${PROJECT_SOURCE_DIR}/scripts/check_include_layers.cmake)

# Each abi header compiles on its own, in a translation unit that includes nothing else.
file(GLOB abi_headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/abi/*.h)
set(abi_units "")
foreach(header IN LISTS abi_headers)
  get_filename_component(name ${header} NAME_WE)
  set(unit ${CMAKE_CURRENT_BINARY_DIR}/abi_alone/${name}.cpp)
  file(CONFIGURE OUTPUT ${unit} CONTENT "#include \"abi/${name}.h\"\n")
  list(APPEND abi_units ${unit})
endforeach()
add_library(abi_headers_alone OBJECT ${abi_units})
target_link_libraries(abi_headers_alone PRIVATE veltrix_abi)
