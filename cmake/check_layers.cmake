# The layers of server/ held by the build (server/README.md lists them): a file includes headers of
# its own folder and of the folders below it, never of a folder above it or beside it.
# Run by ctest (tests/CMakeLists.txt):
#   cmake -DROOT=<source tree> -P check_layers.cmake
# It prints each include that breaks the order as "<file>: <folder> includes <header>" and
# fails when there is one, or when a file under server/ lies in a folder without a layer.
if(NOT ROOT)
  message(FATAL_ERROR "ROOT must name the source tree")
endif()

# Bottom first; folders joined by "|" share a layer and still do not include each other.
set(layers
  "common"
  "hw/driver"
  "os"
  "store"
  "hw/sed|hw/led"
  "hw/drives"
  "raid/gpu"
  "raid/sets"
  "core"
  "host")
set(rank 0)
foreach(layer IN LISTS layers)
  math(EXPR rank "${rank} + 1")
  string(REPLACE "|" ";" folders "${layer}")
  foreach(folder IN LISTS folders)
    set("rank_${folder}" ${rank})
  endforeach()
endforeach()

# The layer folder of a path under server/: "hw/drives" for "hw/drives/x.h", "core" for "core/x.h".
function(folder_of path out)
  string(REGEX MATCH "^(hw|raid)/[^/]+" two "${path}")
  if(two)
    set(${out} "${two}" PARENT_SCOPE)
  else()
    string(REGEX MATCH "^[^/]+" one "${path}")
    set(${out} "${one}" PARENT_SCOPE)
  endif()
endfunction()

file(GLOB_RECURSE sources RELATIVE "${ROOT}/server" "${ROOT}/server/*.h" "${ROOT}/server/*.cc")
list(SORT sources)
set(faults "")
foreach(source IN LISTS sources)
  if(NOT source MATCHES "/")
    continue()  # server/README.md and the like
  endif()
  folder_of("${source}" own)
  if(NOT DEFINED "rank_${own}")
    list(APPEND faults "server/${source}: ${own} is a folder without a layer")
    continue()
  endif()
  file(STRINGS "${ROOT}/server/${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" header "${line}")
    if(NOT header MATCHES "/")
      continue()  # a header beside the file
    endif()
    folder_of("${header}" target)
    if(NOT DEFINED "rank_${target}" OR target STREQUAL own)
      continue()  # outside server/ (platform, shared, generated) or the file's own folder
    endif()
    if(NOT ${rank_${target}} LESS ${rank_${own}})
      list(APPEND faults "server/${source}: ${own} includes ${header}")
    endif()
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n  " shown)
  list(JOIN layers " < " order)
  message(FATAL_ERROR "Includes against the layers of server/ (${order}):\n  ${shown}")
endif()
list(LENGTH sources count)
message(STATUS "${count} files of server/ keep to the layers")
