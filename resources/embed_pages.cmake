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
# The five pages come from one template: they differ only in the panel shown
# first and, after the first, in the old-browser picture script and in how the
# key manager's PIN fields are wired.
if(EXISTS ${PAGES_DIR}/page.html)
  file(READ ${PAGES_DIR}/page.html _template)
  set(_ie6png "<script src=\"js/ie6png.js\"></script>\n")
  foreach(_variant "129:checkIndex::form" "130:ukey_mgr:${_ie6png}:keys" "131:hyper_link:${_ie6png}:keys"
                   "132:Setup:${_ie6png}:keys" "133:nav_help:${_ie6png}:keys")
    string(REGEX MATCH "^([0-9]+):([A-Za-z_]+):(.*):([a-z]+)$" _ ${_variant})
    set(_html "${_template}")
    string(REPLACE "@PAGE@" "${CMAKE_MATCH_1}" _html "${_html}")
    string(REPLACE "@FIRST_PANEL@" "${CMAKE_MATCH_2}" _html "${_html}")
    string(REPLACE "@IE6PNG@" "${CMAKE_MATCH_3}" _html "${_html}")
    string(REPLACE "@PIN_WIRE@" "${CMAKE_MATCH_4}" _html "${_html}")
    set(_file ${OUTPUT}.d/${CMAKE_MATCH_1}.html)
    set(_key ${CMAKE_MATCH_1})
    file(WRITE ${_file} "${_html}")
    embed_bytes(${_file} _bytes _size)
    string(APPEND _arrays "const unsigned char r${_i}[] = {${_bytes}0};\n")
    string(APPEND _entries "    {\"23\", \"${_key}\", r${_i}, ${_size}},\n")
    math(EXPR _i "${_i} + 1")
  endforeach()
endif()
file(WRITE ${OUTPUT}.tmp
  "// Generated from resources/pages/ and jQuery; do not edit.\n"
  "#include \"bridge/page_resources.h\"\n\n"
  "namespace Kestrane::UI {\n\nnamespace {\n${_arrays}}  // namespace\n\n"
  "const PageResource kPageResources[] = {\n${_entries}    {nullptr, nullptr, nullptr, 0}};\n\n"
  "}  // namespace Kestrane::UI\n")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
