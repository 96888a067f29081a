# Fails unless DOC quotes each of FILES whole and unchanged, as the body of one fenced code block:
# the guide's app is built and run from these files, so the guide must show exactly them.
file(READ "${DOC}" doc)
foreach(quoted IN LISTS FILES)
  file(READ "${quoted}" text)
  string(FIND "${doc}" "\n${text}```\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${DOC} does not quote ${quoted} as it is: copy the file's text into its code block")
  endif()
endforeach()
