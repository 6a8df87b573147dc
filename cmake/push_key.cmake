# The key that verifies push messages. A development build may keep the placeholder (it verifies
# nothing, so no push is ever taken) but says so loudly; a release build (KV_RELEASE) refuses to
# configure without a real key. Also runs alone for its test:
#   cmake -DKV_PUSH_KEY=KEY -DKV_RELEASE=ON|OFF -P cmake/push_key.cmake
set(KV_PUSH_KEY_PLACEHOLDER "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=")

function(kv_check_push_key key release)
  string(LENGTH "${key}" len)
  set(problem "")
  if(key STREQUAL KV_PUSH_KEY_PLACEHOLDER)
    set(problem "is the placeholder, which verifies no push message")
  elseif(NOT len EQUAL 44 OR NOT key MATCHES "^[A-Za-z0-9+/]+[AEIMQUYcgkosw048]=$")
    # 32 bytes in base64: 43 characters, the last with two zero bits, and one "=".
    set(problem "is not the base64 of a 32-byte Ed25519 public key (44 characters)")
  endif()
  if(problem STREQUAL "")
    return()
  endif()
  if(release)
    message(FATAL_ERROR "KV_PUSH_KEY ${problem}. A release build needs the provider's push key: "
                        "-DKV_PUSH_KEY=<base64 of the 32-byte Ed25519 public key>.")
  endif()
  message(WARNING "KV_PUSH_KEY ${problem}: this development build takes no signed push message "
                  "(entrance list updates through the tunnel). Give -DKV_PUSH_KEY=... for a real one; "
                  "the release preset refuses to configure without it.")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  kv_check_push_key("${KV_PUSH_KEY}" "${KV_RELEASE}")
endif()
