# Turns the seven DER files of resources/cfca/ into a C++ source, and notes
# whether any of them is a stand-in (its SHA-256 listed in stand-ins.sha256).
# A missing file stops the build: the program must never carry fewer.
# Run with -DCFCA_DIR=... -DOUTPUT=...
include(${CMAKE_CURRENT_LIST_DIR}/embed_bytes.cmake)
set(_names cfca_root_ca cfca_policy_ca cfca_operation_ca cfca_operation_ca1
           cfca_operation_ca2 cfca_cs_oca11 cfca_cs_ca)
set(_standin_list "")
if(EXISTS ${CFCA_DIR}/stand-ins.sha256)
  file(READ ${CFCA_DIR}/stand-ins.sha256 _standin_list)
endif()
set(_standins false)
set(_arrays "")
set(_entries "")
foreach(_name ${_names})
  set(_file ${CFCA_DIR}/${_name}.der)
  if(NOT EXISTS ${_file})
    message(FATAL_ERROR "${_file} is missing")
  endif()
  file(SHA256 ${_file} _digest)
  string(FIND "${_standin_list}" "${_digest}" _at)
  if(NOT _at EQUAL -1)
    set(_standins true)
  endif()
  embed_bytes(${_file} _bytes _size)
  string(APPEND _arrays "const unsigned char ${_name}[] = {${_bytes}};\n")
  string(APPEND _entries "    {\"${_name}.der\", ${_name}, ${_size}},\n")
endforeach()
file(WRITE ${OUTPUT}.tmp
  "// Generated from resources/cfca/; do not edit.\n"
  "#include \"resources/cfca_certificates.h\"\n\n"
  "namespace Kestrane::Resources {\n\nnamespace {\n${_arrays}}  // namespace\n\n"
  "const EmbeddedCertificate kCfcaCertificates[] = {\n${_entries}    {nullptr, nullptr, 0}};\n\n"
  "const bool kCfcaCertificatesAreStandIns = ${_standins};\n\n"
  "}  // namespace Kestrane::Resources\n")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
