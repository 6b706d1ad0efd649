# The packager's sources, shared by the Windows build (qvrpack/CMakeLists.txt)
# and the Linux one (qvrpack/native/CMakeLists.txt).
set(QVRPACK_SOURCES
  main.cpp
  fileio.cpp
  luachunk.cpp
  payload7z.cpp
  payloadlimits.cpp
  peresources.cpp
  productres.cpp
  progress.cpp
  scriptcheck.cpp
  signing.cpp
  skincheck.cpp
  skinzip.cpp
  template.cpp
  templatefiles.cpp)
