# Fails unless the SHA-256 of QM_FILE equals the digest at the start of
# QM_DIGEST_FILE (the "<hex>  <name>" form of sha256sum). Used with include()
# when configuring and with `cmake -P` when building.
file(READ "${QM_DIGEST_FILE}" _qm_digest_text)
string(REGEX MATCH "^[0-9a-fA-F]+" _qm_expected "${_qm_digest_text}")
string(TOLOWER "${_qm_expected}" _qm_expected)
file(SHA256 "${QM_FILE}" _qm_actual)
if(NOT _qm_actual STREQUAL _qm_expected)
  message(FATAL_ERROR "SHA-256 mismatch for ${QM_FILE}: expected ${_qm_expected}, got ${_qm_actual}")
endif()
