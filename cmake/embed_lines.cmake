# Turns a text file into C string literals, one per line, for an #include.
file(STRINGS ${INPUT} lines ENCODING UTF-8)
set(body "// Generated from ${INPUT}; do not edit.\n")
foreach(line IN LISTS lines)
  string(REPLACE "\\" "\\\\" line "${line}")
  string(REPLACE "\"" "\\\"" line "${line}")
  string(APPEND body "\"${line}\",\n")
endforeach()
file(WRITE ${OUTPUT} "${body}")
