# Writes one man page from the tool's own help: cmake -DTOOL=... -DCOMMAND=check|"" -DNAME=...
# -DVERSION=... -DINCLUDE=... -DOUTPUT=... -P ManPage.cmake. help2man reads "imageauth COMMAND
# --help"; the page's title is then set to the page's own name (imageauth-check, not imageauth).
if(COMMAND)
  set(program "${TOOL} ${COMMAND}")
  set(title "IMAGEAUTH-${COMMAND}")
else()
  set(program "${TOOL}")
  set(title "IMAGEAUTH")
endif()
string(TOUPPER "${title}" title)
execute_process(
  COMMAND help2man --no-info --no-discard-stderr --section=1 --version-string=${VERSION} --name=${NAME}
          --include=${INCLUDE} --output=${OUTPUT}.tmp ${program}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "help2man failed for '${program}'")
endif()
file(READ ${OUTPUT}.tmp page)
# help2man names the program by its path; the page names the command as users type it.
get_filename_component(tool_folder ${TOOL} DIRECTORY)
string(REPLACE "${tool_folder}/" "" page "${page}")
string(REGEX REPLACE "\n\\.TH [^\"]+ \"" "\n.TH ${title} \"" page "${page}")
file(WRITE ${OUTPUT} "${page}")
file(REMOVE ${OUTPUT}.tmp)
