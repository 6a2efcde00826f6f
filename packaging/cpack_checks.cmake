# Read by cpack before it packs: a build meant for running from the tree makes no package.
if(NOT CPACK_PACKAGING_INSTALL_PREFIX STREQUAL "/usr")
  message(FATAL_ERROR "The Debian packages install under /usr, but this build's prefix is "
    "${CPACK_PACKAGING_INSTALL_PREFIX} (the unit would name the wrong program): configure with "
    "-DCMAKE_INSTALL_PREFIX=/usr, or use scripts/build-packages")
endif()
if(NOT CPACK_OCRDESK_RECOGNITION_CA_FILE STREQUAL "" OR NOT CPACK_OCRDESK_RECOGNITION_HOST STREQUAL "localhost")
  message(FATAL_ERROR "The packaged program must trust the system's store and talk to localhost, but this "
    "build has RECOGNITION_CA_FILE=\"${CPACK_OCRDESK_RECOGNITION_CA_FILE}\" and "
    "RECOGNITION_HOST=\"${CPACK_OCRDESK_RECOGNITION_HOST}\": use scripts/build-packages")
endif()
