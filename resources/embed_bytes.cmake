# Shared by the embedding scripts: the bytes of a file as the body of a C++
# array initializer ("0x4d,0x5a,...,") and their number.
function(embed_bytes file out_bytes out_size)
  file(READ ${file} _hex HEX)
  string(LENGTH "${_hex}" _len)
  math(EXPR _size "${_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  set(${out_bytes} "${_bytes}" PARENT_SCOPE)
  set(${out_size} ${_size} PARENT_SCOPE)
endfunction()
