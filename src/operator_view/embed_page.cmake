# Turns the page into a header holding it as one raw string literal:
#   cmake -DINPUT=page.html -DOUTPUT=page_html.h -P embed_page.cmake
file(READ ${INPUT} page)
string(FIND "${page}" ")kx71page\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the literal's closing delimiter")
endif()
file(WRITE ${OUTPUT}.new
  "// Generated from page.html by embed_page.cmake; edit the page, not this.\n"
  "#pragma once\n#include <string_view>\n"
  "namespace kx71 {\ninline constexpr std::string_view kPageHtml = R\"kx71page(${page})kx71page\";\n}\n")
# Replace only when changed, so an unchanged page rebuilds nothing.
file(COPY_FILE ${OUTPUT}.new ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.new)
