# Turns console.html into a C++ source holding its bytes, so the page is
# part of the program and nothing is read from disk to serve it.
file(READ "${IN}" hex HEX)
string(LENGTH "${hex}" len)
math(EXPR size "${len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE "${OUT}" "// Generated from console.html; do not edit.\n#include <string_view>\nnamespace valdorn::api {\nnamespace {\nconstexpr char kPage[] = {${bytes} 0};\n}\nstd::string_view ConsolePage() { return std::string_view(kPage, ${size}); }\n}  // namespace valdorn::api\n")
