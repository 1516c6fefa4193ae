# Prints the size of FILE once it is built: cmake -DFILE=<path> -P PrintFileSize.cmake
file(SIZE ${FILE} size)
get_filename_component(name ${FILE} NAME)
math(EXPR kib "(${size} + 1023) / 1024")
message("${name}: ${size} bytes (${kib} KiB)")
