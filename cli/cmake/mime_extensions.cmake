# Writes OUTPUT, the C++ table of file-name extensions to media types, from
# INPUT, a mime.types file ("type ext ext ..." per line, "#" comments), in the
# file's order with the extensions in lower case. Run at build time:
#   cmake -DINPUT=/etc/mime.types -DOUTPUT=mime_extensions.cpp -P mime_extensions.cmake
file(STRINGS "${INPUT}" lines)
set(rows "")
set(count 0)
foreach(line IN LISTS lines)
  string(STRIP "${line}" line)
  if(line STREQUAL "" OR line MATCHES "^#")
    continue()
  endif()
  string(REGEX REPLACE "[ \t]+" ";" fields "${line}")
  list(POP_FRONT fields type)
  # A token that would need escaping in a C++ string is no usable name.
  if(NOT type MATCHES "^[^/\"\\\\]+/[^/\"\\\\]+$")
    continue()
  endif()
  foreach(extension IN LISTS fields)
    if(extension MATCHES "[\"\\\\]")
      continue()
    endif()
    string(TOLOWER "${extension}" extension)
    string(APPEND rows "    {\"${extension}\", \"${type}\"},\n")
    math(EXPR count "${count} + 1")
  endforeach()
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "${INPUT} lists no extension")
endif()
file(WRITE "${OUTPUT}.tmp"
  "// Generated from ${INPUT} by cli/cmake/mime_extensions.cmake; do not edit.\n"
  "#include \"app/mime_table.hpp\"\n\n"
  "namespace tallowmere_cli::app {\n\n"
  "const MimeExtension kMimeExtensions[] = {\n${rows}};\n"
  "const std::size_t kMimeExtensionCount = ${count};\n\n"
  "}  // namespace tallowmere_cli::app\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
