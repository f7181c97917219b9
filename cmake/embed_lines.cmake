# Turns a text file into C string literals, one per line, for an #include. The text is
# handled as one string throughout, never as a CMake list, so that a ";" (or a "[")
# inside a line stays part of it.
file(READ ${INPUT} text)
string(REPLACE "\r\n" "\n" text "${text}")
string(REGEX REPLACE "\n$" "" text "${text}")
string(REPLACE "\\" "\\\\" text "${text}")
string(REPLACE "\"" "\\\"" text "${text}")
string(REPLACE "\n" "\",\n\"" text "${text}")
file(WRITE ${OUTPUT} "// Generated from ${INPUT}; do not edit.\n\"${text}\",\n")
