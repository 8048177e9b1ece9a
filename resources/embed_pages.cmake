# Turns resources/pages/ into a C++ source: the HTML pages by number (type
# 23) and the documents of the types CSS, JS and IMAGES by upper-case name;
# jQuery, fetched by scripts/bootstrap rather than committed, joins them as the
# scripts JQUERY-1.8.3.MIN.JS and JQUERY.MIN.JS (one copy of the bytes).
# Run with -DPAGES_DIR=... -DJQUERY_JS=... -DOUTPUT=...
include(${CMAKE_CURRENT_LIST_DIR}/embed_bytes.cmake)
file(GLOB_RECURSE _files RELATIVE ${PAGES_DIR} ${PAGES_DIR}/*)
list(SORT _files)
set(_arrays "")
set(_entries "")
set(_i 0)
foreach(_rel ${_files})
  get_filename_component(_dir ${_rel} DIRECTORY)
  get_filename_component(_name ${_rel} NAME)
  if(_dir STREQUAL "")
    if(NOT _name MATCHES "^([0-9]+)\\.html?$")
      continue()
    endif()
    set(_type "23")
    set(_key ${CMAKE_MATCH_1})
  elseif(_dir STREQUAL "css" OR _dir STREQUAL "js" OR _dir STREQUAL "images")
    string(TOUPPER ${_dir} _type)
    string(TOUPPER ${_name} _key)
  else()
    continue()
  endif()
  if(_type STREQUAL "JS" AND _key MATCHES "^JQUERY(-1\\.8\\.3)?\\.MIN\\.JS$")
    # Lookups take the first of a name, so a page copy would silently win.
    message(FATAL_ERROR "${PAGES_DIR}/${_rel}: jQuery is embedded from ${JQUERY_JS} "
                        "(scripts/bootstrap fetches it), not from the pages: remove this copy")
  endif()
  embed_bytes(${PAGES_DIR}/${_rel} _bytes _size)
  string(APPEND _arrays "const unsigned char r${_i}[] = {${_bytes}0};\n")
  string(APPEND _entries "    {\"${_type}\", \"${_key}\", r${_i}, ${_size}},\n")
  math(EXPR _i "${_i} + 1")
endforeach()
if(NOT JQUERY_JS OR NOT EXISTS "${JQUERY_JS}")
  message(FATAL_ERROR "jQuery 1.8.3 is missing (${JQUERY_JS}): run scripts/bootstrap")
endif()
embed_bytes(${JQUERY_JS} _bytes _size)
string(APPEND _arrays "const unsigned char jquery[] = {${_bytes}0};\n")
foreach(_key "JQUERY-1.8.3.MIN.JS" "JQUERY.MIN.JS")
  string(APPEND _entries "    {\"JS\", \"${_key}\", jquery, ${_size}},\n")
endforeach()
file(WRITE ${OUTPUT}.tmp
  "// Generated from resources/pages/ and jQuery; do not edit.\n"
  "#include \"bridge/page_resources.h\"\n\n"
  "namespace Kestrane::UI {\n\nnamespace {\n${_arrays}}  // namespace\n\n"
  "const PageResource kPageResources[] = {\n${_entries}    {nullptr, nullptr, nullptr, 0}};\n\n"
  "}  // namespace Kestrane::UI\n")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
