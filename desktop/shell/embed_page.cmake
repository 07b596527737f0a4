# Writes the GResource list of the built page and compiles it to C.
#   cmake -DDIST=<dist folder> -DOUT=<file.c> -DCOMPILER=<glib-compile-resources> -P embed_page.cmake
file(GLOB_RECURSE files RELATIVE ${DIST} ${DIST}/*)
list(SORT files)
set(xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"/com/vexum/kiv/page\">\n")
foreach(f ${files})
  string(APPEND xml "    <file>${f}</file>\n")
endforeach()
string(APPEND xml "  </gresource>\n</gresources>\n")
get_filename_component(outdir ${OUT} DIRECTORY)
set(list_file ${outdir}/page_resources.xml)
file(WRITE ${list_file} "${xml}")
execute_process(
  COMMAND ${COMPILER} --sourcedir=${DIST} --generate-source --manual-register --c-name=kiv_page --target=${OUT} ${list_file}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "glib-compile-resources failed")
endif()
