# Writes a C++ source that embeds files into the program: run as
#   cmake -DOUTPUT=<file.cpp> -DLIST=<list file> -P embed_resources.cmake
# where each line of the list file is "<served path>|<source file>". Each file goes in whole with
# the assembler's .incbin; its digest is written next to it, so that a changed file changes the
# source text and no compiler cache hands back the old object.
file(STRINGS "${LIST}" entries)
set(asm "")
set(table "")
set(index 0)
foreach(entry IN LISTS entries)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 served)
  list(GET parts 1 source)
  file(MD5 "${source}" digest)
  get_filename_component(ext "${source}" LAST_EXT)
  string(TOLOWER "${ext}" ext)
  set(mime "application/octet-stream")
  if(ext STREQUAL ".html")
    set(mime "text/html; charset=utf-8")
  elseif(ext STREQUAL ".css")
    set(mime "text/css")
  elseif(ext STREQUAL ".js")
    set(mime "application/javascript")
  elseif(ext STREQUAL ".png")
    set(mime "image/png")
  elseif(ext STREQUAL ".gif")
    set(mime "image/gif")
  elseif(ext STREQUAL ".svg")
    set(mime "image/svg+xml")
  elseif(ext STREQUAL ".ico")
    set(mime "image/x-icon")
  elseif(ext STREQUAL ".ttf")
    set(mime "application/x-font-ttf")
  elseif(ext STREQUAL ".woff")
    set(mime "font/woff")
  elseif(ext STREQUAL ".woff2")
    set(mime "font/woff2")
  endif()
  string(APPEND asm "// ${served}: md5 ${digest}\n"
    "__asm__(\".section .rodata\\n.balign 16\\n.global velun_web_resource_${index}\\n"
    "velun_web_resource_${index}:\\n.incbin \\\"${source}\\\"\\n"
    ".global velun_web_resource_${index}_end\\nvelun_web_resource_${index}_end:\\n.byte 0\\n.previous\\n\");\n"
    "extern \"C\" const char velun_web_resource_${index}[];\n"
    "extern \"C\" const char velun_web_resource_${index}_end[];\n")
  string(APPEND table "      {\"${served}\", velun_web_resource_${index}, "
    "static_cast<std::size_t>(velun_web_resource_${index}_end - velun_web_resource_${index}), \"${mime}\"},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(CONCAT text "// Generated at build time from the console's resources; do not edit.\n"
  "#include <vector>\n\n#include \"web/server/web_resources.h\"\n\n${asm}\n"
  "namespace Velun {\n\nconst std::vector<WebResource>& webResources() {\n"
  "  static const std::vector<WebResource> resources = {\n${table}  };\n  return resources;\n}\n\n}  // namespace Velun\n")
# Rewritten only when it changes, so an unchanged set compiles nothing.
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL text)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${text}")
